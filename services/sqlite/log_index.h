// The store's index of the circular logs: for each log the row of every
// slot that holds a record, kept in blocks of 128 slots as the file's
// log_slots table keeps them (so that memory follows the records held, not
// the numbering), beside each row the traffic its record added to the log's
// sums (so that a record replaced is taken off them without reading it
// back), its count, first and most recently added rows, traffic sums, newest report time and kept
// report; and each bridge's latest record of a kind.  It says what the file holds once a commit
// succeeded, with the batch's reports and latest records laid over it: the writer stages what a
// batch changes apart (services/sqlite/log_writer.h) and the index takes it
// only after the commit.
#ifndef PNPFN_SERVICES_SQLITE_LOG_INDEX_H
#define PNPFN_SERVICES_SQLITE_LOG_INDEX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/perfdb.h"
#include "services/traffic.h"

namespace svc::sqlite {

// A log_slots row: the row ids of 128 numbers, 8 bytes each.
inline constexpr size_t kBlockSlots = 128;
inline constexpr int kBlockBytes = int(kBlockSlots * 8);
inline constexpr int64_t kBlocks = 65536 / kBlockSlots;

// A slot's traffic, what its record added to the log's sums, in 8 bytes:
// the frames forwarded in the top 32 bits, discarded in the next 30, the
// groups that fell in the lowest 2 (0 to 2).  kUnknownSums (3 in the lowest
// bits, which no count of groups is): not known, because the row was read
// from the file as another program or an earlier run left it, or its
// traffic is too large for the word; the writer then reads the row itself
// when it replaces it.  8 bytes a slot beside the row's 8.
inline constexpr uint64_t kUnknownSums = ~uint64_t(0);
uint64_t pack_sums(const RecordSums& sums);        // kUnknownSums when it does not fit
bool unpack_sums(uint64_t word, RecordSums& out);  // false: not known

// One block of a log's slots.
struct SlotBlock {
    uint16_t number = 0;                     // slots number * 128 on
    int64_t least = 0;                       // its least row, 0: empty
    std::array<int64_t, kBlockSlots> ids{};  // row by slot, 0: empty
    std::array<uint64_t, kBlockSlots> sums;  // each row's traffic (pack_sums)

    SlotBlock() { sums.fill(kUnknownSums); }

    void find_least();
    // The block as the file keeps it (little-endian row ids), and back (the
    // rows' traffic not known).
    void to_bytes(uint8_t* out) const;
    void from_bytes(const uint8_t* in);
};

// The slots of one log: only the blocks that hold a row.
class Slots {
public:
    int64_t at(uint16_t seq) const;  // the row of a number, 0: empty
    const SlotBlock* find(uint16_t number) const;
    // Puts a block in (replacing the one of its number), or takes the block
    // of its number out when it holds no row.
    void put(const SlotBlock& block);
    // Sets one slot (the upgrade, which reads every record); returns the
    // row it held, 0: none.
    int64_t set(uint16_t seq, int64_t id);
    // The traffic of the row a number holds (the upgrade, which reads it).
    void set_sums(uint16_t seq, uint64_t word);
    // Takes the traffic of every row that `known` holds in the same slot,
    // where this holds it as not known: what an index read again from the
    // file knows of the rows it had already.
    void keep_sums(const Slots& known);
    // The blocks, sorted by number.
    const std::vector<std::unique_ptr<SlotBlock>>& blocks() const { return blocks_; }
    int64_t least() const;  // the least row of any block, 0: none

private:
    // Each block apart: a log's vector of them grows by doubling, and its
    // spare room is then a pointer's, not a block's.
    std::vector<std::unique_ptr<SlotBlock>> blocks_;
};

// What a log's records come to: the writer works these out for a batch
// apart (log_writer.h) and the index takes them once the commit succeeds.
struct LogCounts {
    int64_t row = 0;                                    // its row in the logs table, 0: none yet
    int64_t first_row = 0;                              // its oldest row, 0: none
    int64_t last_row = 0;                               // its most recently added row, 0: none
    size_t held = 0;                                    // slots that hold a row
    uint64_t forwarded = 0, discarded = 0, fallen = 0;  // its records' traffic sums
};

// A log's newest report and the report kept for priming: what the run sets
// as it takes reports, and what a batch still being committed sees of the
// one before it (sqlite_store.h).
struct LogReport {
    int64_t newest_time = 0;  // its newest report time, seconds since 1970
    bool timed = false;       // newest_time is known
    uint32_t capacity = 0;    // the directory's limit, 0: not known
    // The kept report (empty bytes: none).
    std::vector<uint8_t> kept;
    uint32_t kept_handle = 0;
    int64_t kept_time = 0;
    uint16_t kept_cont = 0;
};

// One circular log.
struct Log : LogCounts, LogReport {
    db::Kind kind = db::Kind::TwoPort;
    std::string bridge, port;
    Slots slots;
    bool dirty = false;         // newest time and kept report to write at the next commit
    uint32_t latest_entry = 0;  // its bridge's entry in Index::latest
};

// What the store knows of the file, and of the batch on top of it.
struct Index {
    std::vector<Log> logs;
    std::unordered_map<std::string, uint32_t> log_at;
    std::vector<std::vector<uint8_t>> latest;  // each bridge's latest record of a kind
    std::unordered_map<std::string, uint32_t> latest_at;
    std::vector<int64_t> orphans;                         // rows a newer row of their slot replaced
    std::vector<uint32_t> dirty;                          // logs whose newest time changed
    std::unordered_map<int64_t, uint32_t> at_row;         // logs by their row in the file
    std::unordered_map<std::string, uint32_t> port_logs;  // multiport logs by bridge
    std::string key;                                      // reused key buffer

    // The log's place, made when it is new.
    uint32_t log(db::Kind kind, std::string_view bridge, std::string_view port);
    // The log's place, or null.
    Log* find(db::Kind kind, std::string_view bridge, std::string_view port);
    void mark_dirty(uint32_t at);
};

}  // namespace svc::sqlite

#endif
