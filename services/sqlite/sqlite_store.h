// The SQLite performance database behind DBGET / DBADD.
//
// One table of records, each kept as its exact bytes; views read the columns
// that people query out of the bytes (services/sqlite/schema.h,
// docs/database.md).  The circular logs are kept by the store: it knows the
// row of every log slot (kind, bridge, port, seq), which the file keeps
// beside the logs (read when it opens and again whenever another program has
// written to it), and a record added under a number its log holds replaces
// that row.  The row id gives the order of addition.  Each log's count,
// first and newest rows and traffic sums are kept too, so that readers of
// one log, or of every log's newest record or totals, read no other record.
//
// Writes are batched in memory: add() keeps the record, and commit() writes
// the batch in one short transaction, so that the write lock is held only
// while a batch is written and other programs get their turn between
// batches.  DBGET answers from memory: the store keeps each bridge's latest
// record of each kind.  The owner commits at the end of a run, when
// interrupted, and whenever it likes in between (bridgeperf: every second,
// or when a batch grows large); the destructor commits what is still
// pending.  A commit that fails is rolled back, and what the store knows of
// the file (the log index, services/sqlite/log_index.h) is as before it: the
// writer (services/sqlite/log_writer.h) stages what a batch changes, and the
// index takes it only once COMMIT succeeded.  A commit that the lock or a
// full disk stopped keeps its batch for another try; any other failure loses
// it, and the store answers 1202 to every later call.
//
// Each log keeps the newest report that the library took into its history:
// its time, for the owner's check that a report is newer than its log's
// before the library sees it, and the report itself (bytes, bridge handle,
// and the number its node continues from), with which the owner primes the
// library's history when it starts again, so that a restart loses no
// interval.  The owner says what the library took (took()) and what a purge
// forgot (forget_kept()); both are written with the batch.  Every message
// names the file first.
//
// Each record comes with its verdict, decided where it was made
// (services/counter_fall.h judge()): which of its port groups are counter
// falls, and what it adds to its log's sums.  The store keeps the falls
// beside the record (reads fill db::Record::falls from them) and sums what
// it is given; it decides nothing itself.  A file of an older version has no
// verdicts: the upgrade decides them at the default speed, and a reader of
// such a file decides them the same way as it reads.
#ifndef PNPFN_SERVICES_SQLITE_STORE_H
#define PNPFN_SERVICES_SQLITE_STORE_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <optional>

#include "services/counter_fall.h"
#include "services/perfdb.h"
#include "services/sqlite/log_index.h"
#include "services/sqlite/log_writer.h"
#include "services/sqlite/reader.h"
#include "services/sqlite/series.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svc::sqlite {

enum class Mode {
    ReadWrite,  // created when missing, continued when present
    ReadOnly,   // must exist; never written, and no file is left beside it
};

// How long a commit (or the opening) waits for a lock another program holds.
inline constexpr int kDefaultBusyTimeoutMs = 10000;

// A writer's settings of its connection.  WAL lets readers (records, plot)
// run beside a replay; FULL makes each commit survive a power cut, at one
// sync per batch.  The WAL is folded back into the file at 2048 pages (64 MB
// at the page size a new file gets) rather than SQLite's 1000: a long run
// copies its pages far less often, and the WAL stays bounded.  Closing folds
// in the rest.
inline constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536; "
    "PRAGMA wal_autocheckpoint = 2048;";

// Why a commit failed: another program holds the lock (busy: the file's,
// locked: a table's in a shared cache), the disk is full (SQLite says so,
// or a write or sync found no space), or anything else.  The first three may
// pass: the same batch can be tried again.
enum class CommitFailure { None, Busy, Locked, Full, Other };
// "busy", "locked", "full", "other" ("" for None).
const char* commit_failure_name(CommitFailure f);
inline bool retryable(CommitFailure f) {
    return f == CommitFailure::Busy || f == CommitFailure::Locked || f == CommitFailure::Full;
}

class SqliteStore final : public db::Store {
public:
    // Opens (or creates) the database at path and checks that it is one of
    // ours; a writer upgrades an older file, only once it has read it whole
    // and found it sound.  On failure returns null and error says what is
    // wrong, naming the file.
    static std::unique_ptr<SqliteStore> open(const std::string& path, std::string& error,
                                             Mode mode = Mode::ReadWrite,
                                             int busy_timeout_ms = kDefaultBusyTimeoutMs);
    ~SqliteStore() override;  // commits what is pending, then closes
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // For a reader: all that it reads from now until it closes is of one
    // committed state of the file (one read transaction, which holds the
    // writers' WAL from being folded in past it: keep it short-lived).
    // False, error naming the file, when SQLite cannot start it.
    bool begin_read(std::string& error);
    // For a writer whose file is no longer at its path: folds the WAL into
    // the file this connection has open and empties it.  SQLite leaves the
    // -wal of a moved file behind at its close, where it would otherwise be
    // read with whatever file is put at the path.
    bool checkpoint(std::string& error);

