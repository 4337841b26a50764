// The selection options and their filter, shared by records and plot, and
// the reader of time input.  The filter runs in SQL (bridge, kind, port,
// time range, the last N), so a large database is never read whole for a
// small answer.
#include "bridgeperf/read/selection.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/report_time.h"
#include "services/record_layout.h"

namespace bp {
namespace {

// At most this many names in a message.
constexpr size_t kNamesShown = 8;

// At most this much of a text quoted in a message: it may be of any length.
constexpr size_t kQuoted = 40;

// The cut is by length: 40 characters stay whole, and from 41 on the first 40 are followed by
// three dots. With its quotes a result is therefore never longer than 45.
std::string quoted(std::string_view text) {
    std::string q = "\"";
    q.append(text.substr(0, kQuoted));
    if (text.size() > kQuoted) q += "...";
    return q + "\"";
}

// A plain range test takes a negative char without trouble and does not depend on the locale,
// which std::isdigit would not promise.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone after a time: Z, UTC or GMT, or an offset +HH, +HHMM, +HH:MM (or
// with -), with or without a space before it.
bool is_zone(std::string_view z) {
    if (!z.empty() && z[0] == ' ') z.remove_prefix(1);
    std::string upper(z);
    // std::toupper is undefined for a negative value other than EOF, so a byte above 127 has to
    // pass through unsigned char first.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "Z" || upper == "UTC" || upper == "GMT") return true;
    if (z.size() < 3 || (z[0] != '+' && z[0] != '-') || !is_digit(z[1]) || !is_digit(z[2]))
        return false;
    // What follows the sign and two hour digits: nothing for "+02", "00" for "+0200", ":00" for
    // "+02:00". The digits' range is not tested, since the answer only decides which message
    // parse_time_input gives.
    const std::string_view rest = z.substr(3);
    return rest.empty() || (rest.size() == 2 && is_digit(rest[0]) && is_digit(rest[1])) ||
           (rest.size() == 3 && rest[0] == ':' && is_digit(rest[1]) && is_digit(rest[2]));
}

}  // namespace

const char* const kTimeForms =
    "YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (a T may stand for the space), or a "
    "span back from the newest report: -90s, -30m, -2h, -7d";

// A leading "-" settles that the text is read as a span; all else is read as a date. out is
// written only on success, and a failure leaves it as it was.
bool parse_time_input(std::string_view t, bool until, const char* option, TimeInput& out,
                      std::string& error) {
    const std::string head = std::string(option) + ": " + quoted(t);
    if (!t.empty() && t[0] == '-') {
        // A span: a whole number and its unit, nothing else.
        size_t n = 1;
        // The loop takes at most ten digits, so count cannot overflow. An eleventh digit stays at
        // t[n], where it either matches no unit or leaves more text behind it, and unit remains 0.
        // For "-2h", n stops at 2 with count 2, and t[2] is the last character.
        int64_t count = 0;
        while (n < t.size() && is_digit(t[n]) && n <= 10) count = count * 10 + (t[n++] - '0');
        static const std::pair<char, int64_t> kUnits[] = {
            {'s', 1}, {'m', 60}, {'h', 3600}, {'d', kDaySeconds}};
        int64_t unit = 0;
        if (n > 1 && n + 1 == t.size())
            for (const auto& [name, seconds] : kUnits)
                if (t[n] == name) unit = seconds;
        // A unit of 0 covers a missing number, a missing or unknown unit and text after the unit.
        // The upper limit also keeps count * unit far inside 64 bits.
        if (unit == 0 || count < 1 || count > kMaxSpan) {
            error = head + " is no span: give - and a whole number from 1 to " +
                    std::to_string(kMaxSpan) + " of s, m, h or d, such as -90s, -30m, -2h, -7d";
            return false;
        }
        // The length is stored positive; resolve_spans subtracts it from the newest report time.
        out = {true, count * unit};
        return true;
    }
    // Reads n digits at a fixed place. The length is tested first, so short text is refused
    // without reading past its end. After a failure v may hold part of a number, so it counts only
    // when the result is true.
    auto digits = [&](size_t at, size_t n, unsigned& v) {
        v = 0;
        if (t.size() < at + n) return false;
        for (size_t i = at; i < at + n; i++) {
            if (!is_digit(t[i])) return false;
            v = v * 10 + unsigned(t[i] - '0');
        }
        return true;
    };
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // How much of the text is a date and a time of day, and how far the
    // bound given reaches past the second it names (to the end of the day
    // or the minute, for until).
    size_t used = 0;
    int64_t reach = 0;
    // The order matters: the size is tested before t[4] and t[7] are read. Each longer form is
    // tried only inside the shorter one, so used ends as the length of the longest form that
    // matched.
    if (digits(0, 4, y) && t.size() >= 10 && t[4] == '-' && digits(5, 2, mo) && t[7] == '-' &&
        digits(8, 2, d)) {
        used = 10;
        // Until with a day alone reaches 23:59:59 of that day; a minute adds 59 seconds, and a
        // time given to the second adds none.
        reach = kDaySeconds - 1;
        if (t.size() >= 16 && (t[10] == ' ' || t[10] == 'T') && digits(11, 2, h) && t[13] == ':' &&
            digits(14, 2, mi)) {
            used = 16;
            reach = 59;
            if (t.size() >= 19 && t[16] == ':' && digits(17, 2, s)) {
                used = 19;
                reach = 0;
            }
        }
    }
    // The form must cover the whole text. "2024-05-01 10:3" matches only its first 10 characters
    // and is refused here, so an hour read on the way to a failed match is never used.
    if (used == 0 || used != t.size()) {
        if (used > 0 && is_zone(t.substr(used)))
            error = head +
                    " has a zone: report times have none (they are the manager's clock as its "
                    "reports give it); give the time without " +
                    quoted(t.substr(used));
        else
            error = head + " is not a time: give " + kTimeForms;
        return false;
    }
    // Only the lower limit of the year needs a test, as four digits cannot exceed 9999. The digits
    // were checked for form alone until now, so a month of 13 is caught here, before the sum
    // below.
    const char* what = y < 1970 ? "years from 1970 to 9999" : calendar_fault(y, mo, d, h, mi, s);
    if (what) {
        error = head + " is no valid time (" + what + ")";
        return false;
    }
    out.back = false;
    // For example, until with "1970-01-02 00:01" gives 86400 + 60 + 59 = 86519, the last second of
    // that minute.
    out.seconds =
        days_from_civil(y, mo, d) * kDaySeconds + h * 3600 + mi * 60 + s + (until ? reach : 0);
    return true;
}

// The options are bound to the fields of s by reference, so s must outlive the parsing of cmd. The
// time texts are kept as given and are read later by make_filter and resolve_spans.
void add_selection_options(CLI::App& cmd, Selection& s, bool with_limit) {
    // An empty time would select as if none were given: refused instead.
    auto given = [](const char* option) {
        // A CLI11 validator accepts by returning an empty string; any other text is the error
        // shown.
        return CLI::Validator(
            [](std::string& text) {
                return text.empty() ? std::string("an empty text is no time: give ") + kTimeForms
                                    : std::string();
            },
            "", option);
    };
    cmd.add_option("--since", s.since,
                   "only records of reports at or after this time: YYYY-MM-DD[ HH:MM[:SS]] (T "
                   "may stand for the space), or -90s, -30m, -2h, -7d back from the selection's "
                   "newest report; report times are the manager's clock, with no zone")
        ->check(given("--since"))
        ->type_name("TIME");
    cmd.add_option("--until", s.until,
                   "only records of reports at or before this time, as --since takes it; a day "
                   "alone is the whole day, a minute the whole minute")
        ->check(given("--until"))
        ->type_name("TIME");
    cmd.add_option("--port", s.port,
                   "only this port: a multiport port's address as stored (12 hex digits), or 1 "
                   "or 2 for a two-port bridge")
        ->type_name("PORT");
    if (with_limit) {
        // The lower bound of 1 keeps 0 free to mean that the option was not given, which
        // make_filter and apply_limit rely on.
        cmd.add_option("--first", s.first,
                       "only the first N records of the selection (not with --limit)")
            ->transform(whole_number(1, UINT32_MAX))
            ->type_name("N");
        cmd.add_option("--limit", s.limit,
                       "only the last N records of the selection (not with --first)")
            ->transform(whole_number(1, UINT32_MAX))
            ->type_name("N");
    }
}

bool is_twoport_port(const std::string& port) { return port == "1" || port == "2"; }

bool make_filter(const Selection& s, svc::sqlite::Filter& f, std::string& error) {
    // Whatever the caller had in f is dropped, so this has to run before resolve_spans and
    // apply_limit, which add to the filter.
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
        // Without --kind, port 1 or 2 has just chosen the two-port kind, so this can fail only
        // when --kind multiport was given. f.port stays empty on this path, because the kind alone
        // selects the records.
        if (f.kind != svc::db::Kind::TwoPort) {
            error = "--port " + s.port + " is a port of a two-port bridge, not of a multiport one";
            return false;
        }
        f.any_kind = false;
    } else {
        f.port = s.port;
    }
    if (s.first > 0 && s.limit > 0) {
        error =
            "--first and --limit cannot be given together: --first N selects the first N "
            "records, --limit N the last N";
        return false;
    }
    // Spans are left to resolve_spans: they need the file.
    auto time = [&](const std::string& text, bool until, std::optional<int64_t>& into) {
        // An absent bound and a span both succeed and leave the optional unset; only a report time
        // fills it.
        if (text.empty()) return true;
        TimeInput in;
        if (!parse_time_input(text, until, until ? "--until" : "--since", in, error)) return false;
        if (!in.back) into = in.seconds;
        return true;
    };
    if (!time(s.since, false, f.since) || !time(s.until, true, f.until)) return false;
    // This compares two report times; when either bound is a span, resolve_spans makes the
    // comparison once it is known. Equal bounds are allowed and select a single second.
    if (f.since && f.until && *f.since > *f.until) {
        error = "--since " + s.since + " is after --until " + s.until;
        return false;
    }
    return true;
}

