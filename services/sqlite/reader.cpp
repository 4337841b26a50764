// The store's reader: selections of records, pages of them, and what the
// logs table keeps of each log.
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

// The record of a row whose first columns are id, kind and raw; false, with
// error saying why, when the row holds no record.
bool row_record(sqlite3_stmt* st, int64_t& id, db::Kind& kind, const uint8_t*& raw,
                std::string& error) {
    id = sqlite3_column_int64(st, 0);
    const char* kind_text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (!kind_text || !layout::kind_from_name(kind_text, kind)) {
        error = "record " + std::to_string(id) + " has an unknown kind";
        return false;
    }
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

sqlite3_stmt* Reader::select(const Filter& filter, const std::string& columns,
                                  const char* tail, std::string& error, bool by_id) {
    // Every version has the columns kind, bridge, port and raw (a table in
    // version 1, the view since); seconds is worked out of raw, as the views
    // do.  Only the parts of the filter that are on are written, so that
    // SQLite finds a bridge's or a port's records by the index (version 5
    // on).
    const std::string seconds = schema::seconds_sql();
    // The row bound is kept out of SQLite's choice of index ("+id"): the
    // logs' index narrows a selection far more.
    // A selection of every log reads the records' table alone (from
    // version 5 on the view joins each record with its log).
    // With by_id (version 5 on), one record: the one whose id is bound to
    // ?8, if the time bounds keep it.
    const bool every_log = filter.any_kind && filter.bridge.empty() && filter.port.empty();
    std::string sql = "SELECT " + columns + " FROM " +
                      ((every_log || by_id) && version_ >= 5 ? "record_bytes" : "records") +
                      (by_id ? " WHERE id = ?8" : " WHERE +id >= ?6");
    if (!by_id) sql += log_key_sql(filter, "");
    const std::string unix_time = seconds + " - " + std::to_string(layout::kRecordEpochAhead);
    if (filter.since) sql += " AND " + unix_time + " >= ?4";
    if (filter.until) sql += " AND " + unix_time + " <= ?5";
    sql += std::string(" ") + tail;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return nullptr;
    }
    if (!by_id) bind_log_key(st, filter);
    if (filter.since) sqlite3_bind_int64(st, 4, *filter.since);
    if (filter.until) sqlite3_bind_int64(st, 5, *filter.until);
    if (!by_id) sqlite3_bind_int64(st, 6, filter.min_id);
    return st;
}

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

bool Reader::rows(
    const Filter& filter,
    const std::function<bool(int64_t, db::Kind, const uint8_t*, uint8_t)>& visit,
    std::string& error) {
    // Files before version 4 keep no verdicts: they are decided here, at
    // the default speed, as the upgrade would.
    const bool kept = version_ >= 4;
    const char* columns = kept ? "id, kind, raw, falls" : "id, kind, raw";
    // The record of a row of (id, kind, raw[, falls]) to visit; false when
    // the row is no record (ok false, error says why) or visit stops.
    bool ok = true;
    auto take = [&](sqlite3_stmt* st) {
        int64_t id;
        db::Kind kind;
        const uint8_t* raw;
        if (!row_record(st, id, kind, raw, error)) return ok = false;
        const uint8_t falls =
            kept ? uint8_t(sqlite3_column_int(st, 3) & 3) : falls::record_falls(kind, raw, {});
        return visit(id, kind, raw, falls);
    };
    const bool every_log = filter.any_kind && filter.bridge.empty() && filter.port.empty();
    if (version_ >= 5 && every_log && (filter.since || filter.until)) {
        // A time range of every log has no index: the file is gone through
        // a page at a time, up to the newest row it held at the start.
        bool read = false;
        const int64_t end = query_int(db_, "SELECT coalesce(max(id), 0) FROM record_bytes", read);
        if (!read) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        bool stopped = false;
        for (int64_t from = filter.min_id; !stopped;) {
            int64_t next = 0;
            if (!page(
                    filter, from, kScanPage, false,
                    [&](int64_t id, db::Kind kind, const uint8_t* raw, uint8_t falls, bool in) {
                        stopped = id > end || (in && !visit(id, kind, raw, falls));
                        return !stopped;
                    },
                    next, error))
                return false;
            if (next == 0) break;
            from = next;
        }
        return true;
    }
    if (version_ < 5 || every_log) {
        // One pass in order of addition.
        sqlite3_stmt* st = select(filter, columns, "ORDER BY id", error);
        if (!st) return false;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            if (!take(st)) break;
        if (ok && rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            ok = false;
        }
        sqlite3_finalize(st);
        return ok;
    }
    // From version 5 on, the selected logs' row ids come from their slots,
    // in order, and each record is read by its id (the time bounds tested
    // on it): a page of a long answer (min_id) reads only its own rows.
    // One read transaction for all of them: a statement run on its own
    // would take the file's locks and look at it again for every record.
    const bool own = sqlite3_get_autocommit(db_) != 0;
    if (own && !exec(db_, "BEGIN", error)) return false;
    std::vector<int64_t> ids;
    ok = selected_ids(filter, ids, error);
    sqlite3_stmt* st = ok ? select(filter, columns, "", error, true) : nullptr;
    ok = st != nullptr;
    for (size_t i = 0; ok && i < ids.size(); i++) {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 8, ids[i]);
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            if (!take(st)) break;
        } else if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            ok = false;
        }
    }
    sqlite3_finalize(st);
    if (own) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
}

