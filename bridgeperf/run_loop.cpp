// The run loop: each report in a block of the host heap, handed to its entry
// point; settings into GlSysTable; outcomes and notifications to the sink.
#include "bridgeperf/run_loop.h"

#include <cstring>

#include "bridgeperf/json_out.h"
#include "host/host_services.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/perfdb.h"
#include "services/record_layout.h"

namespace bp {

void append_outcome_json(std::string& out, const LineOutcome& o) {
    out += "{\"line\": ";
    out += std::to_string(o.line);
    if (o.what == LineOutcome::What::Refused) {
        out += ", \"error\": ";
        append_json_string(out, o.error);
        out += "}\n";
        return;
    }
    out += ", \"call\": \"";
    // Goes in unescaped, which holds because act() and report() set call only to fixed names with
    // no quote or backslash; the error above is free text and needs append_json_string().
    out += o.call;
    out += '"';
    if (o.what == LineOutcome::What::Report) out += ", \"rc\": " + std::to_string(o.rc);
    if (o.what == LineOutcome::What::Setting) out += ", \"value\": " + std::to_string(o.value);
    out += "}\n";
}

void append_notification_json(std::string& out, uint64_t line, const svc::notify::Notification& n) {
    out += "{\"line\": " + std::to_string(line) + ", \"type\": " + std::to_string(n.type) +
           ", \"raw\": \"";
    svc::hex::append(out, n.bytes.data(), n.bytes.size());
    out += '"';
    // Type and size must both match before the fields are decoded, since append_field() gets a
    // bare pointer and no length. Other notifications show their raw bytes alone.
    if (n.type == svc::notify::kPerfNotificationType &&
        n.bytes.size() == svc::notify::kPerfNotificationSize) {
        for (const auto& f : svc::layout::notification_fields())
            append_field(out, f, n.bytes.data());
    }
    out += "}\n";
}

RunLoop::RunLoop(const Library& lib, svc::sqlite::SqliteStore& store, RunSink& sink)
    : lib_(lib), store_(store), sink_(sink) {
    // The store and the listener are registered outside this object, and the listener captures
    // this. The loop must therefore stay at its address, and the store must outlive it.
    svc::db::set_store(&store_);
    svc::notify::set_keep(false);
    // Notifications arrive during a call of the library, for the line in hand.
    svc::notify::set_listener([this](const svc::notify::Notification& n) {
        stats_.notifications++;
        sink_.notification(tag_, line_, n);
    });
}

// Undoes both registrations while the members still exist, so no later notification can reach a
// destroyed loop.
RunLoop::~RunLoop() {
    svc::notify::set_listener({});
    svc::db::set_store(nullptr);
}

void RunLoop::act(Event& ev, ReplyTag who) {
    // Set before the dispatch, because the listener reads line_ and tag_ while the library call is
    // still running.
    line_ = ev.line_no;
    tag_ = who;
    // Skipped and refused lines count here too, though a skipped one gives the sink no outcome.
    stats_.lines++;
    LineOutcome o;
    o.tag = who;
    o.line = ev.line_no;
    switch (ev.type) {
        case Event::Type::Skip:
            return;
        case Event::Type::Refuse:
            return refuse(o, ev.error);
        case Event::Type::StatusFlags:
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
            stats_.resets++;
            o.what = LineOutcome::What::Reset;
            o.call = "PnPfnReset";
            return sink_.outcome(o);
        case Event::Type::Report:
            return report(ev, o);
    }
}

void RunLoop::report(Event& ev, LineOutcome& o) {
    const std::vector<uint8_t>& bytes = ev.report;
    // The block passes to the library with the call, which releases it.
    auto* block = static_cast<uint8_t*>(
        UTREALGETHEAP(uint16_t(bytes.size()), "bridgeperf", uint16_t(line_ & 0xFFFF), 0));
    // Leaves before the reports count goes up, so this line counts as refused and not as a report.
    if (!block) return refuse(o, "no memory for the report");
    std::memcpy(block, bytes.data(), bytes.size());
    stats_.reports++;
    // The library gets the address of a local copy, so ev.bridge keeps its value whatever the call
    // does.
    uint32_t handle = ev.bridge;
    if (ev.kind == svc::db::Kind::TwoPort) {
        o.rc = lib_.pnpfn(block, &handle, &ev.ts);
        o.call = "PnPfn";
        stats_.twoport_codes[o.rc]++;
    } else {
        o.rc = lib_.pnpfnmp(block, &handle, &ev.ts);
        o.call = "PnPfnMp";
        stats_.multiport_codes[o.rc]++;
    }
    o.what = LineOutcome::What::Report;
    // Comes after the call, so notifications sent during it reach the sink before the report's own
    // outcome.
    sink_.outcome(o);
}

void RunLoop::refuse(LineOutcome& o, std::string_view why) {
    stats_.refused++;
    o.what = LineOutcome::What::Refused;
    o.error = why;
    sink_.outcome(o);
}

bool RunLoop::commit(std::string& error) {
    bool ok = store_.commit(error);
    // Moved on even when the commit failed, so the time limit in commit_due() runs afresh instead
    // of being due again at once.
    last_commit_ = Clock::now();
    return ok;
}

// Either limit is enough: 10 pending records are due after 1.2 seconds but not after 0.4, while
// 1000000 are due at once.
bool RunLoop::commit_due(Clock::time_point now) const {
    return store_.pending() >= 1000000 || now - last_commit_ >= std::chrono::seconds(1);
}

// The unit is chosen before rounding: 1234567 gives "1.2M" and 999 gives "999", but 999960 gives
// "1000.0k".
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

void print_summary(FILE* out, const RunStats& st, const RunTotals& t) {
    std::fprintf(
        out, "replay: %llu lines in %.2fs (%s lines/s), %llu reports, %llu records stored in %s\n",
        (unsigned long long)st.lines, t.seconds,
        human_rate(t.seconds > 0 ? st.lines / t.seconds : 0).c_str(),
        (unsigned long long)st.reports, (unsigned long long)t.stored, t.db.c_str());
    // Prints nothing for an entry point that was not called. The map keeps the codes in ascending
    // order, so {0: 5, 3: 1} reads "rc 0 x 5, rc 3 x 1".
    auto codes = [&](const char* call, const std::map<long long, uint64_t>& by_rc) {
        if (by_rc.empty()) return;
        std::fprintf(out, "  %s:", call);
        const char* sep = " ";
        for (const auto& [rc, n] : by_rc) {
            std::fprintf(out, "%src %lld x %llu", sep, rc, (unsigned long long)n);
            sep = ", ";
        }
        std::fprintf(out, "\n");
    };
    codes("PnPfn", st.twoport_codes);
    codes("PnPfnMp", st.multiport_codes);
    // Resets have no return code recorded, so they are listed under 0. The test is needed because
    // a map holding a zero count is not empty and would still print.
    if (st.resets) codes("PnPfnReset", {{0, st.resets}});
    std::fprintf(out, "  notifications: %llu\n", (unsigned long long)st.notifications);
    std::fprintf(out, "  lines refused: %llu%s\n", (unsigned long long)st.refused,
                 st.refused ? " (see standard error)" : "");
    if (t.db_failures)
        std::fprintf(out, "  database failures: %llu (see standard error)\n",
                     (unsigned long long)t.db_failures);
    // Must be the same name that report() allocates its blocks under, or blocks still held would
    // not be counted.
    size_t leaked = svc::heap::live_count("bridgeperf");
    if (leaked) std::fprintf(out, "  report buffers the library did not release: %zu\n", leaked);
    if (svc::heap::bad_releases())
        std::fprintf(out, "  bad heap releases: %zu\n", svc::heap::bad_releases());
}

}  // namespace bp
