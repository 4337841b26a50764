// serve_load: the load benchmark of `bridgeperf serve`.  It measures, in one
// run and on this machine:
//
//   - ingest throughput over four connections, against `replay` of the same
//     capture into a fresh database, and the answers and records of both;
//   - the time from sending a line to reading its answer, at full speed and
//     at a paced rate;
//   - /metrics and /api/v1/logs with 1,000 logs while ingesting at full
//     speed, and how much that polling slows the ingest;
//   - the server's memory over a long stream of generated lines;
//   - with --tls, ingest and /metrics over TLS (a client certificate, a
//     user) against plain TCP, in the same run.
//
// It starts every server and replay it measures itself, talks to them on
// 127.0.0.1 only, and ends only the processes it started, by pid.
// scripts/bench drives it; bench/README.md says what each figure measures.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <crypt.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bridgeperf/run/report_time.h"
#include "services/hex.h"
#include "services/report_builder.h"

// Passed to posix_spawn, so that the children run with this program's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// Steady clock, so a change of the system time cannot bend a measurement. Only differences between
// two values mean something; every time and deadline below is taken from here.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- processes --------------------------------------------------------------

// Every child this program started and has not yet reaped; a fatal error
// ends these, and only these.
std::mutex g_children_mutex;
// spawn inserts a pid and wait_exit erases it once the child is reaped, both under the mutex. A
// pid must not stay here after reaping, since the system may give the number to another process,
// which end_children would then signal.
std::set<pid_t> g_children;

// Signals all the children first, so that they shut down side by side, then gives each up to 100
// waits of 50 ms, 5 s in all, before SIGKILL. It calls waitpid itself and not wait_exit, because
// wait_exit takes the same mutex, which is already held here and is not recursive.
void end_children() {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    for (pid_t pid : g_children) kill(pid, SIGTERM);
    for (pid_t pid : g_children) {
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) goto reaped;
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    reaped:;
    }
    g_children.clear();
}

// May be called from any depth on the main thread. std::exit does not unwind the callers, so
// main's removal of the work folder is not reached and the children's output files stay there to
// be read. A worker thread notes its failure instead, and the main thread calls this after the
// join.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "serve_load: %s\n", message.c_str());
    end_children();
    std::exit(1);
}

// A file that cannot be opened reads as an empty string; the caller sees that as text that does
// not parse or as an empty tail.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The last few lines of a file, for a message.
std::string tail_of(const std::string& path, size_t bytes = 2000) {
    // The cut is by bytes and not by lines, so the first line shown after the dots may be a
    // partial one.
    std::string s = read_file(path);
    if (s.size() > bytes) s = "..." + s.substr(s.size() - bytes);
    return s;
}

// Starts argv[0] with the given arguments, standard output and error into
// files (or /dev/null when empty).
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    // Standard input comes from /dev/null, so a child that asks a question gets the end of input
    // instead of hanging the benchmark on the terminal.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers borrow the strings of args, which outlive the call; posix_spawn wants a null
    // pointer at the end. args must hold at least the program's path.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Held over the start and the insertion together, so that end_children on another thread
    // cannot run between the two and miss the new child.
    std::lock_guard<std::mutex> lock(g_children_mutex);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and need not set errno, hence strerror(rc).
    if (rc != 0) {
        std::fprintf(stderr, "serve_load: cannot start %s: %s\n", args[0].c_str(),
                     std::strerror(rc));
        return -1;
    }
    g_children.insert(pid);
    return pid;
}

// Waits for a child to exit: its exit status, 128 + the signal that ended
// it, or -1 when it is still running after timeout_s.
int wait_exit(pid_t pid, double timeout_s) {
    // Polls every 2 ms instead of blocking, so that the deadline can be kept. With timeout_s = 0
    // it serves as a probe: it looks at the child and returns -1 almost at once when it is still
    // running, which is how ServerProcess::start uses it.
    const int64_t until = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // The child is reaped at this point, so its pid leaves the set before anything else
            // happens. A child ended by SIGKILL, signal 9, gives 137.
            std::lock_guard<std::mutex> lock(g_children_mutex);
            g_children.erase(pid);
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        // waitpid itself failed, for instance because the pid is no child of this process or was
        // reaped before. The value differs from -1, so callers do not take it for a child that is
        // still running.
        if (r < 0) return -2;
        if (now_ns() > until) return -1;
        usleep(2000);
    }
}

// Runs a command to its end; fails the benchmark when it does not exit 0.
// Returns its wall time in seconds.
double run_checked(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err, double timeout_s = 1800) {
    // The time runs from before the spawn until wait_exit sees the exit, so it includes the
    // program's start and up to about 2 ms of polling. The messages name args[0] and args[1]: args
    // needs at least a program and one argument.
    const int64_t t0 = now_ns();
    pid_t pid = spawn(args, out, err);
    if (pid < 0) fail("cannot start " + args[0]);
    int rc = wait_exit(pid, timeout_s);
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // The child is killed and reaped here, which takes it out of g_children; otherwise
    // end_children, called by fail, would have to deal with it again.
    if (rc == -1) {
        kill(pid, SIGKILL);
        wait_exit(pid, 10);
        fail(args[0] + " " + args[1] + " did not end within " + std::to_string(timeout_s) + " s");
    }
    if (rc != 0)
        fail(args[0] + " " + args[1] + " exited " + std::to_string(rc) + ": " +
             (err.empty() ? "" : tail_of(err)));
    return seconds;
}

// SQLite keeps its write-ahead log, its shared-memory index and its rollback journal in files
// beside the database. One left over from a deleted database must not meet the new file of the
// same name. Removing a file that does not exist is no error.
void remove_db(const std::string& db) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db + suffix);
}

// ---- the server -------------------------------------------------------------

struct ServerProcess {
    // -1 while no server runs, which makes stop do nothing. There is no destructor that ends the
    // server: callers stop it themselves, and fail ends it through g_children.
    pid_t pid = -1;
    int http_port = 0, ingest_port = 0;
    std::string err_path;

    // Starts `bridgeperf serve` on port 0 of 127.0.0.1 for both sockets and
    // waits for its ready file.
    void start(const std::string& bridgeperf, const std::string& directory, const std::string& db,
               const std::string& work, const std::string& label,
               const std::vector<std::string>& extra = {}) {
        // Labels are used again by each repeated run, so a ready file of an earlier server may
        // still lie here. It has to go before the start, or the wait below would end at once with
        // that server's ports.
        const std::string ready = work + "/" + label + ".ready";
        err_path = work + "/" + label + ".stderr";
        fs::remove(ready);
        std::vector<std::string> args = {
            bridgeperf,         "serve",       "--directory", directory,     "--db",         db,
            "--http",           "127.0.0.1:0", "--ingest",    "127.0.0.1:0", "--ready-file", ready,
            "--ingest-settings"};  // the capture's settings lines go over TCP too
        // The extra arguments come last; tls_part passes the web configuration this way.
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawn(args, "", err_path);
        if (pid < 0) fail("cannot start the server");
        // 60 s in nanoseconds, the time allowed for opening the database and writing the ready
        // file.
        const int64_t until = now_ns() + 60'000'000'000;
        for (;;) {
            std::error_code ec;
            if (fs::exists(ready, ec)) break;
            // A server that dies early would never write the file, so each turn also asks whether
            // it still runs. Anything but -1 means that it has gone, and the end of its standard
            // error explains why.
            int rc = wait_exit(pid, 0);
            if (rc != -1)
                fail("the server (" + label + ") exited " + std::to_string(rc) +
                     " before it was ready: " + tail_of(err_path));
            if (now_ns() > until) fail("the server (" + label + ") wrote no ready file in 60 s");
            usleep(5000);
        }
        json r;
        try {
            r = json::parse(read_file(ready));
        } catch (const std::exception& e) {
            fail("the ready file " + ready + " is no JSON object: " + e.what());
        }
        // Checked before the members are read, so that an incomplete file ends in a message
        // showing its content and not in an exception.
        if (!r.is_object() || !r.contains("pid") || !r.contains("http") || !r.contains("ingest"))
            fail("the ready file " + ready + " lacks pid, http or ingest: " + r.dump());
        // Proves that the file comes from the process started above, so the ports read next are
        // this server's.
        if (r["pid"].get<long long>() != pid)
            fail("the ready file names pid " + r["pid"].dump() + ", the server is " +
                 std::to_string(pid));
        http_port = port_of(r["http"].get<std::string>());
        ingest_port = port_of(r["ingest"].get<std::string>());
    }

    static int port_of(const std::string& addr) {
        const std::string prefix = "127.0.0.1:";
        if (addr.compare(0, prefix.size(), prefix) != 0)
            fail("the ready file names " + addr + ", not an address on 127.0.0.1");
        return std::atoi(addr.c_str() + prefix.size());
    }

    // SIGTERM, then the exit: 0 is expected.
    void stop() {
        // A second call, or a call without a start, returns here.
        if (pid < 0) return;
        kill(pid, SIGTERM);
        int rc = wait_exit(pid, 120);
        if (rc == -1) {
            kill(pid, SIGKILL);
            wait_exit(pid, 10);
            fail("the server did not exit within 120 s of SIGTERM");
        }
        // Cleared before the status is judged, since wait_exit has already reaped the process. A
        // nonzero exit still fails the run: figures from a server that ended badly do not count.
        pid = -1;
        if (rc != 0) fail("the server exited " + std::to_string(rc) + ": " + tail_of(err_path));
    }
};

// VmRSS and VmHWM of a process, in kB; false when it is gone.
bool read_rss(pid_t pid, long& rss_kb, long& hwm_kb) {
    // Reads the text lines of /proc, such as "VmRSS:    20480 kB"; atol skips the blanks and stops
    // at the unit. VmRSS is the memory resident now and VmHWM the highest it has been.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return false;
    std::string line;
    // -1 marks a line not found. A process that has exited but is not yet reaped still has the
    // file, without these lines, and must give false too.
    rss_kb = hwm_kb = -1;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) rss_kb = std::atol(line.c_str() + 6);
        if (line.compare(0, 6, "VmHWM:") == 0) hwm_kb = std::atol(line.c_str() + 6);
    }
    return rss_kb >= 0 && hwm_kb >= 0;
}

// ---- sockets ----------------------------------------------------------------

