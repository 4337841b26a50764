// bridgeperf serve end to end: the real program on loopback sockets, senders
// that are plain TCP clients, and the database compared with what `replay`
// makes of the same lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "services/sqlite/sqlite_store.h"
#include "tests/cli_support.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A connection to the server's ingest: lines out, answer lines back.
class Sender {
public:
    explicit Sender(int port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // A server that stops reading fails a Send after 30 s instead of holding it.
        const timeval send_limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Sender() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int local_port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // False when the server closed the connection before all was sent, or
    // took none of it for 30 s.
    bool Send(const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    void SendLines(const std::vector<std::string>& lines) {
        std::string t;
        for (const auto& l : lines) t += l + "\n";
        EXPECT_TRUE(Send(t));
    }
    // Reads until n answer lines came, the server closed, or 15 s passed.
    std::vector<std::string> Answers(size_t n) {
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (lines_.size() < n && !closed_ && Clock::now() < until) Read(100);
        return lines_;
    }
    // Whether the server closed the connection within 15 s (answers read meanwhile).
    bool Closed() {
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (!closed_ && Clock::now() < until) Read(100);
        return closed_;
    }
    void Shutdown() { ::shutdown(fd_, SHUT_WR); }

private:
    void Read(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return;
        }
        partial_.append(buf, size_t(n));
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
    int fd_ = -1;
    bool closed_ = false;
    std::string partial_;
    std::vector<std::string> lines_;
};

// A gauge of the server's /metrics (a sample without labels); -1 when it
// cannot be read.
long Metric(int http_port, const std::string& name) {
    Sender c(http_port);
    if (!c.ok() || !c.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return -1;
    for (const std::string& line : c.Answers(100000))
        if (line.rfind(name + " ", 0) == 0) return std::stol(line.substr(line.find(' ') + 1));
    return -1;
}

// The ingest connections the server counts open.
int OpenConnections(int http_port) {
    return int(Metric(http_port, "bridgeperf_ingest_connections"));
}

// The timer the kernel runs on the server's end of a loopback connection
// (from its port to the client's): its kind (1 retransmit, 2 keepalive, 0
// none) and seconds left, from /proc/net/tcp; {-1, 0} when not found.
std::pair<int, double> ServerTimer(int server_port, int client_port) {
    std::istringstream in(ReadFile("/proc/net/tcp"));
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string sl, l, r, st, queues, timer;
        if (!(f >> sl >> l >> r >> st >> queues >> timer) || l != local || r != remote) continue;
        const size_t colon = timer.find(':');
        if (colon == std::string::npos) continue;
        return {std::stoi(timer.substr(0, colon), nullptr, 16),
                double(std::stoull(timer.substr(colon + 1), nullptr, 16)) /
                    double(::sysconf(_SC_CLK_TCK))};
    }
    return {-1, 0};
}

// Waits (15 s at most, by tenths) until a gauge of the server has a value.
bool MetricBecomes(int http_port, const std::string& name, long value) {
    for (int i = 0; i < 150; i++) {
        if (Metric(http_port, name) == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The server as a child process, stopped (by pid) at the end of the test
// if the test did not stop it.
class Server {
public:
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Starts it; false when it did not write its ready file within 15 s.
    bool Start(std::vector<std::string> args, const std::string& ready, const std::string& base) {
        ready_ = ready;
        args.insert(args.begin(), PNPFN_BRIDGEPERF_EXE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        err_ = base + ".err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < until) {
            // A stale file of the name may be there until the server removes it.
            json j = json::parse(ReadFile(ready), nullptr, false);
            if (j.is_object() && j.value("pid", -1) == pid_) {
                ready_json_ = j;
                auto port = [](const std::string& a) {
                    return std::stoi(a.substr(a.rfind(':') + 1));
                };
                http_port_ = port(ready_json_["http"]);
                ingest_port_ = port(ready_json_["ingest"]);
                return true;
            }
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sends sig and waits (15 s at most) for the exit: its status, or -1.
    int Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        const auto until = Clock::now() + std::chrono::seconds(15);
        int st = 0;
        while (Clock::now() < until) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Signal(int sig) { ::kill(pid_, sig); }
    // Waits (15 s at most) for an exit of its own: its status, or -1.
    int Wait() {
        const auto until = Clock::now() + std::chrono::seconds(15);
        int st = 0;
        while (pid_ > 0 && Clock::now() < until) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    int stdout_fd = -1;  // standard output of the next Start, when set
    // Waits (10 s at most) until standard error holds text.
    bool ErrHas(const std::string& text) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (ReadFile(err_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string Err() const { return ReadFile(err_); }
    pid_t pid() const { return pid_; }
    int ingest() const { return ingest_port_; }
    int http() const { return http_port_; }
    const json& ready() const { return ready_json_; }

private:
    pid_t pid_ = -1;
    std::string ready_, err_;
    json ready_json_;
    int http_port_ = 0, ingest_port_ = 0;
};

// Every log's records, bytes in order of addition.
using Logs = std::map<std::tuple<int, std::string, std::string>, std::vector<std::vector<uint8_t>>>;

class E2eServe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        Outcome r = Run({"simulate", "--out", dir_ / "sim", "--twoport", "2", "--multiport", "1",
                         "--ports", "2", "--hours", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& l : SplitLines(ReadFile(dir_ / "sim/capture.jsonl"))) lines_.push_back(l);
        directory_ = dir_ / "sim/directory.json";
    }
    Outcome Run(std::vector<std::string> args) {
        RunIo io;
        io.out_base = dir_.Fresh("run");
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
    }
    std::vector<std::string> ServeArgs(const std::string& db, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {
            "serve",           "--directory",  directory_,          "--db",
            dir_ / db,         "--http",       "127.0.0.1:0",       "--ingest",
            "127.0.0.1:0",     "--ready-file", dir_ / "ready.json", "--library",
            PNPFN_LIBRARY_PATH};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool StartServer(Server& s, const std::string& db, std::vector<std::string> extra = {}) {
        return s.Start(ServeArgs(db, std::move(extra)), dir_ / "ready.json", dir_.Fresh("serve"));
    }
    // Replays lines into db (continued when there); the results lines.
    std::vector<std::string> Replay(const std::vector<std::string>& lines, const std::string& db) {
        const std::string capture = dir_.Fresh("capture"), results = dir_.Fresh("results");
        std::string t;
        for (const auto& l : lines) t += l + "\n";
        WriteFile(capture, t);
        Outcome r = Run({"replay", "--directory", directory_, "--capture", capture, "--db",
                         dir_ / db, "--results", results, "--library", PNPFN_LIBRARY_PATH});
        EXPECT_EQ(r.status, 0) << r.err;
        return SplitLines(ReadFile(results));
    }
    Logs Stored(const std::string& db) {
        std::string error;
        auto s = svc::sqlite::SqliteStore::open(dir_ / db, error, svc::sqlite::Mode::ReadOnly);
        EXPECT_TRUE(s) << error;
        Logs logs;
        if (s)
            for (const auto& r : s->all()) logs[{int(r.kind), r.bridge, r.port}].push_back(r.bytes);
        return logs;
    }
    // The lines of the simulated capture that are reports of a kind.
    std::vector<std::string> OfKind(const char* kind) const {
        std::vector<std::string> v;
        for (const auto& l : lines_)
            if (l.find(std::string("\"kind\": \"") + kind + "\"") != std::string::npos)
                v.push_back(l);
        return v;
    }

    TempDir dir_;
    std::vector<std::string> lines_;
    std::string directory_;
};

size_t Answered(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n += !l.empty() && l[0] != '#';
    return n;
}

// Two senders at once, then SIGTERM: every line answered as replay's results
// say, exit 0, the ready file gone, and the database what replay makes.
TEST_F(E2eServe, TwoSendersGetReplaysAnswersAndTheSameDatabase) {
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db", {"--results", dir_ / "serve-results.jsonl"})) << s.Err();
    EXPECT_EQ(s.ready()["pid"], s.pid());
    EXPECT_EQ(s.ready()["http"], "127.0.0.1:" + std::to_string(s.http()));
    EXPECT_EQ(s.ready()["ingest"], "127.0.0.1:" + std::to_string(s.ingest()));
    EXPECT_NE(s.http(), 0);
    // A comment and a blank line are counted, not answered.
    std::vector<std::string> a = {"# two-port bridges", ""}, b = OfKind("multiport");
    for (const auto& l : OfKind("twoport")) a.push_back(l);
    Sender sa(s.ingest()), sb(s.ingest());
    ASSERT_TRUE(sa.ok() && sb.ok());
    // Interleaved in halves, so that both connections are in flight at once.
    sa.SendLines({a.begin(), a.begin() + long(a.size() / 2)});
    sb.SendLines({b.begin(), b.begin() + long(b.size() / 2)});
    sa.SendLines({a.begin() + long(a.size() / 2), a.end()});
    sb.SendLines({b.begin() + long(b.size() / 2), b.end()});
    const auto got_a = sa.Answers(Answered(a)), got_b = sb.Answers(Answered(b));
    EXPECT_EQ(s.Stop(), 0) << s.Err();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ready.json"));

    EXPECT_EQ(got_a, Replay(a, "replay.db"));
    EXPECT_EQ(got_b, Replay(b, "replay.db"));
    EXPECT_EQ(Stored("serve.db"), Stored("replay.db"));
    // The results file: every answer, with its connection named.
    const auto results = SplitLines(ReadFile(dir_ / "serve-results.jsonl"));
    ASSERT_EQ(results.size(), got_a.size() + got_b.size());
    std::map<std::string, size_t> by_source;
    for (const auto& l : results) {
        json j = json::parse(l);
        by_source[j["source"]]++;
        EXPECT_EQ(j["source"].get<std::string>().rfind("tcp:127.0.0.1:", 0), 0u) << l;
    }
    EXPECT_EQ(by_source.size(), 2u);
}

// A kill -9 with lines in flight, a restart, and the unanswered lines sent
// again: nothing stored twice, nothing answered lost.  The database is what
// replay makes of the lines up to where the kill fell, then of the resent
// lines (a log whose first resent line was not stored before primes its
// history with it, as after any restart).
TEST_F(E2eServe, KillNineRestartAndResendStoresNothingTwice) {
    // Enough lines that the kill falls among them, in logs long enough that
    // no record is replaced: the count of records then grows with the lines.
    Outcome sim = Run({"simulate", "--out", dir_ / "long", "--twoport", "2", "--multiport", "1",
                       "--ports", "2", "--hours", "4", "--interval", "60"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    json dir = json::parse(ReadFile(dir_ / "long/directory.json"));
    for (auto& b : dir["bridges"]) b["perform_log_limit"] = 5000;
    directory_ = dir_ / "long-directory.json";
    WriteFile(directory_, dir.dump());
    std::vector<std::string> lines;
    for (const auto& l : SplitLines(ReadFile(dir_ / "long/capture.jsonl")))
        if (!l.empty() && l[0] != '#') lines.push_back(l);
    ASSERT_GT(lines.size(), 800u);
    const size_t first = 100;
    size_t answered = 0;
    {
        Server s;
        ASSERT_TRUE(StartServer(s, "serve.db")) << s.Err();
        Sender c(s.ingest());
        ASSERT_TRUE(c.ok());
        c.SendLines({lines.begin(), lines.begin() + long(first)});
        ASSERT_EQ(c.Answers(first).size(), first);
        // The rest a few lines a millisecond, killed a moment in.
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            for (size_t i = first; i < lines.size() && !stop; i += 4) {
                std::string t;
                for (size_t j = i; j < std::min(i + 4, lines.size()); j++) t += lines[j] + "\n";
                if (!c.Send(t)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        EXPECT_EQ(s.Stop(SIGKILL), 128 + SIGKILL);
        stop = true;
        feeder.join();
        answered = c.Answers(lines.size()).size();  // whatever came before the kill
    }
    ASSERT_GE(answered, first);
    // Where the kill fell: the prefix whose replay the file holds, found by
    // the count of records, then by the records themselves.
    const Logs killed = Stored("serve.db");
    auto count = [](const Logs& logs) {
        size_t n = 0;
        for (const auto& [log, records] : logs) n += records.size();
        return n;
    };
    std::map<size_t, Logs> replays;
    auto prefix = [&](size_t k) -> const Logs& {
        if (!replays.count(k)) {
            const std::string db = "prefix" + std::to_string(k) + ".db";
            Replay({lines.begin(), lines.begin() + long(k)}, db);
            replays[k] = Stored(db);
        }
        return replays[k];
    };
    size_t lo = answered, hi = lines.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (count(prefix(mid)) < count(killed))
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t fell = lo;
    while (fell < lines.size() && count(prefix(fell)) == count(killed) && prefix(fell) != killed)
        fell++;
    ASSERT_EQ(prefix(fell), killed) << "the killed server's file is no prefix's replay";

    std::filesystem::remove(dir_ / "ready.json");  // a kill -9 leaves it behind
    std::vector<std::string> resent(lines.begin() + long(answered), lines.end());
    {
        Server s;
        ASSERT_TRUE(StartServer(s, "serve.db")) << s.Err();
        Sender c(s.ingest());
        ASSERT_TRUE(c.ok());
        c.SendLines(resent);
        EXPECT_EQ(c.Answers(resent.size()).size(), resent.size());
        EXPECT_EQ(s.Stop(), 0) << s.Err();
    }
    Replay({lines.begin(), lines.begin() + long(fell)}, "expected.db");
    Replay(resent, "expected.db");
    const Logs got = Stored("serve.db");
    EXPECT_EQ(got, Stored("expected.db"));
    // No interval twice: no record's bytes repeat within a log.
    for (const auto& [log, records] : got) {
        // The bytes as strings: GCC 12 warns (-Wstringop-overread) at -O3
        // about a set of byte vectors.
        std::set<std::string> distinct;
        for (const auto& r : records) distinct.emplace(r.begin(), r.end());
        EXPECT_EQ(distinct.size(), records.size());
    }
}

// Senders that misbehave are answered or dropped alone; the others go on.
TEST_F(E2eServe, HostileSendersDoNotHoldUpTheOthers) {
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db", {"--ingest-settings"})) << s.Err();
    const std::string good = "{\"status_flags\": 64}";
    auto still_served = [&](const char* after) {
        Sender c(s.ingest());
        c.SendLines({good});
        const auto got = c.Answers(1);
        EXPECT_EQ(
            got,
            std::vector<std::string>{"{\"line\": 1, \"call\": \"status_flags\", \"value\": 64}"})
            << after;
    };
    {
        SCOPED_TRACE("a line over 1 MiB: an error, then the connection is closed");
        Sender c(s.ingest());
        ASSERT_TRUE(c.Send(good + "\n" + std::string((1 << 20) + 10, 'x') + "\n" + good + "\n"));
        EXPECT_TRUE(c.Closed());
        const auto got = c.Answers(3);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(json::parse(got[0])["line"], 1);
        EXPECT_EQ(json::parse(got[1])["line"], 2);
        EXPECT_NE(got[1].find("more than"), std::string::npos) << got[1];
        still_served("the long line");
    }
    {
        SCOPED_TRACE("binary junk: error results, and the lines after it are handled");
        Sender c(s.ingest());
        ASSERT_TRUE(c.Send(std::string("\x00\xff\x01\x7f junk\r\n", 11) + "{\"a\n" + good + "\n"));
        const auto got = c.Answers(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(json::parse(got[0]).contains("error")) << got[0];
        EXPECT_TRUE(json::parse(got[1]).contains("error")) << got[1];
        EXPECT_EQ(json::parse(got[2])["call"], "status_flags");
    }
    {
        SCOPED_TRACE("a sender that never reads its answers is disconnected");
        Sender c(s.ingest(), 4096);
        // A thousand short lines a send, each answered by an error of about
        // 200 bytes: some 200 kB of answers a send.
        std::string junk;
        for (int i = 0; i < 1000; i++) junk += "[\"a\x01\n";
        bool cut = false;
        for (int i = 0; i < 200 && !cut; i++) cut = !c.Send(junk);
        EXPECT_TRUE(s.ErrHas("does not read its answers")) << s.Err();
        still_served("the sender that does not read");
    }
    EXPECT_EQ(s.Stop(), 0) << s.Err();
}

// Settings lines change the host for every sender: over the network they are
// refused and change nothing, unless the server takes them; the capture's
// are taken as replay takes them.
TEST_F(E2eServe, SettingsLinesOverTheNetworkOnlyWithTheOption) {
    const std::string refused =
        "\"error\": \"settings lines are not taken over the network; start the server with "
        "--ingest-settings to allow them\"}";
    // A report that primes its log, a reset, and the log's next report: it
    // stores a record unless the reset dropped the history.
    const auto two = OfKind("twoport");
    const json first = json::parse(two[0]);
    std::string next;
    for (size_t i = 1; i < two.size() && next.empty(); i++)
        if (json::parse(two[i])["bridge"] == first["bridge"]) next = two[i];
    ASSERT_FALSE(next.empty());
    const std::vector<std::string> lines = {"{\"status_flags\": 2048}", "{\"date_format\": 1}",
                                            two[0], "{\"reset\": true}", next};
    auto records = [&](const std::string& db) {
        size_t n = 0;
        for (const auto& [log, r] : Stored(db)) n += r.size();
        return n;
    };
    {
        SCOPED_TRACE("refused over the network, taken from --capture");
        WriteFile(dir_ / "settings.jsonl", "{\"status_flags\": 64}\n");
        Server s;
        ASSERT_TRUE(StartServer(
            s, "refused.db",
            {"--capture", dir_ / "settings.jsonl", "--results", dir_ / "results.jsonl"}))
            << s.Err();
        Sender c(s.ingest());
        c.SendLines(lines);
        const auto got = c.Answers(lines.size());
        ASSERT_EQ(got.size(), lines.size());
        for (size_t i : {size_t(0), size_t(1), size_t(3)})
            EXPECT_EQ(got[i], "{\"line\": " + std::to_string(i + 1) + ", " + refused);
        EXPECT_EQ(json::parse(got[4])["rc"], 0) << got[4];
        // The capture is read on a thread of its own, beside the senders:
        // the stop would end it wherever it is.
        ASSERT_TRUE(s.ErrHas("ended after line 1; the server goes on")) << s.Err();
        EXPECT_EQ(s.Stop(), 0) << s.Err();
        EXPECT_EQ(records("refused.db"), 1u) << "the reset was not acted on";
        const std::string results = ReadFile(dir_ / "results.jsonl");
        EXPECT_NE(results.find("{\"line\": 1, \"source\": \"capture\", \"call\": \"status_flags\", "
                               "\"value\": 64}"),
                  std::string::npos)
            << results;
        EXPECT_NE(results.find(", \"source\": \"tcp:127.0.0.1:"), std::string::npos) << results;
        EXPECT_NE(results.find(refused), std::string::npos) << results;
    }
    {
        SCOPED_TRACE("taken over the network with --ingest-settings");
        Server s;
        ASSERT_TRUE(StartServer(s, "taken.db", {"--ingest-settings"})) << s.Err();
        Sender c(s.ingest());
        c.SendLines(lines);
        const auto got = c.Answers(lines.size());
        ASSERT_EQ(got.size(), lines.size());
        EXPECT_EQ(got[0], "{\"line\": 1, \"call\": \"status_flags\", \"value\": 2048}");
        EXPECT_EQ(got[1], "{\"line\": 2, \"call\": \"date_format\", \"value\": 1}");
        EXPECT_EQ(got[3], "{\"line\": 4, \"call\": \"PnPfnReset\"}");
        EXPECT_EQ(s.Stop(), 0) << s.Err();
        EXPECT_EQ(records("taken.db"), 0u)
            << "the reset dropped the history: the next report primes";
    }
}

// Connections that send nothing do not lock the others out: with every
// place taken, a new one takes the place of the one idle longest.
TEST_F(E2eServe, IdleConnectionsGiveTheirPlaceToNewOnes) {
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db")) << s.Err();
    std::vector<std::unique_ptr<Sender>> idle;
    for (int i = 0; i < 64; i++) {
        idle.push_back(std::make_unique<Sender>(s.ingest()));
        ASSERT_TRUE(idle.back()->ok());
        // In order, so that the first is the one idle longest.
        if (i == 0) {
            ASSERT_TRUE(MetricBecomes(s.http(), "bridgeperf_ingest_connections", 1));
        }
    }
    ASSERT_TRUE(MetricBecomes(s.http(), "bridgeperf_ingest_connections", 64));
    Sender fresh(s.ingest());
    fresh.SendLines({OfKind("twoport")[0]});
    const auto got = fresh.Answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0])["line"], 1) << got[0];
    EXPECT_TRUE(idle[0]->Closed()) << "the one idle longest gave its place";
    // Keepalive on the server's end: the first probe after 60 s of silence.
    const auto [timer, left] = ServerTimer(s.ingest(), idle[1]->local_port());
    EXPECT_EQ(timer, 2) << "keepalive timer";
    EXPECT_GT(left, 40);
    EXPECT_LE(left, 60.5);
    EXPECT_TRUE(s.ErrHas("a new connection takes its place")) << s.Err();
    EXPECT_EQ(OpenConnections(s.http()), 64);
    EXPECT_EQ(Metric(s.http(), "bridgeperf_ingest_connections_refused_total"), 0);
    EXPECT_EQ(s.Stop(), 0) << s.Err();
}

// --idle-timeout closes a connection that sent nothing, but none whose
// answers are pending; with every place taken by connections that wait on
// a commit, a new one gets one error line and is closed.
TEST_F(E2eServe, IdleTimeoutAndNoPlaceWhileEveryConnectionWaits) {
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db", {"--idle-timeout", "1", "--busy-timeout", "60"}))
        << s.Err();
    {
        Sender quiet(s.ingest());
        ASSERT_TRUE(quiet.ok());
        EXPECT_TRUE(quiet.Closed());
        EXPECT_TRUE(s.ErrHas("closed: nothing sent and no answer pending for 1s (--idle-timeout)"))
            << s.Err();
    }
    std::vector<std::string> reports;
    for (const auto& l : lines_)
        if (!l.empty() && l[0] != '#') reports.push_back(l);
    {
        // Every log primed, so that the last report stores a record.
        Sender c(s.ingest());
        c.SendLines({reports.begin(), reports.end() - 1});
        ASSERT_EQ(c.Answers(reports.size() - 1).size(), reports.size() - 1);
    }
    // Another program holds the database's write lock: the commit waits, and
    // so do the answers.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "serve.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::unique_ptr<Sender>> waiting;
    for (int i = 0; i < 64; i++) {
        waiting.push_back(std::make_unique<Sender>(s.ingest()));
        waiting.back()->SendLines({reports.back()});
    }
    ASSERT_TRUE(MetricBecomes(s.http(), "bridgeperf_ingest_connections", 64));
    // Past the idle timeout, none is closed: each has an answer pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(OpenConnections(s.http()), 64);
    Sender extra(s.ingest());
    EXPECT_TRUE(extra.Closed());
    const auto refusal = extra.Answers(1);
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(json::parse(refusal[0])["line"], 0) << refusal[0];
    EXPECT_NE(refusal[0].find("too many connections"), std::string::npos) << refusal[0];
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The commit goes through: every one answered, then closed once idle.
    for (auto& w : waiting) EXPECT_EQ(w->Answers(1).size(), 1u);
    EXPECT_TRUE(waiting[0]->Closed());
    EXPECT_TRUE(MetricBecomes(s.http(), "bridgeperf_ingest_connections", 0));
    EXPECT_EQ(s.Stop(), 0) << s.Err();
}

// Bytes that are not UTF-8 in a line: its answer and its results line are
// valid JSON, the bad bytes quoted as U+FFFD and good UTF-8 kept.
TEST_F(E2eServe, LinesThatAreNotUtf8GetValidJsonAnswers) {
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db", {"--results", dir_ / "results.jsonl"})) << s.Err();
    const std::vector<std::string> lines = {
        "{\"time\": \"\xff\xfe\"}",        // bytes that begin nothing
        "[\"\xc3\xa9\xe2\x82",             // é, then a sequence cut short
        "{\"bridge\": \"\xed\xa0\x80\"}",  // a surrogate
        "\xc0\xaf",                        // an overlong form
    };
    Sender c(s.ingest());
    c.SendLines(lines);
    const auto got = c.Answers(lines.size());
    ASSERT_EQ(got.size(), lines.size());
    const std::string replacement = "\xef\xbf\xbd";
    for (const auto& a : got) {
        // nlohmann's parser refuses ill-formed UTF-8.
        const json j = json::parse(a, nullptr, false);
        ASSERT_TRUE(j.is_object()) << a;
        EXPECT_NE(j.value("error", "").find(replacement), std::string::npos) << a;
    }
    EXPECT_NE(json::parse(got[1])["error"].get<std::string>().find("\xc3\xa9"), std::string::npos)
        << got[1];
    EXPECT_EQ(s.Stop(), 0) << s.Err();
    const auto results = SplitLines(ReadFile(dir_ / "results.jsonl"));
    ASSERT_EQ(results.size(), lines.size());
    for (const auto& r : results) {
        const json j = json::parse(r, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r;
        EXPECT_NE(j.value("error", "").find(replacement), std::string::npos) << r;
    }
}

// The process's CPU time so far, in seconds, from /proc.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t after = stat.rfind(')');
    if (after == std::string::npos) return -1;
    std::istringstream in(stat.substr(after + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Out of file descriptors, the ingest pauses its accepting (one message)
// instead of spinning on the listener, serves the connections it has, and
// takes new ones once descriptors are free again.
TEST_F(E2eServe, OutOfDescriptorsAcceptingPauses) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens descriptors of its own (it checks memory
    // through a pipe), so a process out of them fails in the runtime first.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db")) << s.Err();
    {
        // Every file the server needs to commit is open before the limit falls.
        Sender c(s.ingest());
        c.SendLines({OfKind("twoport")[0]});
        ASSERT_EQ(c.Answers(1).size(), 1u);
    }
    ASSERT_TRUE(MetricBecomes(s.http(), "bridgeperf_ingest_connections", 0));
    size_t open_files = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid()) + "/fd"))
        open_files++;
    rlimit old{}, low{};
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    low = old;
    low.rlim_cur = open_files + 2;  // room for two connections, maybe three
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 8; i++) {
        senders.push_back(std::make_unique<Sender>(s.ingest()));
        ASSERT_TRUE(senders.back()->ok());
        senders.back()->SendLines({OfKind("twoport")[0]});
    }
    EXPECT_EQ(senders[0]->Answers(1).size(), 1u) << "a connection it has is served\n" << s.Err();
    ASSERT_TRUE(s.ErrHas("cannot accept ingest connections: Too many open files")) << s.Err();
    // A spinning accept would take a core for the whole wait, and a message
    // at each try would fill the log.
    auto said = [&] {
        const std::string err = s.Err();
        size_t n = 0;
        for (size_t at = 0;
             (at = err.find("cannot accept ingest connections", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    const size_t said_before = said();
    const double before = CpuSeconds(s.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = CpuSeconds(s.pid()) - before;
    EXPECT_LT(used, 0.2) << "CPU seconds in 2 s with connections it cannot accept";
    // A descriptor freed late (a connection the test closed) lets one accept
    // through and the next starts a new episode: at most one more message,
    // where a message at each try would give four or more.
    EXPECT_LE(said(), said_before + 1) << s.Err();
    senders.clear();
    // Once those are gone, a new sender is served (with the low limit still).
    Sender late(s.ingest());
    late.SendLines({OfKind("twoport")[0]});
    const auto got = late.Answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0])["line"], 1) << got[0];
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_EQ(s.Stop(), 0) << s.Err();
}

// A start that is refused exits 2 and creates no database.
TEST_F(E2eServe, RefusedStartsCreateNothing) {
    // A port that this test holds.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"ingest port in use", {"--ingest", in_use}, "--ingest: cannot listen on"},
        {"http port in use", {"--http", in_use}, "--http: cannot listen on"},
        {"not an address", {"--http", "localhost"}, "--http \"localhost\""},
        {"port out of range", {"--ingest", "127.0.0.1:65536"}, "--ingest \"127.0.0.1:65536\""},
        {"bad IPv6", {"--ingest", "[::g]:1"}, "not an IPv6 address"},
        {"ready file is the directory", {"--ready-file", directory_}, "--ready-file"},
        {"results is the database", {"--results", dir_ / "new.db"}, "--results"},
        {"missing directory", {"--directory", dir_ / "none.json"}, "none.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = ServeArgs("new.db");
        // The case's option in place of the usual one, or added.
        auto at = std::find(args.begin(), args.end(), c.args[0]);
        if (at != args.end())
            at[1] = c.args[1];
        else
            args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = Run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "new.db"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "ready.json"));
    }
    ::close(held);
}

// A stale ready file is replaced; SIGHUP reads the directory again, and a
// directory that is refused leaves the one in force.
TEST_F(E2eServe, ReadyFileAndSighup) {
    WriteFile(dir_ / "ready.json", "stale");
    // The directory without the multiport bridge: its reports are refused by the library.
    json dir = json::parse(ReadFile(directory_));
    const json full = dir;
    json two;
    for (const auto& b : dir["bridges"])
        if (b["name"].get<std::string>().rfind("MPBRG", 0) != 0) two.push_back(b);
    dir["bridges"] = two;
    WriteFile(directory_, dir.dump());
    Server s;
    ASSERT_TRUE(StartServer(s, "serve.db")) << s.Err();
    EXPECT_EQ(s.ready()["pid"], s.pid());
    const auto mp = OfKind("multiport");
    ASSERT_GE(mp.size(), 6u);
    auto rc_of = [&](const std::string& line) {
        Sender c(s.ingest());
        c.SendLines({line});
        const auto got = c.Answers(1);
        return got.size() == 1 ? json::parse(got[0]).value("rc", -1) : -2;
    };
    EXPECT_NE(rc_of(mp[0]), 0);
    WriteFile(directory_, full.dump());
    s.Signal(SIGHUP);
    ASSERT_TRUE(s.ErrHas("read again")) << s.Err();
    EXPECT_EQ(rc_of(mp[2]), 0);
    WriteFile(directory_, "{\"bridges\": [{\"handle\": 1}]}");
    s.Signal(SIGHUP);
    ASSERT_TRUE(s.ErrHas("the directory in force stays")) << s.Err();
    EXPECT_EQ(rc_of(mp[4]), 0);
    EXPECT_EQ(s.Stop(SIGINT), 0) << s.Err();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ready.json"));
}

// --quiet: no line acknowledging SIGHUP and no summary at the stop; a
// refused directory and a refused line are still named.
TEST_F(E2eServe, QuietLeavesOutTheStatusLinesOnly) {
    const auto reports = OfKind("twoport");
    ASSERT_GE(reports.size(), 2u);
    Server s;
    ASSERT_TRUE(StartServer(s, "quiet.db", {"--quiet"})) << s.Err();
    {
        Sender c(s.ingest());
        c.SendLines({reports[0], "{\"time\": "});
        EXPECT_EQ(c.Answers(2).size(), 2u);
    }
    ASSERT_TRUE(s.ErrHas(": line 2: ")) << s.Err();
    s.Signal(SIGHUP);  // the directory as it was: read again, said nowhere
    const std::string full = ReadFile(directory_);
    // A refused directory is named; the good one read before it was not.
    // The wait between them lets the first SIGHUP be handled on its own.
    {
        Sender c(s.ingest());
        c.SendLines({reports[1]});
        EXPECT_EQ(c.Answers(1).size(), 1u);
    }
    WriteFile(directory_, "{\"bridges\": [{\"handle\": 1}]}");
    s.Signal(SIGHUP);
    ASSERT_TRUE(s.ErrHas("the directory in force stays")) << s.Err();
    WriteFile(directory_, full);
    EXPECT_EQ(s.Stop(SIGTERM), 0) << s.Err();
    const std::string err = s.Err();
    EXPECT_EQ(err.find("read again"), std::string::npos) << err;
    EXPECT_EQ(err.find("stopped by"), std::string::npos) << err;
    EXPECT_EQ(SplitLines(err).size(), 2u) << err;  // the refused line, the refused directory

    // Without --quiet the stop says what the run did.
    Server loud;
    ASSERT_TRUE(StartServer(loud, "loud.db")) << loud.Err();
    EXPECT_EQ(loud.Stop(SIGTERM), 0);
    EXPECT_NE(loud.Err().find("bridgeperf serve: stopped by SIGTERM: 0 lines handled"),
              std::string::npos)
        << loud.Err();
}

// The database, or its -wal, no longer the file at its path, and a results
// file on a full disk: the server ends with exit 2 at the next commit, and
// no line after the fault is answered (every line before it was answered
// and committed before the fault), the lines named on standard error.
TEST_F(E2eServe, FilesGoneOrOutputFailedEndTheServer) {
    enum class Fault { DbRemoved, DbReplaced, WalRemoved, WalRemovedQuiet, ResultsDiskFull };
    const struct {
        const char* name;
        Fault fault;
        const char* said;
    } cases[] = {
        {"database removed", Fault::DbRemoved, "was removed"},
        {"database replaced", Fault::DbReplaced, "was replaced by another file"},
        {"-wal removed", Fault::WalRemoved, "-wal file"},
        // No line comes after: the server looks at its files all the same,
        // ends, and folds its WAL into the file it has, so that the answered
        // lines' records stay (a kill -9 later would otherwise lose them).
        {"-wal removed while no line comes", Fault::WalRemovedQuiet, "-wal file"},
        {"results on a full disk", Fault::ResultsDiskFull, "No space left on device"},
    };
    Outcome sim = Run({"simulate", "--out", dir_ / "long", "--twoport", "2", "--multiport", "1",
                       "--ports", "2", "--hours", "12", "--interval", "60"});
    ASSERT_EQ(sim.status, 0) << sim.err;
    directory_ = dir_ / "long/directory.json";
    lines_ = SplitLines(ReadFile(dir_ / "long/capture.jsonl"));
    const size_t first = lines_.size() / 4;
    ASSERT_GT(first, 500u);
    // A database of no records, to put in the place of the served one.
    ASSERT_TRUE(Replay({}, "empty.db").empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_.Fresh("files");
        std::filesystem::create_directory(folder);
        struct Unmount {
            std::string at;
            ~Unmount() {
                if (!at.empty()) ::umount(at.c_str());
            }
        } unmount;
        std::string results = folder + "/results.jsonl";
        if (c.fault == Fault::ResultsDiskFull) {
            if (::geteuid() != 0) {
                std::printf("results on a full disk: skipped, mounting a small tmpfs needs root\n");
                continue;
            }
            const std::string small = folder + "/small";
            std::filesystem::create_directory(small);
            ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0)
                << std::strerror(errno);
            unmount.at = small;
            results = small + "/results.jsonl";
        }
        const std::string db = folder + "/serve.db";
        Server s;
        ASSERT_TRUE(StartServer(s, db, {"--results", results})) << s.Err();
        Sender tcp(s.ingest());
        ASSERT_TRUE(tcp.ok());
        // Lines answered before the fault; a few for the small disk.
        const size_t sent = c.fault == Fault::ResultsDiskFull ? 50 : first;
        const std::vector<std::string> head(lines_.begin(), lines_.begin() + long(sent));
        tcp.SendLines(head);
        ASSERT_EQ(tcp.Answers(Answered(head)).size(), Answered(head));
        {
            if (c.fault == Fault::DbRemoved) {
                ASSERT_EQ(::unlink(db.c_str()), 0);
            }
            if (c.fault == Fault::DbReplaced) {
                std::filesystem::copy_file(dir_ / "empty.db", folder + "/new.db");
                ASSERT_EQ(::rename((folder + "/new.db").c_str(), db.c_str()), 0);
            }
            if (c.fault == Fault::WalRemoved || c.fault == Fault::WalRemovedQuiet) {
                ASSERT_EQ(::unlink((db + "-wal").c_str()), 0);
            }
        }
        if (c.fault == Fault::WalRemovedQuiet) {
            EXPECT_EQ(s.Wait(), 2) << s.Err();
            EXPECT_NE(s.Err().find(c.said), std::string::npos) << s.Err();
            Replay(head, "quiet-reference.db");
            EXPECT_EQ(Stored(db), Stored("quiet-reference.db"));
            continue;
        }
        const size_t before = tcp.Answers(0).size();
        // The rest; a full disk needs more, so again and again until the
        // server closes the connection.
        for (int pass = 0; pass < (c.fault == Fault::ResultsDiskFull ? 6 : 1); pass++) {
            std::string t;
            for (size_t i = pass ? 0 : sent; i < lines_.size(); i++) t += lines_[i] + "\n";
            if (!tcp.Send(t)) break;
        }
        EXPECT_TRUE(tcp.Closed());
        const auto answers = tcp.Answers(0);
        EXPECT_EQ(s.Wait(), 2) << s.Err();
        const std::string err = s.Err();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        // The server may also have found the fault before the rest came,
        // holding no line to name then.
        if (c.fault != Fault::DbRemoved && c.fault != Fault::WalRemoved) {
            EXPECT_NE(err.find("have no answer"), std::string::npos) << err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ / "ready.json"));
        if (c.fault == Fault::ResultsDiskFull) {
            // Every answer has its result line; the file ends with a whole line.
            const std::string text = ReadFile(results);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            const auto written = SplitLines(text);
            ASSERT_LE(answers.size(), written.size());
            for (size_t i = 0; i < answers.size(); i++)
                EXPECT_EQ(json::parse(answers[i])["line"], json::parse(written[i])["line"]) << i;
            EXPECT_LT(answers.size(), 6 * lines_.size());
        } else {
            EXPECT_EQ(answers.size(), before) << "answered after the fault";
        }
        if (c.fault == Fault::DbReplaced) {
            EXPECT_TRUE(Stored(db).empty()) << "the server wrote into the file put in its place";
        }
    }
}

// Standard output closed by its reader: the server says so and ends (exit
// 2, ready file removed) instead of dying of SIGPIPE.
TEST_F(E2eServe, ResultsToAClosedStandardOutputEndTheServer) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Server s;
    s.stdout_fd = p[1];
    ASSERT_TRUE(StartServer(s, "serve.db", {"--results", "-"})) << s.Err();
    ::close(p[1]);
    ::close(p[0]);
    Sender tcp(s.ingest());
    ASSERT_TRUE(tcp.ok());
    tcp.SendLines(lines_);
    EXPECT_TRUE(tcp.Closed());
    EXPECT_TRUE(tcp.Answers(0).empty());
    EXPECT_EQ(s.Wait(), 2) << s.Err();
    EXPECT_NE(s.Err().find("cannot write --results - (standard output): Broken pipe"),
              std::string::npos)
        << s.Err();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ready.json"));
}

}  // namespace
