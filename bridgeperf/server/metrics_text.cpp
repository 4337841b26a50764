// The metrics' names and the exposition text.  Every counter field of a
// record feeds exactly one sample: a family by its class (frames or bytes;
// forwarded, received, discarded or filtered) and labels by the rest (the
// cast of frame, the reason of a discard, the direction on a multiport port),
// as services/counter_fields.h has them.  Beside them, gauges of each log's
// newest stored interval by its report time, its fill and when it was last
// stored.  Families are written whole, one after another, as the format
// wants.
#include "bridgeperf/server/metrics_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "services/counter_fall.h"
#include "services/counter_fields.h"
#include "services/traffic.h"

namespace bp::metrics {
namespace {

namespace layout = svc::layout;
using svc::db::Kind;

using svc::counters::Class;

// Writes the metrics page of a published state and works out the numbers on it. build turns the
// counter fields of a record kind into a fixed list of FieldSamples; render walks that list for
// each family, taking the sum at the same index from each log. The gauges read the newest record's
// bytes instead, the rates through interval_rates and field_value. The labels of a log are copied
// in as they stand, so they must be escaped before, as log_labels does. A family's head comes
// first and its samples follow without a break, which is why the logs are walked again for each
// family.
constexpr uint8_t kFamilies = svc::counters::kClasses;

// One family for each class of counter field, in the order of the classes.
constexpr Family kFamilyTable[kFamilies] = {
    {"bridgeperf_frames_forwarded_total",
     "Frames a bridge port forwarded, summed over the intervals this server stored."},
    {"bridgeperf_bytes_forwarded_total",
     "Bytes a bridge port forwarded, summed over the intervals this server stored."},
    {"bridgeperf_frames_received_total",
     "Frames a multiport bridge port received, summed over the intervals this server stored."},
    {"bridgeperf_frames_discarded_total",
     "Frames a bridge port discarded or did not receive, by reason, summed over the intervals "
     "this server stored."},
    {"bridgeperf_bytes_discarded_total",
     "Bytes a bridge port discarded, by reason, summed over the intervals this server stored."},
    {"bridgeperf_frames_filtered_total",
     "Frames a bridge port's filters dropped, summed over the intervals this server stored."},
};
// A sample's family is the number of its class and also its row in the table, so moving a class
// without its row would put counts under another name. Only the two ends are pinned here; the rows
// between have to be kept in step by hand.
static_assert(uint8_t(Class::FramesForwarded) == 0 && uint8_t(Class::FramesFiltered) == 5);

// A counter field's labels beyond bridge, port and kind: its cast, or its
// reason and direction.
std::string field_labels(const svc::counters::CounterField& c) {
    std::string labels;
    for (const auto& [name, value] : {std::pair{"cast", c.cast}, std::pair{"reason", c.reason},
                                      std::pair{"direction", c.direction}}) {
        // An empty value means that the field has no such label. The others go in unescaped, so
        // they must hold no quote, backslash or newline.
        if (!*value) continue;
        if (!labels.empty()) labels += ',';
        labels += name;
        labels += "=\"";
        labels += value;
        labels += '"';
    }
    return labels;
}

// Keeps the order of counter_fields: render uses a sample's place in this list as its index into a
// log's sums.
std::vector<FieldSample> build(Kind kind) {
    std::vector<FieldSample> out;
    for (const svc::counters::CounterField& c : svc::counters::counter_fields(kind))
        out.push_back({c.field, c.group, uint8_t(c.what), field_labels(c)});
    return out;
}

// The largest value, 18446744073709551615, has 20 digits, so the buffer is large enough and the
// result needs no check.
void append_number(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Gives the shortest text that reads back as the same double, in fixed or exponent form, whichever
// is shorter: 0.005 stays 0.005, while 1700000000 becomes 1.7e+09. No such text is longer than the
// buffer.
void append_double(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Must be called once for a family, before its samples. The help text is copied unescaped, so it
// may hold no newline or backslash.
void head(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// With empty labels the braces are left out too, as for the figures of the server as a whole.
void sample(std::string& out, const char* name, std::string_view labels, uint64_t v) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    append_number(out, v);
    out += '\n';
}

// Unlike sample, it writes the braces in any case; the callers here pass a log's labels.
void sample_double(std::string& out, const char* name, std::string_view labels, double v) {
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    append_double(out, v);
    out += '\n';
}

// The gauges of each log: its fill, and its newest stored interval.  The
// labels of the log as a whole for what is the log's; those of each port
// group for the rates.
void log_gauges(std::string& out, const std::vector<std::shared_ptr<const ServeLog>>& logs) {
    // The layout functions read from a bare pointer, so the size is compared with the kind's
    // record size before newest.bytes is used. A log with no record fails the test and gets no
    // sample for its report time, interval or rates.
    auto has_record = [](const ServeLog& log) {
        return log.newest.bytes.size() == layout::record_size(log.kind);
    };
    head(out, "bridgeperf_log_records", "gauge", "Records each circular log holds.");
    for (const auto& log : logs)
        sample(out, "bridgeperf_log_records", log->log_labels, log->records);
    head(out, "bridgeperf_log_capacity", "gauge",
         "Records each circular log keeps at most (the directory's perform_log_limit when its "
         "newest report was taken); left out when the database does not say.");
    // A capacity of 0 stands for not known and gives no sample.
    for (const auto& log : logs)
        if (log->capacity) sample(out, "bridgeperf_log_capacity", log->log_labels, log->capacity);
    head(out, kNewestReportTime.name, "gauge", kNewestReportTime.help);
    for (const auto& log : logs)
        if (has_record(*log))
            sample_double(out, kNewestReportTime.name, log->log_labels,
                          double(layout::unix_time(log->kind, log->newest.bytes.data())));
    head(out, kIntervalSeconds.name, "gauge", kIntervalSeconds.help);
    for (const auto& log : logs)
        if (has_record(*log))
            sample(out, kIntervalSeconds.name, log->log_labels,
                   layout::interval(log->kind, log->newest.bytes.data()));
    head(out, "bridgeperf_log_last_stored_timestamp_seconds", "gauge",
         "This host's clock when each log's newest record was committed (seconds since 1970); "
         "for a log not written since the server started, the time it opened the database.");
    for (const auto& log : logs) {
        char buf[32];
        // Fixed notation with milliseconds; append_double could switch to an exponent.
        std::snprintf(buf, sizeof buf, "%.3f", log->last_stored_unix);
        out += "bridgeperf_log_last_stored_timestamp_seconds{";
        out += log->log_labels;
        out += "} ";
        out += buf;
        out += '\n';
    }

    // Ties a gauge to the member of IntervalRates that it shows, so one loop serves all the rates.
    // The gauge is held by reference, so it does not matter that the constants are defined further
    // down.
    struct Rate {
        const Gauge& gauge;
        double IntervalRates::*value;
    };
    static const Rate kRates[] = {
        {kFramesForwardedRate, &IntervalRates::forwarded},
        {kFramesDiscardedRate, &IntervalRates::discarded},
        {kBitsForwardedRate, &IntervalRates::bits},
    };
    // Worked out once for each port group and then read by each of the gauges, since one family
    // must be finished before the next begins.
    std::vector<IntervalRates> rates;
    for (const auto& log : logs)
        for (unsigned g = 0; g < svc::port_groups(log->kind); g++)
            rates.push_back(has_record(*log) ? interval_rates(log->kind, log->newest.bytes.data(),
                                                              log->newest.falls, g)
                                             : IntervalRates{});
    for (const Rate& rate : kRates) {
        head(out, rate.gauge.name, "gauge", rate.gauge.help);
        // i has to step through logs and groups in the same order as the loop that filled rates.
        // With a log of two groups followed by one of a single group, entries 0 and 1 are the
        // first log's and entry 2 is the second's. It moves on past a group whose rates are not
        // known as well, or the later ones would shift.
        size_t i = 0;
        for (const auto& log : logs)
            for (unsigned g = 0; g < svc::port_groups(log->kind); g++, i++)
                if (rates[i].known)
                    sample_double(out, rate.gauge.name, log->labels[g], rates[i].*rate.value);
    }
}

}  // namespace

std::span<const Family> counter_families() { return kFamilyTable; }

const Gauge kNewestReportTime{
    "bridgeperf_log_newest_report_timestamp_seconds",
    "Report time of each log's newest stored record, the manager's clock read as UTC (seconds "
    "since 1970)."};
const Gauge kIntervalSeconds{"bridgeperf_log_interval_seconds",
                             "Length of each log's newest stored interval, in seconds."};
const Gauge kFramesForwardedRate{
    "bridgeperf_port_frames_forwarded_per_second",
    "Frames each port forwarded per second in its log's newest stored interval; left out when "
    "that interval was a counter fall or had no length."};
const Gauge kFramesDiscardedRate{
    "bridgeperf_port_frames_discarded_per_second",
    "Frames each port discarded or did not receive per second in its log's newest stored "
    "interval; left out when that interval was a counter fall or had no length."};
const Gauge kBitsForwardedRate{
    "bridgeperf_port_bits_forwarded_per_second",
    "Bits each port forwarded per second (bytes forwarded times 8) in its log's newest stored "
    "interval; left out when that interval was a counter fall or had no length."};

// rec must point to a whole record of the kind, as has_record makes sure for the gauges. The
// result stays at its defaults, with known false, when there is no rate to give.
IntervalRates interval_rates(svc::db::Kind kind, const uint8_t* rec, uint8_t falls,
                             unsigned group) {
    IntervalRates r;
    const uint32_t seconds = layout::interval(kind, rec);
    // Bit number group of falls marks that group alone: with falls at 2, group 1 has no rates and
    // group 0 still does. The test for 0 seconds also guards the divisions below.
    if (seconds == 0 || (falls & (1u << group))) return r;
    const svc::Traffic t = svc::group_traffic(kind, rec, group);
    // Bytes are added up field by field through field_value, so a byte count that no counter can
    // hold adds 0 here as it does to the sums.
    uint64_t bytes = 0;
    for (const FieldSample& s : field_samples(kind))
        if (s.group == group && s.family == uint8_t(Class::BytesForwarded))
            bytes += field_value(s, rec);
    r.known = true;
    // The conversion to double comes before the division, so fractions are kept: 150 frames in 60
    // seconds give 2.5.
    r.forwarded = double(t.forwarded) / seconds;
    r.discarded = double(t.discarded) / seconds;
    // 6000 bytes in 60 seconds give 800 bits per second. Multiplying as a double keeps a large
    // byte count from wrapping around.
    r.bits = double(bytes) * 8 / seconds;
    return r;
}

// Each list is built at the first call, safely from several threads, and lasts until the process
// ends, so the span and pointers into it stay valid. Any kind other than TwoPort gets the
// multiport list.
std::span<const FieldSample> field_samples(Kind kind) {
    static const std::vector<FieldSample> two = build(Kind::TwoPort);
    static const std::vector<FieldSample> multi = build(Kind::MultiPort);
    return kind == Kind::TwoPort ? two : multi;
}

uint64_t field_value(const FieldSample& s, const uint8_t* rec) {
    const layout::Field& f = *s.field;
    if (f.type == layout::Type::F64) {
        const double d = layout::real(f, rec);
        // The upper limit is 2 to the power of 64, the first value that does not fit. Converting a
        // double outside the range of uint64_t is undefined, so the test must come before the
        // cast, which then drops the fraction: 1500.75 gives 1500.
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return 0;
        return uint64_t(d);
    }
    // Going through uint32_t first stops a set top bit from being spread as a sign: -1 counts as
    // 4294967295, not as a huge 64-bit number.
    return uint32_t(layout::integer(f, rec));
}

// Leaves out the enclosing braces, so that render can add a field's own labels after a comma.
std::string log_labels(std::string_view bridge, std::string_view port, Kind kind) {
    std::string l = "bridge=\"";
    append_label_value(l, bridge);
    l += "\",port=\"";
    append_label_value(l, port);
    l += "\",kind=\"";
    l += layout::kind_name(kind);
    l += '"';
    return l;
}

// Appends without clearing out. Each input character is looked at once, so a backslash added here
// is not escaped again: a"b becomes a\"b.
void append_label_value(std::string& out, std::string_view v) {
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

void render(const ServeSnapshot& snap, const ServeState::Live& live, bool healthy,
            std::string& out) {
    out.clear();
    // A size estimate that saves reallocations, not a limit; the string still grows when the text
    // is longer.
    out.reserve(snap.logs.size() * 2600 + 4096);
    const auto& logs = snap.logs;

    // The counter fields, family by family.
    for (uint8_t fam = 0; fam < kFamilies; fam++) {
        head(out, kFamilyTable[fam].name, "counter", kFamilyTable[fam].help);
        for (const auto& log : logs) {
            const auto samples = field_samples(log->kind);
            // i counts the samples of other families too, because it is the index into sums, which
            // follows the order of field_samples.
            for (size_t i = 0; i < samples.size(); i++) {
                const FieldSample& s = samples[i];
                if (s.family != fam) continue;
                out += kFamilyTable[fam].name;
                out += '{';
                out += log->labels[s.group];
                if (!s.labels.empty()) {
                    out += ',';
                    out += s.labels;
                }
                out += "} ";
                // A log with fewer sums than samples shows 0 for the rest, so the series is there
                // all the same.
                append_number(out, i < log->sums.size() ? log->sums[i] : 0);
                out += '\n';
            }
        }
    }
    // Static, so it is put together once, and the pointer handed to head stays valid.
    static const std::string fall_help = "Port groups of stored records that were counter falls: " +
                                         std::string(svc::falls::kMeaning) + ", but counted here.";
    head(out, "bridgeperf_fallen_intervals_total", "counter", fall_help.c_str());
    for (const auto& log : logs)
        for (unsigned g = 0; g < (log->kind == Kind::TwoPort ? 2u : 1u); g++)
            sample(out, "bridgeperf_fallen_intervals_total", log->labels[g], log->falls[g]);
    log_gauges(out, logs);

    // What the loop did with the committed lines.
    head(out, "bridgeperf_reports_total", "counter",
         "Reports handed to the library, by kind and result code, of committed lines.");
    for (Kind kind : {Kind::TwoPort, Kind::MultiPort}) {
        const auto& codes =
            kind == Kind::TwoPort ? snap.totals.twoport_codes : snap.totals.multiport_codes;
        // Only the codes present in the totals get a sample.
        for (const auto& [rc, n] : codes) {
            std::string labels = "kind=\"";
            labels += layout::kind_name(kind);
            labels += "\",rc=\"" + std::to_string(rc) + "\"";
            sample(out, "bridgeperf_reports_total", labels, n);
        }
    }
    head(out, "bridgeperf_lines_total", "counter", "Capture lines handled and committed.");
    sample(out, "bridgeperf_lines_total", "", snap.totals.lines);
    head(out, "bridgeperf_lines_refused_total", "counter",
         "Capture lines refused (not valid, not handed to the library).");
    sample(out, "bridgeperf_lines_refused_total", "", snap.totals.refused);
    head(out, "bridgeperf_notifications_total", "counter",
         "Notifications the library sent for committed lines.");
    sample(out, "bridgeperf_notifications_total", "", snap.totals.notifications);

    // The server itself.
    head(out, "bridgeperf_queue_lines", "gauge", "Lines received and not yet handled.");
    sample(out, "bridgeperf_queue_lines", "", live.queue_lines);
    head(out, "bridgeperf_queue_bytes", "gauge",
         "Bytes of the lines received and not yet handled.");
    sample(out, "bridgeperf_queue_bytes", "", live.queue_bytes);
    head(out, "bridgeperf_ingest_connections", "gauge", "Ingest connections open.");
    sample(out, "bridgeperf_ingest_connections", "", live.connections);
    head(out, "bridgeperf_ingest_connections_refused_total", "counter",
         "Ingest connections refused because the server served as many as it serves at once.");
    sample(out, "bridgeperf_ingest_connections_refused_total", "", live.refused_connections);
    head(out, "bridgeperf_commits_total", "counter", "Successful commits to the database.");
    sample(out, "bridgeperf_commits_total", "", snap.commits);
    head(out, "bridgeperf_commit_failures_total", "counter",
         "Commits to the database that failed, by reason: busy or locked (another program held "
         "its lock past the busy timeout), full (no room on its disk), other.  The first three "
         "are tried again with the same lines.");
    // The names in kCommitFailureKinds and the counts share one index, so both must keep the same
    // order and length.
    for (size_t i = 0; i < live.commit_failures.size(); i++)
        sample(out, "bridgeperf_commit_failures_total",
               std::string("reason=\"") + ServeState::kCommitFailureKinds[i] + '"',
               live.commit_failures[i]);
    head(out, "bridgeperf_commit_duration_seconds", "histogram",
         "How long each successful commit took.");
    // In a histogram each bucket also counts what fell into the smaller ones. Nothing is added up
    // here, so commit_buckets must already hold such running totals, in the order of the bounds.
    const auto& bounds = ServeState::commit_buckets();
    for (size_t i = 0; i < bounds.size(); i++) {
        std::string labels = "le=\"";
        append_double(labels, bounds[i]);
        labels += '"';
        sample(out, "bridgeperf_commit_duration_seconds_bucket", labels,
               i < snap.commit_buckets.size() ? snap.commit_buckets[i] : 0);
    }
    // The format wants the +Inf bucket to equal the count, so both are written from snap.commits.
    sample(out, "bridgeperf_commit_duration_seconds_bucket", "le=\"+Inf\"", snap.commits);
    // Written by hand because the sum is a double without labels, which neither sample nor
    // sample_double writes.
    out += "bridgeperf_commit_duration_seconds_sum ";
    append_double(out, snap.commit_seconds);
    out += '\n';
    sample(out, "bridgeperf_commit_duration_seconds_count", "", snap.commits);
    head(out, "bridgeperf_last_commit_timestamp_seconds", "gauge",
         "When the last successful commit ended (seconds since 1970); 0 before the first.");
    out += "bridgeperf_last_commit_timestamp_seconds ";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", snap.last_commit_unix);
    out += buf;
    out += '\n';
    head(out, "bridgeperf_healthy", "gauge",
         "1 while the database is open and the last commit (if any) succeeded, else 0.");
    // The verdict is the caller's; it is not derived from snap or live here.
    sample(out, "bridgeperf_healthy", "", healthy ? 1 : 0);
}

}  // namespace bp::metrics
