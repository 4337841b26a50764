// The chart.  Values are read from the stored record bytes through the
// record layout, so the chart shows exactly what the database holds.
//
// A bridge with a few ports gets two panels on one time axis, frames
// forwarded above and frames discarded below, one coloured line per port.
// With more ports than the palette has colours, each port gets a small panel
// of its own (forwarded above, discarded below, the same scales in every
// panel), titled with its address as stored: no colour has to tell sixty
// lines apart, and the chart stays small.
//
// A line breaks where reports are missing (two reports of the log further
// apart than twice its median time between reports) and at a port group that
// the store marked as a counter fall.  A fall is no traffic: it is left out
// of the scale, not drawn, and marked with a cross at the foot of the panel,
// one cross per fall, in the port's colour where ports have colours.  Crosses
// that would cover each other (falls at the same time on two ports, or close
// together on one) are stacked upwards, so that every fall stays visible.
#include "bridgeperf/read/plot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/read/png.h"
#include "bridgeperf/read/range_chart.h"
#include "bridgeperf/read/selection.h"
#include "bridgeperf/run/report_time.h"
#include "services/counter_fall.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/traffic.h"

namespace bp {

using svc::group_traffic;
using svc::port_groups;
using svc::Traffic;
namespace {

namespace layout = svc::layout;
using svc::db::Kind;
using svc::db::Record;

// ---- reading records ----------------------------------------------------------

// A text field of the record, up to its first zero byte, with any byte
// outside printable ASCII shown as '?'.
std::string shown_text(Kind kind, const char* name, const uint8_t* rec) {
    const layout::Field& f = *layout::find(kind, name);
    std::string s;
    for (size_t i = 0; i < f.width && rec[f.offset + i] != 0; i++) {
        char c = static_cast<char>(rec[f.offset + i]);
        s += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s;
}

struct Point {
    uint32_t time;      // record time in the library's seconds
    uint32_t interval;  // lIntervalSeconds
    double forwarded;   // per second
    double discarded;   // per second
    bool fell;          // the store marked this port group as a counter fall
};

struct Series {
    Kind kind;
    std::string port;     // "1" / "2", or the multiport adapter address
    std::string segment;  // latest segment text seen
    std::vector<Point> points;
    double gap = 0;  // points further apart than this have reports missing between them
};

// One point per port group of the record: two-port records feed the series
// of ports 1 and 2, multiport records the series of their adapter address.
void add_record(const Record& r, std::map<std::string, Series>& series, unsigned twoport_port) {
    const uint8_t* b = r.bytes.data();
    const uint32_t interval = layout::interval(r.kind, b), time = layout::seconds(r.kind, b);
    const bool two = r.kind == Kind::TwoPort;
    const std::string addr = two ? "" : shown_text(r.kind, "achAdapAddr", b);
    for (unsigned g = 0; g < port_groups(r.kind); g++) {
        if (two && twoport_port != 0 && g + 1 != twoport_port) continue;
        const Traffic t = group_traffic(r.kind, b, g);
        Series& s = series[two ? "T" + std::to_string(g + 1) : "M" + addr];
        s.kind = r.kind;
        s.port = two ? std::to_string(g + 1) : addr;
        std::string seg =
            shown_text(r.kind, two ? (g == 0 ? "achSegment1" : "achSegment2") : "achSegment", b);
        if (!seg.empty()) s.segment = seg;
        s.points.push_back({time, interval, double(t.forwarded) / interval,
                            double(t.discarded) / interval, ((r.falls >> g) & 1) != 0});
    }
}

// Twice the median time between two reports of the log.
double gap_limit(const std::vector<Point>& points) {
    std::vector<uint32_t> d;
    for (size_t i = 1; i < points.size(); i++) d.push_back(points[i].time - points[i - 1].time);
    if (d.empty()) return 0;
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    return 2.0 * d[d.size() / 2];
}

std::string port_name(const Series& s) {
    if (s.kind == Kind::TwoPort) return "port " + s.port;
    return s.port.empty() ? "port (no identifier)" : s.port;
}

// ---- formatting ---------------------------------------------------------------

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string num(double v) { return fmt("%.1f", v); }

}  // namespace

std::string short_number(double v) {
    const char* suffix = "";
    double a = std::fabs(v);
    if (a >= 1e9)
        v /= 1e9, suffix = "G";
    else if (a >= 1e6)
        v /= 1e6, suffix = "M";
    else if (a >= 1e3)
        v /= 1e3, suffix = "k";
    std::string s = fmt(std::fabs(v) >= 100 || v == std::floor(v) ? "%.0f"
                        : std::fabs(v) >= 10                      ? "%.1f"
                                                                  : "%.2f",
                        v);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s + suffix;
}

namespace {

std::string human(double v) { return short_number(v); }

// A record's seconds as Unix time.
int64_t unix_of(int64_t t) { return t - layout::kRecordEpochAhead; }

std::string clock_text(int64_t unix) {
    int64_t s = ((unix % kDaySeconds) + kDaySeconds) % kDaySeconds;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60));
    return buf;
}

std::string date_text(int64_t unix) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int64_t days = unix >= 0 ? unix / kDaySeconds : -((-unix + kDaySeconds - 1) / kDaySeconds);
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u %s %lld", d, kMonths[(m - 1) % 12],
                  static_cast<long long>(y));
    return buf;
}

