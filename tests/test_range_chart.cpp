// The range charts: which step each range is drawn from, the average line and
// the peak band read back from the SVG's coordinates against the values they
// stand for, bits and utilisation and their units, gaps, a chart that says
// why it is empty; and `plot --range` over a simulated LAN of 40 days, whose
// year chart has a point per day of the run on every port, its band at the
// highest rate of the records of each day, also where the circular log has
// overwritten them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bridgeperf/read/range_chart.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/traffic.h"
#include "tests/cli_support.h"

namespace {

using bp::ChartMetric;
using bp::ChartRange;
using bp::ChartSize;
using bp::RangeChart;
using bp::RangePort;
using svc::sqlite::HistoryStep;
using svc::sqlite::SeriesPoint;

constexpr int64_t kDay = 86400;

// A strip of the SVG: its place and scale, and the paths drawn in it.
struct Strip {
    std::string value;
    double left = 0, top = 0, width = 0, height = 0, vmax = 0, t0 = 0, t1 = 0;
    std::map<std::string, std::string> avg, band;  // by port: the path's d
    std::map<std::string, int> points;             // by port: data-points
    double y(double v) const { return top + height - std::min(v, vmax) / vmax * height; }
    double x(double t) const { return left + (t - t0) / (t1 - t0) * width; }
};

std::string attr(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return tag.substr(from, tag.find('"', from) - from);
}

std::vector<Strip> strips_of(const std::string& svg) {
    std::vector<Strip> out;
    for (size_t at = svg.find("<g class=\"strip\""); at != std::string::npos;
         at = svg.find("<g class=\"strip\"", at + 1)) {
        const std::string head = svg.substr(at, svg.find('>', at) - at);
        const std::string body = svg.substr(at, svg.find("</g>", at) - at);
        Strip s;
        s.value = attr(head, "data-value");
        s.left = std::stod(attr(head, "data-left"));
        s.top = std::stod(attr(head, "data-top"));
        s.width = std::stod(attr(head, "data-width"));
        s.height = std::stod(attr(head, "data-height"));
        s.vmax = std::stod(attr(head, "data-vmax"));
        s.t0 = std::stod(attr(head, "data-t0"));
        s.t1 = std::stod(attr(head, "data-t1"));
        for (const char* cls : {"avg", "band"})
            for (size_t p = body.find(std::string("<path class=\"") + cls + "\"");
                 p != std::string::npos;
                 p = body.find(std::string("<path class=\"") + cls + "\"", p + 1)) {
                const std::string tag = body.substr(p, body.find('>', p) - p);
                const std::string port = attr(tag, "data-port");
                if (std::string(cls) == "avg") {
                    s.avg[port] = attr(tag, "d");
                    s.points[port] = std::stoi(attr(tag, "data-points"));
                } else {
                    s.band[port] = attr(tag, "d");
                }
            }
        out.push_back(std::move(s));
    }
    return out;
}

// A path's runs ("M" to the next "M"), each a list of points ("h0" and "Z"
// left out).
using Run = std::vector<std::pair<double, double>>;
std::vector<Run> runs_of(const std::string& d) {
    std::vector<Run> runs;
    const char* p = d.c_str();
    while (*p) {
        if (*p == 'M') {
            runs.emplace_back();
            p++;
        } else if (*p == 'h') {
            std::strtod(p + 1, const_cast<char**>(&p));
        } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
            char* end;
            const double x = std::strtod(p, &end);
            if (*end != ',') break;
            const double y = std::strtod(end + 1, &end);
            if (runs.empty()) runs.emplace_back();
            runs.back().push_back({x, y});
            p = end;
        } else {
            p++;
        }
    }
    return runs;
}

SeriesPoint Step(int64_t start, uint64_t seconds, uint64_t fwd, uint64_t disc, uint64_t bytes,
                 double peak_fwd, double peak_disc, double peak_bytes) {
    SeriesPoint p;
    p.start = start;
    p.intervals = seconds / 900;
    p.seconds = seconds;
    p.forwarded = fwd;
    p.discarded = disc;
    p.bytes = bytes;
    p.peak_forwarded = peak_fwd;
    p.peak_discarded = peak_disc;
    p.peak_bytes = peak_bytes;
    return p;
}

// A year of day steps ending on day 800 since 1970: port 1 forwards
// 100 + day frames a second on average with a peak twice that, port 2
// half as much; both discard 1 a second with a peak of 5.
RangeChart YearOf(int days) {
    RangeChart c;
    c.bridge = "BRG";
    c.kind_text = "two-port bridge";
    c.range = ChartRange::Year;
    c.step = kDay;
    c.end = 800 * kDay;
    for (int port = 1; port <= 2; port++) {
        RangePort p;
        p.name = "port " + std::to_string(port);
        p.mbit = port == 1 ? 16 : 4;
        for (int d = 0; d < days; d++) {
            const double rate = (100.0 + d) / port;
            p.points.push_back(Step((800 - days + d) * kDay, kDay, uint64_t(rate * kDay), kDay,
                                    uint64_t(rate * kDay * 100), 2 * rate, 5, 2 * rate * 100));
        }
        c.ports.push_back(std::move(p));
    }
    return c;
}

