// The store's reader: the builder of every statement over the records,
// selections of records, pages of them, and what the logs table keeps of
// each log.
#include "services/sqlite/reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

#include "services/counter_fall.h"
#include "services/record_layout.h"
#include "services/sqlite/log_index.h"
#include "services/sqlite/schema.h"
#include "services/sqlite/sql_util.h"

namespace svc::sqlite {

using namespace sql;

namespace {

// Rows looked at in one read transaction where a read goes through the
// file a page at a time.
constexpr size_t kScanPage = 4096;

// Looks at the log's key alone: a filter with a time range or a min_id still counts as every log.
bool every_log(const Filter& f) { return f.any_kind && f.bridge.empty() && f.port.empty(); }

// The conditions on a log's key that a filter sets (kind ?1, bridge ?2, port
// ?3), each " AND column = ?n", the columns named with prefix; and their
// binding.  The kind of a filter that names none is any.
std::string log_key_sql(const Filter& f, const char* prefix) {
    // The parameter numbers are fixed, so a condition left out does not shift the others. The
    // leading " AND" of the first condition is cut off in prepare.
    std::string sql;
    if (!f.any_kind) sql += std::string(" AND ") + prefix + "kind = ?1";
    if (!f.bridge.empty()) sql += std::string(" AND ") + prefix + "bridge = ?2";
    if (!f.port.empty()) sql += std::string(" AND ") + prefix + "port = ?3";
    return sql;
}

// Has to test the same fields as log_key_sql, so that each parameter in the text gets its value.
// Bridge and port are bound as copies, as the statement may outlive the filter.
void bind_log_key(sqlite3_stmt* st, const Filter& f) {
    if (!f.any_kind) sqlite3_bind_text(st, 1, layout::kind_name(f.kind), -1, SQLITE_STATIC);
    if (!f.bridge.empty())
        sqlite3_bind_text(st, 2, f.bridge.data(), int(f.bridge.size()), SQLITE_TRANSIENT);
    if (!f.port.empty())
        sqlite3_bind_text(st, 3, f.port.data(), int(f.port.size()), SQLITE_TRANSIENT);
}

// The record of a row whose first columns are id, kind and raw; false, with
// error saying why, when the row holds no record.
bool row_record(sqlite3_stmt* st, int64_t& id, db::Kind& kind, const uint8_t*& raw,
                std::string& error) {
    // Read first, so that both errors below can name the row.
    id = sqlite3_column_int64(st, 0);
    const char* kind_text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (!kind_text || !layout::kind_from_name(kind_text, kind)) {
        error = "record " + std::to_string(id) + " has an unknown kind";
        return false;
    }
    // The pointer is into the statement's memory and lasts until its next step or reset, so a
    // caller that keeps the bytes has to copy them.
    raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
    const int size = sqlite3_column_bytes(st, 2);
    if (!raw || size != int(layout::record_size(kind))) {
        error = "record " + std::to_string(id) + " holds " + std::to_string(size) + " bytes, a " +
                kind_text + " record has " + std::to_string(layout::record_size(kind));
        return false;
    }
    return true;
}

}  // namespace

Query& Query::at_most(uint64_t n) {
    // SQLite's LIMIT is signed, and a negative one means no limit. A count such as SIZE_MAX is
    // therefore capped at INT64_MAX instead of wrapping round.
    limit = int64_t(std::min<uint64_t>(n, INT64_MAX));
    return *this;
}

void StatementFree::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

// Runs the statement to its end, handing over its rows. A null statement gives false with error
// untouched, so the message from prepare stays. It also gives false when take does, without
// setting error: a take that stops has to mean failure and leave its own message.
bool Reader::step(const Statement& st, const std::function<bool(sqlite3_stmt*)>& take,
                  std::string& error) {
    if (!st) return false;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        if (!take(st.get())) return false;
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(sqlite3_db_handle(st.get()));
    return false;
}

// The reset has to come first: SQLite refuses to bind a statement that has been stepped and not
// reset. Parameter 8 is the id that Rows::ById compares with.
void Reader::bind_id(sqlite3_stmt* st, int64_t id) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 8, id);
}

