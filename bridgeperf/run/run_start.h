// The start of a run that writes the database, which replay and serve share:
// the options both take, and the opening of everything in an order that lets
// a start refused at any point create and change nothing.  The inputs come
// first (directory, capture, library), then the checks that no output is an
// input, then the outputs, opened without changing a file that is there, and
// the database last; only once it is open and held are the outputs emptied.
#ifndef PNPFN_BRIDGEPERF_RUN_RUN_START_H
#define PNPFN_BRIDGEPERF_RUN_RUN_START_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bridgeperf/run/db_hold.h"
#include "bridgeperf/run/file_identity.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/loader.h"
#include "services/sqlite/sqlite_store.h"

namespace CLI {
class App;
}

namespace bp {

class RunLoop;

// How long a run waits for a lock that another program holds on the
// database, by default and at most (seconds).
inline constexpr double kDefaultBusyTimeout = svc::sqlite::kDefaultBusyTimeoutMs / 1000.0;
inline constexpr double kMaxBusyTimeout = 86400;

// What replay and serve both take.
struct RunOptions {
    std::string directory, db;
    std::string capture;                        // empty: none (serve only); "-": standard input
    std::string results, notifications;         // empty: not written; "-": standard output
    std::string library;                        // empty: the default place
    double busy_timeout = kDefaultBusyTimeout;  // seconds
    std::optional<int64_t> max_ahead;           // none: report times not checked against the clock

