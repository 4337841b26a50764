// The logs command: one line per circular log, from the logs the file keeps
// and the report times of the records each holds; and --set-newest, which
// sets one log's newest report time in place, with the database to itself.
#include "bridgeperf/commands/logs.h"

#include <sqlite3.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/commands/records.h"
#include "bridgeperf/run/db_hold.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/report_time.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using svc::db::Kind;
using svc::sqlite::SqliteStore;
namespace layout = svc::layout;

// A log as the command shows it: what the file keeps of it, and the report
// times of the oldest and newest records it holds.
struct Row {
    SqliteStore::LogState log;
    // Both stay empty until read_rows meets a record of the log. They come from the records
    // themselves, so they can differ from log.newest, the time the file keeps for the log.
    std::optional<int64_t> oldest, newest;
};

// Names a log in messages, for example "twoport log br0"; a multiport log adds its port, since one
// bridge can have several.
std::string log_name(const SqliteStore::LogState& l) {
    return std::string(layout::kind_name(l.kind)) + " log " + l.bridge +
           (l.kind == Kind::MultiPort ? " port " + l.port : "");
}

// The caller picks the text for a missing time: "-" in the table, nothing in a csv cell.
std::string time_or(const std::optional<int64_t>& t, const char* none) {
    return t ? report_time_text(*t) : none;
}

// An empty option matches every log, and those given must all match. The kind is compared as text,
// so --kind has to use the spellings of layout::kind_name.
bool selected(const SqliteStore::LogState& l, const LogsOptions& o) {
    return (o.bridge.empty() || l.bridge == o.bridge) && (o.port.empty() || l.port == o.port) &&
           (o.kind.empty() || o.kind == layout::kind_name(l.kind));
}

// When nothing is selected: what was asked for and what the file holds.
std::string not_held(const LogsOptions& o, const std::vector<SqliteStore::LogState>& all) {
    // With kind multiport and bridge br0 this builds: no multiport log of bridge "br0" in
    // "perf.db".
    std::string asked = "no";
    if (!o.kind.empty()) asked += " " + o.kind;
    asked += " log";
    if (!o.bridge.empty()) asked += " of bridge \"" + o.bridge + "\"";
    if (!o.port.empty()) asked += " of port \"" + o.port + "\"";
    asked += " in \"" + o.db + "\"";
    // The logs of the bridge asked for, else the bridges.
    std::set<std::string> names;
    // The set sorts the names and drops duplicates, so the message does not depend on the order of
    // the logs in the file.
    for (const auto& l : all)
        if (l.bridge == o.bridge)
            names.insert(l.kind == Kind::TwoPort ? "its two-port log" : "port " + l.port);
    // Reached when no bridge was given or the one given has no logs. A bridge with many ports is
    // then named once.
    if (names.empty())
        for (const auto& l : all) names.insert(l.bridge);
    if (names.empty()) return asked + "; it holds no logs";
    std::string text;
    size_t i = 0;
    for (const std::string& n : names) {
        // Ten names at most: with twelve, the first ten are listed and ", ..." stands for the
        // other two.
        if (i == 10) {
            text += ", ...";
            break;
        }
        text += (i++ ? ", " : "") + n;
    }
    return asked + "; it holds logs of " + text;
}

// The selected logs, with the report times of their records; all: every log
// of the file.
bool read_rows(SqliteStore& store, const LogsOptions& o, std::vector<SqliteStore::LogState>& all,
               std::vector<Row>& rows, std::string& error) {
    // Fills all before the selection is applied, so that a caller left with no rows can still tell
    // from it what the file holds.
    if (!store.log_states(all, error)) return false;
    // Maps a log's key to its index in rows. An index stays right when push_back moves the
    // vector's storage, which a pointer to a Row would not.
    std::unordered_map<std::string, size_t> at;
    std::string key;
    for (const auto& l : all) {
        if (!selected(l, o)) continue;
        svc::db::log_key(key, l.kind, l.bridge, l.port);
        // Done before the push_back, while rows.size() is still the index the new row is about to
        // get.
        at.emplace(key, rows.size());
        rows.push_back(Row{l, {}, {}});
    }
    // An empty selection is success here, and the scan of the records is skipped. The callers
    // decide whether it is an error.
    if (rows.empty()) return true;
    // The filter narrows the scan to the bridge, port and kind asked for; the lookup in at then
    // settles which row a record belongs to.
    svc::sqlite::Filter filter;
    filter.bridge = o.bridge;
    filter.port = o.port;
    if (!o.kind.empty()) {
        filter.any_kind = false;
        layout::kind_from_name(o.kind, filter.kind);
    }
    const bool ok = store.each_bytes(
        filter,
        [&](Kind kind, const uint8_t* bytes, uint8_t) {
            const svc::db::RecordKey k = svc::db::record_key(kind, bytes);
            // Built by the same log_key call as the keys in at, so that a record finds its log's
            // row. The key string is reused from record to record.
            svc::db::log_key(key, kind, k.bridge, k.port);
            auto it = at.find(key);
            // A record with no selected log to belong to is passed over and the scan goes on.
            if (it == at.end()) return true;
            const int64_t t = layout::unix_time(kind, bytes);
            Row& r = rows[it->second];
            // Compares times instead of trusting the order of the scan: records at 300, 100 and
            // 200 give oldest 100 and newest 300.
            if (!r.oldest || t < *r.oldest) r.oldest = t;
            if (!r.newest || t > *r.newest) r.newest = t;
            return true;
        },
        error);
    if (!ok) return false;
    // By bridge, then kind and port: a bridge's logs stand together.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        // Sorting has to wait until the scan is over, because it moves the rows and the indexes in
        // at no longer fit them.
        return std::tie(a.log.bridge, a.log.kind, a.log.port) <
               std::tie(b.log.bridge, b.log.kind, b.log.port);
    });
    return true;
}