// Builds the text from the parts of q and then binds it. Parameters keep fixed numbers: 1 to 3 the
// log's key, 4 and 5 the time range, 6 and 7 the id range, 8 a single id, 9 the limit. A part left
// out leaves its number unused, and the conditions for adding a part and for binding it have to
// agree. The id of Rows::ById is left to bind_id.
Statement Reader::prepare(const Query& q, const Filter& f, std::string& error) const {
    using From = Query::From;
    using Times = Query::Times;
    const bool of_logs =
        q.from == From::Logs || q.from == From::LogsNewest || q.from == From::LogsEnds;
    // The rows' id: the records', or the newest record's beside a log.
    const char* id = !of_logs ? "id" : q.from == From::Logs ? "l.id" : "r.id";
    // The time of a record is worked out of its kind and raw, as the views
    // do; every version has both columns.  The logs keep no times.
    const bool times = !of_logs && q.times != Times::None && (f.since || f.until);
    const std::string unix_time =
        schema::seconds_sql() + " - " + std::to_string(layout::kRecordEpochAhead);
    std::string kept;
    // Both ends of the time range are inclusive.
    if (times && f.since) kept += " AND " + unix_time + " >= ?4";
    if (times && f.until) kept += " AND " + unix_time + " <= ?5";

    std::string sql = std::string("SELECT ") + q.columns;
    // Makes the time range a last column of 1 or 0 instead of a condition, as in ", 1 AND time >=
    // ?4". Rows outside the range still come back, so page can count them against its budget;
    // without a range the column is a plain 1.
    if (q.times == Times::Column) sql += ", 1" + kept;
    switch (q.from) {
        case From::Records:
            sql += " FROM records";
            break;
        case From::Bytes:
            sql += " FROM record_bytes";
            break;
        case From::Logs:
            sql += " FROM logs AS l";
            break;
        // The inner join leaves out a log whose last_id names no row.
        case From::LogsNewest:
            sql += " FROM logs AS l JOIN record_bytes AS r ON r.id = l.last_id";
            break;
        // Left joins keep a log whose first or last row is missing, with NULL for its bytes, so
        // that log_figures can report it instead of passing over it.
        case From::LogsEnds:
            sql +=
                " FROM logs AS l LEFT JOIN record_bytes AS f ON f.id = l.first_id LEFT JOIN "
                "record_bytes AS r ON r.id = l.last_id";
            break;
    }
    std::string where;
    // From has a lower bound only; Range also has an upper one that is not itself included.
    switch (q.rows) {
        case Query::Rows::All:
            break;
        case Query::Rows::From:
            where += std::string(" AND ") + id + " >= ?6";
            break;
        case Query::Rows::Range:
            where += std::string(" AND ") + id + " >= ?6 AND " + id + " < ?7";
            break;
        case Query::Rows::ById:
            where += std::string(" AND ") + id + " = ?8";
            break;
    }
    if (q.held && of_logs) where += " AND l.records > 0";
    if (q.key) where += log_key_sql(f, of_logs ? "l." : "");
    if (q.times == Times::Where) where += kept;
    // Cuts four characters: " AND id >= ?6" becomes " WHERE id >= ?6".
    if (!where.empty()) sql += " WHERE" + where.substr(4);  // " AND" off the first
    const std::string p = of_logs ? "l." : "";
    switch (q.order) {
        case Query::Order::None:
            break;
        case Query::Order::Oldest:
            sql += std::string(" ORDER BY ") + id;
            break;
        // For a join of logs and records, id is the record's, so this sorts logs by their newest
        // record and not by their own row.
        case Query::Order::Newest:
            sql += std::string(" ORDER BY ") + id + " DESC";
            break;
        case Query::Order::ByLog:
            sql += " ORDER BY " + p + "bridge, " + p + "kind DESC, " + p + "port";
            break;
    }
    if (q.limit) sql += " LIMIT ?9";

    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(raw);
        return nullptr;
    }
    // From here the statement is owned and freed on every return.
    Statement st(raw);
    if (q.key) bind_log_key(raw, f);
    if (times && f.since) sqlite3_bind_int64(raw, 4, *f.since);
    if (times && f.until) sqlite3_bind_int64(raw, 5, *f.until);
    // The lower bound comes from the filter, the upper one from the query.
    if (q.rows == Query::Rows::From || q.rows == Query::Rows::Range)
        sqlite3_bind_int64(raw, 6, f.min_id);
    if (q.rows == Query::Rows::Range) sqlite3_bind_int64(raw, 7, q.upper);
    if (q.limit) sqlite3_bind_int64(raw, 9, *q.limit);
    return st;
}

