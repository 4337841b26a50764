// The live server's HTTP side in-process on 127.0.0.1, against real
// databases: the records API equal to `records --format json` with the same
// options, the logs and health answers, hostile requests, slow connections,
// escaping in the pages, and reads beside a live writer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridgeperf/server/http_routes.h"
#include "bridgeperf/server/http_server.h"
#include "bridgeperf/server/serve_state.h"
#include "services/sqlite/sqlite_store.h"
#include "tests/cli_support.h"
#include "tests/support.h"

namespace {

using json = nlohmann::json;
using svc::db::Kind;
using svc::sqlite::Mode;
using svc::sqlite::SqliteStore;
using Clock = std::chrono::steady_clock;

Outcome Program(TempDir& dir, std::vector<std::string> args) {
    RunIo io;
    io.out_base = dir.Fresh("run");
    return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes and reads the answer until the server closes or `limit`
// passes (or, unless until_close, the first answer's body is in).
std::string Raw(int port, const std::string& request,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                bool until_close = false) {
    int fd = Connect(port);
    if (fd < 0) return "";
    for (size_t at = 0; at < request.size();) {
        ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
    }
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[8192];
    // Done at the server's close, or once the body its Content-Length
    // announces is in.
    auto complete = [&] {
        const size_t head = out.find("\r\n\r\n");
        if (until_close || head == std::string::npos) return false;
        const size_t at = out.find("Content-Length: ");
        if (at == std::string::npos || at > head) return false;
        return out.size() >= head + 4 + std::stoul(out.substr(at + 16));
    };
    while (Clock::now() < end && !complete()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

// The resident memory of this process, where the server runs, in KiB.
long RssKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// What a client that writes a request head of `total` bytes of header
// lines got back: the answer, whether the server closed, and how much it
// took.  It reads while it writes, and stops at `limit`.
struct Flood {
    std::string answer;
    bool closed = false;
    size_t sent = 0;
};
Flood SendHeaderFlood(int port, size_t total, std::chrono::milliseconds limit) {
    Flood f;
    int fd = Connect(port);
    if (fd < 0) return f;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
    std::string pending = start;
    const auto end = Clock::now() + limit;
    char buf[8192];
    while (!f.closed && Clock::now() < end) {
        pollfd p{fd, short(POLLIN | (f.sent < total ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) f.answer.append(buf, size_t(n));
            if (n == 0 || (n < 0 && errno != EAGAIN)) f.closed = true;
        }
        if (!f.closed && (p.revents & POLLOUT) && f.sent < total) {
            if (pending.empty()) pending = line;
            ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n > 0) {
                f.sent += size_t(n);
                pending.erase(0, size_t(n));
            } else if (errno != EAGAIN) {
                f.closed = true;
            }
        }
    }
    ::close(fd);
    return f;
}

// A server over a replay of a simulated LAN: four two-port bridges and a
// multiport one with two ports, a day of five-minute intervals (more
// records than one page of the streamed answer).
class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        TempDir& d = *dir_;
        ASSERT_EQ(Program(d, {"simulate", "--out", d / "", "--twoport", "4", "--multiport", "1",
                              "--ports", "2", "--hours", "24", "--interval", "300"})
                      .status,
                  0);
        Outcome r = Program(d, {"replay", "--directory", d / "directory.json", "--capture",
                                d / "capture.jsonl", "--db", Db()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string error;
        auto reader = SqliteStore::open(Db(), error, Mode::ReadOnly);
        ASSERT_TRUE(reader) << error;
        std::vector<SqliteStore::LogSummary> logs;
        ASSERT_TRUE(reader->log_summaries(logs, error)) << error;
        state_ = new bp::ServeState();
        state_->load(logs);
        server_ = new bp::HttpServer(Db(), 1000, *state_);
        ASSERT_TRUE(server_->bind("127.0.0.1", 0, error)) << error;
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete state_;
        delete dir_;
    }
    static std::string Db() { return *dir_ / "perf.db"; }
    static int Port() { return server_->port(); }
    static httplib::Result Get(const std::string& target) {
        httplib::Client c("127.0.0.1", Port());
        c.set_read_timeout(30, 0);
        return c.Get(target.c_str());
    }
    static std::string Records(std::vector<std::string> args) {
        args.insert(args.begin(), {"records", "--db", Db(), "--format", "json"});
        Outcome r = Program(*dir_, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static TempDir* dir_;
    static bp::ServeState* state_;
    static bp::HttpServer* server_;
};
TempDir* HttpServerTest::dir_ = nullptr;
bp::ServeState* HttpServerTest::state_ = nullptr;
bp::HttpServer* HttpServerTest::server_ = nullptr;

// The same selections through the API and through `records`: the same
// lines, byte for byte.
TEST_F(HttpServerTest, RecordsEqualRecordsJsonWithTheSameOptions) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"?bridge=BRIDGE02", {"--bridge", "BRIDGE02"}},
        {"?kind=multiport", {"--kind", "multiport"}},
        {"?port=400000C90002", {"--port", "400000C90002"}},
        {"?port=2&bridge=BRIDGE01", {"--port", "2", "--bridge", "BRIDGE01"}},
        {"?since=1992-06-15%2012:00:00&until=1992-06-15%2018:00:00",
         {"--since", "1992-06-15 12:00:00", "--until", "1992-06-15 18:00:00"}},
        {"?limit=7", {"--limit", "7"}},
        {"?kind=twoport&limit=300", {"--kind", "twoport", "--limit", "300"}},
        {"?since=2030-01-01%2000:00:00", {"--since", "2030-01-01 00:00:00"}},
        {"?since=1994-03-07T12:00&first=300", {"--since", "1994-03-07 12:00", "--first", "300"}},
        {"?bridge=BRIDGE02&since=-2h&until=-30m",
         {"--bridge", "BRIDGE02", "--since", "-2h", "--until", "-30m"}},
        {"?kind=multiport&until=1994-03-07&first=5",
         {"--kind", "multiport", "--until", "1994-03-07", "--first", "5"}},
    };
    size_t all = 0;
    for (const auto& [query, args] : cases) {
        auto res = Get("/api/v1/records" + query);
        ASSERT_TRUE(res) << query;
        EXPECT_EQ(res->status, 200) << query << ": " << res->body;
        const std::string want = Records(args);
        EXPECT_EQ(res->body, want) << query;
        if (query.empty()) all = SplitLines(want).size();
    }
    EXPECT_GT(all, 600u) << "the whole answer spans several pages";
    auto head = httplib::Client("127.0.0.1", Port()).Head("/api/v1/records");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
}

// A series through the API holds the steps that `records --step` lists for
// the same log, port group and range, with the step and the port's speed.
TEST_F(HttpServerTest, SeriesEqualRecordsStepOfTheSameSelection) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"?bridge=BRIDGE02&port=2&step=30m",
         {"--bridge", "BRIDGE02", "--port", "2", "--step", "30m"}},
        {"?bridge=BRIDGE01&port=1", {"--bridge", "BRIDGE01", "--port", "1", "--step", "30m"}},
        {"?bridge=MPBRG01&port=400000C90002&step=2h&since=1992-06-15%2012:00:00&until=1992-06-15%"
         "2017:00:00",
         {"--bridge", "MPBRG01", "--port", "400000C90002", "--step", "2h", "--since",
          "1992-06-15 12:00:00", "--until", "1992-06-15 17:00:00"}},
        {"?bridge=BRIDGE03&port=1&step=1d&since=2030-01-01%2000:00:00",
         {"--bridge", "BRIDGE03", "--port", "1", "--step", "1d", "--since", "2030-01-01 00:00:00"}},
    };
    for (const auto& [query, args] : cases) {
        auto res = Get("/api/v1/series" + query);
        ASSERT_TRUE(res) << query;
        ASSERT_EQ(res->status, 200) << query << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        const json got = json::parse(res->body);
        EXPECT_EQ(got["media_speed_mbit"], 16) << query;
        const std::vector<std::string> lines = SplitLines(Records(args));
        ASSERT_EQ(got["points"].size(), lines.size()) << query;
        for (size_t i = 0; i < lines.size(); i++) {
            json want = json::parse(lines[i]);
            const json& p = got["points"][i];
            EXPECT_EQ(got["step"], want["step"]);
            for (const char* field :
                 {"start", "intervals", "seconds", "frames_forwarded", "frames_discarded",
                  "bytes_forwarded", "peak_frames_forwarded", "peak_bytes_forwarded", "discards"})
                EXPECT_EQ(p[field], want[field]) << query << " " << field;
        }
    }
    // Steps of two hours over the day and a half the fixture spans.
    auto res = Get("/api/v1/series?bridge=BRIDGE01&port=2&step=2h");
    ASSERT_TRUE(res);
    EXPECT_GE(json::parse(res->body)["points"].size(), 12u);
}