std::string stamp_text(int64_t unix) { return date_text(unix) + " " + clock_text(unix); }

}  // namespace

double nice_step(double top) {
    double raw = top / 5;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double n = raw / mag;
    return (n <= 1 ? 1 : n <= 2 ? 2 : n <= 2.5 ? 2.5 : n <= 5 ? 5 : 10) * mag;
}

double scale_top(double largest) {
    if (!(largest > 0)) largest = 1;
    const double step = nice_step(largest * 1.04);
    return std::ceil(largest * 1.04 / step) * step;
}

namespace {

// Lines of ports, in order: a colour-blind-safe set that keeps its colours
// apart.  A fall's cross takes its port's colour; in small panels, where the
// colours are the two values', it is black, which is no line's colour.
const char* kPortColours[] = {"#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00"};
constexpr size_t kMaxLines = sizeof kPortColours / sizeof kPortColours[0];
// Small panels: one colour for each of the two values.
const char* kForwardedColour = "#0072B2";
const char* kDiscardedColour = "#D55E00";
const char* kFallColour = "#000000";

// The time axis that every panel shares.
struct TimeAxis {
    double x0, x1;  // library seconds at the left and right edges
};

// A rectangle that one value of the records is drawn in.
struct Strip {
    double left, top, width, height;
    double vmax;  // the value at the top edge
    double bottom() const { return top + height; }
    double x(const TimeAxis& a, double t) const {
        return left + (t - a.x0) / (a.x1 - a.x0) * width;
    }
    double y(double v) const { return bottom() - std::min(v, vmax) / vmax * height; }
};

// Tick times on whole multiples of a round step (the library's seconds put
// midnights on whole days too), at most most of them.
std::vector<double> time_ticks(const TimeAxis& a, double most, double& step) {
    static const double kSteps[] = {60,    120,   300,   600,   900,    1800,   3600,    7200,
                                    10800, 21600, 43200, 86400, 172800, 604800, 1209600, 2419200};
    const double span = a.x1 - a.x0;
    most = std::max(most, 2.0);
    step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
    for (double s : kSteps)
        if (span / s <= most) {
            step = s;
            break;
        }
    while (span / step > most) step *= 2;
    std::vector<double> ticks;
    for (double t = std::ceil(a.x0 / step) * step; t <= a.x1 + 1e-6; t += step) ticks.push_back(t);
    return ticks;
}

void cross(std::ostringstream& o, double x, double y, const char* colour,
           const std::string& title) {
    o << "<path class=\"fall\" d=\"M" << num(x - 4) << "," << num(y - 4) << " " << num(x + 4) << ","
      << num(y + 4) << "M" << num(x - 4) << "," << num(y + 4) << " " << num(x + 4) << ","
      << num(y - 4) << "\" stroke=\"" << colour << "\" stroke-width=\"2\"><title>"
      << markup_escape(title) << "</title></path>\n";
}

// What a fall's cross says when pointed at.
std::string fall_title(const Series& s, uint32_t time) {
    return "counter fall, " + port_name(s) + ", " + stamp_text(unix_of(time)) + ": " +
           svc::falls::kMeaning;
}

// The crosses of every fall of the series drawn in a strip, one per fall,
// at its foot.  A cross starts in the lane (a row 10 pixels above the one
// below it) of its series' place, so that two ports' falls at one time
// stay apart, and goes up a lane while it would cover a cross already
// there; a strip too low for that many lanes lets them cover each other.
void draw_falls(std::ostringstream& o, const std::vector<const Series*>& series,
                const std::vector<const char*>& colours, const Strip& st, const TimeAxis& a) {
    struct Mark {
        double x;
        size_t series;
        uint32_t time;
    };
    std::vector<Mark> marks;
    for (size_t i = 0; i < series.size(); i++)
        for (const Point& pt : series[i]->points)
            if (pt.fell) marks.push_back({st.x(a, pt.time), i, pt.time});
    if (marks.empty()) return;
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& l, const Mark& r) {
        return l.x < r.x || (l.x == r.x && l.series < r.series);
    });
    constexpr double kLane = 10, kApart = 9;
    const size_t lanes = std::max<size_t>(1, static_cast<size_t>((st.height - 4) / kLane));
    std::vector<double> right(lanes, -1e300);  // the last cross's x in each lane
    for (const Mark& m : marks) {
        const size_t first = m.series % lanes;
        size_t lane = first;
        while (m.x - right[lane] < kApart) {
            lane = (lane + 1) % lanes;
            if (lane == first) break;  // every lane taken here: its own lane after all
        }
        right[lane] = m.x;
        cross(o, m.x, st.bottom() - 6 - kLane * static_cast<double>(lane), colours[m.series],
              fall_title(*series[m.series], m.time));
    }
}