int connect_local(int port, std::string& error) {
    // Returns a connected descriptor that the caller must close, or -1 with the reason in error.
    // SOCK_CLOEXEC keeps it out of programs spawned while it is open; a copy held by a child would
    // keep the connection open after the close here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm may hold back a small write until earlier data is
    // acknowledged, and that delay would be counted as the server's answer time.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits until fd is readable (or writable); false after timeout_ms.
bool wait_fd(int fd, short events, int timeout_ms) {
    // poll also reports a hang-up or an error, so true means that the next call will not block and
    // not that data has come. An interrupted poll starts again with the full timeout; a failed one
    // counts as false.
    pollfd p{fd, events, 0};
    int r;
    do r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// ---- latency histogram ------------------------------------------------------

// Nanoseconds in buckets 1% wide, from 1 µs to about 10^5 s: percentiles
// within 1% in constant memory, however many lines.
struct Histogram {
    // Bucket 0 takes times under 1000 ns; bucket i from 1 on takes those from 1000 * 1.01^(i-1) up
    // to 1000 * 1.01^i. A time of 1 ms falls into bucket 695, and quantile_ms reads that bucket
    // back as about 1.003 ms, or as the largest time seen if that is less.
    static constexpr double kGrowth = 1.01;
    static constexpr int kBuckets = 2600;
    std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets, 0);
    uint64_t n = 0;
    int64_t max_ns = 0;

    static int bucket(int64_t ns) {
        // The logarithm below needs a positive ratio, and times under 1 µs would give a bucket
        // number below 1.
        if (ns < 1000) return 0;
        int b =
            static_cast<int>(std::log(static_cast<double>(ns) / 1000.0) / std::log(kGrowth)) + 1;
        // Times beyond the last bucket are counted in it; their true size survives only in max_ns.
        return std::min(b, kBuckets - 1);
    }
    void add(int64_t ns) {
        counts[bucket(ns)]++;
        n++;
        max_ns = std::max(max_ns, ns);
    }
    // The buckets are the same in each histogram, so adding the counts gives exactly what one
    // histogram fed with both sets would hold.
    void merge(const Histogram& o) {
        for (int i = 0; i < kBuckets; i++) counts[i] += o.counts[i];
        n += o.n;
        max_ns = std::max(max_ns, o.max_ns);
    }
    // The q-quantile in milliseconds: the geometric middle of its bucket.
    double quantile_ms(double q) const {
        if (n == 0) return 0;
        // The rank of the wanted sample, counted from 1: with n = 5 and q = 0.5 it is ceil(2.5) =
        // 3. The loop adds up the buckets until they reach it; a rank of 0 is raised to 1, or an
        // empty bucket 0 would already satisfy it.
        const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(n)));
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; i++) {
            seen += counts[i];
            if (seen >= std::max<uint64_t>(rank, 1)) {
                if (i == 0) return 0.001;
                const double lo = 1000.0 * std::pow(kGrowth, i - 1);
                // The middle of a bucket may lie above every sample in it. The cap keeps a high
                // percentile from being larger than the reported maximum.
                return std::min(lo * std::sqrt(kGrowth), static_cast<double>(max_ns)) / 1e6;
            }
        }
        return static_cast<double>(max_ns) / 1e6;
    }
};

// Exact quantile by nearest rank, for lists small enough to sort; v is a copy, so the caller's
// order is kept. Three values with q = 0.5 give rank 2, the middle one, and four values give the
// lower of the two middle ones. An empty list gives 0.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// Scales, rounds and scales back: 1.23456 with 3 digits becomes 1235 / 1000 = 1.235. It keeps the
// JSON figures short.
double round_to(double v, int digits) {
    const double f = std::pow(10.0, digits);
    return std::round(v * f) / f;
}

// ---- what a connection sends ------------------------------------------------

enum class Next { Line, Barrier, End };

// The lines of one connection: appends the next one (newline included), or
// says that every connection must get all its answers before the next line
// (a settings line, which acts on the library as a whole, stands alone
// between two barriers), or that there is nothing more.
class Source {
public:
    // The sources are owned through pointers to this base, so deleting one has to reach the
    // derived destructor.
    virtual ~Source() = default;
    // Appends to out only together with Next::Line. The connection's writer notes the end of out
    // after each Line and sends the whole buffer, so text added with Barrier or End would go out
    // as part of a line that nobody counted.
    virtual Next next(std::string& out) = 0;
};

// Lines of a capture held in memory.  An item is a line's index, or -1 for a
// barrier.
class PlanSource : public Source {
public:
    // lines is kept by reference, so the capture must outlive the source; the items are the
    // source's own copy. A source remembers its position, so each run needs a fresh one.
    PlanSource(const std::vector<std::string>& lines, std::vector<int64_t> items,
               size_t limit = SIZE_MAX)
        : lines_(lines), items_(std::move(items)), limit_(limit) {}
    Next next(std::string& out) override {
        // The limit counts lines sent; barriers passed on the way are not counted.
        if (pos_ >= items_.size() || sent_ >= limit_) return Next::End;
        const int64_t i = items_[pos_++];
        if (i < 0) return Next::Barrier;
        out += lines_[static_cast<size_t>(i)];
        out += '\n';
        sent_++;
        return Next::Line;
    }
    // The capture's line numbers (from 1) of the lines this source sent, in
    // order: the answers' lines map back through this.
    std::vector<uint64_t> capture_lines() const {
        std::vector<uint64_t> v;
        for (int64_t i : items_)
            if (i >= 0) v.push_back(static_cast<uint64_t>(i) + 1);
        return v;
    }

private:
    const std::vector<std::string>& lines_;
    std::vector<int64_t> items_;
    size_t pos_ = 0, sent_ = 0, limit_;
};

// ---- a generated LAN, for the long stream -----------------------------------

// A LAN of two-port bridges and multiport bridges whose counters grow by a
// plausible amount each minute: every log reports once a minute, its report
// times always later than the last.  Bridge handles: two-port 1 to N,
// multiport 201 on.
struct GenLan {
    // The defaults make 40 + 16 * 60 = 1000 logs.
    unsigned twoport = 40, multiport = 16, ports = 60;

    // Builds the address from the bridge's handle and the port: bridge 201, port 5 gives 40 00 00
    // C9 00 05. The directory and the reports both use it, so a report always names an address
    // that the directory knows.
    static std::array<uint8_t, 6> address(uint32_t bridge, unsigned port) {
        return {0x40,
                0x00,
                static_cast<uint8_t>(bridge >> 8),
                static_cast<uint8_t>(bridge),
                0x00,
                static_cast<uint8_t>(port)};
    }
    // Ring numbers from 0x100 to 0xEFF, three hex digits. A bridge has 64 numbers to itself before
    // the next one's start, enough for its 60 ports: bridge 1, port 2 gives 0x100 + 66 = 0x142.
    // Higher handles wrap round, so bridges far apart may share numbers.
    static uint16_t segment(uint32_t bridge, unsigned port) {
        return static_cast<uint16_t>(0x100 + ((bridge * 64 + port) % 0xE00));
    }
    unsigned logs() const { return twoport + multiport * ports; }

    // The directory that the server is started with. It must describe the same handles, addresses
    // and segments that GenSource puts into its reports, which is why both call address and
    // segment.
    std::string directory_json() const {
        json dir;
        dir["date_format"] = 0;
        dir["bridges"] = json::array();
        auto port_json = [](uint32_t b, unsigned p) {
            char name[16], seg[8];
            std::snprintf(name, sizeof name, "R%02X", p);
            std::snprintf(seg, sizeof seg, "%03X", segment(b, p));
            const auto a = address(b, p);
            // Port handles are the bridge's handle times 100 plus the port, 20105 for port 5 of
            // bridge 201; they stay distinct while a bridge has fewer than 100 ports.
            return json{{"handle", b * 100 + p},
                        {"name", name},
                        {"address", svc::hex::encode(a)},
                        {"segment", seg},
                        {"media_speed", 16}};
        };
        for (unsigned i = 1; i <= twoport; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "LS2P%02u", i);
            json b{{"handle", i}, {"name", name}, {"perform_log_limit", 96}};
            b["ports"] = json::array({port_json(i, 1), port_json(i, 2)});
            dir["bridges"].push_back(b);
        }
        for (unsigned j = 0; j < multiport; j++) {
            // Multiport handles start above 200 because GenSource and stream_part tell the two
            // kinds apart by handle < 200 alone. twoport must therefore stay below 200.
            const uint32_t h = 201 + j;
            char name[16];
            std::snprintf(name, sizeof name, "LSMP%02u", j + 1);
            json b{{"handle", h}, {"name", name}, {"perform_log_limit", 96}};
            b["ports"] = json::array();
            for (unsigned p = 1; p <= ports; p++) b["ports"].push_back(port_json(h, p));
            dir["bridges"].push_back(b);
        }
        return dir.dump(2) + "\n";
    }
};

// One connection's share of the generated LAN: a list of bridges, each
// reporting once a minute, for as many lines as asked.
class GenSource : public Source {
public:
    // Sets up one log per two-port bridge and one per port of a multiport bridge, with totals
    // starting at 0. lan is kept by reference. The lowest bit of the seed is set because the
    // generator below would give nothing but zeros from a state of 0.
    GenSource(const GenLan& lan, std::vector<uint32_t> bridges, uint64_t lines, uint64_t seed)
        : lan_(lan), bridges_(std::move(bridges)), left_(lines), rng_(seed | 1) {
        for (uint32_t b : bridges_) {
            if (b < 200) {
                // Port 0 marks a two-port bridge. Its 20 totals are two groups of ten: 0 to 9 for
                // port 1 and 10 to 19 for port 2.
                logs_.push_back({b, 0, std::vector<uint64_t>(20, 0)});
            } else {
                for (unsigned p = 1; p <= lan_.ports; p++)
                    logs_.push_back({b, p, std::vector<uint64_t>(23, 0)});
            }
        }
    }

    Next next(std::string& out) override {
        if (left_ == 0 || logs_.empty()) return Next::End;
        left_--;
        Log& log = logs_[pos_];
        // One round is a minute, and the ports of a bridge are spread over its first seconds: port
        // 60 reports 60 / 4 = 15 s into it. A log's own offset is the same in each round, so its
        // reports lie exactly 60 s apart.
        const int64_t t = kStart + static_cast<int64_t>(round_) * 60 + log.port / 4;
        // The position moves on before the line is built; log still refers to the entry chosen
        // above. After the last log the next round begins, a minute later.
        if (++pos_ == logs_.size()) {
            pos_ = 0;
            round_++;
        }
        // The line is put together by hand and not through the JSON library, to keep the sender
        // cheap beside the server being measured. The text needs no escaping: it is a time,
        // numbers and hex digits.
        out += "{\"time\": \"";
        out += bp::report_time_text(t);
        out += "\", \"bridge\": ";
        out += std::to_string(log.bridge);
        namespace build = svc::build;
        build::Bytes report;
        if (log.port == 0) {
            build::TwoPortGroupSpec g[2];
            for (unsigned p = 0; p < 2; p++) {
                uint64_t* c = &log.totals[p * 10];
                // Counters 0 and 2 are frames and 1 and 3 their bytes; the remaining six grow as
                // discards do.
                grow(c, 10, {0, 2}, {1, 3});
                g[p].port_number = static_cast<uint16_t>(p + 1);
                g[p].address = GenLan::address(log.bridge, p + 1);
                g[p].segment = GenLan::segment(log.bridge, p + 1);
                build::TwoPortCounters& k = g[p].counters;
                // The totals are kept in 64 bits and cut to the counter's width only here: 32 bits
                // for frames, 48 for bytes. A long stream thus wraps round as a real counter
                // would; a frame total of 2^32 + 5 is reported as 5.
                k.bcFrames = static_cast<uint32_t>(c[0]);
                k.bcBytes = c[1] & 0xFFFFFFFFFFFFull;
                k.nonBcFrames = static_cast<uint32_t>(c[2]);
                k.nonBcBytes = c[3] & 0xFFFFFFFFFFFFull;
                k.discSegInop = static_cast<uint32_t>(c[4]);
                k.notRecCongest = static_cast<uint32_t>(c[5]);
                k.discLinkErrFrames = static_cast<uint32_t>(c[6]);
                k.discLinkErrBytes = c[7] & 0xFFFFFFFFFFFFull;
                k.discOther = static_cast<uint32_t>(c[8]);
                k.filtered = static_cast<uint32_t>(c[9]);
            }
            report = build::twoport_report(g[0], g[1]);
            out += ", \"kind\": \"twoport\", \"report\": \"";
        } else {
            build::MultiPortSpec m;
            m.port_number = static_cast<uint16_t>(log.port);
            m.port_id = GenLan::address(log.bridge, log.port);
            m.segment = GenLan::segment(log.bridge, log.port);
            // In a multiport report the byte counters are 3 to 5, which are cut to 48 bits below;
            // the others are cut to 32 bits.
            grow(log.totals.data(), 23, {0, 1, 2, 12, 13, 14}, {3, 4, 5});
            for (unsigned c = 0; c < 23; c++)
                m.counters[c] = c >= 3 && c <= 5 ? log.totals[c] & 0xFFFFFFFFFFFFull
                                                 : log.totals[c] & 0xFFFFFFFFull;
            report = build::multiport_report(m);
            out += ", \"kind\": \"multiport\", \"report\": \"";
        }
        svc::hex::append(out, report.data(), report.size());
        out += "\"}\n";
        return Next::Line;
    }

private:
    struct Log {
        uint32_t bridge;
        unsigned port;  // 0: a two-port bridge
        // Running totals since the stream began; each report sends them as they stand, so a
        // difference between two reports is one minute of growth.
        std::vector<uint64_t> totals;
    };
    // A minute of traffic: a few thousand frames, a few hundred bytes a
    // frame, a few discards; well within what a 16 Mbit/s ring carries.
    // frames and bytes: the indexes of the frame and byte counters.
    void grow(uint64_t* c, unsigned n, std::initializer_list<unsigned> frames,
              std::initializer_list<unsigned> bytes) {
        // Draws one number per counter and scales it by kind: 0 to 7 for the plain ones, 500 to
        // 5,499 for frames, 200,000 to 2,199,999 for bytes. Nothing is ever subtracted, so a
        // counter falls only where the cut to its width wraps.
        for (unsigned i = 0; i < n; i++) {
            const uint64_t r = rand();
            uint64_t add = r % 8;  // discards and the like
            if (std::find(frames.begin(), frames.end(), i) != frames.end()) add = 500 + r % 5'000;
            if (std::find(bytes.begin(), bytes.end(), i) != bytes.end())
                add = 200'000 + r % 2'000'000;
            c[i] += add;
        }
    }
    // A xorshift generator: cheap, and the same seed gives the same stream, so two runs send the
    // same traffic. Its state must not be 0.
    uint64_t rand() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return rng_;
    }

    static constexpr int64_t kStart = 763'000'000;  // 1994-03-07, about
    const GenLan& lan_;
    std::vector<uint32_t> bridges_;
    std::vector<Log> logs_;
    uint64_t left_;
    uint64_t rng_;
    size_t pos_ = 0;
    uint64_t round_ = 0;
};