// One object per log, sorted by bridge, kind, port, each with its count and
// its newest record as `records --format json` writes it.
TEST_F(HttpServerTest, LogsAndHealth) {
    auto res = Get("/api/v1/logs");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json logs = json::parse(res->body);
    ASSERT_EQ(logs.size(), 6u);
    for (const json& log : logs) {
        const std::string bridge = log["bridge"];
        std::vector<std::string> args = {"--bridge", bridge};
        if (!log["port"].is_null()) args.insert(args.end(), {"--port", log["port"]});
        const auto lines = SplitLines(Records(args));
        EXPECT_EQ(log["records"], lines.size()) << bridge;
        EXPECT_EQ(log["newest"], json::parse(lines.back())) << bridge;
    }
    EXPECT_EQ(logs[0]["bridge"], "BRIDGE01");
    EXPECT_EQ(logs[4]["port"], "400000C90001");
    EXPECT_EQ(logs[5]["port"], "400000C90002");

    auto h = Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "ok\n");
    auto m = Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
    EXPECT_NE(m->body.find("bridgeperf_log_records{bridge=\"BRIDGE01\""), std::string::npos);
    EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

// Requests a read-only server refuses, each with an answer that says why.
TEST_F(HttpServerTest, HostileRequests) {
    struct Case {
        std::string request;
        int status;
        std::string says;  // in the body, or a header line
    };
    const std::string long_url = "GET /api/v1/records?bridge=" + std::string(20000, 'A') +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404, "/nothing"},
        {"POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: "
         "close\r\n\r\nabc",
         405, "Allow: GET, HEAD"},
        {"PUT /api/v1/records HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n",
         405, "read-only"},
        {"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405,
         "Allow: GET, HEAD"},
        {"GET /api/v1/records?colour=red HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         400, "parameter \\\"colour\\\""},
        {"GET /api/v1/records?since=yesterday HTTP/1.1\r\nHost: localhost\r\nConnection: "
         "close\r\n\r\n",
         400, "since"},
        {"GET /api/v1/records?until=1992-13-01%2000:00:00 HTTP/1.1\r\nHost: "
         "localhost\r\nConnection: close\r\n\r\n",
         400, "until"},
        {"GET /api/v1/records?since=1992-06-15T12:00%2B02:00 HTTP/1.1\r\nHost: "
         "localhost\r\nConnection: close\r\n\r\n",
         400, "since: \\\"1992-06-15T12:00+02:00\\\" has a zone: report times have none"},
        {"GET /api/v1/records?since=-1h&until=1994-03-07%2001:00 HTTP/1.1\r\nHost: "
         "localhost\r\nConnection: close\r\n\r\n",
         400, "since -1h (1994-03-07 23:"},
        {"GET /api/v1/records?first=2&limit=2 HTTP/1.1\r\nHost: localhost\r\nConnection: "
         "close\r\n\r\n",
         400, "first and limit cannot be given together"},
        {"GET /api/v1/records?limit=0 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         400, "limit"},
        {"GET /api/v1/records?limit=12x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         400, "limit"},
        {"GET /api/v1/records?kind=ring HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         400, "kind"},
        {"GET /api/v1/records?bridge=A&bridge=B HTTP/1.1\r\nHost: localhost\r\nConnection: "
         "close\r\n\r\n",
         400, "\\\"bridge\\\" given more than once"},
        {"GET /api/v1/records?bridge=NOSUCH HTTP/1.1\r\nHost: localhost\r\nConnection: "
         "close\r\n\r\n",
         404, "NOSUCH"},
        {"GET /metrics?debug=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 400,
         "\"debug\""},
        {"GET /bridge/NOSUCH HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 404,
         "NOSUCH"},
        {long_url, 414, ""},
        {"GARBAGE\r\n\r\n", 400, ""},
        {"BREW /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 405,
         "method BREW"},
        {"POST /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", 413,
         "body too large"},
        {"GET / HTTP/1.1\r\n" + std::string(9000, 'X') + "\r\n\r\n", 400, ""},
    };
    for (const Case& c : cases) {
        const std::string answer = Raw(Port(), c.request);
        const std::string head = answer.substr(0, answer.find("\r\n"));
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status))
            << c.request.substr(0, 80) << "\n"
            << answer.substr(0, 300);
        EXPECT_NE(answer.find(c.says), std::string::npos) << c.request.substr(0, 80) << "\n"
                                                          << answer.substr(0, 300);
    }
}