// step_rows and row_record read these columns by position, and step_rows makes the same version
// test to decide whether falls is there.
const char* Reader::record_columns() const {
    // Files before version 4 keep no verdicts: they are decided as the rows
    // are read, at the default speed, as the upgrade would.
    return version_ >= 4 ? "id, kind, raw, falls" : "id, kind, raw";
}

Query::From Reader::records_source(const Filter& filter) const {
    // A selection of every log reads the records' table alone: the view
    // works out the key columns of every row.
    return every_log(filter) && version_ >= 2 ? Query::From::Bytes : Query::From::Records;
}

// Adds the database's path to a message. Errors that already went through here are returned as
// they are by the callers, so that the path is not put in twice.
bool Reader::named(bool ok, const std::string& why, std::string& error) const {
    if (!ok) error = in_database(path_, why);
    return ok;
}

// Reads either the statement's own rows, when ids is null, or one row for each id by binding it
// again. The result and stopped say different things: a visit that ends early gives true with
// stopped set, while a bad record or an SQLite error gives false with error set.
bool Reader::step_rows(sqlite3_stmt* st, const std::vector<int64_t>* ids, bool in_column,
                       const PageVisit& visit, const std::function<bool(int64_t)>& gone,
                       bool& stopped, std::string& error) {
    stopped = false;
    const bool kept = version_ >= 4;
    // The time range's column is the last one, wherever the record columns end.
    const int in_at = sqlite3_column_count(st) - 1;
    bool ok = true;
    // A row taken: false when it holds no record (ok false) or visit stops.
    auto take = [&] {
        int64_t id;
        db::Kind kind;
        const uint8_t* raw;
        if (!row_record(st, id, kind, raw, error)) return ok = false;
        // Kept falls are cut to two bits, one for each of the values 0 to 3; older files have
        // theirs worked out from the record.
        const uint8_t falls =
            kept ? uint8_t(sqlite3_column_int(st, 3) & 3) : falls::record_falls(kind, raw, {});
        // Without the column the statement has already applied the range, so the row counts as in
        // it.
        const bool in = !in_column || sqlite3_column_int(st, in_at) != 0;
        stopped = !visit(id, kind, raw, falls, in);
        return !stopped;
    };
    if (!ids) {
        int rc;
        // take returns false for two reasons, and ok tells them apart: still true when visit
        // stopped, false when the row held no record.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            if (!take()) return ok;
        if (rc == SQLITE_DONE) return true;
        error = sqlite3_errmsg(db_);
        return false;
    }
    for (const int64_t id : *ids) {
        // Resets the statement from the id before, so an id without a row leaves nothing behind
        // for the next one.
        bind_id(st, id);
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            if (!take()) return ok;
        } else if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        } else if (gone && !gone(id)) {  // DONE: the row was replaced meanwhile
            stopped = true;
            return true;
        }
    }
    return true;
}

// Turns each row's bytes into a record and gives it the falls that rows worked out, as the bytes
// do not carry them. What visit returns goes straight back to rows, so false ends the reading
// without an error.
bool Reader::records(const Filter& filter,
                     const std::function<bool(int64_t, const db::Record&)>& visit,
                     std::string& error) {
    return rows(
        filter,
        [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls) {
            db::Record r = db::record_from_bytes(kind, raw);
            r.falls = falls;
            return visit(id, r);
        },
        error);
}

