// The dashboard's HTML, its small charts (inline SVG of a log's recent
// intervals, falls marked with a cross as the full charts mark them), the
// script that keeps the table and the health line fresh, and the style.
// Plain pages: they work without the script, which only replaces the table
// when a commit stored something new.
#include "bridgeperf/server/dashboard.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "bridgeperf/read/plot.h"
#include "bridgeperf/read/record_json.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/report_time.h"
#include "services/counter_fall.h"
#include "services/record_layout.h"
#include "services/traffic.h"

namespace bp::dashboard {

using svc::group_traffic;
using svc::port_groups;
using svc::Traffic;
namespace {

namespace layout = svc::layout;
using svc::db::Kind;
using svc::db::Record;

// The style sheet in style() repeats these three values by hand, for the index page's key and the
// word "fall" in the cells. A colour changed here has to be changed there too, or the key no
// longer matches the lines.
constexpr const char* kForwarded = "#1f6fb4";
constexpr const char* kDiscarded = "#c8541b";
constexpr const char* kFall = "#d01c1c";

std::string rate(double v) {
    char buf[32];
    // Two decimals below 100, so that a column of small rates lines up.
    std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : "%.2f", v);
    return buf;
}

// For SVG coordinates: a tenth of a pixel is fine enough for a chart this small, and it keeps the
// path text short.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A path segment: every byte but the unreserved ones percent-encoded.
std::string url_part(std::string_view s) {
    std::string out;
    // The bytes are taken as unsigned: a negative char must not be given to isalnum, and %02X
    // would print it with its sign extended. A two-byte UTF-8 letter becomes two escapes, such as
    // %C3%A9, and a "/" becomes %2F, so that a bridge's name stays one segment of the path.
    // HttpRoutes::get() decodes it again.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string kind_text(Kind k) { return layout::kind_name(k); }

// The newest interval of each port group, one line per group.
void traffic_cells(std::string& out, Kind kind, const Record& r) {
    // The fields are read straight from the record's bytes, with no check of their length here.
    // Callers must first compare the size with layout::record_size(), as rows() and bridge_page()
    // do.
    const uint8_t* b = r.bytes.data();
    const uint32_t interval = layout::interval(kind, b);
    std::string fwd, disc;
    // Groups count from 0 and ports from 1, so bit 0 of falls is port 1. A kind other than the
    // two-port one gets no "1: " label in front of its value.
    for (unsigned g = 0; g < port_groups(kind); g++) {
        const std::string label = kind == Kind::TwoPort ? std::to_string(g + 1) + ": " : "";
        const std::string sep = g ? "<br>" : "";
        // The fall is tested before the interval, so that a group that fell shows the mark even
        // when the interval is 0, and no rate is worked out from counters that went backwards.
        if (r.falls & (1u << g)) {
            const std::string fall =
                "<span class=\"fall\" title=\"counter fall: " + std::string(svc::falls::kMeaning) +
                "\">fall</span>";
            fwd += sep + label + fall;
            disc += sep + label + fall;
            continue;
        }
        // An interval of 0 seconds has no rate: the dash stands in for a division by zero, which
        // would print as "inf" or "nan".
        if (interval == 0) {
            fwd += sep + label + "-";
            disc += sep + label + "-";
            continue;
        }
        // The count is made a double before the division, so that small rates keep their fraction:
        // 90 frames in 900 seconds show as "0.10", not 0.
        const Traffic t = group_traffic(kind, b, g);
        fwd += sep + label + rate(double(t.forwarded) / interval);
        disc += sep + label + rate(double(t.discarded) / interval);
    }
    // The class names matter beyond colour and alignment: on a narrow screen, where the table head
    // is hidden, the style sheet puts each cell's heading in front of it by its class.
    out += "<td class=\"num fwd\">" + fwd + "</td><td class=\"num disc\">" + disc + "</td>";
}

// The small chart of a log's recent intervals: frames forwarded per second
// above and frames discarded per second below, each on a scale of its own
// (so that a few discards are not flattened under the forwarded frames),
// one line per port group (port 2 of a two-port bridge in a lighter
// shade).  A line breaks at a counter fall, where a cross marks each group
// that fell.
std::string spark(const ServeLog& log) {
    // pad is also half the width of a fall's cross, so a cross on the first or the last point
    // still ends inside the drawing: its edges lie at 0 and at 160.
    constexpr int kWidth = 160, kHeight = 52;  // pixels
    constexpr double W = kWidth, pad = 3;
    // The two strips: forwarded, then discarded.
    constexpr double kTop[2] = {2, 34}, kBottom[2] = {30, 50};
    // Indexed by strip, then by port group. There are two shades a strip, so a kind with a third
    // group would need another colour in both rows.
    const char* colours[2][2] = {{kForwarded, "#63a4dc"}, {kDiscarded, "#e9a23b"}};
    const auto& pts = log.recent;
    const unsigned groups = port_groups(log.kind);
    // The largest rate in each strip, over all groups together, so that the two ports of a bridge
    // can be compared by height. Intervals in which a group fell are left out, as their rates
    // would set a false scale.
    double top[2] = {0, 0};
    for (const auto& p : pts)
        for (unsigned g = 0; g < groups; g++)
            if (!(p.falls & (1u << g))) {
                top[0] = std::max(top[0], p.forwarded[g]);
                top[1] = std::max(top[1], p.discarded[g]);
            }
    // The text goes into both the aria-label and the title. It is made of fixed words and
    // formatted numbers, so it needs no escaping; a name added to it would.
    const std::string label = "recent intervals: frames forwarded per second up to " +
                              rate(top[0]) + " (above), discarded up to " + rate(top[1]) +
                              " (below)" + (groups == 2 ? "; port 2 lighter" : "");
    std::string o = "<svg class=\"spark\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
                    "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\" aria-label=\"" + label + "\" data-points=\"" +
                    std::to_string(pts.size()) + "\"><title>" + label + "</title>";
    o += "<line x1=\"0\" y1=\"32\" x2=\"" + std::to_string(kWidth) +
         "\" y2=\"32\" stroke=\"#ddd\" stroke-width=\"1\"/>";
    const size_t n = pts.size();
    // Points are spaced by their position in the list, not by their time. Five points lie at 3,
    // 41.5, 80, 118.5 and 157; a single one goes in the middle, which also avoids dividing by n -
    // 1 = 0.
    auto x = [&](size_t i) {
        return n <= 1 ? W / 2 : pad + (W - 2 * pad) * double(i) / double(n - 1);
    };
    for (int which = 0; which < 2; which++) {
        // When nothing was counted the top is 0. A scale of 1 then keeps the division below valid
        // and puts the line on the strip's bottom edge.
        const double scale = top[which] > 0 ? top[which] : 1;
        // For example, with a top of 200 in the forwarded strip, a rate of 50 gives 30 - 28 * 50 /
        // 200 = 23, a quarter of the way up.
        auto y = [&](double v) {
            return kBottom[which] - (kBottom[which] - kTop[which]) * std::min(v, scale) / scale;
        };
        // Port 2 first, so that port 1's line is on top.
        for (unsigned gg = groups; gg-- > 0;) {
            std::string d;
            // True while the point before belongs to the same unbroken stretch. A fall clears it,
            // and the next point then starts a new stretch of the same path.
            bool run = false;
            for (size_t i = 0; i < n; i++) {
                const auto& p = pts[i];
                if (p.falls & (1u << gg)) {
                    run = false;
                    continue;
                }
                const double v = which == 0 ? p.forwarded[gg] : p.discarded[gg];
                // A stretch of a single point has no length, and a move alone draws nothing. The "
                // h0" added to it makes a line of zero length, which the round line cap turns into
                // a visible dot.
                const bool alone = !run && (i + 1 == n || (pts[i + 1].falls & (1u << gg)));
                // "M" starts a stretch, and SVG reads the further pairs after it as lines, so no
                // "L" is needed. A break gives a path such as "M3.0,23.0 41.5,30.0M118.5,2.0
                // 157.0,30.0".
                d += run ? ' ' : 'M';
                d += num(x(i));
                d += ',';
                d += num(y(v));
                if (alone) d += " h0";
                run = true;
            }
            // A log with no points, or a group that fell in every interval, leaves the path empty,
            // and no element is written for it.
            if (!d.empty())
                o += "<path class=\"" + std::string(which == 0 ? "fwd" : "disc") +
                     "\" data-group=\"" + std::to_string(gg + 1) + "\" d=\"" + d +
                     "\" fill=\"none\" stroke=\"" + colours[which][gg] +
                     "\" stroke-width=\"1.5\" stroke-linecap=\"round\"/>";
        }
    }
    // The crosses come after the lines, so that they are drawn on top of them.
    for (size_t i = 0; i < n; i++)
        for (unsigned g = 0; g < groups; g++) {
            if (!(pts[i].falls & (1u << g))) continue;
            // Both groups' crosses stand in the forwarded strip, since a fall concerns both
            // counts. Their centres are at y = 27 for port 1 and y = 19 for port 2. With 3 pixels
            // to each side they do not overlap when both ports fell in one interval.
            const double cx = x(i), cy = kBottom[0] - 3 - 8 * g;
            const std::string port = groups == 2 ? ", port " + std::to_string(g + 1) : "";
            o += "<path class=\"fall\" d=\"M" + num(cx - 3) + "," + num(cy - 3) + " " +
                 num(cx + 3) + "," + num(cy + 3) + "M" + num(cx - 3) + "," + num(cy + 3) + " " +
                 num(cx + 3) + "," + num(cy - 3) + "\" stroke=\"" + kFall +
                 "\" stroke-width=\"1.5\"><title>counter fall" + port + ": " +
                 svc::falls::kMeaning + "</title></path>";
        }
    o += "</svg>";
    return o;
}

// A span of seconds for people: "23 h 45 min", "40 d 0 h".
std::string span_text(int64_t s) {
    // The newest record's report time can lie before the oldest's, as the clock they come from may
    // have been set back. Such a span shows as "0 min" and not as negative numbers.
    if (s < 0) s = 0;
    // 85500 seconds give d = 0, h = 23 and m = 45, so "23 h 45 min". What is smaller than the last
    // unit shown is dropped, not rounded: 59 seconds are "0 min".
    const int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
    if (d > 0) return std::to_string(d) + " d " + std::to_string(h) + " h";
    if (h > 0) return std::to_string(h) + " h " + std::to_string(m) + " min";
    return std::to_string(m) + " min";
}

// The time a log's records cover: its oldest record's report time to its
// newest's, and how long that is.
std::string covers_cell(const ServeLog& log, bool whole) {
    // Without a whole newest record there is no report time to read, and its bytes must not be
    // touched. Both cases get a dash, so the row keeps its column.
    if (!whole || !log.oldest) return "<td class=\"covers\">-</td>";
    const int64_t newest = layout::unix_time(log.kind, log.newest.bytes.data());
    return "<td class=\"covers\" data-oldest=\"" + std::to_string(*log.oldest) + "\" title=\"" +
           markup_escape(report_time_text(*log.oldest)) + " to " +
           markup_escape(report_time_text(newest)) + "\">from " +
           markup_escape(report_time_text(*log.oldest)) + "<br><span class=\"span\">" +
           span_text(newest - *log.oldest) + " to the newest</span></td>";
}

// Plain text, not yet escaped: rows() escapes it when it writes it as an attribute.
std::string log_id(const ServeLog& log) {
    return kind_text(log.kind) + "/" + log.name + "/" + log.address;
}

// The one place that makes table rows: the index page, the JSON that the script polls and the
// bridge page all call it, so that a row replaced by the script looks as it did when the page was
// loaded. A null only_bridge takes every log.
std::string rows(const ServeSnapshot& snap, const std::string* only_bridge) {
    std::string out;
    for (const auto& lp : snap.logs) {
        const ServeLog& log = *lp;
        // The filter and the link use log.bridge, while the text shown is log.name. The two must
        // not be swapped, since HttpRoutes::bridge() looks the page up by log.bridge.
        if (only_bridge && log.bridge != *only_bridge) continue;
        const Record& r = log.newest;
        // A record of any other size cannot be read by the layout's offsets. This one test guards
        // the cells below that do so: the time covered, the report time, the interval and the
        // traffic.
        const bool whole = r.bytes.size() == layout::record_size(log.kind);
        out += "<tr class=\"log\" data-log=\"" + markup_escape(log_id(log)) + "\" data-records=\"" +
               std::to_string(log.records) + "\" data-seq=\"" + std::to_string(r.seq) + "\">";
        out += "<td class=\"bridge\"><a href=\"/bridge/" + url_part(log.bridge) + "\">" +
               markup_escape(log.name) + "</a></td>";
        out += "<td class=\"kind\">" + kind_text(log.kind) + "</td>";
        out += "<td class=\"port\">" +
               (log.kind == Kind::TwoPort ? std::string("1, 2") : markup_escape(log.address)) +
               "</td>";
        out += "<td class=\"num records\">" + std::to_string(log.records) + "</td>";
        out += "<td class=\"num limit\">" +
               (log.capacity ? std::to_string(log.capacity) : std::string("-")) + "</td>";
        out += covers_cell(log, whole);
        if (whole) {
            out += "<td class=\"time\">" + markup_escape(record_time(r)) + "</td>";
            out += "<td class=\"num interval\">" +
                   std::to_string(layout::interval(log.kind, r.bytes.data())) + "</td>";
            traffic_cells(out, log.kind, r);
        } else {
            // Four empty cells stand for the time, the interval and the two rates, so that the row
            // keeps its eleven columns and the chart stays under "Recent".
            out += "<td></td><td></td><td></td><td></td>";
        }
        out += "<td class=\"chart\">" + spark(log) + "</td></tr>\n";
    }
    return out;
}

// Ends inside the open head element: each page adds its own title and then closes it.
const char* kHead =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<link rel=\"stylesheet\" href=\"/static/dashboard.css\">"
    // No icon to fetch: the browser would ask for /favicon.ico and log its 404.
    "<link rel=\"icon\" href=\"data:,\">";

// The heads stand in the order in which rows() writes its cells. A column added to one needs its
// place in the other.
const char* kTableHead =
    "<thead><tr><th>Bridge</th><th>Kind</th><th>Port</th><th>Records</th><th>Limit</th>"
    "<th>Covers</th><th>Newest report</th>"
    "<th>Interval (s)</th><th>Forwarded /s</th><th>Discarded /s</th><th>Recent</th></tr></thead>";

// The wall clock in UTC as ISO 8601, to the second.
std::string utc_text(double unix_seconds) {
    // The cast drops the fraction of a second. gmtime_r fills a tm of the caller's own, which
    // matters because several HTTP threads may build pages at once.
    const std::time_t t = std::time_t(unix_seconds);
    std::tm tm{};
    char buf[32];
    if (!gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return "?";
    return buf;
}

// The wording has to match what the script puts together from the JSON, or the line would change
// at the first poll though the health had not.
std::string health_text(const ServeState::Health& h) {
    return h.ok ? std::string("ok") : h.reason + " (since " + utc_text(h.since_unix) + ")";
}

// The script writes the same line from /api/v1/dashboard's "health".
std::string health_line(const ServeState::Health& h) {
    return std::string("<p id=\"health\" class=\"") + (h.ok ? "ok" : "bad") +
           "\" role=\"status\">" + markup_escape(health_text(h)) + "</p>";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> page_headers() {
    // The policy allows no inline script or style, which is why both are served from /static/ and
    // the small charts are coloured through SVG attributes. "data:" for images admits the empty
    // icon in kHead, and 'self' as the default lets the script fetch from this server.
    return {{"Content-Security-Policy",
             "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
             "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"}};
}

std::string index_page(const ServeSnapshot& snap, const ServeState::Health& health) {
    std::string o = kHead;
    o += "<title>bridgeperf: logs</title></head>\n<body>\n<header><h1>bridgeperf</h1>" +
         health_line(health) + "</header>\n<main>\n";
    o += "<p class=\"note\">Each log's records, the most it holds (its limit: older records "
         "are overwritten) and the report times they cover; its newest interval in frames per "
         "second, forwarded and discarded; a small chart of its last intervals, forwarded "
         "<span class=\"key-fwd\">&#9632;</span> above and discarded <span "
         "class=\"key-disc\">&#9632;</span> below, each on a scale of its own, a line per port "
         "(port 2 lighter), counter falls &#10005;.  Report times are the manager's clock, "
         "with no zone.</p>\n";
    // The generation and the rows must come from the same snapshot. The script compares this
    // number with the one it polls, so a number newer than the rows would leave old rows on the
    // page.
    o += "<div class=\"wide\"><table id=\"logs\" data-generation=\"" +
         std::to_string(snap.generation) + "\">" + kTableHead + "<tbody id=\"log-rows\">\n";
    o += rows(snap, nullptr);
    o += "</tbody></table></div>\n";
    // The script removes this paragraph by its id once a poll brings rows.
    if (snap.logs.empty()) o += "<p id=\"no-logs\">The database holds no records yet.</p>\n";
    o += "<p class=\"links\"><a href=\"/metrics\">metrics</a> &middot; <a "
         "href=\"/api/v1/logs\">logs (JSON)</a> &middot; <a href=\"/healthz\">health</a></p>\n";
    // The script looks its elements up as soon as it runs, so it has to come after them.
    o += "</main>\n<script src=\"/static/dashboard.js\"></script>\n</body></html>\n";
    return o;
}

// The rows are sent at every poll, changed or not, and the script decides by the generation
// whether to use them. The time needs no JSON escaping, since utc_text() gives digits and fixed
// punctuation and letters, or "?".
std::string rows_json(const ServeSnapshot& snap, const ServeState::Health& health) {
    std::string o = "{\"generation\": " + std::to_string(snap.generation) +
                    ", \"health\": {\"ok\": " + (health.ok ? "true" : "false") + ", \"reason\": ";
    if (health.ok) {
        o += "null, \"since\": null";
    } else {
        append_json_string(o, health.reason);
        o += ", \"since\": \"" + utc_text(health.since_unix) + "\"";
    }
    o += "}, \"rows\": ";
    append_json_string(o, rows(snap, nullptr));
    o += "}\n";
    return o;
}

namespace {

const char* range_heading(ChartRange r) {
    switch (r) {
        case ChartRange::Day:
            return "Day";
        case ChartRange::Week:
            return "Week";
        case ChartRange::Month:
            return "Month";
        case ChartRange::Year:
            return "Year";
    }
    return "";
}

// The page's own address with the choices given; the defaults left out.
std::string page_link(const std::string& bridge, ChartMetric m, std::optional<ChartRange> r) {
    // The result goes into an href attribute, so the separator is written "&amp;", which the
    // browser reads as "&". With a metric named bits and a range named day it is
    // "/bridge/b1?metric=bits&amp;range=day"; with both at their defaults, just "/bridge/b1".
    std::string q;
    if (m != ChartMetric::Frames) q += std::string("metric=") + metric_name(m);
    if (r) q += (q.empty() ? "" : "&amp;") + std::string("range=") + range_name(*r);
    return "/bridge/" + url_part(bridge) + (q.empty() ? "" : "?" + q);
}

}  // namespace

std::string bridge_page(const ServeSnapshot& snap, const ServeState::Health& health,
                        const std::string& bridge, const BridgeView& view,
                        const std::vector<Record>& newest) {
    // The address carries the bridge's key, and the heading shows the name its logs have in the
    // snapshot. With no matching log the heading stays empty.
    std::string shown;
    for (const auto& log : snap.logs)
        if (log->bridge == bridge) shown = log->name;
    std::string o = kHead;
    o += "<title>bridgeperf: " + markup_escape(shown) + "</title></head>\n<body>\n<header><h1>" +
         markup_escape(shown) + "</h1>" + health_line(health) +
         "<p><a href=\"/\">all logs</a></p></header>\n<main>\n";
    // Here the section carries the generation, not the table. This page has no "log-rows" element,
    // which is how the script knows to fetch the page again and replace the whole section, charts
    // included.
    o += "<section id=\"bridge\" data-generation=\"" + std::to_string(snap.generation) + "\">\n";
    o += "<div class=\"wide\"><table id=\"logs\">" + std::string(kTableHead) + "<tbody>\n" +
         rows(snap, &bridge) + "</tbody></table></div>\n";
    // The choices: plain links, the one in force marked and no link.
    o += "<nav class=\"choose\" id=\"metrics\" aria-label=\"metric\">Show: ";
    // Matched to kChartMetrics by position: a metric added there needs its words here, at the same
    // place.
    const char* metric_words[] = {"frames per second", "bits per second",
                                  "utilisation (% of media speed)"};
    for (size_t i = 0; i < kChartMetrics.size(); i++) {
        const ChartMetric m = kChartMetrics[i];
        o += i ? " &middot; " : "";
        if (m == view.metric)
            o += std::string("<strong aria-current=\"page\" data-metric=\"") + metric_name(m) +
                 "\">" + metric_words[i] + "</strong>";
        else
            o += "<a data-metric=\"" + std::string(metric_name(m)) + "\" href=\"" +
                 page_link(bridge, m, view.range) + "\">" + metric_words[i] + "</a>";
    }
    o += "</nav>\n<nav class=\"choose\" id=\"ranges\" aria-label=\"range\">Ranges: ";
    // A range link keeps the metric in force, and a metric link above keeps the range, so that one
    // choice does not undo the other.
    if (view.range)
        o += "<a data-range=\"all\" href=\"" + page_link(bridge, view.metric, std::nullopt) +
             "\">all four</a>";
    else
        o += "<strong aria-current=\"page\" data-range=\"all\">all four</strong>";
    for (ChartRange r : kChartRanges) {
        o += " &middot; ";
        if (view.range && *view.range == r)
            o += std::string("<strong aria-current=\"page\" data-range=\"") + range_name(r) +
                 "\">" + range_heading(r) + "</strong>";
        else
            o += "<a data-range=\"" + std::string(range_name(r)) + "\" href=\"" +
                 page_link(bridge, view.metric, r) + "\">" + range_heading(r) + "</a>";
    }
    o += "</nav>\n";
    for (const RangeView& c : view.charts) {
        o += "<h2 id=\"range-" + std::string(range_name(c.range)) + "\">" + range_heading(c.range);
        if (!view.range)
            o += " <a class=\"alone\" href=\"" + page_link(bridge, view.metric, c.range) +
                 "\">(alone)</a>";
        o += "</h2>\n<div class=\"chart-full\" data-range=\"" + std::string(range_name(c.range)) +
             "\">";
        // Both drawings: the style shows the one for the page's width.
        o += "<div class=\"chart-desktop\">" + c.svg + "</div><div class=\"chart-phone\">" +
             c.narrow_svg + "</div></div>\n";
    }
    o += "<h2>Newest records</h2>\n<div class=\"wide\"><table id=\"records\"><thead><tr>"
         "<th>Time</th><th>Port</th><th>Seq</th><th>Interval (s)</th><th>Forwarded /s</th>"
         "<th>Discarded /s</th></tr></thead><tbody>\n";
    // The records come oldest first, and the walk backwards puts the newest at the top.
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
        const Record& r = *it;
        if (r.bytes.size() != layout::record_size(r.kind)) continue;
        // The field is looked up by its name, so renaming it in the record layout needs the same
        // change here; the compiler would not notice.
        const std::string port =
            r.kind == Kind::TwoPort
                ? "1, 2"
                : layout::text(*layout::find(r.kind, "achAdapAddr"), r.bytes.data());
        o += "<tr class=\"record\" data-seq=\"" + std::to_string(r.seq) + "\"><td class=\"time\">" +
             markup_escape(record_time(r)) + "</td><td class=\"port\">" + markup_escape(port) +
             "</td><td class=\"num seq\">" + std::to_string(r.seq) +
             "</td><td class=\"num interval\">" +
             std::to_string(layout::interval(r.kind, r.bytes.data())) + "</td>";
        traffic_cells(o, r.kind, r);
        o += "</tr>\n";
    }
    o += "</tbody></table></div>\n</section>\n</main>\n<script "
         "src=\"/static/dashboard.js\"></script>\n</body></html>\n";
    return o;
}

const std::string& script() {
    // Built at the first call and shared from then on; C++ makes that first call sound when
    // several threads arrive together. In the script, the next poll is timed when the one before
    // has ended, well or badly, so that slow answers do not pile up. A bridge page is fetched
    // again by its own address, which keeps the metric and range chosen.
    static const std::string s =
        R"JS(// Keeps the page fresh: polls the server every 2 s, shows its health each
// time, and when a commit stored something new replaces the table of logs
// (or, on a bridge page, the page's section) with what the server renders.
// A server that does not answer is shown as such, with since when.
(function () {
  "use strict";
  var rows = document.getElementById("log-rows");
  var section = document.getElementById("bridge");
  var holder = rows ? document.getElementById("logs") : section;
  var health = document.getElementById("health");
  if (!holder) return;
  var generation = holder.getAttribute("data-generation");
  var silentSince = null;  // when the server stopped answering
  function later() { window.setTimeout(poll, 2000); }
  function utcNow() { return new Date().toISOString().replace(/\.\d+Z$/, "Z"); }
  function showHealth(ok, text) {
    if (!health) return;
    health.className = ok ? "ok" : "bad";
    health.textContent = text;
  }
  function noAnswer(why) {
    if (silentSince === null) silentSince = utcNow();
    showHealth(false, why + " (since " + silentSince + ")");
  }
  function replaceSection() {
    return fetch(window.location.href, { cache: "no-store" })
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (text) {
        if (text === null) return;
        var doc = new DOMParser().parseFromString(text, "text/html");
        var fresh = doc.getElementById("bridge");
        if (fresh) { section.innerHTML = fresh.innerHTML;
          section.setAttribute("data-generation", fresh.getAttribute("data-generation")); }
      });
  }
  function poll() {
    fetch("/api/v1/dashboard", { cache: "no-store" })
      .then(function (r) {
        if (r.ok) return r.json();
        noAnswer("the server answers HTTP " + r.status);
        return null;
      }, function () {
        noAnswer("the server does not answer: stopped, or out of reach");
        return null;
      })
      .then(function (d) {
        if (!d) return;
        silentSince = null;
        var h = d.health || {};
        showHealth(h.ok === true, h.ok === true ? "ok" :
          String(h.reason) + " (since " + String(h.since) + ")");
        if (String(d.generation) === generation) return;
        generation = String(d.generation);
        if (rows) {
          rows.innerHTML = d.rows;
          holder.setAttribute("data-generation", generation);
          var none = document.getElementById("no-logs");
          if (none && d.rows) none.remove();
        } else {
          return replaceSection();
        }
      })
      .catch(function () {})
      .then(later, later);
  }
  later();
})();
)JS";
    return s;
}

const std::string& style() {
    // The narrow layout relies on the cells' class names, as written by rows(), traffic_cells()
    // and bridge_page(): a cell whose class has no rule here shows its value with no heading. The
    // rules for #records come after the general ones because the same "time" cell is called
    // "Newest report" in the table of logs.
    static const std::string s =
        R"CSS(body { font-family: system-ui, sans-serif; margin: 0 auto; padding: 0.5rem 1rem; max-width: 80rem; color: #222; }
h1 { font-size: 1.4rem; margin: 0.4rem 0; }
h2 { font-size: 1.1rem; margin-top: 1.5rem; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0 1.5rem; }
#health.ok { color: #217a2b; }
#health.bad { color: #b00; font-weight: bold; }
.note, .links { color: #555; font-size: 0.9rem; }
.key-fwd { color: #1f6fb4; } .key-disc { color: #c8541b; }
.wide { overflow-x: auto; }
table { border-collapse: collapse; font-size: 0.9rem; }
th, td { padding: 0.25rem 0.5rem; border-bottom: 1px solid #ddd; text-align: left; vertical-align: middle; white-space: nowrap; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.fall { color: #d01c1c; font-weight: bold; }
.chart-full svg { max-width: 100%; height: auto; }
nav.choose { margin: 0.6rem 0; }
nav.choose strong { color: #222; }
h2 a.alone { font-size: 0.8rem; font-weight: normal; }
td.covers .span { color: #666; }
.chart-phone { display: none; }
@media (max-width: 40rem) {
  body { padding: 0.5rem; }
  /* The chart drawn for this width, across it: its text as large as drawn. */
  .chart-desktop { display: none; }
  .chart-phone { display: block; }
  .chart-phone svg { display: block; width: 100%; height: auto; }
  thead { display: none; }
  table, tbody, tr, td { display: block; }
  tr { border-bottom: 2px solid #ccc; padding: 0.3rem 0; }
  td { border: none; padding: 0.1rem 0.2rem; }
  td.num { text-align: left; }
  /* The column heads are hidden: each cell says what it holds. */
  td.kind::before { content: "Kind: "; }
  td.port::before { content: "Port: "; }
  td.records::before { content: "Records: "; }
  td.limit::before { content: "Limit: "; }
  td.covers::before { content: "Covers: "; }
  td.time::before { content: "Newest report: "; }
  td.interval::before { content: "Interval (s): "; }
  td.fwd::before { content: "Forwarded /s: "; }
  td.disc::before { content: "Discarded /s: "; }
  td.seq::before { content: "Seq: "; }
  /* A record's card: its fields two a line, its time across. */
  #records tr.record { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); }
  #records td.time { grid-column: 1 / -1; }
  #records td.time::before { content: "Time: "; }
  td::before { color: #666; }
  td { white-space: normal; overflow-wrap: anywhere; }
}
)CSS";
    return s;
}

}  // namespace bp::dashboard