// One value of a series drawn in a strip: a path of runs of joined points,
// broken at each counter fall, and a dot per point when asked.  Points that land in the same pixel
// column are cut to the lowest and the highest of them, which draws the same line at that
// resolution, so a long log does not make a large file.
void draw_line(std::ostringstream& o, const Series& s, bool forwarded, const Strip& st,
               const TimeAxis& a, const char* colour, bool dots) {
    struct XY {
        double x, y;
    };
    std::string d;
    std::vector<XY> column;
    size_t run = 0;  // points of the current run written so far
    auto flush = [&] {
        auto put = [&](const XY& p) { d += (run++ ? " " : "M") + num(p.x) + "," + num(p.y); };
        if (column.size() <= 2) {
            for (const XY& p : column) put(p);
        } else {
            size_t lo = 0, hi = 0;
            for (size_t i = 1; i < column.size(); i++) {
                if (column[i].y > column[lo].y) lo = i;  // screen y grows downwards
                if (column[i].y < column[hi].y) hi = i;
            }
            put(column[std::min(lo, hi)]);
            if (lo != hi) put(column[std::max(lo, hi)]);
        }
        column.clear();
    };
    auto end_run = [&] {
        flush();
        if (run == 1) d += "h0";  // a lone point: a dot of the line's width
        run = 0;
    };
    const Point* prev = nullptr;
    for (const Point& pt : s.points) {
        if (pt.fell) {
            end_run();
            prev = nullptr;
            continue;
        }
        if (prev && static_cast<double>(pt.time - prev->time) > s.gap) end_run();
        const XY p = {st.x(a, pt.time), st.y(forwarded ? pt.forwarded : pt.discarded)};
        if (!column.empty() && std::floor(column.back().x) != std::floor(p.x)) flush();
        column.push_back(p);
        prev = &pt;
    }
    end_run();
    if (!d.empty())
        o << "<path class=\"line\" d=\"" << d << "\" fill=\"none\" stroke=\"" << colour
          << "\" stroke-width=\"1.8\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n";
    if (dots)
        for (const Point& pt : s.points)
            if (!pt.fell)
                o << "<circle cx=\"" << num(st.x(a, pt.time)) << "\" cy=\""
                  << num(st.y(forwarded ? pt.forwarded : pt.discarded)) << "\" r=\"2.6\" fill=\""
                  << colour << "\"/>\n";
}

// The frame of a strip and its time grid; labels under it when asked (the
// clock, and the date where it changes, or dates alone for long spans).
void draw_frame(std::ostringstream& o, const Strip& st, const TimeAxis& a,
                const std::vector<double>& ticks, double step, bool labels, bool dates,
                double font) {
    o << "<rect x=\"" << num(st.left) << "\" y=\"" << num(st.top) << "\" width=\"" << num(st.width)
      << "\" height=\"" << num(st.height) << "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
    std::string last_date;
    for (double t : ticks) {
        const double x = st.x(a, t);
        o << "<line x1=\"" << num(x) << "\" y1=\"" << num(st.top) << "\" x2=\"" << num(x)
          << "\" y2=\"" << num(st.bottom()) << "\" stroke=\"#e3e3e3\"/>\n";
        if (!labels) continue;
        const int64_t u = unix_of(static_cast<int64_t>(std::llround(t)));
        const std::string date = date_text(u);
        o << "<text x=\"" << num(x) << "\" y=\"" << num(st.bottom() + font + 4) << "\" font-size=\""
          << num(font) << "\" fill=\"#444\" text-anchor=\"middle\">"
          << (step >= kDaySeconds ? date : clock_text(u)) << "</text>\n";
        if (dates && step < kDaySeconds && date != last_date)
            o << "<text x=\"" << num(x) << "\" y=\"" << num(st.bottom() + 2 * font + 8)
              << "\" font-size=\"" << num(font) << "\" fill=\"#666\" text-anchor=\"middle\">"
              << date << "</text>\n";
        last_date = date;
    }
}

void text(std::ostringstream& o, double x, double y, double size, const char* fill,
          const std::string& s, const char* extra = "") {
    o << "<text x=\"" << num(x) << "\" y=\"" << num(y) << "\" font-size=\"" << num(size)
      << "\" fill=\"" << fill << "\"" << extra << ">" << markup_escape(s) << "</text>\n";
}

// A font size at most size at which chars characters fit in room pixels
// (DejaVu Sans averages about 0.6 em a character), and at least 8.
double fitting(double size, double room, size_t chars) {
    return std::max(8.0, std::min(size, room / (0.6 * static_cast<double>(chars))));
}

void swatch(std::ostringstream& o, double x, double y, const char* colour) {
    o << "<line x1=\"" << num(x) << "\" y1=\"" << num(y) << "\" x2=\"" << num(x + 26) << "\" y2=\""
      << num(y) << "\" stroke=\"" << colour << "\" stroke-width=\"3\"/>\n";
}

// Text cut at blanks into lines of at most width characters.
std::vector<std::string> wrapped(const std::string& s, size_t width) {
    std::vector<std::string> lines;
    std::istringstream words(s);
    for (std::string w; words >> w;) {
        if (!lines.empty() && lines.back().size() + 1 + w.size() <= width)
            lines.back() += " " + w;
        else
            lines.push_back(w);
    }
    return lines;
}

size_t fall_count(const Series& s) {
    return static_cast<size_t>(
        std::count_if(s.points.begin(), s.points.end(), [](const Point& p) { return p.fell; }));
}

struct Chart {
    std::vector<Series> series;
    TimeAxis axis;
    double fwd_top, disc_top;  // scales: the largest values that are no fall
    size_t falls;
    uint32_t axis_t0 = 0, axis_t1 = 0;  // the first and last record times
};