    // Adds a record (record_size(kind) bytes) to the batch with the verdict
    // its maker decided: its falls are kept beside it, its sums added to its
    // log's.
    uint16_t add(db::Kind kind, const uint8_t* bytes, const falls::Verdict& verdict);
    // The same with the verdict at the default media speed, for callers that
    // know no directory (tests, tools).
    uint16_t add(const db::Record& r) override;
    uint16_t add_bytes(db::Kind kind, const uint8_t* bytes) override;
    uint16_t latest(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out) override;
    std::vector<db::Record> all() override;

    // Streams the committed records in order of addition; visit returns
    // false to stop.  False when SQLite failed (error says why).
    bool each(const Filter& filter, const std::function<bool(const db::Record&)>& visit,
              std::string& error) {
        return named(reader_.records(
                         filter, [&](int64_t, const db::Record& r) { return visit(r); }, error),
                     error);
    }
    // each(), without making a db::Record of every row: the bytes (valid
    // during the call only, record_size(kind) of them) and the falls, for a
    // reader that goes through many records.
    bool each_bytes(
        const Filter& filter,
        const std::function<bool(db::Kind kind, const uint8_t* bytes, uint8_t falls)>& visit,
        std::string& error) {
        return named(reader_.rows(
                         filter,
                         [&](int64_t, db::Kind kind, const uint8_t* bytes, uint8_t falls) {
                             return visit(kind, bytes, falls);
                         },
                         error),
                     error);
    }
    // The row from which the last n records of the selection start (0 when
    // it holds none): a Filter's min_id for "the last n".  A time range is
    // gone through a page at a time (last_rows_page).
    bool first_of_last(const Filter& filter, uint64_t n, int64_t& min_id, std::string& error);
    // A long selection read a page at a time, each page in a read
    // transaction of its own, so that a reader that goes through the whole
    // file (a time range has no index) never holds it in one go:
    // each_row_page looks at no more than `budget` rows of the selected logs
    // from filter.min_id on, in order, and visits those the time range
    // keeps until visit returns false; next takes the row the next page
    // starts from, 0 when none is left.  Files before version 5 are read in
    // one go.
    bool each_row_page(const Filter& filter, size_t budget,
                       const std::function<bool(int64_t id, const db::Record&)>& visit,
                       int64_t& next, std::string& error);
    // The same backwards, for "the last n": no more than `budget` rows
    // below `below` (0: from the newest) looked at, newest first; each one
    // the time range keeps takes one off `wanted` and becomes min_id, until
    // wanted is 0.  below takes the row the next page starts below, 0 when
    // none is left.
    bool last_rows_page(const Filter& filter, size_t budget, uint64_t& wanted, int64_t& min_id,
                        int64_t& below, std::string& error);
    // The newest row of the selection's logs, its time range aside (0: none):
    // where a long answer read a page at a time ends.
    bool newest_row(const Filter& filter, int64_t& id, std::string& error);
    // Every log's totals, as the file keeps them: the records it holds, the
    // sums of their traffic (counter falls left out, and counted as the port
    // groups that fell), its first and last record in order of addition.
    // Only for a selection of whole logs (kind, bridge, port; no time and no
    // min_id), and a file that keeps them: kept_figures() says whether it
    // does; otherwise go through the records.
    using LogFigures = sqlite::LogFigures;
    bool kept_figures() const { return version_ >= 5; }
    bool log_figures(const Filter& filter, std::vector<LogFigures>& out, std::string& error);
    // Which kinds the selection holds.
    bool kinds(const Filter& filter, bool& twoport, bool& multiport, std::string& error);
    // The logs of a bridge, or of every bridge when bridge is empty, as
    // (kind, bridge, port), sorted, at most max of them.
    using LogName = sqlite::LogName;
    bool logs(const std::string& bridge, size_t max, std::vector<LogName>& out, std::string& error);

    // Every log of the file (a writer: with what it committed) with the
    // number of records it holds and its newest record, in no set order.
    using LogSummary = sqlite::LogSummary;
    bool log_summaries(std::vector<LogSummary>& out, std::string& error);

    // Every log the file knows (records, or a report's time), as it keeps
    // it: the records it holds, its limit (0: not known), its newest report
    // time and whether it keeps a report for priming; in no set order.  A
    // file before version 3 keeps no times, one before version 6 no limits
    // and no kept reports.
    struct LogState {
        db::Kind kind = db::Kind::TwoPort;
        std::string bridge, port;
        uint64_t records = 0;
        uint32_t capacity = 0;
        std::optional<int64_t> newest;
        bool kept = false;
    };
    bool log_states(std::vector<LogState>& out, std::string& error);
    int version() const { return version_; }  // the file's schema version
    // Each log's limit as the file keeps it (a file from version 6 on), by
    // db::log_key; a log whose limit is not known is left out.  Reads the
    // logs table only.
    bool log_limits(std::unordered_map<std::string, uint32_t>& out, std::string& error);

