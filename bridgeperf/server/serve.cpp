// bridgeperf serve: checks and opens everything before the database (so that
// a refused start creates nothing), starts the ingest, the capture reader
// and the HTTP side, then runs the committing loop on the main thread: the
// only one that calls the library and the host services.  Lines are acted
// on in arrival order and committed by group commit (kCommitInterval
// below); only then do answers go back.
#include "bridgeperf/server/serve.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/capture_reader.h"
#include "bridgeperf/run/file_identity.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/run_loop.h"
#include "bridgeperf/run/run_start.h"
#include "bridgeperf/server/http_server.h"
#include "bridgeperf/server/ingest.h"
#include "bridgeperf/server/listen_address.h"
#include "bridgeperf/server/ready_file.h"
#include "bridgeperf/server/serve_state.h"
#include "bridgeperf/server/tls.h"
#include "services/directory.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using Clock = std::chrono::steady_clock;

// How long the stop waits for the peers to take their last answers.
constexpr auto kLastAnswersWait = std::chrono::seconds(5);
// Refusals of one connection named on standard error each second; the rest
// are counted, so that a sender of junk cannot flood the log.
constexpr unsigned kRefusalsShown = 5;
// How much of a refusal's reason standard error shows for a connection.
constexpr size_t kReasonShown = 300;
// Lines acted on between two looks at the clock and the signals.
constexpr size_t kTake = 256;
// The wait between tries of a commit that the lock or the disk stopped:
// doubling from the first to the last.  Each try also waits up to
// --busy-timeout for the lock.
constexpr std::chrono::milliseconds kFirstBackoff{100}, kLastBackoff{5000};
// When a batch is sealed (one sync each, written on the commit writer's
// thread while the next one gathers): group commit.  While the writer
// writes, lines gather; when it is idle, the batch is sealed at once (before
// the last one's bookkeeping) if it holds 256 lines, or 200 ms have passed
// since the last began, or it holds 65,536 records or 16 MB (the run loop's
// bounds), or the queue is empty and 5 ms have passed since the last began.
// So an answer waits at most about 200 ms plus its commit; a sender with a
// window of unanswered lines keeps the writer busy with batches of what its
// window sent meanwhile; one line at a time is held up by at most 5 ms; and
// a trickle makes at most 200 syncs a second (1000 lines a second arrive as
// batches of about five), however the lines are spread.
constexpr std::chrono::milliseconds kCommitInterval{200}, kQuietGather{5};
constexpr uint64_t kEarlyLines = 256;

volatile std::sig_atomic_t g_hangup = 0;
volatile std::sig_atomic_t g_hangup_fd = -1;

extern "C" void on_hangup(int) {
    g_hangup = 1;
    if (g_hangup_fd >= 0) {
        const int saved = errno;
        const uint64_t one = 1;
        (void)!::write(g_hangup_fd, &one, sizeof one);
        errno = saved;
    }
}

// A line of the results or notifications file with its source after its
// line number: {"line": 7, "source": "capture", ...}.
void append_with_source(std::string& out, const std::string& line, const std::string& source) {
    const size_t after_number = line.find(", ");
    if (after_number == std::string::npos) {
        out += line;
        return;
    }
    out.append(line, 0, after_number + 2);
    out += "\"source\": ";
    append_json_string(out, source);
    out += ", ";
    out.append(line, after_number + 2, std::string::npos);
}

// The server's sink: what each line came to, held until the commit that
// makes its records durable, then written to the files and handed to the
// ingest as answers.
struct ServeSink final : RunSink, HeldOutputs {
    std::string capture_name;
    Ingest* ingest = nullptr;

    // The connections (and the capture) whose lines the batch holds.
    struct Held {
        std::shared_ptr<Peer> peer;
        std::string answers;
        uint64_t first = 0, last = 0, lines = 0;
    };
    std::unordered_map<uint64_t, Held> held;
    size_t held_answer_bytes = 0;
    // The batch being committed.
    std::unordered_map<uint64_t, Held> sealed_held;
    // The answers of the batches committed, sent by send_answers() once the
    // state that the HTTP side shows holds their records: a sender that
    // reads its answer and then a page sees what the answer says.
    std::vector<Ingest::Answer> answers;
    Held* current = nullptr;
    std::string scratch;