TEST(RangeChart, EachRangeTakesTheFinestStepThatReachesBackOverIt) {
    const std::vector<HistoryStep> defaults = {
        {1800, 14 * kDay}, {7200, 62 * kDay}, {kDay, 800 * kDay}};
    const std::vector<HistoryStep> coarse = {{3600, 3 * kDay}, {21600, 400 * kDay}};
    struct Case {
        const std::vector<HistoryStep>* kept;
        ChartRange range;
        uint32_t step;
    } cases[] = {
        {&defaults, ChartRange::Day, 0},      {&defaults, ChartRange::Week, 1800},
        {&defaults, ChartRange::Month, 7200}, {&defaults, ChartRange::Year, 86400},
        {&coarse, ChartRange::Week, 21600},   {&coarse, ChartRange::Year, 21600},
    };
    for (const Case& k : cases)
        EXPECT_EQ(bp::step_for(k.range, *k.kept), k.step) << bp::range_name(k.range);
    // Nothing kept, or nothing kept long enough: no step.
    EXPECT_EQ(bp::step_for(ChartRange::Week, {}), 0u);
    EXPECT_EQ(bp::step_for(ChartRange::Year, {{1800, 14 * kDay}}), 0u);
}

// The line at each step's average, at the step's middle; the band from the
// peak down to the average.
TEST(RangeChart, LineAtTheAverageAndBandAtThePeakOfEachStep) {
    const RangeChart c = YearOf(40);
    ChartSize size;
    const std::string svg = bp::render_range_svg(c, ChartMetric::Frames, size);
    EXPECT_NE(svg.find("data-range=\"year\""), std::string::npos);
    EXPECT_NE(svg.find("data-step=\"86400\""), std::string::npos);
    const std::vector<Strip> strips = strips_of(svg);
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0].value, "forwarded");
    EXPECT_EQ(strips[1].value, "discarded");
    for (const Strip& st : strips)
        for (int port = 1; port <= 2; port++) {
            const std::string name = "port " + std::to_string(port);
            ASSERT_EQ(st.points.at(name), 40) << st.value;
            const auto line = runs_of(st.avg.at(name));
            ASSERT_EQ(line.size(), 1u);
            ASSERT_EQ(line[0].size(), 40u);
            const auto band = runs_of(st.band.at(name));
            ASSERT_EQ(band.size(), 1u);
            ASSERT_EQ(band[0].size(), 80u);  // the peaks, then the averages back
            for (int d = 0; d < 40; d++) {
                const double rate = (100.0 + d) / port;
                const double avg = st.value == "forwarded" ? rate : 1;
                const double peak = st.value == "forwarded" ? 2 * rate : 5;
                const double mid = double((760 + d) * kDay) + kDay / 2.0;
                EXPECT_NEAR(line[0][d].first, st.x(mid), 0.11);
                EXPECT_NEAR(line[0][d].second, st.y(avg), 0.11) << st.value << " day " << d;
                EXPECT_NEAR(band[0][d].second, st.y(peak), 0.11) << st.value << " day " << d;
                EXPECT_NEAR(band[0][79 - d].second, st.y(avg), 0.11);
            }
            // The scale reaches the highest peak.
            EXPECT_GE(st.vmax, st.value == "forwarded" ? 2 * 139.0 : 5.0);
        }
}

// Bits are bytes x 8 over the seconds; utilisation those bits against each
// port's own media speed, in percent.
TEST(RangeChart, BitsAndUtilisationWithTheirUnits) {
    const RangeChart c = YearOf(3);
    struct Case {
        ChartMetric metric;
        const char* value;
        const char* title;
        double port1, port2;  // the first day's average
    } cases[] = {
        {ChartMetric::Bits, "bits", "Bits forwarded per second", 100 * 100 * 8.0, 50 * 100 * 8.0},
        {ChartMetric::Utilisation, "utilisation", "Utilisation: bits forwarded, %",
         100 * 100 * 8.0 / 16e6 * 100, 50 * 100 * 8.0 / 4e6 * 100},
    };
    for (const Case& k : cases) {
        ChartSize size;
        const std::string svg = bp::render_range_svg(c, k.metric, size);
        EXPECT_NE(svg.find(k.title), std::string::npos) << k.value;
        EXPECT_NE(svg.find(std::string("data-metric=\"") + bp::metric_name(k.metric)),
                  std::string::npos);
        const std::vector<Strip> strips = strips_of(svg);
        ASSERT_EQ(strips.size(), 1u) << k.value;
        const Strip& st = strips[0];
        EXPECT_EQ(st.value, k.value);
        EXPECT_NEAR(runs_of(st.avg.at("port 1"))[0][0].second, st.y(k.port1), 0.11) << k.value;
        EXPECT_NEAR(runs_of(st.avg.at("port 2"))[0][0].second, st.y(k.port2), 0.11) << k.value;
        if (k.metric == ChartMetric::Utilisation) {
            // The scale's labels say percent.
            const size_t at = svg.find("%</text>");
            ASSERT_NE(at, std::string::npos) << k.value;
            EXPECT_TRUE(at > 0 && svg[at - 1] >= '0' && svg[at - 1] <= '9') << k.value;
        }
    }
}

