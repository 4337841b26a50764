// What the live server shows of the logs and of itself: fed by the loop that
// commits (one thread), read by the HTTP threads (many).  The metrics, each
// log's count and newest record, and the health all come from here, so that
// /metrics, /api/v1/logs and /healthz never touch the database.
#ifndef PNPFN_BRIDGEPERF_SERVER_SERVE_STATE_H
#define PNPFN_BRIDGEPERF_SERVER_SERVE_STATE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridgeperf/run/run_loop.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {

// One circular log as the readers see it: published at a commit, never
// changed after (a later commit publishes a new one).
struct ServeLog {
    svc::db::Kind kind = svc::db::Kind::TwoPort;
    std::string bridge, port;   // as stored (the store's log key)
    std::string name, address;  // the same, shown: bytes outside printable ASCII as \xNN
    uint64_t records = 0;       // records the log holds
    uint32_t capacity = 0;      // the most it holds (its limit as the store keeps it), 0: not known
    // The report time, seconds since 1970, of the oldest record it holds
    // (the first in order of addition), when known.
    std::optional<int64_t> oldest;
    svc::db::Record newest;   // its newest record
    std::string newest_json;  // newest as `records --format json` writes it, no newline
    // The metrics' labels of each port group: bridge="..",port="..",kind="..";
    // and of the log as a whole (port="" for a two-port log, whose port
    // groups are its ports 1 and 2).
    std::string labels[2];
    std::string log_labels;
    // This host's clock (Unix seconds) when the log's newest record was
    // committed; for a log this server has not yet committed to, the time it
    // loaded the database (a file does not say when its records were stored).
    double last_stored_unix = 0;
    // Sums since the server started, one per counter sample of the kind
    // (metrics_text.h), and the counter falls of each port group.
    std::vector<uint64_t> sums;
    uint64_t falls[2] = {0, 0};
    // The last intervals, oldest first, for the small charts.
    struct Point {
        uint32_t time = 0;                                    // record seconds
        uint32_t interval = 0;                                // lIntervalSeconds
        double forwarded[2] = {0, 0}, discarded[2] = {0, 0};  // per second, per port group
        uint8_t falls = 0;                                    // as Record::falls
    };
    std::vector<Point> recent;
};

// What the commits published last: the logs sorted by bridge, kind, port,
// and the loop's counts.
struct ServeSnapshot {
    uint64_t generation = 0;
    std::vector<std::shared_ptr<const ServeLog>> logs;
    RunStats totals;
    uint64_t commits = 0;
    double last_commit_unix = 0;  // wall clock of the last commit; 0: none yet
    // Commit durations: counts at or below each bound of kCommitBuckets, the
    // sum and the count.
    std::vector<uint64_t> commit_buckets;
    double commit_seconds = 0;
};

class ServeState {
public:
    ServeState();
    ~ServeState();
    ServeState(const ServeState&) = delete;
    ServeState& operator=(const ServeState&) = delete;

    // The committing thread.
    // The logs as the database held them when the server started.  With
    // db, the database's path, the state reads from the file itself, on a
    // read-only connection of its own: each log's oldest record's time and
    // its recent intervals now, and the oldest record's time again after a
    // commit that overwrote a log's oldest records.  A log's limit comes
    // from states here and with each committed record; one that neither
    // gives is read from the file, at most every 30 s.
    // states: the logs' limits, as the writer knows them.
    void load(const std::vector<svc::sqlite::SqliteStore::LogSummary>& logs,
              const std::string& db = std::string(),
              const std::vector<svc::sqlite::SqliteStore::LogState>& states = {});
    // A record the commit in hand made durable (the store's commit
    // listener): its counter fields go into the metrics, or a fall into the
    // falls counter, and it becomes its log's newest record.
    void record_committed(const svc::sqlite::SqliteStore::CommittedRecord& r);
    // The commit in hand is over: how long it took, and the run loop's
    // counts of every committed line so far.  What record_committed() was
    // told becomes visible to readers here, all at once.
    void commit_done(double seconds, const RunStats& totals);
    // A commit failed: /healthz answers 503 with the reason until the exit.
    void commit_failed(const std::string& reason);
    // A commit failed on the lock or the disk and its batch waits to be
    // tried again: /healthz answers 503 with the reason and since when (the
    // reason, then " (since 2026-01-02T03:04:05Z)"),
    // until a commit succeeds (commit_done).  A later failure of the same
    // wait keeps the first one's time.
    void commit_waiting(const std::string& reason);
    // A commit failed: "busy", "locked", "full" or "other", for the metrics.
    void commit_failure(const char* kind);

    // The ingest side (any thread).
    void set_queue(size_t lines, size_t bytes);
    void set_connections(size_t open);
    void connection_refused();  // one beyond the bound

    // The HTTP threads.
    bool healthy(std::string& reason) const;
    // The same, with the wall clock (Unix seconds) since when the server has
    // been in that state: its start while the database is not open yet, the
    // first failure after it.  0 while healthy.
    struct Health {
        bool ok = false;
        std::string reason;
        double since_unix = 0;
        bool waiting = false;  // a commit waits to be tried again (the reason says why)
    };
    Health health() const;
    void metrics_text(std::string& out) const;  // Prometheus text format 0.0.4
    void logs_json(std::string& out) const;     // the body of /api/v1/logs
    // Grows with every commit that stored a record: pages poll it.
    uint64_t generation() const;
    // What the last commit published; shared, never changed.
    std::shared_ptr<const ServeSnapshot> snapshot() const;
    // The ingest side's gauges as they are now.
    struct Live {
        size_t queue_lines = 0, queue_bytes = 0, connections = 0;
        uint64_t refused_connections = 0;
        // Failed commits by kind, in the order of kCommitFailureKinds.
        std::array<uint64_t, 4> commit_failures{};
    };
    static constexpr std::array<const char*, 4> kCommitFailureKinds = {"busy", "locked", "full",
                                                                       "other"};
    Live live() const;

    // The upper bounds (seconds) of the commit-duration histogram.
    static const std::vector<double>& commit_buckets();
    // Intervals kept per log for the small charts.
    static constexpr size_t kRecentPoints = 60;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bp

#endif