    // Before the loop acts on a line.
    void begin_line(const std::shared_ptr<Peer>& peer, uint64_t line) {
        Held& h = held[peer->id];
        if (!h.peer) {
            h.peer = peer;
            h.first = line;
        }
        h.last = line;
        h.lines++;
        current = &h;
    }

    void name_refusal(Peer& p, const LineOutcome& o) {
        if (p.id == 0) {
            std::fprintf(stderr, "%s: line %llu: %.*s\n", capture_name.c_str(),
                         (unsigned long long)o.line, int(o.error.size()), o.error.data());
            return;
        }
        const auto now = Clock::now();
        if (now - p.window >= std::chrono::seconds(1)) {
            flush_hidden(p);
            p.window = now;
            p.shown = 0;
        }
        if (p.shown >= kRefusalsShown) {
            p.hidden++;
            return;
        }
        p.shown++;
        const bool cut = o.error.size() > kReasonShown;
        std::fprintf(stderr, "%s: line %llu: %.*s%s\n", p.source.c_str(),
                     (unsigned long long)o.line, int(cut ? kReasonShown : o.error.size()),
                     o.error.data(), cut ? "..." : "");
    }
    static void flush_hidden(Peer& p) {
        if (!p.hidden) return;
        std::fprintf(stderr, "%s: %llu more lines refused in a second (not shown)\n",
                     p.source.c_str(), (unsigned long long)p.hidden);
        p.hidden = 0;
    }

    void outcome(const LineOutcome& o) override {
        Peer& p = *current->peer;
        if (o.what == LineOutcome::What::Refused) name_refusal(p, o);
        if (!results.on() && p.id == 0) return;
        scratch.clear();
        append_outcome_json(scratch, o);
        if (results.on()) append_with_source(held_results, scratch, p.source);
        if (p.id != 0) {
            current->answers += scratch;
            held_answer_bytes += scratch.size();
        }
    }
    void notification(ReplyTag, uint64_t at_line, const svc::notify::Notification& n) override {
        if (!notes.on()) return;
        scratch.clear();
        append_notification_json(scratch, at_line, n);
        append_with_source(held_notes, scratch, current->peer->source);
    }
    void sealed() override {
        seal_held();
        sealed_held.swap(held);
        held.clear();
        held_answer_bytes = 0;
        current = nullptr;
    }
    void committed() override {
        // An answer goes only for lines whose records are in the file at
        // the database's path and whose output lines are written.
        if (!write_sealed()) {
            name_unanswered(sealed_held,
                            gone ? "have no answer: their records are not in the file at the "
                                   "database's path"
                                 : "have no answer: their records are stored, but their output "
                                   "lines are not written");
            clear_sealed();
            return;
        }
        for (auto& [id, h] : sealed_held) {
            if (id == 0) continue;
            flush_hidden(*h.peer);
            answers.push_back({id, std::move(h.answers), h.lines});
        }
        clear_sealed();
    }
    void lost() override {
        const char* what = "are lost: their records are not in the file and they have no answer";
        // A connection's lines of both batches are named as one run.
        for (auto& [id, h] : sealed_held)
            if (auto it = held.find(id); it != held.end()) {
                h.last = it->second.last;
                held.erase(it);
            }
        name_unanswered(sealed_held, what);
        name_unanswered(held, what);
        clear_sealed();
        drop_held();
        held.clear();
        held_answer_bytes = 0;
        current = nullptr;
    }
    void send_answers() {
        if (ingest && !answers.empty()) ingest->answer(std::move(answers));
        answers.clear();
    }
    static void name_unanswered(const std::unordered_map<uint64_t, Held>& of, const char* what) {
        for (auto& [id, h] : of)
            std::fprintf(stderr, "bridgeperf serve: %s: lines %llu to %llu %s\n",
                         h.peer->source.c_str(), (unsigned long long)h.first,
                         (unsigned long long)h.last, what);
    }
    void clear_sealed() {
        drop_sealed();
        sealed_held.clear();
    }
    size_t held_bytes() const override {
        return held_results.size() + held_notes.size() + held_answer_bytes;
    }
};