TEST(RangeChart, MissingStepsBreakTheLineAndAnEmptyRangeSaysWhy) {
    RangeChart c = YearOf(10);
    for (RangePort& p : c.ports) p.points.erase(p.points.begin() + 4, p.points.begin() + 6);
    ChartSize size;
    const std::vector<Strip> strips = strips_of(bp::render_range_svg(c, ChartMetric::Frames, size));
    ASSERT_FALSE(strips.empty());
    EXPECT_EQ(runs_of(strips[0].avg.at("port 1")).size(), 2u);
    EXPECT_EQ(strips[0].points.at("port 1"), 8);

    RangeChart none;
    none.bridge = "OLD";
    none.range = ChartRange::Week;
    none.end = 800 * kDay;
    none.ports.push_back({"port 1", 16, {}});
    none.empty_why = "this database keeps no consolidated series";
    for (int width : {1200, 380}) {
        ChartSize s{width, 0};
        const std::string svg = bp::render_range_svg(none, ChartMetric::Frames, s);
        EXPECT_NE(svg.find("this database keeps no consolidated series"), std::string::npos);
        EXPECT_EQ(svg.find("class=\"avg\""), std::string::npos);
        EXPECT_GT(s.height, 0);
    }
}

// `plot --range` on a replay of 40 days.  BRIDGE01's log holds 1280 records
// (its limit): its year and month still reach back over the whole run.
class RangePlot : public SuiteFolder<RangePlot> {
protected:
    static void SetUpTestSuite() {
        SimulateAndReplay({"--twoport", "2", "--multiport", "1", "--ports", "2", "--hours", "960",
                           "--seed", "5", "--quiet"});
    }
    static std::string Plot(std::vector<std::string> args, int status = 0) {
        args.insert(args.begin(), {"plot", "--db", Db(), "--out", "-"});
        const Outcome r = Run(args);
        EXPECT_EQ(r.status, status) << r.err;
        return status == 0 ? r.out : r.err;
    }
};

// Each day step of the year chart: drawn where each day of the records is,
// its band at the highest per-second rate of one record of that day.
TEST_F(RangePlot, YearChartHasAPointPerDayWithItsBandAtTheDaysPeak) {
    std::string error;
    auto store = svc::sqlite::SqliteStore::open(Db(), error, svc::sqlite::Mode::ReadOnly);
    ASSERT_TRUE(store) << error;
    // Per day, the records' highest rate of port 1 of BRIDGE02 (a log that holds the whole run).
    std::map<int64_t, double> peak;
    svc::sqlite::Filter f;
    f.bridge = "BRIDGE02";
    ASSERT_TRUE(store->each_bytes(
        f,
        [&](svc::db::Kind kind, const uint8_t* b, uint8_t falls) {
            const uint32_t interval = svc::layout::interval(kind, b);
            if (interval == 0 || (falls & 1)) return true;
            const int64_t day = svc::layout::unix_time(kind, b) / kDay * kDay;
            const double rate = double(svc::group_traffic(kind, b, 0).forwarded) / interval;
            peak[day] = std::max(peak[day], rate);
            return true;
        },
        error))
        << error;
    ASSERT_GE(peak.size(), 40u);

    const std::string svg = Plot({"--bridge", "BRIDGE02", "--range", "year"});
    const std::vector<Strip> strips = strips_of(svg);
    ASSERT_EQ(strips.size(), 2u);
    const Strip& st = strips[0];
    for (const char* port : {"port 1", "port 2"}) EXPECT_EQ(st.points.at(port), int(peak.size()));
    // The newest day holds the run's last report alone: a dot of its own, after
    // a line and a band over the days before it.
    const auto band = runs_of(st.band.at("port 1"));
    const auto line = runs_of(st.avg.at("port 1"));
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(line[1].size(), 1u);
    EXPECT_NEAR(line[1][0].first, st.left + st.width, 0.11);  // its middle is past the end
    ASSERT_EQ(band.size(), 1u);
    ASSERT_EQ(band[0].size(), 2 * (peak.size() - 1));
    size_t i = 0;
    for (const auto& [day, top] : peak) {
        if (i + 1 == peak.size()) break;
        EXPECT_NEAR(band[0][i].first, st.x(double(day) + kDay / 2.0), 0.11);
        EXPECT_NEAR(band[0][i].second, st.y(top), 0.11) << "day " << day;
        i++;
    }

    // BRIDGE01's log is shorter than the run: its records hold some days, its
    // series all of them.
    std::vector<svc::sqlite::SqliteStore::LogState> states;
    ASSERT_TRUE(store->log_states(states, error)) << error;
    for (const auto& s : states)
        if (s.bridge == "BRIDGE01") {
            EXPECT_LT(s.records, 20 * 96u);
        }
    for (const Strip& s : strips_of(Plot({"--bridge", "BRIDGE01", "--range", "year"})))
        EXPECT_EQ(s.points.at("port 1"), int(peak.size()));
    for (const Strip& s : strips_of(Plot({"--bridge", "BRIDGE01", "--range", "month"})))
        EXPECT_GE(s.points.at("port 1"), 31 * 12 - 1);  // 2-hour steps over 31 days
}

