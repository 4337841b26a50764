// The chart.  Values are read from the stored record bytes through the
// record layout, so the chart shows exactly what the database holds.  Two
// panels share the time axis: frames forwarded above, frames discarded below,
// one coloured line per port in both.
//
// Counters that fell between two reports (a restart, a short counter form
// passing 65535, a counter left out of a report) come out of the library as
// huge interval values.  Drawn to scale they would flatten every other line,
// so a panel whose top values stand far above the rest is scaled to the rest,
// and the few values above it are clipped and marked.
#include "bridgeperf/plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "bridgeperf/command.h"
#include "bridgeperf/report_time.h"
#include "bridgeperf/selection.h"
#include "bridgeperf/traffic.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

namespace layout = svc::layout;
using svc::db::Kind;
using svc::db::Record;

// ---- reading records ----------------------------------------------------------

// A text field of the record, up to its first zero byte, with any byte
// outside printable ASCII shown as '?'.
std::string shown_text(Kind kind, const char* name, const uint8_t* rec) {
    // The name must be in the kind's layout, as the result of find is used unchecked.
    const layout::Field& f = *layout::find(kind, name);
    std::string s;
    // A text that fills its field has no zero byte, so the width ends the loop too.
    for (size_t i = 0; i < f.width && rec[f.offset + i] != 0; i++) {
        char c = static_cast<char>(rec[f.offset + i]);
        // Holds whether char is signed or not: a byte from 0x80 up is either negative or above
        // 0x7E, and becomes '?' both ways.
        s += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s;
}

// A point stands at the end of the interval it covers. The interval is kept so that render_svg can
// tell a missing record from a long interval.
struct Point {
    uint32_t time;      // record time in the library's seconds
    uint32_t interval;  // lIntervalSeconds
    double forwarded;   // per second
    double discarded;   // per second
};

// One line of the chart and one legend entry. The points come in the order of the records until
// render_svg sorts them by time.
struct Series {
    Kind kind;
    std::string port;     // "1" / "2", or the multiport adapter address
    std::string segment;  // latest segment text seen
    std::vector<Point> points;
};

// One point per port group of the record: two-port records feed the series
// of ports 1 and 2, multiport records the series of their adapter address.
void add_record(const Record& r, std::map<std::string, Series>& series, unsigned twoport_port) {
    // The caller must have checked that the record is as long as its layout and that its interval
    // is not 0, which is the divisor below.
    const uint8_t* b = r.bytes.data();
    const uint32_t interval = layout::interval(r.kind, b), time = layout::seconds(r.kind, b);
    const bool two = r.kind == Kind::TwoPort;
    const std::string addr = two ? "" : shown_text(r.kind, "achAdapAddr", b);
    for (unsigned g = 0; g < port_groups(r.kind); g++) {
        // 0 keeps both ports. Multiport records are not touched by this choice.
        if (two && twoport_port != 0 && g + 1 != twoport_port) continue;
        const Traffic t = group_traffic(r.kind, b, g);
        // The first letter keeps the two kinds apart in one map. Key order, in which M comes
        // before T, is also the order of the colours and the legend.
        Series& s = series[two ? "T" + std::to_string(g + 1) : "M" + addr];
        s.kind = r.kind;
        s.port = two ? std::to_string(g + 1) : addr;
        std::string seg =
            shown_text(r.kind, two ? (g == 0 ? "achSegment1" : "achSegment2") : "achSegment", b);
        // A record with a blank segment does not wipe out a name seen before.
        if (!seg.empty()) s.segment = seg;
        // Rates make intervals of different lengths comparable: 600 frames in 300 seconds give 2
        // per second.
        s.points.push_back(
            {time, interval, double(t.forwarded) / interval, double(t.discarded) / interval});
    }
}

// ---- formatting ---------------------------------------------------------------

std::string esc(const std::string& s) {
    // Both kinds of quote are replaced too, so the result fits in an attribute value as well as in
    // text.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string fmt(const char* format, double v) {
    // The format must take exactly one double. A text longer than 63 characters is cut.
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// One decimal is a tenth of an SVG unit, fine enough for positions and short in long paths.
std::string num(double v) { return fmt("%.1f", v); }

// A value for people: 950, 1.2k, 3.5M, with no trailing zeros.
std::string human(double v) {
    // The suffix is chosen before rounding, so 999.6 gives "1000" and 999999 gives "1000k".
    const char* suffix = "";
    double a = std::fabs(v);
    if (a >= 1e9)
        v /= 1e9, suffix = "G";
    else if (a >= 1e6)
        v /= 1e6, suffix = "M";
    else if (a >= 1e3)
        v /= 1e3, suffix = "k";
    // About three digits are kept: 1234 gives "1.23k", 12345 gives "12.3k" and 123456 gives
    // "123k".
    std::string s = fmt(std::fabs(v) >= 100 || v == std::floor(v) ? "%.0f"
                        : std::fabs(v) >= 10                      ? "%.1f"
                                                                  : "%.2f",
                        v);
    // Only a fraction loses its zeros; without this test "100" would shrink to "1". A tiny value
    // such as 0.001 goes from "0.00" through "0." to "0".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s + suffix;
}

// The library's seconds run one day ahead of the count since 1970.
int64_t unix_of(int64_t t) { return t - 86400; }

std::string clock_text(int64_t unix) {
    // In C++ the remainder of a negative number is negative, so a day is added and the remainder
    // taken again: -1 gives 86399, shown as 23:59. No time zone is applied.
    int64_t s = ((unix % 86400) + 86400) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60));
    return buf;
}

