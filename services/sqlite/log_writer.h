// The store's writer: writes a batch (its records, the rows their slots
// give up, the logs it touches, their times and kept reports) inside the
// transaction the store opened, and stages what the batch changes in the
// log index apart from it.  The store hands the stage to the index only once
// the transaction committed; when it did not, the index is as before and the
// same batch can be written again.
#ifndef PNPFN_SERVICES_SQLITE_LOG_WRITER_H
#define PNPFN_SERVICES_SQLITE_LOG_WRITER_H

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/counter_fall.h"
#include "services/perfdb.h"
#include "services/sqlite/log_index.h"
#include "services/sqlite/series.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svc::sqlite {

// A record of the batch, not yet in the file, with the verdict it was
// handed: its falls and what it adds to its log's sums.
struct Pending {
    db::Kind kind;
    uint16_t seq;
    uint8_t falls;
    uint32_t log;  // its place in the index
    RecordSums sums;
    falls::Speeds speeds;  // the media speeds it was judged at
    std::array<uint8_t, db::kMultiPortRecordSize> bytes;
};

// What a written batch changes in the index, kept apart until its commit.
struct Stage {
    // The log's figures after the batch (its row made by the batch when new).
    struct LogChange : LogCounts {
        uint32_t at = 0;  // the log's place in the index
        // A record's traffic added to the sums, or taken off them.  They are
        // unsigned: taking off what was added leaves them exact.
        void add(const RecordSums& s);
        void take(const RecordSums& s);
        std::vector<SlotBlock> blocks;  // the blocks the batch changed, as they are after it
        SlotBlock* block(const Log& log, uint16_t number);
    };
    std::vector<LogChange> logs;
    std::unordered_map<uint32_t, size_t> change_at;  // by the log's place
    size_t orphans = 0;                              // the index's orphans it deleted

    // The log's change, begun from what the index holds.
    LogChange& change(const Index& index, uint32_t at);
    // The index as the file holds it after the commit.
    void apply(Index& index) const;
    void clear() {
        logs.clear();
        change_at.clear();
        orphans = 0;
    }
};

class Writer {
public:
    Writer() = default;
    ~Writer() { finalize(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The writer's statements, once the file's tables are there; false with
    // SQLite's message in db's errmsg.
    bool prepare(sqlite3* db);
    bool prepared() const { return insert_ != nullptr; }
    void finalize();
    // The steps of the consolidated series that each batch adds to.
    void set_steps(std::vector<HistoryStep> steps) { steps_ = std::move(steps); }
    const std::vector<HistoryStep>& steps() const { return steps_; }
    SeriesWriter& series() { return series_; }

    // Inside the open transaction: deletes the index's orphans, writes every
    // record of pending (a record under a number its log holds replaces that
    // row; what a replaced record added to the series stays there), adds
    // pending to the series at every step, then each log that pending or the index's dirty list
    // names: its count, first and last rows, sums, changed slot blocks, and for a dirty log its
    // newest time and kept report.  every_block: every block of every log named is written, as the
    // upgrade lays them out.  The index is left as it is; stage says what changed.  False with
    // SQLite's message: the caller rolls back.
    bool write(const Index& index, const std::vector<Pending>& pending, bool every_block,
               Stage& stage, std::string& error);

private:
    // Deletes a row, taking its traffic (sums, as its slot keeps it) off the
    // sums of change (null when it is in no log's slot).  A row whose
    // traffic the slot does not know is read first.
    bool remove_row(int64_t id, uint64_t sums, Stage::LogChange* change, std::string& error);
    bool step(sqlite3_stmt* st, std::string& error);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* replaced_ = nullptr;  // a row whose traffic its slot does not know
    sqlite3_stmt* put_block_ = nullptr;
    sqlite3_stmt* drop_block_ = nullptr;
    sqlite3_stmt* set_log_ = nullptr;
    sqlite3_stmt* set_kept_ = nullptr;
    sqlite3_stmt* new_log_ = nullptr;
    SeriesWriter series_;
    SeriesBatch batch_;  // what the batch adds to the series, summed before it is written
    std::vector<HistoryStep> steps_;
};

}  // namespace svc::sqlite

#endif
