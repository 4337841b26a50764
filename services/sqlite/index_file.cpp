// The log index read from the file: each log's row, slots, times, sums and
// kept report from the logs and log_slots tables (or, for a file before
// version 5, worked out of every record), each bridge's latest record, and
// the batch laid over them; read again whenever another program wrote.
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "services/record_layout.h"
#include "services/sqlite/sql_util.h"
#include "services/sqlite/sqlite_store.h"

namespace svc::sqlite {

using namespace sql;

bool SqliteStore::read_index(Index& index, std::string& error) {
    if (version_ < 5) return read_slots_of_records(index, error);
    // The logs, then their slots, then the bridges' latest records: of the
    // records themselves only those latest are read.
    const bool logs_read = each_result(
        db_,
        "SELECT id, kind, bridge, port, newest, forwarded, discarded, fallen, first_id FROM logs",
        [&](sqlite3_stmt* st) {
            db::Kind kind;
            if (!layout::kind_from_name(std::string(column_text(st, 1)).c_str(), kind)) {
                error =
                    "log " + std::to_string(sqlite3_column_int64(st, 0)) + " has an unknown kind";
                return false;
            }
            const uint32_t at = index.log(kind, column_text(st, 2), column_text(st, 3));
            Log& log = index.logs[at];
            log.row = sqlite3_column_int64(st, 0);
            index.at_row[log.row] = at;
            if (sqlite3_column_type(st, 4) != SQLITE_NULL) {
                log.newest_time = sqlite3_column_int64(st, 4);
                log.timed = true;
            }
            log.forwarded = uint64_t(sqlite3_column_int64(st, 5));
            log.discarded = uint64_t(sqlite3_column_int64(st, 6));
            log.fallen = uint64_t(sqlite3_column_int64(st, 7));
            log.first_row = sqlite3_column_int64(st, 8);
            return true;
        },
        error);
    if (!logs_read) return false;
    // Version 6 on: each log's kept report and its limit.
    if (version_ >= 6 &&
        !each_result(
            db_, "SELECT id, kept, kept_handle, kept_time, kept_cont, capacity FROM logs",
            [&](sqlite3_stmt* st) {
                auto it = index.at_row.find(sqlite3_column_int64(st, 0));
                if (it == index.at_row.end()) return true;
                Log& log = index.logs[it->second];
                log.capacity = uint32_t(sqlite3_column_int64(st, 5));
                const auto* kept = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
                const int size = sqlite3_column_bytes(st, 1);
                if (!kept || size <= 0) return true;
                log.kept.assign(kept, kept + size);
                log.kept_handle = uint32_t(sqlite3_column_int64(st, 2));
                log.kept_time = sqlite3_column_int64(st, 3);
                log.kept_cont = uint16_t(sqlite3_column_int64(st, 4));
                return true;
            },
            error))
        return false;
    const bool slots_read = each_result(
        db_, "SELECT log, block, ids FROM log_slots",
        [&](sqlite3_stmt* st) {
            const int64_t row = sqlite3_column_int64(st, 0), block = sqlite3_column_int64(st, 1);
            auto it = index.at_row.find(row);
            const auto* ids = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
            if (it == index.at_row.end() || block < 0 || block >= kBlocks || !ids ||
                sqlite3_column_bytes(st, 2) != kBlockBytes) {
                error = "the slots of log " + std::to_string(row) + " (block " +
                        std::to_string(block) + ") are damaged";
                return false;
            }
            Log& log = index.logs[it->second];
            SlotBlock b;
            b.number = uint16_t(block);
            b.from_bytes(ids);
            for (int64_t id : b.ids) {
                if (id == 0) continue;
                log.held++;
                log.last_row = std::max(log.last_row, id);
            }
            log.slots.put(b);
            return true;
        },
        error);
    return slots_read && read_latest(index, error);
}

// Each bridge's latest record of a kind: that of the log with the most
// recently added row.
bool SqliteStore::read_latest(Index& index, std::string& error) {
    std::vector<int64_t> newest(index.latest.size(), 0);
    for (const Log& log : index.logs)
        newest[log.latest_entry] = std::max(newest[log.latest_entry], log.last_row);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT kind, raw FROM record_bytes WHERE id = ?1", -1, &st,
                           nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < newest.size() && ok; i++) {
        if (newest[i] == 0) continue;
        sqlite3_bind_int64(st, 1, newest[i]);
        const int rc = sqlite3_step(st);
        db::Kind kind;
        if (rc != SQLITE_ROW) {
            error = rc == SQLITE_DONE ? "record " + std::to_string(newest[i]) + " is missing"
                                      : std::string(sqlite3_errmsg(db_));
            missing_row_ = rc == SQLITE_DONE;
            ok = false;
        } else if (!layout::kind_from_name(std::string(column_text(st, 0)).c_str(), kind)) {
            error = "record " + std::to_string(newest[i]) + " has an unknown kind";
            ok = false;
        } else {
            const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
            const int size = sqlite3_column_bytes(st, 1);
            if (!raw || size != int(layout::record_size(kind))) {
                error = "record " + std::to_string(newest[i]) + " holds " + std::to_string(size) +
                        " bytes, a " + layout::kind_name(kind) + " record has " +
                        std::to_string(layout::record_size(kind));
                ok = false;
            } else {
                index.latest[i].assign(raw, raw + size);
            }
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok;
}

// Files before version 5 keep no slots: every record is read (by a reader
// of such a file, and by the upgrade, which writes the slots from this).
bool SqliteStore::read_slots_of_records(Index& index, std::string& error) {
    const bool ok = reader_.records(
        Filter{},
        [&](int64_t id, const db::Record& r) {
            Log& log = index.logs[index.log(r.kind, r.bridge, r.port)];
            // The scan goes in order of addition, so a slot seen twice keeps
            // the later row.
            if (const int64_t old = log.slots.set(r.seq, id))
                index.orphans.push_back(old);
            else
                log.held++;
            log.last_row = id;
            index.latest[log.latest_entry] = r.bytes;
            return true;
        },
        error);
    if (!ok) return false;
    if (version_ < 3) return true;  // no log times yet
    return each_result(
        db_, "SELECT kind, bridge, port, newest FROM logs",
        [&](sqlite3_stmt* st) {
            db::Kind kind;
            if (!layout::kind_from_name(std::string(column_text(st, 0)).c_str(), kind)) return true;
            Log& log = index.logs[index.log(kind, column_text(st, 1), column_text(st, 2))];
            log.newest_time = sqlite3_column_int64(st, 3);
            log.timed = true;
            return true;
        },
        error);
}

// The batch on top of what the file holds: each record its bridge's latest,
// each report time its log's newest.
void SqliteStore::lay_pending(Index& index) {
    for (Pending& p : pending_) {
        const db::RecordKey key = db::record_key(p.kind, p.bytes.data());
        p.log = index.log(p.kind, key.bridge, key.port);
        const size_t size = db::record_size(p.kind);
        index.latest[index.logs[p.log].latest_entry].assign(p.bytes.data(), p.bytes.data() + size);
    }
}

bool SqliteStore::refresh(std::string& error) {
    sqlite3_stmt* st = data_version_stmt_;
    sqlite3_reset(st);
    if (sqlite3_step(st) != SQLITE_ROW) {
        error = sqlite3_errmsg(db_);
        sqlite3_reset(st);
        return false;
    }
    const int64_t version = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (version == data_version_ && indexed_) return true;

    // Another program wrote to the file (or this is the first look): read
    // every log slot, each bridge's latest record and the log times afresh.
    Index fresh;
    if (!read_index(fresh, error)) return false;
    // What this run knows beyond the file: its batch, the times of its
    // batch's reports, which logs it has named already, and the traffic of
    // the rows it knows.
    lay_pending(fresh);
    for (const Log& old : index_.logs) {
        Log& log = fresh.logs[fresh.log(old.kind, old.bridge, old.port)];
        // The rows still in their slots keep the traffic known of them.
        log.slots.keep_sums(old.slots);
        if (old.dirty && (!log.timed || old.newest_time > log.newest_time)) {
            log.newest_time = old.newest_time;
            log.timed = true;
        }
        if (old.dirty) {
            log.kept = old.kept;
            log.kept_handle = old.kept_handle;
            log.kept_time = old.kept_time;
            log.kept_cont = old.kept_cont;
            if (old.capacity) log.capacity = old.capacity;
            log.dirty = true;
            fresh.dirty.push_back(fresh.log(old.kind, old.bridge, old.port));
        }
    }
    index_ = std::move(fresh);
    data_version_ = version;
    indexed_ = true;
    return true;
}

}  // namespace svc::sqlite
