// bridgeperf replay: opens everything a run needs (directory, capture,
// library, outputs, the database last) before it changes anything, then
// feeds the capture reader's events through the run loop into the results and
// notifications files, committing as it goes.
#include "bridgeperf/commands/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bridgeperf/run/capture_reader.h"
#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/db_hold.h"
#include "bridgeperf/run/file_identity.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/loader.h"
#include "bridgeperf/run/replay_start.h"
#include "bridgeperf/run/run_loop.h"
#include "services/directory.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using Clock = std::chrono::steady_clock;

// The replay's sink: refusals on standard error at once;
// outcomes and notifications, when their files are asked for, held until
// the commit that makes their lines' records durable, then written.
struct FileSink final : RunSink {
    JsonLinesFile results, notes;
    std::string held_results, held_notes;
    std::string sealed_results, sealed_notes;  // of the batch being committed
    std::string capture_name;  // what a refusal on standard error begins with
    DatabaseFiles* files = nullptr;
    // Set by a commit whose lines cannot be claimed: the database is no
    // longer the file at its path (gone), or an output failed.
    std::string failure;
    bool gone = false;

    void outcome(const LineOutcome& o) override {
        if (o.what == LineOutcome::What::Refused)
            std::fprintf(stderr, "%s: line %llu: %.*s\n", capture_name.c_str(),
                         (unsigned long long)o.line, int(o.error.size()), o.error.data());
        if (results.on()) append_outcome_json(held_results, o);
    }
    void notification(ReplyTag, uint64_t at_line, const svc::notify::Notification& n) override {
        if (notes.on()) append_notification_json(held_notes, at_line, n);
    }
    void sealed() override {
        sealed_results.swap(held_results);
        sealed_notes.swap(held_notes);
        held_results.clear();
        held_notes.clear();
    }
    void committed() override {
        // Nothing is written as a result before the file is known to be
        // the one at its path, and still linked.
        if (files) failure = files->changed();
        gone = !failure.empty();
        if (!gone && !results.write(sealed_results)) failure = results.error();
        if (failure.empty() && !notes.write(sealed_notes)) failure = notes.error();
        sealed_results.clear();
        sealed_notes.clear();
    }
    void lost() override {
        held_results.clear();
        held_notes.clear();
        sealed_results.clear();
        sealed_notes.clear();
    }
    size_t held_bytes() const override { return held_results.size() + held_notes.size(); }
};

std::string human_duration(double s) {
    char buf[32];
    long t = long(s + 0.5);
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%ldh%02ldm", t / 3600, t / 60 % 60);
    else if (t >= 60)
        std::snprintf(buf, sizeof buf, "%ldm%02lds", t / 60, t % 60);
    else if (s < 1)
        std::snprintf(buf, sizeof buf, "<1s");
    else
        std::snprintf(buf, sizeof buf, "%lds", t);
    return buf;
}

// The progress line on a terminal: lines done, rate, share of the file and
// the time left (a pipe has no size, so no share).
struct Progress {
    bool shown = false;
    double capture_size = 0;
    Clock::time_point start, last;

    void update(Clock::time_point now, uint64_t lines, uint64_t bytes_read) {
        if (!shown || now - last < std::chrono::milliseconds(250)) return;
        last = now;
        double secs = std::chrono::duration<double>(now - start).count();
        double pos = double(bytes_read);
        double frac = capture_size > 0 && pos > 0 ? pos / capture_size : 0;
        std::string left = frac > 0.001 ? human_duration(secs * (1 - frac) / frac) : "?";
        std::fprintf(stderr, "\r%llu lines, %s lines/s, %.0f%%, %s left   ",
                     (unsigned long long)lines, human_rate(lines / secs).c_str(), frac * 100,
                     left.c_str());
    }
    void clear() {
        if (shown) std::fprintf(stderr, "\r\033[K");
    }
};

// "-" names standard input for --capture and standard output for --results
// and --notifications.
bool is_standard(const std::string& path) { return path == "-"; }

}  // namespace