    // The consolidated series (services/sqlite/series.h).
    // The steps the file keeps (empty for a file without series), shortest first.
    bool history(std::vector<HistoryStep>& out, std::string& error);
    // A writer's steps, from the directory (default_history() when it names
    // none); called once after open, before the first commit.  A step the
    // file lacks is filled from the records it holds; a step the file keeps
    // and steps does not name is kept as it is, no longer written.
    bool set_history(const std::vector<HistoryStep>& steps, std::string& error);
    // One series' steps, oldest first; visit returns false to stop.  A
    // series the file does not keep visits nothing.
    bool series(const SeriesSelection& sel, const std::function<bool(const SeriesPoint&)>& visit,
                std::string& error);
    // The media speed, Mbit/s, that the newest interval of a log's port
    // group was judged at (16 when not known).
    bool series_speed(db::Kind kind, const std::string& bridge, const std::string& port,
                      unsigned group, uint16_t& mbit, std::string& error);

    // A record that a commit made durable, for the listener below; the
    // views are valid during the call only.
    struct CommittedRecord {
        db::Kind kind;
        std::string_view bridge, port;
        uint8_t falls;         // as db::Record::falls
        const uint8_t* bytes;  // record_size(kind) bytes
        size_t log_records;    // records its log holds after the commit
        // Its log's limit as the store keeps it (0: not known).
        uint32_t log_capacity = 0;
    };
    // Called after each successful commit for each record of the batch, in
    // order of addition.
    void set_commit_listener(std::function<void(const CommittedRecord&)> listener) {
        on_commit_ = std::move(listener);
    }

    // Writes the batch in one transaction: every record add() acknowledged,
    // and every log's newest report, is in the file when this returns true.
    // False when it failed, rolled back: what the store knows of the file is
    // as before the commit.  When the lock or the disk was at fault
    // (commit_failure() busy, locked or full), the batch is kept, and a later
    // commit() writes the same batch again; add() still takes records, into
    // the same batch.  Any other failure loses the batch, and the store is
    // not used again.
    bool commit(std::string& error);
    // Why the last commit failed; None when it did not.
    CommitFailure commit_failure() const { return commit_failure_; }

    // A commit in two halves, so that the batch can be written on another
    // thread while the owner goes on with the next one.  seal() (owner)
    // sets the batch aside: records added from then on, and what took() and
    // forget_kept() say, go to the next batch, yet newest() and kept() see
    // both.  write_sealed() (any one thread at a time) writes the sealed
    // batch and commits; it uses the connection and the index's record of
    // the file only, never what the owner changes meanwhile.  finish_sealed()
    // (owner) takes its outcome: after a success the index takes what the
    // batch changed and the listener hears of its records; after a
    // retryable failure the batch stays sealed, to be written again as it
    // is; any other failure loses both batches, as commit() would.  While a
    // batch is sealed the owner calls only add(), latest(), took(),
    // forget_kept(), newest(), kept(), has_log(), port_logs() and the
    // counters; the connection is left to the writing thread.
    struct WriteOutcome {
        bool ok = true;
        bool stale = false;  // another program wrote: the owner writes it itself
        CommitFailure failure = CommitFailure::None;
        std::string why;
    };
    // False when there is nothing to write (nothing is sealed then).
    bool seal();
    bool sealed() const { return sealed_; }
    WriteOutcome write_sealed();
    bool finish_sealed(const WriteOutcome& outcome, std::string& error);
    // Called on the owner's thread, while a batch is being written, before
    // the index must grow (a log it has never had); it returns once the
    // writing thread is done with the index.
    void set_before_growth(std::function<void()> wait) { before_growth_ = std::move(wait); }
    // Gives the batch up (its owner stops trying): it is lost, and the store
    // is not used again.
    void drop_batch();