// The csv and json branches return early, so their output is free of the "no logs" line and the
// clock warnings. Any other format gets the table.
void print_rows(FILE* out, const std::vector<Row>& rows, const LogsOptions& o) {
    if (o.format == "csv") {
        // The header is written even when there are no rows. A limit of 0 becomes an empty cell
        // below.
        std::fputs("kind,bridge,port,records,limit,oldest,newest,newest_report,kept\n", out);
        for (const Row& r : rows)
            std::fprintf(out, "%s,%s,%s,%llu,%s,%s,%s,%s,%s\n", layout::kind_name(r.log.kind),
                         csv_cell(r.log.bridge).c_str(), csv_cell(r.log.port).c_str(),
                         (unsigned long long)r.log.records,
                         r.log.capacity ? std::to_string(r.log.capacity).c_str() : "",
                         time_or(r.oldest, "").c_str(), time_or(r.newest, "").c_str(),
                         time_or(r.log.newest, "").c_str(), r.log.kept ? "true" : "false");
        return;
    }
    if (o.format == "json") {
        // Gives a quoted time, or the bare word null. Both arms must be std::string for the
        // conditional to have one type.
        auto json_time = [](const std::optional<int64_t>& t) {
            return t ? "\"" + report_time_text(*t) + "\"" : std::string("null");
        };
        std::string line;
        // One object to a line with no array around them, so an empty selection prints nothing at
        // all.
        for (const Row& r : rows) {
            line =
                "{\"kind\": \"" + std::string(layout::kind_name(r.log.kind)) + "\", \"bridge\": ";
            append_json_string(line, r.log.bridge);
            line += ", \"port\": ";
            append_json_string(line, r.log.port);
            // A capacity of 0 is written as null, as it is an empty cell in csv and "-" in the
            // table.
            line += ", \"records\": " + std::to_string(r.log.records) +
                    ", \"limit\": " + (r.log.capacity ? std::to_string(r.log.capacity) : "null") +
                    ", \"oldest\": " + json_time(r.oldest) +
                    ", \"newest\": " + json_time(r.newest) +
                    ", \"newest_report\": " + json_time(r.log.newest) +
                    ", \"kept\": " + (r.log.kept ? "true" : "false") + "}\n";
            std::fputs(line.c_str(), out);
        }
        return;
    }
    // The time columns are 19 wide, the length of YYYY-MM-DD HH:MM:SS. The row format below must
    // keep the same widths.
    std::fprintf(out, "%-9s %-8s %-12s %7s %5s  %-19s  %-19s  %-19s  %s\n", "kind", "bridge",
                 "port", "records", "limit", "oldest record", "newest record", "newest report",
                 "kept");
    for (const Row& r : rows)
        std::fprintf(out, "%-9s %-8s %-12s %7llu %5s  %-19s  %-19s  %-19s  %s\n",
                     layout::kind_name(r.log.kind), r.log.bridge.c_str(),
                     r.log.port.empty() ? "-" : r.log.port.c_str(),
                     (unsigned long long)r.log.records,
                     r.log.capacity ? std::to_string(r.log.capacity).c_str() : "-",
                     time_or(r.oldest, "-").c_str(), time_or(r.newest, "-").c_str(),
                     time_or(r.log.newest, "-").c_str(), r.log.kept ? "yes" : "no");
    if (rows.empty()) std::fputs("no logs\n", out);
    // A newest report time ahead of the clock refuses every report until
    // then: say so, and how to mend it.
    if (!o.max_ahead) return;
    // Read once, so that every row is measured against the same moment.
    const int64_t now = int64_t(std::time(nullptr));
    // The limit itself is still allowed: with max_ahead 300, a log 300 s ahead is not named and
    // one 301 s ahead is.
    for (const Row& r : rows)
        if (r.log.newest && *r.log.newest - now > *o.max_ahead)
            std::fprintf(out,
                         "%s: its newest report time is %s ahead of this host's clock: every "
                         "report before it is refused as not newer (bridgeperf logs "
                         "--set-newest records sets it back)\n",
                         log_name(r.log).c_str(), ahead_text(*r.log.newest - now).c_str());
}

