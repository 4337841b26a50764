// Output of the records command: table for people, CSV and JSON Lines for
// programs.  Every field is printed under its record name.
#include "bridgeperf/records.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "bridgeperf/command.h"
#include "bridgeperf/json_out.h"
#include "bridgeperf/traffic.h"
#include "services/hex.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using svc::db::Kind;
using svc::db::Record;
namespace layout = svc::layout;

// Column width of a field in the table: wide enough for its name and for
// any value of its type.
size_t column_width(const layout::Field& f) {
    // The integer widths fit the longest decimal value, sign included: 65535 takes 5, -32768 takes
    // 6, 4294967295 takes 10 and -2147483648 takes 11.
    size_t w;
    switch (f.type) {
        case layout::Type::Text:
            w = f.width;
            break;
        case layout::Type::U16:
            w = 5;
            break;
        case layout::Type::I16:
            w = 6;
            break;
        case layout::Type::U32:
            w = 10;
            break;
        case layout::Type::I32:
            w = 11;
            break;
        case layout::Type::F64:
            w = 15;
            break;
        default:
            w = 10;
    }
    // Never narrower than the name: print_table_header subtracts the name's length from this
    // unsigned width, and a smaller one would wrap to a huge padding.
    return std::max(w, std::strlen(f.name));
}