bool Reader::rows(const Filter& filter, const RowVisit& visit, std::string& error) {
    // A row outside the time range is passed over and the reading goes on; only visit can end it.
    const PageVisit kept = [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls,
                               bool in) { return !in || visit(id, kind, raw, falls); };
    bool stopped = false;
    if (version_ < 5) {
        // One pass over the records in order of addition.
        const Statement st = prepare(Query(records_source(filter), record_columns())
                                         .where_rows(Query::Rows::From)
                                         .in_times(Query::Times::Where)
                                         .by_key()
                                         .ordered(Query::Order::Oldest),
                                     filter, error);
        // The statement keeps to the range by itself, so there is no column to read.
        return st && step_rows(st.get(), nullptr, false, kept, {}, stopped, error);
    }
    if (every_log(filter) && (filter.since || filter.until)) {
        // A time range of every log has no index: the file is gone through
        // a page at a time, up to the newest row it held at the start.
        int64_t end = 0;
        const Statement st = prepare(Query(Query::From::Bytes, "coalesce(max(id), 0)"), {}, error);
        // Fixes the end before the first page, so that rows added while the pages are read do not
        // prolong the loop. An empty table gives 0.
        if (!step(
                st,
                [&](sqlite3_stmt* row) {
                    end = sqlite3_column_int64(row, 0);
                    return true;
                },
                error))
            return false;
        // Each page starts where the last one said, and is a read transaction of its own unless
        // the caller has one open. A long scan therefore does not hold one snapshot throughout.
        for (int64_t from = filter.min_id; !stopped;) {
            int64_t next = 0;
            if (!page(
                    filter, from, kScanPage, false,
                    [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls, bool in) {
                        // Sets the outer flag too, which ends the loop even though page gives a
                        // next id when it is stopped.
                        stopped = id > end || !kept(id, kind, raw, falls, in);
                        return !stopped;
                    },
                    next, error))
                return false;
            // 0 means the page reached the end of the file.
            if (next == 0) break;
            from = next;
        }
        return true;
    }
    // The selected logs' rows (every row, for every log) as one page: a
    // log's row ids come from its slots, in order, and each record is read
    // by its id, so that a page of a long answer (min_id) reads only its
    // own rows.
    int64_t next = 0;
    // The budget has no practical limit, so the answer is complete unless visit stops it, and next
    // is not needed.
    return page(filter, filter.min_id, SIZE_MAX, false, kept, next, error);
}

bool Reader::each_id(const std::vector<int64_t>& ids, const IdVisit& visit, std::string& error) {
    // One statement serves the whole list, bound again for each id, so rows come in the order of
    // ids and not of the table.
    const Statement st =
        prepare(Query(version_ >= 2 ? Query::From::Bytes : Query::From::Records, record_columns())
                    .where_rows(Query::Rows::ById),
                {}, error);
    bool stopped = false;
    return st && step_rows(
                     st.get(), &ids, false,
                     [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls, bool) {
                         // An id whose row is there is reported with true; one whose row has gone
                         // is reported by the function below with false, a null raw and a
                         // placeholder kind. Visitors have to test the flag before they use raw.
                         return visit(id, true, kind, raw, falls);
                     },
                     [&](int64_t id) { return visit(id, false, db::Kind::TwoPort, nullptr, 0); },
                     stopped, error);
}

// Appends the row ids at or above min_id that the selected logs hold, sorted ascending. The time
// range is not applied, since the slots hold no times: page tests it on the records.
bool Reader::selected_ids(const Filter& filter, std::vector<int64_t>& ids, std::string& error) {
    std::vector<int64_t> log_rows;
    if (!selected_logs(filter, log_rows, error)) return false;
    // The slots' table, by its key: no records read.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT ids FROM log_slots WHERE log = ?1", -1, &st, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return false;
    }
    const Statement slots(st);
    // Starts as done, so a selection without logs succeeds with no ids.
    int rc = SQLITE_DONE;
    for (int64_t row : log_rows) {
        // The statement is still at the end of the log before and has to be reset before it takes
        // the next row.
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, row);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            // A block of the wrong length is passed over, as reading 128 ids from it could run
            // past its end.
            if (!blob || sqlite3_column_bytes(st, 0) != kBlockBytes) continue;
            for (size_t i = 0; i < kBlockSlots; i++) {
                // The same little-endian form that SlotBlock::to_bytes writes; 0 is an empty slot.
                const int64_t id = int64_t(get_le64(blob + 8 * i));
                if (id != 0 && id >= filter.min_id) ids.push_back(id);
            }
        }
        if (rc != SQLITE_DONE) break;
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    // Slots run by record number, not by age: once numbers are reused, row 900 may stand before
    // row 11. The callers search and cut the list by id and need it in order.
    std::sort(ids.begin(), ids.end());
    return rc == SQLITE_DONE;
}

bool Reader::selected_logs(const Filter& filter, std::vector<int64_t>& log_rows,
                           std::string& error) {
    // Uses the key alone; the filter's times and min_id have no part in choosing logs.
    const Statement st = prepare(Query(Query::From::Logs, "l.id").by_key(), filter, error);
    return step(
        st,
        [&](sqlite3_stmt* row) {
            log_rows.push_back(sqlite3_column_int64(row, 0));
            return true;
        },
        error);
}

