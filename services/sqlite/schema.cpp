// The schema text of the SQLite performance database, and the views'
// column expressions, generated from the record layout so that every field
// of both records has its column.
#include "services/sqlite/schema.h"

#include <set>
#include <vector>

#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/sqlite/series.h"

namespace svc::sqlite::schema {
namespace {

// The view reads its columns out of raw with SQLite's built-in functions
// only, so that any SQLite client can read them.  SQLite has no function
// that reads a number out of a blob, so a byte is read as its two hex digits
// ('0' is not in the digit string: instr gives 0 for it).
std::string byte_sql(unsigned offset) {
    std::string digits = "hex(substr(raw," + std::to_string(offset + 1) + ",1))";
    return "(instr('123456789ABCDEF',substr(" + digits +
           ",1,1))*16+instr('123456789ABCDEF',substr(" + digits + ",2,1)))";
}

// Little-endian unsigned integer of width bytes (at most 6).
std::string le_sql(unsigned offset, unsigned width) {
    std::string sql = "(";
    sql += byte_sql(offset);
    for (unsigned i = 1; i < width; i++)
        sql += "+(" + byte_sql(offset + i) + "<<" + std::to_string(8 * i) + ")";
    return sql + ")";
}

std::string field_sql(const layout::Field& f) {
    const unsigned at = f.offset, width = f.width;
    switch (f.type) {
        case layout::Type::Text: {
            // The bytes up to the first zero within the field.
            std::string part =
                "substr(raw," + std::to_string(at + 1) + "," + std::to_string(width) + ")";
            std::string zero_at = "instr(" + part + ",x'00')";
            return "CAST(substr(" + part + ",1,CASE " + zero_at + " WHEN 0 THEN " +
                   std::to_string(width) + " ELSE " + zero_at + "-1 END) AS TEXT)";
        }
        case layout::Type::U16:
        case layout::Type::U32:
            return le_sql(at, width);
        case layout::Type::I16:
            return "((" + le_sql(at, 2) + "<<48)>>48)";
        case layout::Type::I32:
            return "((" + le_sql(at, 4) + "<<32)>>32)";
        case layout::Type::F64: {
            // The library stores whole numbers (byte counts of up to 48 bits):
            // the integer part of the double, exact below 2^63; 0 below 1.
            std::string byte6 = byte_sql(at + 6), byte7 = byte_sql(at + 7);
            std::string exponent = "(((" + byte7 + "&127)<<4)|(" + byte6 + ">>4))";
            std::string mantissa = "(((" + byte6 + "&15)<<48)|" + le_sql(at, 6) + ")";
            return "((1-2*(" + byte7 + ">>7))*CASE WHEN " + exponent +
                   "<1023 THEN 0.0 ELSE CAST((" + mantissa + "+4503599627370496)>>(1075-" +
                   exponent + ") AS REAL) END)";
        }
    }
    return "NULL";
}

// A column that each kind may read in its own way: one expression when the
// kinds agree (or only one has it), else a choice by kind; NULL for a kind
// that has no such field.
std::string by_kind_sql(const std::string& twoport, const std::string& multiport) {
    if (twoport == multiport) return twoport;
    std::string sql = "CASE kind";
    if (!twoport.empty()) sql += " WHEN 'twoport' THEN " + twoport;
    if (!multiport.empty()) sql += " WHEN 'multiport' THEN " + multiport;
    return sql + " END";
}

// The field's expression for one kind; empty when the kind has no such field.
std::string kind_field_sql(db::Kind kind, const char* name) {
    const layout::Field* f = layout::find(kind, name);
    return f ? field_sql(*f) : std::string();
}

// The names of the field columns: every field of the two-port record, then
// those of the multiport record not already named (the identity fields are
// shared).  Built once, for a new file or an upgrade.
std::vector<const char*> field_columns() {
    std::vector<const char*> names;
    std::set<std::string> seen;
    for (db::Kind kind : {db::Kind::TwoPort, db::Kind::MultiPort})
        for (const layout::Field& f : layout::fields(kind))
            if (seen.insert(f.name).second) names.push_back(f.name);
    return names;
}

// One view per kind, with that kind's fields only.  Version 4 added the
// time and falls columns (`current`); the upgrade from version 1 makes the
// views of its day, which the step to version 4 replaces.
std::string kind_views_sql(bool current) {
    std::string sql;
    for (db::Kind kind : {db::Kind::TwoPort, db::Kind::MultiPort}) {
        sql += std::string("CREATE VIEW ") + layout::kind_name(kind) +
               "_records AS SELECT id, bridge, port, seq, seconds, " + (current ? "time, " : "") +
               "interval";
        for (const layout::Field& f : layout::fields(kind)) sql += std::string(", ") + f.name;
        sql += std::string(current ? ", falls" : "") + ", raw FROM records WHERE kind = '" +
               layout::kind_name(kind) + "';\n";
    }
    return sql;
}

// The records as stored: the bytes, their kind, the order of addition, and
// the port groups that the store found to be counter falls when it took the
// record (bit 0 port 1 or the multiport port, bit 1 port 2).
constexpr const char* kTableSql =
    "CREATE TABLE record_bytes (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('twoport', 'multiport')),\n"
    "  raw BLOB NOT NULL,\n"
    "  falls INTEGER NOT NULL DEFAULT 0\n"
    ");\n";

// The row of each number of each log, 128 numbers a block (8 bytes each,
// little-endian, 0 for none): a log's records are found without reading the
// others, and the writer rewrites only the blocks a commit touched.  The
// logs of a port, whichever bridge, through their own index (the logs' key
// leads with the bridge).
constexpr const char* kSlotsSql =
    "CREATE TABLE log_slots (\n"
    "  log INTEGER NOT NULL,\n"
    "  block INTEGER NOT NULL,\n"
    "  ids BLOB NOT NULL,\n"
    "  PRIMARY KEY (log, block)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX logs_by_port ON logs (port);\n";

// The table as versions 2 and 3 made it: the step from version 1 makes it,
// the step to version 4 adds the falls.
constexpr const char* kTableV2Sql =
    "CREATE TABLE record_bytes (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('twoport', 'multiport')),\n"
    "  raw BLOB NOT NULL\n"
    ");\n";

// A field of the kind read as unsigned, whatever its sign in the record:
// the key columns are.
layout::Field unsigned_field(db::Kind kind, const char* name) {
    layout::Field f = *layout::find(kind, name);
    if (f.type == layout::Type::I16) f.type = layout::Type::U16;
    if (f.type == layout::Type::I32) f.type = layout::Type::U32;
    return f;
}

// The view every query reads: the key columns, then one column per field.
// A view works out only the columns a query names; columns kept with each
// row would be worked out for every record added.  Version 4 added the time
// and falls columns.
std::string records_view_sql(int version) {
    const bool current = version >= 4;
    using db::Kind;
    auto both = [](const char* twoport, const char* multiport) {
        return by_kind_sql(field_sql(unsigned_field(Kind::TwoPort, twoport)),
                           field_sql(unsigned_field(Kind::MultiPort, multiport)));
    };
    auto column = [](const std::string& expr, const char* name) {
        return "  " + expr + " AS " + name + ",\n";
    };
    std::string sql = "CREATE VIEW records AS SELECT\n  id,\n  kind,\n";
    sql += column(bridge_sql(), "bridge");
    sql += column(bridge_port_sql(), "port");
    sql += column(seq_sql(), "seq");
    sql += column(seconds_sql(), "seconds");
    // The report's time as text that sorts: the records count from one day
    // before 1970.
    if (current)
        sql += column("datetime(" + seconds_sql() + " - " +
                          std::to_string(layout::kRecordEpochAhead) + ", 'unixepoch')",
                      "time");
    sql += column(both("lIntervalSeconds", "lIntervalSeconds"), "interval");
    for (const char* name : field_columns())
        sql += column(
            by_kind_sql(kind_field_sql(Kind::TwoPort, name), kind_field_sql(Kind::MultiPort, name)),
            name);
    if (current) sql += "  falls,\n";
    sql += "  raw\nFROM record_bytes;\n";
    return sql;
}

// Each circular log (kind, bridge, port: port '' for a two-port bridge): the
// newest report time it stored, in seconds since 1970 (a record whose report
// is not newer is not stored; NULL when no report with a time came), how
// many records it holds, its first and most recently added rows, and the sums of its
// records' traffic (services/traffic.h; counter falls left out and counted
// as the port groups that fell).  Kept by the writer at each commit, so that
// a reader learns every log's newest record and totals without reading the
// others.  Version 6 adds the log's kept report (the newest report that the
// library took, with the bridge handle and time it came with, and the number
// its node continues from: a start primes the library's history with it)
// and its limit in the directory of the run that wrote it.
constexpr const char* kLogsSql =
    "CREATE TABLE logs (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  bridge TEXT NOT NULL,\n"
    "  port TEXT NOT NULL,\n"
    "  newest INTEGER,\n"
    "  records INTEGER NOT NULL DEFAULT 0,\n"
    "  first_id INTEGER,\n"
    "  last_id INTEGER,\n"
    "  forwarded INTEGER NOT NULL DEFAULT 0,\n"
    "  discarded INTEGER NOT NULL DEFAULT 0,\n"
    "  fallen INTEGER NOT NULL DEFAULT 0,\n"
    "  kept BLOB,\n"
    "  kept_handle INTEGER,\n"
    "  kept_time INTEGER,\n"
    "  kept_cont INTEGER,\n"
    "  capacity INTEGER,\n"
    "  UNIQUE (bridge, kind, port)\n"
    ");\n";

// The logs as version 5 made them; the step to version 6 adds the kept
// report and the limit.
constexpr const char* kLogsV5Sql =
    "CREATE TABLE logs (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL,\n"
    "  bridge TEXT NOT NULL,\n"
    "  port TEXT NOT NULL,\n"
    "  newest INTEGER,\n"
    "  records INTEGER NOT NULL DEFAULT 0,\n"
    "  first_id INTEGER,\n"
    "  last_id INTEGER,\n"
    "  forwarded INTEGER NOT NULL DEFAULT 0,\n"
    "  discarded INTEGER NOT NULL DEFAULT 0,\n"
    "  fallen INTEGER NOT NULL DEFAULT 0,\n"
    "  UNIQUE (bridge, kind, port)\n"
    ");\n";

// The newest times as versions 3 and 4 kept them.
constexpr const char* kLogsV3Sql =
    "CREATE TABLE logs (\n"
    "  kind TEXT NOT NULL,\n"
    "  bridge TEXT NOT NULL,\n"
    "  port TEXT NOT NULL,\n"
    "  newest INTEGER NOT NULL,\n"
    "  PRIMARY KEY (kind, bridge, port)\n"
    ") WITHOUT ROWID;\n";

// The consolidated series (services/sqlite/series.h): the steps the file
// keeps (written: the last writer writes it), each step of each log's port
// group (grp 0 or 1 for ports 1 and 2 of a two-port log, 0 for a multiport
// port; start in seconds since 1970), its sums as exact integers and its
// peaks as per-second rates, the discards by reason; the media speed the
// newest interval of each port group was judged at.  A view names the log
// of each step.
std::string series_sql() {
    std::string sql =
        "CREATE TABLE history (\n"
        "  step INTEGER PRIMARY KEY,\n"
        "  keep INTEGER NOT NULL,\n"
        "  written INTEGER NOT NULL DEFAULT 1\n"
        ");\n"
        "CREATE TABLE series (\n"
        "  log INTEGER NOT NULL,\n"
        "  grp INTEGER NOT NULL,\n"
        "  step INTEGER NOT NULL,\n"
        "  start INTEGER NOT NULL,\n"
        "  intervals INTEGER NOT NULL,\n"
        "  seconds INTEGER NOT NULL,\n"
        "  forwarded INTEGER NOT NULL,\n"
        "  discarded INTEGER NOT NULL,\n"
        "  bytes INTEGER NOT NULL,\n"
        "  peak_forwarded REAL NOT NULL,\n"
        "  peak_discarded REAL NOT NULL,\n"
        "  peak_bytes REAL NOT NULL,\n";
    for (const DiscardColumn& c : discard_columns())
        sql += "  " + c.column + " INTEGER NOT NULL DEFAULT 0,\n";
    sql +=
        "  PRIMARY KEY (log, grp, step, start)\n"
        ") WITHOUT ROWID;\n"
        "CREATE TABLE series_speeds (\n"
        "  log INTEGER NOT NULL,\n"
        "  grp INTEGER NOT NULL,\n"
        "  mbit INTEGER NOT NULL,\n"
        "  PRIMARY KEY (log, grp)\n"
        ") WITHOUT ROWID;\n"
        "CREATE VIEW log_series AS SELECT l.kind, l.bridge, l.port, s.grp, s.step, s.start, "
        "datetime(s.start, 'unixepoch') AS time, s.intervals, s.seconds, s.forwarded, "
        "s.discarded, s.bytes, s.peak_forwarded, s.peak_discarded, s.peak_bytes";
    for (const DiscardColumn& c : discard_columns()) sql += ", s." + c.column;
    sql += " FROM series s JOIN logs l ON l.id = s.log;\n";
    for (const HistoryStep& s : default_history())
        sql += "INSERT INTO history (step, keep) VALUES (" + std::to_string(s.step) + ", " +
               std::to_string(s.keep) + ");\n";
    return sql;
}

// Version 1 to 2: the bytes and the order of addition move over; the
// columns follow from the bytes.
std::string bytes_only_step() {
    return std::string(kTableV2Sql) +
           "INSERT INTO record_bytes (id, kind, raw) SELECT id, kind, raw FROM records ORDER BY "
           "id;\n"
           "DROP VIEW IF EXISTS twoport_records;\nDROP VIEW IF EXISTS multiport_records;\n"
           "DROP TABLE records;\n" +
           records_view_sql(2) + kind_views_sql(false);
}

// Version 2 to 3: each log's newest time is that of its most recently added
// record (SQLite takes the bare column from the row of max(id)).  The records'
// seconds count from one day before 1970.
std::string logs_step() {
    return std::string(kLogsV3Sql) +
           "INSERT INTO logs (kind, bridge, port, newest) SELECT kind, bridge, port, newest "
           "FROM (SELECT kind, bridge, port, seconds - " +
           std::to_string(layout::kRecordEpochAhead) +
           " AS newest, max(id) FROM records "
           "GROUP BY kind, bridge, port);\n";
}

// Version 3 to 4: every record's falls, decided at the default media speed
// (the directory of the runs that stored them is gone), and the views with
// the time and falls columns.
std::string falls_step() {
    return std::string(
               "ALTER TABLE record_bytes ADD COLUMN falls INTEGER NOT NULL DEFAULT 0;\n"
               "UPDATE record_bytes SET falls = ") +
           kFallsFunction +
           "(kind, raw);\n"
           "DROP VIEW IF EXISTS twoport_records;\nDROP VIEW IF EXISTS multiport_records;\n"
           "DROP VIEW IF EXISTS records;\n" +
           records_view_sql(4) + kind_views_sql(true);
}

// Version 4 to 5: the logs get a row id, keeping their times, and the
// slots' table comes beside them; the store then fills both from the
// records (their numbers, counts, first and last rows and traffic sums are
// worked out of the bytes, which SQLite cannot read).
std::string log_table_step() {
    return std::string("ALTER TABLE logs RENAME TO logs_v4;\n") + kLogsV5Sql + kSlotsSql +
           "INSERT INTO logs (kind, bridge, port, newest) SELECT kind, bridge, port, newest FROM "
           "logs_v4 ORDER BY bridge, kind, port;\n"
           "DROP TABLE logs_v4;\n";
}

// Version 5 to 6: each log may keep its newest report (none kept after the
// upgrade: the first newer report of a log primes its history, as before)
// and its limit.
std::string kept_report_step() {
    return "ALTER TABLE logs ADD COLUMN kept BLOB;\n"
           "ALTER TABLE logs ADD COLUMN kept_handle INTEGER;\n"
           "ALTER TABLE logs ADD COLUMN kept_time INTEGER;\n"
           "ALTER TABLE logs ADD COLUMN kept_cont INTEGER;\n"
           "ALTER TABLE logs ADD COLUMN capacity INTEGER;\n";
}

// Version 6 to 7: the consolidated series, with the default steps; the
// store then fills them from the records.
std::string series_step() { return series_sql(); }

}  // namespace

std::string bridge_sql() { return kind_field_sql(db::Kind::TwoPort, "achBridgeName"); }

std::string bridge_port_sql() {
    return by_kind_sql("''", kind_field_sql(db::Kind::MultiPort, "achAdapAddr"));
}

std::string seq_sql() {
    return by_kind_sql(field_sql(unsigned_field(db::Kind::TwoPort, "usSequenceNo")),
                       field_sql(unsigned_field(db::Kind::MultiPort, "usSequenceNo")));
}

std::string seconds_sql() {
    return by_kind_sql(field_sql(unsigned_field(db::Kind::TwoPort, "lTime")),
                       field_sql(unsigned_field(db::Kind::MultiPort, "lLongSeconds")));
}

std::string create_sql() {
    // Large pages: fewer splits of the table's b-tree while a replay
    // appends.  Only a new file takes it.
    return std::string("PRAGMA page_size = 32768;\nBEGIN IMMEDIATE;\n") + kTableSql + kLogsSql +
           kSlotsSql + records_view_sql(4) + kind_views_sql(true) + series_sql() +
           "PRAGMA application_id = " + std::to_string(kApplicationId) + ";\n" +
           "PRAGMA user_version = " + std::to_string(kVersion) + ";\n" + "COMMIT;";
}

std::string upgrade_sql(int from) {
    // steps[v - 1] takes version v to v + 1.
    using Step = std::string (*)();
    static constexpr Step steps[] = {bytes_only_step, logs_step,        falls_step,
                                     log_table_step,  kept_report_step, series_step};
    static_assert(sizeof steps / sizeof steps[0] == kVersion - 1);
    if (from < 1 || from >= kVersion) return {};
    std::string sql;
    for (int v = from; v < kVersion; v++) sql += steps[v - 1]();
    return sql + "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
}

}  // namespace svc::sqlite::schema
