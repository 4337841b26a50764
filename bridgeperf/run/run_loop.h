// The run loop: acts on capture events one at a time, on one thread, the only
// one that calls the library and the host services.  It tells a sink what
// each line came to and counts it for the summary; where outcomes go (the
// replay's files, or the senders of the lines) is the sink's business.
//
// Before the library sees a report, the loop finds the report's log and
// refuses what the library must never take: a report whose time is too far
// ahead of this host's clock, a report of one more invented port of a
// multiport bridge, and (answered 1204) a report that is not newer than its
// log's newest, so that resent, repeated or overlapping lines store exactly
// what one run of the lines in time order stores.  At a start it primes the
// library's history with each log's kept report, so that a restart loses no
// interval.
#ifndef PNPFN_BRIDGEPERF_RUN_RUN_LOOP_H
#define PNPFN_BRIDGEPERF_RUN_RUN_LOOP_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridgeperf/run/call_store.h"
#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/commit_writer.h"
#include "bridgeperf/run/loader.h"
#include "bridgeperf/run/report_log.h"
#include "services/call_context.h"
#include "services/notify.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {

// Who a line's outcome goes back to.  The loop only hands it on: the replay
// has one source; a host with several would name the sender.
using ReplyTag = uint64_t;

// What one capture line came to.  Blank lines and comments come to nothing.
struct LineOutcome {
    enum class What : uint8_t { Refused, Report, Setting, Reset };
    What what = What::Refused;
    ReplyTag tag = 0;
    uint64_t line = 0;
    const char* call = "";   // "PnPfn", "PnPfnMp", "PnPfnReset", "status_flags" or "date_format"
    long long rc = 0;        // Report: the entry point's result
    uint64_t value = 0;      // Setting: the value the line gave
    std::string_view error;  // Refused: why; valid during the sink's call only
};

// The line of the results file for an outcome, newline included.
void append_outcome_json(std::string& out, const LineOutcome& o);
// The line of the notifications file for a notification sent while the loop
// acted on capture line `line`, newline included.
void append_notification_json(std::string& out, uint64_t line, const svc::notify::Notification& n);

// Where the loop's outcomes and notifications go.  A line's records are
// durable only after the commit of its batch, so a sink holds what it is
// told until then.  sealed(): what it holds so far is the batch whose
// commit begins (what comes next belongs to the next batch); committed():
// that batch is durable, write what it held; lost(): the commit failed, and
// nothing it holds, of either batch, may ever be claimed.  At most one batch
// is sealed at a time, and committed() always follows its sealed().
class RunSink {
public:
    virtual ~RunSink() = default;
    virtual void outcome(const LineOutcome& o) = 0;
    virtual void notification(ReplyTag tag, uint64_t line, const svc::notify::Notification& n) = 0;
    virtual void sealed() {}
    virtual void committed() {}
    virtual void lost() {}
    // Bytes held for the batch being filled: a large amount makes a commit due.
    virtual size_t held_bytes() const { return 0; }
};

// What the committed lines came to.
struct RunStats {
    uint64_t lines = 0, reports = 0, refused = 0, notifications = 0, resets = 0;
    std::map<long long, uint64_t> twoport_codes, multiport_codes;  // rc -> count
    // Of the reports answered 0, those that stored nothing: a log's first
    // report, kept as the base of its next interval.
    uint64_t twoport_based = 0, multiport_based = 0;
};

// The lines of a batch given up: their records are not in the file and
// they have no result.  First to last, by the numbers of Event::line_no;
// none when last is 0.
struct LostLines {
    uint64_t first = 0, last = 0;
    explicit operator bool() const { return last != 0; }
};

// What a commit came to.  A commit that failed on the lock or the disk is
// retryable: the batch and what the sink holds for it are kept, and the
// next commit() tries the same batch again, or give_up() loses it.
struct CommitResult {
    bool ok = true;
    bool retryable = false;
    const char* reason = "";  // a failure's kind: "busy", "locked", "full" or "other"
    LostLines lost;           // a failure that is not retryable: the lines it lost
    explicit operator bool() const { return ok; }
};