std::string date_text(int64_t unix) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down for times before 1970 too: -1 gives day -1, where plain division would give day
    // 0.
    int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    // The remainder keeps the index inside the table whatever month comes back.
    std::snprintf(buf, sizeof buf, "%u %s %lld", d, kMonths[(m - 1) % 12],
                  static_cast<long long>(y));
    return buf;
}

std::string stamp_text(int64_t unix) { return date_text(unix) + " " + clock_text(unix); }

// A round step that cuts [0, top] into about five parts.
double nice_step(double top) {
    // top must be above 0 for the logarithm, which scale_top sees to. For 41.6, raw is 8.32, mag 1
    // and n 8.32, so the step is 10; for 12, raw is 2.4 and the step 2.5.
    double raw = top / 5;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double n = raw / mag;
    return (n <= 1 ? 1 : n <= 2 ? 2 : n <= 2.5 ? 2.5 : n <= 5 ? 5 : 10) * mag;
}

// The top of a panel's scale.  When a few values (at most one in twenty)
// stand more than twenty times above the next lower one, the scale is made
// for the others and those few are shown clipped.
double scale_top(std::vector<double> v, size_t& clipped, double& largest) {
    // The values come as a copy because they are sorted here, while the caller's vectors stay as
    // they were.
    clipped = 0;
    largest = 0;
    if (v.empty()) return 1;
    std::sort(v.begin(), v.end());
    largest = v.back();
    double top = v.back();
    const size_t n = v.size();
    // Only this many of the highest values may be clipped: 1 of 8, 1 of 39, 5 of 100.
    const size_t most = std::max<size_t>(1, n / 20);
    // Fewer than eight values are too few to call one an outlier, so they are all drawn to scale.
    if (n >= 8) {
        // Goes upwards, so the lowest big jump decides and everything from there on is clipped.
        // With 20 values ending in 50 and 1100000, i is 19: 1100000 is above 20 * 50, so top is 50
        // and clipped is 1. A rise from 0 does not count as a jump, since any value is more than
        // twenty times 0.
        for (size_t i = n - most; i < n; i++) {
            if (i > 0 && v[i - 1] > 0 && v[i] > 20 * v[i - 1]) {
                top = v[i - 1];
                clipped = n - i;
                break;
            }
        }
    }
    // With nothing but zeros the scale still needs a height, as the result is divided by later.
    if (!(top > 0)) return 1;
    return top;
}