// Finds the id at which the last n rows of a selection begin, for use as a min_id. It stays 0 when
// n is 0 or nothing is selected. The way there depends on the file's version and on whether the
// slots alone can answer.
bool Reader::first_of_last(const Filter& filter, uint64_t n, int64_t& min_id, std::string& error) {
    std::string why;
    min_id = 0;
    if (n == 0) return true;
    if (version_ >= 5 && !every_log(filter) && !filter.since && !filter.until) {
        // The selected logs' ids from their slots: the last n of them.
        std::vector<int64_t> ids;
        if (!selected_ids(filter, ids, why)) return named(false, why, error);
        // With 10 ids and n = 3 this takes ids[7], leaving the last three from there on; with
        // fewer than n it takes the first.
        if (!ids.empty()) min_id = ids[ids.size() > n ? ids.size() - n : 0];
        return true;
    }
    if (version_ >= 5) {
        // A time range, or every log: newest first, a page at a time.  The
        // filter is copied: min_id may be its own min_id.
        const Filter f = filter;
        // Counted down as rows are found. For 5000 rows of every log without a time range, a first
        // full page of 4096 leaves 904 for the second.
        uint64_t wanted = n;
        int64_t below = 0, first = 0;
        do {
            // The error is already named there.
            if (!last_rows_page(f, kScanPage, wanted, first, below, error)) return false;
        } while (wanted > 0 && below != 0);
        min_id = first;
        return true;
    }
    // Rows come newest first and each one overwrites min_id, so the last one left, at most the
    // nth, is the oldest of them.
    const Statement st = prepare(Query(records_source(filter), "id")
                                     .where_rows(Query::Rows::From)
                                     .in_times(Query::Times::Where)
                                     .by_key()
                                     .ordered(Query::Order::Newest)
                                     .at_most(n),
                                 filter, why);
    return named(step(
                     st,
                     [&](sqlite3_stmt* row) {
                         min_id = sqlite3_column_int64(row, 0);
                         return true;
                     },
                     why),
                 why, error);
}

// Keeps the filter's key and drops its times and min_id, so the answer is the newest row of the
// selected logs whatever part of them the caller is reading. Gives 0 when they hold none.
bool Reader::newest_row(const Filter& filter, int64_t& id, std::string& error) {
    Filter logs = filter;
    logs.since.reset();
    logs.until.reset();
    logs.min_id = 0;
    return first_of_last(logs, 1, id, error);
}

// Visits the selection from filter.min_id on and gives in next the min_id to go on from, or 0 when
// nothing is left. The budget counts rows looked at, so a page may visit few rows or none and
// still have a next.
bool Reader::each_row_page(const Filter& filter, size_t budget,
                           const std::function<bool(int64_t, const db::Record&)>& visit,
                           int64_t& next, std::string& error) {
    next = 0;
    std::string why;
    bool read;
    if (version_ < 5) {
        // Before version 5 the budget is not used: the reading goes on until visit stops it. The
        // row that stopped it counts as visited, so stopping at 41 gives 42.
        read = records(
            filter,
            [&](int64_t id, const db::Record& r) {
                if (visit(id, r)) return true;
                next = id + 1;
                return false;
            },
            why);
    } else {
        read = page(
            filter, filter.min_id, budget, false,
            [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls, bool kept) {
                // Outside the time range: it used up some of the budget, but visit does not see
                // it.
                if (!kept) return true;
                db::Record r = db::record_from_bytes(kind, raw);
                r.falls = falls;
                return visit(id, r);
            },
            next, why);
    }
    return named(read, why, error);
}

// One step of a walk from the newest row down. The caller keeps wanted, min_id and below between
// calls and starts below at 0, which means the top; the walk is over when wanted or below comes
// back as 0. min_id is the lowest row counted so far and stays as it was if a page has none in the
// time range.
bool Reader::last_rows_page(const Filter& filter, size_t budget, uint64_t& wanted, int64_t& min_id,
                            int64_t& below, std::string& error) {
    if (wanted == 0) return true;
    if (version_ < 5) {
        // One read of the whole selection, as such files always were.
        const bool read = first_of_last(filter, wanted, min_id, error);
        // Both are set to 0 to end the caller's loop: the single read covered everything.
        wanted = 0;
        below = 0;
        return read;
    }
    std::string why;
    // below is passed twice, by value as the place to start from and by reference as the place to
    // go on from, so page can clear the second without losing the first.
    const bool read = page(
        filter, below, budget, true,
        [&](int64_t id, db::Kind, const uint8_t*, uint8_t, bool kept) {
            if (!kept) return true;
            min_id = id;
            // Stops on the row that completes the count, so min_id stays on it.
            return --wanted > 0;
        },
        below, why);
    return named(read, why, error);
}