// Each port's line in a panel, in its colour, then its falls' crosses.
void draw_ports(std::ostringstream& o, const Chart& c, bool forwarded, const Strip& st, bool dots) {
    std::vector<const Series*> drawn;
    std::vector<const char*> colours;
    for (size_t i = 0; i < c.series.size(); i++) {
        draw_line(o, c.series[i], forwarded, st, c.axis, kPortColours[i], dots);
        drawn.push_back(&c.series[i]);
        colours.push_back(kPortColours[i]);
    }
    draw_falls(o, drawn, colours, st, c.axis);
}

// A strip's grid lines across from left to right, each labelled with its
// value at gap to the left, far enough apart for the labels.
void draw_value_grid(std::ostringstream& o, const Strip& st, double left, double right,
                     double gap) {
    double vstep = nice_step(st.vmax);
    while (st.height * vstep / st.vmax < 18) vstep *= 2;  // labels apart
    for (double v = 0; v <= st.vmax * 1.0001; v += vstep) {
        const double y = st.y(v);
        o << "<line x1=\"" << num(left) << "\" y1=\"" << num(y) << "\" x2=\"" << num(right)
          << "\" y2=\"" << num(y) << "\" stroke=\"#e3e3e3\"/>\n";
        text(o, left - gap, y + 4, 12, "#444", human(v), " text-anchor=\"end\"");
    }
}

// Few ports: two large panels, one line per port, a legend at the right.
void draw_overlay(std::ostringstream& o, const Chart& c, double W, double H) {
    const double left = 90, legend_w = W >= 900 ? 250 : 190, right = W - legend_w;
    const double legend_x = right + 30;
    const double avail = H - 250;
    const Strip strips[2] = {{left, 92, right - left, avail * 0.6, c.fwd_top},
                             {left, 92 + avail * 0.6 + 70, right - left, avail * 0.4, c.disc_top}};
    const char* titles[2] = {"Frames forwarded per second",
                             "Frames discarded per second (filtered frames not counted)"};
    double step;
    const std::vector<double> ticks = time_ticks(c.axis, (right - left) / 110, step);
    size_t points = 0;
    for (const Series& s : c.series) points = std::max(points, s.points.size());
    for (int k = 0; k < 2; k++) {
        const Strip& st = strips[k];
        text(o, left, st.top - 12, fitting(15, right - left, std::strlen(titles[k])), "#333",
             titles[k], " font-weight=\"bold\"");
        draw_frame(o, st, c.axis, ticks, step, true, k == 1, 12);
        draw_value_grid(o, st, left, right, 8);
        const double mid = st.top + st.height / 2;
        o << "<text x=\"22\" y=\"" << num(mid)
          << "\" font-size=\"13\" fill=\"#444\" text-anchor=\"middle\" transform=\"rotate(-90 22 "
          << num(mid) << ")\">frames / s</text>\n";
        draw_ports(o, c, k == 0, st, points <= 48);
    }
    text(o, legend_x, strips[0].top - 12, 15, "#333", "Ports", " font-weight=\"bold\"");
    double y = strips[0].top + 10;
    const std::string meaning = svc::falls::kMeaning;
    for (size_t i = 0; i < c.series.size(); i++) {
        const Series& s = c.series[i];
        swatch(o, legend_x, y, kPortColours[i]);
        text(o, legend_x + 34, y + 4, 13, "#222", port_name(s));
        double below = y + 19;
        if (!s.segment.empty()) {
            text(o, legend_x + 34, below, 11, "#666", "segment " + s.segment);
            below += 15;
        }
        // The port's falls, with a cross in its colour as on the panels.
        if (const size_t n = fall_count(s)) {
            cross(o, legend_x + 13, below - 4, kPortColours[i],
                  "counter fall, " + port_name(s) + ": " + svc::falls::kMeaning);
            text(o, legend_x + 34, below, 11, "#222",
                 std::to_string(n) + (n == 1 ? " counter fall" : " counter falls"));
            below += 15;
        }
        y = std::max(y + 40, below + 6);
    }
    if (c.falls) {
        // What a cross means, in lines that fit the legend.
        const double room = W - legend_x - 8;
        text(o, legend_x, y + 4, 13, "#222", "Crosses: counter falls");
        y += 19;
        for (const std::string& line :
             wrapped(meaning, static_cast<size_t>(std::max(12.0, room / (0.6 * 11)))))
            text(o, legend_x, y, 11, "#666", line), y += 14;
    }
}

