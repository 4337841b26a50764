// The log index read from the file: each log's row, slots, times, sums and
// kept report from the logs and log_slots tables (or, for a file before
// version 5, worked out of every record), and each bridge's latest record.
#include "services/sqlite/index_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "services/record_layout.h"
#include "services/sqlite/reader.h"
#include "services/sqlite/sql_util.h"

namespace svc::sqlite {

using namespace sql;

namespace {

// The log_slots columns that a block is read from, and one block out of a
// row of them: its log's row in the logs table, its number and its slots.
// False, with error, when the row is no block of a known log.
constexpr const char* kSlotColumns = "log, block, ids";

bool read_block(sqlite3_stmt* st, const Index& index, uint32_t& at, SlotBlock& b,
                std::string& error) {
    const int64_t row = sqlite3_column_int64(st, 0), block = sqlite3_column_int64(st, 1);
    const auto it = index.at_row.find(row);
    const auto* ids = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
    if (it == index.at_row.end() || block < 0 || block >= kBlocks || !ids ||
        sqlite3_column_bytes(st, 2) != kBlockBytes) {
        error = "the slots of log " + std::to_string(row) + " (block " + std::to_string(block) +
                ") are damaged";
        return false;
    }
    at = it->second;
    b.number = uint16_t(block);
    b.from_bytes(ids);
    return true;
}

// Each bridge's latest record of a kind: that of the log with the most
// recently added row.
bool read_latest(Reader& reader, Index& index, bool& missing_row, std::string& error) {
    std::vector<int64_t> newest(index.latest.size(), 0);
    for (const Log& log : index.logs)
        newest[log.latest_entry] = std::max(newest[log.latest_entry], log.last_row);
    std::vector<int64_t> ids;
    std::vector<size_t> entries;
    for (size_t i = 0; i < newest.size(); i++)
        if (newest[i] != 0) {
            ids.push_back(newest[i]);
            entries.push_back(i);
        }
    size_t next = 0;
    const bool read = reader.each_id(
        ids,
        [&](int64_t id, bool found, db::Kind kind, const uint8_t* raw, uint8_t) {
            if (!found) {
                error = "record " + std::to_string(id) + " is missing";
                missing_row = true;
                return false;
            }
            index.latest[entries[next++]].assign(raw, raw + layout::record_size(kind));
            return true;
        },
        error);
    return read && !missing_row;
}

}  // namespace

bool read_index(sqlite3* db, Reader& reader, int version, Index& index, bool& missing_row,
                std::string& error) {
    missing_row = false;
    if (version < 5) return index_of_records(reader, version, index, error);
    // The logs, then their slots, then the bridges' latest records: of the
    // records themselves only those latest are read.
    const bool logs_read = Reader::step(
        reader.prepare(Query(Query::From::Logs,
                             "l.id, l.kind, l.bridge, l.port, l.newest, l.forwarded, "
                             "l.discarded, l.fallen, l.first_id"),
                       {}, error),
        [&](sqlite3_stmt* st) {
            db::Kind kind;
            if (!layout::kind_from_name(column_text(st, 1), kind)) {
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
    if (version >= 6 &&
        !Reader::step(
            reader.prepare(Query(Query::From::Logs,
                                 "l.id, l.kept, l.kept_handle, l.kept_time, l.kept_cont, "
                                 "l.capacity"),
                           {}, error),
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
    // The slots' table is no read of records: its own statement.
    const std::string slots_sql = std::string("SELECT ") + kSlotColumns + " FROM log_slots";
    sqlite3_stmt* slots = nullptr;
    if (sqlite3_prepare_v2(db, slots_sql.c_str(), -1, &slots, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(slots);
        return false;
    }
    const bool slots_read = Reader::step(
        Statement(slots),
        [&](sqlite3_stmt* st) {
            uint32_t at = 0;
            SlotBlock b;
            if (!read_block(st, index, at, b, error)) return false;
            Log& log = index.logs[at];
            for (int64_t id : b.ids) {
                if (id == 0) continue;
                log.held++;
                log.last_row = std::max(log.last_row, id);
            }
            log.slots.put(b);
            return true;
        },
        error);
    return slots_read && read_latest(reader, index, missing_row, error);
}

bool index_of_records(Reader& reader, int version, Index& index, std::string& error) {
    const bool ok = reader.records(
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
    if (version < 3) return true;  // no log times yet
    return Reader::step(
        reader.prepare(Query(Query::From::Logs, "l.kind, l.bridge, l.port, l.newest"), {}, error),
        [&](sqlite3_stmt* st) {
            db::Kind kind;
            if (!layout::kind_from_name(column_text(st, 0), kind)) return true;
            Log& log = index.logs[index.log(kind, column_text(st, 1), column_text(st, 2))];
            log.newest_time = sqlite3_column_int64(st, 3);
            log.timed = true;
            return true;
        },
        error);
}

}  // namespace svc::sqlite
