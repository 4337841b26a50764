// The upgrade of an older file: read whole and checked first, then the
// schema's steps, then (from before version 5) every log's slots, first row
// and traffic sums worked out of its records, and the consolidated series
// filled from them, in one transaction.
#include "services/sqlite/upgrade.h"

#include <sqlite3.h>

#include <string>

#include "services/counter_fall.h"
#include "services/record_layout.h"
#include "services/sqlite/index_file.h"
#include "services/sqlite/log_writer.h"
#include "services/sqlite/reader.h"
#include "services/sqlite/schema.h"
#include "services/sqlite/series.h"
#include "services/sqlite/sql_util.h"
#include "services/traffic.h"

namespace svc::sqlite {

using namespace sql;

namespace {

// bridgeperf_counter_falls(kind, raw): the record's falls at the default
// media speed; 0 for what is no record (the upgrade has checked them all).
void falls_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* kind_text = sqlite3_value_text(argv[0]);
    db::Kind kind;
    if (!kind_text || !layout::kind_from_name(reinterpret_cast<const char*>(kind_text), kind)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const void* raw = sqlite3_value_blob(argv[1]);
    if (!raw || size_t(sqlite3_value_bytes(argv[1])) != layout::record_size(kind)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    sqlite3_result_int(ctx, falls::record_falls(kind, static_cast<const uint8_t*>(raw), {}));
}

}  // namespace

// A writer reads the whole file first, in the upgrade's transaction, and
// changes nothing in a file it finds unsound.
bool upgrade_file(sqlite3* db, int& version, Reader& reader, Writer& writer, std::string& error,
                  Index* worked) {
    const int old = version;
    std::string why;
    const std::string from = "cannot upgrade it from schema version " + std::to_string(old) + ": ";
    if (!exec(db, "BEGIN IMMEDIATE", why)) {
        error = from + why;
        return false;
    }
    auto refuse = [&](const std::string& what) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        version = old;
        error = from + what;
        return false;
    };
    sqlite3_stmt* check = nullptr;
    std::string verdict;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK)
        while (sqlite3_step(check) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(check, 0);
            if (t && verdict.empty()) verdict = reinterpret_cast<const char*>(t);
        }
    sqlite3_finalize(check);
    if (verdict != "ok")
        return refuse(verdict.empty() ? sqlite3_errmsg(db) : "the file is damaged: " + verdict);
    if (!reader.rows(
            Filter{}, [](int64_t, db::Kind, const uint8_t*, uint8_t) { return true; }, why))
        return refuse(why);
    // The step to version 4 decides the falls of the records there.
    if (sqlite3_create_function(db, schema::kFallsFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, falls_sql, nullptr, nullptr) != SQLITE_OK)
        return refuse(sqlite3_errmsg(db));
    if (!exec(db, schema::upgrade_sql(old), why)) return refuse(why);
    version = schema::kVersion;
    if (!writer.prepared() && !writer.prepare(db)) return refuse(sqlite3_errmsg(db));
    // Files from version 5 on keep their logs' slots: the steps after it
    // add columns only.  The series (version 7) are filled from the records
    // the file holds, at the default steps and with the falls decided above.
    if ((old < 5 && !rebuild_logs(reader, writer, why, worked)) ||
        !fill_series(db, reader, writer.series(), default_history(), why) ||
        !exec(db, "COMMIT", why))
        return refuse(why);
    return true;
}

bool rebuild_logs(Reader& reader, Writer& writer, std::string& error, Index* worked) {
    // The records as the file holds them, each in its log's slot (a slot
    // seen twice keeps the later row; the earlier is deleted below), with
    // the logs' times as the file keeps them.
    Index index;
    if (!index_of_records(reader, schema::kVersion, index, error)) return false;
    const bool rows = Reader::step(
        reader.prepare(Query(Query::From::Logs, "l.id, l.kind, l.bridge, l.port"), {}, error),
        [&](sqlite3_stmt* st) {
            db::Kind kind;
            if (!layout::kind_from_name(column_text(st, 1), kind)) return true;
            const uint32_t at = index.log(kind, column_text(st, 2), column_text(st, 3));
            index.logs[at].row = sqlite3_column_int64(st, 0);
            index.at_row[index.logs[at].row] = at;
            return true;
        },
        error);
    if (!rows) return false;
    // The sums, first rows and slot blocks of every log, written as a commit
    // writes them.
    for (Log& log : index.logs) {
        log.first_row = log.slots.least();
        log.dirty = false;
    }
    const bool sums = reader.rows(
        Filter{},
        [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls) {
            const db::RecordKey key = db::record_key(kind, raw);
            Log& log = index.logs[index.log(kind, key.bridge, key.port)];
            if (log.slots.at(key.seq) != id) return true;  // an orphan: the writer deletes it
            const RecordSums of_row = record_sums(kind, raw, uint8_t(falls & 3));
            log.forwarded += of_row.forwarded;
            log.discarded += of_row.discarded;
            log.fallen += of_row.fallen;
            log.slots.set_sums(key.seq, pack_sums(of_row));
            return true;
        },
        error);
    if (!sums) return false;
    // Each log's row (logs with records but no time have none yet), its
    // blocks and figures, and the orphans' deletes: the commit's own
    // writing, for every log (a store being opened has no batch).
    for (uint32_t at = 0; at < index.logs.size(); at++)
        if (index.logs[at].held != 0) index.dirty.push_back(at);
    Stage stage;
    if (!writer.write(index, {}, true, stage, error)) return false;
    // The index read from the file next takes the rows' traffic from this.
    if (worked) {
        stage.apply(index);
        *worked = std::move(index);
    }
    return true;
}

}  // namespace svc::sqlite