// The ready file may name no input and no other output.
bool ready_file_apart(const ServeOptions& o, int capture_fd, std::string& error) {
    const FileId ready = file_id(o.ready_file);
    const DatabaseParts db = database_parts(o.db);
    struct Other {
        const char* option;
        const char* part;
        FileId id;
    };
    auto named = [](const std::string& p) { return !p.empty() && !is_standard(p); };
    const Other others[] = {
        {"--db", db.parts[0].part, db.parts[0].id},
        {"--db", db.parts[1].part, db.parts[1].id},
        {"--db", db.parts[2].part, db.parts[2].id},
        {"--db", db.parts[3].part, db.parts[3].id},
        {"--directory", "", file_id(o.directory)},
        {"--capture", "", capture_fd >= 0 ? file_id(capture_fd) : FileId{}},
        {"--results", "", named(o.results) ? file_id(o.results) : FileId{}},
        {"--notifications", "", named(o.notifications) ? file_id(o.notifications) : FileId{}},
    };
    for (const Other& other : others) {
        if (!same_file(ready, other.id)) continue;
        const std::string what =
            *other.part ? std::string(other.part) + " file of the database that " : "file that ";
        error = "--ready-file \"" + o.ready_file + "\" is the " + what + other.option +
                " names; each file needs a name of its own";
        return false;
    }
    if (ready.real.empty()) {
        error = "--ready-file \"" + o.ready_file + "\": its folder does not exist";
        return false;
    }
    return true;
}

// SIGINT, SIGTERM and SIGHUP go to the committing thread only: the threads
// started while they are blocked keep them blocked.
struct BlockSignals {
    sigset_t old{};
    BlockSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Reads the capture file or pipe into the queue on a thread of its own.
class CapturePump {
public:
    CapturePump(int fd, LineQueue& queue, std::string name)
        : fd_(fd), queue_(queue), name_(std::move(name)) {
        peer_->id = 0;
        peer_->source = "capture";
        thread_ = std::thread([this] { run(); });
    }
    ~CapturePump() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    const std::shared_ptr<Peer>& peer() const { return peer_; }

private:
    void run() {
        CaptureReader reader(fd_);
        bool ended = false;
        uint64_t lines = 0;
        while (!stop_.load()) {
            CaptureReader::Batch* batch = reader.next(ended);
            if (!batch) {
                if (ended) break;
                continue;
            }
            // The batch in hand goes in whole, even at the stop: its lines were read.
            for (size_t i = 0; i < batch->count; i++) {
                while (queue_.full() && !stop_.load())
                    queue_.wait_room(std::chrono::milliseconds(100), stop_);
                Item item;
                item.peer = peer_;
                item.ev = std::move(batch->events[i]);
                lines = item.ev.line_no;
                queue_.push(std::move(item));
            }
            reader.recycle(batch);
        }
        reader.stop();
        if (!ended) return;
        if (reader.failed())
            fail("serve",
                 "cannot read capture file \"" + name_ + "\" " + reader.failure() +
                     "; the server goes on",
                 0);
        else
            fail("serve",
                 "capture \"" + name_ + "\" ended after line " + std::to_string(lines) +
                     "; the server goes on",
                 0);
    }

    int fd_;
    LineQueue& queue_;
    std::string name_;
    std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int run_serve(const ServeOptions& o) {
    auto fatal = [](const std::string& message) { return fail("serve", message, 2); };
    std::string error;
    // From the start, so that a SIGHUP while the server starts (its default
    // would end the process) reads the directory again once the loop runs.
    struct sigaction hup {};
    hup.sa_handler = on_hangup;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);

