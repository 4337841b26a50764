// The replay loop: one capture line at a time, each report in a block of
// the host heap, results and notifications as JSON Lines.
#include "bridgeperf/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "bridgeperf/json_out.h"
#include "bridgeperf/loader.h"
#include "host/host_services.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/notify.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig) { g_signal = sig; }

// SIGINT and SIGTERM only set the flag; the loop commits between two lines,
// never inside a call of the library or of SQLite.
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// A JSON Lines output file with a large buffer; flushed at every commit.
struct Output {
    FILE* f = nullptr;
    std::string path;
    std::unique_ptr<char[]> buffer;
    bool open(const std::string& p, std::string& error) {
        path = p;
        f = std::fopen(p.c_str(), "w");
        if (!f) {
            error = "cannot write \"" + p + "\": " + std::strerror(errno);
            return false;
        }
        buffer.reset(new char[1 << 20]);
        std::setvbuf(f, buffer.get(), _IOFBF, 1 << 20);
        return true;
    }
    void write(const std::string& s) {
        if (f) std::fwrite(s.data(), 1, s.size(), f);
    }
    bool flush() { return !f || std::fflush(f) == 0; }
    bool close() {
        if (!f) return true;
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        ok = std::fclose(f) == 0 && ok;
        f = nullptr;
        return ok;
    }
};

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD HH:MM:SS", a real calendar date.
bool parse_time(std::string_view t, sTIMESTAMP& ts, std::string& error) {
    auto digits = [&](size_t at, size_t n, unsigned& v) {
        v = 0;
        for (size_t i = at; i < at + n; i++) {
            if (t[i] < '0' || t[i] > '9') return false;
            v = v * 10 + unsigned(t[i] - '0');
        }
        return true;
    };
    unsigned y, mo, d, h, mi, s;
    bool shape = t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
                 t[16] == ':' && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) &&
                 digits(11, 2, h) && digits(14, 2, mi) && digits(17, 2, s);
    if (!shape) {
        error = "field \"time\": \"" + std::string(t.substr(0, 40)) +
                "\" is not of the form YYYY-MM-DD HH:MM:SS";
        return false;
    }
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const char* what = nullptr;
    if (y == 0) what = "year 0";
    else if (mo < 1 || mo > 12) what = "no such month";
    else if (d < 1 || d > kDays[mo - 1] + (mo == 2 && is_leap(y))) what = "no such day in that month";
    else if (h > 23 || mi > 59 || s > 59) what = "no such time of day";
    if (what) {
        error = "field \"time\": \"" + std::string(t) + "\" is no valid date (" + what + ")";
        return false;
    }
    ts = sTIMESTAMP{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
    return true;
}

// The report's hex, into out (reused across lines).
bool parse_hex(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    svc::hex::Fault fault;
    if (svc::hex::decode(text, out, fault)) return true;
    if (fault.position)
        error = "field \"report\": not hexadecimal: " + svc::hex::shown_char(fault.c) +
                " at position " + std::to_string(fault.position);
    else
        error = "field \"report\": an odd number of hexadecimal digits";
    return false;
}

// The unsigned integer at key, at most max; false with error when it is not.
bool get_uint(const json& obj, const char* key, uint64_t max, uint64_t& v, std::string& error) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        error = std::string("missing field \"") + key + "\"";
        return false;
    }
    if (!it->is_number_unsigned()) {
        error = std::string("field \"") + key + "\": expected a whole number from 0 to " +
                std::to_string(max);
        return false;
    }
    v = it->get<uint64_t>();
    if (v > max) {
        error = std::string("field \"") + key + "\": " + std::to_string(v) + " is above " +
                std::to_string(max);
        return false;
    }
    return true;
}

const std::string* get_string(const json& obj, const char* key, std::string& error) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        error = std::string("missing field \"") + key + "\"";
        return nullptr;
    }
    if (!it->is_string()) {
        error = std::string("field \"") + key + "\": expected a string";
        return nullptr;
    }
    return it->get_ptr<const std::string*>();
}