// Looks at no more than budget rows from one end of the selection and gives the place to go on
// from. Forward, from is the first id to read; backward, it is the id to stay below, with 0 for no
// bound. Rows outside the time range are handed to visit with a false flag, since they count
// against the budget too.
bool Reader::page(const Filter& filter, int64_t from, size_t budget, bool backward,
                  const PageVisit& visit, int64_t& next, std::string& error) {
    next = 0;
    // A budget of 0 would look at nothing and report the end of the selection.
    budget = std::max<size_t>(budget, 1);
    Filter within = filter;
    within.min_id = backward ? filter.min_id : std::max(filter.min_id, from);
    const int64_t upper = backward && from > 0 ? from : INT64_MAX;  // below this
    const bool all = every_log(filter);
    // In autocommit mode no transaction is open, so the page opens one: the slots and the records
    // they name then come from the same state of the file. Inside a caller's transaction it
    // neither begins nor commits.
    const bool own = sqlite3_get_autocommit(db_) != 0;
    if (own && !exec(db_, "BEGIN", error)) return false;
    // Every log: the rows in order of id.  Selected logs: the ids their
    // slots hold, each row read by its id.
    Query q = Query(Query::From::Bytes, record_columns()).in_times(Query::Times::Column);
    std::vector<int64_t> ids;
    bool ok = true;
    if (all) {
        q.rows = Query::Rows::Range;
        q.upper = upper;
        q.order = backward ? Query::Order::Newest : Query::Order::Oldest;
        q.at_most(budget);
    } else {
        // within already carries the lower bound, so only the upper one is left to cut off.
        ok = selected_ids(within, ids, error);
        ids.erase(std::lower_bound(ids.begin(), ids.end(), upper), ids.end());
        if (backward) {
            // Keeps the highest ids and then turns them round: of 1 to 10 with a budget of 3 the
            // page reads 10, 9, 8.
            if (ids.size() > budget) ids.erase(ids.begin(), ids.end() - std::ptrdiff_t(budget));
            std::reverse(ids.begin(), ids.end());
        } else if (ids.size() > budget) {
            ids.resize(budget);
        }
        q.rows = Query::Rows::ById;
    }
    // Not prepared when the ids could not be read, so that their error is the one reported.
    Statement st = ok ? prepare(q, within, error) : Statement();
    ok = st != nullptr;
    size_t looked = 0;
    int64_t last = 0;
    bool stopped = false;
    ok = ok && step_rows(
                   st.get(), all ? nullptr : &ids, true,
                   [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls, bool in) {
                       last = id;
                       looked++;
                       return visit(id, kind, raw, falls, in);
                   },
                   [&](int64_t id) {
                       // A row that has gone still moves the place to go on from, or the next page
                       // would begin before it.
                       last = id;
                       return true;
                   },
                   stopped, error);
    // More may follow where the page stopped early or looked at all it may.
    const size_t seen = all ? looked : ids.size();
    // Forward goes on just after the last row, backward just below it. With a budget of 3, rows 5,
    // 6, 9 give 10 forward, and 9, 6, 5 give 5 backward.
    if (ok && seen > 0 && (stopped || seen == budget)) next = backward ? last : last + 1;
    // Freed before the commit, because a SELECT that was not run to its end would keep its read
    // open past it.
    st.reset();
    // Also reached when the page failed, so a transaction opened here does not stay open.
    if (own) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // A backward page that ends at the first row leaves nothing below.
    if (backward && next == 1) next = 0;
    return ok;
}

bool Reader::kinds(const Filter& filter, bool& twoport, bool& multiport, std::string& error) {
    twoport = multiport = false;
    for (db::Kind kind : {db::Kind::TwoPort, db::Kind::MultiPort}) {
        // A kind the filter leaves out is not looked for, and its answer stays false.
        if (!filter.any_kind && filter.kind != kind) continue;
        Filter one = filter;
        one.any_kind = false;
        one.kind = kind;
        bool& holds = kind == db::Kind::TwoPort ? twoport : multiport;
        std::string why;
        bool read;
        // The logs table can answer for whole logs alone; a time range or a min_id needs the
        // records themselves.
        if (version_ >= 5 && !one.since && !one.until && one.min_id == 0) {
            // Whole logs: the logs table says.
            const Statement st =
                prepare(Query(Query::From::Logs, "1").by_key().held_only().at_most(1), one, why);
            read = step(
                st,
                [&](sqlite3_stmt*) {
                    // Returns true even though one row is enough: step would take false for a
                    // failure, and the limit of 1 ends the reading anyway.
                    holds = true;
                    return true;
                },
                why);
        } else {
            // The first record the selection keeps, if any.
            read = rows(
                one,
                [&](int64_t, db::Kind, const uint8_t*, uint8_t) {
                    holds = true;
                    // Here false is the way to stop early: rows still reports success.
                    return false;
                },
                why);
        }
        if (!read) return named(false, why, error);
    }
    return true;
}