// Each range from the steps it names: the week in 30 minutes, the month in 2
// hours, the day one point per record; one line per multiport port.
TEST_F(RangePlot, EachRangeFromItsStepsAndEachMetric) {
    struct Case {
        const char* range;
        const char* step;
        int points;  // at least, per port
    } cases[] = {{"day", "0", 95}, {"week", "1800", 7 * 48}, {"month", "7200", 31 * 12}};
    for (const Case& k : cases)
        for (const char* metric : {"frames", "bits", "utilisation"}) {
            const std::string svg =
                Plot({"--bridge", "MPBRG01", "--range", k.range, "--metric", metric});
            EXPECT_NE(svg.find(std::string("data-step=\"") + k.step + "\""), std::string::npos)
                << k.range;
            const auto strips = strips_of(svg);
            ASSERT_EQ(strips.size(), std::string(metric) == "frames" ? 2u : 1u);
            EXPECT_EQ(strips[0].points.size(), 2u) << k.range;  // the two ports
            for (const auto& [port, n] : strips[0].points) {
                EXPECT_GE(n, k.points) << k.range << " " << metric << " " << port;
                EXPECT_LE(n, k.points + 2) << k.range << " " << metric << " " << port;
            }
        }
    // One port alone, and --until: a week that ends 10 days before the newest report.
    const std::string one = Plot({"--bridge", "BRIDGE02", "--port", "2", "--range", "week",
                                  "--until", "1994-04-05 00:00:00"});
    const auto strips = strips_of(one);
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0].points.size(), 1u);
    EXPECT_EQ(strips[0].points.count("port 2"), 1u);
    EXPECT_NE(one.find("to 5 Apr 1994 00:00"), std::string::npos);
}

TEST_F(RangePlot, ErrorsNameTheirInput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--bridge", "NOSUCH", "--range", "week"}, 1, "NOSUCH"},
        {{"--bridge", "BRIDGE02", "--range", "decade"}, 2, "decade"},
        {{"--bridge", "BRIDGE02", "--metric", "watts"}, 2, "watts"},
        {{"--bridge", "BRIDGE02", "--range", "week", "--since", "1994-04-01 00:00:00"},
         2,
         "--since does not go with --range"},
    };
    for (const Case& k : cases) {
        const std::string err = Plot(k.args, k.status);
        EXPECT_NE(err.find(k.says), std::string::npos) << err;
    }
    // --metric alone is the day; without either the chart is the one of the records.
    EXPECT_NE(Plot({"--bridge", "BRIDGE02", "--metric", "bits"}).find("data-range=\"day\""),
              std::string::npos);
    EXPECT_NE(Plot({"--bridge", "BRIDGE02"}).find("BRIDGE02: traffic per port"), std::string::npos);
}

// A file written before the series were kept: the range chart says so.
TEST_F(RangePlot, AFileWithoutSeriesGivesAChartThatSaysSo) {
    const std::string fixture = std::string(PNPFN_SOURCE_DIR) + "/tests/fixtures/clock-ahead-v5.db";
    const std::string copy = P("v5.db");
    WriteFile(copy, ReadFile(fixture));
    std::string error;
    std::vector<svc::sqlite::SqliteStore::LogState> states;
    {
        auto store = svc::sqlite::SqliteStore::open(copy, error, svc::sqlite::Mode::ReadOnly);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->log_states(states, error)) << error;
    }
    ASSERT_FALSE(states.empty());
    const Outcome r =
        Run({"plot", "--db", copy, "--bridge", states[0].bridge, "--range", "year", "--out", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("keeps no consolidated series"), std::string::npos)
        << r.out.substr(0, 2000);
}

}  // namespace