// Expects f from make_filter with the same s: it reads the bridge, kind and port there and fills
// in the bounds left unset.
bool resolve_spans(svc::sqlite::SqliteStore& store, const Selection& s, svc::sqlite::Filter& f,
                   std::string& error, bool* unread) {
    TimeInput since, until;
    std::string why;
    // A text that does not parse counts here as no span, and its message is dropped, since
    // make_filter already refuses such a text with an error.
    if (!s.since.empty() && !parse_time_input(s.since, false, "--since", since, why)) since = {};
    if (!s.until.empty() && !parse_time_input(s.until, true, "--until", until, why)) until = {};
    if (!since.back && !until.back) return true;
    // The newest report time of the selection's logs, from each one's newest
    // record.
    std::vector<svc::sqlite::SqliteStore::LogSummary> logs;
    if (!store.log_summaries(logs, error)) {
        // unread is set here and never cleared, so the caller must start it as false to tell a
        // failed read from an empty range.
        if (unread) *unread = true;
        return false;
    }
    std::optional<int64_t> newest;
    for (const auto& l : logs) {
        // These tests repeat the filter's conditions on the log summaries. A log without records
        // is passed over before its newest record's bytes are used.
        if ((!f.any_kind && l.kind != f.kind) || (!f.bridge.empty() && l.bridge != f.bridge) ||
            (!f.port.empty() && l.port != f.port) || l.records == 0)
            continue;
        const int64_t t = svc::layout::unix_time(l.kind, l.newest.bytes.data());
        newest = newest ? std::max(*newest, t) : t;
    }
    // No records: nothing to go back from, and nothing to select.
    if (!newest) return true;
    // Both spans count back from the same moment. With a newest time of 100000, -2h gives 92800
    // and -1h gives 96400, so since -1h with until -2h comes out empty and is refused below.
    if (since.back) f.since = *newest - since.seconds;
    if (until.back) f.until = *newest - until.seconds;
    if (f.since && f.until && *f.since > *f.until) {
        error = "--since " + s.since + " (" + report_time_text(*f.since) + ") is after --until " +
                s.until + " (" + report_time_text(*f.until) + ")";
        return false;
    }
    return true;
}