// The connection that makes the change, closed on every way out.
struct Change {
    // Can be set even when sqlite3_open_v2 fails, so it is closed in that case too. It stays null
    // if SQLite could not allocate the handle, which is the case why() answers with "out of
    // memory".
    sqlite3* db = nullptr;
    ~Change() {
        // Closing a connection inside a transaction rolls it back, so a return between BEGIN and
        // COMMIT leaves the file as it was. This relies on each statement being finalized before
        // such a return.
        if (db) sqlite3_close(db);
    }
    std::string why() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

// Checks the arguments, takes the file, reads the log and its records, settles the time, then
// writes it on a second connection that first confirms nothing changed. Returns 0 when done, 1
// when the log or a usable time is not there, 2 for other failures.
int set_newest(const LogsOptions& o, FILE* out) {
    const char* cmd = "logs";
    std::optional<int64_t> target;  // none: from the records
    if (o.set_newest != "records") {
        sTIMESTAMP ts{};
        std::string why;
        if (!parse_report_time(o.set_newest, ts, why))
            return fail(cmd, "--set-newest: " + why + "; give YYYY-MM-DD HH:MM:SS or records", 2);
        target = unix_seconds(ts);
    }
    // Checked before the database is touched, so this mistake is reported without waiting for or
    // disturbing a writer.
    if (o.bridge.empty())
        return fail(cmd,
                    "--set-newest needs --bridge NAME, the bridge of the log to set (and --port "
                    "ADDR for a port of a multiport bridge); 'bridgeperf logs --db " +
                        o.db + "' lists the logs",
                    2);
    // The same moment serves the check of a given time and the choice among the records below.
    const int64_t now = int64_t(std::time(nullptr));
    // Applies to a time given on the command line. With "records" there is no target yet, and the
    // limit is applied to each record during the scan instead.
    if (target && o.max_ahead && *target - now > *o.max_ahead)
        return fail(cmd,
                    "--set-newest: " + report_time_text(*target) + " is " +
                        ahead_text(*target - now) + " ahead of this host's clock (at most " +
                        std::to_string(*o.max_ahead) + " s, --max-ahead)",
                    2);

    // A writer keeps its logs' times in memory: the change needs the file
    // to itself, from before it is read until it is written.
    std::string error;
    // Declared before the store and the Change, so it is destroyed after both and outlasts every
    // connection opened here.
    DbHold hold;
    if (!hold.take_alone(o.db, error)) return fail(cmd, error, 2);

    auto store = SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (!store) return fail(cmd, error, 2);
    // Kept because the store is closed before the write: the version is compared again inside the
    // transaction, and it decides which columns the UPDATE names.
    const int version = store->version();
    std::vector<SqliteStore::LogState> all;
    std::vector<Row> rows;
    if (!read_rows(*store, o, all, rows, error)) return fail(cmd, error, 2);
    if (rows.empty()) return fail(cmd, not_held(o, all), 1);
    if (rows.size() > 1) {
        std::string names;
        for (const Row& r : rows) names += (names.empty() ? "" : ", ") + log_name(r.log);
        // Picks the option that helps: a two-port and a multiport log of one bridge are told apart
        // by --kind, two ports of one multiport bridge by --port.
        const bool kinds = std::any_of(
            rows.begin(), rows.end(), [&](const Row& r) { return r.log.kind != rows[0].log.kind; });
        return fail(cmd,
                    "--set-newest: " + std::to_string(rows.size()) + " logs are selected (" +
                        names + "): name one with " + (kinds ? "--kind KIND" : "--port ADDR"),
                    2);
    }
    const Row row = rows[0];
    const std::string name = log_name(row.log);
    if (version < 3)
        return fail(cmd,
                    "database \"" + o.db + "\": schema version " + std::to_string(version) +
                        " keeps no newest report times (a replay upgrades the file, taking each "
                        "log's from its most recently added record; set it after that)",
                    2);
    // Also needed by the UPDATE, whose condition newest = ?5 can never match a NULL.
    if (!row.log.newest)
        return fail(cmd,
                    name +
                        " keeps no newest report time: no report of it is refused as "
                        "not newer, nothing to set",
                    1);

    // The newest of its records not too far ahead, and those beyond the
    // time set.
    std::optional<int64_t> within;
    uint64_t later = 0;
    std::optional<int64_t> latest;
    svc::sqlite::Filter filter;
    filter.bridge = row.log.bridge;
    filter.any_kind = false;
    filter.kind = row.log.kind;
    filter.port = row.log.port;
    // All times are kept because the target may itself come from this scan; which records lie
    // beyond it can be counted only once the scan is over.
    std::vector<int64_t> times;
    if (!store->each_bytes(
            filter,
            [&](Kind kind, const uint8_t* bytes, uint8_t) {
                // Checked again because an empty port in the filter means no restriction, as
                // read_rows uses it. A log whose port is empty would otherwise take in records of
                // other ports.
                if (svc::db::record_key(kind, bytes).port != row.log.port) return true;
                const int64_t t = layout::unix_time(kind, bytes);
                times.push_back(t);
                // With now 1000, a limit of 300 and records at 900, 1250 and 1400, within ends as
                // 1250. Without a limit it is the newest of all.
                if (!o.max_ahead || t - now <= *o.max_ahead)
                    within = std::max(within.value_or(t), t);
                return true;
            },
            error))
        return fail(cmd, error, 2);
    // Ends the reading connection before the writing one opens. What is still needed from it has
    // been copied into version, row and times.
    store.reset();
    if (!target) {
        // Either the log has no records or each of them is beyond the limit.
        if (!within)
            return fail(cmd,
                        name + " holds no record" +
                            (o.max_ahead ? " not more than " + std::to_string(*o.max_ahead) +
                                               " s ahead of this host's clock"
                                         : std::string()) +
                            " to take the time from: give it with --set-newest YYYY-MM-DD "
                            "HH:MM:SS",
                        1);
        target = within;
    }
    // In the example above, with the time taken from the records, the target is 1250, so later
    // becomes 1 and latest 1400.
    for (int64_t t : times)
        if (t > *target) {
            later++;
            latest = std::max(latest.value_or(t), t);
        }

    // The change, in one transaction: the log's time, and its kept report
    // forgotten (the library would be primed with it).  Only if the log is
    // still as it was read.
    Change change;
    auto failed = [&](const std::string& what) {
        return fail(cmd, "database \"" + o.db + "\": " + what, 2);
    };
    // Without SQLITE_OPEN_CREATE, a file that has gone missing is an error instead of a new empty
    // database. NOMUTEX fits a connection used by a single thread.
    if (sqlite3_open_v2(o.db.c_str(), &change.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return failed("cannot open it for writing: " + change.why());
    sqlite3_extended_result_codes(change.db, 1);
    sqlite3_busy_timeout(change.db, 1000);
    // IMMEDIATE takes the write lock at once, so no other connection can write between the version
    // check and the UPDATE.
    int rc = sqlite3_exec(change.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Extended result codes are on, so the low byte is compared: SQLITE_BUSY_SNAPSHOT, 517, also
    // reduces to SQLITE_BUSY, 5.
    if ((rc & 0xFF) == SQLITE_BUSY)
        return failed("another program holds its write lock (SQLite: " + change.why() +
                      "); try again when it is done");
    if (rc != SQLITE_OK) return failed("cannot begin the change: " + change.why());
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(change.db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == version;
    // Runs whether or not the check passed; finalizing a null statement does nothing.
    sqlite3_finalize(st);
    if (!ok) return failed("it changed while it was read; try again");
    // The kept columns are named from version 6 on, as the statement would not prepare against a
    // table without them. Matching the old newest value makes the UPDATE miss a log whose time has
    // changed since it was read.
    const std::string sql =
        std::string("UPDATE logs SET newest = ?1") +
        (version >= 6 ? ", kept = NULL, kept_handle = NULL, kept_time = NULL, kept_cont = NULL"
                      : "") +
        " WHERE kind = ?2 AND bridge = ?3 AND port = ?4 AND newest = ?5";
    if (sqlite3_prepare_v2(change.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return failed("cannot change its logs: " + change.why());
    sqlite3_bind_int64(st, 1, *target);
    sqlite3_bind_text(st, 2, layout::kind_name(row.log.kind), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, row.log.bridge.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, row.log.port.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, *row.log.newest);
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return failed("cannot change its logs: " + change.why());
    // No row matched means the log is gone or has another time by now. Returning here without
    // COMMIT drops the transaction.
    if (sqlite3_changes(change.db) != 1) return failed("it changed while it was read; try again");
    if (sqlite3_exec(change.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failed("cannot commit the change: " + change.why());
    // Closed here and not left to the destructor so that the result can be checked; the null keeps
    // the destructor from closing it a second time.
    rc = sqlite3_close(change.db);
    change.db = nullptr;
    if (rc != SQLITE_OK) return failed("cannot close it after the change");

    std::fprintf(out, "%s: newest report time %s -> %s", name.c_str(),
                 report_time_text(*row.log.newest).c_str(), report_time_text(*target).c_str());
    if (o.set_newest == "records")
        std::fprintf(out, " (its newest record%s)",
                     o.max_ahead ? (" not more than " + std::to_string(*o.max_ahead) +
                                    " s ahead of this host's clock")
                                       .c_str()
                                 : "");
    std::fprintf(out, "; %s\n",
                 row.log.kept ? "its kept report forgotten (its next report is the base of a new "
                                "interval and stores no record)"
                              : "it kept no report");
    if (later)
        std::fprintf(out, "%llu of its records %s later (the newest %s): %s\n",
                     (unsigned long long)later, later == 1 ? "is" : "are",
                     report_time_text(*latest).c_str(),
                     later == 1 ? "it stays as it is" : "they stay as they are");
    // Goes to stderr, apart from the result. With target 1100 and within 1250, a report at 1200
    // counts as newer again although records reach past it. A time taken from the records equals
    // within, so it gives no warning.
    if (within && *target < *within)
        std::fprintf(stderr,
                     "bridgeperf logs: warning: %s holds records up to %s: a report after %s "
                     "and up to then is stored again\n",
                     name.c_str(), report_time_text(*within).c_str(),
                     report_time_text(*target).c_str());
    // Buffered output can fail as late as the flush. The change is already committed here, so 2 at
    // this point speaks of the output alone.
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 2;
}

}  // namespace

int run_logs(const LogsOptions& o, FILE* out) {
    // Takes over entirely: --format plays no part when a time is being set.
    if (!o.set_newest.empty()) return set_newest(o, out);
    std::string error;
    auto store = SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (!store) return fail("logs", error, 2);
    std::vector<SqliteStore::LogState> all;
    std::vector<Row> rows;
    if (!read_rows(*store, o, all, rows, error)) return fail("logs", error, 2);
    // An empty database listed without filters is a normal result, "no logs" with status 0 in the
    // table; a filter that matches nothing is an error with status 1.
    const bool asked = !o.bridge.empty() || !o.port.empty() || !o.kind.empty();
    if (rows.empty() && asked) return fail("logs", not_held(o, all), 1);
    print_rows(out, rows, o);
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 2;
}

void register_logs(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand(
        "logs",
        "List the circular logs of the performance database, or set a log's newest "
        "report time");
    // Shared because the options below bind to its fields and are filled in during parsing, after
    // this function has returned. The callback's copy keeps it alive until then.
    auto o = std::make_shared<LogsOptions>();
    cmd->add_option("--db", o->db, "the SQLite performance database")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--bridge", o->bridge, "only the logs of this bridge (its name)")
        ->type_name("NAME");
    cmd->add_option("--port", o->port,
                    "only the log of this port of a multiport bridge (12 hex digits, as stored)")
        ->type_name("ADDR");
    // These names are compared with layout::kind_name in selected(), so the two must stay the
    // same.
    cmd->add_option("--kind", o->kind, "only the logs of this kind")
        ->check(CLI::IsMember({"twoport", "multiport"}))
        ->type_name("KIND");
    cmd->add_option("--format", o->format, "table for people, csv, or json (JSON Lines)")
        ->check(CLI::IsMember({"table", "csv", "json"}))
        ->capture_default_str()
        ->type_name("FORMAT");
    cmd->add_option("--set-newest", o->set_newest,
                    "set the newest report time of the log that --bridge (and --port) name to "
                    "this time (YYYY-MM-DD HH:MM:SS), or to that of its newest record not beyond "
                    "--max-ahead (records), and forget its kept report; needs the database to "
                    "itself")
        ->type_name("TIME|records");
    add_max_ahead_option(cmd, o->max_ahead,
                         "with --set-newest, take no time more than this ahead of this host's "
                         "clock, and name in the table each log whose newest report time is");
    // Runs when the subcommand is parsed, so rc must still point to a live int at that time.
    cmd->callback([o, rc] { *rc = run_logs(*o, stdout); });
}

}  // namespace bp