// ---- driving the ingest socket ----------------------------------------------

// A barrier for the connections' writers that gives up when the run is
// aborted.
class Barrier {
public:
    // n is the number of connections, and each of them has to arrive before one may go on. This
    // needs plans with equally many barriers for every connection, which split_capture makes.
    explicit Barrier(size_t n) : n_(n) {}
    // The generation number tells one meeting from the next. A waiter leaves when the number
    // differs from the one it came with, so it makes no difference if a fast thread has already
    // arrived for the next barrier by then.
    bool arrive_and_wait(const std::atomic<bool>& abort) {
        std::unique_lock<std::mutex> lock(m_);
        const uint64_t gen = gen_;
        if (++count_ == n_) {
            count_ = 0;
            gen_++;
            cv_.notify_all();
            return true;
        }
        while (gen_ == gen) {
            if (abort) return false;
            // The wait is timed because an abort is only a flag: the connection that raises it
            // wakes its own threads and not those waiting here. They see it within about 100 ms.
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t n_, count_ = 0;
    uint64_t gen_ = 0;
};

struct LoadOptions {
    // Also the number of slots in which a connection keeps its sending times, so it must be at
    // least 1.
    size_t window = 2000;        // unanswered lines per connection at most
    double rate_per_conn = 0;    // lines per second per connection; 0: as fast as answered
    bool keep_answers = false;   // keep each answer's text after its line number
    double stall_seconds = 120;  // no answer for this long fails the run
    // Told the total of answers read on all connections, now and then.
    std::function<void(uint64_t)> progress;
};

// Filled in by the connection's reader, except for failure, which either of its threads may set
// under the lock. run_load reads it after both threads have ended.
struct ConnResult {
    uint64_t sent = 0, answered = 0;
    uint64_t errors = 0;                    // answers that are error results
    uint64_t wrong_lines = 0;               // answers whose line is not the next one expected
    std::map<std::string, uint64_t> codes;  // answer text after the line, for reports and settings
    std::string first_error, first_wrong;
    std::vector<std::string> answers;  // with keep_answers
    Histogram latency;
    std::string failure;  // the connection broke: why
};

struct LoadResult {
    double seconds = 0;  // from the first write to the last answer read
    uint64_t lines = 0;
    std::vector<ConnResult> conns;
    Histogram latency;
    uint64_t errors = 0, wrong_lines = 0;
    // The server's own count of its commits and their time, from /metrics
    // after the run; -1 when it does not say.
    double commits = -1, commit_seconds = -1;
    double lines_per_s() const { return seconds > 0 ? static_cast<double>(lines) / seconds : 0; }
};

// One ingest connection: a writer thread sends the source's lines, keeping
// at most `window` unanswered, and notes when it wrote each line's newline;
// a reader thread reads the answers, checks their line numbers and times
// them.
class Connection {
public:
    // The barrier, the abort flag and the running total belong to run_load and are shared by its
    // connections, and so are the options. The descriptor stays run_load's to close. sent_at_ gets
    // one slot for each line that can be unanswered at once.
    Connection(int fd, Source& src, const LoadOptions& opt, Barrier& barrier,
               std::atomic<bool>& abort, std::atomic<uint64_t>& total, int64_t start_ns,
               double offset_s)
        : fd_(fd),
          src_(src),
          opt_(opt),
          barrier_(barrier),
          abort_(abort),
          total_(total),
          start_ns_(start_ns),
          offset_s_(offset_s),
          sent_at_(opt.window) {}

    void run() {
        // The reader runs on the calling thread and the writer on one of its own, so that a writer
        // blocked in send cannot keep answers from being read. Both have ended when run returns;
        // only then may result be used.
        std::thread w([this] { writer(); });
        reader();
        w.join();
    }
    ConnResult& result() { return r_; }

private:
    // Keeps the first reason, since later ones usually follow from it. Setting abort_ stops the
    // other connections too, which see it at their next timed wait.
    void broke(const std::string& why) {
        std::lock_guard<std::mutex> lock(m_);
        if (r_.failure.empty()) r_.failure = why;
        abort_ = true;
        cv_.notify_all();
    }

    // Waits until fewer than `window` lines are unanswered (or, with all,
    // none); false when the run is aborted.
    bool wait_room(bool all) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            const uint64_t open = sent_ - answered_;
            if (all ? open == 0 : open < opt_.window) return true;
            // With the reader gone, answered_ will not grow any more, so waiting on would have no
            // end.
            if (abort_ || reader_done_) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Each turn waits for room in the window, works out how many lines may go now, gathers them
    // into one buffer and sends it. At a barrier it goes on only when its own answers are in and
    // the other connections have arrived.
    void writer() {
        std::string buf;
        std::vector<size_t> ends;  // offset just past each line's newline in buf
        bool done = false;
        while (!done && !abort_) {
            if (!wait_room(false)) break;
            uint64_t room;
            {
                std::lock_guard<std::mutex> lock(m_);
                // The value cannot become too large before it is used: only this thread raises
                // sent_, and the reader can only make more room.
                room = opt_.window - (sent_ - answered_);
            }
            if (opt_.rate_per_conn > 0) {
                // Line k (from 0) is due offset + k / rate seconds after the start.
                const double elapsed = static_cast<double>(now_ns() - start_ns_) / 1e9;
                const double due = (elapsed - offset_s_) * opt_.rate_per_conn;
                const int64_t may =
                    static_cast<int64_t>(std::floor(due)) + 1 - static_cast<int64_t>(sent_);
                if (may <= 0) {
                    // Line number sent_, counted from 0, is the next one due. The thread sleeps
                    // until then and starts the loop again, which looks at the abort flag and the
                    // window once more.
                    const double next_s =
                        offset_s_ + static_cast<double>(sent_) / opt_.rate_per_conn;
                    const int64_t wait_ns =
                        start_ns_ + static_cast<int64_t>(next_s * 1e9) - now_ns();
                    if (wait_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
                    continue;
                }
                room = std::min<uint64_t>(room, static_cast<uint64_t>(may));
            }
            room = std::min<uint64_t>(room, 64);  // small writes: the times stay close
            buf.clear();
            ends.clear();
            bool barrier = false;
            // The size is checked before a line is added, so a batch may pass 32768 bytes by its
            // last line.
            while (ends.size() < room && buf.size() < 32768) {
                Next n = src_.next(buf);
                if (n == Next::End) {
                    // Only ends the outer loop after this turn: the lines gathered before the end
                    // was reached are still sent below.
                    done = true;
                    break;
                }
                if (n == Next::Barrier) {
                    barrier = true;
                    break;
                }
                ends.push_back(buf.size());
            }
            if (!ends.empty() && !send_lines(buf, ends)) break;
            if (barrier) {
                // The lines before the barrier have been sent above. First their answers must all
                // arrive, then the other connections must get as far; only after both may a
                // settings line or anything behind it go out.
                if (!wait_room(true)) break;
                if (!barrier_.arrive_and_wait(abort_)) break;
            }
        }
        // Tells the reader that sent_ is final. Until this is set, the reader cannot tell a
        // finished run from a pause in which all answers happen to be in.
        std::lock_guard<std::mutex> lock(m_);
        writer_done_ = true;
        cv_.notify_all();
    }

    // Writes the lines in buf; before each write() the time is noted for every
    // line not yet wholly written, so a line's time is that of the write that
    // took its newline.
    bool send_lines(const std::string& buf, const std::vector<size_t>& ends) {
        uint64_t first;
        {
            // sent_ is raised before the first byte goes out. The server may answer while send is
            // still running, and answered_ must never overtake sent_, since wait_room subtracts
            // the two as unsigned numbers.
            std::lock_guard<std::mutex> lock(m_);
            first = sent_ + 1;
            sent_ += ends.size();
        }
        size_t pos = 0, line = 0;
        while (pos < buf.size()) {
            const int64_t t = now_ns();
            // Line N uses slot N % window. At most window lines are unanswered, so two of them
            // never share a slot. The release store pairs with the acquire load in answer, which
            // reads the slot on the other thread.
            for (size_t k = line; k < ends.size(); k++)
                sent_at_[(first + k) % opt_.window].store(t, std::memory_order_release);
            // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
            // a SIGPIPE. send may take only part of the buffer; the loop goes on from pos.
            ssize_t n = ::send(fd_, buf.data() + pos, buf.size() - pos, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                broke(std::string("write: ") + std::strerror(errno));
                return false;
            }
            // With ends 100 and 200 and a write that takes 150 bytes, the first line is done and
            // keeps its time. The second gets a new time before the next write, which is the one
            // that carries its newline.
            pos += static_cast<size_t>(n);
            while (line < ends.size() && ends[line] <= pos) line++;
        }
        return true;
    }

    // Reads until the writer has finished and as many answers have come as lines were sent. It
    // cuts the stream into lines, passes each to answer, and reports the count back so that the
    // writer gets room.
    void reader() {
        std::vector<char> buf(1 << 16);
        std::string partial;
        int64_t last_progress = now_ns();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (writer_done_ && answered_ == sent_) break;
                if (abort_) break;
            }
            // A short wait, so that the end and abort flags are looked at about ten times a second
            // even when nothing arrives.
            if (!wait_fd(fd_, POLLIN, 100)) {
                bool waiting;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    waiting = answered_ < sent_;
                }
                // Only a server that owes answers can stall. While nothing is outstanding, as
                // between paced lines or at a barrier, the clock is set forward below, so a quiet
                // spell of the sender does not count.
                if (waiting && now_ns() - last_progress > opt_.stall_seconds * 1e9) {
                    uint64_t open;
                    {
                        std::lock_guard<std::mutex> lock(m_);
                        open = sent_ - answered_;
                    }
                    broke("no answer for " + std::to_string(static_cast<int>(opt_.stall_seconds)) +
                          " s with " + std::to_string(open) + " lines unanswered");
                    break;
                }
                if (!waiting) last_progress = now_ns();
                continue;
            }
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            // Taken once, straight after the read: the answers in one block share this time, and
            // the work of parsing them does not add to their latency.
            const int64_t t = now_ns();
            if (n < 0 && errno == EINTR) continue;
            // An end of the stream is a failure only when lines are still to be sent or answered.
            // reader_done_ is set either way, since a writer waiting for room would not otherwise
            // learn that no more answers will come.
            if (n <= 0) {
                std::lock_guard<std::mutex> lock(m_);
                const bool missing = !writer_done_ || answered_ < sent_;
                if (missing) {
                    r_.failure = (n == 0 ? std::string("the server closed the connection")
                                         : std::string("read: ") + std::strerror(errno)) +
                                 " after " + std::to_string(answered_) + " answers, " +
                                 std::to_string(sent_) + " lines sent";
                    abort_ = true;
                }
                reader_done_ = true;
                cv_.notify_all();
                break;
            }
            last_progress = t;
            uint64_t got = 0;
            size_t start = 0;
            const char* p = buf.data();
            for (size_t i = 0; i < static_cast<size_t>(n); i++) {
                if (p[i] != '\n') continue;
                // An answer that lies whole in the block is parsed in place without a copy. One
                // that began in an earlier block is first completed in partial.
                if (partial.empty()) {
                    answer(std::string_view(p + start, i - start), t);
                } else {
                    partial.append(p + start, i - start);
                    answer(partial, t);
                    partial.clear();
                }
                got++;
                start = i + 1;
            }
            // Keeps what follows the last newline for the next block. The bound stops a server
            // that sends no newlines from filling the memory.
            partial.append(p + start, static_cast<size_t>(n) - start);
            if (partial.size() > (1 << 20)) {
                broke("an answer longer than 1 MiB");
                break;
            }
            if (got) {
                std::lock_guard<std::mutex> lock(m_);
                // Raised only after the block's answers have been handled. The count frees window
                // slots for the writer, which could otherwise overwrite a sending time in sent_at_
                // before answer had read it.
                answered_ += got;
                cv_.notify_all();
                // fetch_add returns the old total, so got is added to include this block. progress
                // runs on the reader's thread with this connection's lock held, and other
                // connections may call it at the same time: it has to be quick and thread-safe.
                const uint64_t all = total_.fetch_add(got) + got;
                if (opt_.progress) opt_.progress(all);
            }
        }
        std::lock_guard<std::mutex> lock(m_);
        r_.sent = sent_;
        r_.answered = answered_;
        reader_done_ = true;
        cv_.notify_all();
    }