// Connections that send half a request and stall hold no thread for long:
// a normal request still gets its answer, within a bounded time.
TEST_F(HttpServerTest, SlowConnectionsDoNotStopOthers) {
    std::vector<int> slow;
    for (int i = 0; i < 80; i++) {
        int fd = Connect(Port());
        ASSERT_GE(fd, 0);
        const std::string part = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_GT(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
        slow.push_back(fd);
    }
    const auto t0 = Clock::now();
    const std::string answer =
        Raw(Port(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
            std::chrono::milliseconds(20000));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_LT(took, std::chrono::seconds(12));
    for (int fd : slow) ::close(fd);
}

// HEAD answers as GET without the body; HTTP/1.0 gets the records whole,
// without chunks, and the close; requests sent together on one connection
// are answered in order.
TEST_F(HttpServerTest, HeadOldClientsAndPipelining) {
    auto get = Get("/metrics");
    auto head = httplib::Client("127.0.0.1", Port()).Head("/metrics");
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size()));
    EXPECT_EQ(head->get_header_value("Content-Type"), get->get_header_value("Content-Type"));

    const std::string old = Raw(Port(), "GET /api/v1/records?limit=300 HTTP/1.0\r\n\r\n",
                                std::chrono::milliseconds(10000), true);
    const size_t body = old.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << old;
    EXPECT_EQ(old.substr(0, 15), "HTTP/1.0 200 OK") << old.substr(0, 300);
    EXPECT_EQ(old.find("chunked"), std::string::npos) << old.substr(0, body);
    EXPECT_EQ(old.substr(body + 4), Records({"--limit", "300"}));

    const std::string two = Raw(Port(),
                                "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nothing "
                                "HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                std::chrono::milliseconds(10000), true);
    const size_t second = two.find("HTTP/1.1 404");
    EXPECT_EQ(two.substr(0, 15), "HTTP/1.1 200 OK") << two;
    EXPECT_NE(second, std::string::npos) << two;
    EXPECT_NE(two.find("no such page: /nothing", second), std::string::npos) << two;
}

// A head of far more header lines than the server takes, each line short:
// refused or cut off once past the bound, without the server's memory
// growing with what the client sends; the server still answers others.
TEST_F(HttpServerTest, HeaderFloodIsCutOffAtTheHeadBound) {
    ASSERT_EQ(Raw(Port(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    const long before = RssKib();
    const Flood f = SendHeaderFlood(Port(), size_t(64) << 20, std::chrono::milliseconds(10000));
    const long after = RssKib();
    EXPECT_TRUE(f.closed) << "sent " << f.sent << " bytes of head and the server still reads";
    EXPECT_LT(f.sent, size_t(16) << 20) << "the server read on far past the bound";
    if (!f.answer.empty()) {
        const std::string status = f.answer.substr(0, 12);
        EXPECT_TRUE(status == "HTTP/1.1 431" || status == "HTTP/1.1 400") << f.answer;
    }
    EXPECT_LT(after - before, 6 * 1024) << "RSS " << before << " KiB before, " << after << " after";
    EXPECT_EQ(Raw(Port(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
}

// A client that writes its head one byte every 100 ms is closed at the
// deadline for a whole head, however often its bytes come; meanwhile a
// normal request is answered at once.
TEST_F(HttpServerTest, DrippedHeadIsClosedAtTheDeadline) {
    int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const auto t0 = Clock::now();
    const auto limit = t0 + bp::http_bounds::kHeadDeadline + std::chrono::seconds(4);
    bool closed = false, other_answered = false;
    Clock::duration other_took{}, closed_at{};
    for (size_t i = 0; !closed && Clock::now() < limit; i++) {
        const char c = i < head.size() ? head[i] : "X-Drip: d\r\n"[(i - head.size()) % 11];
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) closed = true;
        pollfd p{fd, POLLIN, 0};
        if (!closed && ::poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) closed = true;
        }
        if (closed) closed_at = Clock::now() - t0;
        if (i == 10) {
            const auto a = Clock::now();
            other_answered =
                Raw(Port(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    .substr(0, 15) == "HTTP/1.1 200 OK";
            other_took = Clock::now() - a;
        }
    }
    ::close(fd);
    EXPECT_TRUE(other_answered);
    EXPECT_LT(other_took, std::chrono::seconds(2));
    EXPECT_TRUE(closed)
        << "still open after "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count() << " s";
    EXPECT_GE(closed_at, bp::http_bounds::kHeadDeadline - std::chrono::seconds(1));
}

// Sends a request on its own connection and leaves the answer unread: the
// descriptor, or -1.
int SendOnly(int port, const std::string& request) {
    int fd = Connect(port);
    if (fd >= 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// How long /healthz took, the answer's status line checked.
Clock::duration TimedHealth(int port) {
    const auto t0 = Clock::now();
    const std::string a =
        Raw(port, "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
            std::chrono::milliseconds(5000));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK") << a.substr(0, 200);
    return took;
}

// The Host check of a server on a loopback address: loopback names and
// addresses, with or without a port, are served; any other name is 421 (an
// /api/ path's as JSON); a missing or doubled Host is a bad request.
TEST_F(HttpServerTest, HostMustBeALoopbackName) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"localhost", 200},
        {"LocalHost:8509", 200},
        {"127.0.0.1", 200},
        {"127.1.2.3:80", 200},
        {"[::1]", 200},
        {"[::1]:8509", 200},
        {"[0:0:0:0:0:0:0:1]:1", 200},
        {"example.com", 421},
        {"example.com:8509", 421},
        {"localhost.example.com", 421},
        {"127.0.0.1.example.com", 421},
        {"128.0.0.1", 421},
        {"10.0.0.1:8509", 421},
        {"0x7f.0.0.1", 421},
        {"127.1", 421},
        {"[::2]", 421},
        {"[::1", 421},
        {"localhost:99999", 421},
        {"localhost:", 421},
        {"", 421},
    };
    for (const auto& [host, status] : cases) {
        const std::string a =
            Raw(Port(), "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 " + std::to_string(status)) << "Host: " << host << "\n"
                                                                         << a.substr(0, 300);
    }
    const std::string api = Raw(Port(),
                                "GET /api/v1/logs HTTP/1.1\r\nHost: evil.example:8509\r\n"
                                "Connection: close\r\n\r\n");
    EXPECT_EQ(api.substr(0, 12), "HTTP/1.1 421") << api;
    const size_t body = api.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const json error = json::parse(api.substr(body + 4));
    EXPECT_NE(error["error"].get<std::string>().find("evil.example"), std::string::npos) << api;

    const std::vector<std::pair<std::string, std::string>> heads = {
        {"GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {"GET /healthz HTTP/1.1\r\nHost: localhost\r\nHost: example.com\r\n\r\n", "HTTP/1.1 400"},
        {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
    };
    for (const auto& [request, status] : heads)
        EXPECT_EQ(Raw(Port(), request).substr(0, 12), status) << request;
}

// The Host check alone, for what no HTTP parser lets through: a NUL byte
// does not end the name (the addresses are read as C strings).
TEST(LoopbackHost, ANulByteEndsNoName) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},        {"[::1]:8509", true},
        {"127.0.0.1\0"s, false},    {"127.0.0.1\0.evil"s, false},
        {"[::1\0evil]"s, false},    {"[0:0:0:0:0:0:0:1\0\0\0]:1"s, false},
        {"localhost\0:80"s, false},
    };
    for (const auto& [host, loopback] : cases)
        EXPECT_EQ(bp::loopback_host(host), loopback) << json(host).dump(-1, ' ', true);
}

// Transfer-Encoding: chunked alone is taken; any other coding is refused
// before the body is read, the connection closed after the answer.
TEST_F(HttpServerTest, TransferEncodingOtherThanChunkedIsRefused) {
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200"},
        {"Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
        {"Transfer-Encoding: chunked, gzip\r\n\r\n", "HTTP/1.1 400"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
        {"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& [rest, status] : cases) {
        const std::string a = Raw(Port(), start + rest, std::chrono::milliseconds(10000), true);
        EXPECT_EQ(a.substr(0, 12), status) << rest << "\n" << a.substr(0, 300);
        if (status != "HTTP/1.1 200") {
            EXPECT_NE(a.find("Connection: close"), std::string::npos) << a.substr(0, 300);
        }
    }
    const std::string old =
        Raw(Port(), "GET /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(old.substr(0, 12), "HTTP/1.0 400") << old;
}

// Errors of /api/ paths are JSON objects and never name the database's
// path, neither for a selection the file lacks nor when the file cannot be
// read at all.
TEST_F(HttpServerTest, ApiErrorsAreJsonWithoutTheDatabasePath) {
    bp::ServeState state;
    state.load({});
    const std::string gone = *dir_ / "gone/perf.db";
    bp::HttpServer missing(gone, 100, state);
    std::string error;
    ASSERT_TRUE(missing.bind("127.0.0.1", 0, error)) << error;
    missing.start();
    const std::vector<std::tuple<int, std::string, int>> cases = {
        {Port(), "/api/v1/records?bridge=NOSUCH", 404},
        {Port(), "/api/v1/records?port=400000C9FFFF", 404},
        {Port(), "/api/v1/records?since=1992-06-15T12:00Z", 400},
        {Port(), "/api/v1/records?first=2&limit=2", 400},
        {Port(), "/api/v1/records?since=-1h&until=1994-03-07%2001:00", 400},
        {Port(), "/api/v1/nothing", 404},
        {Port(), "/api/v1/series?port=1", 400},
        {Port(), "/api/v1/series?bridge=BRIDGE01", 400},
        {Port(), "/api/v1/series?bridge=BRIDGE01&port=1&step=15m", 400},
        {Port(), "/api/v1/series?bridge=BRIDGE01&port=1&step=soon", 400},
        {Port(), "/api/v1/series?bridge=BRIDGE01&port=1&colour=red", 400},
        {Port(), "/api/v1/series?bridge=NOSUCH&port=1", 404},
        {Port(), "/api/v1/series?bridge=MPBRG01&port=1", 404},
        {Port(), "/api/v1/series?bridge=BRIDGE01&port=400000C90001", 404},
        {missing.port(), "/api/v1/series?bridge=BRIDGE01&port=1", 503},
        {missing.port(), "/api/v1/records", 503},
        {missing.port(), "/api/v1/records?limit=3", 503},
    };
    for (const auto& [port, target, status] : cases) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        auto res = c.Get(target.c_str());
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, status) << target << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << target;
        const json body = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string())
            << target << ": " << res->body;
        for (const std::string& path : {Db(), gone, std::string(*dir_ / "")})
            EXPECT_EQ(res->body.find(path), std::string::npos) << target << ": " << res->body;
    }
    auto head = httplib::Client("127.0.0.1", missing.port()).Head("/api/v1/records");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 503);
}

// A server whose database another program holds locked: every read of it
// waits out the busy timeout on the readers' threads.  /healthz answers at
// once while four reads wait and while the readers' queue is full; a read
// beyond the queue gets 503 with Retry-After at once; once the lock goes,
// the reads waiting are answered.
TEST_F(HttpServerTest, HealthAnswersWhileDatabaseReadsWaitAndTheQueueIsFull) {
    TempDir own;
    const std::string db = own / "locked.db";
    std::filesystem::copy_file(Db(), db);
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &lock), SQLITE_OK);
    // A rollback journal, and a write transaction left open: readers find
    // the journal and wait for the lock.
    ASSERT_EQ(sqlite3_exec(lock,
                           "PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; "
                           "CREATE TABLE held (x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(lock);
    ASSERT_TRUE(std::filesystem::exists(db + "-journal"));
    std::string error;
    auto reader = SqliteStore::open(Db(), error, Mode::ReadOnly);
    ASSERT_TRUE(reader) << error;
    std::vector<SqliteStore::LogSummary> logs;
    ASSERT_TRUE(reader->log_summaries(logs, error)) << error;
    bp::ServeState state;
    state.load(logs);
    bp::HttpServer server(db, 20000, state);
    ASSERT_TRUE(server.bind("127.0.0.1", 0, error)) << error;
    server.start();

    const std::string read =
        "GET /api/v1/records?until=2030-01-01%2000:00:00 HTTP/1.1\r\nHost: localhost\r\n"
        "Connection: close\r\n\r\n";
    std::vector<int> waiting;
    for (int i = 0; i < 4; i++) waiting.push_back(SendOnly(server.port(), read));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reads begin
    EXPECT_LT(TimedHealth(server.port()), std::chrono::seconds(1)) << "beside four reads";

    const size_t queued = bp::http_bounds::kReadThreads + bp::http_bounds::kReadQueue;
    while (waiting.size() < queued) waiting.push_back(SendOnly(server.port(), read));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    const std::string refused = Raw(server.port(), read, std::chrono::milliseconds(5000));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("{\"error\": "), std::string::npos) << refused;
    EXPECT_LT(TimedHealth(server.port()), std::chrono::seconds(1)) << "with the queue full";
    auto metrics = httplib::Client("127.0.0.1", server.port()).Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);

    ASSERT_EQ(sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(lock);
    // Each read waiting is answered in full now.
    size_t answered = 0;
    for (int fd : waiting) {
        ASSERT_GE(fd, 0);
        std::string got;
        char buf[8192];
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        ::close(fd);
        answered += got.rfind("HTTP/1.1 200 OK", 0) == 0 && got.size() > 10000 &&
                    got.substr(got.size() - 5) == "0\r\n\r\n";
    }
    EXPECT_EQ(answered, queued);
}

// Slow readers of long answers, more than the connections the server
// serves at once: /healthz still answers, and quickly.
TEST_F(HttpServerTest, HealthAnswersBesideManySlowReaders) {
    std::vector<int> slow;
    const std::string read = "GET /api/v1/records HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (size_t i = 0; i < bp::http_bounds::kMaxConnections + 40; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        const int small = 4096;  // the answer stays unread in a small window
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::send(fd, read.data(), read.size(), MSG_NOSIGNAL), ssize_t(read.size()));
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Clock::duration worst{};
    for (int i = 0; i < 20; i++) worst = std::max(worst, TimedHealth(Port()));
    EXPECT_LT(worst, std::chrono::seconds(1));
    for (int fd : slow) ::close(fd);
}

// A server over a database that a live writer holds open: hostile names in
// the records, records committed while the server runs, health after a
// failed commit.
class HttpServerLive : public HostServicesTest {
protected:
    void SetUp() override {
        HostServicesTest::SetUp();
        std::string error;
        writer_ = SqliteStore::open(db_, error);
        ASSERT_TRUE(writer_) << error;
        writer_->set_report_to_stderr(false);
        state_.load({});
        writer_->set_commit_listener(
            [&](const SqliteStore::CommittedRecord& r) { state_.record_committed(r); });
        server_ = std::make_unique<bp::HttpServer>(db_, 1000, state_);
        ASSERT_TRUE(server_->bind("127.0.0.1", 0, error)) << error;
        server_->start();
    }
    void TearDown() override {
        server_.reset();
        writer_.reset();
        HostServicesTest::TearDown();
        svc::reset_all();
    }
    void Add(Kind kind, const std::string& bridge, uint16_t seq, const std::string& port = "") {
        auto bytes = StoredRecordBytes(kind, bridge, seq, port, uint8_t(seq));
        PutLe(bytes,
              kind == Kind::TwoPort ? offsetof(sPERFDBREC, lTime)
                                    : offsetof(sMPPERFDBREC, lLongSeconds),
              kStampBase + 900u * seq, 4);
        ASSERT_EQ(writer_->add_bytes(kind, bytes.data()), 0);
    }
    void Commit() {
        std::string error;
        ASSERT_TRUE(writer_->commit(error)) << error;
        state_.commit_done(0.001, {});
    }
    httplib::Result Get(const std::string& target) {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(10, 0);
        return c.Get(target.c_str());
    }
    TempDir dir_;
    std::string db_ = dir_ / "perf.db";
    std::unique_ptr<SqliteStore> writer_;
    bp::ServeState state_;
    std::unique_ptr<bp::HttpServer> server_;
};

// The server's readers see what the writer commits while it runs (never a
// stale, immutable view of the file).
TEST_F(HttpServerLive, RecordsCommittedWhileServingAreAnswered) {
    Add(Kind::TwoPort, "BRIDGE01", 1);
    Commit();
    EXPECT_TRUE(std::filesystem::exists(db_ + "-wal")) << "readers must not open it immutable";
    auto one = Get("/api/v1/records");
    ASSERT_TRUE(one);
    EXPECT_EQ(SplitLines(one->body).size(), 1u);
    Add(Kind::TwoPort, "BRIDGE01", 2);
    Add(Kind::MultiPort, "MPBRG", 1, "400000C90001");
    Commit();
    auto three = Get("/api/v1/records");
    ASSERT_TRUE(three);
    EXPECT_EQ(SplitLines(three->body).size(), 3u);
    auto logs = Get("/api/v1/logs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(json::parse(logs->body).size(), 2u);
    // The page a browser opens holds the new record's log.
    auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("data-log=\"multiport/MPBRG/400000C90001\""), std::string::npos);
    EXPECT_NE(page->body.find("id=\"logs\""), std::string::npos);

    auto fine = Get("/api/v1/dashboard");
    ASSERT_TRUE(fine);
    EXPECT_EQ(json::parse(fine->body)["health"],
              json::parse(R"({"ok": true, "reason": null, "since": null})"));

    state_.commit_failed("perf.db: cannot commit 2 records: disk is full");
    auto h = Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 503);
    EXPECT_EQ(h->body, "perf.db: cannot commit 2 records: disk is full\n");

    // The pages and the JSON their script polls show the failure, since when,
    auto polled = Get("/api/v1/dashboard");
    ASSERT_TRUE(polled);
    const json health = json::parse(polled->body)["health"];
    EXPECT_EQ(health["ok"], false);
    EXPECT_EQ(health["reason"], "perf.db: cannot commit 2 records: disk is full");
    const std::string since = health["since"];
    // YYYY-MM-DDTHH:MM:SSZ (no std::regex: GCC warns inside it in the sanitized build).
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    bool shaped = since.size() == shape.size();
    for (size_t i = 0; shaped && i < shape.size(); i++)
        shaped = shape[i] == 'd' ? since[i] >= '0' && since[i] <= '9' : since[i] == shape[i];
    EXPECT_TRUE(shaped) << since;
    for (const std::string target : {"/", "/bridge/MPBRG"}) {
        auto res = Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_NE(res->body.find("<p id=\"health\" class=\"bad\" role=\"status\">perf.db: cannot "
                                 "commit 2 records: disk is full (since " +
                                 since + ")</p>"),
                  std::string::npos)
            << target << res->body.substr(0, 1500);
    }
}

// A failure that names the database's path shows as "the database" in the pages.
TEST_F(HttpServerLive, PagesShowAFailureWithoutThePath) {
    Add(Kind::TwoPort, "B1", 1);
    Commit();
    state_.commit_failed("database \"" + db_ + "\": cannot commit 1 record: disk I/O error");
    for (const std::string target : {"/", "/bridge/B1", "/api/v1/dashboard"}) {
        auto res = Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->body.find(db_), std::string::npos) << target;
        EXPECT_NE(res->body.find("the database: cannot commit 1 record"), std::string::npos)
            << target;
    }
}