bool Reader::logs(const std::string& bridge, size_t max, std::vector<LogName>& out,
                  std::string& error) {
    // An empty bridge sets no condition, so the logs of every bridge are listed.
    Filter f;
    f.bridge = bridge;
    // The logs table names them all, without reading a record (version 5
    // on); before, the records do.
    const Query q = version_ >= 5 ? Query(Query::From::Logs, "l.kind, l.bridge, l.port")
                                        .by_key()
                                        .held_only()
                                        .ordered(Query::Order::ByLog)
                                        .at_most(max)
                                  : Query(Query::From::Records, "DISTINCT kind, bridge, port")
                                        .by_key()
                                        .ordered(Query::Order::ByLog)
                                        .at_most(max);
    out.clear();
    std::string why;
    const Statement st = prepare(q, f, why);
    const bool read = step(
        st,
        [&](sqlite3_stmt* row) {
            LogName l;
            // A log of an unknown kind is passed over without an error, though it has counted
            // towards max.
            if (!layout::kind_from_name(std::string(column_text(row, 0)), l.kind)) return true;
            l.bridge = column_text(row, 1);
            l.port = column_text(row, 2);
            out.push_back(std::move(l));
            return true;
        },
        why);
    return named(read, why, error);
}

// What the logs table keeps of each log: its count and newest row, each
// newest record read with it.
bool Reader::summaries(std::vector<LogSummary>& out, std::string& error) {
    std::string why;
    const Statement st = prepare(Query(Query::From::LogsNewest,
                                       "l.kind, l.bridge, l.port, l.records, r.id, r.kind, "
                                       "r.raw, r.falls")
                                     .held_only(),
                                 {}, why);
    const bool read = step(
        st,
        [&](sqlite3_stmt* row) {
            db::Kind kind;
            const int64_t id = sqlite3_column_int64(row, 4);
            // The log and its newest record each keep a kind. They have to agree, since the log's
            // kind decides the size and layout in which raw is read.
            if (!layout::kind_from_name(std::string(column_text(row, 0)), kind) ||
                column_text(row, 0) != column_text(row, 5)) {
                why = "record " + std::to_string(id) + " is not of its log's kind";
                return false;
            }
            const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(row, 6));
            if (!raw || sqlite3_column_bytes(row, 6) != int(layout::record_size(kind))) {
                why = "record " + std::to_string(id) + " is unreadable";
                return false;
            }
            LogSummary s{kind, std::string(column_text(row, 1)), std::string(column_text(row, 2)),
                         size_t(sqlite3_column_int64(row, 3)), db::record_from_bytes(kind, raw)};
            s.newest.falls = uint8_t(sqlite3_column_int(row, 7) & 3);
            out.push_back(std::move(s));
            return true;
        },
        why);
    return named(read, why, error);
}

bool Reader::summaries(const Index& index, std::vector<LogSummary>& out, std::string& error) {
    // A log of the batch only, or a time without records, has no newest row.
    std::vector<int64_t> ids;
    // The ids are in the order of index.logs, and each_id answers in the order it is given. at can
    // therefore follow along: for last rows 7, 0, 12 the ids are 7 and 12, and the second answer
    // skips the middle log.
    for (const Log& log : index.logs)
        if (log.last_row != 0) ids.push_back(log.last_row);
    size_t at = 0;  // the log of the next id
    std::string why;
    const bool read = each_id(
        ids,
        [&](int64_t id, bool found, db::Kind kind, const uint8_t* raw, uint8_t falls) {
            while (index.logs[at].last_row == 0) at++;
            const Log& log = index.logs[at++];
            // The index names this row as the log's newest, so a missing row is an error here and
            // not a record to pass over. The test also has to precede the use of raw, which is
            // null for it.
            if (!found || kind != log.kind) {
                why = "record " + std::to_string(id) + " is unreadable";
                return false;
            }
            LogSummary s{log.kind, log.bridge, log.port, log.held,
                         db::record_from_bytes(log.kind, raw)};
            s.newest.falls = falls;
            out.push_back(std::move(s));
            return true;
        },
        why);
    // A visitor that stops leaves each_id successful, so the failure shows only in why.
    return named(read && why.empty(), why, error);
}

