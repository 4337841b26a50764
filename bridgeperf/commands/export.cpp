// The records as OpenMetrics text.  Families come one after another, whole,
// as the format wants; in a family, one log after another, and in a log one
// series after another, each series' samples in its log's order, which is
// report-time order (a report not newer than its log's newest is never
// stored).  A counter's sample at a record is the running sum of the field
// over the log's records up to it, a fallen port group adding nothing; the
// gauges are the record's own figures.  The names and labels are those of the
// live server's /metrics (bridgeperf/server/metrics_text.h).
//
// Memory stays bounded whatever the size of the file: a family's samples of
// one log come from one read of the log's records, its first series written
// as it goes and the others held until their turn, as long as what they hold
// fits kHeldBytes; a log too long for that is read again for the series that
// did not fit.
#include "bridgeperf/commands/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/file_identity.h"
#include "bridgeperf/run/report_time.h"
#include "bridgeperf/server/metrics_text.h"
#include "services/counter_fall.h"
#include "services/counter_fields.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/traffic.h"

namespace bp {
namespace {

using svc::db::Kind;
namespace layout = svc::layout;

// What the samples held back for a log's later series may take at most.
constexpr size_t kHeldBytes = size_t(32) << 20;
// The output is handed on in pieces of about this size.
constexpr size_t kFlushBytes = size_t(1) << 20;
// A sample line's length past its name and labels, at most: a space, a
// number (a whole one of 20 digits, or a double's shortest form), a space,
// the time, the newline.
constexpr size_t kLineTail = 64;

// What a family's sample of a record is.
enum class Value : uint8_t {
    Field,            // a counter field's running sum
    Fallen,           // the port group's counter falls so far
    ReportTime,       // the record's report time (of the log)
    Interval,         // its interval's seconds (of the log)
    FramesForwarded,  // per second of the interval (of a port group), a fall left out
    FramesDiscarded,
    BitsForwarded,
};

struct FamilyDef {
    std::string name;  // a counter's without _total, as OpenMetrics names it
    bool counter;
    std::string help;
    Value value;
    uint8_t field_family = 0;  // Value::Field: its index in metrics::counter_families()
};

// The counter families say what their sums are over here: the records.
std::string counter_help(const char* live) {
    std::string help = live;
    const size_t at = help.find(", summed over");
    if (at != std::string::npos) help.erase(at);
    return help +
           ", summed in report-time order over the records the database holds (counter "
           "falls left out).";
}

const std::vector<FamilyDef>& families() {
    static const std::vector<FamilyDef> all = [] {
        std::vector<FamilyDef> out;
        const auto counters = metrics::counter_families();
        for (size_t i = 0; i < counters.size(); i++) {
            std::string name = counters[i].name;
            name.erase(name.size() - std::strlen("_total"));
            out.push_back({name, true, counter_help(counters[i].help), Value::Field, uint8_t(i)});
        }
        out.push_back({"bridgeperf_fallen_intervals", true,
                       std::string("Port groups of the records that were counter falls: ") +
                           svc::falls::kMeaning + ", but counted here.",
                       Value::Fallen});
        // The gauges as /metrics names them, each record's at its report time.
        out.push_back({metrics::kNewestReportTime.name, false, metrics::kNewestReportTime.help,
                       Value::ReportTime});
        out.push_back({metrics::kFramesForwardedRate.name, false,
                       metrics::kFramesForwardedRate.help, Value::FramesForwarded});
        out.push_back({metrics::kFramesDiscardedRate.name, false,
                       metrics::kFramesDiscardedRate.help, Value::FramesDiscarded});
        out.push_back({metrics::kBitsForwardedRate.name, false, metrics::kBitsForwardedRate.help,
                       Value::BitsForwarded});
        out.push_back({metrics::kIntervalSeconds.name, false, metrics::kIntervalSeconds.help,
                       Value::Interval});
        return out;
    }();
    return all;
}

bool per_group(Value v) { return v != Value::ReportTime && v != Value::Interval; }

// A selected log and what its samples are labelled with.
struct LogRef {
    Kind kind = Kind::TwoPort;
    std::string bridge, port;
    uint64_t records = 0;
    uint8_t groups = 0;    // the port groups exported: bit 0 port 1 (or the multiport port)
    std::string labels;    // of the log (a two-port log has no port)
    std::string group[2];  // of each port group
    int64_t skipped = -1;  // records left out for a time not after the one before; -1: not read
    int64_t ahead = 0;     // the time they were behind (the first time one was left out)
};

// One series of a family in a log.
struct Series {
    std::string head;  // the sample's name and labels, up to the space before the value
    Value value = Value::Field;
    uint8_t group = 0;
    uint16_t field = 0;  // Value::Field: its index in metrics::field_samples(kind)
    uint64_t sum = 0;
    std::string held;  // its samples until its turn
};

std::vector<Series> series_of(const FamilyDef& fam, const LogRef& log) {
    std::vector<Series> out;
    auto head = [&](const std::string& labels, const std::string& more) {
        std::string h = fam.name + (fam.counter ? "_total{" : "{") + labels;
        if (!more.empty()) h += "," + more;
        return h + "}";
    };
    auto make = [&](std::string h, uint8_t group, uint16_t field) {
        Series s;
        s.head = std::move(h);
        s.value = fam.value;
        s.group = group;
        s.field = field;
        return s;
    };
    if (!per_group(fam.value)) {
        out.push_back(make(head(log.labels, ""), 0, 0));
        return out;
    }
    for (uint8_t g = 0; g < svc::port_groups(log.kind); g++) {
        if (!(log.groups & (1u << g))) continue;
        if (fam.value != Value::Field) {
            out.push_back(make(head(log.group[g], ""), g, 0));
            continue;
        }
        const auto fields = metrics::field_samples(log.kind);
        for (size_t i = 0; i < fields.size(); i++)
            if (fields[i].group == g && fields[i].family == fam.field_family)
                out.push_back(make(head(log.group[g], fields[i].labels), g, uint16_t(i)));
    }
    return out;
}

template <typename T>
void append_number(std::string& out, T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends the record's sample of the series, if it has one; time is the
// record's report time as text.
void add_sample(Series& s, Kind kind, const uint8_t* bytes, uint8_t falls, std::string_view time,
                std::string& out) {
    const bool fell = falls & (1u << s.group);
    const uint32_t interval = layout::interval(kind, bytes);
    double rate = 0;
    switch (s.value) {
        case Value::Field:
            if (!fell) s.sum += metrics::field_value(metrics::field_samples(kind)[s.field], bytes);
            break;
        case Value::Fallen:
            s.sum += fell ? 1 : 0;
            break;
        case Value::ReportTime:
        case Value::Interval:
            break;
        case Value::FramesForwarded:
        case Value::FramesDiscarded:
        case Value::BitsForwarded: {
            const metrics::IntervalRates r = metrics::interval_rates(kind, bytes, falls, s.group);
            if (!r.known) return;
            rate = s.value == Value::FramesForwarded   ? r.forwarded
                   : s.value == Value::FramesDiscarded ? r.discarded
                                                       : r.bits;
            break;
        }
    }
    out += s.head;
    out += ' ';
    switch (s.value) {
        case Value::Field:
        case Value::Fallen:
            append_number(out, s.sum);
            break;
        case Value::ReportTime:
            out += time;
            break;
        case Value::Interval:
            append_number(out, interval);
            break;
        default:
            append_number(out, rate);
    }
    out += ' ';
    out += time;
    out += '\n';
}

// The text on its way out: kept in a buffer, written in large pieces, the
// first failure kept (nothing more is written after it).
class Output {
public:
    explicit Output(FILE* f) : f_(f) {}
    std::string& text() { return buf_; }
    bool ok() const { return errno_ == 0; }
    int error() const { return errno_; }
    // Writes what the buffer holds once it holds enough.
    bool pass_on() { return buf_.size() < kFlushBytes ? ok() : flush(); }
    // Text held elsewhere, written as it is rather than copied in.
    bool put(std::string_view text) {
        if (buf_.size() + text.size() < kFlushBytes) {
            buf_ += text;
            return ok();
        }
        if (!flush()) return false;
        if (std::fwrite(text.data(), 1, text.size(), f_) != text.size())
            errno_ = errno ? errno : EIO;
        return ok();
    }
    bool flush() {
        if (ok() && !buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            errno_ = errno ? errno : EIO;
        buf_.clear();
        if (ok() && std::fflush(f_) != 0) errno_ = errno ? errno : EIO;
        return ok();
    }

private:
    FILE* f_;
    std::string buf_;
    int errno_ = 0;
};

enum class Read { Done, Failed, Stopped };

// One read of a log's records for the series [from, to) of a family: the
// first written to out as it goes, the rest held.
Read read_series(svc::sqlite::SqliteStore& store, const svc::sqlite::Filter& filter, LogRef& log,
                 std::vector<Series>& series, size_t from, size_t to, Output& out,
                 std::string& error) {
    bool have = false, stopped = false;
    int64_t last = 0, skipped = 0, ahead = 0;
    std::string time;
    const bool ok = store.each_bytes(
        filter,
        [&](Kind kind, const uint8_t* bytes, uint8_t falls) {
            if (stop_signal()) {
                stopped = true;
                return false;
            }
            const int64_t t = layout::unix_time(kind, bytes);
            // A series' times must increase: a record not after the one
            // before it (its log's newest time was set back) is left out.
            if (have && t <= last) {
                if (skipped++ == 0) ahead = last;
                return true;
            }
            have = true;
            last = t;
            time.clear();
            append_number(time, t);
            for (size_t i = from; i < to; i++)
                add_sample(series[i], kind, bytes, falls, time,
                           i == from ? out.text() : series[i].held);
            return out.pass_on();
        },
        error);
    if (!ok) return Read::Failed;
    if (stopped) return Read::Stopped;
    if (log.skipped < 0) {
        log.skipped = skipped;
        log.ahead = ahead;
    }
    for (size_t i = from + 1; i < to && out.ok(); i++) {
        out.put(series[i].held);
        std::string().swap(series[i].held);
    }
    return Read::Done;
}

// The logs the selection names, by bridge, then kind and port, with the
// labels of their samples.
bool selected_logs(svc::sqlite::SqliteStore& store, const Selection& select,
                   const svc::sqlite::Filter& f, std::vector<LogRef>& out, std::string& error) {
    std::vector<svc::sqlite::LogSummary> logs;
    if (!store.log_summaries(logs, error)) return false;
    for (const auto& l : logs) {
        if (l.records == 0) continue;
        if (!f.bridge.empty() && l.bridge != f.bridge) continue;
        if (!f.any_kind && l.kind != f.kind) continue;
        if (!f.port.empty() && l.port != f.port) continue;
        LogRef r;
        r.kind = l.kind;
        r.bridge = l.bridge;
        r.port = l.port;
        r.records = l.records;
        r.labels = metrics::log_labels(l.bridge, l.port, l.kind);
        if (l.kind == Kind::TwoPort) {
            r.groups = select.port == "1" ? 1 : select.port == "2" ? 2 : 3;
            for (unsigned g = 0; g < 2; g++)
                r.group[g] = metrics::log_labels(l.bridge, std::to_string(g + 1), l.kind);
        } else {
            r.groups = 1;
            r.group[0] = r.labels;
        }
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const LogRef& a, const LogRef& b) {
        return std::tie(a.bridge, a.kind, a.port) < std::tie(b.bridge, b.kind, b.port);
    });
    return true;
}

// The whole export to out; the exit status.  A failed write is out's to
// tell: this returns 2 then, having said nothing.
int write_export(const ExportOptions& o, Output& out) {
    svc::sqlite::Filter filter;
    std::string error;
    if (!make_filter(o.select, filter, error)) return fail("export", error, 2);
    auto store = svc::sqlite::SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (!store) return fail("export", error, 2);
    // Every family from one committed state: their sums agree.
    if (!store->begin_read(error)) return fail("export", error, 2);
    const std::string missing = not_held(*store, o.select, o.db, error);
    if (!error.empty()) return fail("export", error, 2);
    if (!missing.empty()) return fail("export", missing, 1);
    std::vector<LogRef> logs;
    if (!selected_logs(*store, o.select, filter, logs, error)) return fail("export", error, 2);

    for (const FamilyDef& fam : families()) {
        bool headed = false;
        for (LogRef& log : logs) {
            std::vector<Series> series = series_of(fam, log);
            if (series.empty()) continue;
            if (!headed) {
                headed = true;
                std::string& t = out.text();
                t += "# TYPE " + fam.name + (fam.counter ? " counter\n" : " gauge\n");
                t += "# HELP " + fam.name + ' ';
                metrics::append_label_value(t, fam.help);
                t += '\n';
            }
            svc::sqlite::Filter of_log = filter;
            of_log.bridge = log.bridge;
            of_log.any_kind = false;
            of_log.kind = log.kind;
            of_log.port = log.port;
            // As many series in one read as their held samples allow.
            size_t longest = 0;
            for (const Series& s : series) longest = std::max(longest, s.head.size());
            const uint64_t each = std::max<uint64_t>(1, log.records) * (longest + kLineTail);
            const size_t per_read = size_t(1 + std::min<uint64_t>(kHeldBytes / each, 1u << 16));
            for (size_t from = 0; from < series.size(); from += per_read) {
                const size_t to = std::min(series.size(), from + per_read);
                switch (read_series(*store, of_log, log, series, from, to, out, error)) {
                    case Read::Done:
                        break;
                    case Read::Failed:
                        return fail("export", error, 2);
                    case Read::Stopped:
                        return fail("export",
                                    "stopped by signal " + std::to_string(stop_signal()) +
                                        " before the export was complete" +
                                        (o.out.empty() || o.out == "-"
                                             ? std::string()
                                             : "; \"" + o.out + "\" is left as it was"),
                                    2);
                }
                if (!out.ok()) return 2;
            }
        }
    }
    out.text() += "# EOF\n";
    if (!out.flush()) return 2;
    for (const LogRef& log : logs) {
        if (log.skipped <= 0) continue;
        const std::string at = report_time_text(log.ahead);
        std::fprintf(stderr,
                     "bridgeperf export: warning: bridge %s%s: %lld %s left out, not after the "
                     "report time %s of a record before them in the log (a series' times must "
                     "increase); --until before %s exports them\n",
                     log.bridge.c_str(),
                     log.kind == Kind::TwoPort ? "" : (" port " + log.port).c_str(),
                     static_cast<long long>(log.skipped), log.skipped == 1 ? "record" : "records",
                     at.c_str(), at.c_str());
    }
    return 0;
}

// A file written beside its place and renamed over it once it is whole and
// on disk: a failure leaves whatever was at the path as it was.
class FileOut {
public:
    ~FileOut() {
        if (f_) std::fclose(f_);
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
    }
    bool open(const std::string& path, std::string& error) {
        path_ = path;
        const std::filesystem::path p(path);
        std::string name(1, '.');
        name += p.filename().string();
        name += ".XXXXXX";
        std::string tmpl = (p.parent_path() / name).string();
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) return failed("creating a file beside it", error);
        tmp_ = tmpl;
        // The mode a file made by the shell would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        f_ = ::fdopen(fd, "w");
        if (!f_) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return failed("creating a file beside it", error);
        }
        if (::fchmod(fd, 0666 & ~mask) != 0) return failed("setting its mode", error);
        return true;
    }
    FILE* file() { return f_; }
    // After every byte went through file(): on disk, and at its path.
    bool finish(std::string& error) {
        if (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0)
            return failed("writing it to disk", error);
        const int rc = std::fclose(f_);
        f_ = nullptr;
        if (rc != 0) return failed("writing it to disk", error);
        if (::rename(tmp_.c_str(), path_.c_str()) != 0)
            return failed("renaming it into place", error);
        tmp_.clear();
        // The rename itself on disk.
        std::string dir = std::filesystem::path(path_).parent_path().string();
        if (dir.empty()) dir = ".";
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0) {
            const int e = errno;
            if (dfd >= 0) ::close(dfd);
            errno = e;
            return failed("writing its folder to disk", error);
        }
        ::close(dfd);
        return true;
    }
    bool failed(const char* what, std::string& error) const {
        error = "cannot write \"" + path_ + "\" (" + what + "): " + std::strerror(errno);
        return false;
    }

private:
    std::string path_, tmp_;
    FILE* f_ = nullptr;
};

}  // namespace