const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
// The dash changes after every ten colours, which gives 40 different lines. Series 12 has the
// third colour with "6 3", and series 40 looks like series 0 again.
const char* kDashes[] = {"", "6 3", "2 3", "8 3 2 3"};

// Positions are in SVG units, with y growing downwards. The flag picks the value drawn, and the
// panel without it also carries the dates.
struct Panel {
    double top_y, height;
    const char* title;
    bool forwarded;
};

}  // namespace

// Sorts the records into series, finds the time span and the scales over all of them, then draws
// the panels and the legend. It returns an empty string, with error set, when there is nothing to
// chart; run_plot tests for just that.
std::string render_svg(const std::vector<Record>& records, const std::string& bridge,
                       std::string& error, unsigned twoport_port) {
    std::map<std::string, Series> by_key;
    // matched counts the bridge's readable records, zero intervals included; shown counts those
    // that go on to add_record.
    size_t matched = 0, zero_interval = 0, shown = 0;
    std::set<std::string> others;
    for (const Record& r : records) {
        if (r.bridge != bridge) {
            others.insert(r.bridge);
            continue;
        }
        // The layout functions would read past the end of a shorter record. It is not counted in
        // matched either.
        if (r.bytes.size() < layout::record_size(r.kind)) continue;  // not read
        matched++;
        // A rate over 0 seconds cannot be worked out. These are counted, so that the subtitle or
        // the error can mention them.
        if (layout::interval(r.kind, r.bytes.data()) == 0) {
            zero_interval++;
            continue;
        }
        shown++;
        add_record(r, by_key, twoport_port);
    }
    if (matched == 0) {
        error = "no records of bridge \"" + bridge + "\"";
        if (!others.empty()) {
            error += "; the records are of ";
            size_t i = 0;
            for (const std::string& o : others) {
                // At most eight names are listed, sorted and without repeats as they come from a
                // set.
                if (i == 8) {
                    error += ", ...";
                    break;
                }
                error += (i++ ? ", " : "") + o;
            }
        }
        return {};
    }
    if (by_key.empty()) {
        error = "bridge \"" + bridge + "\" has " + std::to_string(matched) +
                " records, all with an interval of 0 seconds: nothing to show";
        return {};
    }

    // Series in a fixed order: two-port ports 1 and 2, then multiport ports by address.
    std::vector<Series> series;
    for (auto& [key, s] : by_key) {
        // The test for gaps compares each point with the one before it, so time order is needed.
        // Records of the same time keep the order they came in.
        std::stable_sort(s.points.begin(), s.points.end(),
                         [](const Point& a, const Point& b) { return a.time < b.time; });
        series.push_back(std::move(s));
    }

    // A series is created together with its first point, so there is at least one point here and
    // both limits get real values.
    uint32_t t0 = UINT32_MAX, t1 = 0;
    size_t points = 0;
    // One pool per panel over all ports: the lines of a panel share one scale and can be compared.
    std::vector<double> fwd, disc;
    for (const Series& s : series)
        for (const Point& p : s.points) {
            t0 = std::min(t0, p.time);
            t1 = std::max(t1, p.time);
            fwd.push_back(p.forwarded);
            disc.push_back(p.discarded);
            points++;
        }
    // As doubles the limits can be widened without wrapping around 0. t0 and t1 keep the true
    // times for the subtitle.
    double x0 = t0, x1 = t1;
    // Without this a single point would give a span of 0, by which xpos divides. A span of 0
    // becomes 1800 seconds with the point in the middle.
    if (x1 - x0 < 60) x0 -= 900, x1 += 900;  // one moment: give it some room

    // Geometry.
    const double W = 1200, H = 800;
    const double left = 90, right = W - 250, legend_x = right + 30;
    // The panels take y from 92 to 422 and from 492 to 712. The space below each holds the time
    // labels and, under the lower one, the dates.
    const Panel panels[] = {
        {92, 330, "Frames forwarded per second", true},
        {492, 220, "Frames discarded per second (filtered frames not counted)", false}};
    // Maps x0 to 90 and x1 to 950.
    auto xpos = [&](double t) { return left + (t - x0) / (x1 - x0) * (right - left); };

    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
      << "\" viewBox=\"0 0 " << W << " " << H
      << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n";
    o << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    // Title and what the chart covers.
    std::set<Kind> kinds;
    // With a single kind in the set, its first element names the chart.
    for (const Series& s : series) kinds.insert(s.kind);
    const std::string kind_text = kinds.size() == 2 ? "two-port and multiport records"
                                  : *kinds.begin() == Kind::TwoPort ? "two-port bridge"
                                                                    : "multiport bridge";
    o << "<text x=\"" << left << "\" y=\"34\" font-size=\"22\" font-weight=\"bold\" fill=\"#222\">"
      << esc(bridge) << ": traffic per port</text>\n";
    std::string sub = kind_text + ", " + std::to_string(series.size()) +
                      (series.size() == 1 ? " port" : " ports") + ", " + std::to_string(shown) +
                      (shown == 1 ? " record" : " records") + " from " + stamp_text(unix_of(t0)) +
                      " to " + stamp_text(unix_of(t1));
    if (zero_interval)
        sub += " (" + std::to_string(zero_interval) +
               (zero_interval == 1 ? " record" : " records") + " with no interval left out)";
    o << "<text x=\"" << left << "\" y=\"58\" font-size=\"14\" fill=\"#555\">" << esc(sub)
      << "</text>\n";

    // Time ticks: a round step giving at most ten labels, on whole multiples
    // of the step since midnight.
    static const double kSteps[] = {60,    120,   300,   600,   900,    1800,   3600,    7200,
                                    10800, 21600, 43200, 86400, 172800, 604800, 1209600, 2419200};
    const double span = x1 - x0;
    // The longest step stands if none in the table fits. For a day, 7200 would make 12 parts and
    // 10800 makes 8, so the labels are 3 hours apart.
    double step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
    for (double s : kSteps)
        if (span / s <= 10) {
            step = s;
            break;
        }
    while (span / step > 10) step *= 2;
    // Both panels use the same ticks. The first is the first multiple of the step at or after x0,
    // and the small allowance keeps a tick that falls on x1 itself.
    std::vector<double> ticks;
    // The library's seconds put midnights on whole days too.
    for (double t = std::ceil(x0 / step) * step; t <= x1 + 1e-6; t += step) ticks.push_back(t);

    for (const Panel& p : panels) {
        const double bottom = p.top_y + p.height;
        size_t clipped;
        double largest;
        // Each panel is scaled on its own, so clipping in one leaves the other as it is.
        const double data_top = scale_top(p.forwarded ? fwd : disc, clipped, largest);
        // The 4 percent keeps the highest line off the frame. For a data_top of 40 this is 41.6,
        // which gives a step of 10 and a top of 50.
        const double ystep = nice_step(data_top * 1.04);
        // Rounding up to a whole step stays far below 20 times data_top, so the clipped values
        // remain above top and their count agrees with the markers drawn below.
        const double top = std::ceil(data_top * 1.04 / ystep) * ystep;
        // A value above the scale is held at the upper edge, so its line stays inside the panel.
        auto ypos = [&](double v) { return bottom - std::min(v, top) / top * p.height; };

        o << "<text x=\"" << left << "\" y=\"" << num(p.top_y - 12)
          << "\" font-size=\"15\" font-weight=\"bold\" "
          << "fill=\"#333\">" << esc(p.title) << "</text>\n";
        if (clipped) {
            o << "<text x=\"" << right << "\" y=\"" << num(p.top_y - 12)
              << "\" font-size=\"12\" fill=\"#a33\" "
              << "text-anchor=\"end\">&#9650; " << clipped << (clipped == 1 ? " value" : " values")
              << " off the scale, up to " << human(largest) << "/s: counters that fell</text>\n";
        }
        o << "<rect x=\"" << left << "\" y=\"" << p.top_y << "\" width=\"" << right - left
          << "\" height=\"" << p.height << "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
        // Value axis and grid.
        for (double v = 0; v <= top * 1.0001; v += ystep) {
            // The loop's bound is slightly above top because adding ystep repeatedly can drift,
            // and the uppermost grid line must not be lost.
            const double y = ypos(v);
            o << "<line x1=\"" << left << "\" y1=\"" << num(y) << "\" x2=\"" << right << "\" y2=\""
              << num(y) << "\" stroke=\"#e3e3e3\"/>\n";
            o << "<text x=\"" << left - 8 << "\" y=\"" << num(y + 4)
              << "\" font-size=\"12\" fill=\"#444\" "
              << "text-anchor=\"end\">" << human(v) << "</text>\n";
        }
        const double mid = p.top_y + p.height / 2;
        o << "<text x=\"22\" y=\"" << num(mid)
          << "\" font-size=\"13\" fill=\"#444\" text-anchor=\"middle\" "
          << "transform=\"rotate(-90 22 " << num(mid) << ")\">frames / s</text>\n";
        // Time grid and labels (labels under the lower panel only).
        std::string last_date;
        for (double t : ticks) {
            const double x = xpos(t);
            o << "<line x1=\"" << num(x) << "\" y1=\"" << p.top_y << "\" x2=\"" << num(x)
              << "\" y2=\"" << bottom << "\" stroke=\"#e3e3e3\"/>\n";
            // Ticks are in the library's seconds and have to go through unix_of before they are
            // shown as a date or a time.
            const int64_t u = unix_of(static_cast<int64_t>(std::llround(t)));
            const std::string date = date_text(u);
            // With steps of a day or more each clock text would be 00:00, so the date takes its
            // place.
            o << "<text x=\"" << num(x) << "\" y=\"" << num(bottom + 17)
              << "\" font-size=\"12\" fill=\"#444\" "
              << "text-anchor=\"middle\">" << (step >= 86400 ? date : clock_text(u)) << "</text>\n";
            // Under clock labels the date appears at the first tick and wherever it changes.
            if (step < 86400 && date != last_date && !p.forwarded) {
                o << "<text x=\"" << num(x) << "\" y=\"" << num(bottom + 33)
                  << "\" font-size=\"12\" "
                  << "fill=\"#666\" text-anchor=\"middle\">" << date << "</text>\n";
            }
            last_date = date;
        }
        // One line per port; a gap where records are missing.
        for (size_t i = 0; i < series.size(); i++) {
            const Series& s = series[i];
            // The legend picks colour and dash by the same index and the same sums; change them in
            // both places.
            const char* colour = kColours[i % 10];
            const char* dash = kDashes[(i / 10) % 4];
            std::string path;
            const Point* prev = nullptr;
            for (const Point& pt : s.points) {
                const double v = p.forwarded ? pt.forwarded : pt.discarded;
                // Joined when this interval begins no later than the previous point plus a
                // tolerance of a quarter interval, at least 60 seconds. With 3600 seconds and a
                // point at 10:00, one at 11:10 begins at 10:10, within 10:15, and is joined; one
                // at 11:20 begins at 10:20 and starts a new stretch. The doubles keep the
                // subtraction from wrapping when the interval exceeds the time.
                const bool joined = prev && static_cast<double>(pt.time) - pt.interval <=
                                                static_cast<double>(prev->time) +
                                                    std::max(60.0, 0.25 * pt.interval);
                path += (joined ? " L" : " M") + num(xpos(pt.time)) + " " + num(ypos(v));
                prev = &pt;
            }
            // Drops the leading blank. The path is not empty, as every series has a point.
            o << "<path d=\"" << path.substr(1) << "\" fill=\"none\" stroke=\"" << colour
              << "\" stroke-width=\"1.8\" stroke-linejoin=\"round\"";
            if (*dash) o << " stroke-dasharray=\"" << dash << "\"";
            o << "/>\n";
            for (const Point& pt : s.points) {
                const double v = p.forwarded ? pt.forwarded : pt.discarded;
                const double x = xpos(pt.time);
                // A small triangle at the upper edge marks a clipped value, and its tooltip gives
                // the real one, which the line cannot show.
                if (v > top) {
                    o << "<path d=\"M" << num(x - 5) << " " << num(p.top_y + 9) << " L"
                      << num(x + 5) << " " << num(p.top_y + 9) << " L" << num(x) << " "
                      << num(p.top_y + 1) << " Z\" fill=\"" << colour << "\"><title>" << human(v)
                      << "/s at " << stamp_text(unix_of(pt.time)) << "</title></path>\n";
                } else if (s.points.size() <= 48) {
                    // Dots are drawn for up to 48 points, beyond which they would crowd the line.
                    // A lone point needs one, since a move without a line draws nothing.
                    o << "<circle cx=\"" << num(x) << "\" cy=\"" << num(ypos(v))
                      << "\" r=\"2.6\" fill=\"" << colour << "\"/>\n";
                }
            }
        }
    }

    // Legend: one entry per port.
    o << "<text x=\"" << legend_x << "\" y=\"" << panels[0].top_y - 12
      << "\" font-size=\"15\" font-weight=\"bold\" fill=\"#333\">Ports</text>\n";
    // Beyond 60 ports the legend names the first ones and counts the rest.
    const size_t listed = std::min<size_t>(series.size(), 60);
    // The comparison adds 1 for the row of "and N more". Rows share 620 units, about the height of
    // both panels: 10 ports get the full 40 each, 31 get 20, and 61 or more get about 10.2.
    const double row =
        std::min(40.0, 620.0 / static_cast<double>(listed + (listed < series.size())));
    // Two lines of text per port need 30 units, which holds for up to 20 ports. From 21 on, name
    // and segment share one line.
    const bool roomy = row >= 30;
    if (listed < series.size())
        o << "<text x=\"" << legend_x << "\" y=\""
          << num(panels[0].top_y + 10 + row * static_cast<double>(listed) + 4) << "\" font-size=\""
          << num(std::max(8.0, row - 4)) << "\" fill=\"#666\">and " << series.size() - listed
          << " more</text>\n";
    for (size_t i = 0; i < listed; i++) {
        const Series& s = series[i];
        const double y = panels[0].top_y + 10 + row * static_cast<double>(i);
        const char* dash = kDashes[(i / 10) % 4];
        o << "<line x1=\"" << legend_x << "\" y1=\"" << num(y) << "\" x2=\"" << legend_x + 26
          << "\" y2=\"" << num(y) << "\" stroke=\"" << kColours[i % 10] << "\" stroke-width=\"3\"";
        if (*dash) o << " stroke-dasharray=\"" << dash << "\"";
        o << "/>\n";
        std::string name, detail;
        if (s.kind == Kind::TwoPort) {
            name = "port " + s.port;
            detail = s.segment.empty() ? "" : "segment " + s.segment;
        } else {
            // A 12-digit identifier reads best in groups of four.
            name = s.port.empty() ? "port (no identifier)"
                   : s.port.size() == 12
                       ? s.port.substr(0, 4) + "." + s.port.substr(4, 4) + "." + s.port.substr(8, 4)
                       : s.port;
            detail = s.segment.empty() ? "" : "segment " + s.segment;
        }
        // Small rows shrink the text with them, down to 8: 40 ports have rows of 15.5 and a size
        // of 11.5.
        const double font = roomy ? 13 : std::max(8.0, row - 4);
        if (roomy) {
            o << "<text x=\"" << legend_x + 34 << "\" y=\"" << num(y + 4) << "\" font-size=\""
              << font << "\" fill=\"#222\">" << esc(name) << "</text>\n";
            if (!detail.empty())
                o << "<text x=\"" << legend_x + 34 << "\" y=\"" << num(y + 19)
                  << "\" font-size=\"11\" fill=\"#666\">" << esc(detail) << "</text>\n";
        } else {
            // A third of the font size below the sample line puts the text level with it.
            o << "<text x=\"" << legend_x + 34 << "\" y=\"" << num(y + font / 3)
              << "\" font-size=\"" << num(font) << "\" fill=\"#222\">"
              << esc(name + (detail.empty() ? "" : "  " + detail)) << "</text>\n";
        }
    }

    o << "<text x=\"" << left << "\" y=\"" << H - 16
      << "\" font-size=\"11\" fill=\"#777\">Each point: a record's "
      << "interval count divided by its interval seconds, at the record's time. " << points
      << " points.</text>\n";
    o << "</svg>\n";
    return o.str();
}

