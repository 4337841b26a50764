// bridgeperf replay: opens everything a run needs (directory, capture,
// library, outputs, the database last) before it changes anything, then
// feeds the capture reader's events through the run loop into the results and
// notifications files, committing as it goes.
#include "bridgeperf/commands/replay.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/capture_reader.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/run_loop.h"
#include "bridgeperf/run/run_start.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using Clock = std::chrono::steady_clock;

// The replay's sink: refusals on standard error at once;
// outcomes and notifications, when their files are asked for, held until
// the commit that makes their lines' records durable, then written.
struct FileSink final : RunSink, HeldOutputs {
    std::string capture_name;  // what a refusal on standard error begins with

    void outcome(const LineOutcome& o) override {
        if (o.what == LineOutcome::What::Refused)
            std::fprintf(stderr, "%s: line %llu: %.*s\n", capture_name.c_str(),
                         (unsigned long long)o.line, int(o.error.size()), o.error.data());
        if (results.on()) append_outcome_json(held_results, o);
    }
    void notification(ReplyTag, uint64_t at_line, const svc::notify::Notification& n) override {
        if (notes.on()) append_notification_json(held_notes, at_line, n);
    }
    void sealed() override { seal_held(); }
    void committed() override {
        write_sealed();
        drop_sealed();
    }
    void lost() override {
        drop_held();
        drop_sealed();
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

// What a commit that failed says of the lines it lost.
std::string lost_lines_text(const LostLines& lost) {
    if (!lost) return {};
    return "; lines " + std::to_string(lost.first) + " to " + std::to_string(lost.last) +
           " are lost: their records are not in the file and they have no result";
}

}  // namespace

int run_replay(const ReplayOptions& o) {
    auto fatal = [](const std::string& message) { return fail("replay", message, 2); };
    std::string error;
    // Everything that can refuse the start comes before the database, the
    // last thing opened, so that a refused start creates and changes nothing:
    // an output that is there is emptied only once the database is open, and
    // one that this run created is removed if the database cannot be opened.
    RunStart start(o);
    if (!start.open_inputs(error) || !start.open_outputs(error) || !start.open_database(error))
        return fatal(error);
    svc::sqlite::SqliteStore* store = &start.store();
    FileSink sink;
    sink.capture_name = start.capture_name();
    sink.files = &start.files();
    if (!start.start_outputs(sink.results, sink.notes, error)) return fatal(error);
    // The outputs are written while the next batch is acted on.
    sink.write_behind();

    catch_stop_signals();
    Progress progress;
    progress.shown = o.progress && !o.quiet && isatty(STDERR_FILENO);
    progress.start = progress.last = Clock::now();
    progress.capture_size = start.capture_size();

    bool run_failed = false;  // exit status 2, once everything is committed and summed up
    bool commit_failed = false;
    RunStats stats;
    uint64_t last_line = 0;
    LostLines lost;
    // The first line of the batch whose output lines were handed over last:
    // a write found failed at the next commit or at the end failed there.
    uint64_t handed_first = 1;
    // What the summary counts when a commit's lines went to a file that is
    // no longer at the path: the figures of the commits before it.
    RunStats stats_before;
    uint64_t stored_before = 0;
    bool gone = false;
    int sig = 0;
    std::string older;
    {
        RunLoop loop(start.library(), *store, sink);
        start.start_loop(loop, "replay");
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
                const LostLines given_up = r.retryable ? loop.give_up() : r.lost;
                fail("replay", "commit failed: " + error + lost_lines_text(given_up), 2);
                commit_failed = run_failed = true;
                return;
            }
            if (sink.failure.empty()) {
                if (loop.committed_line() >= first) handed_first = first;
                return;
            }
            commit_failed = run_failed = true;
            // The lines acted on since (the next batch) are not committed:
            // given up, and named.
            const uint64_t last = loop.committed_line();
            const uint64_t acted = loop.last_line();
            const std::string next = lost_lines_text(loop.give_up());
            // Written behind, the failed write was of the batch before.
            const uint64_t from = sink.behind() ? handed_first : first;
            std::string lines;
            if (last >= from)
                lines = "; lines " + std::to_string(from) + " to " + std::to_string(last);
            if (sink.gone) {
                gone = true;
                std::string why;
                if (!store->checkpoint(why)) fail("replay", why, 2);
                lines.clear();
                if (acted >= first)
                    lines = "; lines " + std::to_string(first) + " to " + std::to_string(acted);
                if (acted >= first) lost = {first, acted};
                fail("replay",
                     sink.failure + " while the run wrote to it" + lines +
                         (lines.empty() ? ""
                                        : " are lost: their records are not in the file "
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
        CaptureReader reader(start.capture_fd());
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
            fail("replay",
                 "cannot read capture file \"" + start.capture_name() + "\" " + reader.failure(),
                 2);
            run_failed = true;
        }
        if (!commit_failed && loop.commit_in_flight()) commit(true);
        if (!commit_failed) commit(false);
        if (!commit_failed && !sink.finish_behind()) {
            const uint64_t last = loop.committed_line();
            fail("replay",
                 sink.failure + (last >= handed_first ? "; lines " + std::to_string(handed_first) +
                                                            " to " + std::to_string(last) +
                                                            " are stored but have no result written"
                                                      : std::string()),
                 2);
            run_failed = true;
        }
        progress.clear();
        stats = gone ? stats_before : loop.stats();
        last_line = loop.committed_line();
        if (!gone) lost = loop.lost();
        older = older_logs_warning(loop.older_logs());
    }  // the loop lets go of the database and notification services
    const uint64_t stored = gone ? stored_before : store->added();
    const uint64_t db_failures = store->failures();
    start.close_store();  // the WAL goes back into the file
    const bool outputs_ok = sink.close_outputs("replay");

    RunTotals totals;
    totals.seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
    totals.stored = stored;
    totals.db_failures = db_failures;
    totals.lost = lost;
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
    add_run_options(
        cmd, *o,
        {"the bridge directory (JSON)",
         "the capture of reports (JSON Lines): a file, a pipe, or - for standard input", true, ""});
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