int run_replay(const ReplayOptions& o) {
    // A reader of standard output that goes away is a failed write, told
    // and ended as one, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    auto fatal = [](const std::string& message) { return fail("replay", message, 2); };
    std::string error;
    if (is_standard(o.results) && is_standard(o.notifications))
        return fatal("--results and --notifications: only one of them may be - (standard output)");
    if (!svc::dir::load_file(o.directory, error)) return fatal(error);
    const bool from_stdin = is_standard(o.capture);
    const std::string capture_name = from_stdin ? "(standard input)" : o.capture;
    // Standard input is read through a descriptor of its own, closed like a file's.
    const int capture = from_stdin ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                   : ::open(o.capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (capture < 0)
        return fatal("cannot open capture file \"" + o.capture + "\": " + std::strerror(errno));
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_capture{capture};
    struct stat capture_stat {};
    const bool stat_ok = ::fstat(capture, &capture_stat) == 0;
    if (stat_ok && S_ISDIR(capture_stat.st_mode))
        return fatal("cannot open capture file \"" + o.capture + "\": " + std::strerror(EISDIR));
    // SQLite says only "unable to open database file" for a path whose folder
    // is missing: name the folder.
    {
        const std::filesystem::path folder = std::filesystem::path(o.db).parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
            return fatal("cannot open database \"" + o.db + "\": the folder \"" + folder.string() +
                         "\" does not exist");
    }

    // Everything that can refuse the start comes before the database, the
    // last thing opened, so that a refused start creates and changes nothing:
    // an output that is there is emptied only once the database is open, and
    // one that this run created is removed if the database cannot be opened.
    Library lib;
    if (!load_library(o.library, lib, error)) return fatal(error);
    if (!outputs_apart(o, capture, error)) return fatal(error);
    PendingOutput results, notes;
    if (!o.results.empty() && !results.open(o.results, error)) return fatal(error);
    if (!o.notifications.empty() && !notes.open(o.notifications, error)) return fatal(error);
    // Declared before the store, so that its descriptor on the file outlives
    // the connection's locks.
    DatabaseFiles files;
    DbHold hold;  // shared with other writers, for as long as the store is open
    if (!hold.share(o.db, int(o.busy_timeout * 1000), error)) return fatal(error);
    auto store = svc::sqlite::SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadWrite,
                                                int(o.busy_timeout * 1000));
    if (!store || !hold.share(o.db, int(o.busy_timeout * 1000), error)) return fatal(error);
    if (!files.hold(o.db, error)) return fatal(error);
    FileSink sink;
    sink.capture_name = capture_name;
    sink.files = &files;
    FILE *results_stream = nullptr, *notes_stream = nullptr;
    if (!results.start(results_stream, error) || !notes.start(notes_stream, error))
        return fatal(error);
    sink.results.open(results_stream, output_name("--results", o.results),
                      !is_standard(o.results));
    sink.notes.open(notes_stream, output_name("--notifications", o.notifications),
                    !is_standard(o.notifications));

    catch_stop_signals();
    Progress progress;
    progress.shown = o.progress && !o.quiet && isatty(STDERR_FILENO);
    progress.start = progress.last = Clock::now();
    if (stat_ok && S_ISREG(capture_stat.st_mode))
        progress.capture_size = double(capture_stat.st_size);

    bool run_failed = false;  // exit status 2, once everything is committed and summed up
    bool commit_failed = false;
    RunStats stats;
    uint64_t last_line = 0, lost_first = 0, lost_last = 0;
    // What the summary counts when a commit's lines went to a file that is
    // no longer at the path: the figures of the commits before it.
    RunStats stats_before;
    uint64_t stored_before = 0;
    bool gone = false;
    int sig = 0;
    std::string older;
    {
        RunLoop loop(lib, *store, sink);
        loop.set_max_ahead(o.max_ahead);
        loop.set_warn([](const std::string& text) { fail("replay", text, 0); });
        loop.prime();
        // A failed commit ends the run at once: the store is not used again.
        // So does a commit whose lines cannot be claimed: a database no
        // longer at its path, or an output that failed.  Each batch is
        // written on the commit writer's thread while the next one is acted
        // on; `wait` takes the one in flight, else everything is committed
        // here.
        auto commit = [&](bool in_flight) {
            const uint64_t first = loop.committed_line() + 1;
            stats_before = loop.stats();
            stored_before = store->added();
            const CommitResult r = in_flight ? loop.finish_commit(error) : loop.commit(error);
            if (!r) {
                // A replay does not wait for the lock or the disk: its batch
                // is given up like any other (the run can be done again).
                if (r.retryable) loop.give_up(error);
                fail("replay", "commit failed: " + error, 2);
                commit_failed = run_failed = true;
                return;
            }
            if (sink.failure.empty()) return;
            commit_failed = run_failed = true;
            // The lines acted on since (the next batch) are not committed:
            // given up, and named.
            const uint64_t last = loop.committed_line();
            const uint64_t acted = loop.last_line();
            std::string next;
            loop.give_up(next);
            std::string lines;
            if (last >= first)
                lines = "; lines " + std::to_string(first) + " to " + std::to_string(last);
            if (sink.gone) {
                gone = true;
                std::string why;
                if (!store->checkpoint(why)) fail("replay", why, 2);
                lines.clear();
                if (acted >= first)
                    lines = "; lines " + std::to_string(first) + " to " + std::to_string(acted);
                lost_first = acted >= first ? first : 0;
                lost_last = acted >= first ? acted : 0;
                fail("replay",
                     sink.failure + " while the run wrote to it" + lines +
                         (lines.empty() ? "" : " are lost: their records are not in the file "
                                               "at that path and they have no result"),
                     2);
            } else {
                fail("replay",
                     sink.failure + lines +
                         (lines.empty() ? "" : " are stored but have no result written") + next +
                         "; the run ends",
                     2);
            }
        };
        // The clock is looked at between reader batches (a few hundred lines,
        // well under a millisecond) and while the input pauses.
        CaptureReader reader(capture);
        while (!stop_signal() && !commit_failed) {
            bool ended = false;
            CaptureReader::Batch* batch = reader.next(ended);
            if (batch) {
                for (size_t i = 0; i < batch->count && !stop_signal(); i++)
                    loop.act(batch->events[i], 0);
                reader.recycle(batch);
            } else if (ended) {
                break;
            }
            const auto now = Clock::now();
            if (loop.commit_in_flight() && loop.commit_done()) commit(true);
            if (!commit_failed && loop.commit_due(now)) {
                if (loop.commit_in_flight()) commit(true);
                if (!commit_failed) loop.start_commit();
            }
            progress.update(now, loop.last_line(), reader.bytes_read());
        }
        reader.stop();
        sig = stop_signal();
        if (!sig && !commit_failed && reader.failed()) {
            fail("replay", "cannot read capture file \"" + capture_name + "\" " + reader.failure(),
                 2);
            run_failed = true;
        }
        if (!commit_failed && loop.commit_in_flight()) commit(true);
        if (!commit_failed) commit(false);
        progress.clear();
        stats = gone ? stats_before : loop.stats();
        last_line = loop.committed_line();
        if (!gone) {
            lost_first = loop.lost_first();
            lost_last = loop.lost_last();
        }
        older = older_logs_warning(loop.older_logs());
    }  // the loop lets go of the database and notification services
    const uint64_t stored = gone ? stored_before : store->added();
    const uint64_t db_failures = store->failures();
    store.reset();  // closes the file: the WAL goes back into it
    // An output that failed was named at its commit.
    const bool failed_before = sink.results.failed() || sink.notes.failed();
    bool outputs_ok = sink.results.close();
    outputs_ok = sink.notes.close() && outputs_ok;
    if (!outputs_ok && !failed_before)
        fail("replay",
             sink.results.failed() ? sink.results.error() : sink.notes.error(), 2);

    RunTotals totals;
    totals.seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
    totals.stored = stored;
    totals.db_failures = db_failures;
    totals.lost_first = lost_first;
    totals.lost_last = lost_last;
    totals.db = o.db;
    // The summary goes with the messages, so that results on standard
    // output stay JSON Lines.
    if (!o.quiet) print_summary(stderr, stats, totals);
    if (!older.empty()) std::fprintf(stderr, "replay: %s\n", older.c_str());
    if (sig) {
        return fail("replay",
                    std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                        " after line " + std::to_string(last_line) + "; " + std::to_string(stored) +
                        " records stored and committed",
                    128 + sig);
    }
    if (run_failed || !outputs_ok) return 2;
    return lines_status(stats);
}