bool Reader::selected_ids(const Filter& filter, std::vector<int64_t>& ids,
                               std::string& error) {
    std::vector<int64_t> log_rows;
    if (!selected_logs(filter, log_rows, error)) return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT ids FROM log_slots WHERE log = ?1", -1, &st, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    int rc = SQLITE_DONE;
    for (int64_t row : log_rows) {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, row);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
            if (!blob || sqlite3_column_bytes(st, 0) != kBlockBytes) continue;
            for (size_t i = 0; i < kBlockSlots; i++) {
                const int64_t id = int64_t(get_le64(blob + 8 * i));
                if (id != 0 && id >= filter.min_id) ids.push_back(id);
            }
        }
        if (rc != SQLITE_DONE) break;
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    std::sort(ids.begin(), ids.end());
    return rc == SQLITE_DONE;
}

bool Reader::selected_logs(const Filter& filter, std::vector<int64_t>& log_rows,
                          std::string& error) {
    const std::string sql = "SELECT id FROM logs WHERE 1" + log_key_sql(filter, "");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return false;
    }
    bind_log_key(st, filter);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) log_rows.push_back(sqlite3_column_int64(st, 0));
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

bool Reader::first_of_last(const Filter& filter, uint64_t n, int64_t& min_id,
                                std::string& error) {
    std::string why;
    min_id = 0;
    if (n == 0) return true;
    const bool every_log = filter.any_kind && filter.bridge.empty() && filter.port.empty();
    if (version_ >= 5 && !every_log && !filter.since && !filter.until) {
        // The selected logs' ids from their slots: the last n of them.
        std::vector<int64_t> ids;
        if (!selected_ids(filter, ids, why)) {
            error = in_database(path_, why);
            return false;
        }
        if (!ids.empty()) min_id = ids[ids.size() > n ? ids.size() - n : 0];
        return true;
    }
    if (version_ >= 5) {
        // A time range, or every log: newest first, a page at a time.  The
        // filter is copied: min_id may be its own min_id.
        const Filter f = filter;
        uint64_t wanted = n;
        int64_t below = 0, first = 0;
        do {
            if (!last_rows_page(f, kScanPage, wanted, first, below, error)) return false;
        } while (wanted > 0 && below != 0);
        min_id = first;
        return true;
    }
    const std::string tail = "ORDER BY id DESC LIMIT " + std::to_string(n);
    sqlite3_stmt* st = select(filter, "id", tail.c_str(), why);
    if (st) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) min_id = sqlite3_column_int64(st, 0);
        if (rc != SQLITE_DONE) why = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (rc == SQLITE_DONE) return true;
    }
    error = in_database(path_, why);
    return false;
}