// The bytes that end a plain string: its quote, or what only the full JSON
// way handles (escapes, controls, anything beyond ASCII).
struct PlainEndTable {
    bool v[256];
    constexpr PlainEndTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
    }
};
constexpr PlainEndTable kPlainEnd;

// The common report line, {"time": "...", "bridge": N, "kind": "...",
// "report": "..."} in any key order, with plain strings and nothing else, is
// taken apart here without building a document; any other line (errors
// included) goes the full JSON way, which gives the messages.
bool fast_report(std::string_view s, std::string_view& time, uint64_t& bridge, std::string_view& kind,
                 std::string_view& hex) {
    size_t i = 0;
    const size_t n = s.size();
    auto ws = [&] {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
    };
    auto str = [&](std::string_view& out) {
        if (i >= n || s[i] != '"') return false;
        size_t begin = ++i;
        while (i < n && !kPlainEnd.v[static_cast<unsigned char>(s[i])]) i++;
        if (i >= n || s[i] != '"') return false;  // an escape, a control or a non-ASCII byte
        out = s.substr(begin, i - begin);
        i++;
        return true;
    };
    ws();
    if (i >= n || s[i] != '{') return false;
    i++;
    unsigned seen = 0;
    for (;;) {
        ws();
        std::string_view key;
        if (!str(key)) return false;
        ws();
        if (i >= n || s[i] != ':') return false;
        i++;
        ws();
        if (key == "bridge") {
            if (i >= n || s[i] < '0' || s[i] > '9') return false;
            if (s[i] == '0' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9') return false;
            uint64_t v = 0;
            for (unsigned d = 0; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
                if (++d > 10) return false;
                v = v * 10 + unsigned(s[i] - '0');
            }
            if (i < n && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
            if (v > 0xFFFFFFFFull) return false;
            bridge = v;
            seen |= 1;
        } else {
            std::string_view* into;
            if (key == "time") into = &time, seen |= 2;
            else if (key == "kind") into = &kind, seen |= 4;
            else if (key == "report") into = &hex, seen |= 8;
            else return false;
            if (!str(*into)) return false;
        }
        ws();
        if (i < n && s[i] == ',') {
            i++;
            continue;
        }
        if (i < n && s[i] == '}') {
            i++;
            break;
        }
        return false;
    }
    ws();
    return i == n && seen == 15;
}

// One capture line, taken apart: what the main loop needs to act on it.
struct Event {
    enum class Type : uint8_t { Skip, Refuse, StatusFlags, DateFormat, Reset, Report };
    Type type = Type::Skip;
    uint64_t line_no = 0;
    uint64_t value = 0;  // status_flags, date_format
    svc::db::Kind kind = svc::db::Kind::TwoPort;
    uint32_t bridge = 0;
    sTIMESTAMP ts{};
    std::vector<uint8_t> report;  // keeps its capacity from one line to the next
    std::string error;            // why the line is refused
};

// Everything about a line that needs no host service: the JSON, the time,
// the hex and the declared length.  Runs on the reader thread.
void parse_line(std::string& line, Event& ev) {
    auto refuse = [&](std::string why) {
        ev.type = Event::Type::Refuse;
        ev.error = std::move(why);
    };
    ev.type = Event::Type::Skip;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return;

    std::string why;
    std::string_view time, kind, hex;
    uint64_t bridge = 0;
    json ev_json;
    if (!fast_report(line, time, bridge, kind, hex)) {
        json& j = ev_json;
        try {
            j = json::parse(line);
        } catch (const json::exception& e) {
            std::string msg = e.what();
            size_t cut = msg.find("] ");
            return refuse("not valid JSON: " + (cut == std::string::npos ? msg : msg.substr(cut + 2)));
        }
        if (!j.is_object()) return refuse("expected a JSON object");
        const bool is_report = j.contains("report") || j.contains("kind") || j.contains("time") ||
                               j.contains("bridge");
        const char* kinds[] = {"status_flags", "date_format", "reset"};
        std::string found = is_report ? "report" : "";
        for (const char* k : kinds) {
            if (!j.contains(k)) continue;
            if (!found.empty()) {
                found += std::string(" and ") + k;
            } else {
                found = k;
            }
        }
        if (found.find(" and ") != std::string::npos)
            return refuse("one event a line, this one holds " + found);
        if (found.empty())
            return refuse("not a capture event (expected \"report\", \"status_flags\", \"date_format\" or \"reset\")");
        if (found == "status_flags") {
            if (!get_uint(j, "status_flags", 0xFFFF, ev.value, why)) return refuse(why);
            ev.type = Event::Type::StatusFlags;
            return;
        }
        if (found == "date_format") {
            if (!get_uint(j, "date_format", 0xFF, ev.value, why)) return refuse(why);
            ev.type = Event::Type::DateFormat;
            return;
        }
        if (found == "reset") {
            const json& r = j["reset"];
            if (!r.is_boolean() || !r.get<bool>()) return refuse("field \"reset\": expected true");
            ev.type = Event::Type::Reset;
            return;
        }
        // A report: every field checked before anything reaches the library.
        const std::string* time_s = get_string(j, "time", why);
        if (!time_s) return refuse(why);
        if (!get_uint(j, "bridge", 0xFFFFFFFFull, bridge, why)) return refuse(why);
        const std::string* kind_s = get_string(j, "kind", why);
        if (!kind_s) return refuse(why);
        const std::string* hex_s = get_string(j, "report", why);
        if (!hex_s) return refuse(why);
        time = *time_s;
        kind = *kind_s;
        hex = *hex_s;
    }

    if (!svc::layout::kind_from_name(kind, ev.kind))
        return refuse("field \"kind\": \"" + std::string(kind.substr(0, 40)) +
                      "\" is neither \"twoport\" nor \"multiport\"");
    if (!parse_time(time, ev.ts, why)) return refuse(why);
    if (!parse_hex(hex, ev.report, why)) return refuse(why);
    if (ev.report.size() < 2)
        return refuse("field \"report\": " + std::to_string(ev.report.size()) +
                      " bytes, too short for the 2-byte length");
    size_t declared = size_t(ev.report[0]) << 8 | ev.report[1];
    if (declared != ev.report.size())
        return refuse("field \"report\": the report declares " + std::to_string(declared) +
                      " bytes, " + std::to_string(ev.report.size()) + " are given");
    ev.bridge = uint32_t(bridge);
    ev.type = Event::Type::Report;
}

// Reads and takes apart the capture on a thread of its own, a batch of lines
// ahead of the loop that calls the library, so that the two overlap.  Only
// the loop touches the host services and the database; batches go back and
// forth through two queues, and a few of them in flight bound the memory.
// Neither side waits long without looking up: the reader polls its input
// and the loop its queue a few times a second, so that a signal ends the
// run even while a pipe brings nothing.
class CaptureReader {
public:
    explicit CaptureReader(int fd) : fd_(fd), buffer_(kChunk) {
        for (auto& b : batches_) free_.push_back(&b);
        thread_ = std::thread([this] { run(); });
    }
    ~CaptureReader() { stop(); }
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    struct Batch {
        std::vector<Event> events = std::vector<Event>(kBatch);
        size_t count = 0;
    };

    // The next batch in file order.  Null after a short wait with none ready
    // (ended false), or at the end of the capture (ended true).
    Batch* next(bool& ended) {
        std::unique_lock lock(mutex_);
        ready_cv_.wait_for(lock, kLookUp, [&] { return !full_.empty() || done_; });
        ended = full_.empty() && done_;
        if (full_.empty()) return nullptr;
        Batch* b = full_.front();
        full_.pop_front();
        return b;
    }
    void recycle(Batch* b) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(b);
        }
        free_cv_.notify_one();
    }
    void stop() {
        stopping_.store(true);
        free_cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    // After the end: whether reading failed, and what.
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }
    uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kBatch = 256;
    static constexpr size_t kChunk = 1 << 20;
    static constexpr auto kLookUp = std::chrono::milliseconds(100);

    enum class Got { Line, WouldWait, End };

    // The next line, without its newline, into line_.  End at the end of the
    // input (a last line without a newline still counts), on a read error,
    // or when asked to stop; WouldWait when no whole line is there yet and
    // may_wait is false.
    Got get_line(bool may_wait) {
        for (;;) {
            if (begin_ < end_) {
                const char* from = buffer_.data() + begin_;
                const void* nl = std::memchr(from, '\n', end_ - begin_);
                size_t n = nl ? size_t(static_cast<const char*>(nl) - from) : end_ - begin_;
                partial_.append(from, n);
                begin_ += n;
                if (nl) {
                    begin_++;
                    bytes_read_.fetch_add(partial_.size() + 1, std::memory_order_relaxed);
                    line_.swap(partial_);
                    partial_.clear();
                    return Got::Line;
                }
            }
            if (eof_) {
                if (partial_.empty()) return Got::End;
                bytes_read_.fetch_add(partial_.size(), std::memory_order_relaxed);
                line_.swap(partial_);
                partial_.clear();
                return Got::Line;
            }
            if (!may_wait && !readable(0)) return Got::WouldWait;
            if (!fill()) return Got::End;
        }
    }

    bool readable(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0;
    }

    // Reads the next chunk, waiting in short polls so that stop() is heard.
    bool fill() {
        begin_ = end_ = 0;
        for (;;) {
            if (stopping_.load()) return false;
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, int(kLookUp.count()));
            if (ready < 0 && errno != EINTR) return read_failed();
            if (ready <= 0) continue;
            ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return read_failed();
            }
            if (n == 0) eof_ = true;
            end_ = size_t(n);
            return true;
        }
    }

    bool read_failed() {
        failed_ = true;
        failure_ = "after line " + std::to_string(line_no_) + ": " + std::strerror(errno);
        return false;
    }

    void run() {
        try {
            bool more = true;
            while (more) {
                Batch* b;
                {
                    std::unique_lock lock(mutex_);
                    free_cv_.wait(lock, [&] { return !free_.empty() || stopping_.load(); });
                    if (stopping_.load()) break;
                    b = free_.back();
                    free_.pop_back();
                }
                // A batch is handed over when full, and also when the input
                // has nothing more for now: a slow pipe's lines are handled
                // as they come.
                b->count = 0;
                while (b->count < kBatch) {
                    Got got = get_line(b->count == 0);
                    if (got == Got::WouldWait) break;
                    if (got == Got::End) {
                        more = false;
                        break;
                    }
                    Event& ev = b->events[b->count++];
                    ev.line_no = ++line_no_;
                    parse_line(line_, ev);
                }
                {
                    std::lock_guard lock(mutex_);
                    if (b->count) full_.push_back(b);
                    else free_.push_back(b);
                }
                ready_cv_.notify_one();
            }
        } catch (const std::exception& e) {
            failed_ = true;
            failure_ = "after line " + std::to_string(line_no_) + ": " + e.what();
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        ready_cv_.notify_one();
    }

    int fd_;
    std::vector<char> buffer_;
    std::string line_, partial_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    uint64_t line_no_ = 0;
    Batch batches_[8];
    std::mutex mutex_;
    std::condition_variable ready_cv_, free_cv_;
    std::deque<Batch*> full_;
    std::vector<Batch*> free_;
    bool done_ = false;
    std::atomic<bool> stopping_{false};
    bool failed_ = false;  // written by the thread before done_, read after
    std::string failure_;
    std::atomic<uint64_t> bytes_read_{0};
    std::thread thread_;
};

