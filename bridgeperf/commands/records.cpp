// Output of the records command: a table for people, with the columns they
// read (time, interval, frames forwarded and discarded per port); CSV and
// JSON Lines for programs, with every field under its record name.  The
// summary gives one line per circular log in the same three formats.
#include "bridgeperf/commands/records.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/read/record_json.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/report_time.h"
#include "services/counter_fall.h"
#include "services/directory.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/traffic.h"

namespace bp {

// A cell without a comma, quote or line break passes unchanged. Otherwise the cell is wrapped in
// quotes and each quote inside is doubled, so the text a"b,c becomes "a""b,c". An empty string
// stays an empty cell.
std::string csv_cell(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

using svc::group_traffic;
using svc::port_groups;
using svc::Traffic;
namespace {

using svc::db::Kind;
using svc::db::Record;
namespace layout = svc::layout;

// Adds a plain s for every number but one: "1 record", "0 records", "2 logs". The noun must
// therefore be one whose plural takes an s.
std::string counted(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// ---- the table ----------------------------------------------------------------

struct Column {
    const char* name;
    // A minimum, not a cut: print_cells pads shorter text to this width, and longer text is
    // printed whole and pushes the rest of its line to the right.
    size_t width;
    bool right;  // numbers are aligned right
};

// The column order here is a contract with print_table_row, which fills its cells by position. A
// two-port record needs eight cells, as it shows two port groups in one row; a multiport record
// needs seven, with the port's name as its second cell. A column added here needs a cell added
// there at the same place.
const std::vector<Column>& table_columns(Kind kind) {
    static const std::vector<Column> two = {
        {"bridge", 8, false}, {"seq", 5, true},     {"time", 19, false}, {"interval", 8, true},
        {"fwd 1", 10, true},  {"disc 1", 10, true}, {"fwd 2", 10, true}, {"disc 2", 10, true}};
    static const std::vector<Column> multi = {
        {"bridge", 8, false},  {"port", 12, false}, {"seq", 5, true},  {"time", 19, false},
        {"interval", 8, true}, {"fwd", 10, true},   {"disc", 10, true}};
    return kind == Kind::TwoPort ? two : multi;
}

// Prints header, rule and data rows alike, which is what keeps them aligned. The loop runs over
// the columns and indexes cells by the same number, so cells must hold at least one entry per
// column.
void print_cells(FILE* out, Kind kind, const std::vector<std::string>& cells) {
    const auto& cols = table_columns(kind);
    std::string line;
    for (size_t i = 0; i < cols.size(); i++) {
        const std::string& v = cells[i];
        // The comparison comes before the subtraction because both sizes are unsigned: a
        // 12-character value in a column of 10 would otherwise ask for a huge pad instead of none.
        std::string pad(v.size() < cols[i].width ? cols[i].width - v.size() : 0, ' ');
        line += (cols[i].right ? pad + v : v + pad) + "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
}

// Writes the title, the note on how to read the numbers, the column names and a rule of dashes as
// wide as each column. Names and dashes go through print_cells, so a changed width moves them
// together with the rows.
void print_table_header(FILE* out, Kind kind) {
    std::fprintf(out, "%s records\n", layout::kind_name(kind));
    std::fprintf(out,
                 "frames per interval, filtered not counted; fall: a counter fell (no "
                 "traffic); all fields: csv or json\n");
    std::vector<std::string> names, rules;
    for (const Column& c : table_columns(kind)) {
        names.push_back(c.name);
        rules.push_back(std::string(c.width, '-'));
    }
    print_cells(out, kind, names);
    print_cells(out, kind, rules);
}

// Builds one row in the order of table_columns. The bridge and port names are found in the record
// layout by field name and the result is dereferenced at once, so those names must exist in the
// layout of the record's kind.
void print_table_row(FILE* out, const Record& r) {
    const uint8_t* b = r.bytes.data();
    std::vector<std::string> cells = {layout::text(*layout::find(r.kind, "achBridgeName"), b)};
    if (r.kind == Kind::MultiPort)
        cells.push_back(layout::text(*layout::find(r.kind, "achAdapAddr"), b));
    cells.push_back(std::to_string(r.seq));
    cells.push_back(record_time(r));
    cells.push_back(std::to_string(layout::interval(r.kind, b)));
    for (unsigned g = 0; g < port_groups(r.kind); g++) {
        // Bit g of falls marks port group g. With falls equal to 2, a two-port row shows numbers
        // for port 1 and "fall" in both columns of port 2. Two cells are inserted, not one, to
        // keep the later groups under their own headings.
        if (r.falls & (1u << g)) {
            cells.insert(cells.end(), {"fall", "fall"});
            continue;
        }
        const Traffic t = group_traffic(r.kind, b, g);
        cells.push_back(std::to_string(t.forwarded));
        cells.push_back(std::to_string(t.discarded));
    }
    print_cells(out, r.kind, cells);
}

// ---- CSV of a record ---------------------------------------------------

std::string csv_header(Kind kind) {
    // The header must list the same columns in the same order as append_csv: the kind, the
    // layout's fields, then the time and the counter falls. Both loop over layout::fields, so a
    // change to the layout reaches them together.
    std::string line = "kind";
    for (const auto& f : layout::fields(kind)) line += std::string(",") + f.name;
    return line + ",time,counter_fall\n";
}

void append_csv(std::string& line, const Record& r) {
    // This assignment replaces whatever the line held, so the caller can pass the same string for
    // record after record without clearing it.
    line = layout::kind_name(r.kind);
    for (const auto& f : layout::fields(r.kind))
        line += "," + csv_cell(layout::display(f, r.bytes.data()));
    // The names of the fallen counters share one cell, separated by spaces; a record without falls
    // ends in an empty cell, so the number of columns stays the same.
    std::string falls;
    for (const std::string& n : fall_names(r)) falls += (falls.empty() ? "" : " ") + n;
    line += "," + record_time(r) + "," + csv_cell(falls) + "\n";
}

// ---- the summary ----------------------------------------------------------------

struct LogSummary {
    Kind kind = Kind::TwoPort;
    std::string bridge, port;
    // The frame sums leave out port groups whose counter fell. The falls count groups, not
    // records: a two-port record with both groups fallen adds 1 to records and 2 to falls.
    uint64_t records = 0, forwarded = 0, discarded = 0, falls = 0;
    unsigned first_seq = 0, last_seq = 0;
    // Empty until Summary::print fills them in from the seconds below, so the text is made once
    // per log and not once per record.
    std::string first, last;  // report times of the first and last record
    uint32_t first_seconds = 0, last_seconds = 0;
    uint32_t limit = 0;  // the log's limit as the file keeps it, 0: not known
    // The time its records cover: from the oldest report time to the newest.
    uint32_t span() const {
        // The subtraction is unsigned, so a last time before the first one would wrap to a huge
        // span; that case gives 0, as does a log with a single record.
        return last_seconds > first_seconds ? last_seconds - first_seconds : 0;
    }
};

// A span of seconds for people: "1d 23h 45m", "15m 30s".
std::string span_words(uint32_t seconds) {
    // Each part is what remains after the larger units are taken out, and parts that are zero are
    // dropped: 3605 seconds give 0, 1, 0 and 5, printed as "1h 5s".
    const uint32_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                              seconds % 60};
    const char* units[] = {"d", "h", "m", "s"};
    std::string out;
    for (int i = 0; i < 4; i++)
        if (parts[i]) out += (out.empty() ? "" : " ") + std::to_string(parts[i]) + units[i];
    return out.empty() ? "0s" : out;
}

// Goes through every selected record once, from its bytes: a summary of a
// large file reads millions of them, so nothing is built per record and the
// times are written out only at the end.
class Summary {
public:
    // Finds the record's log by its key, makes an entry when the log is met for the first time,
    // then adds the record's figures to it. The first number and time come from the first record
    // passed in and the last ones from the latest, with no comparison, so the caller must pass
    // each log's records from oldest to newest.
    void add(Kind kind, const uint8_t* bytes, uint8_t falls) {
        const svc::db::RecordKey k = svc::db::record_key(kind, bytes);
        // The key is written into a member string that is used again for the next record, which
        // spares an allocation per record once it is long enough.
        svc::db::log_key(key_, kind, k.bridge, k.port);
        auto it = index_.find(key_);
        if (it == index_.end()) {
            // The size is taken before the push_back below, so it is the position the new entry
            // will have. A position is stored rather than a pointer because the vector may move
            // its entries when it grows.
            it = index_.emplace(key_, logs_.size()).first;
            LogSummary fresh;
            fresh.kind = kind;
            fresh.bridge = k.bridge;
            fresh.port = k.port;
            fresh.first_seconds = layout::seconds(kind, bytes);
            fresh.first_seq = k.seq;
            logs_.push_back(std::move(fresh));
        }
        LogSummary& s = logs_[it->second];
        s.records++;
        records_++;
        // A fallen group is no traffic: counted apart, not summed.
        for (unsigned g = 0; g < port_groups(kind); g++) {
            // A fall in one group leaves the others in the sums: with falls equal to 1, a two-port
            // record still adds the traffic of its second port.
            if (falls & (1u << g)) {
                s.falls++;
                falls_++;
                continue;
            }
            const Traffic t = group_traffic(kind, bytes, g);
            s.forwarded += t.forwarded;
            s.discarded += t.discarded;
        }
        // Overwritten by each record, so after the last call they describe the last record of the
        // log.
        s.last_seconds = layout::seconds(kind, bytes);
        s.last_seq = k.seq;
    }

    // Each log's limit, where the file keeps it.
    void set_limits(const std::unordered_map<std::string, uint32_t>& limits) {
        // Works for entries from add and from add_log, since it builds the key again from the
        // entry's own fields and does not need index_. A log absent from the map keeps the limit
        // 0, which the outputs show as not known. It has to run before print, which reads the
        // limits.
        for (LogSummary& s : logs_) {
            svc::db::log_key(key_, s.kind, s.bridge, s.port);
            auto it = limits.find(key_);
            if (it != limits.end()) s.limit = it->second;
        }
    }

    // A whole log at once, from the totals the file keeps.
    void add_log(const svc::sqlite::SqliteStore::LogFigures& f) {
        // Appends an entry without entering it in index_, so a log passed here must not be passed
        // again or also go through add: it would get two lines. The caller uses one of the two
        // ways for a whole summary.
        LogSummary s;
        s.kind = f.kind;
        s.bridge = f.bridge;
        s.port = f.port;
        s.records = f.records;
        s.forwarded = f.forwarded;
        s.discarded = f.discarded;
        s.falls = f.fallen;
        s.first_seq = f.first.seq;
        s.last_seq = f.last.seq;
        s.first_seconds = layout::seconds(f.kind, f.first.bytes.data());
        s.last_seconds = layout::seconds(f.kind, f.last.bytes.data());
        records_ += f.records;
        falls_ += f.fallen;
        logs_.push_back(std::move(s));
    }

    // The last step of a summary: it fills in the time texts and sorts the entries, then writes
    // one of the three formats. Sorting moves the entries away from the positions kept in index_,
    // so no record may be added afterwards.
    void print(FILE* out, const std::string& format) {
        for (LogSummary& s : logs_) {
            // The record's seconds count from a different epoch than report_time_text expects,
            // hence the offset. They are widened to a signed 64-bit number first, so that a time
            // smaller than the offset does not wrap in 32 bits.
            s.first = report_time_text(int64_t(s.first_seconds) - layout::kRecordEpochAhead);
            s.last = report_time_text(int64_t(s.last_seconds) - layout::kRecordEpochAhead);
        }
        // By bridge, then kind and port: a bridge's logs stand together.
        std::sort(logs_.begin(), logs_.end(), [](const LogSummary& a, const LogSummary& b) {
            return std::tie(a.bridge, a.kind, a.port) < std::tie(b.bridge, b.kind, b.port);
        });
        // JSON and CSV leave here, so the totals and the explanations below stay out of output
        // meant for programs.
        if (format == "json") return print_json(out);
        if (format == "csv") return print_csv(out);
        std::fprintf(out, "%-9s %-8s %-12s %7s %11s %-19s  %-19s %14s %10s %6s %7s  %s\n", "kind",
                     "bridge", "port", "records", "numbers", "first", "last", "frames fwd",
                     "discarded", "falls", "limit", "covers");
        for (const LogSummary& s : logs_) {
            std::string nums = std::to_string(s.first_seq) + ".." + std::to_string(s.last_seq);
            // A limit of 0 means not known and is never printed as a number: the table shows a
            // dash, CSV an empty cell and JSON null.
            const std::string limit = s.limit ? std::to_string(s.limit) : "-";
            std::fprintf(
                out, "%-9s %-8s %-12s %7llu %11s %-19s  %-19s %14llu %10llu %6llu %7s  %s\n",
                layout::kind_name(s.kind), s.bridge.c_str(), s.port.empty() ? "-" : s.port.c_str(),
                (unsigned long long)s.records, nums.c_str(), s.first.c_str(), s.last.c_str(),
                (unsigned long long)s.forwarded, (unsigned long long)s.discarded,
                (unsigned long long)s.falls, limit.c_str(), span_words(s.span()).c_str());
        }
        std::fprintf(out, "%s in %s\n", counted(records_, "record").c_str(),
                     counted(logs_.size(), "log").c_str());
        // The explanation of counter falls appears only when at least one was counted, over all
        // logs together.
        if (falls_)
            std::fprintf(out, "%s of a port were counter falls: %s\n",
                         counted(falls_, "interval").c_str(), svc::falls::kMeaning);
        std::fprintf(out,
                     "each line covers what its circular log holds now (at most its limit of "
                     "records, the oldest overwritten), not all history: records --step gives "
                     "the consolidated series\n");
    }

private:
    void print_csv(FILE* out) {
        std::fprintf(out,
                     "kind,bridge,port,records,first_seq,last_seq,first,last,"
                     "frames_forwarded,frames_discarded,counter_falls,limit,span_seconds\n");
        for (const LogSummary& s : logs_)
            std::fprintf(out, "%s,%s,%s,%llu,%u,%u,%s,%s,%llu,%llu,%llu,%s,%u\n",
                         layout::kind_name(s.kind), csv_cell(s.bridge).c_str(),
                         csv_cell(s.port).c_str(), (unsigned long long)s.records, s.first_seq,
                         s.last_seq, s.first.c_str(), s.last.c_str(),
                         (unsigned long long)s.forwarded, (unsigned long long)s.discarded,
                         (unsigned long long)s.falls,
                         s.limit ? std::to_string(s.limit).c_str() : "", s.span());
    }
    void print_json(FILE* out) {
        std::string line;
        for (const LogSummary& s : logs_) {
            // Bridge and port names go through append_json_string for quoting and escaping. The
            // times are the program's own date text and are put between quotes directly. One
            // object per line makes the output JSON Lines, with no enclosing array.
            line = "{\"kind\": \"" + std::string(layout::kind_name(s.kind)) + "\", \"bridge\": ";
            append_json_string(line, s.bridge);
            line += ", \"port\": ";
            append_json_string(line, s.port);
            line += ", \"records\": " + std::to_string(s.records) +
                    ", \"first_seq\": " + std::to_string(s.first_seq) +
                    ", \"last_seq\": " + std::to_string(s.last_seq) + ", \"first\": \"" + s.first +
                    "\", \"last\": \"" + s.last +
                    "\", \"frames_forwarded\": " + std::to_string(s.forwarded) +
                    ", \"frames_discarded\": " + std::to_string(s.discarded) +
                    ", \"counter_falls\": " + std::to_string(s.falls) +
                    ", \"limit\": " + (s.limit ? std::to_string(s.limit) : "null") +
                    ", \"span_seconds\": " + std::to_string(s.span()) + "}\n";
            std::fputs(line.c_str(), out);
        }
    }

    // In the order the logs were first met, until print sorts them.
    std::vector<LogSummary> logs_;
    // From a log's key to its position in logs_; used by add alone.
    std::unordered_map<std::string, size_t> index_;
    std::string key_;
    uint64_t records_ = 0, falls_ = 0;
};

// ---- the consolidated series ------------------------------------------------

// A rate as the shortest text that reads back as the same double.
std::string rate_text(double v) {
    // The shortest form of a double takes at most 24 characters, so 32 leave room. No precision is
    // passed to to_chars, which is what selects the shortest form: 0.1 gives "0.1". The text does
    // not depend on the locale, so the decimal sign cannot turn into a comma inside CSV.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "0";
}

// The steps a file keeps, for a message: "30m, 2h, 1d".
std::string steps_text(const std::vector<svc::sqlite::HistoryStep>& steps) {
    std::string out;
    for (const auto& s : steps) out += (out.empty() ? "" : ", ") + svc::dir::span_text(s.step);
    return out;
}

// One series of the listing: a log's port group.
struct SeriesName {
    Kind kind;
    // For a multiport log, port and shown are the same name and the group is 0. A two-port log has
    // no port name of its own: port stays empty for the query, the group is 0 or 1, and shown is
    // the group plus one.
    std::string bridge, port, shown;  // shown: "1" or "2" for a two-port port group
    unsigned group;
};

// Checks the step, turns the selected logs into a list of series, then queries and prints them one
// series at a time. Bad usage and database errors end in status 2, as does failed output; the
// message for the latter comes from run_records. The caller has already opened the read
// transaction, so all series come from one state of the file.
int list_steps(const RecordsOptions& o, svc::sqlite::SqliteStore& store,
               const svc::sqlite::Filter& filter, FILE* out, const std::function<bool()>& written) {
    using svc::sqlite::HistoryStep;
    std::string error;
    uint32_t step = 0;
    if (!svc::dir::parse_span(o.step, step))
        return fail("records",
                    "--step " + o.step + ": expected a whole number and a unit, s, m, h or d (30m)",
                    2);
    std::vector<HistoryStep> kept;
    if (!store.history(kept, error)) return fail("records", error, 2);
    if (kept.empty())
        return fail("records",
                    "--step " + o.step + ": the database keeps no series (schema version " +
                        std::to_string(store.version()) +
                        "; a replay or serve of this program adds them)",
                    2);
    // The step must equal one the file keeps; nothing is summed up here from smaller steps. In a
    // file with 30m, 2h and 1d, asking for 1h is refused, although two steps of 30m would cover
    // it, and the message names the steps to choose from.
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const HistoryStep& h) { return h.step == step; }))
        return fail("records",
                    "--step " + o.step + ": the database keeps steps of " + steps_text(kept), 2);

    // The series selected: each log of the selection, each of its port groups.
    std::vector<svc::sqlite::SqliteStore::LogName> logs;
    // The query narrows by bridge; kind and port are tested in the loop below, because a port
    // means something different for each kind of log.
    if (!store.logs(filter.bridge, SIZE_MAX, logs, error)) return fail("records", error, 2);
    std::vector<SeriesName> names;
    for (const auto& l : logs) {
        if (!filter.any_kind && l.kind != filter.kind) continue;
        if (l.kind == Kind::MultiPort) {
            if (!filter.port.empty() && filter.port != l.port) continue;
            names.push_back({l.kind, l.bridge, l.port, l.port, 0});
            continue;
        }
        // A two-port log gives one series per port group. With --port 2, group 0 is shown as "1"
        // and skipped, which leaves group 1.
        for (unsigned g = 0; g < 2; g++) {
            const std::string shown = std::to_string(g + 1);
            if (is_twoport_port(o.select.port) && o.select.port != shown) continue;
            names.push_back({l.kind, l.bridge, "", shown, g});
        }
    }

    const std::string span = svc::dir::span_text(step);
    std::string line;
    // The heading goes out before any series is read, so an empty result still has its CSV header.
    // JSON Lines needs no heading and gets none.
    if (o.format == "table") {
        std::fprintf(out,
                     "%s steps: sums of the intervals whose report time falls in the step "
                     "(counter falls left out), peaks per second of one interval\n",
                     span.c_str());
        std::fprintf(out, "%-9s %-8s %-12s %-19s %9s %8s %12s %10s %14s %11s %11s %13s\n", "kind",
                     "bridge", "port", "start", "intervals", "seconds", "frames fwd", "discarded",
                     "bytes fwd", "peak fwd/s", "peak disc/s", "peak bytes/s");
    } else if (o.format == "csv") {
        std::fputs(
            "kind,bridge,port,step,start,intervals,seconds,frames_forwarded,frames_discarded,"
            "bytes_forwarded,peak_frames_forwarded,peak_frames_discarded,peak_bytes_forwarded,"
            "discards\n",
            out);
    }
    uint64_t rows = 0;
    for (const SeriesName& n : names) {
        svc::sqlite::SeriesSelection sel;
        sel.kind = n.kind;
        sel.bridge = n.bridge;
        sel.port = n.port;
        sel.group = n.group;
        sel.step = step;
        // A step counts when it holds any of the time range.
        if (filter.since) sel.since = svc::sqlite::step_start(*filter.since, step);
        sel.until = filter.until;
        // The points of a series are collected before printing, because the last N can be told
        // only when their number is known. Memory use is therefore bounded by the longest series,
        // not by the whole listing.
        std::vector<svc::sqlite::SeriesPoint> points;
        if (!store.series(
                sel,
                [&](const svc::sqlite::SeriesPoint& p) {
                    points.push_back(p);
                    return true;
                },
                error))
            return fail("records", error, 2);
        // --limit: the last N steps of each series.
        size_t from = 0;
        // With 10 points and a limit of 3, printing starts at index 7 and shows 7, 8 and 9. A
        // limit of 0 means no limit, and a series shorter than the limit is printed whole.
        if (o.select.limit && points.size() > o.select.limit) from = points.size() - o.select.limit;
        for (size_t i = from; i < points.size(); i++) {
            const svc::sqlite::SeriesPoint& p = points[i];
            rows++;
            const std::string start = report_time_text(p.start);
            if (o.format == "table") {
                // The table rounds peaks to two decimals for reading; CSV and JSON use rate_text,
                // which loses nothing.
                std::fprintf(out,
                             "%-9s %-8s %-12s %-19s %9llu %8llu %12llu %10llu %14llu %11.2f "
                             "%11.2f %13.2f\n",
                             layout::kind_name(n.kind), n.bridge.c_str(), n.shown.c_str(),
                             start.c_str(), (unsigned long long)p.intervals,
                             (unsigned long long)p.seconds, (unsigned long long)p.forwarded,
                             (unsigned long long)p.discarded, (unsigned long long)p.bytes,
                             p.peak_forwarded, p.peak_discarded, p.peak_bytes);
            } else if (o.format == "csv") {
                // CSV packs the reasons into one cell as reason=frames pairs separated by spaces,
                // since their number differs from step to step. JSON gives them as an object
                // instead, empty when there are none.
                std::string discards;
                for (const auto& d : p.discards)
                    discards +=
                        (discards.empty() ? "" : " ") + d.reason + "=" + std::to_string(d.frames);
                line = std::string(layout::kind_name(n.kind)) + "," + csv_cell(n.bridge) + "," +
                       csv_cell(n.shown) + "," + span + "," + start + "," +
                       std::to_string(p.intervals) + "," + std::to_string(p.seconds) + "," +
                       std::to_string(p.forwarded) + "," + std::to_string(p.discarded) + "," +
                       std::to_string(p.bytes) + "," + rate_text(p.peak_forwarded) + "," +
                       rate_text(p.peak_discarded) + "," + rate_text(p.peak_bytes) + "," +
                       csv_cell(discards) + "\n";
                std::fputs(line.c_str(), out);
            } else {
                line =
                    "{\"kind\": \"" + std::string(layout::kind_name(n.kind)) + "\", \"bridge\": ";
                append_json_string(line, n.bridge);
                line += ", \"port\": ";
                append_json_string(line, n.shown);
                line += ", \"step\": \"" + span + "\", \"start\": \"" + start +
                        "\", \"intervals\": " + std::to_string(p.intervals) +
                        ", \"seconds\": " + std::to_string(p.seconds) +
                        ", \"frames_forwarded\": " + std::to_string(p.forwarded) +
                        ", \"frames_discarded\": " + std::to_string(p.discarded) +
                        ", \"bytes_forwarded\": " + std::to_string(p.bytes) +
                        ", \"peak_frames_forwarded\": " + rate_text(p.peak_forwarded) +
                        ", \"peak_frames_discarded\": " + rate_text(p.peak_discarded) +
                        ", \"peak_bytes_forwarded\": " + rate_text(p.peak_bytes) +
                        ", \"discards\": {";
                for (size_t j = 0; j < p.discards.size(); j++) {
                    if (j) line += ", ";
                    append_json_string(line, p.discards[j].reason);
                    line += ": " + std::to_string(p.discards[j].frames);
                }
                line += "}}\n";
                std::fputs(line.c_str(), out);
            }
            // Tested after each row, so a closed pipe or a full disk ends the listing soon after
            // the stream reports it.
            if (!written()) return 2;
        }
    }
    // Only the table says that nothing was found; a line of prose would break CSV and JSON for
    // their readers. An empty result still returns 0.
    if (o.format == "table" && rows == 0) std::fprintf(out, "no steps\n");
    return written() ? 0 : 2;
}

}  // namespace