void register_replay(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand(
        "replay", "Replay a capture file through the report library into the performance database");
    auto o = std::make_shared<ReplayOptions>();
    cmd->add_option("--directory", o->directory, "the bridge directory (JSON)")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--capture", o->capture,
                    "the capture of reports (JSON Lines): a file, a pipe, or - for standard input")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--db", o->db,
                    "the SQLite performance database; created when missing, continued when present")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--results", o->results,
                    "write one JSON line per capture line handled or refused (- for standard "
                    "output)")
        ->type_name("FILE");
    cmd->add_option("--notifications", o->notifications,
                    "write one JSON line per notification the library sends (- for standard "
                    "output)")
        ->type_name("FILE");
    cmd->add_option("--library", o->library,
                    "the report library to load (default: " + library_places() + ")")
        ->type_name("PATH");
    cmd->add_option("--busy-timeout", o->busy_timeout,
                    "how long to wait for a lock that another program holds on the database, "
                    "0 to 86400 (default 10)")
        ->check(number_in(0, 86400))
        ->type_name("SECONDS");
    add_max_ahead_option(cmd, o->max_ahead);
    auto no_progress = std::make_shared<bool>(false);
    cmd->add_flag("--no-progress", *no_progress, "no progress line, even on a terminal");
    cmd->add_flag("--quiet", o->quiet,
                  "no progress line and no summary; warnings and errors are still written");
    cmd->callback([o, rc, no_progress] {
        o->progress = !*no_progress;
        *rc = run_replay(*o);
    });
}

}  // namespace bp