bool Reader::newest_row(const Filter& filter, int64_t& id, std::string& error) {
    Filter logs = filter;
    logs.since.reset();
    logs.until.reset();
    logs.min_id = 0;
    return first_of_last(logs, 1, id, error);
}

bool Reader::each_row_page(const Filter& filter, size_t budget,
                                const std::function<bool(int64_t, const db::Record&)>& visit,
                                int64_t& next, std::string& error) {
    next = 0;
    std::string why;
    bool read;
    if (version_ < 5) {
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
                if (!kept) return true;
                db::Record r = db::record_from_bytes(kind, raw);
                r.falls = falls;
                return visit(id, r);
            },
            next, why);
    }
    if (read) return true;
    error = in_database(path_, why);
    return false;
}

bool Reader::last_rows_page(const Filter& filter, size_t budget, uint64_t& wanted,
                                 int64_t& min_id, int64_t& below, std::string& error) {
    if (wanted == 0) return true;
    std::string why;
    bool read;
    if (version_ < 5) {
        // One read of the whole selection, as such files always were.
        Filter under = filter;
        read = first_of_last(under, wanted, min_id, error);
        wanted = 0;
        below = 0;
        return read;
    }
    read = page(
        filter, below, budget, true,
        [&](int64_t id, db::Kind, const uint8_t*, uint8_t, bool kept) {
            if (!kept) return true;
            min_id = id;
            return --wanted > 0;
        },
        below, why);
    if (read) return true;
    error = in_database(path_, why);
    return false;
}

bool Reader::page(
    const Filter& filter, int64_t from, size_t budget, bool backward,
    const std::function<bool(int64_t, db::Kind, const uint8_t*, uint8_t, bool)>& visit,
    int64_t& next, std::string& error) {
    next = 0;
    budget = std::max<size_t>(budget, 1);
    const std::string seconds = schema::seconds_sql();
    std::string kept = "1";
    const std::string unix_time = seconds + " - " + std::to_string(layout::kRecordEpochAhead);
    if (filter.since) kept += " AND " + unix_time + " >= ?4";
    if (filter.until) kept += " AND " + unix_time + " <= ?5";
    std::string sql = "SELECT id, kind, raw, falls, " + kept + " FROM record_bytes WHERE ";
    const bool every_log = filter.any_kind && filter.bridge.empty() && filter.port.empty();
    const int64_t lower = backward ? filter.min_id : std::max(filter.min_id, from);
    const int64_t upper = backward && from > 0 ? from : INT64_MAX;  // below this
    const bool own = sqlite3_get_autocommit(db_) != 0;
    if (own && !exec(db_, "BEGIN", error)) return false;
    // Every log: the rows in order of id.  Selected logs: the ids their
    // slots hold, each row read by its id.
    std::vector<int64_t> ids;
    bool ok = true;
    if (every_log) {
        sql += std::string("id >= ?6 AND id < ?7 ORDER BY id") + (backward ? " DESC" : "") +
               " LIMIT " + std::to_string(budget);
    } else {
        Filter logs = filter;
        logs.min_id = lower;
        ok = selected_ids(logs, ids, error);
        const auto end = std::lower_bound(ids.begin(), ids.end(), upper);
        ids.erase(end, ids.end());
        if (backward) {
            if (ids.size() > budget) ids.erase(ids.begin(), ids.end() - std::ptrdiff_t(budget));
            std::reverse(ids.begin(), ids.end());
        } else if (ids.size() > budget) {
            ids.resize(budget);
        }
        sql += "id = ?8";
    }
    sqlite3_stmt* st = nullptr;
    if (ok && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        ok = false;
    }
    if (ok) {
        if (filter.since) sqlite3_bind_int64(st, 4, *filter.since);
        if (filter.until) sqlite3_bind_int64(st, 5, *filter.until);
        sqlite3_bind_int64(st, 6, lower);
        sqlite3_bind_int64(st, 7, upper);
    }
    size_t looked = 0;
    int64_t last = 0;
    bool stopped = false;
    // A row taken: false when it is no record (ok false) or visit stops.
    auto take = [&]() {
        int64_t id;
        db::Kind kind;
        const uint8_t* raw;
        if (!row_record(st, id, kind, raw, error)) return ok = false;
        last = id;
        looked++;
        if (visit(id, kind, raw, uint8_t(sqlite3_column_int(st, 3) & 3),
                  sqlite3_column_int(st, 4) != 0))
            return true;
        stopped = true;
        return false;
    };
    if (ok && every_log) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            if (!take()) break;
        if (ok && rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            ok = false;
        }
        if (ok && (stopped || looked == budget)) next = backward ? last : last + 1;
    } else if (ok) {
        for (size_t i = 0; ok && !stopped && i < ids.size(); i++) {
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 8, ids[i]);
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                take();
            } else if (rc != SQLITE_DONE) {  // DONE: the row was replaced meanwhile
                error = sqlite3_errmsg(db_);
                ok = false;
            }
            last = ids[i];
        }
        if (ok && !ids.empty() && (stopped || ids.size() == budget))
            next = backward ? last : last + 1;
    }
    sqlite3_finalize(st);
    if (own) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // A backward page that ends at the first row leaves nothing below.
    if (backward && next == 1) next = 0;
    return ok;
}