// Copies out the raw bytes of the newest record of a kind on a bridge. Having none is not a
// failure: the result is true, found is false and out is left as it was.
bool Reader::newest_bytes(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out,
                          bool& found, std::string& error) {
    Filter f;
    f.any_kind = false;
    f.kind = kind;
    f.bridge = bridge;
    // From version 5 on the logs name each one's newest row.
    const Statement st =
        prepare(Query(version_ >= 5 ? Query::From::LogsNewest : Query::From::Records,
                      version_ >= 5 ? "r.raw" : "raw")
                    .by_key()
                    .ordered(Query::Order::Newest)
                    .at_most(1),
                f, error);
    found = false;
    bool misshapen = false;
    const bool read = step(
        st,
        [&](sqlite3_stmt* row) {
            const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(row, 0));
            const int size = sqlite3_column_bytes(row, 0);
            if (!raw || size != int(layout::record_size(kind))) {
                error = "the latest " + std::string(layout::kind_name(kind)) + " record of " +
                        bridge + " holds " + std::to_string(size) + " bytes";
                // Sets the flag and returns false in one go, to make step fail.
                return !(misshapen = true);
            }
            // Copied while the row is current, as raw does not outlive the statement.
            out.assign(raw, raw + size);
            found = true;
            return true;
        },
        error);
    // The message about a wrong size already names the record and the bridge, so only SQLite's own
    // errors get the prefix.
    if (!read && !misshapen) error = "cannot read the latest record of " + bridge + ": " + error;
    return read;
}

bool Reader::log_figures(const Filter& filter, std::vector<LogFigures>& out, std::string& error) {
    out.clear();
    std::string why;
    // The sums kept are those of whole logs, so a selection that cuts a log by time or by row
    // cannot be answered from them. It is refused with an error instead of being given figures
    // that are too large.
    if (version_ < 5 || filter.since || filter.until || filter.min_id > 0)
        return named(false, "this selection's figures are not kept", error);
    const Statement st = prepare(Query(Query::From::LogsEnds,
                                       "l.kind, l.bridge, l.port, l.records, l.forwarded, "
                                       "l.discarded, l.fallen, f.raw, r.raw")
                                     .by_key()
                                     .held_only(),
                                 filter, why);
    const bool read = step(
        st,
        [&](sqlite3_stmt* row) {
            LogFigures f;
            if (!layout::kind_from_name(std::string(column_text(row, 0)), f.kind)) {
                why = "a log of an unknown kind";
                return false;
            }
            const int size = int(layout::record_size(f.kind));
            const auto* first = static_cast<const uint8_t*>(sqlite3_column_blob(row, 7));
            const auto* last = static_cast<const uint8_t*>(sqlite3_column_blob(row, 8));
            // A missing row comes through the left joins as NULL, so this one test catches both a
            // lost record and one of the wrong size. The whole answer then fails, as the figures
            // need both ends of each log.
            if (!first || !last || sqlite3_column_bytes(row, 7) != size ||
                sqlite3_column_bytes(row, 8) != size) {
                why = "the first or last record of log " +
                      log_name(f.kind, std::string(column_text(row, 1)),
                               std::string(column_text(row, 2))) +
                      " is unreadable";
                return false;
            }
            // The texts are copied into the result here, since the views go with the row.
            f.bridge = column_text(row, 1);
            f.port = column_text(row, 2);
            f.records = uint64_t(sqlite3_column_int64(row, 3));
            f.forwarded = uint64_t(sqlite3_column_int64(row, 4));
            f.discarded = uint64_t(sqlite3_column_int64(row, 5));
            f.fallen = uint64_t(sqlite3_column_int64(row, 6));
            f.first = db::record_from_bytes(f.kind, first);
            f.last = db::record_from_bytes(f.kind, last);
            out.push_back(std::move(f));
            return true;
        },
        why);
    return named(read, why, error);
}

}  // namespace svc::sqlite