// Few ports at a phone's width (drawn about as large as it is shown, so no
// text under 12): the two panels one above the other across the width, the
// legend under them.  Returns the height it took, from top.
double draw_narrow_overlay(std::ostringstream& o, const Chart& c, double W, double top) {
    const double left = 52, right = W - 22;  // room for the last time label's half
    const Strip strips[2] = {{left, top + 26, right - left, 150, c.fwd_top},
                             {left, top + 26 + 150 + 66, right - left, 100, c.disc_top}};
    const char* titles[2] = {"Frames forwarded per second",
                             "Frames discarded per second (filtered not counted)"};
    double step;
    const std::vector<double> ticks = time_ticks(c.axis, (right - left) / 80, step);
    size_t points = 0;
    for (const Series& s : c.series) points = std::max(points, s.points.size());
    for (int k = 0; k < 2; k++) {
        const Strip& st = strips[k];
        text(o, 8, st.top - 10, std::max(12.0, fitting(14, W - 16, std::strlen(titles[k]))), "#333",
             titles[k], " font-weight=\"bold\"");
        draw_frame(o, st, c.axis, ticks, step, true, k == 1, 12);
        draw_value_grid(o, st, left, right, 6);
        draw_ports(o, c, k == 0, st, points <= 24);
    }
    // The legend: two entries a row.
    double y = strips[1].bottom() + 54;
    const double col = (W - 16) / 2;
    size_t n = 0;
    auto entry = [&](const std::string& name, const std::string& under, const char* colour,
                     bool fall) {
        const double x = 8 + col * double(n % 2);
        const double ey = y + 34 * double(n / 2);
        if (fall)
            cross(o, x + 13, ey - 4, colour, under + ": " + svc::falls::kMeaning);
        else
            swatch(o, x, ey - 4, colour);
        text(o, x + 32, ey, std::max(12.0, fitting(13, col - 36, name.size())), "#222", name);
        if (!under.empty())
            text(o, x + 32, ey + 15, std::max(12.0, fitting(12, col - 36, under.size())), "#666",
                 under);
        n++;
    };
    for (size_t i = 0; i < c.series.size(); i++)
        entry(port_name(c.series[i]),
              c.series[i].segment.empty() ? "" : "segment " + c.series[i].segment, kPortColours[i],
              false);
    // Each port's falls, a cross in its colour as on the panels.
    for (size_t i = 0; i < c.series.size(); i++)
        if (const size_t falls = fall_count(c.series[i]))
            entry(std::to_string(falls) + (falls == 1 ? " counter fall" : " counter falls"),
                  port_name(c.series[i]), kPortColours[i], true);
    y += 34 * double((n + 1) / 2);
    if (c.falls)
        for (const std::string& line : wrapped(std::string("Crosses: ") + svc::falls::kMeaning,
                                               static_cast<size_t>((W - 16) / 7.2)))
            text(o, 8, y, 12, "#666", line), y += 16;
    return y - top;
}

// The frame of small panels for n ports at width W: columns of at least
// 150 pixels.
size_t small_columns(size_t n, double W) {
    return std::clamp<size_t>(static_cast<size_t>((W - 72) / 150), 1, n);
}
constexpr double kSmallTop = 124, kSmallFoot = 36, kSmallRow = 112;
// Small panels below a key that explains counter falls start lower.
constexpr double kSmallFallKey = 32;

// Many ports: one small panel per port, forwarded above, discarded below,
// the scales of the first column shared by all.
void draw_small(std::ostringstream& o, const Chart& c, double W, double H,
                double cells_top = kSmallTop, double key_y = 80, double foot = kSmallFoot) {
    // Drawn for a phone's width (shown about as large as drawn): no text under 12.
    const bool narrow = W < kMinWidth;
    const double label = narrow ? 12 : 10.5, scale = narrow ? 12 : 10;
    const double left = narrow ? 44 : 56;
    const size_t n = c.series.size(), cols = small_columns(n, W), rows = (n + cols - 1) / cols;
    const double top = cells_top + (c.falls ? kSmallFallKey : 0);
    const double cell_w = (W - left - 16) / static_cast<double>(cols);
    const double cell_h = (H - top - foot) / static_cast<double>(rows);
    // The key: what each colour and mark means.
    double x = left, ky = key_y;
    // Each entry where it fits on the line, else on the next.
    auto key = [&](const std::string& what, const char* colour) {
        const double w = 32 + 7.2 * static_cast<double>(what.size());  // about DejaVu's width
        if (x > left && x + w > W - 8) x = left, ky += 17;
        swatch(o, x, ky - 4, colour);
        text(o, x + 32, ky, 12, "#333", what);
        x += w + 24;
    };
    const std::string per = narrow ? "frames / s (" : "frames forwarded per second (";
    key((narrow ? "forwarded " + per : per) + (narrow ? "upper, 0 to " : "upper part, 0 to ") +
            human(c.fwd_top) + ")",
        kForwardedColour);
    key((narrow ? "discarded " + per : "frames discarded per second (") +
            (narrow ? "lower, 0 to " : "lower part, 0 to ") + human(c.disc_top) + ")",
        kDiscardedColour);
    if (c.falls) {
        // A line of its own, two when the chart is narrow.
        ky += 17;
        const std::string what = std::string("counter fall: ") + svc::falls::kMeaning;
        const size_t width = static_cast<size_t>(std::max(20.0, (W - left - 40) / 7.2));
        cross(o, left + 13, ky - 4, kFallColour, what);
        for (const std::string& line : wrapped(what, width))
            text(o, left + 32, ky, 12, "#333", line), ky += 15;
    }
    for (size_t i = 0; i < n; i++) {
        const Series& s = c.series[i];
        const double cx = left + cell_w * static_cast<double>(i % cols);
        const double cy = top + cell_h * static_cast<double>(i / cols);
        const bool last_in_column = i + cols >= n;
        const double area = std::max(12.0, cell_h - 16 - (last_in_column ? 16 : 6));
        const double w = cell_w - 10;
        const Strip fwd = {cx, cy + 16, w, area * 0.62, c.fwd_top};
        const Strip disc = {cx, fwd.bottom() + 5, w, area * 0.38 - 5, c.disc_top};
        o << "<text x=\"" << num(cx) << "\" y=\"" << num(cy + 11) << "\" font-size=\"" << num(label)
          << "\" fill=\"#222\">" << markup_escape(port_name(s));
        if (!s.segment.empty())
            o << " <tspan fill=\"#777\">seg " << markup_escape(s.segment) << "</tspan>";
        o << "</text>\n";
        double step;
        const std::vector<double> ticks = time_ticks(c.axis, w / 55, step);
        draw_frame(o, fwd, c.axis, ticks, step, false, false, scale);
        draw_frame(o, disc, c.axis, ticks, step, last_in_column, false, scale);
        if (i % cols == 0) {
            const char* end = " text-anchor=\"end\"";
            text(o, cx - 4, fwd.top + 9, scale, kForwardedColour, human(c.fwd_top), end);
            text(o, cx - 4, fwd.bottom(), scale, kForwardedColour, "0", end);
            text(o, cx - 4, disc.top + 9, scale, kDiscardedColour, human(c.disc_top), end);
            text(o, cx - 4, disc.bottom(), scale, kDiscardedColour, "0", end);
        }
        draw_line(o, s, true, fwd, c.axis, kForwardedColour, false);
        draw_line(o, s, false, disc, c.axis, kDiscardedColour, false);
        draw_falls(o, {&s}, {kFallColour}, fwd, c.axis);
        draw_falls(o, {&s}, {kFallColour}, disc, c.axis);
    }
}