namespace {

// Prepares the selection in steps that build on each other, then branches to the series, the
// summary, CSV or JSON, or the table. It returns the exit status and puts the reason for a failed
// write in write_errno, so that run_records reports it in one place.
int list_records(const RecordsOptions& o, FILE* out, int& write_errno) {
    svc::sqlite::Filter filter;
    std::string error;
    if (!make_filter(o.select, filter, error)) return fail("records", error, 2);
    auto store = svc::sqlite::SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (!store) return fail("records", error, 2);
    // One committed state from the first row to the last.
    if (!store->begin_read(error)) return fail("records", error, 2);
    // An output that fails stops the listing: nothing more is read for it.
    auto written = [&] {
        if (!std::ferror(out)) return true;
        // The first error number is kept, as later calls may overwrite errno; EIO stands in when
        // errno holds nothing.
        if (!write_errno) write_errno = errno ? errno : EIO;
        return false;
    };
    // Two outcomes are told apart: a filled error is a failure of the check itself and gives 2,
    // while a returned message means that the selection names something the database does not hold
    // and gives 1. The error is tested first for that reason.
    const std::string missing = not_held(*store, o.select, o.db, error);
    if (!error.empty()) return fail("records", error, 2);
    if (!missing.empty()) return fail("records", missing, 1);
    if (!resolve_spans(*store, o.select, filter, error)) return fail("records", error, 2);
    // Branches off before apply_limit because --limit means steps per series there, while below it
    // restricts the records.
    if (!o.step.empty()) return list_steps(o, *store, filter, out, written);
    if (!apply_limit(*store, o.select, filter, error)) return fail("records", error, 2);
    // --first: the records visited stop at the first N.
    const uint64_t first = o.select.first;

    uint64_t count = 0;
    if (o.summary) {
        Summary summary;
        // Whole logs: from the totals the file keeps, without reading their
        // records.  A time or a limit: from the records selected.
        if (store->kept_figures() && !filter.since && !filter.until && filter.min_id == 0 &&
            first == 0) {
            std::vector<svc::sqlite::SqliteStore::LogFigures> logs;
            if (!store->log_figures(filter, logs, error)) return fail("records", error, 2);
            for (const auto& f : logs) summary.add_log(f);
        } else if (!store->each_bytes(
                       filter,
                       [&](Kind kind, const uint8_t* bytes, uint8_t falls) {
                           summary.add(kind, bytes, falls);
                           // The record is added before the count is tested, so with --first 3 the
                           // third record is still summed and then ends the visit. Without --first
                           // the counter is not touched.
                           return first == 0 || ++count < first;
                       },
                       error))
            return fail("records", error, 2);
        // The limits are fetched separately because neither source of the summary carries them:
        // add sees only record bytes, and add_log copies no limit.
        std::unordered_map<std::string, uint32_t> limits;
        if (!store->log_limits(limits, error)) return fail("records", error, 2);
        summary.set_limits(limits);
        summary.print(out, o.format);
        return written() ? 0 : 2;
    }

    // CSV has one header: the selection must be of one kind.
    bool twoport = true, multiport = true;
    // JSON skips this query, as each of its lines names its own fields and the two kinds can be
    // mixed freely.
    if (o.format != "json" && !store->kinds(filter, twoport, multiport, error))
        return fail("records", error, 2);
    if (o.format == "csv" && twoport && multiport)
        return fail("records",
                    "--format csv: the records selected are of both kinds, whose fields "
                    "differ; choose one with --kind twoport|multiport",
                    2);

    std::string line;
    if (o.format == "json" || o.format == "csv") {
        // An empty selection still gets a header when --kind chose the kind, because then its
        // columns are known. With neither kind found and none chosen there is no set of columns to
        // name, and nothing is written.
        if (o.format == "csv" && (twoport || multiport || !filter.any_kind))
            std::fputs(csv_header(twoport     ? Kind::TwoPort
                                  : multiport ? Kind::MultiPort
                                              : filter.kind)
                           .c_str(),
                       out);
        auto visit = [&](const Record& r) {
            // The test stands before the output, so with --first 2 the third record visited ends
            // the listing unprinted. Returning false is also how a failed write stops it.
            if (first > 0 && count == first) return false;
            count++;
            if (o.format == "json")
                record_json(line, r);
            else
                append_csv(line, r);
            std::fputs(line.c_str(), out);
            return written();
        };
        if (!store->each(filter, visit, error)) return fail("records", error, 2);
        return written() ? 0 : 2;
    }

    // The table: a section per kind, each in order of addition; of the first
    // N, each kind's share.
    uint64_t shares[2] = {first, first};
    if (first > 0 && twoport && multiport &&
        !first_by_kind(*store, filter, first, shares[0], shares[1], error))
        return fail("records", error, 2);
    for (Kind kind : {Kind::TwoPort, Kind::MultiPort}) {
        if (!(kind == Kind::TwoPort ? twoport : multiport)) continue;
        svc::sqlite::Filter of_kind = filter;
        of_kind.any_kind = false;
        of_kind.kind = kind;
        const uint64_t share = shares[kind == Kind::TwoPort ? 0 : 1];
        // A kind with no share is skipped before its header, so no empty section appears. Without
        // --first both shares are 0 and mean no limit, hence the test of first as well.
        if (first > 0 && share == 0) continue;
        // The count holds rows already printed, so the blank line separates two sections and never
        // opens the output.
        if (count) std::fputc('\n', out);
        print_table_header(out, kind);
        uint64_t shown = 0;
        auto visit = [&](const Record& r) {
            // shown counts within this section, unlike count, which runs on through both. With a
            // share of 3, the records seen at 0, 1 and 2 are printed and the next one stops the
            // visit.
            if (first > 0 && shown++ == share) return false;
            count++;
            print_table_row(out, r);
            return written();
        };
        if (!store->each(of_kind, visit, error)) return fail("records", error, 2);
        // A failed write makes the visitor return false, which alone looks like a normal early
        // stop; this test keeps the second section from being started.
        if (!written()) return 2;
    }
    if (count == 0) std::fprintf(out, "no records\n");
    return written() ? 0 : 2;
}

}  // namespace