    ListenAddress http_at, ingest_at;
    if (!parse_listen_address(o.http, http_at, error))
        return fatal("--http \"" + o.http + "\": " + error);
    if (!parse_listen_address(o.ingest, ingest_at, error))
        return fatal("--ingest \"" + o.ingest + "\": " + error);
    WebSecurity web;
    web.set_rules({o.http, o.ingest, http_at.loopback, ingest_at.loopback, o.insecure_listen});
    if (!web.load(o.web_config, error)) return fatal(error);
    // As a replay starts, with the ready file checked among the outputs and
    // both sockets bound before the database is touched.
    RunStart start(o);
    if (!start.open_inputs(error)) return fatal(error);
    const int capture = start.capture_fd();
    if (!o.ready_file.empty() && !ready_file_apart(o, capture, error)) return fatal(error);
    if (!start.open_outputs(error)) return fatal(error);

    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return fatal(std::string("cannot make an eventfd: ") + std::strerror(errno));
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_wake{wake};
    ServeState state;
    LineQueue queue(state, wake);
    Ingest ingest(
        queue, state,
        {o.ingest_settings, std::chrono::milliseconds((long long)std::ceil(o.idle_timeout * 1000)),
         web.tls() ? &web : nullptr});
    if (!ingest.listen(ingest_at, error)) return fatal("--ingest: " + error);
    HttpServer http(o.db, o.busy_timeout_ms(), state);
    if (web.on()) http.set_security(&web);
    if (!http.bind(http_at.host, http_at.port, error)) return fatal("--http: " + error);
    for (const auto* a : {&http_at, &ingest_at})
        if (!a->loopback &&
            !beyond_loopback_refusal(web.config(), a == &http_at ? "--http" : "--ingest", "")
                 .empty())
            std::fprintf(
                stderr,
                "bridgeperf serve: warning: %s %s is not a loopback address: anyone who "
                "can reach it can send reports and read the pages\n",
                a == &http_at ? "--http" : "--ingest",
                address_text(a->host, a->v6, a == &http_at ? http.port() : ingest.port()).c_str());
    if (!o.ready_file.empty()) ::unlink(o.ready_file.c_str());  // a stale one

    if (!start.open_database(error)) return fatal(error);
    // The store commits into the state: it is closed before the state goes.
    struct CloseStore {
        RunStart& start;
        ~CloseStore() { start.close_store(); }
    } close_store{start};
    svc::sqlite::SqliteStore* store = &start.store();
    std::vector<svc::sqlite::SqliteStore::LogSummary> logs;
    if (!store->log_summaries(logs, error)) return fatal(error);
    std::vector<svc::sqlite::SqliteStore::LogState> limits;
    if (!store->log_states(limits, error)) return fatal(error);
    state.load(logs, o.db, limits);
    limits.clear();
    logs.clear();
    store->set_commit_listener([&state](const svc::sqlite::SqliteStore::CommittedRecord& r) {
        state.record_committed(r);
    });
    ServeSink sink;
    sink.capture_name = start.capture_name();
    sink.ingest = &ingest;
    sink.files = &start.files();
    if (!start.start_outputs(sink.results, sink.notes, error)) return fatal(error);

    catch_stop_signals();
    wake_on_stop_signal(wake);
    g_hangup_fd = wake;
    struct Unhook {
        ~Unhook() {
            wake_on_stop_signal(-1);
            g_hangup_fd = -1;
        }
    } unhook;

    std::unique_ptr<CapturePump> pump;
    {
        BlockSignals blocked;
        ingest.start();
        http.start();
        if (capture >= 0)
            pump = std::make_unique<CapturePump>(capture, queue, start.capture_name());
    }
    struct RemoveReady {
        std::string path;
        ~RemoveReady() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } remove_ready;
    auto stop_all = [&] {
        ingest.stop_reading();
        if (pump) pump->stop();
    };
    if (!o.ready_file.empty()) {
        if (!write_ready_file(
                o.ready_file,
                ready_text(long(::getpid()), address_text(http_at.host, http_at.v6, http.port()),
                           address_text(ingest_at.host, ingest_at.v6, ingest.port())),
                error)) {
            stop_all();
            ingest.finish(std::chrono::milliseconds(0));
            http.stop();
            return fatal(error);
        }
        remove_ready.path = o.ready_file;
    }

