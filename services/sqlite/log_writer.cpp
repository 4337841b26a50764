// The store's writer: a batch written inside the store's transaction, its
// changes to the log index staged apart.
#include "services/sqlite/log_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

#include "services/record_layout.h"

namespace svc::sqlite {

void Stage::LogChange::add(const RecordSums& s) {
    forwarded += s.forwarded;
    discarded += s.discarded;
    fallen += s.fallen;
}

void Stage::LogChange::take(const RecordSums& s) {
    forwarded -= s.forwarded;
    discarded -= s.discarded;
    fallen -= s.fallen;
}

// Copies the index's block the first time the batch touches it, so later changes stay in the
// stage. The pointer returned lasts until the next block is added, as blocks may then move.
SlotBlock* Stage::LogChange::block(const Log& log, uint16_t number) {
    // A batch mostly fills one block after another: the last one first.
    if (!blocks.empty() && blocks.back().number == number) return &blocks.back();
    for (SlotBlock& b : blocks)
        if (b.number == number) return &b;
    SlotBlock& b = blocks.emplace_back();
    if (const SlotBlock* kept = log.slots.find(number)) b = *kept;
    // Needed for a block the index does not hold, which starts with number 0.
    b.number = number;
    return &b;
}

Stage::LogChange& Stage::change(const Index& index, uint32_t at) {
    // The place stored is the size before the append, which is where the new change lands.
    auto [it, added] = change_at.emplace(at, logs.size());
    if (!added) return logs[it->second];
    const Log& log = index.logs[at];
    LogChange& c = logs.emplace_back();
    // Copies just the counts, rows and sums; blocks stays empty until the batch touches one. The
    // reference returned is good until another log is added to the stage.
    static_cast<LogCounts&>(c) = log;
    c.at = at;
    return c;
}

void Stage::apply(Index& index) const {
    // The rows deleted are taken from the front of the list, so rows appended to it since the
    // write stay for the next batch.
    index.orphans.erase(
        index.orphans.begin(),
        index.orphans.begin() + std::ptrdiff_t(std::min(orphans, index.orphans.size())));
    for (const LogChange& c : logs) {
        Log& log = index.logs[c.at];
        // The rows differ where the batch gave the log its row in the logs table; it becomes
        // findable by that row only now, after the commit.
        if (log.row != c.row) index.at_row[c.row] = c.at;
        static_cast<LogCounts&>(log) = c;
        for (const SlotBlock& b : c.blocks) log.slots.put(b);
    }
}

bool Writer::prepare(sqlite3* db) {
    db_ = db;
    auto prepare = [&](const char* sql, sqlite3_stmt** st) {
        return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) ==
               SQLITE_OK;
    };
    // Stops at the first statement that fails and leaves the later ones null, which finalize
    // accepts.
    return series_.prepare(db_) &&
           prepare("INSERT INTO record_bytes (kind, raw, falls) VALUES (?1, ?2, ?3)", &insert_) &&
           prepare("INSERT OR REPLACE INTO log_slots (log, block, ids) VALUES (?1, ?2, ?3)",
                   &put_block_) &&
           prepare("DELETE FROM log_slots WHERE log = ?1 AND block = ?2", &drop_block_) &&
           prepare("DELETE FROM record_bytes WHERE id = ?1", &delete_) &&
           prepare("SELECT kind, raw, falls FROM record_bytes WHERE id = ?1", &replaced_) &&
           prepare("INSERT INTO logs (kind, bridge, port) VALUES (?1, ?2, ?3)", &new_log_) &&
           // A time only ever moves a log's newest forward.
           prepare(
               "UPDATE logs SET records = ?2, last_id = ?3, newest = CASE WHEN ?4 IS NULL "
               "THEN newest WHEN newest IS NULL OR newest < ?4 THEN ?4 ELSE newest END, "
               "forwarded = ?5, discarded = ?6, fallen = ?7, first_id = ?8 WHERE id = ?1",
               &set_log_) &&
           prepare(
               "UPDATE logs SET kept = ?2, kept_handle = ?3, kept_time = ?4, kept_cont = ?5, "
               "capacity = coalesce(?6, capacity) WHERE id = ?1",
               &set_kept_);
}