// The records of a batch at which a commit is due however recent the last.
inline constexpr size_t kCommitRecords = 65536;

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    // Puts store behind the database services and the sink behind the
    // notification service for the loop's lifetime.
    RunLoop(const Library& lib, svc::sqlite::SqliteStore& store, RunSink& sink);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // How far (seconds) a report's time may be ahead of this host's clock;
    // none: not checked.
    void set_max_ahead(std::optional<int64_t> seconds) { max_ahead_ = seconds; }
    // Where warnings go (a line of text each); standard error unless set.
    void set_warn(std::function<void(const std::string&)> warn) { warn_ = std::move(warn); }

    // Gives each log's kept report to the library once, oldest first, where
    // the directory still maps its bridge handle to the same log; stores
    // nothing and sends no notification.  Before the first line.  Returns
    // the number of logs primed.
    size_t prime();

    void act(Event& ev, ReplyTag who);
    // Makes every record stored so far durable (a batch in flight first),
    // on this thread, then lets the sink write what it holds.  Not ok, with
    // error, when the database failed to commit: unless retryable, the
    // batches are given up (the result says the lines lost), and the sink
    // drops what it holds.
    CommitResult commit(std::string& error);

    // Commits that overlap the work: start_commit() seals the batch acted
    // on so far and writes it on the commit writer's thread (bridgeperf/run/
    // commit_writer.h), while act() fills the next batch; finish_commit()
    // waits for it and takes its outcome as commit() says.  One batch in
    // flight at most: start_commit() is false, and does nothing, while one
    // is.  After a retryable failure the batch stays in flight, unwritten,
    // until retry_commit() writes it again on the writer's thread (or
    // finish_commit() on this one), or give_up().  written: called on the
    // writer's thread each time a write ends; set before the first start.
    bool start_commit();
    void retry_commit();
    bool commit_in_flight() const { return in_flight_; }
    // Its outcome can be taken without waiting (false while it waits for a retry).
    bool commit_done() const;
    bool commit_writing() const { return writing_; }
    CommitResult finish_commit(std::string& error);
    void set_commit_written(std::function<void()> written) { written_ = std::move(written); }

    // After a retryable failure: the batches in flight and being filled are
    // given up (the database is not written again), and the sink drops what
    // it holds.  Returns the lines lost, for the caller to name.
    LostLines give_up();
    // Commits follow the clock (each is a sync): once an interval (a second
    // unless set), or sooner when a batch, or what the sink holds for it,
    // grows large.
    bool commit_due(Clock::time_point now) const;
    bool commit_large() const;  // the batch being filled is large enough
    void set_commit_interval(Clock::duration d) { interval_ = d; }
    Clock::time_point last_commit_start() const { return last_commit_; }
    // Lines acted on since the last commit began.
    uint64_t batch_lines() const { return batch_.lines; }

    uint64_t last_line() const { return line_; }  // the line acted on last
    uint64_t committed_line() const { return committed_line_; }
    // The lines of the committed batches; what is not committed counts nowhere.
    const RunStats& stats() const { return stats_; }
    // The lines that a failed commit lost, first to last; 0 and 0 for none.
    const LostLines& lost() const { return lost_; }
    // The logs that were handed a report older than their newest, once each:
    // "BRIDGE01", or "MPBRG port 400000C90001".
    const std::vector<std::string>& older_logs() const { return older_logs_; }

private:
    void report(Event& ev, LineOutcome& o);
    void refuse(LineOutcome& o, std::string_view why);
    // The library's call of kind on a copy of bytes in a block of the host
    // heap (the library releases it); -1 when no block could be had.
    // what: the call's context (services/call_context.h), set before it.
    long long call(svc::db::Kind kind, const std::vector<uint8_t>& bytes, uint32_t handle,
                   sTIMESTAMP& ts, const svc::CallContext::Call& what);
    // One pass of priming over reports; with redo, the two-port logs whose
    // first report stores a record (their node must end at the kept number).
    void prime_pass(const std::vector<svc::sqlite::SqliteStore::KeptReport>& reports,
                    const std::vector<bool>& stores_first, std::vector<bool>* found_storing);

    CommitWriter& writer();
    // What the batch acted on so far came to, set aside for its commit.
    void seal_batch();

    const Library& lib_;
    svc::sqlite::SqliteStore& store_;
    CallStore calls_;
    RunSink& sink_;
    std::optional<int64_t> max_ahead_;
    std::function<void(const std::string&)> warn_;
    bool priming_ = false;
    ReportLog log_;  // reused for each report
    std::vector<std::string> older_logs_;
    std::unordered_set<std::string> older_named_, unlisted_warned_;
    RunStats stats_, batch_, sealed_batch_;
    uint64_t line_ = 0, committed_line_ = 0, sealed_line_ = 0;
    LostLines lost_;
    ReplyTag tag_ = 0;
    Clock::time_point last_commit_ = Clock::now();
    Clock::duration interval_ = std::chrono::seconds(1);
    bool in_flight_ = false;  // a sealed batch not yet committed
    bool writing_ = false;    // the writer's thread has it
    std::function<void()> written_;
    std::unique_ptr<CommitWriter> writer_;
};

// What the summary says besides the loop's counts.
struct RunTotals {
    double seconds = 0;
    uint64_t stored = 0, db_failures = 0;
    LostLines lost;  // lines a failed commit lost
    std::string db;
};

// The warning, for standard error, that names the logs that were handed a
// report older than their newest (SqliteStore::older_logs); empty for none.
std::string older_logs_warning(const std::vector<std::string>& logs);

// Exit status of a run by what its committed lines came to: 1 when a line
// was refused or a record could not be stored (1202, 1203), else 0.
int lines_status(const RunStats& st);

// The summary a replay prints at its end: lines and rate, reports, records,
// results by entry point and code, reports not newer than their log,
// notifications, lines refused, lines lost, and the faults of the database
// and of the heap, if any.
void print_summary(FILE* out, const RunStats& st, const RunTotals& totals);

// A rate for people: 950, 12.5k, 1.2M.
std::string human_rate(double per_second);

}  // namespace bp

#endif