    bool commit_failed = false;
    int sig = 0;
    {
        RunLoop loop(start.library(), *store, sink);
        // The end of each write wakes this thread, as a line does.
        loop.set_commit_written([wake] {
            const uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        });
        loop.set_commit_interval(kCommitInterval);
        start.start_loop(loop, "serve");
        size_t older_named = 0;
        bool uncommitted = false;
        // A commit that the lock or the disk stopped: its batch is tried
        // again, backing off, while no line is taken (the queue fills and
        // the senders wait); its lines, and those of the batch acted on
        // meanwhile, stay unanswered until one succeeds.
        bool waiting = false;
        uint64_t tries = 0;
        auto backoff = kFirstBackoff;
        Clock::time_point retry_at{}, begun{};
        // What a commit came to: a batch written on the writer's thread,
        // or everything committed on this one (the stop).
        auto handle = [&](const CommitResult r, Clock::duration took) {
            // A batch committed before the one that failed (the stop
            // commits both): its lines are durable, and answered.
            if (!r || !sink.failure.empty()) sink.send_answers();
            if (!r) {
                state.commit_failure(r.reason);
                if (r.retryable) {
                    tries++;
                    if (!waiting) {
                        waiting = true;
                        backoff = kFirstBackoff;
                        fail("serve",
                             "commit failed (" + std::string(r.reason) + "): " + error +
                                 "; its lines wait, and it is tried again until it succeeds",
                             0);
                        state.commit_waiting(std::string("commits wait (") + r.reason +
                                             "): " + error);
                    } else {
                        backoff = std::min(backoff * 2, kLastBackoff);
                    }
                    retry_at = Clock::now() + backoff;
                    return;
                }
                // The sink has named the lines lost, by connection.
                fail("serve", "commit failed: " + error, 2);
                state.commit_failed(error);
                commit_failed = true;
                return;
            }
            if (!sink.failure.empty()) {
                // Committed, but not where the path leads, or not written
                // out: the sink named the lines; the server ends, and the
                // lines acted on since are given up.
                loop.give_up();
                fail("serve", sink.failure + "; the server ends", 2);
                std::string why;
                if (sink.gone && !store->checkpoint(why)) fail("serve", why, 2);
                state.commit_failed(sink.failure);
                commit_failed = true;
                return;
            }
            if (waiting) {
                fail("serve",
                     "commit succeeded after " + std::to_string(tries) +
                         (tries == 1 ? " failed try" : " failed tries") +
                         "; its lines are answered",
                     0);
                waiting = false;
                tries = 0;
            }
            state.commit_done(std::chrono::duration<double>(took).count(), loop.stats());
            sink.send_answers();
            const auto& older = loop.older_logs();
            if (older.size() > older_named) {
                std::vector<std::string> fresh(older.begin() + long(older_named), older.end());
                older_named = older.size();
                fail("serve", older_logs_warning(fresh), 0);
            }
        };
        // With the writer idle: whether the batch gathered is sealed now.
        auto seal_due = [&](Clock::time_point now) {
            return loop.commit_due(now) || loop.batch_lines() >= kEarlyLines ||
                   (queue.empty() && now - loop.last_commit_start() >= kQuietGather);
        };
        // Group commit: when a write ends, what gathered while it was written
        // is sealed and handed to the writer at once (the rule below
        // allowing), before the state is published and more lines are
        // taken, so that the writer waits for no bookkeeping.
        auto finish = [&] {
            for (;;) {
                const CommitResult r = loop.finish_commit(error);
                const Clock::duration took = Clock::now() - begun;
                bool again = false;
                if (r && sink.failure.empty() && !waiting && uncommitted &&
                    seal_due(Clock::now())) {
                    begun = Clock::now();
                    loop.start_commit();
                    uncommitted = false;
                    again = loop.commit_done();  // nothing to write: done at once
                }
                handle(r, took);
                if (!again || commit_failed) return;
            }
        };
        auto begin_commit = [&] {
            begun = Clock::now();
            loop.start_commit();
            uncommitted = false;
            // A batch with nothing to write (lines refused, or not newer) is
            // done at once: no write's end would wake the loop for it.
            if (loop.commit_done()) finish();
        };
        auto commit = [&] {
            begun = Clock::now();
            uncommitted = false;
            handle(loop.commit(error), Clock::now() - begun);
        };
        std::vector<Item> items;
        items.reserve(kTake);
        auto act_on = [&](std::vector<Item>& batch) {
            for (Item& it : batch) {
                sink.begin_line(it.peer, it.ev.line_no);
                loop.act(it.ev, it.peer->id);
            }
            uncommitted |= !batch.empty();
            batch.clear();
        };
        // Gives up a batch that waits: its lines are named, unanswered.
        auto give_up = [&](const char* why) {
            loop.give_up();  // the sink names the lines, by connection
            fail("serve", std::string(why) + ": " + error, 2);
            state.commit_failed(error);
            commit_failed = true;
            waiting = false;
        };
        while (!commit_failed && !(sig = stop_signal())) {
            if (g_hangup) {
                g_hangup = 0;
                // The directory is read again between lines, on this thread.
                if (svc::dir::load_file(o.directory, error)) {
                    if (!o.quiet)
                        fail("serve", "SIGHUP: directory \"" + o.directory + "\" read again", 0);
                } else {
                    fail("serve", "SIGHUP: " + error + "; the directory in force stays", 0);
                }
                if (web.on()) {
                    if (!web.reload(error))
                        fail("serve", "SIGHUP: " + error + "; the web config in force stays", 0);
                    else if (!o.quiet)
                        fail("serve", "SIGHUP: web config \"" + web.path() + "\" read again", 0);
                }
            }
            if (loop.commit_in_flight() && loop.commit_done()) {
                finish();
                if (commit_failed) break;
            }
            if (waiting) {
                const auto now = Clock::now();
                if (!loop.commit_writing() && now >= retry_at) {
                    begun = now;
                    loop.retry_commit();
                }
                // A line, a write's end or a signal wakes the loop: lines
                // wait now.
                const auto left =
                    loop.commit_writing()
                        ? 1000
                        : std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - now)
                              .count();
                pollfd p{wake, POLLIN, 0};
                if (::poll(&p, 1, int(std::min<long long>(left + 1, 1000))) > 0) {
                    uint64_t n;
                    (void)!::read(wake, &n, sizeof n);
                }
                continue;
            }
            queue.take(items, kTake);
            const bool idle = items.empty();
            act_on(items);
            if (uncommitted) {
                if (!loop.commit_in_flight()) {
                    if (seal_due(Clock::now())) begin_commit();
                } else if (loop.commit_large()) {
                    // Two batches at most: this one waits for the one in flight.
                    finish();
                    if (!commit_failed && !waiting && !loop.commit_in_flight()) begin_commit();
                    continue;
                }
            }
            if (idle) {
                // Until the batch is due, or a line, a write's end or a signal.
                long long timeout = 1000;
                if (uncommitted && !loop.commit_in_flight())
                    timeout = std::max<long long>(
                        1, std::chrono::duration_cast<std::chrono::milliseconds>(
                               loop.last_commit_start() + kQuietGather - Clock::now())
                                   .count() +
                               1);
                pollfd p{wake, POLLIN, 0};
                if (::poll(&p, 1, int(std::min<long long>(timeout, 1000))) > 0) {
                    uint64_t n;
                    (void)!::read(wake, &n, sizeof n);
                } else if (!uncommitted && !loop.commit_in_flight()) {
                    // Quiet: the files are looked at all the same, so that a
                    // database or -wal removed while no line comes ends the
                    // server at once, its WAL folded into the file it has.
                    const std::string changed = start.files().changed();
                    if (!changed.empty()) {
                        fail("serve", changed + "; the server ends", 2);
                        std::string why;
                        if (!store->checkpoint(why)) fail("serve", why, 2);
                        state.commit_failed(changed);
                        commit_failed = true;
                    }
                }
            }
        }
        // The stop: every line read goes in, is acted on and committed,
        // and its answer written.
        stop_all();
        // The batch in flight first (a try of it, when it waits).
        if (!commit_failed && loop.commit_writing()) finish();
        if (!commit_failed && waiting) {
            // Stopped while a commit waits: every line read goes into the
            // batch, which is tried once more; the lines that still cannot
            // be committed are named, and the server ends.
            for (;;) {
                queue.take(items, kTake);
                if (items.empty()) break;
                act_on(items);
            }
            commit();
            if (waiting) give_up("stopped while commits waited, the last try failed too");
        }
        if (!commit_failed) {
            for (;;) {
                queue.take(items, kTake);
                if (items.empty()) break;
                act_on(items);
                if (loop.commit_due(Clock::now())) commit();
                if (waiting) give_up("stopped, and the last commit failed");
                if (commit_failed) break;
            }
            if (!commit_failed && uncommitted) commit();
            if (waiting) give_up("stopped, and the last commit failed");
        }
        ingest.finish(commit_failed ? std::chrono::seconds(1) : kLastAnswersWait);
        http.stop();
        const auto& st = loop.stats();
        if (sig && !o.quiet)
            fail("serve",
                 std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": " +
                     std::to_string(st.lines) + " lines handled, " +
                     std::to_string(store->added()) + " records stored and committed",
                 0);
    }
    start.close_store();
    const bool outputs_ok = sink.close_outputs("serve");
    return commit_failed || !outputs_ok ? 2 : 0;
}