    // A log's newest report as the store keeps it for priming: empty bytes
    // when none is kept (a file older than the kept reports, or a purge).
    struct KeptReport {
        db::Kind kind = db::Kind::TwoPort;
        std::string bridge, port;
        uint32_t handle = 0;  // the bridge handle the report came with
        int64_t time = 0;     // its time, seconds since 1970
        uint16_t cont = 0;    // the number its log's node continues from
        std::vector<uint8_t> bytes;
    };
    // The newest report time of a log (the file's, with the batch's over
    // it); none when no report of that log was taken.
    std::optional<int64_t> newest(db::Kind kind, std::string_view bridge, std::string_view port);
    // The library took this report (its kind, bridge, port, handle, time,
    // cont; bytes apart, so that the hot path copies them once) into its
    // history: its time becomes its log's newest, and it is the log's kept
    // report.  capacity: the log's limit in the directory in force (kept to
    // show a log's fill).
    void took(const KeptReport& report, const std::vector<uint8_t>& bytes, uint32_t capacity);
    // A purge started the library's nodes afresh: forget the kept reports of
    // every log of a kind, or of one log.  The logs' times stay.
    void forget_kept(db::Kind kind);
    void forget_kept(db::Kind kind, std::string_view bridge, std::string_view port);
    // The kept report of one log; false when it keeps none.
    bool kept(db::Kind kind, std::string_view bridge, std::string_view port, KeptReport& out);
    // Every kept report, oldest first (ties in the order of the logs).
    std::vector<KeptReport> kept_reports();
    // Whether the store knows the log (records, or a report's time).
    bool has_log(db::Kind kind, std::string_view bridge, std::string_view port) {
        return find_log(kind, bridge, port) != nullptr;
    }
    // How many multiport logs a bridge has (the file's and the batch's).
    size_t port_logs(std::string_view bridge) const;

    // Records added and not yet committed (sealed or not); of them, those
    // added since the last seal.
    size_t pending() const { return pending_.size() + sealed_pending_.size(); }
    size_t unsealed() const { return pending_.size(); }
    uint64_t added() const { return added_; }        // records committed
    uint64_t failures() const { return failures_; }  // answers of 1202 so far
    bool failed() const { return failed_; }          // a commit failed
    const std::string& last_error() const { return last_error_; }
    const std::string& path() const { return path_; }

    void set_busy_timeout(int ms);

    // Off: failures are kept in last_error() only (tests).
    void set_report_to_stderr(bool on) { report_ = on; }

private:
    SqliteStore() = default;
    // Counts and reports a failure; what is SQLite's message or ours, without
    // the file's name.
    uint16_t fail(const std::string& what);
    // A read's result, its error (when it failed) naming the file.
    bool named(bool ok, std::string& error) const;
    // Reads the index again (services/sqlite/index_file.h) when the file
    // changed behind this connection, and lays the batch over it;
    // missing_row, when given, tells that the file's logs name a record it
    // does not hold.
    bool refresh(std::string& error, bool* missing_row = nullptr);
    // The batch on top of an index of what the file holds: each record its
    // bridge's latest.
    void lay_pending(Index& index);
    // The writer's statements (once its tables are there), and the look at
    // the file's data version.
    bool prepare_writes();
    uint16_t add(db::Kind kind, const uint8_t* bytes, std::string_view bridge,
                 std::string_view port, uint16_t seq, const falls::Verdict& verdict);
    Log* find_log(db::Kind kind, std::string_view bridge, std::string_view port) {
        return index_.find(kind, bridge, port);
    }
    // A log's place, made when it is new (waiting for the writing thread
    // first when the index must grow).
    uint32_t log_at(db::Kind kind, std::string_view bridge, std::string_view port);
    // What took() and forget_kept() said of a log while a batch was sealed:
    // the next batch's, laid on the log once the sealed batch committed.
    using Later = LogReport;
    Later& later(uint32_t at);
    const Later* later_of(const Log* log) const;
    void lay_later();
    bool commit_here(WriteOutcome& outcome);

    sqlite3* db_ = nullptr;
    Writer writer_;
    Stage stage_;
    sqlite3_stmt* data_version_stmt_ = nullptr;
    Index index_;
    std::vector<Pending> pending_;
    std::vector<Pending> sealed_pending_;  // the sealed batch's records
    bool sealed_ = false;
    std::unordered_map<uint32_t, Later> later_;  // by the log's place
    std::function<void()> before_growth_;
    int64_t data_version_ = 0;
    int version_ = 0;  // the file's schema version
    std::function<void(const CommittedRecord&)> on_commit_;
    bool indexed_ = false;  // index_ has been read from the file
    std::string path_;
    bool read_only_ = false;
    int lock_fd_ = -1;  // a reader's own shared lock on the file, when it holds one
    bool failed_ = false;
    CommitFailure commit_failure_ = CommitFailure::None;
    // Tests (services/sqlite/test_seam.h): commits still to fail at
    // COMMIT, and as what.
    friend struct StoreTestSeam;
    int fail_commits_ = 0;
    CommitFailure fail_commits_as_ = CommitFailure::Other;
    bool report_ = true;
    uint64_t failures_ = 0;
    uint64_t added_ = 0;
    std::string last_error_;
    std::string last_reported_;
    Reader reader_{db_, version_, path_};  // last: it refers to the members above
};

}  // namespace svc::sqlite

#endif
