// The consolidated series of the circular logs: for each log and port group,
// at each step the file keeps (by default 30 minutes kept 14 days, 2 hours
// kept 62 days, a day kept 800 days), the traffic of the intervals whose
// report time falls in the step.  They are written by the store's writer in
// the same transaction as the records, independent of a log's limit, so
// that history outlasts the circular log; their size is bounded by the
// steps and how long each is kept.  Steps are whole multiples of their
// length since 1970, report times taken as UTC.  A port group that is a
// counter fall adds nothing, its seconds neither.
#ifndef PNPFN_SERVICES_SQLITE_SERIES_H
#define PNPFN_SERVICES_SQLITE_SERIES_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "services/perfdb.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svc::sqlite {

// One consolidation: steps of `step` seconds, each kept while it is no
// more than `keep` seconds older than its series' newest step.
struct HistoryStep {
    uint32_t step = 0;  // seconds, more than 0
    uint32_t keep = 0;  // seconds, at least step
};

// 30 minutes for 14 days, 2 hours for 62 days, 1 day for 800 days.
const std::vector<HistoryStep>& default_history();

// Which series to read: one port group of one log at one step.  port is the
// log's port as stored ("" for a two-port log); group 0 or 1 for a two-port
// log (ports 1 and 2), 0 for a multiport log.  since and until bound the
// steps' starts, seconds since 1970, both included.
struct SeriesSelection {
    db::Kind kind = db::Kind::TwoPort;
    std::string bridge, port;
    unsigned group = 0;
    uint32_t step = 0;
    std::optional<int64_t> since, until;
};

// A discard reason's frames in one step (the reason as the counter table
// names it, services/counter_fields.h, with the direction of a multiport
// port: "out:congestion").
struct ReasonFrames {
    std::string reason;
    uint64_t frames = 0;
};

// One step of one series.
struct SeriesPoint {
    int64_t start = 0;       // seconds since 1970, a whole multiple of the step
    uint64_t intervals = 0;  // intervals counted (falls left out)
    uint64_t seconds = 0;    // the seconds they cover
    uint64_t forwarded = 0;  // frames forwarded
    uint64_t discarded = 0;  // frames discarded
    uint64_t bytes = 0;      // bytes forwarded
    // The highest per-second rate of any one interval of the step.
    double peak_forwarded = 0, peak_discarded = 0, peak_bytes = 0;
    std::vector<ReasonFrames> discards;  // by reason, where the record has it
};

// What the store's parts use to write and read the series (internal to
// services/sqlite; callers use SqliteStore).

// The start of the step that a report time (seconds since 1970) falls in.
int64_t step_start(int64_t time, uint32_t step);

// One discard reason's column of the series table: for a two-port port
// group the reason ("congestion"), for a multiport port its direction and
// reason ("out:congestion", column out_congestion).
struct DiscardColumn {
    db::Kind kind;
    std::string column, reason;
};
const std::vector<DiscardColumn>& discard_columns();

// What a batch of records adds to the series, summed in memory first: one
// row for each log, port group, step and start it touches, and the media
// speed of the newest interval of each port group.
class SeriesBatch {
public:
    struct Row {
        int64_t log = 0;
        unsigned group = 0;
        uint32_t step = 0;
        int64_t start = 0;
        SeriesPoint sums;                 // discards unused: by_reason below
        std::vector<uint64_t> by_reason;  // discard_columns() order
    };
    // A record of the log in the logs table's row log_row: each port group
    // not in falls adds to the step of the record's time, at every step.
    // mbit: the speeds it was judged at (null: not known).
    // from, when given: for a (log row, group, step) it names, only records
    // of that report time or later add to that step.
    using From = std::map<std::tuple<int64_t, unsigned, uint32_t>, int64_t>;
    void add(int64_t log_row, db::Kind kind, const uint8_t* rec, uint8_t falls,
             const uint16_t* mbit, const std::vector<HistoryStep>& steps,
             const From* from = nullptr);
    bool empty() const { return rows_.empty(); }
    size_t size() const { return rows_.size(); }
    void clear();
    const std::vector<Row>& rows() const { return rows_; }
    struct Speed {
        int64_t log;
        unsigned group;
        uint16_t mbit;
    };
    const std::vector<Speed>& speeds() const { return speeds_; }

private:
    std::vector<Row> rows_;
    std::vector<Speed> speeds_;
    struct Key {
        int64_t log, start;
        uint32_t step;
        unsigned group;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    std::unordered_map<Key, size_t, KeyHash> at_;
    // The rows each port group of a log added to last, by step: a batch's
    // records of one log mostly fall in the step of the one before.  By
    // log row and group where the rows are few (as a file's logs' are).
    struct Last {
        int64_t start[8];
        size_t row[8];  // SIZE_MAX: none
    };
    static constexpr int64_t kDenseLogs = int64_t(1) << 14;
    std::vector<Last> last_;
    std::unordered_map<uint64_t, size_t> speed_at_;  // by log row and group
    Row& row(int64_t log, unsigned group, uint32_t step, int64_t start);
};

// The series' statements on a writer's connection.
class SeriesWriter {
public:
    SeriesWriter() = default;
    ~SeriesWriter() { finalize(); }
    SeriesWriter(const SeriesWriter&) = delete;
    SeriesWriter& operator=(const SeriesWriter&) = delete;
    bool prepare(sqlite3* db);  // false: SQLite's message in db's errmsg
    void finalize();
    // Inside the open transaction: each row of batch added to its step's
    // row, the port groups' speeds, and each touched series' steps older
    // than its keep dropped.  False with SQLite's message.
    bool write(const SeriesBatch& batch, const std::vector<HistoryStep>& steps, std::string& error);

private:
    bool step(sqlite3_stmt* st, std::string& error);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    sqlite3_stmt* trim_ = nullptr;
    sqlite3_stmt* speed_ = nullptr;
};

class Reader;

// Inside the caller's write transaction: the series of `steps` worked out of
// every record the file holds (their falls as the file keeps them), added
// to what the file has of them; with from, only the records it leaves.
bool fill_series(sqlite3* db, Reader& reader, SeriesWriter& writer,
                 const std::vector<HistoryStep>& steps, std::string& error,
                 const SeriesBatch::From* from = nullptr);

// The file's steps, shortest first: all it keeps, or only those a writer
// writes (written_only).  Empty for a file before the series.
bool read_history(sqlite3* db, int version, bool written_only, std::vector<HistoryStep>& out,
                  std::string& error);
// Inside the caller's write transaction: the steps a writer writes from now
// on.  A step the file lacks is filled from its records; a step it keeps
// that steps does not name stays as it is, no longer written (dropped when
// it holds no step of any series); a step that
// was no longer written and is named again is filled from the records after
// its newest step (those of the time it was not written); a kept step takes
// the new keep.
bool write_history(sqlite3* db, Reader& reader, SeriesWriter& writer,
                   const std::vector<HistoryStep>& steps, std::string& error);
bool read_series(sqlite3* db, int version, const SeriesSelection& sel,
                 const std::function<bool(const SeriesPoint&)>& visit, std::string& error);
bool read_series_speed(sqlite3* db, int version, db::Kind kind, const std::string& bridge,
                       const std::string& port, unsigned group, uint16_t& mbit, std::string& error);

}  // namespace svc::sqlite

#endif
