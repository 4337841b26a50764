// The run loop: each report in a block of the host heap, handed to its entry
// point; settings into GlSysTable; outcomes and notifications to the sink.
#include "bridgeperf/run/run_loop.h"

#include <charconv>
#include <cstring>
#include <ctime>

#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/report_time.h"
#include "bridgeperf/run/result_codes.h"
#include "host/host_services.h"
#include "services/call_context.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/perfdb.h"
#include "services/record_layout.h"

namespace bp {

void append_outcome_json(std::string& out, const LineOutcome& o) {
    // Holds the longest 64-bit number, 20 characters with a sign, so to_chars cannot run out of
    // room. It writes no terminator; the text ends at the returned ptr.
    char number[24];
    out += "{\"line\": ";
    out.append(number, std::to_chars(number, number + sizeof number, o.line).ptr);
    if (o.what == LineOutcome::What::Refused) {
        out += ", \"error\": ";
        append_json_string(out, o.error);
        out += "}\n";
        return;
    }
    out += ", \"call\": \"";
    // Appended unescaped: act() and report() set call to fixed names that hold nothing to escape.
    out += o.call;
    out += '"';
    if (o.what == LineOutcome::What::Report) {
        out += ", \"rc\": ";
        out.append(number, std::to_chars(number, number + sizeof number, o.rc).ptr);
    }
    if (o.what == LineOutcome::What::Setting) {
        out += ", \"value\": ";
        out.append(number, std::to_chars(number, number + sizeof number, o.value).ptr);
    }
    out += "}\n";
}

void append_notification_json(std::string& out, uint64_t line, const svc::notify::Notification& n) {
    append_notification_line(out, line, n.type, n.bytes.data(), n.bytes.size(),
                             n.type == svc::notify::kPerfNotificationType &&
                                 n.bytes.size() == svc::notify::kPerfNotificationSize);
}

// The call context outlives this object and now points into it, at calls_ and, through the
// callback, at this. That is why the loop cannot be copied and why the destructor clears these
// links.
RunLoop::RunLoop(const Library& lib, svc::sqlite::SqliteStore& store, RunSink& sink)
    : lib_(lib), store_(store), calls_(store), sink_(sink) {
    warn_ = [](const std::string& text) { std::fprintf(stderr, "bridgeperf: %s\n", text.c_str()); };
    svc::CallContext& context = svc::call_context();
    context.store = &calls_;
    context.keep_notifications = false;
    // Notifications arrive during a call of the library, for the line in hand.
    context.on_notification = [this](const svc::notify::Notification& n) {
        if (priming_) return;  // priming sends nothing
        batch_.notifications++;
        sink_.notification(tag_, line_, n);
    };
}

// Ends a write in progress, then the writer, then the links into the call context. Lines acted on
// since the last seal are not committed here, and the sink hears nothing of the batch in flight; a
// caller that needs them commits first.
RunLoop::~RunLoop() {
    // A batch written on the writer's thread is taken, so that the store
    // never writes it twice.
    if (writing_) {
        std::string ignored;
        store_.finish_sealed(writer_->take(), ignored);
    }
    writer_.reset();
    svc::CallContext& context = svc::call_context();
    context.on_notification = {};
    context.store = nullptr;
    context.call = {};
}

// The line number and tag are stored before anything else, because the notification callback reads
// them while the library runs. Blank lines and comments count in batch_.lines too, but give the
// sink no outcome.
void RunLoop::act(Event& ev, ReplyTag who) {
    line_ = ev.line_no;
    tag_ = who;
    batch_.lines++;
    LineOutcome o;
    o.tag = who;
    o.line = ev.line_no;
    switch (ev.type) {
        case Event::Type::Skip:
            return;
        case Event::Type::Refuse:
            return refuse(o, ev.error);
        case Event::Type::StatusFlags:
            // Written straight into the global table, so it holds for the reports that follow;
            // lines acted on earlier are not affected.
            GlSysTable.usStatusFlags = uint16_t(ev.value);
            o.what = LineOutcome::What::Setting;
            o.call = "status_flags";
            o.value = ev.value;
            return sink_.outcome(o);
        case Event::Type::DateFormat:
            GlSysTable.bDateFormat = uint8_t(ev.value);
            o.what = LineOutcome::What::Setting;
            o.call = "date_format";
            o.value = ev.value;
            return sink_.outcome(o);
        case Event::Type::Reset:
            lib_.reset();
            // The two-port nodes start afresh: nothing of theirs primes.
            store_.forget_kept(svc::db::Kind::TwoPort);
            batch_.resets++;
            o.what = LineOutcome::What::Reset;
            o.call = "PnPfnReset";
            return sink_.outcome(o);
        case Event::Type::Report:
            return report(ev, o);
    }
}

// The context is set just before the library runs, and the same object afterwards tells report()
// and prime_pass() what the call did (added, cont). handle is this function's own copy, so the
// caller's value stays as it was.
long long RunLoop::call(svc::db::Kind kind, const std::vector<uint8_t>& bytes, uint32_t handle,
                        sTIMESTAMP& ts, const svc::CallContext::Call& what) {
    // The block passes to the library with the call, which releases it.
    auto* block = static_cast<uint8_t*>(
        UTREALGETHEAP(uint16_t(bytes.size()), "bridgeperf", uint16_t(line_ & 0xFFFF), 0));
    // Nothing was handed over, and the context still holds the call before. report() treats a
    // negative result as this case and leaves before it uses the context.
    if (!block) return -1;
    std::memcpy(block, bytes.data(), bytes.size());
    svc::call_context().call = what;
    return kind == svc::db::Kind::TwoPort ? lib_.pnpfn(block, &handle, &ts)
                                          : lib_.pnpfnmp(block, &handle, &ts);
}

// Runs the checks in order: time too far ahead, new unlisted port, not newer than the log. A
// report that passes them goes to the library, and the result decides what is counted and which
// report is kept for priming.
void RunLoop::report(Event& ev, LineOutcome& o) {
    const bool twoport = ev.kind == svc::db::Kind::TwoPort;
    o.call = twoport ? "PnPfn" : "PnPfnMp";
    const int64_t t = unix_seconds(ev.ts);
    // The limit itself still passes: with a limit of 300, a report 300 s ahead goes on and one 301
    // s ahead is refused. This comes before batch_.reports++, so such a line counts as refused and
    // not as a report.
    if (max_ahead_) {
        const int64_t now = int64_t(std::time(nullptr));
        if (t - now > *max_ahead_) {
            const int64_t ahead = t - now;
            return refuse(o, "report time " + report_time_text(t) + " is " + ahead_text(ahead) +
                                 " ahead of this host's clock (at most " +
                                 std::to_string(*max_ahead_) +
                                 " s, --max-ahead); check the sender's clock");
        }
    }
    // log_ is filled here and used to the end of the method. Without a log there is no newest time
    // to compare with, so the report still goes to the library, with a context whose found is not
    // set.
    const bool found = find_report_log(ev.kind, ev.bridge, ev.report, log_);
    const std::optional<int64_t> newest =
        found ? store_.newest(ev.kind, log_.bridge, log_.port) : std::nullopt;
    if (found && !twoport && !newest && !store_.has_log(ev.kind, log_.bridge, log_.port) &&
        !port_listed(log_)) {
        // A port the bridge has no log of yet: invented addresses must not
        // fill the memory, the file and the metrics.
        const size_t most = log_.listed_ports + kUnlistedPortLogs;
        const size_t has = store_.port_logs(log_.bridge);
        // A bridge with 4 listed ports is stopped at 4 + kUnlistedPortLogs logs. Listed ports and
        // ports that already have a log do not reach this test, so reaching the limit does not cut
        // them off.
        if (has >= most)
            return refuse(o, "bridge " + log_.bridge + " already has " + std::to_string(has) +
                                 " port logs (its " + std::to_string(log_.listed_ports) +
                                 " listed ports and " + std::to_string(kUnlistedPortLogs) +
                                 " more); a report of the new port " + log_.port +
                                 " is refused: list the port in the directory");
        // insert() tells whether the pair is new, so a bridge and port are warned of once in the
        // loop's lifetime, however many reports follow.
        if (unlisted_warned_.insert(log_.bridge + " " + log_.port).second)
            warn_("warning: bridge " + log_.bridge + " reports port " + log_.port +
                  ", which its directory entry does not list; it gets a log of its own");
    }
    batch_.reports++;
    auto& codes = twoport ? batch_.twoport_codes : batch_.multiport_codes;
    if (found) {
        // With a newest time of 1000, reports of 1000 and 999 both get DB_NOT_NEWER, but only 999
        // puts the log on the older list: an equal time is a plain repeat. A report of 1001 goes
        // on to the library.
        if (newest && t <= *newest) {
            // Not newer: the library never sees it, so it can neither be
            // stored twice nor become the baseline of the next interval.
            if (t < *newest) {
                std::string name = log_.bridge + (twoport ? "" : " port " + log_.port);
                // The set keeps each name from being listed twice; the vector keeps the order in
                // which the logs were first seen.
                if (older_named_.insert(name).second) older_logs_.push_back(std::move(name));
            }
            o.rc = DB_NOT_NEWER;
            codes[o.rc]++;
            o.what = LineOutcome::What::Report;
            return sink_.outcome(o);
        }
    }
    // Taken before the call, so that comparing it with the table afterwards shows whether
    // SYS_PURGE_ALL was cleared meanwhile.
    const uint16_t flags = GlSysTable.usStatusFlags;
    svc::CallContext::Call what;
    if (found) {
        what.found = true;
        what.kind = ev.kind;
        what.bridge = log_.bridge;
        what.port = log_.port;
        what.speeds = log_.speeds;
    }
    o.rc = call(ev.kind, ev.report, ev.bridge, ev.ts, what);
    const svc::CallContext::Call& did = svc::call_context().call;
    if (o.rc < 0) {
        // Takes back the count made above, so that the line counts as refused alone.
        batch_.reports--;
        return refuse(o, "no memory for the report");
    }
    codes[o.rc]++;
    // A 0 that added no record is counted a second time here; print_summary() subtracts this
    // number from the count of 0, so it must not grow without that count.
    if (o.rc == 0 && !did.added) (twoport ? batch_.twoport_based : batch_.multiport_based)++;
    // Purges start nodes afresh: their kept reports must not prime them.
    if ((flags & SYS_PURGE_ALL) && !(GlSysTable.usStatusFlags & SYS_PURGE_ALL))
        store_.forget_kept(ev.kind);
    if (found && o.rc == TP_RC_PURGED) store_.forget_kept(ev.kind, log_.bridge, log_.port);
    // Other results leave the earlier kept report in place, and the next start primes from that
    // one.
    if (found && (o.rc == 0 || o.rc == TP_RC_NO_LOG_LIMIT)) {
        // Taken into the library's history: the log's newest, kept for priming.
        svc::sqlite::SqliteStore::KeptReport kept;
        // The number comes from this call if it set one, else from the log's earlier kept report,
        // else it is 0. If the call sets none and the old report has 41, 41 is carried on. kept
        // first receives the old report here, and its fields are then overwritten with the new
        // one's.
        std::optional<uint16_t> cont = did.cont;
        if (!cont && store_.kept(ev.kind, log_.bridge, log_.port, kept)) cont = kept.cont;
        kept.kind = ev.kind;
        kept.bridge = log_.bridge;
        kept.port = log_.port;
        kept.handle = ev.bridge;
        kept.time = t;
        kept.cont = cont.value_or(0);
        store_.took(kept, ev.report, log_.limit);
    }
    o.what = LineOutcome::What::Report;
    sink_.outcome(o);
}

// Works in up to two passes. The first finds the two-port logs whose kept report stores a record
// when primed at its own number; if there are such logs, the two-port history is reset and primed
// again with their numbers lowered by one.
size_t RunLoop::prime() {
    using Kept = svc::sqlite::SqliteStore::KeptReport;
    std::vector<Kept> reports;
    for (Kept& r : store_.kept_reports()) {
        // Only where the directory still maps the handle to the same log.
        ReportLog log;
        if (find_report_log(r.kind, r.handle, r.bytes, log) && log.bridge == r.bridge &&
            log.port == r.port)
            reports.push_back(std::move(r));
    }
    if (reports.empty()) return 0;
    // Both vectors run parallel to reports, index by index, so reports must not change in order or
    // size after this.
    std::vector<bool> stores_first(reports.size(), false);
    std::vector<bool> found(reports.size(), false);
    // Silences the notification callback until both passes are over; left set, it would drop the
    // notifications of real lines too.
    priming_ = true;
    prime_pass(reports, stores_first, &found);
    // A two-port bridge whose first report stores a record moved one number
    // past its kept one: its history is primed again, from a number before.
    bool again = false;
    for (size_t i = 0; i < reports.size(); i++)
        if (found[i] && reports[i].kind == svc::db::Kind::TwoPort) stores_first[i] = again = true;
    if (again) {
        // The reset drops the history of every two-port log, so all of them are primed again, not
        // just the marked ones. The multiport history stays from the first pass.
        lib_.reset();
        std::vector<Kept> twoport;
        std::vector<bool> first;
        for (size_t i = 0; i < reports.size(); i++)
            if (reports[i].kind == svc::db::Kind::TwoPort) {
                twoport.push_back(reports[i]);
                first.push_back(stores_first[i]);
            }
        // With nullptr the outcome of this pass is not recorded, so there is no third one.
        prime_pass(twoport, first, nullptr);
    }
    priming_ = false;
    return reports.size();
}

void RunLoop::prime_pass(const std::vector<svc::sqlite::SqliteStore::KeptReport>& reports,
                         const std::vector<bool>& stores_first, std::vector<bool>* found_storing) {
    for (size_t i = 0; i < reports.size(); i++) {
        const auto& r = reports[i];
        sTIMESTAMP ts{};
        std::string ignored;
        // The kept time goes through text to fill the library's time structure. A report whose
        // time does not parse is skipped and its log starts without history.
        if (!parse_report_time(report_time_text(r.time), ts, ignored)) continue;
        svc::CallContext::Call what;
        // A marked log with kept number 8 is primed at 7, so that the record it stores brings it
        // back to 8. A 0 stays 0, since 0 - 1 in 16 bits would wrap to 65535.
        what.prime = stores_first[i] && r.cont > 0 ? uint16_t(r.cont - 1) : r.cont;
        call(r.kind, r.bytes, r.handle, ts, what);
        if (found_storing) (*found_storing)[i] = svc::call_context().call.added;
        // Clears the context for the next round. If that round gets no block, call() returns
        // before setting it, and added must not be read from this report.
        svc::call_context().call = {};
    }
}

// o.error only views the text. The callers' temporary strings live until this call returns, which
// covers the sink's outcome(); a sink that keeps the text must copy it.
void RunLoop::refuse(LineOutcome& o, std::string_view why) {
    batch_.refused++;
    o.what = LineOutcome::What::Refused;
    o.error = why;
    sink_.outcome(o);
}

LostLines RunLoop::give_up() {
    // The writer's result has to be taken before the store's batches are dropped, as the thread
    // may still be at work on the sealed one.
    if (writing_) {
        std::string ignored;
        store_.finish_sealed(writer_->take(), ignored);
        writing_ = false;
    }
    store_.drop_batch();
    LostLines lost;
    // With 120 committed and 150 the last line acted on, the loss is 121 to 150. If no line came
    // since the last commit, the result is empty and lost_ keeps the earlier loss.
    if (line_ > committed_line_) lost_ = lost = {committed_line_ + 1, line_};
    // Moves past the lost lines, so that a later failure does not name them again. stats_ is left
    // alone, so they count nowhere.
    committed_line_ = sealed_line_ = line_;
    batch_ = sealed_batch_ = RunStats{};
    in_flight_ = false;
    sink_.lost();
    return lost;
}

// Made at the first start, and it is given written_ as it stands then. A caller that uses only
// commit() never needs one, because that path writes on its own thread.
CommitWriter& RunLoop::writer() {
    if (!writer_) writer_ = std::make_unique<CommitWriter>(store_, written_);
    return *writer_;
}

// Must not run while a batch is in flight, as it overwrites sealed_batch_ and sealed_line_;
// start_commit() and commit() both see to that first. The commit interval counts from here, the
// start of the commit, not its end.
void RunLoop::seal_batch() {
    last_commit_ = Clock::now();
    sealed_batch_ = std::move(batch_);
    // Needed after the move: moving a RunStats copies its plain counters, and without this they
    // would be counted again in the next batch.
    batch_ = RunStats{};
    sealed_line_ = line_;
    in_flight_ = true;
    sink_.sealed();
}

bool RunLoop::start_commit() {
    if (in_flight_) return false;
    seal_batch();
    // When there is nothing to seal, for example after lines that were just settings, no write
    // starts. The batch is still in flight and finish_commit() must still be called, so that its
    // counts and the sink's output are taken.
    if (store_.seal()) {
        writer().start();
        writing_ = true;
    }
    return true;
}

void RunLoop::retry_commit() {
    // Acts only in the state a retryable failure leaves: in flight, no write running, and the
    // sealed records still in the store.
    if (!in_flight_ || writing_ || !store_.sealed()) return;
    writer().start();
    writing_ = true;
}

bool RunLoop::commit_done() const {
    if (!in_flight_) return false;
    // Without a write running, a batch is done if the store holds nothing sealed for it. One that
    // waits for a retry is still sealed there and so gives false.
    return writing_ ? writer_->done() : !store_.sealed();
}

CommitResult RunLoop::finish_commit(std::string& error) {
    if (!in_flight_) return {};
    bool ok = true;
    if (writing_) {
        // Cleared whatever the outcome: after a retryable failure in_flight_ stays true and
        // writing_ is false, which is what retry_commit() looks for.
        writing_ = false;
        ok = store_.finish_sealed(writer_->take(), error);
    } else if (store_.sealed()) {
        // Writes on this thread, either for commit() or for a batch whose earlier write failed.
        ok = store_.finish_sealed(store_.write_sealed(), error);
    } else if (store_.failed()) {
        // Nothing could be sealed: a commit failed before.
        ok = store_.commit(error);
    }
    if (!ok) {
        const svc::sqlite::CommitFailure why = store_.commit_failure();
        CommitResult r{
            false, svc::sqlite::retryable(why), svc::sqlite::commit_failure_name(why), {}};
        // An empty name is replaced, so that a caller always has a word to print.
        if (!*r.reason) r.reason = "other";
        // A retryable failure returns with the sealed counts and the sink's data untouched; the
        // other kind clears both here.
        if (!r.retryable) r.lost = give_up();
        return r;
    }
    // The batch's counts join the totals only now that its records are durable.
    const RunStats& b = sealed_batch_;
    stats_.lines += b.lines;
    stats_.reports += b.reports;
    stats_.refused += b.refused;
    stats_.notifications += b.notifications;
    stats_.resets += b.resets;
    stats_.twoport_based += b.twoport_based;
    stats_.multiport_based += b.multiport_based;
    for (const auto& [rc, n] : b.twoport_codes) stats_.twoport_codes[rc] += n;
    for (const auto& [rc, n] : b.multiport_codes) stats_.multiport_codes[rc] += n;
    sealed_batch_ = RunStats{};
    committed_line_ = sealed_line_;
    in_flight_ = false;
    sink_.committed();
    return {};
}

CommitResult RunLoop::commit(std::string& error) {
    if (in_flight_) {
        const CommitResult r = finish_commit(error);
        // Stops on a failure, with the newer lines still unsealed, or when the batch in flight was
        // all there was.
        if (!r || (batch_.lines == 0 && store_.unsealed() == 0)) return r;
    }
    // The rest, written on this thread.
    seal_batch();
    // The result can be ignored, because finish_commit() asks the store itself whether something
    // is sealed or a commit failed before.
    store_.seal();
    return finish_commit(error);
}

bool RunLoop::commit_large() const {
    // A batch of 64k records is about 10 MB in memory; what the sink holds
    // for it is kept below 16 MB.
    return store_.unsealed() >= kCommitRecords || sink_.held_bytes() >= (16u << 20);
}

bool RunLoop::commit_due(Clock::time_point now) const {
    // True again and again while a commit is in flight and the limits are passed; start_commit()
    // then returns false and does nothing.
    return commit_large() || now - last_commit_ >= interval_;
}

std::string older_logs_warning(const std::vector<std::string>& logs) {
    if (logs.empty()) return {};
    // Not stored and not handed to the library, yet worth knowing: a log's
    // reports are expected in time order.
    std::string text =
        "warning: reports older than the newest of their log (not stored: a "
        "clock set back, or lines out of order) in " +
        std::to_string(logs.size()) + (logs.size() == 1 ? " log: " : " logs: ");
    for (size_t i = 0; i < logs.size(); i++) text += (i ? ", " : "") + logs[i];
    return text;
}

// Reports that were not newer than their log do not change the status, so replaying the same lines
// again can still end with 0.
int lines_status(const RunStats& st) {
    auto unstored = [](const std::map<long long, uint64_t>& by_rc) {
        // Finding the code is enough, as a code enters the map only together with a count.
        return by_rc.count(DB_FAILED) || by_rc.count(DB_UNKNOWN_REQUEST);
    };
    return st.refused || unstored(st.twoport_codes) || unstored(st.multiport_codes) ? 1 : 0;
}

// The lower bound of each unit belongs to it: 999 gives "999", 1000 gives "1.0k" and 2340000 gives
// "2.3M".
std::string human_rate(double per_second) {
    char buf[32];
    if (per_second >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1fM", per_second / 1e6);
    else if (per_second >= 1e3)
        std::snprintf(buf, sizeof buf, "%.1fk", per_second / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f", per_second);
    return buf;
}

namespace {

// Zero takes the plural: "0 lines", "1 line", "2 lines".
std::string counted(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

// Prints the counts of committed lines from st and the run's own totals from t. Lines about
// faults, resets and repeats appear only when there is something to tell.
void print_summary(FILE* out, const RunStats& st, const RunTotals& t) {
    std::fprintf(out, "replay: %s in %.2fs (%s lines/s), %s, %s stored in %s\n",
                 counted(st.lines, "line").c_str(), t.seconds,
                 human_rate(t.seconds > 0 ? st.lines / t.seconds : 0).c_str(),
                 counted(st.reports, "report").c_str(), counted(t.stored, "record").c_str(),
                 t.db.c_str());
    // Each code with what it means, so that a run that stored little says why.
    // A 0 that stored nothing is a log's first report, counted apart.
    auto codes = [&](const char* call, const std::map<long long, uint64_t>& by_rc, uint64_t based) {
        if (by_rc.empty()) return;
        std::fprintf(out, "  %s:", call);
        const char* sep = " ";
        for (const auto& [rc, count] : by_rc) {
            // With 5 results of 0, of which 1 was a first report, this prints 0 x 4 and then the
            // first report x 1. If all were first reports, n is 0 and the plain entry is left out,
            // with sep still the opening blank.
            const uint64_t n = rc == 0 ? count - based : count;
            if (n)
                std::fprintf(out, "%s%lld (%s) x %llu", sep, rc, result_meaning(rc),
                             (unsigned long long)n);
            if (n) sep = ", ";
            if (rc == 0 && based) {
                std::fprintf(out,
                             "%s0 (a log's first report, kept as the base of its next interval: "
                             "nothing stored) x %llu",
                             sep, (unsigned long long)based);
                sep = ", ";
            }
        }
        std::fprintf(out, "\n");
    };
    codes("PnPfn", st.twoport_codes, st.twoport_based);
    codes("PnPfnMp", st.multiport_codes, st.multiport_based);
    if (st.resets)
        std::fprintf(out, "  PnPfnReset: %s (the two-port history dropped)\n",
                     counted(st.resets, "call").c_str());
    auto count = [](const std::map<long long, uint64_t>& by_rc, long long rc) -> uint64_t {
        // Looks up with find(), since operator[] would add a missing code and cannot be used on a
        // const map.
        auto it = by_rc.find(rc);
        return it == by_rc.end() ? 0 : it->second;
    };
    const uint64_t not_newer =
        count(st.twoport_codes, DB_NOT_NEWER) + count(st.multiport_codes, DB_NOT_NEWER);
    if (not_newer)
        std::fprintf(out, "  %s not newer than their log: not stored again\n",
                     counted(not_newer, "report").c_str());
    std::fprintf(out, "  notifications: %llu\n", (unsigned long long)st.notifications);
    std::fprintf(out, "  lines refused: %llu%s\n", (unsigned long long)st.refused,
                 st.refused ? " (see standard error)" : "");
    if (t.lost)
        std::fprintf(out,
                     "  lines lost at the failed commit: %llu to %llu (no result, not stored)\n",
                     (unsigned long long)t.lost.first, (unsigned long long)t.lost.last);
    if (t.db_failures)
        std::fprintf(out, "  database failures: %llu (see standard error)\n",
                     (unsigned long long)t.db_failures);
    // The name must be the one that call() gives its blocks, or none would be counted.
    size_t leaked = svc::heap::live_count("bridgeperf");
    if (leaked) std::fprintf(out, "  report buffers the library did not release: %zu\n", leaked);
    if (svc::heap::bad_releases())
        std::fprintf(out, "  bad heap releases: %zu\n", svc::heap::bad_releases());
}

}  // namespace bp