int run_export(const ExportOptions& o, FILE* stdout_file) {
    const bool to_stdout = o.out.empty() || o.out == "-";
    if (!to_stdout) {
        std::error_code ec;
        if (std::filesystem::is_directory(o.out, ec))
            return fail("export", "--out \"" + o.out + "\" is a folder; give a file", 2);
        const FileId out = file_id(o.out);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            if (same_file(out, file_id(o.db + suffix)))
                return fail("export",
                            "--out \"" + o.out + "\" is the database " +
                                (*suffix ? "\"" + o.db + suffix + "\"" : "itself") +
                                "; give another file",
                            2);
    }
    catch_stop_signals();
    std::string error;
    if (to_stdout) {
        Output out(stdout_file);
        const int status = write_export(o, out);
        if (!out.ok())
            return fail("export",
                        std::string("cannot write standard output: ") + std::strerror(out.error()),
                        2);
        return status;
    }
    FileOut file;
    if (!file.open(o.out, error)) return fail("export", error, 2);
    Output out(file.file());
    const int status = write_export(o, out);
    if (!out.ok()) {
        errno = out.error();
        file.failed("writing it", error);
        return fail("export", error + "; nothing written", 2);
    }
    if (status != 0) return status;
    if (!file.finish(error)) return fail("export", error, 2);
    return 0;
}

void register_export(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand(
        "export",
        "Write the records as OpenMetrics text, each sample at its report time, for a "
        "time-series store to take in as history");
    auto o = std::make_shared<ExportOptions>();
    cmd->add_option("--db", o->db, "the SQLite performance database")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--format", o->format,
                    "openmetrics: the text that promtool tsdb create-blocks-from openmetrics "
                    "reads")
        ->check(CLI::IsMember({"openmetrics"}))
        ->capture_default_str()
        ->type_name("FORMAT");
    cmd->add_option("--out", o->out,
                    "the file to write (replaced only once the export is whole); - or none: "
                    "standard output")
        ->type_name("FILE");
    cmd->add_option("--bridge", o->select.bridge, "only the records of this bridge (its name)")
        ->type_name("NAME");
    cmd->add_option("--kind", o->select.kind, "only the records of this kind")
        ->check(CLI::IsMember({"twoport", "multiport"}))
        ->type_name("KIND");
    add_selection_options(*cmd, o->select, false);
    cmd->callback([o, rc] {
        // A reader of standard output that goes away is a failed write, told
        // as one, not a silent death.
        std::signal(SIGPIPE, SIG_IGN);
        *rc = run_export(*o, stdout);
    });
}

}  // namespace bp