int run_records(const RecordsOptions& o, FILE* out) {
    int write_errno = 0;
    const int status = list_records(o, out, write_errno);
    // Buffered output may fail only when it is flushed, for instance on a full disk, so the status
    // is not settled before this call. An error number noted earlier is kept, being closer to the
    // cause.
    if (std::fflush(out) != 0 && !write_errno) write_errno = errno ? errno : EIO;
    // A failed write overrides the status of the listing, even a 0: output that is cut short must
    // not pass for a complete one.
    if (write_errno || std::ferror(out))
        return fail("records",
                    std::string("cannot write ") +
                        (out == stdout ? "standard output" : "the output") + ": " +
                        std::strerror(write_errno ? write_errno : EIO),
                    2);
    return status;
}

void register_records(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand(
        "records", "List the records of the performance database in the order they were added");
    // The options are shared with the callback, which holds a copy of the pointer. The parser
    // keeps references to these fields and writes them after this function has returned, so a
    // local struct would be gone by then.
    auto o = std::make_shared<RecordsOptions>();
    cmd->add_option("--db", o->db, "the SQLite performance database")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--bridge", o->select.bridge, "only the records of this bridge (its name)")
        ->type_name("NAME");
    cmd->add_option("--kind", o->select.kind, "only the records of this kind")
        ->check(CLI::IsMember({"twoport", "multiport"}))
        ->type_name("KIND");
    add_selection_options(*cmd, o->select, true);
    cmd->add_option("--format", o->format,
                    "table for people, csv (needs --kind when both kinds are selected), or json "
                    "(JSON Lines)")
        ->check(CLI::IsMember({"table", "csv", "json"}))
        ->capture_default_str()
        ->type_name("FORMAT");
    cmd->add_flag("--summary", o->summary,
                  "one line per circular log: records, numbers, first and last time, traffic "
                  "without counter falls, the falls, its limit and the time it covers (what "
                  "the log holds, not all history)");
    cmd->add_option("--step", o->step,
                    "the consolidated series at this step instead of the records: one line per "
                    "log, port group and step, with its sums and peaks (a step the database "
                    "keeps: 30m, 2h, 1d by default)")
        ->type_name("STEP");
    // Runs when the subcommand has been parsed. rc is captured as a pointer, so the integer it
    // points to must outlive the parsing; the exit status reaches the caller through it.
    cmd->callback([o, rc] {
        if (o->summary && !o->step.empty()) {
            *rc = fail("records", "--summary and --step: choose one", 2);
            return;
        }
        // A reader of standard output that goes away is a failed write, told
        // as one, not a silent death.
        std::signal(SIGPIPE, SIG_IGN);
        *rc = run_records(*o, stdout);
    });
}

}  // namespace bp