struct Stats {
    uint64_t lines = 0, events = 0, reports = 0, refused = 0, notifications = 0;
    std::map<std::string, std::map<long long, uint64_t>> by_code;  // call -> rc -> count
};

std::string human_rate(double per_second) {
    char buf[32];
    if (per_second >= 1e6) std::snprintf(buf, sizeof buf, "%.1fM", per_second / 1e6);
    else if (per_second >= 1e3) std::snprintf(buf, sizeof buf, "%.1fk", per_second / 1e3);
    else std::snprintf(buf, sizeof buf, "%.0f", per_second);
    return buf;
}

std::string human_duration(double s) {
    char buf[32];
    long t = long(s + 0.5);
    if (t >= 3600) std::snprintf(buf, sizeof buf, "%ldh%02ldm", t / 3600, t / 60 % 60);
    else if (t >= 60) std::snprintf(buf, sizeof buf, "%ldm%02lds", t / 60, t % 60);
    else if (s < 1) std::snprintf(buf, sizeof buf, "<1s");
    else std::snprintf(buf, sizeof buf, "%lds", t);
    return buf;
}

}  // namespace

int run_replay(const ReplayOptions& o) {
    std::string error;
    auto fatal = [&](const std::string& msg) {
        std::fprintf(stderr, "bridgeperf replay: %s\n", msg.c_str());
        return 2;
    };

    if (!svc::dir::load_file(o.directory, error)) return fatal(error);
    const int capture = ::open(o.capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (capture < 0) return fatal("cannot open capture file \"" + o.capture + "\": " + std::strerror(errno));
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_capture{capture};
    struct stat capture_stat {};
    if (::fstat(capture, &capture_stat) == 0 && S_ISDIR(capture_stat.st_mode))
        return fatal("cannot open capture file \"" + o.capture + "\": " + std::strerror(EISDIR));
    // The size gives the progress line its fraction; a pipe has none.
    std::error_code size_error;
    double capture_size = 0;
    if (std::filesystem::is_regular_file(o.capture, size_error))
        capture_size = double(std::filesystem::file_size(o.capture, size_error));

    // The library before the database: a run that cannot start creates nothing.
    Library lib;
    if (!load_library(o.library, lib, error)) return fatal(error);
    auto store = svc::sqlite::SqliteStore::open(o.db, error);
    if (!store) return fatal(error);
    Output results, notes;
    if (!o.results.empty() && !results.open(o.results, error)) return fatal(error);
    if (!o.notifications.empty() && !notes.open(o.notifications, error)) return fatal(error);

    svc::db::set_store(store.get());
    svc::notify::set_keep(false);
    Stats st;
    uint64_t line_no = 0;
    std::string out;  // the JSON line being built, reused
    svc::notify::set_listener([&](const svc::notify::Notification& n) {
        st.notifications++;
        if (!notes.f) return;
        out.clear();
        out += "{\"line\": " + std::to_string(line_no) + ", \"type\": " + std::to_string(n.type) +
               ", \"raw\": \"";
        svc::hex::append(out, n.bytes.data(), n.bytes.size());
        out += '"';
        if (n.type == svc::notify::kPerfNotificationType &&
            n.bytes.size() == svc::notify::kPerfNotificationSize) {
            for (const auto& f : svc::layout::notification_fields()) append_field(out, f, n.bytes.data());
        }
        out += "}\n";
        notes.write(out);
    });

    catch_signals();
    const bool show_progress = o.progress && isatty(STDERR_FILENO);
    const auto start = Clock::now();
    auto last_commit = start, last_progress = start;
    bool commit_failed = false;
    auto commit = [&] {
        if (!store->commit(error)) {
            std::fprintf(stderr, "bridgeperf replay: %s\n", error.c_str());
            commit_failed = true;
        }
        results.flush();
        notes.flush();
        last_commit = Clock::now();
    };

    std::map<long long, uint64_t> two_codes, mp_codes;  // folded into st at the end
    auto refuse = [&](const std::string& what) {
        st.refused++;
        std::fprintf(stderr, "line %llu: %s\n", (unsigned long long)line_no, what.c_str());
        if (results.f) {
            out.clear();
            out += "{\"line\": " + std::to_string(line_no) + ", \"error\": ";
            append_json_string(out, what);
            out += "}\n";
            results.write(out);
        }
    };
    auto result = [&](const char* call, const std::string& rest) {
        if (!results.f) return;
        out.clear();
        out += "{\"line\": " + std::to_string(line_no) + ", \"call\": \"" + call + "\"" + rest + "}\n";
        results.write(out);
    };

    // Acts on one line, in file order, on this thread: the only one that
    // calls the library and the host services.
    auto act = [&](Event& ev) {
        line_no = ev.line_no;
        st.lines++;
        switch (ev.type) {
        case Event::Type::Skip: return;
        case Event::Type::Refuse: return refuse(ev.error);
        case Event::Type::StatusFlags:
            st.events++;
            GlSysTable.usStatusFlags = uint16_t(ev.value);
            return result("status_flags", ", \"value\": " + std::to_string(ev.value));
        case Event::Type::DateFormat:
            st.events++;
            GlSysTable.bDateFormat = uint8_t(ev.value);
            return result("date_format", ", \"value\": " + std::to_string(ev.value));
        case Event::Type::Reset:
            st.events++;
            lib.reset();
            st.by_code["PnPfnReset"][0]++;
            return result("PnPfnReset", "");
        case Event::Type::Report: break;
        }
        const std::vector<uint8_t>& report = ev.report;
        // The block passes to the library with the call, which releases it.
        auto* block = static_cast<uint8_t*>(
            UTREALGETHEAP(uint16_t(report.size()), "bridgeperf", uint16_t(line_no & 0xFFFF), 0));
        if (!block) return refuse("no memory for the report");
        std::memcpy(block, report.data(), report.size());
        st.events++;
        st.reports++;
        uint32_t handle = ev.bridge;
        long long rc;
        const char* call;
        if (ev.kind == svc::db::Kind::TwoPort) {
            rc = lib.pnpfn(block, &handle, &ev.ts);
            call = "PnPfn";
            two_codes[rc]++;
        } else {
            rc = lib.pnpfnmp(block, &handle, &ev.ts);
            call = "PnPfnMp";
            mp_codes[rc]++;
        }
        if (results.f)
            std::fprintf(results.f, "{\"line\": %llu, \"call\": \"%s\", \"rc\": %lld}\n",
                         (unsigned long long)line_no, call, rc);
    };

    // Commit once a second: each commit is a sync, so batches follow the
    // clock; the record cap only bounds one batch on a very fast machine.
    // Looked at between reader batches (a few hundred lines, well under a
    // millisecond), and while the input pauses.
    auto on_clock = [&](const CaptureReader& reader) {
        auto now = Clock::now();
        if (store->pending() >= 1000000 || now - last_commit >= std::chrono::seconds(1)) commit();
        if (show_progress && now - last_progress >= std::chrono::milliseconds(250)) {
            last_progress = now;
            double secs = std::chrono::duration<double>(now - start).count();
            double pos = double(reader.bytes_read());
            double frac = capture_size > 0 && pos > 0 ? pos / capture_size : 0;
            std::string left = frac > 0.001 ? human_duration(secs * (1 - frac) / frac) : "?";
            std::fprintf(stderr, "\r%llu lines, %s lines/s, %.0f%%, %s left   ",
                         (unsigned long long)line_no, human_rate(line_no / secs).c_str(),
                         frac * 100, left.c_str());
        }
    };

    CaptureReader reader(capture);
    while (!g_signal) {
        bool ended = false;
        CaptureReader::Batch* batch = reader.next(ended);
        if (batch) {
            for (size_t i = 0; i < batch->count && !g_signal; i++) act(batch->events[i]);
            reader.recycle(batch);
        } else if (ended) {
            break;
        }
        on_clock(reader);
    }
    reader.stop();
    if (!two_codes.empty()) st.by_code["PnPfn"] = two_codes;
    if (!mp_codes.empty()) st.by_code["PnPfnMp"] = mp_codes;
    const int sig = g_signal;
    if (!sig && reader.failed()) {
        std::fprintf(stderr, "bridgeperf replay: cannot read capture file \"%s\" %s\n",
                     o.capture.c_str(), reader.failure().c_str());
        commit_failed = true;
    }
    commit();
    if (show_progress) std::fprintf(stderr, "\r\033[K");
    svc::notify::set_listener({});
    svc::db::set_store(nullptr);
    const uint64_t stored = store->added();
    const uint64_t db_failures = store->failures();
    store.reset();  // closes the file: the WAL goes back into it
    bool outputs_ok = results.close();
    outputs_ok = notes.close() && outputs_ok;
    if (!outputs_ok) std::fprintf(stderr, "bridgeperf replay: cannot write the results or notifications file\n");

    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("replay: %llu lines in %.2fs (%s lines/s), %llu reports, %llu records stored in %s\n",
                (unsigned long long)st.lines, secs, human_rate(secs > 0 ? st.lines / secs : 0).c_str(),
                (unsigned long long)st.reports, (unsigned long long)stored, o.db.c_str());
    for (const auto& [call, codes] : st.by_code) {
        std::printf("  %s:", call.c_str());
        const char* sep = " ";
        for (const auto& [rc, n] : codes) {
            std::printf("%src %lld x %llu", sep, rc, (unsigned long long)n);
            sep = ", ";
        }
        std::printf("\n");
    }
    std::printf("  notifications: %llu\n", (unsigned long long)st.notifications);
    std::printf("  lines refused: %llu%s\n", (unsigned long long)st.refused,
                st.refused ? " (see standard error)" : "");
    if (db_failures)
        std::printf("  database failures: %llu (see standard error)\n", (unsigned long long)db_failures);
    size_t leaked = svc::heap::live_count("bridgeperf");
    if (leaked) std::printf("  report buffers the library did not release: %zu\n", leaked);
    if (svc::heap::bad_releases())
        std::printf("  bad heap releases: %zu\n", svc::heap::bad_releases());
    std::fflush(stdout);
    if (sig) {
        std::fprintf(stderr, "bridgeperf replay: interrupted by %s after line %llu; %llu records stored and committed\n",
                     sig == SIGINT ? "SIGINT" : "SIGTERM", (unsigned long long)line_no,
                     (unsigned long long)stored);
        return 128 + sig;
    }
    if (commit_failed || !outputs_ok) return 2;
    return st.refused ? 1 : 0;
}

void register_replay(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand("replay", "Replay a capture file through the library into the performance database");
    auto o = std::make_shared<ReplayOptions>();
    cmd->add_option("--directory", o->directory, "bridge directory file (JSON)")->required();
    cmd->add_option("--capture", o->capture, "capture file (JSON Lines)")->required();
    cmd->add_option("--db", o->db, "SQLite performance database; created when missing, continued when present")->required();
    cmd->add_option("--results", o->results, "write one JSON line per capture line handled or refused");
    cmd->add_option("--notifications", o->notifications, "write one JSON line per notification sent");
    cmd->add_option("--library", o->library, "the report library to load (default: libpnpfn.so beside the program, or in ../lib)");
    auto quiet = std::make_shared<bool>(false);
    cmd->add_flag("--no-progress", *quiet, "no progress line, even on a terminal");
    cmd->callback([o, rc, quiet] {
        o->progress = !*quiet;
        *rc = run_replay(*o);
    });
}

}  // namespace bp