void register_serve(CLI::App& app, int* rc) {
    auto* cmd = app.add_subcommand(
        "serve",
        "Serve live: take capture lines over TCP, answer each once it is durable, and show the "
        "database over HTTP");
    auto o = std::make_shared<ServeOptions>();
    add_run_options(cmd, *o,
                    {"the bridge directory (JSON); SIGHUP reads it again",
                     "also read capture lines from a file, a pipe, or - for standard input", false,
                     ", with its source"});
    cmd->add_option("--http", o->http,
                    std::string("where the HTTP side listens; port 0 picks a free one (default ") +
                        kDefaultHttpAddress + ")")
        ->type_name("ADDR:PORT");
    cmd->add_option("--ingest", o->ingest,
                    std::string("where senders of capture lines connect; port 0 picks a free one "
                                "(default ") +
                        kDefaultIngestAddress + ")")
        ->type_name("ADDR:PORT");
    cmd->add_option("--ready-file", o->ready_file,
                    "write the process id and both addresses bound here once the server accepts; "
                    "removed at the exit")
        ->type_name("FILE");
    cmd->add_flag("--ingest-settings", o->ingest_settings,
                  "take settings lines (status_flags, date_format, reset) from senders too; they "
                  "change the host for every sender");
    char idle[64];
    std::snprintf(idle, sizeof idle, "0 to %g, 0 for never (default %g)", kMaxIdleTimeout,
                  kDefaultIdleTimeout);
    cmd->add_option("--idle-timeout", o->idle_timeout,
                    "close an ingest connection that sent nothing and has no answer pending for "
                    "this long, " +
                        std::string(idle))
        ->check(number_in(0, kMaxIdleTimeout))
        ->type_name("SECONDS");
    cmd->add_option("--web-config", o->web_config,
                    "TLS on both sockets and users for the HTTP side, from a YAML file as "
                    "Prometheus exporters take it; SIGHUP reads it again")
        ->type_name("FILE");
    cmd->add_flag("--insecure-listen", o->insecure_listen,
                  "take an --http or --ingest address that is not loopback without the TLS, "
                  "users and client certificates of --web-config: anyone who can reach it can "
                  "send reports and read the pages");
    cmd->add_flag("--quiet", o->quiet,
                  "no summary at the stop and no line acknowledging SIGHUP; warnings and errors "
                  "are still written");
    cmd->callback([o, rc] { *rc = run_serve(*o); });
}

}  // namespace bp
