// What the live server shows of the logs and of itself: fed by the loop that
// commits (one thread), read by the HTTP threads (many).  The metrics, each
// log's count and newest record, and the health all come from here, so that
// /metrics, /api/v1/logs and /healthz never touch the database.
#ifndef PNPFN_BRIDGEPERF_SERVE_STATE_H
#define PNPFN_BRIDGEPERF_SERVE_STATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridgeperf/run_loop.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {

class ServeState {
public:
    ServeState();
    ~ServeState();
    ServeState(const ServeState&) = delete;
    ServeState& operator=(const ServeState&) = delete;

    // The committing thread.
    // The logs as the database held them when the server started.
    void load(const std::vector<svc::sqlite::SqliteStore::LogSummary>& logs);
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

    // The ingest side (any thread).
    void set_queue(size_t lines, size_t bytes);
    void set_connections(size_t open);
    void connection_refused();  // one beyond the bound

    // The HTTP threads.
    bool healthy(std::string& reason) const;
    void metrics_text(std::string& out) const;  // Prometheus text format 0.0.4
    void logs_json(std::string& out) const;     // the body of /api/v1/logs
    // Grows with every commit that stored a record: pages poll it.
    uint64_t generation() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bp

#endif