// A bridge named "<script>" and a port text with markup: escaped in every
// page and in the rows the script inserts; the pages load nothing from
// elsewhere.
TEST_F(HttpServerLive, HostileNamesAreEscapedInThePages) {
    Add(Kind::TwoPort, "<script>", 1);
    Add(Kind::MultiPort, "\"><img", 1, "<b>'&x</b>");
    Commit();
    for (const std::string target :
         {"/", "/bridge/%3Cscript%3E", "/bridge/%22%3E%3Cimg", "/api/v1/dashboard"}) {
        auto res = Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, 200) << target << res->body;
        std::string body = res->body;
        if (target == "/api/v1/dashboard") body = json::parse(body)["rows"].get<std::string>();
        EXPECT_EQ(body.find("<script>"), std::string::npos) << target;
        EXPECT_EQ(body.find("<img"), std::string::npos) << target;
        EXPECT_EQ(body.find("<b>"), std::string::npos) << target;
        if (target[1] != 'a') {
            EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"),
                      std::string::npos);
            EXPECT_EQ(body.find("http://"), body.find("http://www.w3.org/2000/svg")) << target;
        }
    }
    auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(page->body.find("data-log=\"twoport/&lt;script&gt;/\""), std::string::npos);
    auto js = Get("/static/dashboard.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
}

