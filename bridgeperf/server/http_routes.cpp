// The live server's routes: the request target taken apart, the query
// parameters checked, and each path's answer, for the transport in
// http_server.cpp to carry.
#include "bridgeperf/server/http_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>

#include "bridgeperf/read/plot.h"
#include "bridgeperf/read/record_json.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/report_time.h"
#include "bridgeperf/server/dashboard.h"
#include "services/directory.h"
#include "services/record_layout.h"

namespace bp {
namespace {

using svc::db::Record;
using svc::sqlite::Mode;
using svc::sqlite::SqliteStore;
using Params = std::vector<std::pair<std::string, std::string>>;

// Used twice: bridge() asks the database for this many rows, and bridge_page() cuts what it is
// given to the same number.
constexpr uint64_t kTableRecords = 20;  // the bridge page lists the last so many records
// The bridge page's chart for a phone, drawn about as wide as it is shown
// there, so that its text stays as large as drawn.
constexpr int kPhoneChartWidth = 380;
// And for a desktop's: the page's column holds it at about its size.
constexpr int kPageChartWidth = 1100;

HttpAnswer content(std::string body, std::string type) {
    HttpAnswer a;
    a.body = std::move(body);
    a.type = std::move(type);
    return a;
}

// -1 marks what is no hex digit, since 0 is a value like any other.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; a '%' not followed by two hex digits stays as it is.
std::string decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    // One pass, so that what comes out of an escape is not decoded again: "%2541" gives "%41", not
    // "A". The result can hold any byte, a "/" or a NUL included.
    for (size_t i = 0; i < s.size(); i++) {
        // Both digits must lie inside the text. "100%" and "%4" at the end fail this test and are
        // copied as they are.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

// The query parameters of a request, each known, given once and with a
// value.  False, with the answer written, for one that is not.
bool check_params(const Params& params, HttpAnswer& a, std::initializer_list<const char*> known) {
    // Stops at the first parameter that breaks a rule, so the answer names that one alone.
    for (size_t i = 0; i < params.size(); i++) {
        const std::string& name = params[i].first;
        bool ok = false;
        for (const char* k : known) ok = ok || name == k;
        if (!ok) {
            std::string list;
            for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            a = text_answer(400, "unknown query parameter \"" + name + "\"" +
                                     (list.empty() ? std::string("; this path takes none")
                                                   : "; known: " + list));
            return false;
        }
        // This stays short however many parameters are sent: those before i have passed as known
        // and distinct, so there are no more of them than known names.
        for (size_t j = 0; j < i; j++)
            if (params[j].first == name) {
                a = text_answer(400, "query parameter \"" + name + "\" given more than once");
                return false;
            }
        // Refusing an empty value is what lets param() use an empty string for "not given".
        if (params[i].second.empty()) {
            a = text_answer(400, "query parameter \"" + name + "\" has no value");
            return false;
        }
    }
    return true;
}

// Call it after check_params(), which has ruled out repeated names and empty values. An empty
// result then means that the parameter was absent.
std::string param(const Params& params, const char* name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return std::string();
}

// make_filter's messages name the command's options; here they are parameters.
std::string as_parameters(std::string message) {
    // Turns a message that speaks of "--since" into one that speaks of "since". Each replacement
    // makes the text two characters shorter, so the inner loop comes to an end.
    for (const char* name : {"since", "until", "kind", "port", "first", "limit", "bridge"}) {
        const std::string option = std::string("--") + name;
        for (size_t at; (at = message.find(option)) != std::string::npos;)
            message.replace(at, option.size(), name);
    }
    return message;
}

// The selection of /api/v1/records, checked.  False, with the answer written.
bool read_selection(const Params& params, HttpAnswer& a, Selection& s) {
    if (!check_params(params, a, {"bridge", "kind", "port", "since", "until", "first", "limit"}))
        return false;
    s.bridge = param(params, "bridge");
    s.kind = param(params, "kind");
    s.port = param(params, "port");
    s.since = param(params, "since");
    s.until = param(params, "until");
    // An absent kind is left empty and passes, as do the other texts. What they mean is for
    // make_filter() to check.
    if (!s.kind.empty() && s.kind != "twoport" && s.kind != "multiport") {
        a = text_answer(400, "kind: \"" + s.kind + "\" is neither twoport nor multiport");
        return false;
    }
    // An absent parameter leaves the number as the Selection had it. A 0 is refused here, so a
    // request cannot send the value that RowPager takes for "no bound".
    auto count = [&](const char* name, uint64_t& into) {
        const std::string text = param(params, name);
        if (text.empty()) return true;
        uint64_t n = 0;
        // from_chars takes no sign and no leading space, and stops at the first character that is
        // no digit. The test of r.ptr therefore refuses "5x" as well as "+5", and r.ec catches a
        // number too large for 64 bits.
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 1 || n > UINT32_MAX) {
            a = text_answer(400, std::string(name) + ": \"" + text +
                                     "\" is not a whole number from 1 to 4294967295");
            return false;
        }
        into = n;
        return true;
    };
    // The second count is not looked at when the first fails, so that its message is not
    // overwritten.
    return count("first", s.first) && count("limit", s.limit);
}

HttpRouted whole(HttpAnswer a) {
    HttpRouted r;
    r.answer = std::move(a);
    return r;
}

}  // namespace

// as_api_error() takes this line end off again when it turns the text into JSON.
HttpAnswer text_answer(unsigned status, const std::string& text) {
    HttpAnswer a;
    a.status = status;
    a.body = text + "\n";
    return a;
}

HttpAnswer method_not_allowed(std::string_view method) {
    HttpAnswer a = text_answer(405, "method " + std::string(method) +
                                        " not allowed: this server is read-only (GET, HEAD)");
    // HTTP requires an Allow header in a 405 answer.
    a.headers.emplace_back("Allow", "GET, HEAD");
    a.close = true;
    return a;
}

// The target is split first and its parts decoded afterwards, so that an escaped separator stays
// part of its value: in "/bridge/a%20b?port=x%26y" the path is "/bridge/a b" and the one parameter
// is port with "x&y". A "+" means a space in the query but stays a plus in the path.
HttpTarget parse_target(std::string_view target) {
    HttpTarget t;
    const size_t q = target.find('?');
    t.path = decode(target.substr(0, q), false);
    if (q == std::string_view::npos) return t;
    std::string_view query = target.substr(q + 1);
    const size_t hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view kv = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2" or after a last "&", are passed over and not reported as
        // nameless parameters.
        if (kv.empty()) continue;
        // Split at the first "=", so "k=a=b" gives the value "a=b". A piece without one gets an
        // empty value, which check_params() then refuses by name.
        const size_t eq = kv.find('=');
        t.params.emplace_back(
            decode(kv.substr(0, eq), true),
            eq == std::string_view::npos ? std::string() : decode(kv.substr(eq + 1), true));
    }
    return t;
}