    // One answer line, read at time t: `{"line": N, ...}`.
    void answer(std::string_view a, int64_t t) {
        // The server numbers the lines of each connection from 1 and is expected to answer in
        // order, so the Nth answer must say N. answered_seen_ runs ahead of answered_ within a
        // block and is used by the reader alone.
        const uint64_t expect = answered_seen_ + 1;
        answered_seen_++;
        uint64_t line = 0;
        std::string_view rest;
        const std::string_view key = "{\"line\":";
        bool ok = a.substr(0, key.size()) == key;
        if (ok) {
            size_t i = key.size();
            while (i < a.size() && a[i] == ' ') i++;
            const size_t digits = i;
            while (i < a.size() && a[i] >= '0' && a[i] <= '9') line = line * 10 + (a[i++] - '0');
            ok = i > digits;
            rest = a.substr(i);
        }
        if (!ok || line != expect) {
            if (r_.wrong_lines++ == 0)
                r_.first_wrong = "answer " + std::to_string(expect) + ": " + std::string(a);
        }
        // An answer counts as an error when the quoted word appears after the line number. All of
        // these are counted under one key, as their texts may differ from line to line; the first
        // is kept whole as an example.
        if (rest.find("\"error\"") != std::string_view::npos) {
            if (r_.errors++ == 0) r_.first_error = std::string(a);
            r_.codes["error"]++;
        } else {
            // `, "call": "PnPfn", "rc": 0}` counts as `"call": "PnPfn", "rc": 0`.
            std::string_view code = rest;
            if (code.substr(0, 2) == ", ") code.remove_prefix(2);
            if (!code.empty() && code.back() == '}') code.remove_suffix(1);
            r_.codes[std::string(code)]++;
        }
        // Kept with its leading comma and closing brace, in the same form in which load_results
        // keeps the replay's lines, so that the two compare as plain strings.
        if (opt_.keep_answers) r_.answers.emplace_back(rest);
        // Looks the time up by the expected number and not by the number read, so an answer with a
        // wrong line number cannot lead to another line's slot.
        const int64_t sent = sent_at_[expect % opt_.window].load(std::memory_order_acquire);
        r_.latency.add(t - sent);
    }

    int fd_;
    Source& src_;
    const LoadOptions& opt_;
    Barrier& barrier_;
    std::atomic<bool>& abort_;
    std::atomic<uint64_t>& total_;
    int64_t start_ns_;
    double offset_s_;
    std::vector<std::atomic<int64_t>> sent_at_;  // by line % window
    std::mutex m_;
    std::condition_variable cv_;
    // sent_ and answered_ change only under m_: the writer raises the first and the reader the
    // second. Each thread may therefore read its own count without the lock.
    uint64_t sent_ = 0, answered_ = 0, answered_seen_ = 0;
    bool writer_done_ = false, reader_done_ = false;
    ConnResult r_;
};

// Sends every source's lines over a connection of its own and reads all the
// answers.
LoadResult run_load(int port, std::vector<std::unique_ptr<Source>>& sources,
                    const LoadOptions& opt) {
    // Opens all the connections before the clock starts, so that connecting is not part of the
    // time. A failure on any connection fails the whole benchmark, but only after the threads have
    // been joined.
    const size_t n = sources.size();
    std::vector<int> fds;
    for (size_t i = 0; i < n; i++) {
        std::string error;
        int fd = connect_local(port, error);
        if (fd < 0) fail(error);
        fds.push_back(fd);
    }
    Barrier barrier(n);
    std::atomic<bool> abort{false};
    std::atomic<uint64_t> total{0};
    const int64_t start = now_ns();
    std::vector<std::unique_ptr<Connection>> conns;
    for (size_t i = 0; i < n; i++) {
        // Staggers paced connections so that their lines fall evenly between each other: four
        // connections at 250 lines/s each start 0, 1, 2 and 3 ms after the start and together send
        // one line per millisecond.
        const double offset =
            opt.rate_per_conn > 0 ? static_cast<double>(i) / (opt.rate_per_conn * n) : 0;
        conns.push_back(std::make_unique<Connection>(fds[i], *sources[i], opt, barrier, abort,
                                                     total, start, offset));
    }
    std::vector<std::thread> threads;
    for (auto& c : conns) threads.emplace_back([&c] { c->run(); });
    for (auto& t : threads) t.join();
    // Taken once the last thread has ended, before the sockets are closed and the results merged.
    const int64_t end = now_ns();
    for (int fd : fds) close(fd);

    LoadResult r;
    r.seconds = static_cast<double>(end - start) / 1e9;
    for (size_t i = 0; i < n; i++) {
        ConnResult& c = conns[i]->result();
        if (!c.failure.empty())
            fail("ingest connection " + std::to_string(i + 1) + ": " + c.failure);
        r.lines += c.answered;
        r.errors += c.errors;
        r.wrong_lines += c.wrong_lines;
        r.latency.merge(c.latency);
        // Moved last: the counts and the histogram have been added up by now, and the kept answers
        // may be large.
        r.conns.push_back(std::move(c));
    }
    return r;
}

// ---- HTTP -------------------------------------------------------------------

// GET path from 127.0.0.1:port on a connection of its own (Connection:
// close); the body decoded from Content-Length, chunks, or the close.
bool http_get(int port, const std::string& path, int& status, std::string& body,
              std::string& error) {
    int fd = connect_local(port, error);
    if (fd < 0) return false;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    // The request is far smaller than a socket buffer, so one send is expected to take it whole; a
    // short write is treated as a failure.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        error = std::string("write: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    std::string in;
    char buf[1 << 16];
    for (;;) {
        // The 30 s apply to each wait for data and not to the whole answer.
        if (!wait_fd(fd, POLLIN, 30000)) {
            error = "no answer to GET " + path + " in 30 s";
            close(fd);
            return false;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        // The request asked for Connection: close, so the server's close marks the end of the
        // answer.
        if (n == 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (in.size() > (size_t{256} << 20)) {
            error = "an answer larger than 256 MiB to GET " + path;
            close(fd);
            return false;
        }
    }
    close(fd);
    const size_t head_end = in.find("\r\n\r\n");
    if (in.compare(0, 9, "HTTP/1.1 ") != 0 && in.compare(0, 9, "HTTP/1.0 ") != 0) {
        error = "no HTTP status line in the answer to GET " + path;
        return false;
    }
    if (head_end == std::string::npos) {
        error = "no end of the headers in the answer to GET " + path;
        return false;
    }
    // "HTTP/1.1 " is nine characters long, and the status code follows it.
    status = std::atoi(in.c_str() + 9);
    std::string head = in.substr(0, head_end);
    // Header names do not depend on case, so the search below is made in lower case.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    body = in.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        std::string out;
        size_t pos = 0;
        for (;;) {
            size_t eol = body.find("\r\n", pos);
            if (eol == std::string::npos) break;
            // Each chunk is its length in hex, a line end, the data and another line end: for "1a"
            // 26 bytes are taken and pos moves past them and their line end. A length of 0 is the
            // last chunk.
            const size_t len = std::strtoul(body.c_str() + pos, nullptr, 16);
            if (len == 0) break;
            out.append(body, eol + 2, len);
            pos = eol + 2 + len + 2;
        }
        body = std::move(out);
    }
    return true;
}

// GETs the two paths in turn until stop, timing each request.
struct Poller {
    // The poller's thread owns the two lists and failure until finish has joined it; they may be
    // read only after that.
    int port;
    std::atomic<bool> stop{false};
    std::vector<double> metrics_ms, logs_ms;
    std::string failure;
    std::thread thread;

    explicit Poller(int p) : port(p) {}
    void start() {
        thread = std::thread([this] {
            while (!stop) {
                // stop is looked at only between rounds, so a run that ends well holds equally
                // many requests to each path.
                for (const char* path : {"/metrics", "/api/v1/logs"}) {
                    int status = 0;
                    std::string body, error;
                    const int64_t t0 = now_ns();
                    bool ok = http_get(port, path, status, body, error);
                    const double ms = static_cast<double>(now_ns() - t0) / 1e6;
                    if (!ok || status != 200) {
                        // Only noted here. The thread ends, and finish reports the failure on the
                        // main thread.
                        failure =
                            ok ? std::string("GET ") + path + " answered " + std::to_string(status)
                               : error;
                        return;
                    }
                    (path[1] == 'm' ? metrics_ms : logs_ms).push_back(ms);
                }
            }
        });
    }
    // A poller that was started must be finished before it goes out of scope, because destroying a
    // thread that is still joinable ends the program. For one never started there is nothing to
    // join.
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (!failure.empty()) fail("the HTTP poller: " + failure);
    }
};