// Sets each statement to null once freed, so that a second call, such as the destructor's, does no
// harm.
void Writer::finalize() {
    for (sqlite3_stmt** st : {&insert_, &delete_, &replaced_, &put_block_, &drop_block_, &new_log_,
                              &set_log_, &set_kept_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
    series_.finalize();
}

// For statements that give no rows: anything but SQLITE_DONE is a failure. The result is kept
// before the reset, and clearing the bindings drops the pointers bound as SQLITE_STATIC before
// their buffers change.
bool Writer::step(sqlite3_stmt* st, std::string& error) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    return rc == SQLITE_DONE;
}

namespace {

std::string_view column_text(sqlite3_stmt* st, int col) {
    // The text is fetched before its length, as SQLite may convert the value first; a NULL column
    // gives an empty view.
    const unsigned char* t = sqlite3_column_text(st, col);
    return std::string_view(t ? reinterpret_cast<const char*>(t) : "",
                            size_t(sqlite3_column_bytes(st, col)));
}

}  // namespace

// Takes the traffic off before deleting, in one of three ways: from the slot's word when it is
// known, from the stored row when it is not, and not at all when change is null.
bool Writer::remove_row(int64_t id, uint64_t sums, Stage::LogChange* change, std::string& error) {
    int rc = SQLITE_DONE;
    RecordSums taken;
    if (change && !unpack_sums(sums, taken)) {
        // A row as the file held it when the index was read: its traffic
        // is worked out of it, with the falls kept beside it.  (Read apart:
        // a DELETE ... RETURNING costs more than the read and the delete.)
        sqlite3_stmt* st = replaced_;
        sqlite3_bind_int64(st, 1, id);
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            db::Kind kind;
            const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
            // A row with an unknown kind or the wrong size cannot be summed: nothing is taken off
            // for it, and it is still deleted below.
            if (layout::kind_from_name(std::string(column_text(st, 0)).c_str(), kind) && raw &&
                sqlite3_column_bytes(st, 1) == int(layout::record_size(kind)))
                change->take(record_sums(kind, raw, uint8_t(sqlite3_column_int(st, 2) & 3)));
            // Marks the read as successful, so that the delete goes ahead; a row that was not
            // found gives SQLITE_DONE by itself.
            rc = SQLITE_DONE;
        }
        // Comes after the sums are worked out, because raw points into memory the statement owns
        // until it is reset.
        sqlite3_reset(st);
    } else if (change) {
        change->take(taken);
    }
    if (rc == SQLITE_DONE) {
        sqlite3_bind_int64(delete_, 1, id);
        rc = sqlite3_step(delete_);
        sqlite3_reset(delete_);
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    return rc == SQLITE_DONE;
}

bool Writer::write(const Index& index, const std::vector<Pending>& pending, bool every_block,
                   Stage& stage, std::string& error) {
    // Starts from nothing, so a batch whose transaction was rolled back can be written again
    // without its earlier changes.
    stage.clear();
    for (int64_t id : index.orphans)
        if (!remove_row(id, kUnknownSums, nullptr, error)) return false;
    stage.orphans = index.orphans.size();
    // Each log the batch touches, once, in the order it is first named: its
    // row (made when it has none), then, once the records are written, its
    // slot blocks that changed, count, first and last rows, time and sums.
    auto name = [&](uint32_t at) -> Stage::LogChange* {
        // Asked before change() adds the entry. A log already staged has its row from this batch
        // or from the index.
        const bool known = stage.change_at.count(at) != 0;
        Stage::LogChange& c = stage.change(index, at);
        if (known || c.row != 0) return &c;
        const Log& log = index.logs[at];
        sqlite3_bind_text(new_log_, 1, layout::kind_name(log.kind), -1, SQLITE_STATIC);
        sqlite3_bind_text(new_log_, 2, log.bridge.data(), int(log.bridge.size()), SQLITE_STATIC);
        sqlite3_bind_text(new_log_, 3, log.port.data(), int(log.port.size()), SQLITE_STATIC);
        if (!step(new_log_, error)) return nullptr;
        // Read right after the insert, since the next insert on this connection changes it. Only
        // the stage takes the row: the index still says 0 if the batch is rolled back.
        c.row = sqlite3_last_insert_rowid(db_);
        return &c;
    };
    batch_.clear();
    for (const Pending& p : pending) {
        // Comes first in the loop, because the series are keyed by the log's row, which may be
        // made here.
        Stage::LogChange* c = name(p.log);
        if (!c) return false;
        if (!steps_.empty())
            batch_.add(c->row, p.kind, p.bytes.data(), p.falls, p.speeds.group, steps_);
        const Log& log = index.logs[p.log];
        sqlite3_bind_text(insert_, 1, layout::kind_name(p.kind), -1, SQLITE_STATIC);
        // The array has room for the larger kind, so the length bound is that of the record's own
        // kind.
        sqlite3_bind_blob(insert_, 2, p.bytes.data(), int(layout::record_size(p.kind)),
                          SQLITE_STATIC);
        sqlite3_bind_int(insert_, 3, p.falls);
        if (!step(insert_, error)) return false;
        const int64_t id = sqlite3_last_insert_rowid(db_);
        c->add(p.sums);
        SlotBlock* b = c->block(log, uint16_t(p.seq / kBlockSlots));
        const size_t i = p.seq % kBlockSlots;
        int64_t& slot = b->ids[i];
        if (slot != 0) {
            // Compared before the slot is overwritten. Where other rows remain, 0 stands until the
            // blocks have been gone through.
            if (slot == c->first_row) c->first_row = 0;  // worked out again below
            if (!remove_row(slot, b->sums[i], c, error)) return false;
        } else {
            c->held++;
        }
        slot = id;
        b->sums[i] = pack_sums(p.sums);
        c->last_row = id;
        // The log's only row is also its oldest, whether it is new or replaced the only one: held
        // stays 1 on a replacement, and first_row was just set to 0.
        if (c->first_row == 0 && c->held == 1) c->first_row = id;
    }
    if (!batch_.empty() && !series_.write(batch_, steps_, error)) return false;
    batch_.clear();
    // Logs with a new time or kept report but no record in the batch get a change too, so that the
    // loop below writes them.
    for (uint32_t at : index.dirty)
        if (!name(at)) return false;
    std::array<uint8_t, kBlockBytes> bytes;
    for (Stage::LogChange& c : stage.logs) {
        const Log& log = index.logs[c.at];
        // Asking for a block stages a copy of it, so blocks the batch did not touch are written as
        // well.
        if (every_block)
            for (const auto& held : log.slots.blocks()) c.block(log, held->number);
        std::sort(c.blocks.begin(), c.blocks.end(),
                  [](const SlotBlock& a, const SlotBlock& b) { return a.number < b.number; });
        for (SlotBlock& b : c.blocks) {
            // The records above changed ids without keeping least; the search for the oldest row
            // below and Slots::put after the commit both rely on it.
            b.find_least();
            const bool any = b.least != 0;
            // One buffer serves the blocks in turn: step clears the binding before the next block
            // overwrites it.
            if (any) b.to_bytes(bytes.data());
            sqlite3_stmt* st = any ? put_block_ : drop_block_;
            sqlite3_bind_int64(st, 1, c.row);
            sqlite3_bind_int64(st, 2, b.number);
            if (any) sqlite3_bind_blob(st, 3, bytes.data(), kBlockBytes, SQLITE_STATIC);
            if (!step(st, error)) return false;
        }
        // The oldest row replaced: the least of the blocks' least rows.
        if (c.first_row == 0) {
            // The staged copy stands in for the index's block. If the index's blocks have leasts
            // 10 and 140, and row 10 is replaced by 900 where 11 is next in its block, the answer
            // is 11.
            for (const auto& held : log.slots.blocks()) {
                const SlotBlock* staged = nullptr;
                for (const SlotBlock& b : c.blocks)
                    if (b.number == held->number) staged = &b;
                const int64_t least = staged ? staged->least : held->least;
                if (least != 0 && (c.first_row == 0 || least < c.first_row)) c.first_row = least;
            }
            // Covers blocks the batch created, which the index's list does not have.
            for (const SlotBlock& b : c.blocks)
                if (b.least != 0 && (c.first_row == 0 || b.least < c.first_row))
                    c.first_row = b.least;
        }
        sqlite3_bind_int64(set_log_, 1, c.row);
        sqlite3_bind_int64(set_log_, 2, int64_t(c.held));
        if (c.last_row != 0)
            sqlite3_bind_int64(set_log_, 3, c.last_row);
        else
            sqlite3_bind_null(set_log_, 3);
        // NULL leaves the stored newest time as it is.
        if (log.dirty)
            sqlite3_bind_int64(set_log_, 4, log.newest_time);
        else
            sqlite3_bind_null(set_log_, 4);
        sqlite3_bind_int64(set_log_, 5, int64_t(c.forwarded));
        sqlite3_bind_int64(set_log_, 6, int64_t(c.discarded));
        sqlite3_bind_int64(set_log_, 7, int64_t(c.fallen));
        if (c.first_row != 0)
            sqlite3_bind_int64(set_log_, 8, c.first_row);
        else
            sqlite3_bind_null(set_log_, 8);
        if (!step(set_log_, error)) return false;
        if (!log.dirty) continue;
        sqlite3_bind_int64(set_kept_, 1, c.row);
        // No kept report: NULL clears the four columns of an earlier one.
        if (log.kept.empty()) {
            for (int i = 2; i <= 5; i++) sqlite3_bind_null(set_kept_, i);
        } else {
            sqlite3_bind_blob(set_kept_, 2, log.kept.data(), int(log.kept.size()), SQLITE_STATIC);
            sqlite3_bind_int64(set_kept_, 3, log.kept_handle);
            sqlite3_bind_int64(set_kept_, 4, log.kept_time);
            sqlite3_bind_int64(set_kept_, 5, log.kept_cont);
        }
        // A limit that is not known is bound as NULL, which keeps the stored capacity.
        if (log.capacity)
            sqlite3_bind_int64(set_kept_, 6, log.capacity);
        else
            sqlite3_bind_null(set_kept_, 6);
        if (!step(set_kept_, error)) return false;
    }
    return true;
}

}  // namespace svc::sqlite