bool Reader::kinds(const Filter& filter, bool& twoport, bool& multiport, std::string& error) {
    twoport = multiport = false;
    for (db::Kind kind : {db::Kind::TwoPort, db::Kind::MultiPort}) {
        if (!filter.any_kind && filter.kind != kind) continue;
        Filter one = filter;
        one.any_kind = false;
        one.kind = kind;
        bool& holds = kind == db::Kind::TwoPort ? twoport : multiport;
        std::string why;
        if (version_ >= 5 && !one.since && !one.until && one.min_id == 0) {
            // Whole logs: the logs table says.
            const std::string sql =
                "SELECT 1 FROM logs WHERE records > 0" + log_key_sql(one, "") + " LIMIT 1";
            sqlite3_stmt* st = nullptr;
            int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
            if (rc == SQLITE_OK) {
                bind_log_key(st, one);
                rc = sqlite3_step(st);
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) why = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            if (!why.empty()) {
                error = in_database(path_, why);
                return false;
            }
            holds = rc == SQLITE_ROW;
            continue;
        }
        if (version_ >= 5) {
            // A time range: the first record it keeps, if any.
            if (!rows(
                    one,
                    [&](int64_t, db::Kind, const uint8_t*, uint8_t) {
                        holds = true;
                        return false;
                    },
                    why)) {
                error = in_database(path_, why);
                return false;
            }
            continue;
        }
        sqlite3_stmt* st = select(one, "1", "LIMIT 1", why);
        const int rc = st ? sqlite3_step(st) : SQLITE_ERROR;
        if (st && rc != SQLITE_ROW && rc != SQLITE_DONE) why = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            error = in_database(path_, why);
            return false;
        }
        holds = rc == SQLITE_ROW;
    }
    return true;
}

bool Reader::logs(const std::string& bridge, size_t max, std::vector<LogName>& out,
                       std::string& error) {
    Filter f;
    f.bridge = bridge;
    const std::string tail = "ORDER BY bridge, kind DESC, port LIMIT " + std::to_string(max);
    std::string why;
    sqlite3_stmt* st = nullptr;
    if (version_ >= 5) {
        // The logs table names them all, without reading a record.
        const std::string sql =
            std::string("SELECT kind, bridge, port FROM logs WHERE records > 0") +
            (bridge.empty() ? "" : " AND bridge = ?2") + " " + tail;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            why = sqlite3_errmsg(db_);
            sqlite3_finalize(st);
            st = nullptr;
        } else if (!bridge.empty()) {
            sqlite3_bind_text(st, 2, bridge.data(), int(bridge.size()), SQLITE_TRANSIENT);
        }
    } else {
        st = select(f, "DISTINCT kind, bridge, port", tail.c_str(), why);
    }
    out.clear();
    int rc = SQLITE_ERROR;
    if (st) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            auto text = [&](int col) {
                const unsigned char* t = sqlite3_column_text(st, col);
                return std::string(t ? reinterpret_cast<const char*>(t) : "",
                                   size_t(sqlite3_column_bytes(st, col)));
            };
            LogName l;
            if (!layout::kind_from_name(text(0), l.kind)) continue;
            l.bridge = text(1);
            l.port = text(2);
            out.push_back(std::move(l));
        }
        if (rc != SQLITE_DONE) why = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }
    if (rc == SQLITE_DONE) return true;
    error = in_database(path_, why);
    return false;
}