// The value of an unlabelled sample in a Prometheus text; -1 when missing.
double metric_value(const std::string& text, const std::string& name) {
    // The name has to stand at the start of a line and be followed by a blank. This passes over
    // the HELP and TYPE lines, samples with labels, and longer names that merely end in the same
    // way.
    size_t pos = 0;
    while ((pos = text.find(name + " ", pos)) != std::string::npos) {
        if (pos == 0 || text[pos - 1] == '\n') return std::atof(text.c_str() + pos + name.size());
        pos += name.size();
    }
    return -1;
}

// The server's commits so far, for a run's figures.
void read_commits(int http_port, LoadResult& r) {
    // Must be called while the server still runs. When the request fails the two figures keep
    // their -1, so missing figures do not fail the benchmark.
    int status = 0;
    std::string body, error;
    if (!http_get(http_port, "/metrics", status, body, error) || status != 200) return;
    r.commits = metric_value(body, "bridgeperf_commits_total");
    r.commit_seconds = metric_value(body, "bridgeperf_commit_duration_seconds_sum");
}

// ---- captures ---------------------------------------------------------------

struct Capture {
    // lines and bridge run in parallel: the same index gives a line and what it is. The plans
    // refer to lines by this index.
    std::vector<std::string> lines;  // every line of the file, without its newline
    std::vector<int64_t> bridge;     // a report line's bridge handle; -1 for a setting,
                                     // -2 for a blank or comment line
    uint64_t reports = 0, settings = 0;
};

Capture load_capture(const std::string& path) {
    Capture c;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::string line;
    const std::string key = "\"bridge\":";
    // Finds the bridge by searching the text and does not parse the JSON: only the handle is
    // needed to share out the lines. A line that is neither blank nor a comment and has no number
    // after "bridge" counts as a setting.
    while (std::getline(in, line)) {
        int64_t b = -1;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            b = -2;
        } else if (size_t k = line.find(key); k != std::string::npos) {
            size_t i = k + key.size();
            while (i < line.size() && line[i] == ' ') i++;
            if (i < line.size() && line[i] >= '0' && line[i] <= '9') b = std::atoll(&line[i]);
        }
        if (b >= 0) c.reports++;
        if (b == -1) c.settings++;
        // getline fills the moved-from string afresh, so moving saves a copy of each line.
        c.lines.push_back(std::move(line));
        c.bridge.push_back(b);
    }
    return c;
}

// Splits a capture over n connections: each bridge's lines (all the logs of
// a multiport bridge among them) go to one connection, in order, bridges
// spread so that the connections carry about as many lines each.  A setting
// or reset acts on the library as a whole, so it keeps its place in the
// capture: every connection gets all its answers, the line goes alone on
// the first connection, and its answer comes before any later line is sent.
// Blank and comment lines are left out.
std::vector<std::vector<int64_t>> split_capture(const Capture& c, size_t n, size_t from = 0) {
    // Only lines from index from on are counted and planned, yet the items keep their index in the
    // whole capture. http_part uses this to leave out what it has loaded beforehand.
    std::map<int64_t, uint64_t> per_bridge;
    for (size_t i = from; i < c.lines.size(); i++)
        if (c.bridge[i] >= 0) per_bridge[c.bridge[i]]++;
    std::vector<std::pair<uint64_t, int64_t>> order;
    for (auto& [b, count] : per_bridge) order.push_back({count, b});
    // Largest bridges first; equal ones go by handle, so a capture is always split in the same
    // way.
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<uint64_t> load(n, 0);
    std::map<int64_t, size_t> conn_of;
    for (auto& [count, b] : order) {
        // Each bridge goes to the connection with the least so far. Bridges of 100, 60 and 50
        // lines over two connections give 100 to the first and 60 + 50 = 110 to the second.
        size_t best = std::min_element(load.begin(), load.end()) - load.begin();
        conn_of[b] = best;
        load[best] += count;
    }
    std::vector<std::vector<int64_t>> items(n);
    for (size_t i = from; i < c.lines.size(); i++) {
        if (c.bridge[i] == -2) continue;
        if (c.bridge[i] >= 0) {
            items[conn_of[c.bridge[i]]].push_back(static_cast<int64_t>(i));
        } else {
            for (auto& v : items) v.push_back(-1);
            items[0].push_back(static_cast<int64_t>(i));
            for (auto& v : items) v.push_back(-1);
        }
    }
    return items;
}

std::vector<std::unique_ptr<Source>> plan_sources(const Capture& c,
                                                  const std::vector<std::vector<int64_t>>& plan,
                                                  size_t limit_per_conn = SIZE_MAX) {
    // Called anew for each run, since a source is used up by sending. The sources refer to the
    // capture's lines, so the capture must outlive them.
    std::vector<std::unique_ptr<Source>> v;
    for (const auto& items : plan)
        v.push_back(std::make_unique<PlanSource>(c.lines, items, limit_per_conn));
    return v;
}

// The replay's results file: capture line -> the text after its line number.
std::map<uint64_t, std::string> load_results(const std::string& path) {
    std::map<uint64_t, std::string> m;
    std::ifstream in(path);
    std::string line;
    const std::string key = "{\"line\": ";
    while (std::getline(in, line)) {
        // Lines in another form are passed over; ingest_part then reports the capture line
        // concerned as having no result.
        if (line.compare(0, key.size(), key) != 0) continue;
        size_t i = key.size();
        uint64_t n = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') n = n * 10 + (line[i++] - '0');
        m[n] = line.substr(i);
    }
    return m;
}

// The records of a database as `records --format json` writes them, sorted:
// two databases that hold the same records give the same list, whatever the
// order in which they were added.
std::vector<std::string> sorted_records(const std::string& bridgeperf, const std::string& db,
                                        const std::string& work) {
    // Goes through the program's own export, into a file that is removed again. The database
    // should be closed by then; ingest_part stops the server first.
    const std::string out = work + "/records.jsonl";
    run_checked({bridgeperf, "records", "--db", db, "--format", "json"}, out,
                work + "/records.stderr");
    std::vector<std::string> v;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) v.push_back(std::move(line));
    fs::remove(out);
    std::sort(v.begin(), v.end());
    return v;
}

void simulate(const std::string& bridgeperf, const std::string& out, unsigned twoport,
              unsigned multiport, unsigned ports, double hours, const std::string& work) {
    // The stream writes 24 as "24", where std::to_string would write "24.000000".
    std::ostringstream h;
    h << hours;
    run_checked({bridgeperf, "simulate", "--out", out, "--twoport", std::to_string(twoport),
                 "--multiport", std::to_string(multiport), "--ports", std::to_string(ports),
                 "--hours", h.str(), "--interval", "60"},
                "", work + "/simulate.stderr");
}

// Replays into a fresh database and returns the wall time of the whole process, its start and the
// loading of the directory included. An empty results name leaves the results file out.
double replay(const std::string& bridgeperf, const std::string& directory,
              const std::string& capture, const std::string& db, const std::string& results,
              const std::string& work) {
    remove_db(db);
    std::vector<std::string> args = {bridgeperf,    "replay",  "--quiet",
                                     "--directory", directory, "--capture",
                                     capture,       "--db",    db};
    if (!results.empty()) {
        args.push_back("--results");
        args.push_back(results);
    }
    return run_checked(args, "", work + "/replay.stderr");
}

// The attribute lets the compiler check the arguments of each call against its format string.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Progress goes to standard error, so that standard output holds nothing but the JSON object.
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// A 0 in a numeric field stands for "not given"; main replaces it with the full or the quick
// default before any part runs.
struct Settings {
    std::string bridgeperf, work, json_out;
    bool quick = false;
    size_t window = 2000;
    unsigned repeat = 0;        // 0: 3, or 1 with --quick
    uint64_t stream_lines = 0;  // 0: 10M, or 1M with --quick
    double paced_rate = 1000;
    double paced_seconds = 0;       // 0: 20, or 5 with --quick
    std::vector<std::string> only;  // parts to measure; empty: all
};

constexpr size_t kConns = 4;

