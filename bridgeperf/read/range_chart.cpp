// The range charts.  Each port's line is its steps' averages, drawn at the
// middle of each step; the band under the line's colour reaches from the
// average up to the step's peak.  A line breaks where a step is missing
// (no interval of the port in it, or only counter falls), so a gap in the
// reports stays a gap, and before the step that the range ends in, which
// may hold only part of its intervals yet: a dot of its own.  A few ports share a panel, one colour
// each; more ports than colours get a small panel each, on one scale.  The SVG carries what a
// reader of it needs to check it: the range, step and metric on the root, each strip's place and
// scale, each line's number of points.
#include "bridgeperf/read/range_chart.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "bridgeperf/run/report_time.h"
#include "services/counter_fields.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/traffic.h"

namespace bp {
namespace {

namespace layout = svc::layout;
using svc::db::Kind;
using svc::sqlite::SeriesPoint;

// v to one decimal, appended: the drawing's coordinates, many thousands of
// them for a year of many ports, so without printf.
void put1(std::string& out, double v) {
    // A NaN or an infinity would be written as text that no path or attribute can hold, so it
    // becomes 0.
    if (!std::isfinite(v)) v = 0;
    // The clamp keeps ten times the value within a long long, where llround has a defined result.
    // 12.34 becomes 123 tenths and is written as 12.3.
    long long tenths = std::llround(std::clamp(v, -1e15, 1e15) * 10);
    // The sign is written apart because the division below loses it for small values: -0.5 is -5
    // tenths, and -5 / 10 is 0. A value that rounds to no tenths, such as -0.04, gets no minus.
    if (tenths < 0) out += '-', tenths = -tenths;
    // At most 16 digits, the point and one decimal are written, so 24 bytes leave room for the two
    // writes past r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, tenths / 10);
    *r.ptr++ = '.';
    *r.ptr++ = char('0' + tenths % 10);
    out.append(buf, r.ptr);
}

// For single attributes; paths append through put1 and put_xy straight into one string, which
// saves a temporary string per coordinate.
std::string num(double v) {
    std::string s;
    put1(s, v);
    return s;
}

// A point "x,y" of a path, appended.
void put_xy(std::string& out, double x, double y) {
    put1(out, x);
    out += ',';
    put1(out, y);
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division rounded down, for b above 0. Plain division rounds towards zero and would put times
// before 1970 in the wrong day: floor_div(-1, 86400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Days are cut at multiples of kDaySeconds since 1970, with no time zone applied, so dates, clock
// texts and ticks agree with one another.
void civil_of(int64_t unix, int64_t& y, unsigned& m, unsigned& d) {
    civil_from_days(floor_div(unix, kDaySeconds), y, m, d);
}

std::string date_text(int64_t unix) {
    int64_t y;
    unsigned m, d;
    civil_of(unix, y, m, d);
    char buf[48];
    // The remainder keeps the index inside the table of twelve whatever m holds.
    std::snprintf(buf, sizeof buf, "%u %s %lld", d, kMonths[(m - 1) % 12],
                  static_cast<long long>(y));
    return buf;
}

std::string day_month(int64_t unix) {
    int64_t y;
    unsigned m, d;
    civil_of(unix, y, m, d);
    return std::to_string(d) + " " + kMonths[(m - 1) % 12];
}

// The seconds since midnight come from floor_div, so they stay in 0 to 86399 for negative times
// too. 5025 gives 01:23; the seconds left over are dropped, not rounded.
std::string clock_text(int64_t unix) {
    const int64_t s = unix - floor_div(unix, kDaySeconds) * kDaySeconds;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", int(s / 3600), int(s / 60 % 60));
    return buf;
}

std::string stamp_text(int64_t unix) { return date_text(unix) + " " + clock_text(unix); }

// Names the step in the largest unit that divides it evenly, so the tests must go from days down:
// 7200 is "2-hour steps", 5400 is "90-minute steps". Zero is tested first because it would pass
// the day test.
std::string step_text(uint32_t step) {
    if (step == 0) return "one point per record";
    if (step % kDaySeconds == 0)
        return step == kDaySeconds ? "1-day steps"
                                   : std::to_string(step / kDaySeconds) + "-day steps";
    if (step % 3600 == 0) return std::to_string(step / 3600) + "-hour steps";
    if (step % 60 == 0) return std::to_string(step / 60) + "-minute steps";
    return std::to_string(step) + "-second steps";
}

std::string escape(std::string_view s) { return markup_escape(s); }

// s is escaped here, so callers pass plain text and must not escape it first. extra goes out as it
// is: it must be ready markup for attributes and begin with a space.
void text(std::ostringstream& o, double x, double y, double size, const char* fill,
          const std::string& s, const char* extra = "") {
    o << "<text x=\"" << num(x) << "\" y=\"" << num(y) << "\" font-size=\"" << num(size)
      << "\" fill=\"" << fill << "\"" << extra << ">" << escape(s) << "</text>\n";
}

// The colours of plot's lines, so that a port looks the same in both charts.
const char* kColours[] = {"#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00"};
// Ports share a panel up to this many, which is also what keeps the index into kColours within the
// table when render_range_svg draws lines and legend.
constexpr size_t kMaxLines = sizeof kColours / sizeof kColours[0];
const char* kForwardedColour = "#0072B2";
const char* kDiscardedColour = "#D55E00";

// One value a strip shows.
enum class Value { Forwarded, Discarded, Bits, Utilisation };

// The unit is more than a label: value_grid and the small panels compare it with "%" to decide
// whether scale numbers get a percent sign.
struct StripValue {
    Value value;
    const char* title;
    const char* unit;
};

// One entry per strip, from top to bottom. The order matters to render_range_svg: with two strips
// the first gets the larger share of the height, and the key of the small panels calls it the one
// above.
std::vector<StripValue> strips_of(ChartMetric m) {
    switch (m) {
        case ChartMetric::Frames:
            return {{Value::Forwarded, "Frames forwarded per second", "frames/s"},
                    {Value::Discarded, "Frames discarded per second (filtered not counted)",
                     "frames/s"}};
        case ChartMetric::Bits:
            return {{Value::Bits, "Bits forwarded per second", "bit/s"}};
        case ChartMetric::Utilisation:
            return {{Value::Utilisation, "Utilisation: bits forwarded, % of the port's media speed",
                     "%"}};
    }
    return {};
}

// The word for the data-value attribute, which readers of the SVG match on; the title people see
// comes from StripValue.
const char* value_name(Value v) {
    switch (v) {
        case Value::Forwarded:
            return "forwarded";
        case Value::Discarded:
            return "discarded";
        case Value::Bits:
            return "bits";
        case Value::Utilisation:
            return "utilisation";
    }
    return "";
}

// A step's average and peak of the value; false for a step of no seconds.
bool value_of(const SeriesPoint& p, Value v, uint16_t mbit, double& avg, double& peak) {
    // Returns before avg and peak are touched, so callers set them first. Without this test the
    // averages would divide by zero.
    if (p.seconds == 0) return false;
    const double s = double(p.seconds);
    switch (v) {
        case Value::Forwarded:
            // The average is the step's count over its seconds, while the peak is stored as a rate
            // per second already and must not be divided again.
            avg = double(p.forwarded) / s, peak = p.peak_forwarded;
            break;
        case Value::Discarded:
            avg = double(p.discarded) / s, peak = p.peak_discarded;
            break;
        case Value::Bits:
            avg = double(p.bytes) * 8 / s, peak = p.peak_bytes * 8;
            break;
        case Value::Utilisation: {
            // One percent of the media speed in bit/s, so dividing by it gives percent directly.
            // At 100 Mbit/s it is 1e6, and 50e6 bit/s gives 50. A speed of 0 counts as 16, which
            // also avoids a division by zero.
            const double full = double(mbit ? mbit : 16) * 1e6 / 100;
            avg = double(p.bytes) * 8 / s / full, peak = p.peak_bytes * 8 / full;
            break;
        }
    }
    peak = std::max(peak, avg);  // a peak is never below its own average
    return true;
}

// t1 must be greater than t0, since Strip::x divides by their difference; render_range_svg ensures
// it by taking t0 a whole range before t1.
struct Axis {
    double t0, t1;  // seconds since 1970 at the left and right edges
};

// A plotting rectangle in pixels with the value scale 0 to vmax. vmax must be above 0, because y
// divides by it.
struct Strip {
    double left, top, width, height, vmax;
    double bottom() const { return top + height; }
    // Times beyond the axis land on the nearer edge. This is needed for a step whose middle lies
    // just outside the range, which draw_port still draws.
    double x(const Axis& a, double t) const {
        return left + std::clamp((t - a.t0) / (a.t1 - a.t0), 0.0, 1.0) * width;
    }
    // Screen y grows downwards, so 0 is at the bottom edge and vmax at the top. With top 100,
    // height 200 and vmax 50, a value of 25 lands at 300 - 100 = 200. Values outside the scale are
    // held at its edges.
    double y(double v) const { return bottom() - std::min(std::max(v, 0.0), vmax) / vmax * height; }
};

// Times of the axis's ticks and their labels.
struct Tick {
    double t;
    std::string label;
};

// Chooses ticks by the room there is: month starts for a year, otherwise multiples of a round step
// counted from 1970. width is in pixels and sets how many ticks fit.
std::vector<Tick> ticks_of(ChartRange r, const Axis& a, double width) {
    std::vector<Tick> out;
    // Rounded inwards, so that no tick falls outside the axis.
    const int64_t t0 = int64_t(std::ceil(a.t0)), t1 = int64_t(std::floor(a.t1));
    if (r == ChartRange::Year) {
        // Month starts, every second one when narrow.
        const unsigned every = width < 700 ? 2 : 1;
        int64_t y;
        unsigned m, d;
        // Starts at the first of the month that holds t0. That day usually lies before t0, and the
        // test on t below then leaves it out.
        civil_of(t0, y, m, d);
        // 365 days touch at most 13 months, so the loop ends at the break; 15 is a bound it does
        // not reach.
        for (int i = 0; i < 15; i++) {
            const int64_t t = days_from_civil(y, m, 1) * kDaySeconds;
            if (t > t1) break;
            // Counting from January keeps January when every second month is dropped, and with it
            // the label that carries the year.
            if (t >= t0 && (m - 1) % every == 0)
                out.push_back({double(t), m == 1 ? std::string(kMonths[0]) + " " + std::to_string(y)
                                                 : std::string(kMonths[m - 1])});
            if (++m == 13) m = 1, y++;
        }
        return out;
    }
    // In ascending order, because the search below takes the first step that fits, which is then
    // the finest.
    static const int64_t kSteps[] = {3600,      3 * 3600,  6 * 3600,  12 * 3600, 86400,
                                     2 * 86400, 4 * 86400, 7 * 86400, 14 * 86400};
    // About 90 pixels per label, and room for at least two. A day across 1088 pixels allows 12
    // ticks: hourly steps would need 24, so 3-hour steps with 8 are taken.
    const double most = std::max(2.0, width / 90);
    // The longest step stands when none of them fits the width.
    int64_t step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
    for (int64_t s : kSteps)
        if (double(t1 - t0) / double(s) <= most) {
            step = s;
            break;
        }
    // Adding step - 1 before rounding down gives the first multiple of step at or after t0, so
    // ticks fall on whole hours or midnights and not at offsets from the range's start.
    for (int64_t t = floor_div(t0 + step - 1, step) * step; t <= t1; t += step) {
        std::string label;
        // Below a day the ticks show the clock, except at midnight, where the date marks where a
        // new day begins.
        if (step < kDaySeconds)
            label = t % kDaySeconds == 0 ? day_month(t) : clock_text(t);
        else
            label = day_month(t);
        out.push_back({double(t), label});
    }
    return out;
}

// Paints the background, so it must come before the grid and the lines of the strip: later SVG
// elements cover earlier ones. Tick lines are drawn in any case; labels say whether their texts go
// below the box, where the caller must have left room.
void frame(std::ostringstream& o, const Strip& st, const Axis& a, const std::vector<Tick>& ticks,
           bool labels, double font) {
    o << "<rect x=\"" << num(st.left) << "\" y=\"" << num(st.top) << "\" width=\"" << num(st.width)
      << "\" height=\"" << num(st.height) << "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
    for (const Tick& t : ticks) {
        const double x = st.x(a, t.t);
        o << "<line x1=\"" << num(x) << "\" y1=\"" << num(st.top) << "\" x2=\"" << num(x)
          << "\" y2=\"" << num(st.bottom()) << "\" stroke=\"#e3e3e3\"/>\n";
        if (labels)
            text(o, x, st.bottom() + font + 4, font, "#444", t.label, " text-anchor=\"middle\"");
    }
}

void value_grid(std::ostringstream& o, const Strip& st, const char* unit, double font) {
    // Starts from about five parts and doubles the step until the lines are at least 18 pixels
    // apart, so that labels do not overlap. A step of 20 on a scale of 100 in 60 pixels gives 12
    // pixels, so it becomes 40, at 24 pixels.
    double vstep = nice_step(st.vmax);
    while (st.height * vstep / st.vmax < 18) vstep *= 2;
    // The small allowance keeps the top line when repeated adding of vstep ends a little above
    // vmax.
    for (double v = 0; v <= st.vmax * 1.0001; v += vstep) {
        const double y = st.y(v);
        o << "<line x1=\"" << num(st.left) << "\" y1=\"" << num(y) << "\" x2=\""
          << num(st.left + st.width) << "\" y2=\"" << num(y) << "\" stroke=\"#e3e3e3\"/>\n";
        std::string label = short_number(v);
        if (std::string(unit) == "%") label += "%";
        text(o, st.left - 6, y + 4, font, "#444", label, " text-anchor=\"end\"");
    }
}

// The strip's group opens with what a reader needs to read its points back.
void strip_open(std::ostringstream& o, const Strip& st, const Axis& a, Value v) {
    // The caller closes the group with "</g>" after drawing the strip. vmax is written by the
    // stream and not by num, whose single decimal would turn a scale of 0.02 into 0.0 and make the
    // points impossible to read back.
    o << "<g class=\"strip\" data-value=\"" << value_name(v) << "\" data-left=\"" << num(st.left)
      << "\" data-top=\"" << num(st.top) << "\" data-width=\"" << num(st.width)
      << "\" data-height=\"" << num(st.height) << "\" data-vmax=\"" << st.vmax << "\" data-t0=\""
      << int64_t(a.t0) << "\" data-t1=\"" << int64_t(a.t1) << "\">\n";
}

// Where a point is drawn: a step at its middle, a record at its time.
double point_time(const SeriesPoint& p, uint32_t step) {
    // A step of 3600 that starts at 7200 is drawn at 9000. A step of 0 means that the points are
    // single records.
    return step ? double(p.start) + step / 2.0 : double(p.start);
}

// Points further apart than this have a step (or reports) missing between them.
double gap_of(const RangePort& p, uint32_t step) {
    // Neighbouring middles are one step apart and a missing step makes them two apart, so one and
    // a half steps tells the two cases apart.
    if (step) return 1.5 * step;
    // Records carry no fixed step, so the usual distance is taken from the points themselves. They
    // must be sorted by start, as read_range_chart leaves them.
    std::vector<int64_t> d;
    for (size_t i = 1; i < p.points.size(); i++)
        d.push_back(p.points[i].start - p.points[i - 1].start);
    // With fewer than two points there is no distance to judge, and no line to break either.
    if (d.empty()) return 0;
    std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
    // Twice the median, which a few long gaps hardly move: distances of 60, 60, 60 and 600 give
    // 120, so the line breaks at the 600.
    return 2.0 * double(d[d.size() / 2]);
}

// One port's value in a strip: the band of the peaks (for series), then the
// line of the averages, each broken where points are missing.
void draw_port(std::ostringstream& o, const RangePort& p, Value v, const Strip& st, const Axis& a,
               uint32_t step, const char* colour, bool light = false) {
    // All three are pixels. avg and peak are screen heights from Strip::y, so a higher rate has a
    // smaller number; the comparisons below depend on this.
    struct XY {
        double x, avg, peak;
    };
    // Each run is an unbroken stretch of points and becomes one subpath, so nothing is drawn
    // across a gap.
    std::vector<std::vector<XY>> runs;
    const double gap = gap_of(p, step);
    double last = 0;
    size_t points = 0;
    for (const SeriesPoint& pt : p.points) {
        double avg = 0, peak = 0;
        // A skipped point does not move last, so the next one is measured from the point before it
        // and may start a new run.
        if (!value_of(pt, v, p.mbit, avg, peak)) continue;
        const double t = point_time(pt, step);
        // One step and a second of margin lets through steps that straddle an edge of the range;
        // their middle may lie outside, and Strip::x then puts them on the edge.
        if (t < a.t0 - double(step) - 1 || t > a.t1 + double(step) + 1) continue;
        // The step that holds the range's end may be still filling: apart,
        // so that a step of a few intervals does not pull the line down.
        const bool filling = step && pt.start + int64_t(step) > int64_t(a.t1);
        if (runs.empty() || t - last > gap || filling) runs.emplace_back();
        runs.back().push_back({st.x(a, t), st.y(avg), st.y(peak)});
        last = t;
        // Counted before the thinning below, so data-points tells how many steps or records were
        // drawn and not how many corners the path has.
        points++;
    }
    if (runs.empty()) return;
    // Steps that land in one pixel column (a year in a small panel) make one
    // point of the band: its highest peak over its lowest average.
    std::vector<std::vector<XY>> band_runs;
    // The band must be built before the runs are thinned: the thinning chooses points by their
    // average alone and could drop the one with the highest peak.
    if (step) {
        for (const auto& run : runs) {
            band_runs.emplace_back();
            for (size_t i = 0; i < run.size();) {
                size_t j = i;
                XY c = run[i];
                while (j < run.size() && std::floor(run[j].x) == std::floor(run[i].x)) {
                    c.peak = std::min(c.peak, run[j].peak);  // screen y grows downwards
                    c.avg = std::max(c.avg, run[j].avg);
                    j++;
                }
                // The merged point keeps the x of the column's first point. The inner loop takes
                // at least the point at i itself, so i moves on every time.
                band_runs.back().push_back(c);
                i = j;
            }
        }
    }
    {
        // Points that land in one pixel column are cut to the lowest and the
        // highest of them, which draws the same line at this size, so a day of
        // many ports at short intervals does not make a large file.
        for (auto& run : runs) {
            std::vector<XY> kept;
            for (size_t i = 0; i < run.size();) {
                // lo and hi are indexes, not heights, so that the two points kept can be written
                // in the order of time.
                size_t j = i, lo = i, hi = i;
                while (j < run.size() && std::floor(run[j].x) == std::floor(run[i].x)) {
                    if (run[j].avg > run[lo].avg) lo = j;  // screen y grows downwards
                    if (run[j].avg < run[hi].avg) hi = j;
                    j++;
                }
                if (j - i <= 2) {
                    kept.insert(kept.end(), run.begin() + std::ptrdiff_t(i),
                                run.begin() + std::ptrdiff_t(j));
                } else {
                    // The earlier of the two goes first, or the line would run backwards. Heights
                    // 40, 10, 30, 55 in one column leave 10 and then 55. When all are equal lo and
                    // hi are the same, and one point is enough.
                    kept.push_back(run[std::min(lo, hi)]);
                    if (lo != hi) kept.push_back(run[std::max(lo, hi)]);
                }
                i = j;
            }
            run = std::move(kept);
        }
    }
    if (step) {
        std::string d;
        for (const auto& run : band_runs) {
            // A single point encloses no area, so a lone step, such as the one still filling, has
            // its dot but no band.
            if (run.size() < 2) continue;
            d += "M";
            // The outline goes along the peaks from left to right, then back along the averages,
            // and Z closes it. Pairs that follow the first after M are lines in SVG, so no L is
            // needed.
            for (size_t i = 0; i < run.size(); i++) {
                if (i) d += ' ';
                put_xy(d, run[i].x, run[i].peak);
            }
            for (size_t i = run.size(); i-- > 0;) {
                d += ' ';
                put_xy(d, run[i].x, run[i].avg);
            }
            d += "Z";
        }
        if (!d.empty())
            o << "<path class=\"band\" data-port=\"" << escape(p.name) << "\" d=\"" << d
              << "\" fill=\"" << colour << "\" fill-opacity=\"" << (light ? "0.14" : "0.22")
              << "\" stroke=\"none\"/>\n";
    }
    std::string d;
    for (const auto& run : runs) {
        for (size_t i = 0; i < run.size(); i++) {
            d += i ? ' ' : 'M';
            put_xy(d, run[i].x, run[i].avg);
        }
        if (run.size() == 1) d += " h0";  // a lone point: a dot of the line's width
    }
    // The round line cap is what makes a lone point visible: a subpath of no length shows nothing
    // with the default cap.
    o << "<path class=\"avg\" data-port=\"" << escape(p.name) << "\" data-points=\"" << points
      << "\" d=\"" << d << "\" fill=\"none\" stroke=\"" << colour
      << "\" stroke-width=\"1.6\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n";
}

// The scale covers the highest peak among all ports and not just the averages, so that bands fit
// too. One scale for the ports lets their heights be compared.
double top_of(const RangeChart& c, Value v) {
    double top = 0;
    for (const RangePort& p : c.ports)
        for (const SeriesPoint& pt : p.points) {
            double avg = 0, peak = 0;
            if (value_of(pt, v, p.mbit, avg, peak)) top = std::max(top, peak);
        }
    return scale_top(top);
}

std::string range_title(ChartRange r) {
    switch (r) {
        case ChartRange::Day:
            return "the last day";
        case ChartRange::Week:
            return "the last week";
        case ChartRange::Month:
            return "the last month (31 days)";
        case ChartRange::Year:
            return "the last year (365 days)";
    }
    return "";
}

std::string metric_title(ChartMetric m) {
    switch (m) {
        case ChartMetric::Frames:
            return "frames per second";
        case ChartMetric::Bits:
            return "bits per second";
        case ChartMetric::Utilisation:
            return "utilisation";
    }
    return "";
}

}  // namespace

// One spelling serves three uses: the data-range attribute, the names range_from_name accepts, and
// the messages of read_range_chart. A change here changes them together.
const char* range_name(ChartRange r) {
    switch (r) {
        case ChartRange::Day:
            return "day";
        case ChartRange::Week:
            return "week";
        case ChartRange::Month:
            return "month";
        case ChartRange::Year:
            return "year";
    }
    return "";
}

const char* metric_name(ChartMetric m) {
    switch (m) {
        case ChartMetric::Frames:
            return "frames";
        case ChartMetric::Bits:
            return "bits";
        case ChartMetric::Utilisation:
            return "utilisation";
    }
    return "";
}

// Matches the exact name, case included. r is left as it was when nothing matches, so a caller's
// default survives.
bool range_from_name(std::string_view name, ChartRange& r) {
    for (ChartRange x : kChartRanges)
        if (name == range_name(x)) return r = x, true;
    return false;
}

bool metric_from_name(std::string_view name, ChartMetric& m) {
    for (ChartMetric x : kChartMetrics)
        if (name == metric_name(x)) return m = x, true;
    return false;
}

// Fixed lengths, not calendar ones. They set the width of the axis, and in step_for how far back a
// step must be kept to serve the range.
int64_t range_seconds(ChartRange r) {
    switch (r) {
        case ChartRange::Day:
            return kDaySeconds;
        case ChartRange::Week:
            return 7 * kDaySeconds;
        case ChartRange::Month:
            return 31 * kDaySeconds;
        case ChartRange::Year:
            return 365 * kDaySeconds;
    }
    return kDaySeconds;
}

// The finest step kept long enough to cover the range. If 300-second steps are kept 7 days and
// 3600-second steps 31 days, a week uses 300 and a month 3600. 0 has two meanings: records for a
// day, and no fitting step for the longer ranges.
uint32_t step_for(ChartRange r, const std::vector<svc::sqlite::HistoryStep>& kept) {
    if (r == ChartRange::Day) return 0;
    uint32_t best = 0;
    for (const auto& h : kept)
        if (h.step > 0 && int64_t(h.keep) >= range_seconds(r) && (best == 0 || h.step < best))
            best = h.step;
    return best;
}

// Lays the chart out from top to bottom as heading, body, legend and foot. The heights must be
// settled first, because the root element states them and legend and foot are placed from the
// bottom.
std::string render_range_svg(const RangeChart& c, ChartMetric metric, ChartSize& size) {
    const double W = size.width;
    const bool narrow = W < kMinWidth;
    const double font = 12, left = narrow ? 48 : 80, right = W - (narrow ? 22 : 32);
    const std::vector<StripValue> shown = strips_of(metric);
    const bool small = c.ports.size() > kMaxLines;
    const Axis axis = {double(c.end - range_seconds(c.range)), double(c.end)};
    // The largest count of any port: the chart is empty when no port has a point, which includes
    // having no ports.
    size_t points = 0;
    for (const RangePort& p : c.ports) points = std::max(points, p.points.size());
    const bool empty = points == 0;

    // Heights: a panel per value for a few ports, a grid of small panels for many.
    const size_t cols =
        small ? std::clamp<size_t>(size_t((W - left - 8) / 150), 1, c.ports.size()) : 1;
    // Rounded up, so that a part row counts. At 1200 pixels there is room for 7 columns, and 20
    // ports then need 3 rows.
    const size_t rows = small ? (c.ports.size() + cols - 1) / cols : 0;
    const double top = narrow ? 96 : 72;
    const double legend =
        small ? 26 : 22.0 * double((c.ports.size() + (narrow ? 1 : 3)) / (narrow ? 2 : 4)) + 26;
    const double cell_full = shown.size() == 2 ? 118 : 86;
    double body;
    if (empty)
        body = 120;
    else if (small)
        body = cell_full * double(rows) + 8;
    else
        body = shown.size() == 2 ? (narrow ? 330 : 400) : (narrow ? 200 : 260);
    const std::string foot =
        c.step ? "Line: each step's average (its count over its seconds); band: up to the "
                 "highest rate of one interval in the step. Report times: the manager's clock."
               : "Line: each record's interval, its count over its seconds. Report times: the "
                 "manager's clock.";
    // A phone's drawing is shown about as large as drawn: its foot wraps at 12 pixels.
    std::vector<std::string> foot_lines;
    if (narrow) {
        std::istringstream words(foot);
        // Estimates 7.2 pixels per character: a drawing 360 wide gets 47 characters a line. A word
        // longer than that gets a line of its own and is not cut.
        const size_t width = size_t(std::max(20.0, (W - 16) / 7.2));
        for (std::string w; words >> w;) {
            if (!foot_lines.empty() && foot_lines.back().size() + 1 + w.size() <= width)
                foot_lines.back() += " " + w;
            else
                foot_lines.push_back(w);
        }
    } else {
        foot_lines.push_back(foot);
    }
    const double foot_h = 16 * double(foot_lines.size()) + 14;
    double H = size.height ? size.height : top + body + legend + foot_h;
    // The limit applies to a height chosen here; one that the caller asked for is taken as given.
    if (!size.height) H = std::min(H, double(kMaxHeight));
    // Handed back through the reference, so that the caller learns the height chosen for a size of
    // 0.
    size.height = int(H);
    // The body takes what the other parts leave, so a requested height stretches or shrinks the
    // panels while heading, legend and foot keep their size.
    body = H - top - legend - foot_h;
    // A grid taller than the most a chart may be: its cells shrink to fit.
    const double cell_h = small ? std::min(cell_full, (body - 8) / double(rows)) : cell_full;

    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
      << "\" viewBox=\"0 0 " << W << " " << H
      << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" class=\"range-chart\" "
         "data-range=\""
      << range_name(c.range) << "\" data-metric=\"" << metric_name(metric) << "\" data-step=\""
      << c.step << "\" data-end=\"" << c.end << "\">\n";
    o << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    std::string span =
        "from " + stamp_text(int64_t(axis.t0)) + " to " + stamp_text(int64_t(axis.t1));
    std::string what = c.kind_text + (c.kind_text.empty() ? "" : ", ") +
                       std::to_string(c.ports.size()) +
                       (c.ports.size() == 1 ? " port, " : " ports, ") + step_text(c.step);
    const std::string about = metric_title(metric) + ", " + range_title(c.range);
    if (narrow) {
        // A phone's drawing is shown about as large as drawn: a line each, none under 12.
        text(o, 8, 22, std::max(12.0, std::min(16.0, (W - 16) / (0.62 * double(c.bridge.size())))),
             "#222", c.bridge, " font-weight=\"bold\"");
        text(o, 8, 40, font, "#333", about);
        text(o, 8, 56, font, "#555", what);
        text(o, 8, 72, font, "#555", span);
    } else {
        // The title below is sized by guessing 0.6 of the font size per character, then held
        // between 12 and 18. 120 characters at 1200 pixels give 1184 / 72, about 16.4.
        const std::string title = c.bridge + ": " + about;
        text(o, left, 24, std::max(12.0, std::min(18.0, (W - 16) / (0.6 * double(title.size())))),
             "#222", title, " font-weight=\"bold\"");
        text(o, left, 46,
             std::max(10.0, std::min(13.0, (W - left - 8) /
                                               (0.6 * double(what.size() + span.size() + 2)))),
             "#555", what + "; " + span);
    }

    // The box and its time axis are still drawn, so that the reader sees which range had nothing.
    // The scale of 1 just fills the field, as no value is placed on it.
    if (empty) {
        const Strip st = {left, top, right - left, body, 1};
        frame(o, st, axis, ticks_of(c.range, axis, st.width), true, font);
        text(o, left + st.width / 2, top + body / 2, narrow ? 12 : 14, "#555",
             c.empty_why.empty() ? "no data in this range" : c.empty_why,
             " text-anchor=\"middle\" class=\"empty\"");
    } else if (!small) {
        // Each strip: its title above, its time labels below, room between.
        constexpr double kTitle = 20, kLabels = 22, kBetween = 10;
        const double n = double(shown.size());
        // What is left for the boxes after titles, time labels and gaps. A body of 400 with two
        // strips leaves 400 - 84 - 10 = 306, shared as 183.6 and 122.4.
        const double avail = body - n * (kTitle + kLabels) - (n - 1) * kBetween;
        double y = top + kTitle;
        for (size_t k = 0; k < shown.size(); k++) {
            const double h = shown.size() == 2 ? avail * (k == 0 ? 0.6 : 0.4) : avail;
            const Strip st = {left, y, right - left, h, top_of(c, shown[k].value)};
            text(o, narrow ? 8 : left, st.top - 6, narrow ? 12 : 13, "#333",
                 narrow && shown[k].value == Value::Discarded
                     ? "Discarded per second (filtered not counted)"
                 : narrow && shown[k].value == Value::Utilisation
                     ? "Bits forwarded, % of media speed"
                     : shown[k].title,
                 " font-weight=\"bold\"");
            // The order down to the closing tag is the order of painting: box and grid first, then
            // the ports over them, all within the group whose attributes describe their scale.
            strip_open(o, st, axis, shown[k].value);
            frame(o, st, axis, ticks_of(c.range, axis, st.width), true, font);
            value_grid(o, st, shown[k].unit, font);
            // The index into kColours stays in range because this branch has at most kMaxLines
            // ports. With more than two ports the bands are drawn fainter, since they overlap.
            for (size_t i = 0; i < c.ports.size(); i++)
                draw_port(o, c.ports[i], shown[k].value, st, axis, c.step, kColours[i],
                          c.ports.size() > 2);
            o << "</g>\n";
            // y is the top of a box, not of its title, so the step down includes the title of the
            // next strip.
            y += h + kLabels + kBetween + kTitle;
        }
        // The legend: a swatch per port, and what the band means.
        double lx = narrow ? 8 : left, ly = H - legend - foot_h + 20;
        const double col = narrow ? (W - 16) / 2 : (W - left - 8) / 4;
        for (size_t i = 0; i < c.ports.size(); i++) {
            const double x = lx + col * double(i % (narrow ? 2 : 4));
            const double yy = ly + 22 * double(i / (narrow ? 2 : 4));
            o << "<line x1=\"" << num(x) << "\" y1=\"" << num(yy - 4) << "\" x2=\"" << num(x + 24)
              << "\" y2=\"" << num(yy - 4) << "\" stroke=\"" << kColours[i]
              << "\" stroke-width=\"3\"/>\n";
            text(o, x + 30, yy, font, "#222", c.ports[i].name);
        }
    } else {
        // Small panels: the same scales in each, given once at the top left.
        const double cell_w = (right - left) / double(cols);
        // Worked out once per value over all ports, which gives every panel the same scale and
        // avoids going through all points again for each panel.
        std::vector<double> tops;
        for (const StripValue& s : shown) tops.push_back(top_of(c, s.value));
        for (size_t i = 0; i < c.ports.size(); i++) {
            const double cx = left + cell_w * double(i % cols);
            const double cy = top + cell_h * double(i / cols);
            text(o, cx, cy + 11, font, "#222", c.ports[i].name);
            // True for any panel with none below it, not just those of the bottom row. With 20
            // ports in 7 columns, port 13 counting from 0 stands above an empty place and gets the
            // time labels.
            const bool last_row = i + cols >= c.ports.size();
            // Leaves 18 pixels for the name and 18 for the labels. The lower bound keeps the boxes
            // at a positive height when the cells have been shrunk.
            const double area = std::max(16.0, cell_h - 18 - 18);
            double y = cy + 16;
            for (size_t k = 0; k < shown.size(); k++) {
                // The second strip gives up the 4 pixels of the gap between the two, so that both
                // together fill the area exactly.
                const double h = shown.size() == 2 ? (k == 0 ? area * 0.6 : area * 0.4 - 4) : area;
                const Strip st = {cx, y, cell_w - 10, h, tops[k]};
                strip_open(o, st, axis, shown[k].value);
                const bool labels = last_row && k + 1 == shown.size();
                auto ticks = ticks_of(c.range, axis, st.width * 2);
                // Labels would run into each other in so narrow a box, so the first and the middle
                // tick are kept. The list copies both before the vector is overwritten.
                if (ticks.size() > 3) ticks = {ticks.front(), ticks[ticks.size() / 2]};
                const double sf = narrow ? 12 : 10;
                frame(o, st, axis, ticks, labels, sf);
                // The left column alone has the margin for scale numbers, and the other columns
                // use the same scale.
                if (i % cols == 0) {
                    std::string t =
                        short_number(tops[k]) + (std::string(shown[k].unit) == "%" ? "%" : "");
                    text(o, cx - 4, st.top + sf - 1, sf, "#444", t, " text-anchor=\"end\"");
                    text(o, cx - 4, st.bottom(), sf, "#444", "0", " text-anchor=\"end\"");
                }
                // Coloured by value and not by port: the port's name stands over the panel, and
                // there are more ports than colours.
                draw_port(o, c.ports[i], shown[k].value, st, axis, c.step,
                          shown[k].value == Value::Discarded ? kDiscardedColour : kForwardedColour);
                o << "</g>\n";
                y += h + 4;
            }
        }
        std::string key =
            shown.size() == 2
                ? (narrow ? "Blue: forwarded, orange: discarded"
                          : "In each panel: frames forwarded (blue, above) and "
                            "discarded (orange, below) per second; scales at the left")
            : narrow ? std::string(shown[0].unit)
                     : std::string("In each panel: ") + shown[0].title;
        text(o, narrow ? 8 : left, H - legend - foot_h + 18, font, "#333", key);
    }
    if (narrow) {
        double fy = H - foot_h + 16;
        // The spacing of 16 must match the one in foot_h, which reserved the room for these lines.
        for (const std::string& line : foot_lines) text(o, 8, fy, 12, "#777", line), fy += 16;
    } else {
        text(o, left, H - 10, std::max(9.0, std::min(11.0, (W - 16) / (0.6 * double(foot.size())))),
             "#777", foot);
    }
    o << "</svg>\n";
    return o.str();
}

namespace {

// Bytes forwarded by one port group of a record, as the counter table
// classes them and as the series sum them: the stored doubles as whole
// numbers, a value that is no count counting nothing.
uint64_t bytes_forwarded(Kind kind, const uint8_t* rec, unsigned group) {
    uint64_t s = 0;
    for (const auto& c : svc::counters::counter_fields(kind))
        if (c.group == group && c.what == svc::counters::Class::BytesForwarded) {
            // The cast makes an integer with its top bit set count as a large number: a stored -1
            // is taken as 4294967295.
            const double v = layout::is_integer(*c.field)
                                 ? double(uint32_t(layout::integer(*c.field, rec)))
                                 : layout::real(*c.field, rec);
            // NaN fails both comparisons. The bound, as a double, is 2 to the 64th, the first
            // value that no longer fits in a uint64_t and whose conversion would be undefined.
            if (v >= 0 && v < 18446744073709551615.0) s += uint64_t(v);
        }
    return s;
}

}  // namespace

bool read_range_chart(svc::sqlite::SqliteStore& store, const RangeAsk& ask, RangeChart& out,
                      std::string& error) {
    // Finds the logs that match, makes one port per port group, then fills in points from records
    // for a day or from the kept steps for longer ranges. True means that the store was read, not
    // that there is data: empty_why then says why nothing shows. After false, out may be partly
    // filled.
    out = {};
    out.bridge = ask.bridge;
    out.range = ask.range;
    // Every log's newest record, as the store keeps it: no reading of the
    // slots or of a log's records.
    std::vector<svc::sqlite::SqliteStore::LogSummary> logs;
    if (!store.log_summaries(logs, error)) return false;
    // "1" and "2" mean the ports of a two-port bridge, so they choose a port group within its log;
    // other text is compared with the port a log belongs to.
    const bool twoport_port = ask.port == "1" || ask.port == "2";
    // One line of the chart. Kind, port and group together identify it, and the map below uses the
    // same three as its key.
    struct Group {
        Kind kind;
        std::string port;  // the log's
        unsigned group;
        std::string name;
    };
    std::vector<Group> groups;
    std::optional<int64_t> newest;
    bool two = false, multi = false;
    // Used both to collect the groups and to read the records of a day, so that both passes take
    // the same logs.
    auto selected = [&](const svc::sqlite::SqliteStore::LogSummary& s) {
        if (s.bridge != ask.bridge || s.records == 0) return false;
        if (twoport_port && s.kind != Kind::TwoPort) return false;
        return ask.port.empty() || twoport_port || s.port == ask.port;
    };
    for (const auto& s : logs) {
        if (!selected(s)) continue;
        (s.kind == Kind::TwoPort ? two : multi) = true;
        // The fields are read straight from the bytes, so a record shorter than its layout must be
        // left out or the read would run past its end.
        if (s.newest.bytes.size() >= layout::record_size(s.kind)) {
            const int64_t t = layout::unix_time(s.kind, s.newest.bytes.data());
            if (!newest || t > *newest) newest = t;
        }
        for (unsigned g = 0; g < svc::port_groups(s.kind); g++) {
            // Groups count from 0 and the ports people name from 1: asking for "2" keeps the group
            // with g equal to 1.
            if (twoport_port && g + 1 != unsigned(ask.port[0] - '0')) continue;
            groups.push_back({s.kind, s.port, g,
                              s.kind == Kind::TwoPort ? "port " + std::to_string(g + 1)
                              : s.port.empty()        ? std::string("port (no identifier)")
                                                      : s.port});
        }
    }
    // Two-port ports 1 and 2 first, then multiport ports by address.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return std::tie(a.kind, a.port, a.group) < std::tie(b.kind, b.port, b.group);
    });
    out.kind_text = two && multi ? "two-port and multiport records"
                    : two        ? "two-port bridge"
                    : multi      ? "multiport bridge"
                                 : "";
    if (groups.empty()) {
        out.empty_why = "the database holds no records of this bridge";
        out.end = ask.until.value_or(0);
        return true;
    }
    // Without a given end the range ends at the newest record and not at the present, so a bridge
    // that stopped reporting still shows its last stretch.
    out.end = ask.until ? *ask.until : newest.value_or(0);
    const int64_t since = out.end - range_seconds(ask.range);
    // Holds indexes and not pointers, because out.ports still grows while this is filled and would
    // move its elements.
    std::map<std::tuple<int, std::string, unsigned>, size_t> at;
    for (const Group& g : groups) {
        RangePort p;
        p.name = g.name;
        if (!store.series_speed(g.kind, ask.bridge, g.port, g.group, p.mbit, error)) return false;
        at[{int(g.kind), g.port, g.group}] = out.ports.size();
        out.ports.push_back(std::move(p));
    }
    if (ask.range == ChartRange::Day) {
        // Each log's last records, as many as a day of its newest interval
        // holds and four times more until the oldest read is older than the
        // day: a time range alone would go through every record of the log.
        for (const auto& s : logs) {
            if (!selected(s)) continue;
            svc::sqlite::Filter f;
            f.bridge = s.bridge;
            f.any_kind = false;
            f.kind = s.kind;
            f.port = s.port;
            const uint32_t newest_interval = s.newest.bytes.size() >= layout::record_size(s.kind)
                                                 ? layout::interval(s.kind, s.newest.bytes.data())
                                                 : 0;
            // Enough records for a day and 4 to spare: an interval of 300 gives 288 + 4 = 292.
            // With no usable interval it starts at 128 and lets the loop widen.
            uint64_t want = newest_interval ? uint64_t(kDaySeconds) / newest_interval + 4 : 128;
            std::vector<std::pair<size_t, SeriesPoint>> got;
            for (;;) {
                // Never asks for more than the log holds, and makes the test that ends the loop
                // come true once the whole log has been read.
                want = std::min<uint64_t>(want, s.records);
                int64_t from = 0;
                if (!store.first_of_last(f, want, from, error)) return false;
                svc::sqlite::Filter last = f;
                last.min_id = from;
                bool first = true, reached = false;
                // A wider round reads the same records again from an earlier one, so what the last
                // round found must go or points would appear twice.
                got.clear();
                if (!store.each_bytes(
                        last,
                        [&](Kind kind, const uint8_t* b, uint8_t falls) {
                            const int64_t t = layout::unix_time(kind, b);
                            // Looks at the first record delivered, which has to be the oldest of
                            // those read: if it is no later than since, the rest of the day has
                            // been read.
                            if (first) reached = t <= since;
                            first = false;
                            const uint32_t interval = layout::interval(kind, b);
                            // An interval of 0 is left out because the rates below divide by it.
                            // The newest records may also lie after out.end when the caller gave
                            // an earlier one.
                            if (interval == 0 || t < since || t > out.end) return true;
                            for (unsigned g = 0; g < svc::port_groups(kind); g++) {
                                if (falls & (1u << g)) continue;  // a fall is no traffic
                                auto it = at.find({int(kind), s.port, g});
                                // A group missing from the map was not asked for, such as port 2
                                // when the chart is for port 1.
                                if (it == at.end()) continue;
                                const svc::Traffic tr = svc::group_traffic(kind, b, g);
                                SeriesPoint pt;
                                pt.start = t;
                                pt.intervals = 1;
                                pt.seconds = interval;
                                pt.forwarded = tr.forwarded;
                                pt.discarded = tr.discarded;
                                pt.bytes = bytes_forwarded(kind, b, g);
                                // One record is one interval, so its peak equals its average. Set
                                // all the same, because value_of and top_of read the peaks.
                                pt.peak_forwarded = double(tr.forwarded) / interval;
                                pt.peak_discarded = double(tr.discarded) / interval;
                                pt.peak_bytes = double(pt.bytes) / interval;
                                got.emplace_back(it->second, std::move(pt));
                            }
                            return true;
                        },
                        error))
                    return false;
                // The second test ends the loop for a log that is younger than the day, where no
                // record old enough will ever come.
                if (reached || want >= s.records) break;
                want *= 4;
            }
            for (auto& [port, pt] : got) out.ports[port].points.push_back(std::move(pt));
        }
        // draw_port and gap_of need rising times, which the order in the log does not promise when
        // the clock that stamped the records was set back.
        for (RangePort& p : out.ports)
            std::stable_sort(
                p.points.begin(), p.points.end(),
                [](const SeriesPoint& a, const SeriesPoint& b) { return a.start < b.start; });
        bool any = false;
        for (const RangePort& p : out.ports) any = any || !p.points.empty();
        if (!any) out.empty_why = "no record in this day";
        return true;
    }
    std::vector<svc::sqlite::HistoryStep> kept;
    if (!store.history(kept, error)) return false;
    out.step = step_for(ask.range, kept);
    // For these ranges 0 means that nothing fits, and the two messages tell a store without any
    // series from one whose series are kept too short a time.
    if (out.step == 0) {
        out.empty_why = kept.empty() ? "this database keeps no consolidated series"
                                     : std::string("no step the database keeps reaches back a ") +
                                           range_name(ask.range);
        return true;
    }
    // Steps whose middle falls in the range.
    const int64_t first = floor_div(since, out.step) * out.step;
    for (const Group& g : groups) {
        svc::sqlite::SeriesSelection sel;
        sel.kind = g.kind;
        sel.bridge = ask.bridge;
        sel.port = g.port;
        sel.group = g.group;
        sel.step = out.step;
        sel.since = first;
        sel.until = out.end;
        // The reference stays valid while the callback appends, because out.ports no longer grows
        // here. The key is present, since each group was entered above.
        RangePort& p = out.ports[at[{int(g.kind), g.port, g.group}]];
        if (!store.series(
                sel,
                [&](const SeriesPoint& pt) {
                    const double mid = double(pt.start) + out.step / 2.0;
                    // The lower test drops a step that lies mostly before the range; the upper one
                    // allows half a step more, so that the step holding the end stays in. With
                    // steps of 3600 and since at 10000, the step from 7200 has its middle at 9000
                    // and goes, the next at 12600 stays.
                    if (mid >= double(since) && mid <= double(out.end) + out.step / 2.0)
                        p.points.push_back(pt);
                    return true;
                },
                error))
            return false;
    }
    bool any = false;
    for (const RangePort& p : out.ports) any = any || !p.points.empty();
    if (!any) out.empty_why = std::string("no consolidated steps in this ") + range_name(ask.range);
    return true;
}

}  // namespace bp
