// The selection options and their filter, shared by records and plot.  The
// filter runs in SQL (bridge, kind, port, time range, the last N), so a
// large database is never read whole for a small answer.
#include "bridgeperf/read/selection.h"

#include <CLI/CLI.hpp>

#include <set>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/report_time.h"
#include "services/record_layout.h"

namespace bp {
namespace {

// At most this many names in a message.
constexpr size_t kNamesShown = 8;

}  // namespace

void add_selection_options(CLI::App& cmd, Selection& s, bool with_limit) {
    cmd.add_option("--since", s.since,
                   "only records of reports at or after this time (YYYY-MM-DD HH:MM:SS)")
        ->type_name("TIME");
    cmd.add_option("--until", s.until,
                   "only records of reports at or before this time (YYYY-MM-DD HH:MM:SS)")
        ->type_name("TIME");
    cmd.add_option("--port", s.port,
                   "only this port: a multiport port's address as stored (12 hex digits), or 1 "
                   "or 2 for a two-port bridge")
        ->type_name("PORT");
    if (with_limit)
        cmd.add_option("--limit", s.limit, "only the last N records of the selection")
            ->transform(whole_number(1, UINT32_MAX))
            ->type_name("N");
}

bool is_twoport_port(const std::string& port) { return port == "1" || port == "2"; }

bool make_filter(const Selection& s, svc::sqlite::Filter& f, std::string& error) {
    f = {};
    f.bridge = s.bridge;
    if (!s.kind.empty()) {
        if (!svc::layout::kind_from_name(s.kind, f.kind)) {
            error = "--kind: \"" + s.kind + "\" is neither twoport nor multiport";
            return false;
        }
        f.any_kind = false;
    }
    if (is_twoport_port(s.port)) {
        // Both ports are in every two-port record: the records are wanted whole.
        if (f.any_kind) f.kind = svc::db::Kind::TwoPort;
        if (f.kind != svc::db::Kind::TwoPort) {
            error = "--port " + s.port + " is a port of a two-port bridge, not of a multiport one";
            return false;
        }
        f.any_kind = false;
    } else {
        f.port = s.port;
    }
    auto time = [&](const std::string& text, const char* option, std::optional<int64_t>& into) {
        if (text.empty()) return true;
        sTIMESTAMP ts{};
        std::string why;
        if (!parse_report_time(text, ts, why)) {
            error = std::string(option) + ": " + why;
            return false;
        }
        into = unix_seconds(ts);
        return true;
    };
    if (!time(s.since, "--since", f.since) || !time(s.until, "--until", f.until)) return false;
    if (f.since && f.until && *f.since > *f.until) {
        error = "--since " + s.since + " is after --until " + s.until;
        return false;
    }
    return true;
}

bool apply_limit(svc::sqlite::SqliteStore& store, const Selection& s, svc::sqlite::Filter& f,
                 std::string& error) {
    if (s.limit == 0) return true;
    return store.first_of_last(f, s.limit, f.min_id, error);
}

std::string not_held(svc::sqlite::SqliteStore& store, const Selection& s, const std::string& db,
                     std::string& error) {
    using Log = svc::sqlite::SqliteStore::LogName;
    auto holds = [&](const svc::sqlite::Filter& f, bool& any) {
        bool twoport = false, multiport = false;
        if (!store.kinds(f, twoport, multiport, error)) return false;
        any = twoport || multiport;
        return true;
    };
    // What a message names: sorted, at most kNamesShown.
    auto listed = [&](const std::string& bridge, bool ports, std::string& text) {
        std::vector<Log> logs;
        if (!store.logs(bridge, 100000, logs, error)) return false;
        std::set<std::string> names;
        for (const Log& l : logs) {
            if (!ports)
                names.insert(l.bridge);
            else if (l.kind == svc::db::Kind::TwoPort)
                names.insert({"1", "2"});
            else
                names.insert(l.port);
        }
        size_t i = 0;
        for (const std::string& n : names) {
            if (i == kNamesShown) {
                text += ", ...";
                break;
            }
            text += (i++ ? ", " : "") + n;
        }
        return true;
    };
    const std::string where = db.empty() ? "in the database" : "in \"" + db + "\"";
    svc::sqlite::Filter f;
    bool any = false;
    std::string text;
    if (!s.bridge.empty()) {
        f.bridge = s.bridge;
        if (!holds(f, any)) return {};
        if (!any) {
            text = "no records of bridge \"" + s.bridge + "\" " + where;
            std::string names;
            if (!listed("", false, names)) return {};
            return names.empty() ? text : text + "; it holds records of " + names;
        }
    }
    if (s.port.empty()) return {};
    if (is_twoport_port(s.port)) {
        f.any_kind = false;
        f.kind = svc::db::Kind::TwoPort;
    } else {
        f.port = s.port;
    }
    if (!holds(f, any) || any) return {};
    text = (s.bridge.empty() ? "no records" : "bridge \"" + s.bridge + "\" has no records") +
           std::string(" of port \"") + s.port + "\" " + where;
    std::string names;
    if (!listed(s.bridge, true, names)) return {};
    return names.empty() ? text : text + "; it holds records of ports " + names;
}

}  // namespace bp