// Ingest over four connections against replay, the answers and records
// checked against the replay's; full-speed and paced latency.  False when
// the server's answers or records differ from the replay's.
bool ingest_part(const Settings& s, json& out) {
    const std::string& W = s.work;
    // The LAN of the replay comparison in scripts/bench, over three days
    // (one with --quick) so that a run lasts long enough to time.
    const double hours = s.quick ? 24 : 72;
    note(
        "== serve: ingest over %zu connections against replay (50 two-port, 8 x 4 multiport, "
        "%.0f h at 60 s)",
        kConns, hours);
    const std::string lan = W + "/lan";
    simulate(s.bridgeperf, lan, 50, 8, 4, hours, W);
    const std::string dir = lan + "/directory.json", cap = lan + "/capture.jsonl";
    Capture capture = load_capture(cap);
    // The plan is made once and used by each of the four-connection runs and the paced one, so
    // they send the same lines over the same connections.
    const auto plan = split_capture(capture, kConns);
    note("   %llu report lines, %llu settings lines", (unsigned long long)capture.reports,
         (unsigned long long)capture.settings);

    double replay_best = 1e300;
    const std::string replay_db = W + "/replay.db", replay_results = W + "/replay.results";
    // The fastest run counts, as it is the one least disturbed by the machine. Only the first
    // writes the results file, against which the answers are checked later.
    for (unsigned i = 0; i < s.repeat; i++) {
        double t = replay(s.bridgeperf, dir, cap, replay_db, i == 0 ? replay_results : "", W);
        replay_best = std::min(replay_best, t);
    }
    // The lines that get an answer. Blank and comment lines are neither sent nor counted, so the
    // rates of replay and server rest on the same number.
    const uint64_t handled = capture.reports + capture.settings;
    const double replay_rate = static_cast<double>(handled) / replay_best;
    note("   replay: %.0f lines/s (fastest of %u: %.3f s)", replay_rate, s.repeat, replay_best);

    LoadResult best;
    uint64_t answers_unlike = 0, answers_checked = 0;
    std::string first_unlike;
    bool records_like = false;
    size_t records_held = 0;
    for (unsigned i = 0; i < s.repeat; i++) {
        const std::string db = W + "/serve.db";
        remove_db(db);
        ServerProcess srv;
        srv.start(s.bridgeperf, dir, db, W, "throughput");
        auto sources = plan_sources(capture, plan);
        LoadOptions opt;
        opt.window = s.window;
        // Only the first run's answers are compared, so only that run spends memory on keeping
        // them.
        opt.keep_answers = i == 0;
        LoadResult r = run_load(srv.ingest_port, sources, opt);
        // Has to come before the stop, since the figures are fetched from the running server.
        read_commits(srv.http_port, r);
        srv.stop();
        if (r.lines != handled)
            fail("the server answered " + std::to_string(r.lines) + " of " +
                 std::to_string(handled) + " lines");
        note(
            "   serve run %u: %.0f lines/s (%.3f s), %llu error answers, %llu out of line; "
            "%.0f commits taking %.3f s",
            i + 1, r.lines_per_s(), r.seconds, (unsigned long long)r.errors,
            (unsigned long long)r.wrong_lines, r.commits, r.commit_seconds);
        // The server has exited by now, so its records are all committed and the file can be read.
        // The comparison takes no part in the measured time.
        if (i == 0) {
            // The answers against the replay's results, line by line, and
            // the database against the replay's.
            const auto want = load_results(replay_results);
            for (size_t c = 0; c < kConns; c++) {
                const auto lines = static_cast<PlanSource&>(*sources[c]).capture_lines();
                const auto& got = r.conns[c].answers;
                // Answers come in the order of sending, so a connection's kth answer belongs to
                // the kth line of its plan. The line number inside the answer is the connection's
                // own and would not fit the capture.
                for (size_t k = 0; k < lines.size() && k < got.size(); k++) {
                    answers_checked++;
                    auto it = want.find(lines[k]);
                    if (it == want.end() || it->second != got[k]) {
                        if (answers_unlike++ == 0)
                            first_unlike =
                                "capture line " + std::to_string(lines[k]) +
                                ": serve answered ..." + got[k] + ", replay " +
                                (it == want.end() ? "wrote no result" : "wrote ..." + it->second);
                    }
                }
                r.conns[c].answers.clear();
            }
            const auto a = sorted_records(s.bridgeperf, db, W);
            const auto b = sorted_records(s.bridgeperf, replay_db, W);
            // Both lists are sorted because four connections may add the records in another order
            // than the replay does. The same records have to be there, each as often.
            records_like = a == b;
            records_held = a.size();
            if (!records_like)
                note(
                    "   the server's database differs from the replay's: %zu records against "
                    "%zu",
                    a.size(), b.size());
            if (answers_unlike)
                note("   %llu answers differ from the replay's results; first: %s",
                     (unsigned long long)answers_unlike, first_unlike.c_str());
        }
        // The first run is taken in any case, so that best is filled even if a rate were 0. r is
        // moved from and must not be used after this.
        if (i == 0 || r.lines_per_s() > best.lines_per_s()) best = std::move(r);
    }
    const double serve_rate = best.lines_per_s();
    note("   serve: %.0f lines/s, %.2f of replay; latency median %.2f ms, 99th %.2f ms", serve_rate,
         serve_rate / replay_rate, best.latency.quantile_ms(0.5), best.latency.quantile_ms(0.99));

    // ---- one connection ----
    // The whole capture over one connection, its window as above: the run
    // loop, the commits and the answers of one sender in turn.
    double one_rate = 0;
    {
        // The settings lines keep their barriers here; with one connection each is passed as soon
        // as its own answers are in.
        const auto one_plan = split_capture(capture, 1);
        for (unsigned i = 0; i < s.repeat; i++) {
            const std::string db = W + "/one.db";
            remove_db(db);
            ServerProcess srv;
            srv.start(s.bridgeperf, dir, db, W, "one");
            auto sources = plan_sources(capture, one_plan);
            LoadOptions opt;
            opt.window = s.window;
            LoadResult r = run_load(srv.ingest_port, sources, opt);
            srv.stop();
            if (r.lines != handled)
                fail("the server answered " + std::to_string(r.lines) + " of " +
                     std::to_string(handled) + " lines over one connection");
            one_rate = std::max(one_rate, r.lines_per_s());
        }
        note("   serve over one connection: %.0f lines/s, %.2f of replay", one_rate,
             one_rate / replay_rate);
    }

    // ---- paced latency ----
    note("== serve: answer latency at %.0f lines/s for %.0f s", s.paced_rate, s.paced_seconds);
    LoadResult paced;
    {
        const std::string db = W + "/paced.db";
        remove_db(db);
        ServerProcess srv;
        srv.start(s.bridgeperf, dir, db, W, "paced");
        // The limit gives the run its length: 1000 lines/s for 20 s over four connections are 5000
        // lines each, sent at 250 lines/s. The run is shorter if a connection's plan holds fewer
        // lines.
        const size_t per_conn = static_cast<size_t>(s.paced_rate * s.paced_seconds / kConns);
        auto sources = plan_sources(capture, plan, per_conn);
        LoadOptions opt;
        opt.window = s.window;
        // The total rate is shared equally; run_load staggers the connections so that their lines
        // interleave.
        opt.rate_per_conn = s.paced_rate / kConns;
        paced = run_load(srv.ingest_port, sources, opt);
        read_commits(srv.http_port, paced);
        srv.stop();
        note("   %llu lines at %.0f lines/s: median %.2f ms, 99th %.2f ms, max %.2f ms",
             (unsigned long long)paced.lines, paced.lines_per_s(), paced.latency.quantile_ms(0.5),
             paced.latency.quantile_ms(0.99), static_cast<double>(paced.latency.max_ns) / 1e6);
    }

    auto ms = [](double v) { return round_to(v, 3); };
    out["lines_per_s"] = std::round(serve_rate);
    out["replay_lines_per_s"] = std::round(replay_rate);
    out["vs_replay"] = round_to(serve_rate / replay_rate, 3);
    out["lines_per_s_one_connection"] = std::round(one_rate);
    out["vs_replay_one_connection"] = round_to(one_rate / replay_rate, 3);
    out["latency_ms"] = {{"median", ms(best.latency.quantile_ms(0.5))},
                         {"p99", ms(best.latency.quantile_ms(0.99))},
                         {"paced_median", ms(paced.latency.quantile_ms(0.5))},
                         {"paced_p99", ms(paced.latency.quantile_ms(0.99))},
                         {"max", ms(static_cast<double>(best.latency.max_ns) / 1e6)},
                         {"paced_max", ms(static_cast<double>(paced.latency.max_ns) / 1e6)}};
    out["connections"] = kConns;
    out["window"] = s.window;
    out["capture_lines"] = handled;
    out["error_answers"] = best.errors;
    {
        // Adds up how often each answer text came over the connections of the fastest run.
        std::map<std::string, uint64_t> codes;
        for (auto& c : best.conns)
            for (auto& [k, v] : c.codes) codes[k] += v;
        out["codes"] = json::object();
        for (auto& [k, v] : codes) out["codes"][k] = v;
    }
    out["answers_checked"] = answers_checked;
    out["answers_unlike_replay"] = answers_unlike;
    out["records_like_replay"] = records_like;
    out["records"] = records_held;
    out["paced_lines_per_s"] = round_to(paced.lines_per_s(), 1);
    // A count of -1 means that /metrics did not give the figure; lines_per_commit is then -1 as
    // well.
    out["commits"] = {
        {"count", best.commits},
        {"seconds", round_to(best.commit_seconds, 3)},
        {"paced_count", paced.commits},
        {"lines_per_commit",
         best.commits > 0 ? std::round(static_cast<double>(best.lines) / best.commits) : -1}};
    // Error answers alone do not make the result false: if replay gave the same error for the same
    // line, the two agree.
    return answers_unlike == 0 && records_like && best.wrong_lines == 0;
}

// /metrics and /api/v1/logs with 1000 logs while ingesting at full speed,
// and the ingest's slowdown.
void http_part(const Settings& s, json& out) {
    const std::string& W = s.work;
    // 40 two-port bridges and 16 multiport bridges of 60 ports: 1,000 logs.
    // The database starts with the first reports of every log (replayed),
    // the server ingests the rest while a thread polls the two paths.
    const double http_hours = s.quick ? 3 : 8;
    note("== serve: /metrics and /api/v1/logs with 1000 logs while ingesting (%.0f h at 60 s)",
         http_hours);
    const std::string lan2 = W + "/lan1000";
    simulate(s.bridgeperf, lan2, 40, 16, 60, http_hours, W);
    const std::string dir2 = lan2 + "/directory.json", cap2 = lan2 + "/capture.jsonl";
    Capture c2 = load_capture(cap2);
    // The first 30 reports of each log (the capture is in time order).
    size_t cut = 0;
    {
        uint64_t reports = 0;
        // Stops after 30,000 report lines, 30 for each of 1000 logs. cut is then the index of the
        // first line not loaded beforehand, which is where the plan for the server begins.
        while (cut < c2.lines.size() && reports < 30 * 1000) {
            if (c2.bridge[cut] >= 0) reports++;
            cut++;
        }
        // The stream is closed at the end of this block, so the file is complete before replay
        // reads it.
        std::ofstream pre(W + "/preload.jsonl", std::ios::binary);
        for (size_t i = 0; i < cut; i++) pre << c2.lines[i] << '\n';
    }
    // The whole capture through replay, for scale: with 1000 logs the
    // library's lists of logs are long.
    double replay_best = 1e300;
    for (unsigned i = 0; i < s.repeat; i++)
        replay_best =
            std::min(replay_best, replay(s.bridgeperf, dir2, cap2, W + "/replay1000.db", "", W));
    remove_db(W + "/replay1000.db");
    const double replay_rate = static_cast<double>(c2.reports + c2.settings) / replay_best;
    note("   replay of the whole capture: %.0f lines/s", replay_rate);
    // Filled once by replay and then copied for each run, so that every run starts with the same
    // records in the database.
    const std::string base_db = W + "/base1000.db";
    replay(s.bridgeperf, dir2, W + "/preload.jsonl", base_db, "", W);
    fs::remove(W + "/preload.jsonl");
    const auto plan2 = split_capture(c2, kConns, cut);
    uint64_t lines2 = 0;
    // Counts the lines of the plans without the barriers, to be compared with the number of
    // answers.
    for (const auto& v : plan2)
        for (int64_t i : v) lines2 += i >= 0;

    double rate_plain = 0, rate_polled = 0;
    std::vector<double> pair_ratios;  // polled / unpolled of each pair of runs
    double last_plain = 0;
    std::vector<double> metrics_ms, logs_ms;
    size_t logs_seen = 0;
    for (unsigned i = 0; i < s.repeat; i++) {
        // Unpolled first, polled straight after: last_plain below relies on this order to hold the
        // rate of the same pair.
        for (bool polled : {false, true}) {
            const std::string db = W + "/run1000.db";
            remove_db(db);
            // The write-ahead log is copied too, if there is one, since committed records may
            // still be in it. SQLite can rebuild the shared-memory file by itself.
            for (const char* suffix : {"", "-wal"})
                if (fs::exists(base_db + suffix)) fs::copy_file(base_db + suffix, db + suffix);
            ServerProcess srv;
            srv.start(s.bridgeperf, dir2, db, W, "http");
            auto sources = plan_sources(c2, plan2);
            LoadOptions opt;
            opt.window = s.window;
            // Made for each run but started only for a polled one; otherwise its lists stay empty.
            Poller poller(srv.http_port);
            if (polled) poller.start();
            LoadResult r = run_load(srv.ingest_port, sources, opt);
            // Stopped before the server is, as a request to a server that has gone would count as
            // a failure.
            if (polled) poller.finish();
            if (r.lines != lines2)
                fail("the server answered " + std::to_string(r.lines) + " of " +
                     std::to_string(lines2) + " lines");
            // Asks once how many logs the server shows, while it is still running; the figure goes
            // into the output, to show that the load was as large as meant.
            if (polled && i == 0) {
                int status = 0;
                std::string body, error;
                if (!http_get(srv.http_port, "/api/v1/logs", status, body, error))
                    fail("GET /api/v1/logs: " + error);
                try {
                    logs_seen = json::parse(body).size();
                } catch (const std::exception& e) {
                    fail(std::string("/api/v1/logs is no JSON: ") + e.what());
                }
            }
            srv.stop();
            note("   run %u %s: %.0f lines/s%s", i + 1, polled ? "polled" : "unpolled",
                 r.lines_per_s(),
                 polled ? (", " + std::to_string(poller.metrics_ms.size()) + " + " +
                           std::to_string(poller.logs_ms.size()) + " requests")
                              .c_str()
                        : "");
            (polled ? rate_polled : rate_plain) =
                std::max(polled ? rate_polled : rate_plain, r.lines_per_s());
            if (!polled) last_plain = r.lines_per_s();
            // A polled rate of 950 lines/s after an unpolled 1000 gives 0.95.
            if (polled && last_plain > 0) pair_ratios.push_back(r.lines_per_s() / last_plain);
            if (polled) {
                metrics_ms.insert(metrics_ms.end(), poller.metrics_ms.begin(),
                                  poller.metrics_ms.end());
                logs_ms.insert(logs_ms.end(), poller.logs_ms.begin(), poller.logs_ms.end());
            }
        }
    }
    // The machine's speed drifts between runs; a pair run back to back
    // shares most of it, so the median pair tells more than the fastest runs.
    const double slowdown = pair_ratios.empty() ? 0 : 1 - quantile(pair_ratios, 0.5);
    note(
        "   /metrics median %.2f ms, 99th %.2f ms; /api/v1/logs median %.2f ms, 99th %.2f ms; "
        "ingest %.0f lines/s unpolled, %.0f polled: slowdown %.1f%%",
        quantile(metrics_ms, 0.5), quantile(metrics_ms, 0.99), quantile(logs_ms, 0.5),
        quantile(logs_ms, 0.99), rate_plain, rate_polled, 100 * slowdown);

    auto ms = [](double v) { return round_to(v, 3); };
    out["http_ms"] = {{"metrics",
                       {{"median", ms(quantile(metrics_ms, 0.5))},
                        {"p99", ms(quantile(metrics_ms, 0.99))},
                        {"requests", metrics_ms.size()}}},
                      {"logs",
                       {{"median", ms(quantile(logs_ms, 0.5))},
                        {"p99", ms(quantile(logs_ms, 0.99))},
                        {"requests", logs_ms.size()}}}};
    // A fraction: a median ratio of 0.95 gives 0.05. It is negative when the polled runs were the
    // faster ones.
    out["ingest_slowdown"] = round_to(slowdown, 4);
    out["logs"] = logs_seen;
    out["http_ingest_lines_per_s"] = {{"unpolled", std::round(rate_plain)},
                                      {"polled", std::round(rate_polled)},
                                      {"replay", std::round(replay_rate)}};
}