bool loopback_host(std::string_view host) {
    // The port, when there is one: digits after the last ':' past the name.
    auto port_ok = [](std::string_view p) {
        // A colon with nothing after it is refused. Five digits at most keep v no larger than
        // 99999, so the sum cannot overflow before it is compared with 65535.
        if (p.empty() || p.size() > 5) return false;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + unsigned(c - '0');
        }
        return v <= 65535;
    };
    // The addresses are read as C strings below, which would end at a NUL.
    if (host.find('\0') != std::string_view::npos) return false;
    std::string_view name = host;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        // After the bracket there may be nothing, or a colon and a port; "[::1]x" is refused.
        if (!rest.empty() && (rest.front() != ':' || !port_ok(rest.substr(1)))) return false;
        const std::string inner(host.substr(1, close - 1));
        in6_addr a6{};
        if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    // An IPv6 address without brackets does not get through: "::1" is read as the name ":" with
    // port 1, and ":" is no address.
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        if (!port_ok(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    // The length is compared first, which keeps the index below inside the name.
    if (name.size() == 9) {
        bool localhost = true;
        for (size_t i = 0; i < 9; i++)
            localhost = localhost && char(std::tolower((unsigned char)name[i])) == "localhost"[i];
        if (localhost) return true;
    }
    // Four decimal numbers of 0 to 255, the first 127: inet_pton's strict
    // dotted quad (no octal, no short forms).
    const std::string quad(name);
    in_addr a4{};
    return quad.size() <= 15 && ::inet_pton(AF_INET, quad.c_str(), &a4) == 1 &&
           (ntohl(a4.s_addr) >> 24) == 127;
}

// Turns an error's text into the JSON form: "no such page: /api/x" becomes {"error": "no such
// page: /api/x"}. Answers below 400, and those of another type than plain text, pass unchanged, so
// a second call does no harm.
HttpAnswer as_api_error(HttpAnswer a) {
    if (a.status < 400 || a.type.rfind("text/plain", 0) != 0) return a;
    std::string text = std::move(a.body);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    a.body = "{\"error\": ";
    append_json_string(a.body, text);
    a.body += "}\n";
    a.type = "application/json";
    return a;
}

// Looks at the decoded path, as get() does, so that "/%61pi/v1/logs" counts as an API path in both
// places.
bool is_api_target(std::string_view target) {
    return parse_target(target).path.rfind("/api/", 0) == 0;
}

// last is the id of the newest row to be given, with 0 for none, and in that case there is nothing
// to look back for. A limit of 0 skips the look back and starts from the oldest row selected; a
// first of 0 sets no bound on the rows given.
RowPager::RowPager(std::unique_ptr<SqliteStore> store, svc::sqlite::Filter filter, int64_t last,
                   uint64_t limit, uint64_t first)
    : store_(std::move(store)),
      filter_(std::move(filter)),
      last_(last),
      wanted_(last == 0 ? 0 : limit),
      left_(first == 0 ? UINT64_MAX : first),
      below_(last + 1) {}

// Does one bounded step, to be called again until done(). With a limit the first calls search
// backwards for the starting row, and the later ones read forwards from it. A call can return true
// without having given a record, so an empty step is not the end.
bool RowPager::next(const std::function<void(const Record&)>& take, std::string& error) {
    if (done()) return true;
    if (wanted_ > 0) {
        // Back from the newest row, a step at a time, to where the last
        // `limit` rows of the selection start.
        if (!store_->last_rows_page(filter_, kLookRows, wanted_, first_, below_, error))
            return false;
        // Rows are still wanted and there are older ones to look at, so the search goes on at the
        // next call. Otherwise the start is known, or the oldest row was reached before the limit
        // was filled.
        if (wanted_ > 0 && below_ != 0) return true;
        wanted_ = 0;
        if (first_ == 0) last_ = 0;  // the time range keeps none
        // The bound is only ever raised, so that a lower bound the filter already had still holds.
        filter_.min_id = std::max(filter_.min_id, first_);
        return true;
    }
    size_t rows = 0;
    int64_t next = 0;
    const bool read = store_->each_row_page(
        filter_, kLookRows,
        [&](int64_t id, const Record& r) {
            // Rows stored after the request was opened have ids above last_ and end the reading
            // here, so an answer does not grow while the log does.
            if (id > last_ || left_ == 0) return false;
            take(r);
            left_--;
            // Two bounds work together: kPageRows ends the step after that many records given,
            // while kLookRows is handed to the store for the step as a whole, since a narrow
            // selection may pass over many rows without giving one.
            return ++rows < kPageRows && left_ > 0;
        },
        next, error);
    if (!read) return false;
    // next is where the following step goes on. A 0 means that no row is left, and a bound just
    // past last_ records that.
    filter_.min_id = next == 0 ? last_ + 1 : next;
    return true;
}

HttpRoutes::HttpRoutes(std::string db, int busy_ms, const ServeState& state)
    : db_(std::move(db)), busy_ms_(busy_ms), state_(state) {}

HttpRouted HttpRoutes::get(std::string_view target) const {
    const HttpTarget t = parse_target(target);
    HttpAnswer a;
    // Paths that take no parameters answer 400 for any, before anything else.
    auto plain = [&](auto&& make) -> HttpRouted {
        // The check comes before make(), so no page is built for a request that will be refused.
        if (!check_params(t.params, a, {})) return whole(std::move(a));
        return whole(make());
    };
    if (t.path == "/healthz")
        return plain([&] {
            std::string reason;
            return state_.healthy(reason) ? text_answer(200, "ok") : text_answer(503, reason);
        });
    if (t.path == "/metrics")
        return plain([&] {
            std::string body;
            state_.metrics_text(body);
            return content(std::move(body), "text/plain; version=0.0.4; charset=utf-8");
        });
    if (t.path == "/api/v1/logs")
        return plain([&] {
            std::string body;
            state_.logs_json(body);
            return content(std::move(body), "application/json");
        });
    if (t.path == "/api/v1/records") return records(t);
    if (t.path == "/api/v1/series") return series(t);
    if (t.path == "/api/v1/dashboard")
        return plain([&] {
            // The pointer that snapshot() returns lives until the whole expression has ended, so
            // the snapshot stays in place while the rows are written from it.
            return content(dashboard::rows_json(*state_.snapshot(), page_health()),
                           "application/json");
        });
    if (t.path == "/")
        return plain([&] {
            HttpAnswer page = content(dashboard::index_page(*state_.snapshot(), page_health()),
                                      "text/html; charset=utf-8");
            page.headers = dashboard::page_headers();
            return page;
        });
    const std::string_view bridge_prefix = "/bridge/";
    // The path must be longer than the prefix: "/bridge/" with no name goes on to the 404 below.
    if (t.path.size() > bridge_prefix.size() &&
        t.path.compare(0, bridge_prefix.size(), bridge_prefix) == 0)
        return bridge(t, t.path.substr(bridge_prefix.size()));
    if (t.path == "/static/dashboard.js")
        return plain([] { return content(dashboard::script(), "text/javascript; charset=utf-8"); });
    if (t.path == "/static/dashboard.css")
        return plain([] { return content(dashboard::style(), "text/css; charset=utf-8"); });
    return whole(text_answer(404, "no such page: " + t.path));
}

HttpRouted HttpRoutes::records(const HttpTarget& t) const {
    HttpRouted r;
    // read_selection() has already written its 400 into r.answer, so r is returned as it stands.
    if (!read_selection(t.params, r.answer, r.selection)) return r;
    std::string error;
    if (!make_filter(r.selection, r.filter, error))
        return whole(text_answer(400, as_parameters(error)));
    // One JSON object a line, so the answer can be sent in pieces as RowPager reads them, without
    // holding all the records.
    r.answer.type = "application/x-ndjson";
    r.body = HttpRouted::Body::RecordLines;
    return r;
}

HttpRouted HttpRoutes::series(const HttpTarget& t) const {
    HttpRouted r;
    if (!check_params(t.params, r.answer, {"bridge", "port", "step", "since", "until"})) return r;
    Selection& s = r.selection;
    s.bridge = param(t.params, "bridge");
    s.port = param(t.params, "port");
    s.since = param(t.params, "since");
    s.until = param(t.params, "until");
    r.step = param(t.params, "step");
    // A series belongs to one port of one bridge, so both must be named, unlike in
    // /api/v1/records, where either may be left out.
    if (s.bridge.empty())
        return whole(text_answer(400, "missing query parameter \"bridge\": the bridge's name"));
    if (s.port.empty())
        return whole(text_answer(400,
                                 "missing query parameter \"port\": 1 or 2 for a two-port "
                                 "bridge, a multiport port's address as stored"));
    // The value is parsed here just to refuse a bad one before the database is opened.
    // series_answer() parses it again, once it can compare it with the steps the database keeps.
    uint32_t step = 0;
    if (!r.step.empty() && !svc::dir::parse_span(r.step, step))
        return whole(text_answer(400, "step: \"" + r.step +
                                          "\" is not a whole number and a unit, s, m, h or d "
                                          "(30m)"));
    std::string error;
    if (!make_filter(s, r.filter, error)) return whole(text_answer(400, as_parameters(error)));
    r.answer.type = "application/json";
    r.body = HttpRouted::Body::Series;
    return r;
}

namespace {

// A rate as JSON: the shortest text that reads back the same; 0 for what is
// no finite number.
void append_rate(std::string& out, double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // Written as the negation of a range so that a NaN is caught too, since every comparison with
    // it is false. JSON has no way to write NaN or infinity.
    if (ec != std::errc() || !(v >= 0 && v <= 1e300))
        out += "0";
    else
        out.append(buf, end);
}

}  // namespace

// Runs inside the read transaction that open() began, so that the steps, the logs and the points
// it reads belong together.
HttpAnswer HttpRoutes::series_answer(SqliteStore& store, const HttpRouted& r) const {
    std::string error;
    std::vector<svc::sqlite::HistoryStep> kept;
    if (!store.history(kept, error)) return text_answer(503, without_path(error));
    if (kept.empty())
        return text_answer(400, "the database keeps no series (schema version " +
                                    std::to_string(store.version()) + ")");
    // Without a step parameter, the first step in the database's list is used.
    uint32_t step = kept.front().step;
    if (!r.step.empty() && !svc::dir::parse_span(r.step, step)) step = 0;
    std::string steps;
    bool known = false;
    for (const auto& h : kept) {
        steps += (steps.empty() ? "" : ", ") + svc::dir::span_text(h.step);
        known = known || h.step == step;
    }
    if (!known)
        return text_answer(400,
                           "step: \"" + r.step + "\" is not kept; the database keeps " + steps);
    const Selection& s = r.selection;
    svc::sqlite::SeriesSelection sel;
    sel.bridge = s.bridge;
    // Port "1" is group 0 and port "2" group 1 of the one log a two-port bridge has, and sel.port
    // stays empty for it. Anything else is taken as the address of a multiport port, which has a
    // log of its own.
    if (is_twoport_port(s.port)) {
        sel.kind = svc::db::Kind::TwoPort;
        sel.group = s.port == "2" ? 1 : 0;
    } else {
        sel.kind = svc::db::Kind::MultiPort;
        sel.port = s.port;
    }
    sel.step = step;
    // A step counts when it holds any of the time range.
    if (r.filter.since) sel.since = svc::sqlite::step_start(*r.filter.since, step);
    sel.until = r.filter.until;
    // Port 1 or 2 of a multiport bridge, or an address of a two-port one.
    std::vector<svc::sqlite::LogName> logs;
    // Tells a port that does not exist, answered with 404, from one that has no points in the time
    // asked for, which gets an empty list.
    if (!store.logs(s.bridge, 4096, logs, error)) return text_answer(503, without_path(error));
    if (std::none_of(logs.begin(), logs.end(), [&](const svc::sqlite::LogName& l) {
            return l.kind == sel.kind && l.port == sel.port;
        }))
        return text_answer(404, "bridge \"" + s.bridge + "\" has no " +
                                    (sel.kind == svc::db::Kind::TwoPort
                                         ? std::string("two-port log: its ports are addresses")
                                         : "port " + s.port) +
                                    " in the database");
    uint16_t mbit = 0;
    if (!store.series_speed(sel.kind, sel.bridge, sel.port, sel.group, mbit, error))
        return text_answer(503, without_path(error));
    // The JSON is put together by hand. Names and ports come from the request and go through
    // append_json_string(); numbers and fixed words are written as they are.
    std::string body = "{\"name\": ";
    append_json_string(body, s.bridge + " port " + s.port);
    body += ", \"bridge\": ";
    append_json_string(body, s.bridge);
    body += ", \"kind\": \"" + std::string(svc::layout::kind_name(sel.kind)) + "\", \"port\": ";
    append_json_string(body, s.port);
    body += ", \"step\": \"" + svc::dir::span_text(step) +
            "\", \"step_seconds\": " + std::to_string(step) +
            ", \"media_speed_mbit\": " + std::to_string(mbit) + ", \"points\": [";
    size_t n = 0;
    const bool read = store.series(
        sel,
        [&](const svc::sqlite::SeriesPoint& p) {
            // n serves as the count and picks the separator: a line end before the first point, a
            // comma and a line end before the later ones. With no points the list closes as "[]".
            body += n++ ? ",\n" : "\n";
            body += "{\"start\": \"" + report_time_text(p.start) +
                    "\", \"start_seconds\": " + std::to_string(p.start) +
                    ", \"intervals\": " + std::to_string(p.intervals) +
                    ", \"seconds\": " + std::to_string(p.seconds) +
                    ", \"frames_forwarded\": " + std::to_string(p.forwarded) +
                    ", \"frames_discarded\": " + std::to_string(p.discarded) +
                    ", \"bytes_forwarded\": " + std::to_string(p.bytes) +
                    ", \"peak_frames_forwarded\": ";
            append_rate(body, p.peak_forwarded);
            body += ", \"peak_frames_discarded\": ";
            append_rate(body, p.peak_discarded);
            body += ", \"peak_bytes_forwarded\": ";
            append_rate(body, p.peak_bytes);
            body += ", \"discards\": {";
            for (size_t i = 0; i < p.discards.size(); i++) {
                if (i) body += ", ";
                append_json_string(body, p.discards[i].reason);
                body += ": " + std::to_string(p.discards[i].frames);
            }
            body += "}}";
            return true;
        },
        error);
    // The points were gathered in body and nothing has been sent, so a read that fails halfway can
    // still be answered with a 503.
    if (!read) return text_answer(503, without_path(error));
    body += n ? "\n]}\n" : "]}\n";
    return content(std::move(body), "application/json");
}

HttpRouted HttpRoutes::bridge(const HttpTarget& t, const std::string& name) const {
    HttpRouted r;
    if (!check_params(t.params, r.answer, {"metric", "range"})) return r;
    const std::string metric = param(t.params, "metric"), range = param(t.params, "range");
    if (!metric.empty() && !metric_from_name(metric, r.metric))
        return whole(
            text_answer(400, "metric: \"" + metric + "\" is none of frames, bits, utilisation"));
    if (!range.empty()) {
        ChartRange one;
        if (!range_from_name(range, one))
            return whole(
                text_answer(400, "range: \"" + range + "\" is none of day, week, month, year"));
        r.range = one;
    }
    // The name is checked against the state in memory, so an unknown bridge gets its 404 without
    // the database being opened.
    const auto snap = state_.snapshot();
    bool known = false;
    for (const auto& log : snap->logs) known = known || log->bridge == name;
    if (!known) return whole(text_answer(404, "no bridge \"" + name + "\" in the database"));
    r.selection.bridge = name;
    // The limit makes RowPager look for the newest rows first, rather than give the log from its
    // start.
    r.selection.limit = kTableRecords;
    std::string error;
    if (!make_filter(r.selection, r.filter, error)) return whole(text_answer(400, error));
    r.answer.type = "text/html; charset=utf-8";
    r.answer.headers = dashboard::page_headers();
    r.body = HttpRouted::Body::BridgePage;
    r.bridge = name;
    return r;
}

void HttpRoutes::open(HttpRouted& r) const {
    // Turns r into a finished plain answer whatever it was to become: the body kind is reset and
    // the pager dropped, so that nothing is read after the error.
    auto fail = [&](unsigned status, const std::string& error) {
        r.answer = text_answer(status, without_path(error));
        r.body = HttpRouted::Body::Whole;
        r.rows.reset();
    };
    std::string error;
    // Each request opens a read-only store of its own, which is closed on return or handed on to
    // the pager below.
    auto store = SqliteStore::open(db_, error, Mode::ReadOnly, busy_ms_);
    if (!store) return fail(503, "cannot read the database: " + error);
    store->set_report_to_stderr(false);
    if (r.body == HttpRouted::Body::Series || r.body == HttpRouted::Body::RecordLines) {
        // Named in messages as "the database", never by its path.
        const std::string missing = not_held(*store, r.selection, std::string(), error);
        // The error is looked at before the missing name: a database that could not be read is a
        // 503, and must not be reported as a bridge or port that does not exist.
        if (!error.empty()) return fail(503, error);
        if (!missing.empty()) return fail(404, missing);
    }
    // Tells the two ways of failing apart: the database could not be read, which is a 503, or the
    // request asked for something that cannot be resolved, which is a 400 in the request's own
    // terms.
    bool unread = false;
    if (!resolve_spans(*store, r.selection, r.filter, error, &unread))
        return fail(unread ? 503 : 400, unread ? error : as_parameters(error));
    if (r.body == HttpRouted::Body::Series) {
        // One read transaction: the steps and the points of one state.
        if (!store->begin_read(error)) return fail(503, error);
        r.answer = series_answer(*store, r);
        r.body = HttpRouted::Body::Whole;
        return;
    }
    if (r.body == HttpRouted::Body::BridgePage) {
        // Every range from one read transaction, so that they agree.
        if (!store->begin_read(error)) return fail(503, error);
        for (ChartRange range : kChartRanges) {
            // Without a range chosen all of them are read, in the order of kChartRanges, which is
            // the order the page shows them in.
            if (r.range && *r.range != range) continue;
            RangeAsk ask;
            ask.bridge = r.bridge;
            ask.range = range;
            r.charts.emplace_back();
            if (!read_range_chart(*store, ask, r.charts.back(), error)) return fail(503, error);
        }
        // The newest records are read apart, a page at a time.
        store = SqliteStore::open(db_, error, Mode::ReadOnly, busy_ms_);
        if (!store) return fail(503, "cannot read the database: " + error);
        // The setting belongs to a store, not to the program, so the newly opened one needs it
        // again.
        store->set_report_to_stderr(false);
    }
    // The answer ends at the newest row of the selection's logs when asked.
    int64_t last = 0;
    // With no row in the selection last stays 0, and the pager then has nothing to give.
    if (!store->newest_row(r.filter, last, error)) return fail(503, error);
    // The store moves into the pager, which owns it from here on: store must not be used after
    // this line, and the connection lasts as long as the pager does.
    r.rows = std::make_unique<RowPager>(std::move(store), r.filter, last, r.selection.limit,
                                        r.selection.first);
}

// The pages show the reason to whoever loads them, so the database's path is taken out here,
// before any page sees it.
ServeState::Health HttpRoutes::page_health() const {
    ServeState::Health h = state_.health();
    h.reason = without_path(std::move(h.reason));
    return h;
}

// The longest form goes first: 'database "x.db": locked' becomes "the database: locked". Were the
// bare name replaced first, the quotes and the word in front would be left behind.
std::string HttpRoutes::without_path(std::string message) const {
    // The store names the file in front of every message.
    for (const std::string& name : {"database \"" + db_ + "\"", "\"" + db_ + "\"", db_}) {
        // An empty name is found at the start of any text, again and again, so it has to be passed
        // over.
        if (name.empty()) continue;
        for (size_t at; (at = message.find(name)) != std::string::npos;)
            message.replace(at, name.size(), "the database");
    }
    return message;
}

// Adds one step's records to out without clearing it. A step may add nothing and still succeed,
// and after a failure out can hold the lines read before it.
bool HttpRoutes::record_lines(RowPager& rows, std::string& out, std::string& error) {
    std::string line;
    return rows.next(
        [&](const Record& r) {
            record_json(line, r);
            out += line;
        },
        error);
}

HttpAnswer HttpRoutes::bridge_page(const std::string& bridge, const std::vector<Record>& records,
                                   const HttpRouted& routed) const {
    dashboard::BridgeView view;
    view.metric = routed.metric;
    view.range = routed.range;
    for (const RangeChart& c : routed.charts) {
        dashboard::RangeView v;
        v.range = c.range;
        // Both charts are drawn from the same data, once for each width, so that the browser can
        // switch between them with no further request.
        ChartSize size{kPageChartWidth, 0};
        v.svg = render_range_svg(c, routed.metric, size);
        ChartSize phone{kPhoneChartWidth, 0};
        v.narrow_svg = render_range_svg(c, routed.metric, phone);
        view.charts.push_back(std::move(v));
    }
    // Keeps the end of the list, since the records come oldest first: of 45 records, those from
    // index 25 on are shown.
    const size_t from = records.size() > kTableRecords ? records.size() - kTableRecords : 0;
    std::vector<Record> newest(records.begin() + std::ptrdiff_t(from), records.end());
    HttpAnswer a =
        content(dashboard::bridge_page(*state_.snapshot(), page_health(), bridge, view, newest),
                "text/html; charset=utf-8");
    a.headers = dashboard::page_headers();
    return a;
}

}  // namespace bp