// Cells with a comma, quote or newline are wrapped in quotes and inner quotes doubled, so a"b,c
// becomes "a""b,c". Other cells, empty ones included, pass unchanged.
std::string csv_cell(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// Shares column_width and the alignment rule with print_table_row, text to the left and numbers to
// the right; change both together or headings and values drift apart.
void print_table_header(FILE* out, Kind kind) {
    std::fprintf(out, "%s records\n", layout::kind_name(kind));
    std::string head, rule;
    for (const auto& f : layout::fields(kind)) {
        size_t w = column_width(f);
        bool right = f.type != layout::Type::Text;
        std::string name = f.name;
        std::string pad(w - name.size(), ' ');
        head += (right ? pad + name : name + pad) + "  ";
        rule += std::string(w, '-') + "  ";
    }
    while (!head.empty() && head.back() == ' ') head.pop_back();
    while (!rule.empty() && rule.back() == ' ') rule.pop_back();
    std::fprintf(out, "%s\n%s\n", head.c_str(), rule.c_str());
}

void print_table_row(FILE* out, const Record& r) {
    std::string row;
    for (const auto& f : layout::fields(r.kind)) {
        size_t w = column_width(f);
        std::string v = layout::display(f, r.bytes.data());
        // A value longer than its column gets no padding and is printed whole, which pushes the
        // rest of the row to the right.
        std::string pad(v.size() < w ? w - v.size() : 0, ' ');
        row += (f.type == layout::Type::Text ? v + pad : pad + v) + "  ";
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    std::fprintf(out, "%s\n", row.c_str());
}

// Totals for one combination of kind, bridge and port. The first_ values are set once, when the
// entry is created, and the last_ values are overwritten by each record, so they follow visiting
// order and are not a minimum and maximum.
struct LogSummary {
    Kind kind = Kind::TwoPort;
    std::string bridge, port;
    uint64_t records = 0, seconds = 0, forwarded = 0, discarded = 0;
    unsigned first_seq = 0, last_seq = 0;
    std::string first, last;  // date and time of the first and last record
};

// The results of find are dereferenced unchecked, so the layout of every kind must have fields
// under both names.
std::string when(const Record& r) {
    const uint8_t* b = r.bytes.data();
    return layout::text(*layout::find(r.kind, "achDate"), b) + " " +
           layout::text(*layout::find(r.kind, "achTime"), b);
}

}  // namespace

int run_records(const RecordsOptions& o, FILE* out) {
    svc::sqlite::Filter filter;
    filter.bridge = o.bridge;
    if (!o.kind.empty()) {
        // The command line already restricts the kind; this check covers callers that fill
        // RecordsOptions themselves.
        if (!layout::kind_from_name(o.kind, filter.kind)) {
            return fail("records", "--kind: \"" + o.kind + "\" is neither twoport nor multiport",
                        2);
        }
        filter.any_kind = false;
    }
    std::string error;
    auto store = svc::sqlite::SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (!store) return fail("records", error, 2);

    // Needed beside last_kind, whose starting value is a real kind: without this flag a listing
    // that begins with a TwoPort record would get no header.
    bool have_kind = false;
    Kind last_kind = Kind::TwoPort;
    std::vector<LogSummary> logs;
    // Maps a log to its position in logs rather than to a pointer, because push_back may move the
    // elements.
    std::map<std::tuple<int, std::string, std::string>, size_t> log_index;
    std::string line;
    uint64_t count = 0;
    auto visit = [&](const Record& r) {
        count++;
        const uint8_t* b = r.bytes.data();
        if (o.summary) {
            auto key = std::make_tuple(int(r.kind), r.bridge, r.port);
            auto it = log_index.find(key);
            if (it == log_index.end()) {
                // The size before push_back is the position the new entry will get: with two logs
                // known, the third is stored under 2.
                it = log_index.emplace(key, logs.size()).first;
                LogSummary fresh;
                fresh.kind = r.kind;
                fresh.bridge = r.bridge;
                fresh.port = r.port;
                logs.push_back(std::move(fresh));
                logs.back().first = when(r);
                logs.back().first_seq = r.seq;
            }
            // Taken only after the possible push_back, which could leave an earlier reference
            // dangling.
            LogSummary& s = logs[it->second];
            s.records++;
            s.seconds += layout::interval(r.kind, b);
            const Traffic t = record_traffic(r.kind, b);
            s.forwarded += t.forwarded;
            s.discarded += t.discarded;
            s.last = when(r);
            s.last_seq = r.seq;
            return true;
        }
        // Compares with the previous record only, so records of kinds A, B, A give three headers
        // in the table and CSV forms.
        bool new_kind = !have_kind || r.kind != last_kind;
        have_kind = true;
        last_kind = r.kind;
        if (o.format == "json") {
            line = "{\"kind\": \"";
            line += layout::kind_name(r.kind);
            line += "\", \"raw\": \"";
            svc::hex::append(line, b, r.bytes.size());
            line += '"';
            // No comma is written between fields here; append_field has to supply it for the line
            // to be valid JSON.
            for (const auto& f : layout::fields(r.kind)) append_field(line, f, b);
            line += "}\n";
            std::fputs(line.c_str(), out);
        } else if (o.format == "csv") {
            if (new_kind) {
                line = "kind";
                for (const auto& f : layout::fields(r.kind)) line += std::string(",") + f.name;
                std::fprintf(out, "%s\n", line.c_str());
            }
            line = layout::kind_name(r.kind);
            for (const auto& f : layout::fields(r.kind))
                line += "," + csv_cell(layout::display(f, b));
            std::fprintf(out, "%s\n", line.c_str());
        } else {
            if (new_kind) {
                // count already includes this record, so the blank line separates blocks but never
                // precedes the first.
                if (count > 1) std::fputc('\n', out);
                print_table_header(out, r.kind);
            }
            print_table_row(out, r);
        }
        return true;
    };
    // On failure, rows already visited have been printed, while a summary prints nothing because
    // its output starts after this call.
    if (!store->each(filter, visit, error)) return fail("records", error, 2);
    if (o.summary) {
        // By bridge, then kind and port: a bridge's logs stand together.
        std::sort(logs.begin(), logs.end(), [](const LogSummary& a, const LogSummary& b) {
            // Sorting makes the positions in log_index stale, which is harmless only because
            // nothing looks them up after the visit.
            return std::tie(a.bridge, a.kind, a.port) < std::tie(b.bridge, b.kind, b.port);
        });
        std::fprintf(out, "%-9s %-8s %-12s %7s %11s %-19s  %-19s %14s %10s\n", "kind", "bridge",
                     "port", "records", "numbers", "first", "last", "frames fwd", "discarded");
        for (const LogSummary& s : logs) {
            std::string nums = std::to_string(s.first_seq) + ".." + std::to_string(s.last_seq);
            std::fprintf(out, "%-9s %-8s %-12s %7llu %11s %-19s  %-19s %14llu %10llu\n",
                         layout::kind_name(s.kind), s.bridge.c_str(),
                         s.port.empty() ? "-" : s.port.c_str(), (unsigned long long)s.records,
                         nums.c_str(), s.first.c_str(), s.last.c_str(),
                         (unsigned long long)s.forwarded, (unsigned long long)s.discarded);
        }
        std::fprintf(out, "%llu records in %zu logs\n", (unsigned long long)count, logs.size());
    } else if (count == 0 && o.format == "table") {
        // Only the table says so; CSV and JSON output stay empty, so a program reading them meets
        // no stray text.
        std::fprintf(out, "no records\n");
    }
    // The stream's error flag stays set once a write fails, so one check here stands in for
    // checking every fprintf.
    return std::ferror(out) ? 2 : 0;
}

void register_records(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand(
        "records", "List the records of the performance database in the order they were added");
    // Shared with the callback, because CLI11 fills these fields and runs the callback during
    // parsing, after this function has returned. The rc pointer must stay valid until then too.
    auto o = std::make_shared<RecordsOptions>();
    cmd->add_option("--db", o->db, "the SQLite performance database")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--bridge", o->bridge, "only the records of this bridge (its name)")
        ->type_name("NAME");
    cmd->add_option("--kind", o->kind, "only the records of this kind")
        ->check(CLI::IsMember({"twoport", "multiport"}))
        ->type_name("KIND");
    // The check matters because run_records treats any format other than json and csv as a table.
    cmd->add_option("--format", o->format, "table for people, csv, or json (JSON Lines)")
        ->check(CLI::IsMember({"table", "csv", "json"}))
        ->capture_default_str()
        ->type_name("FORMAT");
    cmd->add_flag("--summary", o->summary,
                  "one line per circular log: records, numbers, first and last time, traffic");
    cmd->callback([o, rc] { *rc = run_records(*o, stdout); });
}

}  // namespace bp