// The server's memory over a long stream of generated lines.
void stream_part(const Settings& s, json& out) {
    const std::string& W = s.work;
    GenLan gen;
    note("== serve: memory over a stream of %llu generated lines (%u logs)",
         (unsigned long long)s.stream_lines, gen.logs());
    json stream;
    {
        const std::string gdir = W + "/stream-directory.json", db = W + "/stream.db";
        {
            // The block closes the file before the server is started on it.
            std::ofstream f(gdir);
            f << gen.directory_json();
        }
        remove_db(db);
        ServerProcess srv;
        srv.start(s.bridgeperf, gdir, db, W, "stream");
        // Bridges dealt round: each connection gets as many two-port and as
        // many multiport bridges as the others, give or take one.
        std::vector<std::vector<uint32_t>> share(kConns);
        // Deals the bridges out in turn. With the defaults each connection gets 10 two-port and 4
        // multiport bridges, which is 10 + 4 * 60 = 250 logs.
        for (unsigned i = 0; i < gen.twoport; i++) share[i % kConns].push_back(i + 1);
        for (unsigned j = 0; j < gen.multiport; j++) share[j % kConns].push_back(201 + j);
        std::vector<uint64_t> per_conn(kConns, 0);
        {
            // Lines in proportion to the logs of each share.
            std::vector<unsigned> logs(kConns, 0);
            for (size_t c = 0; c < kConns; c++)
                for (uint32_t b : share[c]) logs[c] += b < 200 ? 1 : gen.ports;
            // With 250 of 1000 logs, a connection sends a quarter of the lines, so the logs of all
            // connections advance through simulated time together. The division rounds down; the
            // first connection takes what is left, so that the sum is exactly stream_lines, as the
            // check after the run demands.
            uint64_t given = 0;
            for (size_t c = 0; c < kConns; c++) {
                per_conn[c] = s.stream_lines * logs[c] / gen.logs();
                given += per_conn[c];
            }
            per_conn[0] += s.stream_lines - given;
        }
        std::vector<std::unique_ptr<Source>> sources;
        // Each source has a seed of its own, so the connections carry different traffic, yet a
        // second benchmark run sends the same again.
        for (size_t c = 0; c < kConns; c++)
            sources.push_back(
                std::make_unique<GenSource>(gen, share[c], per_conn[c], 7919 * (c + 1)));

        // The RSS at a tenth, half and all of the stream (1M, 5M and 10M
        // lines of a full run), and the peak, sampled along the way too.
        const std::vector<uint64_t> marks = {s.stream_lines / 10, s.stream_lines / 2,
                                             s.stream_lines};
        std::mutex mark_mutex;
        std::map<uint64_t, long> rss_at;
        std::atomic<long> peak_rss{0};
        const pid_t pid = srv.pid;
        // next_mark is the index of the next mark to record and noted the number of full millions
        // already reported.
        std::atomic<uint64_t> next_mark{0}, noted{0};
        int64_t last_million_ns = now_ns();
        LoadOptions opt;
        opt.window = s.window;
        opt.stall_seconds = 300;
        // Called by four reader threads at once, whose totals may arrive out of order. The
        // compare-exchange lets just one thread take each mark; the loop goes round again because
        // a single block of answers may pass more than one.
        opt.progress = [&](uint64_t done) {
            size_t m = next_mark.load();
            while (m < marks.size() && done >= marks[m]) {
                if (next_mark.compare_exchange_strong(m, m + 1)) {
                    long rss = 0, hwm = 0;
                    read_rss(pid, rss, hwm);
                    std::lock_guard<std::mutex> lock(mark_mutex);
                    rss_at[marks[m]] = rss;
                }
                m = next_mark.load();
            }
            uint64_t n = noted.load();
            // At 3,000,012 lines the quotient is 3; the thread that moves noted from 2 to 3 writes
            // the message, and the others find it already moved.
            if (done / 1'000'000 > n && noted.compare_exchange_strong(n, done / 1'000'000)) {
                // Only the thread that moved the count on gets here.
                const int64_t t = now_ns();
                long rss = 0, hwm = 0;
                read_rss(pid, rss, hwm);
                note("   %lluM lines, the last million at %.0f lines/s; RSS %.1f MB",
                     (unsigned long long)(done / 1'000'000),
                     1e6 / (static_cast<double>(t - last_million_ns) / 1e9),
                     static_cast<double>(rss) / 1024.0);
                last_million_ns = t;
            }
        };
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            // Reads the kernel's own high-water mark, so a peak between two samples is not lost.
            // The inner loop only ever raises peak_rss, whichever thread stored it last.
            while (sampling) {
                long rss = 0, hwm = 0;
                if (read_rss(pid, rss, hwm)) {
                    long p = peak_rss.load();
                    while (hwm > p && !peak_rss.compare_exchange_weak(p, hwm)) {}
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        LoadResult r = run_load(srv.ingest_port, sources, opt);
        // One more reading after the last answer and before the stop, since the figures vanish
        // with the process.
        long rss = 0, hwm = 0;
        if (read_rss(pid, rss, hwm)) {
            long p = peak_rss.load();
            if (hwm > p) peak_rss = hwm;
        }
        sampling = false;
        sampler.join();
        srv.stop();
        if (r.lines != s.stream_lines)
            fail("the server answered " + std::to_string(r.lines) + " of " +
                 std::to_string(s.stream_lines) + " stream lines");
        json at = json::object();
        std::string at_text;
        // The load threads have been joined, so rss_at is read without its lock. The values are in
        // kB and become MB here.
        for (uint64_t m : marks) {
            const double mb = round_to(static_cast<double>(rss_at[m]) / 1024.0, 1);
            at[std::to_string(m)] = mb;
            char t[64];
            std::snprintf(t, sizeof t, " %llu lines %.1f MB,", (unsigned long long)m, mb);
            at_text += t;
        }
        const double peak_mb = round_to(static_cast<double>(peak_rss.load()) / 1024.0, 1);
        note("   %llu lines at %.0f lines/s, %llu error answers; RSS at%s peak %.1f MB",
             (unsigned long long)r.lines, r.lines_per_s(), (unsigned long long)r.errors,
             at_text.c_str(), peak_mb);
        stream["lines"] = r.lines;
        stream["peak_rss_mb"] = peak_mb;
        stream["rss_mb_at"] = at;
        stream["lines_per_s"] = std::round(r.lines_per_s());
        stream["errors"] = r.errors;
        stream["logs"] = gen.logs();
        std::error_code ec;
        stream["db_mb"] = round_to(static_cast<double>(fs::file_size(db, ec)) / 1048576.0, 1);
        stream["codes"] = json::object();
        std::map<std::string, uint64_t> codes;
        for (auto& c : r.conns)
            for (auto& [k, v] : c.codes) codes[k] += v;
        for (auto& [k, v] : codes) stream["codes"][k] = v;
    }

    out["long_stream"] = stream;
}

// ---- TLS against plain ------------------------------------------------------

// A blocking connection to 127.0.0.1, plain or TLS.
struct Wire {
    // Owns the descriptor and the TLS session, so it must not be copied. The session is freed
    // before the socket is closed; freeing it does not close a descriptor given to it by
    // SSL_set_fd.
    int fd = -1;
    SSL* ssl = nullptr;
    ~Wire() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    bool open(int port, SSL_CTX* ctx, std::string& error) {
        fd = connect_local(port, error);
        // Without a context the connection stays plain TCP, so both sides of the comparison run
        // through the same code.
        if (fd < 0 || !ctx) return fd >= 0;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) != 1) {
            char buf[256];
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            error = std::string("TLS handshake: ") + buf;
            return false;
        }
        return true;
    }
    bool write_all(const std::string& data) {
        // Goes on after a short write until everything is out. An empty string succeeds without a
        // call.
        for (size_t at = 0; at < data.size();) {
            const long n = ssl ? SSL_write(ssl, data.data() + at, int(data.size() - at))
                               : ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    // 0 or less means that the connection was closed or failed; the callers treat the two alike.
    long read_some(char* buf, size_t n) {
        return ssl ? SSL_read(ssl, buf, int(n)) : ::recv(fd, buf, n, 0);
    }
};

// The report lines over kConns connections, each sending a window of lines
// and then reading their answers: lines per second, first line to last answer.
double tls_ingest(int port, SSL_CTX* ctx, const Capture& c,
                  const std::vector<std::vector<int64_t>>& plan, size_t window) {
    // A simpler driver than Connection, the same for plain and TLS, so that their ratio shows the
    // cost of TLS. The clock starts before the connections are opened, so the handshakes are part
    // of the time.
    std::atomic<uint64_t> answered{0};
    std::string failure;
    std::mutex failure_mutex;
    const int64_t begun = now_ns();
    std::vector<std::thread> threads;
    for (const auto& items : plan)
        threads.emplace_back([&, &items = items] {
            Wire w;
            std::string error;
            // Keeps the first failure for the main thread, which reports it after the join; the
            // worker then just returns.
            auto fail_with = [&](const std::string& what) {
                std::lock_guard lock(failure_mutex);
                if (failure.empty()) failure = what;
            };
            if (!w.open(port, ctx, error)) return fail_with(error);
            std::vector<char> buf(1 << 16);
            for (size_t at = 0; at < items.size();) {
                std::string out;
                size_t sent = 0;
                for (; at < items.size() && sent < window; at++) {
                    // Barriers and settings are left out, so the connections need not wait for
                    // each other.
                    if (items[at] < 0 || c.bridge[size_t(items[at])] < 0) continue;
                    out += c.lines[size_t(items[at])];
                    out += '\n';
                    sent++;
                }
                if (!w.write_all(out)) return fail_with("write failed");
                // Answers are only counted, by their newlines, and not looked at. The next window
                // goes out when the last answer to this one is in.
                for (size_t got = 0; got < sent;) {
                    const long n = w.read_some(buf.data(), buf.size());
                    if (n <= 0)
                        return fail_with("the server closed after " + std::to_string(got) + " of " +
                                         std::to_string(sent) + " answers");
                    got += size_t(std::count(buf.data(), buf.data() + n, '\n'));
                }
                answered += sent;
            }
        });
    for (auto& t : threads) t.join();
    if (!failure.empty()) fail("TLS against plain: " + failure);
    return double(answered.load()) / (double(now_ns() - begun) / 1e9);
}

// The median of GET /metrics, each on a connection of its own (its
// handshake included), with the user's Authorization header.
double tls_metrics_ms(int port, SSL_CTX* ctx, const std::string& auth, int times) {
    std::vector<double> ms;
    const std::string req =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Connection: close\r\n\r\n";
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < times; i++) {
        // The clock starts before the connection is opened and stops when the whole answer has
        // been read.
        const int64_t t0 = now_ns();
        Wire w;
        std::string error, in;
        if (!w.open(port, ctx, error) || !w.write_all(req)) fail("GET /metrics: " + error);
        for (long n; (n = w.read_some(buf.data(), buf.size())) > 0;)
            in.append(buf.data(), size_t(n));
        // rfind with position 0 only tests whether the text starts with this.
        if (in.rfind("HTTP/1.1 200", 0) != 0) fail("GET /metrics: " + in.substr(0, 200));
        ms.push_back(double(now_ns() - t0) / 1e6);
    }
    return quantile(ms, 0.5);
}

void tls_part(const Settings& s, json& out) {
    const std::string W = s.work + "/tls";
    fs::create_directories(W);
    const double hours = s.quick ? 12 : 48;
    note("== serve: ingest and /metrics over TLS against plain (%.0f h of the LAN at 60 s)", hours);
    const std::string lan = W + "/lan";
    simulate(s.bridgeperf, lan, 50, 8, 4, hours, W);
    const std::string dir = lan + "/directory.json";
    const Capture capture = load_capture(lan + "/capture.jsonl");
    const auto plan = split_capture(capture, kConns);

    // A CA, the server's certificate and a sender's, by openssl.
    auto ssl_cmd = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        run_checked(args, "", W + "/openssl.stderr");
    };
    // An elliptic-curve key, quick to make. -nodes leaves the key file unencrypted: the children
    // have no terminal on which to ask for a passphrase.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    ssl_cmd(with(with({"req", "-x509"}, key), {"-keyout", W + "/ca.key", "-out", W + "/ca.crt",
                                               "-days", "2", "-subj", "/CN=bench-ca"}));
    {
        // Wire checks the server's certificate for "localhost", and this extension is where the
        // name comes from.
        std::ofstream ext(W + "/server.ext");
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    }
    for (const std::string name : {"server", "sender"}) {
        // For both names a key and a request are made, which the CA then signs; only the server's
        // certificate needs the extension file.
        ssl_cmd(with(with({"req"}, key), {"-keyout", W + "/" + name + ".key", "-out",
                                          W + "/" + name + ".csr", "-subj", "/CN=" + name}));
        std::vector<std::string> sign = {"x509",
                                         "-req",
                                         "-in",
                                         W + "/" + name + ".csr",
                                         "-CA",
                                         W + "/ca.crt",
                                         "-CAkey",
                                         W + "/ca.key",
                                         "-CAcreateserial",
                                         "-out",
                                         W + "/" + name + ".crt",
                                         "-days",
                                         "2"};
        if (name == "server") sign = with(sign, {"-extfile", W + "/server.ext"});
        ssl_cmd(sign);
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Starts zeroed, as crypt_rn expects. The hash returned points into cd, so cd must live until
    // the hash has been written to the file.
    crypt_data cd{};
    if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting))
        fail("crypt_gensalt_rn failed");
    const char* hash = crypt_rn("bench", setting, &cd, sizeof cd);
    if (!hash) fail("crypt_rn failed");
    {
        std::ofstream f(W + "/web.yml");
        // Demands a client certificate signed by the CA above, which is why the client context
        // below loads the sender's certificate and key.
        f << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
             "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n"
             "basic_auth_users:\n  bench: '"
          << hash << "'\n";
        if (!f) fail("cannot write " + W + "/web.yml");
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, (W + "/ca.crt").c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, (W + "/sender.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (W + "/sender.key").c_str(), SSL_FILETYPE_PEM) != 1)
        fail("cannot make the benchmark's TLS client context");
    // A client does not insist on a valid server certificate by default; with this the handshake
    // fails unless it verifies against the CA.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    // Index 0 is plain and 1 is TLS, as in the loop variable below.
    double best[2] = {0, 0}, metrics[2] = {0, 0};
    const int gets = s.quick ? 20 : 100;
    for (unsigned i = 0; i < s.repeat; i++)
        for (int tls = 0; tls < 2; tls++) {
            const std::string db = W + (tls ? "/tls.db" : "/plain.db");
            remove_db(db);
            ServerProcess srv;
            srv.start(s.bridgeperf, dir, db, W, tls ? "tls" : "plain",
                      tls ? std::vector<std::string>{"--web-config", W + "/web.yml"}
                          : std::vector<std::string>{});
            // tls_ingest writes a whole window before it reads any answer, so the cap also bounds
            // how many answers can pile up unread.
            const double rate = tls_ingest(srv.ingest_port, tls ? ctx : nullptr, capture, plan,
                                           std::min<size_t>(s.window, 1000));
            const std::string auth = tls ? "Authorization: Basic YmVuY2g6YmVuY2g=\r\n" : "";
            const double m = tls_metrics_ms(srv.http_port, tls ? ctx : nullptr, auth, gets);
            srv.stop();
            note("   run %u %s: %.0f lines/s, /metrics median %.2f ms", i + 1,
                 tls ? "TLS" : "plain", rate, m);
            best[tls] = std::max(best[tls], rate);
            // The first run sets the value; a minimum taken with the initial 0 would stay 0.
            metrics[tls] = i == 0 ? m : std::min(metrics[tls], m);
        }
    SSL_CTX_free(ctx);
    note("   TLS/plain: ingest %.2f, /metrics %.2f ms against %.2f ms", best[1] / best[0],
         metrics[1], metrics[0]);
    out["tls_vs_plain"] = {{"plain_lines_per_s", std::round(best[0])},
                           {"tls_lines_per_s", std::round(best[1])},
                           {"ingest_ratio", round_to(best[1] / best[0], 3)},
                           {"plain_metrics_ms", round_to(metrics[0], 3)},
                           {"tls_metrics_ms", round_to(metrics[1], 3)},
                           {"connections", kConns}};
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    CLI::App app{
        "Load benchmark of bridgeperf serve: ingest throughput against replay, answer "
        "latency, the HTTP side under load, memory over a long stream."};
    app.add_option("--bridgeperf", s.bridgeperf, "the program to measure")->required();
    app.add_option("--work", s.work,
                   "a folder for the captures and databases (default: a new one under $TMPDIR, "
                   "removed at the end)");
    app.add_option("--json", s.json_out, "write the figures as one JSON object to this file");
    app.add_flag("--quick", s.quick, "smaller captures, one run each, a 1M-line stream");
    app.add_option("--window", s.window, "unanswered lines per connection at most (default 2000)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--repeat", s.repeat, "runs of each throughput measure; the fastest counts")
        ->check(CLI::Range(1, 100));
    app.add_option("--stream-lines", s.stream_lines, "lines of the long stream")
        ->check(CLI::Range(uint64_t{1000}, uint64_t{1} << 40));
    app.add_option("--paced-rate", s.paced_rate, "lines per second of the paced run (default 1000)")
        ->check(CLI::Range(1.0, 1e6));
    app.add_option("--paced-seconds", s.paced_seconds, "length of the paced run")
        ->check(CLI::Range(1.0, 3600.0));
    app.add_option("--only", s.only, "measure only these: ingest, http, stream (default: all)")
        ->check(CLI::IsMember({"ingest", "http", "stream"}));
    bool tls = false;
    app.add_flag("--tls", tls,
                 "also measure ingest and /metrics over TLS (a client certificate and a user) "
                 "against plain TCP, as \"tls_vs_plain\"");
    CLI11_PARSE(app, argc, argv);
    // The checks on the options refuse 0, so 0 can only mean that the option was not given.
    if (s.repeat == 0) s.repeat = s.quick ? 1 : 3;
    if (s.stream_lines == 0) s.stream_lines = s.quick ? 1'000'000 : 10'000'000;
    if (s.paced_seconds == 0) s.paced_seconds = s.quick ? 5 : 20;
    // posix_spawn takes a path and does not search PATH, so the program is named by its full path
    // from here on.
    s.bridgeperf = fs::absolute(s.bridgeperf).string();
    if (access(s.bridgeperf.c_str(), X_OK) != 0) fail("cannot run " + s.bridgeperf);

    bool own_work = s.work.empty();
    if (own_work) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/serve_load.XXXXXX";
        // mkdtemp overwrites the X characters in place, so tmpl holds the folder's real name
        // afterwards.
        if (!mkdtemp(tmpl.data())) fail("cannot make a folder under " + tmpl);
        s.work = tmpl;
    } else {
        fs::create_directories(s.work);
    }
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a server that closes early would
    // otherwise end this program with SIGPIPE instead of giving an error.
    std::signal(SIGPIPE, SIG_IGN);
    json out;

    // Without --only each of the three parts runs. The TLS part is not among them: --tls adds it
    // whatever --only says.
    auto part = [&](const char* name) {
        return s.only.empty() || std::find(s.only.begin(), s.only.end(), name) != s.only.end();
    };
    // Only the ingest part compares the server with replay, so without that part the exit status
    // says nothing about it.
    bool alike = true;
    if (part("ingest")) alike = ingest_part(s, out);
    if (part("http")) http_part(s, out);
    if (part("stream")) stream_part(s, out);
    if (tls) tls_part(s, out);
    out["runs"] = s.repeat;
    if (s.json_out.empty()) std::printf("%s\n", out.dump(2).c_str());
    if (!s.json_out.empty()) {
        std::ofstream f(s.json_out);
        f << out.dump(2) << "\n";
        if (!f) fail("cannot write " + s.json_out);
    }
    // Only a folder made above is removed; one given with --work is kept with its databases and
    // logs.
    if (own_work) fs::remove_all(s.work);
    return alike ? 0 : 1;
}