// What the logs table keeps of each log: its count and newest row, each
// newest record read by its row id.
bool Reader::summaries(std::vector<LogSummary>& out, std::string& error) {
    std::string why;
    const bool ok = each_result(
        db_,
        "SELECT l.kind, l.bridge, l.port, l.records, r.id, r.kind, r.raw, r.falls FROM logs AS l "
        "JOIN record_bytes AS r ON r.id = l.last_id WHERE l.records > 0",
        [&](sqlite3_stmt* st) {
            db::Kind kind;
            const int64_t id = sqlite3_column_int64(st, 4);
            if (!layout::kind_from_name(std::string(column_text(st, 0)).c_str(), kind) ||
                column_text(st, 0) != column_text(st, 5)) {
                why = "record " + std::to_string(id) + " is not of its log's kind";
                return false;
            }
            const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 6));
            if (!raw || sqlite3_column_bytes(st, 6) != int(layout::record_size(kind))) {
                why = "record " + std::to_string(id) + " is unreadable";
                return false;
            }
            LogSummary s{kind, std::string(column_text(st, 1)), std::string(column_text(st, 2)),
                         size_t(sqlite3_column_int64(st, 3)), db::record_from_bytes(kind, raw)};
            s.newest.falls = uint8_t(sqlite3_column_int(st, 7) & 3);
            out.push_back(std::move(s));
            return true;
        },
        why);
    if (!ok) error = in_database(path_, why);
    return ok;
}

bool Reader::log_figures(const Filter& filter, std::vector<LogFigures>& out,
                              std::string& error) {
    out.clear();
    std::string sql =
        "SELECT l.kind, l.bridge, l.port, l.records, l.forwarded, l.discarded, l.fallen, "
        "(SELECT raw FROM record_bytes WHERE id = l.first_id), (SELECT raw FROM record_bytes "
        "WHERE id = l.last_id) FROM logs AS l WHERE l.records > 0" +
        log_key_sql(filter, "l.");
    sqlite3_stmt* st = nullptr;
    std::string why;
    if (version_ < 5 || filter.since || filter.until || filter.min_id > 0) {
        why = "this selection's figures are not kept";
    } else if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db_);
    } else {
        bind_log_key(st, filter);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            LogFigures f;
            if (!layout::kind_from_name(std::string(column_text(st, 0)).c_str(), f.kind)) {
                why = "a log of an unknown kind";
                break;
            }
            const int size = int(layout::record_size(f.kind));
            const auto* first = static_cast<const uint8_t*>(sqlite3_column_blob(st, 7));
            const auto* last = static_cast<const uint8_t*>(sqlite3_column_blob(st, 8));
            if (!first || !last || sqlite3_column_bytes(st, 7) != size ||
                sqlite3_column_bytes(st, 8) != size) {
                why = "the first or last record of log " +
                      log_name(f.kind, std::string(column_text(st, 1)),
                               std::string(column_text(st, 2))) +
                      " is unreadable";
                break;
            }
            f.bridge = column_text(st, 1);
            f.port = column_text(st, 2);
            f.records = uint64_t(sqlite3_column_int64(st, 3));
            f.forwarded = uint64_t(sqlite3_column_int64(st, 4));
            f.discarded = uint64_t(sqlite3_column_int64(st, 5));
            f.fallen = uint64_t(sqlite3_column_int64(st, 6));
            f.first = db::record_from_bytes(f.kind, first);
            f.last = db::record_from_bytes(f.kind, last);
            out.push_back(std::move(f));
        }
        if (why.empty() && rc != SQLITE_DONE) why = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }
    if (why.empty()) return true;
    error = in_database(path_, why);
    return false;
}

}  // namespace svc::sqlite