// stop() ends the connections it serves, idle or midway through a head,
// and returns at once.
TEST_F(HttpServerLive, StopEndsEveryConnection) {
    std::vector<int> open;
    for (int i = 0; i < 8; i++) {
        int fd = Connect(server_->port());
        ASSERT_GE(fd, 0);
        if (i % 2) {
            ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
        }
        open.push_back(fd);
    }
    ASSERT_EQ(Raw(server_->port(),
                  "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    const auto t0 = Clock::now();
    server_->stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    for (int fd : open) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 2000), 1) << "a connection left open";
        char c;
        EXPECT_LE(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
        ::close(fd);
    }
    EXPECT_LT(Connect(server_->port()), 0) << "still listening";
}

// The server listens on IPv6's loopback when given it.
TEST_F(HttpServerLive, ServesOnIpv6Loopback) {
    bp::HttpServer v6(db_, 1000, state_);
    std::string error;
    if (!v6.bind("::1", 0, error)) GTEST_SKIP() << "no IPv6 loopback here: " << error;
    v6.start();
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(v6.port()));
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    std::string got;
    char buf[1024];
    for (ssize_t n; got.size() < 4096 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, size_t(n));
    ::close(fd);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
    EXPECT_NE(got.find("\r\n\r\nok\n"), std::string::npos) << got;
}

// A port another program holds is named in the error.
TEST_F(HttpServerLive, BindFailsNamingTheAddress) {
    bp::HttpServer other(db_, 1000, state_);
    std::string error;
    EXPECT_FALSE(other.bind("127.0.0.1", server_->port(), error));
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
        << error;
    EXPECT_NE(error.find("another program holds the port"), std::string::npos) << error;
}

}  // namespace