std::string svg_head(double W, double H) {
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
      << "\" viewBox=\"0 0 " << W << " " << H
      << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n";
    o << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    return o.str();
}

std::string kind_text(const Chart& c) {
    std::set<Kind> kinds;
    for (const Series& s : c.series) kinds.insert(s.kind);
    return kinds.size() == 2                 ? "two-port and multiport records"
           : *kinds.begin() == Kind::TwoPort ? "two-port bridge"
                                             : "multiport bridge";
}

std::string zero_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records") + " with no interval left out";
}

std::string falls_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " counter fall" : " counter falls") + " marked, not drawn";
}

// The chart for a phone's width: the same content, each piece of the
// subtitle and the foot on a line of its own, the panels across the width.
std::string narrow_svg(const Chart& c, const std::string& bridge, size_t shown,
                       size_t zero_interval, size_t points, ChartSize& size) {
    const double W = size.width;
    const double left = 8;
    std::ostringstream o;
    const std::string title = bridge + ": traffic per port";
    text(o, left, 24, std::max(12.0, fitting(18, W - 2 * left, title.size())), "#222", title,
         " font-weight=\"bold\"");
    std::vector<std::string> sub = {kind_text(c) + ", " + std::to_string(c.series.size()) +
                                        (c.series.size() == 1 ? " port" : " ports") + ", " +
                                        std::to_string(shown) +
                                        (shown == 1 ? " record" : " records"),
                                    "from " + stamp_text(unix_of(int64_t(c.axis_t0))) + " to " +
                                        stamp_text(unix_of(int64_t(c.axis_t1)))};
    if (zero_interval) sub.push_back(zero_text(zero_interval));
    if (c.falls) sub.push_back(falls_text(c.falls));
    double y = 28;
    for (const std::string& line : sub) text(o, left, y += 16, 12, "#555", line);
    const double top = y + 12;
    double H;
    if (c.series.size() > kMaxLines) {
        const size_t cols = small_columns(c.series.size(), W);
        const size_t rows = (c.series.size() + cols - 1) / cols;
        const double keys = c.falls ? 3 : 2, cells = top + 14 + 17 * (keys - 1) + 20;
        H = std::min(cells + 52 + kSmallRow * static_cast<double>(rows), double(kMaxHeight));
        draw_small(o, c, W, H, cells, top + 14, 52);
    } else {
        H = top + draw_narrow_overlay(o, c, W, top) + 48;
    }
    const std::string foot[2] = {std::to_string(points) + " points. Lines break where reports",
                                 "are missing and at counter falls."};
    text(o, left, H - 30, 12, "#777", foot[0]);
    text(o, left, H - 14, 12, "#777", foot[1]);
    o << "</svg>\n";
    size.height = static_cast<int>(H);
    return svg_head(W, H) + o.str();
}

}  // namespace

std::string markup_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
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