// Call this after make_filter and resolve_spans: the last records are counted among those f
// selects at this moment, and a bound set later would cut into them.
bool apply_limit(svc::sqlite::SqliteStore& store, const Selection& s, svc::sqlite::Filter& f,
                 std::string& error) {
    if (s.limit == 0) return true;
    return store.first_of_last(f, s.limit, f.min_id, error);
}

bool first_by_kind(svc::sqlite::SqliteStore& store, const svc::sqlite::Filter& filter, uint64_t n,
                   uint64_t& twoport, uint64_t& multiport, std::string& error) {
    twoport = multiport = 0;
    // The callback counts a record before it compares with n, so without this return an n of 0
    // could still count one.
    if (n == 0) return true;
    return store.each_bytes(
        filter,
        [&](svc::db::Kind kind, const uint8_t*, uint8_t) {
            (kind == svc::db::Kind::TwoPort ? twoport : multiport)++;
            // False ends the walk as soon as n records are counted, so the rest are not visited.
            return twoport + multiport < n;
        },
        error);
}

// The bridge is checked first, and a port is then looked for within that bridge if one is named.
// The result is also empty when a read fails, so an empty text alone does not prove that the
// records are held.
std::string not_held(svc::sqlite::SqliteStore& store, const Selection& s, const std::string& db,
                     std::string& error) {
    using Log = svc::sqlite::SqliteStore::LogName;
    // The return value tells whether the read worked; any tells whether a record was found.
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
        // Several logs can give the same bridge name or the same ports 1 and 2; the set keeps one
        // of each and sorts them.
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
            // The dots are added only when a ninth name exists, so exactly eight are listed
            // without them.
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
    // The port is turned into a filter as make_filter does it, but --kind is left out, so a
    // mismatch of kind and port is not reported here.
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