    int busy_timeout_ms() const { return int(busy_timeout * 1000); }
};

// Where the help of the two subcommands differs.
struct RunOptionHelp {
    const char* directory;  // --directory
    const char* capture;    // --capture
    bool capture_required;
    const char* outputs_add;  // said of each line of --results and --notifications
};

// Adds --directory, --capture, --db, --results, --notifications, --library,
// --busy-timeout and --max-ahead, in that order, to cmd.
void add_run_options(CLI::App* cmd, RunOptions& o, const RunOptionHelp& help);

// "-": standard input for --capture, standard output for --results and
// --notifications.
inline bool is_standard(const std::string& path) { return path == "-"; }

// The database's own file and the -wal, -shm and -journal files beside the
// file its path leads to (after symlinks), where SQLite keeps them: the
// files that --db names.
struct DatabasePart {
    const char* part;  // "", "-wal", "-shm", "-journal"
    FileId id;
};
struct DatabaseParts {
    DatabasePart parts[4];
};
DatabaseParts database_parts(const std::string& db);

// False, error naming both options and the file, when --results or
// --notifications names an input of the run (the database or its -wal, -shm
// or -journal file, the capture as capture_fd holds it, the directory) or
// when both name one file.  "-" is standard output, compared when it is a
// file or a FIFO (an output redirected onto the capture feeds on itself).
bool outputs_apart(const RunOptions& o, int capture_fd, std::string& error);

// An output as messages name it: --results "r.jsonl", or --results - (standard
// output).
std::string output_name(const char* option, const std::string& path);

// An output file opened before the database: created when missing, while a
// file that is there stays as it is until the run starts.  "-" is standard
// output, neither created nor emptied.  Dropped without
// start(), it removes the file it created.
class PendingOutput {
public:
    PendingOutput() = default;
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    bool open(const std::string& path, std::string& error);
    // The run starts: empties a file that was there and hands over the
    // stream (out stays null when nothing was opened).
    bool start(FILE*& out, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
    std::string created_;    // real path of the file this run created
    bool standard_ = false;  // "-": standard output
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

class OutputsBehind;

// What the sinks of replay and serve share: the two outputs, the lines held
// for them until the commit that makes their records durable, and the check
// at each commit that the database is still the file at its path.
struct HeldOutputs {
    HeldOutputs();
    ~HeldOutputs();
    JsonLinesFile results, notes;
    // The lines of the batch being filled, and of the batch being committed.
    std::string held_results, held_notes, sealed_results, sealed_notes;
    DatabaseFiles* files = nullptr;
    // Set by a commit whose lines cannot be claimed: the database is no
    // longer the file at its path (gone), or an output failed.
    std::string failure;
    bool gone = false;

    // When a batch is sealed for its commit: the lines held so far are its.
    void seal_held() {
        sealed_results.swap(held_results);
        sealed_notes.swap(held_notes);
        held_results.clear();
        held_notes.clear();
    }
    // The outputs written on a thread of their own from here on (replay):
    // write_sealed() then hands the sealed lines over and returns at once,
    // so that the next batch is acted on while they are written.  A write
    // that fails is found at the next write_sealed() or finish_behind(), and
    // then concerns the lines handed over before: those of the commit before.
    void write_behind();
    bool behind() const { return behind_ != nullptr; }
    // At a commit: the sealed batch's lines written (or handed over), unless
    // the database is gone.  False, with failure set, when they could not be
    // claimed.  What is sealed stays sealed, or holds nothing once handed.
    bool write_sealed();
    // Waits until every line handed over is written; false, with failure
    // set, when a write failed.  Nothing is handed over after it.
    bool finish_behind();
    void drop_sealed() {
        sealed_results.clear();
        sealed_notes.clear();
    }
    void drop_held() {
        held_results.clear();
        held_notes.clear();
    }
    // At the end: both closed; false when one failed, named on standard
    // error for command unless it was named at its commit.
    bool close_outputs(const char* command);

private:
    std::unique_ptr<OutputsBehind> behind_;
    bool named_ = false;  // finish_behind() found a failure, which its caller names
};

// The start itself, step by step, so that a subcommand can do its own checks
// and bind its own sockets between the steps.  Each step returns false with
// error saying what refused the start; nothing after it may then be called.
// What it opened is closed in the reverse order when it goes.
class RunStart {
public:
    explicit RunStart(const RunOptions& o) : o_(o) {}
    RunStart(const RunStart&) = delete;
    RunStart& operator=(const RunStart&) = delete;

    // SIGPIPE ignored (a reader of standard output that goes away is a
    // failed write); the outputs not both standard output; the directory
    // loaded; the capture opened (none when it is empty); the database's
    // folder there; the library loaded; no output an input.
    bool open_inputs(std::string& error);
    // The outputs asked for, opened without changing a file that is there.
    bool open_outputs(std::string& error);
    // The database opened for writing and held: shared with other writers
    // (db_hold.h), its file and -wal by their identity (file_identity.h).
    bool open_database(std::string& error);
    // The run starts: the outputs are emptied and handed to the files that
    // the sink writes.
    bool start_outputs(JsonLinesFile& results, JsonLinesFile& notes, std::string& error);
    // The loop takes --max-ahead and the warnings of command ("replay"),
    // and primes the library's history with each log's kept report.
    void start_loop(RunLoop& loop, const char* command) const;

    int capture_fd() const { return capture_.fd; }  // -1: none
    // The capture as messages name it: its path, or (standard input).
    const std::string& capture_name() const { return capture_name_; }
    // The capture's size when it is a regular file, else 0.
    double capture_size() const { return capture_size_; }
    const Library& library() const { return lib_; }
    svc::sqlite::SqliteStore& store() { return *store_; }
    DatabaseFiles& files() { return files_; }
    // Closes the database (its WAL goes back into the file); store() is
    // not to be used after.
    void close_store() { store_.reset(); }

private:
    struct Fd {
        int fd = -1;
        ~Fd();
    };
    const RunOptions& o_;
    Fd capture_;
    std::string capture_name_;
    double capture_size_ = 0;
    Library lib_;
    PendingOutput results_, notes_;
    // Before the store, so that its descriptor on the file outlives the
    // connection's locks, and the hold the store.
    DatabaseFiles files_;
    DbHold hold_;
    std::unique_ptr<svc::sqlite::SqliteStore> store_;
};

}  // namespace bp

#endif