std::string render_svg(const std::vector<Record>& records, const std::string& bridge,
                       ChartSize& size, std::string& error, unsigned twoport_port) {
    std::map<std::string, Series> by_key;
    size_t matched = 0, zero_interval = 0, shown = 0;
    std::set<std::string> others;
    for (const Record& r : records) {
        if (r.bridge != bridge) {
            others.insert(r.bridge);
            continue;
        }
        if (r.bytes.size() < layout::record_size(r.kind)) continue;  // not read
        matched++;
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
    Chart c;
    for (auto& [key, s] : by_key) {
        std::stable_sort(s.points.begin(), s.points.end(),
                         [](const Point& a, const Point& b) { return a.time < b.time; });
        s.gap = gap_limit(s.points);
        c.series.push_back(std::move(s));
    }
    uint32_t t0 = UINT32_MAX, t1 = 0;
    size_t points = 0;
    double fwd = 0, disc = 0;
    c.falls = 0;
    for (const Series& s : c.series)
        for (const Point& p : s.points) {
            t0 = std::min(t0, p.time);
            t1 = std::max(t1, p.time);
            points++;
            if (p.fell) {
                c.falls++;
                continue;
            }
            fwd = std::max(fwd, p.forwarded);
            disc = std::max(disc, p.discarded);
        }
    c.fwd_top = scale_top(fwd);
    c.disc_top = scale_top(disc);
    c.axis = {double(t0), double(t1)};
    c.axis_t0 = t0;
    c.axis_t1 = t1;
    if (t1 - t0 < 60) c.axis.x0 -= 900, c.axis.x1 += 900;  // one moment: give it some room

    const bool small = c.series.size() > kMaxLines;
    const double W = size.width;
    if (W < kMinWidth) return narrow_svg(c, bridge, shown, zero_interval, points, size);
    double H = size.height;
    if (H == 0) {
        const size_t rows = small ? (c.series.size() + small_columns(c.series.size(), W) - 1) /
                                        small_columns(c.series.size(), W)
                                  : 0;
        H = small ? std::clamp(kSmallTop + (c.falls ? kSmallFallKey : 0) + kSmallFoot +
                                   kSmallRow * static_cast<double>(rows),
                               double(kMinHeight), double(kMaxHeight))
                  : kDefaultHeight;
        size.height = static_cast<int>(H);
    }

    std::ostringstream o;
    o << svg_head(W, H);

    // Title and what the chart covers.
    const double left = small ? 56 : 90;
    text(o, left, 34, 22, "#222", bridge + ": traffic per port", " font-weight=\"bold\"");
    std::string sub = kind_text(c) + ", " + std::to_string(c.series.size()) +
                      (c.series.size() == 1 ? " port" : " ports") + ", " + std::to_string(shown) +
                      (shown == 1 ? " record" : " records") + " from " +
                      stamp_text(unix_of(int64_t(c.axis_t0))) + " to " +
                      stamp_text(unix_of(int64_t(c.axis_t1)));
    if (zero_interval) sub += " (" + zero_text(zero_interval) + ")";
    if (c.falls) sub += "; " + falls_text(c.falls);
    text(o, left, 58, fitting(14, W - left - 8, sub.size()), "#555", sub);

    if (small)
        draw_small(o, c, W, H);
    else
        draw_overlay(o, c, W, H);

    const std::string foot =
        std::string(W >= 900 ? "Each point: a record's interval count divided by its interval "
                               "seconds, at the record's time; "
                             : "") +
        std::to_string(points) +
        " points. Lines break where reports are missing and at counter falls.";
    text(o, left, H - 16, fitting(11, W - left - 8, foot.size()), "#777", foot);
    o << "</svg>\n";
    return o.str();
}

namespace {

struct PlotOptions {
    std::string db, bridge, out;
    ChartSize size;
    Selection select;           // --since, --until, --port
    std::string range, metric;  // empty: the chart of the records as they are
    bool quiet = false;
};

enum class Format { Svg, Png, Unknown };

// What --out asks for, by the name's suffix in any case; "-" is the SVG on
// standard output.
Format format_of(const std::string& path) {
    if (path == "-") return Format::Svg;
    if (path.size() < 4) return Format::Unknown;
    std::string ext = path.substr(path.size() - 4);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".png" ? Format::Png : ext == ".svg" ? Format::Svg : Format::Unknown;
}

int write_chart(const PlotOptions& o, const ChartSize& size, Format format, std::string& chart,
                const std::string& what);

// --range or --metric: a chart over a range of time that ends at --until or
// at the newest report of what is asked for.
int range_plot(const PlotOptions& o, svc::sqlite::SqliteStore& store,
               std::optional<int64_t> until) {
    if (!o.select.since.empty())
        return fail("plot",
                    "--since does not go with --range: a range ends at --until, or at the "
                    "newest report, and reaches back a day, week, month or year",
                    2);
    RangeAsk ask;
    ask.bridge = o.bridge;
    ask.port = o.select.port;
    ask.until = until;
    ChartMetric metric = ChartMetric::Frames;
    if (!o.range.empty() && !range_from_name(o.range, ask.range))
        return fail("plot", "--range: \"" + o.range + "\" is none of day, week, month, year", 2);
    if (!o.metric.empty() && !metric_from_name(o.metric, metric))
        return fail("plot", "--metric: \"" + o.metric + "\" is none of frames, bits, utilisation",
                    2);
    RangeChart c;
    std::string error;
    if (!read_range_chart(store, ask, c, error)) return fail("plot", error, 2);
    ChartSize size = o.size;
    std::string chart = render_range_svg(c, metric, size);
    size_t most = 0;
    for (const RangePort& p : c.ports) most = std::max(most, p.points.size());
    std::string what = std::string("the ") + range_name(ask.range) + " of " + o.bridge + ", " +
                       std::to_string(c.ports.size()) + (c.ports.size() == 1 ? " port" : " ports");
    what += c.empty_why.empty() || most ? ", up to " + std::to_string(most) + " points a port"
                                        : " (" + c.empty_why + ")";
    return write_chart(o, size, format_of(o.out), chart, what);
}

int run_plot(PlotOptions& o) {
    const Format format = format_of(o.out);
    if (format == Format::Unknown)
        return fail("plot",
                    "--out: \"" + o.out +
                        "\" names no chart format: the name must end in .svg or .png (or be - "
                        "for the SVG on standard output)",
                    2);
    std::error_code ec;
    if (!std::filesystem::exists(o.db, ec))
        return fail("plot", "cannot open database \"" + o.db + "\": no such file", 2);
    std::string error;
    auto store = svc::sqlite::SqliteStore::open(o.db, error, svc::sqlite::Mode::ReadOnly);
    if (store && !store->begin_read(error)) return fail("plot", error, 2);
    if (!store) return fail("plot", error, 2);
    std::vector<Record> records;
    Selection select = o.select;
    select.bridge = o.bridge;
    svc::sqlite::Filter filter;
    if (!make_filter(select, filter, error)) return fail("plot", error, 2);
    const std::string missing = not_held(*store, select, o.db, error);
    if (!error.empty()) return fail("plot", error, 2);
    if (!missing.empty()) return fail("plot", missing, 1);
    if (!resolve_spans(*store, select, filter, error)) return fail("plot", error, 2);
    if (!o.range.empty() || !o.metric.empty()) return range_plot(o, *store, filter.until);
    if (!store->each(
            filter,
            [&](const Record& r) {
                records.push_back(r);
                return true;
            },
            error))
        return fail("plot", error, 2);
    if (records.empty())
        return fail("plot", "no records of bridge \"" + o.bridge + "\" in the time range asked for",
                    1);
    const unsigned panel = is_twoport_port(select.port) ? unsigned(select.port[0] - '0') : 0;
    std::string chart = render_svg(records, o.bridge, o.size, error, panel);
    if (chart.empty()) return fail("plot", error, 1);
    return write_chart(o, o.size, format, chart,
                       std::to_string(records.size()) + " records of " + o.bridge);
}

int write_chart(const PlotOptions& o, const ChartSize& size, Format format, std::string& chart,
                const std::string& what) {
    std::string error;
    if (o.out == "-") {
        // Standard output takes the SVG and nothing else.
        if (std::fwrite(chart.data(), 1, chart.size(), stdout) != chart.size() ||
            std::fflush(stdout) != 0)
            return fail("plot",
                        std::string("cannot write standard output: ") + std::strerror(errno), 2);
        return 0;
    }
    if (format == Format::Png) {
        chart = png_of_svg(chart, size.width, size.height, error);
        if (chart.empty()) return fail("plot", error, 2);
    }
    std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
    if (out) out.write(chart.data(), static_cast<std::streamsize>(chart.size()));
    if (out) out.close();
    if (!out) return fail("plot", "cannot write \"" + o.out + "\": " + std::strerror(errno), 2);
    if (!o.quiet) {
        std::printf("wrote %s: %s\n", o.out.c_str(), what.c_str());
        if (std::fflush(stdout) != 0)
            return fail("plot",
                        std::string("cannot write standard output: ") + std::strerror(errno), 2);
    }
    return 0;
}

}  // namespace

void register_plot(CLI::App& app, int* rc) {
    auto o = std::make_shared<PlotOptions>();
    CLI::App* cmd = app.add_subcommand("plot",
                                       "Chart one bridge's records as SVG or PNG: per port, "
                                       "frames forwarded and frames discarded per second");
    cmd->add_option("--db", o->db, "the SQLite performance database")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--bridge", o->bridge, "the bridge to chart (its name)")
        ->required()
        ->type_name("NAME");
    cmd->add_option("--out", o->out,
                    "the file to write: SVG when its name ends in .svg, PNG when it ends in "
                    ".png (in any case); - for the SVG on standard output")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--width", o->size.width,
                    "width of the chart in pixels, " + std::to_string(kMinWidth) + " to " +
                        std::to_string(kMaxWidth))
        ->type_name("PIXELS")
        ->default_val(kDefaultWidth)
        ->transform(whole_number(kMinWidth, kMaxWidth));
    cmd->add_option("--height", o->size.height,
                    "height of the chart in pixels, " + std::to_string(kMinHeight) + " to " +
                        std::to_string(kMaxHeight) + "; default " + std::to_string(kDefaultHeight) +
                        ", or what one small panel per port needs for a bridge of many ports")
        ->type_name("PIXELS")
        ->transform(whole_number(kMinHeight, kMaxHeight));
    add_selection_options(*cmd, o->select, false);
    cmd->add_option("--range", o->range,
                    "chart a range of time that ends at --until or at the newest report: day "
                    "(from the records), week, month or year (from the steps the database "
                    "keeps), each step's average as a line and its peak as a band")
        ->type_name("RANGE")
        ->check(CLI::IsMember({"day", "week", "month", "year"}));
    cmd->add_option("--metric", o->metric,
                    "what a range chart shows: frames (forwarded and discarded per second), bits "
                    "(bits forwarded per second) or utilisation (bits forwarded in % of the "
                    "port's media speed); without --range, the day; default frames")
        ->type_name("METRIC")
        ->check(CLI::IsMember({"frames", "bits", "utilisation"}));
    cmd->add_flag("--quiet", o->quiet,
                  "no summary line (the file written); warnings and errors are still written");
    cmd->callback([o, rc] {
        std::signal(SIGPIPE, SIG_IGN);  // a closed standard output is a failed write
        *rc = run_plot(*o);
    });
}

}  // namespace bp