namespace {

// Filled while the command line is parsed. The bridge has a field of its own, which run_plot
// copies into the selection.
struct PlotOptions {
    std::string db, bridge, out;
    Selection select;  // --since, --until, --port
};

// Reports 2 when the database, the selection or the output file fails, and 1 when there is simply
// nothing to chart.
int run_plot(const PlotOptions& o) {
    // With an error code the check does not throw; a path that cannot be examined is reported as
    // missing.
    std::error_code ec;
    if (!std::filesystem::exists(o.db, ec))
        return fail("plot", "cannot open database \"" + o.db + "\": no such file", 2);
    std::string error;
    auto store = svc::sqlite::SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (!store) return fail("plot", error, 2);
    std::vector<Record> records;
    Selection select = o.select;
    select.bridge = o.bridge;
    svc::sqlite::Filter filter;
    if (!make_filter(select, filter, error)) return fail("plot", error, 2);
    const std::string missing = not_held(*store, select, o.db, error);
    // The error comes first: only without one does the text in missing tell what the database does
    // not hold.
    if (!error.empty()) return fail("plot", error, 2);
    if (!missing.empty()) return fail("plot", missing, 1);
    if (!store->each(
            filter,
            [&](const Record& r) {
                // All records are kept in memory, as render_svg needs the whole set to find the
                // time span and the scales before it draws.
                records.push_back(r);
                return true;
            },
            error))
        return fail("plot", error, 2);
    // Stops here because the message of render_svg would not mention the time range.
    if (records.empty())
        return fail("plot", "no records of bridge \"" + o.bridge + "\" in the time range asked for",
                    1);
    // A two-port record holds both ports, so choosing records is not enough: port "2" becomes 2,
    // and add_record then leaves out port 1. Any other selection gives 0.
    const unsigned panel = is_twoport_port(select.port) ? unsigned(select.port[0] - '0') : 0;
    std::string svg = render_svg(records, o.bridge, error, panel);
    if (svg.empty()) return fail("plot", error, 1);
    // Opened only once the chart is complete, so a failed rendering leaves an existing file
    // untouched.
    std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
    if (out) out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    // Buffered data may fail to reach the file only at the close, so the stream is tested again
    // after it.
    if (out) out.close();
    if (!out) return fail("plot", "cannot write \"" + o.out + "\": " + std::strerror(errno), 2);
    std::printf("wrote %s: %zu records of %s\n", o.out.c_str(), records.size(), o.bridge.c_str());
    return 0;
}

}  // namespace

void register_plot(CLI::App& app, int* rc) {
    // The options are bound by reference and the callback runs during the later parse, after this
    // function has returned. The callback's copy of the pointer keeps them alive; rc must outlive
    // the parse as well.
    auto o = std::make_shared<PlotOptions>();
    CLI::App* cmd = app.add_subcommand("plot",
                                       "Chart one bridge's records as SVG: per port, frames "
                                       "forwarded and frames discarded per second");
    cmd->add_option("--db", o->db, "the SQLite performance database")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--bridge", o->bridge, "the bridge to chart (its name)")
        ->required()
        ->type_name("NAME");
    cmd->add_option("--out", o->out, "the SVG file to write")->required()->type_name("FILE");
    add_selection_options(*cmd, o->select, false);
    cmd->callback([o, rc] { *rc = run_plot(*o); });
}

}  // namespace bp
