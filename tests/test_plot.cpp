// The chart: built from stored record bytes, one series per port, the
// labels people read it by, lines broken at missing reports and at counter
// falls, small panels for many ports, and the plot command: PNG, size, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridgeperf/read/plot.h"
#include "services/counter_fall.h"
#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/testing.h"
#include "tests/cli_support.h"
#include "tests/subcommand_support.h"
#include "tests/support.h"

namespace {

using bp::ChartSize;
using svc::db::Kind;
using svc::db::Record;

std::string render_svg(const std::vector<Record>& recs, const std::string& bridge,
                       std::string& error, ChartSize size = {}) {
    return bp::render_svg(recs, bridge, size, error);
}

constexpr uint32_t kBase = 708697845u;  // library seconds of 1992-06-15 12:30:45

// Record fields set by name, where the record layout puts them.
void Set(Record& r, const std::string& name, uint64_t v) {
    const svc::layout::Field* f = svc::layout::find(r.kind, name);
    ASSERT_NE(f, nullptr) << name;
    PutLe(r.bytes, f->offset, v, f->width);
}
void SetText(Record& r, const std::string& name, const std::string& s) {
    const svc::layout::Field* f = svc::layout::find(r.kind, name);
    ASSERT_NE(f, nullptr) << name;
    for (size_t i = 0; i < f->width; ++i)
        r.bytes[f->offset + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

Record Blank(Kind kind, const std::string& bridge, uint32_t at, uint32_t interval) {
    Record r;
    r.kind = kind;
    r.bridge = bridge;
    r.bytes.assign(svc::layout::record_size(kind), 0);
    SetText(r, "achBridgeName", bridge);
    Set(r, "lIntervalSeconds", interval);
    Set(r, kind == Kind::TwoPort ? "lTime" : "lLongSeconds", kBase + at);
    return r;
}

// A two-port record: frames forwarded split over broadcast and
// non-broadcast, discards over the four reasons, and as many frames
// filtered, which do not count as discards.
Record TwoPort(const std::string& bridge, uint32_t at, uint32_t interval, uint32_t fwd1,
               uint32_t disc1, uint32_t fwd2, uint32_t disc2) {
    Record r = Blank(Kind::TwoPort, bridge, at, interval);
    SetText(r, "achSegment1", "0A1");
    SetText(r, "achSegment2", "0B2");
    const uint32_t fwd[2] = {fwd1, fwd2}, disc[2] = {disc1, disc2};
    for (int p = 0; p < 2; p++) {
        const std::string n = std::to_string(p + 1);
        Set(r, "lBcFramesFor" + n, fwd[p] / 10);
        Set(r, "lNonBcFramesFor" + n, fwd[p] - fwd[p] / 10);
        PutDouble(r.bytes, svc::layout::find(r.kind, "dBcBytesFor" + n)->offset,
                  1e6);  // not charted
        const char* reasons[4] = {"lFramesDiscSegInOp", "lFramesNotRecCongest",
                                  "lFramesDiscLinkErr", "lFramesDiscOther"};
        for (size_t i = 0; i < 4; i++)
            Set(r, reasons[i] + n, disc[p] / 4 + (i == 0 ? disc[p] % 4 : 0));
        Set(r, "lFramesNRFiltered" + n, disc[p]);
    }
    return r;
}

Record MultiPort(const std::string& bridge, const std::string& port, uint32_t at, uint32_t interval,
                 uint32_t fwd, uint32_t disc) {
    Record r = Blank(Kind::MultiPort, bridge, at, interval);
    r.port = port;
    SetText(r, "achAdapAddr", port);
    SetText(r, "achSegment", "2C1");
    Set(r, "lbcExplorerOut", fwd / 4);
    Set(r, "lstExplorerOut", fwd / 4);
    Set(r, "lnbcFramesOut", fwd - 2 * (fwd / 4));
    Set(r, "ltargetInoperative", disc / 2);  // discarded out
    Set(r, "lotherIn", disc - disc / 2);     // discarded in
    Set(r, "ldiscardedFiltered", disc);      // filtered: not a discard
    Set(r, "lfilteredIn", disc);
    return r;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The runs of every series line, in order of drawing: each run the x,y
// points it joins.
using Run = std::vector<std::pair<double, double>>;
std::vector<std::vector<Run>> SeriesLines(const std::string& svg) {
    std::vector<std::vector<Run>> out;
    const std::string tag = "<path class=\"line\" d=\"";
    for (size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        const size_t begin = at + tag.size();
        std::string d = svg.substr(begin, svg.find('"', begin) - begin);
        std::vector<Run> runs;
        for (size_t m = d.find('M'); m != std::string::npos;) {
            const size_t next = d.find('M', m + 1);
            std::string run = d.substr(m + 1, next == std::string::npos ? next : next - m - 1);
            if (run.size() > 2 && run.substr(run.size() - 2) == "h0") run.resize(run.size() - 2);
            for (char& ch : run)
                if (ch == ',') ch = ' ';
            runs.emplace_back();
            std::istringstream in(run);
            for (double x, y; in >> x >> y;) runs.back().push_back({x, y});
            m = next;
        }
        out.push_back(runs);
    }
    return out;
}

// The crosses of counter falls: centre, colour and what each says.
struct Cross {
    double x, y;
    std::string colour, title;
};
std::vector<Cross> Crosses(const std::string& svg) {
    std::vector<Cross> out;
    const std::string tag = "<path class=\"fall\" d=\"M";
    for (size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        const size_t end = svg.find("</path>", at);
        const std::string e = svg.substr(at, end - at);
        double x0, y0, x1, y1;
        EXPECT_EQ(std::sscanf(e.c_str() + tag.size(), "%lf,%lf %lf,%lf", &x0, &y0, &x1, &y1), 4)
            << e;
        auto between = [&](const std::string& from, const std::string& to) {
            const size_t b = e.find(from) + from.size();
            return e.substr(b, e.find(to, b) - b);
        };
        out.push_back({(x0 + x1) / 2, (y0 + y1) / 2, between("stroke=\"", "\""),
                       between("<title>", "</title>")});
    }
    return out;
}

class PlotTest : public ::testing::Test {
protected:
    void SetUp() override { svc::reset_all(); }
};

TEST_F(PlotTest, TwoPortRecordsGiveTwoLinesPerPanelWithLabels) {
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 12; i++)  // three hours of quarter-hour intervals
        recs.push_back(TwoPort("BRG1", i * 900, 900, 90000 + i * 900, 900, 45000, 0));
    recs.push_back(TwoPort("OTHER", 900, 900, 1, 1, 1, 1));
    std::string error;
    std::string svg = render_svg(recs, "BRG1", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("BRG1: traffic per port"), std::string::npos);
    EXPECT_NE(
        svg.find(
            "two-port bridge, 2 ports, 12 records from 15 Jun 1992 12:45 to 15 Jun 1992 15:30"),
        std::string::npos);
    EXPECT_NE(svg.find("Frames forwarded per second"), std::string::npos);
    EXPECT_NE(svg.find("Frames discarded per second"), std::string::npos);
    // Legend: both ports with their segments.
    EXPECT_NE(svg.find(">port 1<"), std::string::npos);
    EXPECT_NE(svg.find(">port 2<"), std::string::npos);
    EXPECT_NE(svg.find(">segment 0A1<"), std::string::npos);
    EXPECT_NE(svg.find(">segment 0B2<"), std::string::npos);
    // Time axis: the hours in between, and the date.
    for (const char* label : {">13:00<", ">14:00<", ">15:00<", ">15 Jun 1992<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    // Value axis: port 1 forwards 101 to 112 frames a second, so the scale runs past 112.
    EXPECT_NE(svg.find(">100<"), std::string::npos);
    EXPECT_EQ(svg.find(">1k<"), std::string::npos);
    // Port 1 discards one frame a second, and filters as many, which do not count.
    EXPECT_NE(svg.find(">1.25<"), std::string::npos);
    EXPECT_EQ(svg.find(">2.5<"), std::string::npos);
    // Two ports, two panels; twelve points each, joined into one line.
    auto lines = SeriesLines(svg);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& runs : lines) {
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].size(), 12u);
    }
    EXPECT_EQ(svg.find("class=\"fall\""), std::string::npos);
}

// A gap is more than twice the log's median time between reports: one
// missing quarter-hour report is not one, two are.
TEST_F(PlotTest, MissingReportsBreakTheLineAndZeroIntervalsAreLeftOut) {
    auto at = [](std::vector<uint32_t> times) {
        std::vector<Record> recs;
        for (uint32_t t : times) recs.push_back(TwoPort("BRG1", t, 900, 9000, 9, 9000, 9));
        return recs;
    };
    struct Case {
        std::vector<uint32_t> times;
        size_t runs;
    } cases[] = {
        {{900, 1800, 2700, 3600, 4500}, 1},
        {{900, 1800, 3600, 4500, 5400}, 1},        // one report missing: twice the median
        {{900, 1800, 4500, 5400, 6300}, 2},        // two missing: a gap
        {{900, 1800, 4500, 5400, 8100, 9000}, 3},  // and another
    };
    std::string error;
    for (const Case& c : cases) {
        std::string svg = render_svg(at(c.times), "BRG1", error);
        ASSERT_FALSE(svg.empty()) << error;
        for (const auto& runs : SeriesLines(svg)) {
            ASSERT_EQ(runs.size(), c.runs) << c.times.size();
            // No segment crosses a gap: each run ends left of where the next begins.
            for (size_t i = 1; i < runs.size(); i++)
                EXPECT_LT(runs[i - 1].back().first, runs[i].front().first);
        }
    }
    std::vector<Record> recs = at({900, 1800, 4500, 5400});
    recs.insert(recs.begin() + 2, TwoPort("BRG1", 1800, 0, 9000, 9, 9000, 9));  // no interval
    std::string svg = render_svg(recs, "BRG1", error);
    EXPECT_NE(svg.find("4 records"), std::string::npos);
    EXPECT_NE(svg.find("1 record with no interval left out"), std::string::npos);
    // The report after the gap counts over all of it; reports are missing all the same.
    recs[3] = TwoPort("BRG1", 4500, 2700, 27000, 27, 27000, 27);
    svg = render_svg(recs, "BRG1", error);
    for (const auto& runs : SeriesLines(svg)) EXPECT_EQ(runs.size(), 2u);
}

TEST_F(PlotTest, MultiportPortsNamedAsStoredAndManyPortsGetSmallPanels) {
    std::vector<Record> recs;
    const char* ports[] = {"400000C90001", "400000C90002", "400000C90003"};
    for (uint32_t i = 1; i <= 4; i++)
        for (const char* p : ports) recs.push_back(MultiPort("MPB", p, i * 600, 600, 60000, 60));
    std::string error;
    std::string svg = render_svg(recs, "MPB", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_NE(svg.find("multiport bridge, 3 ports, 12 records"), std::string::npos);
    for (const char* p : ports) EXPECT_NE(svg.find(">" + std::string(p) + "<"), std::string::npos);
    EXPECT_NE(svg.find(">segment 2C1<"), std::string::npos);
    auto lines = SeriesLines(svg);
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& runs : lines) EXPECT_EQ(runs.at(0).size(), 4u);
    // 100 frames a second on every port: the scale's labels reach it.
    EXPECT_NE(svg.find(">100<"), std::string::npos);

    // 63 ports of a day of quarter hours: a small panel each, titled with
    // its address, the chart taller to fit them and a few hundred kB at most.
    recs.clear();
    for (uint32_t i = 1; i <= 96; i++)
        for (int p = 0; p < 63; p++) {
            char id[16];
            std::snprintf(id, sizeof id, "4000000C%04X", p);
            recs.push_back(MultiPort("MPB", id, i * 900, 900, 900 * (100 + p + i % 7), 90));
        }
    ChartSize size;
    svg = bp::render_svg(recs, "MPB", size, error);
    EXPECT_EQ(SeriesLines(svg).size(), 2u * 63);
    for (const char* p : {">4000000C0000 <", ">4000000C003E <"})
        EXPECT_NE(svg.find(p), std::string::npos) << p;
    EXPECT_GT(size.height, bp::kDefaultHeight);
    EXPECT_NE(svg.find("height=\"" + std::to_string(size.height) + "\""), std::string::npos);
    EXPECT_LT(svg.size(), 300'000u);
}

// The store's verdict is the one rule: a fallen port group breaks its line
// in both panels and is marked there with a cross that says what it is,
// whatever its value; it takes no part in the scale.  A huge value that is
// no fall is drawn to scale.
TEST_F(PlotTest, CounterFallsBreakTheLineAndAreMarked) {
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 40; i++)
        recs.push_back(TwoPort("BRG1", i * 900, 900, 90000, 90, 90000, 90));
    recs[20] = TwoPort("BRG1", 21 * 900, 900, 90000, 90, 4294000000u, 4294000000u);
    recs[20].falls = 2;  // port 2
    std::string error;
    std::string svg = render_svg(recs, "BRG1", error);
    ASSERT_FALSE(svg.empty()) << error;
    auto lines = SeriesLines(svg);  // forwarded port 1, port 2, discarded port 1, port 2
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i : {0u, 2u}) EXPECT_EQ(lines[i].size(), 1u);
    for (size_t i : {1u, 3u}) {
        ASSERT_EQ(lines[i].size(), 2u);
        EXPECT_EQ(lines[i][0].size(), 20u);
        EXPECT_EQ(lines[i][1].size(), 19u);
    }
    EXPECT_EQ(Count(svg, "<title>counter fall, port 2, 15 Jun 1992 17:45: " +
                             std::string(svc::falls::kMeaning) + "</title>"),
              2u);
    EXPECT_NE(svg.find("1 counter fall marked, not drawn"), std::string::npos);
    EXPECT_NE(svg.find(">100<"), std::string::npos);  // the scale is that of the other values
    EXPECT_EQ(svg.find(">5M<"), std::string::npos);

    recs[20].falls = 0;
    svg = render_svg(recs, "BRG1", error);
    EXPECT_EQ(svg.find("class=\"fall\""), std::string::npos);
    EXPECT_NE(svg.find(">5M<"), std::string::npos);
    for (const auto& runs : SeriesLines(svg)) EXPECT_EQ(runs.size(), 1u);

    // A multiport record's one group, and a fall as the first and last point.
    recs.clear();
    for (uint32_t i = 1; i <= 5; i++) {
        recs.push_back(MultiPort("MPB", "400000C90001", i * 900, 900, 9000, 9));
        recs.back().falls = i == 1 || i == 5;
    }
    svg = render_svg(recs, "MPB", error);
    for (const auto& runs : SeriesLines(svg)) {
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].size(), 3u);
    }
    EXPECT_EQ(Count(svg, "counter fall, 400000C90001, "), 4u);
}

// Every fall is a cross of its own in each panel, in its port's colour, titled
// with its port, time and what a fall is; falls at one time on two ports, and
// falls too close together to sit side by side, are stacked, never covering
// each other.  The legend counts each port's falls and says what they are.
TEST_F(PlotTest, EachFallIsACrossOfItsOwnInItsPortsColour) {
    const std::string colour[2] = {"#0072B2", "#E69F00"};  // ports 1 and 2
    struct Case {
        const char* what;
        uint32_t records, step;
        std::vector<std::pair<uint32_t, uint8_t>> falls;  // record index, falls bits
    } cases[] = {
        // BRIDGE02's day: seven falls over four times, three of them on both ports.
        {"a day", 96, 900, {{18, 3}, {44, 2}, {66, 3}, {71, 3}}},
        // Falls closer together than a cross is wide, on both ports at once.
        {"crowded", 400, 60, {{100, 3}, {101, 3}, {102, 3}, {103, 1}, {104, 2}, {105, 3}}},
    };
    for (const Case& c : cases) {
        std::vector<Record> recs;
        for (uint32_t i = 1; i <= c.records; i++)
            recs.push_back(TwoPort("BRG1", i * c.step, c.step, 9000 + i, 9, 4500, 9));
        size_t per_port[2] = {0, 0};
        for (const auto& [i, bits] : c.falls) {
            recs[i].falls = bits;
            for (int p = 0; p < 2; p++) per_port[p] += (bits >> p) & 1;
        }
        const size_t n = per_port[0] + per_port[1];
        std::string error;
        const std::string svg = render_svg(recs, "BRG1", error);
        ASSERT_FALSE(svg.empty()) << error;
        EXPECT_NE(svg.find(std::to_string(n) + " counter falls marked"), std::string::npos)
            << c.what;
        std::vector<Cross> marks, legend;
        for (const Cross& x : Crosses(svg))
            (x.title.find(" 1992 ") != std::string::npos ? marks : legend).push_back(x);
        // One per fall in each of the two panels.
        ASSERT_EQ(marks.size(), 2 * n) << c.what;
        size_t seen[2] = {0, 0};
        for (const Cross& x : marks) {
            const int p = x.title.rfind("counter fall, port 1, ", 0) == 0   ? 0
                          : x.title.rfind("counter fall, port 2, ", 0) == 0 ? 1
                                                                            : -1;
            ASSERT_GE(p, 0) << x.title;
            seen[p]++;
            EXPECT_EQ(x.colour, colour[p]) << x.title;
            EXPECT_NE(x.title.find(svc::falls::kMeaning), std::string::npos) << x.title;
        }
        EXPECT_EQ(seen[0], 2 * per_port[0]) << c.what;
        EXPECT_EQ(seen[1], 2 * per_port[1]) << c.what;
        // No cross covers another (a cross is 8 pixels wide and high).
        for (size_t i = 0; i < marks.size(); i++)
            for (size_t j = i + 1; j < marks.size(); j++)
                EXPECT_FALSE(std::fabs(marks[i].x - marks[j].x) < 8 &&
                             std::fabs(marks[i].y - marks[j].y) < 8)
                    << c.what << ": " << marks[i].title << " and " << marks[j].title;
        // The legend: each port's count beside a cross in its colour.
        ASSERT_EQ(legend.size(), 2u) << c.what;
        for (int p = 0; p < 2; p++) {
            EXPECT_EQ(legend[p].colour, colour[p]);
            EXPECT_NE(svg.find(">" + std::to_string(per_port[p]) + " counter falls<"),
                      std::string::npos)
                << c.what;
        }
        EXPECT_NE(svg.find(">Crosses: counter falls<"), std::string::npos);
        EXPECT_NE(svg.find(">the counter went back (a"), std::string::npos);
        EXPECT_EQ(svg.find("restart or wrap"), std::string::npos);
    }

    // Small panels (more ports than colours): each port's panel marks its
    // own falls in black, the key saying what a cross is.
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 8; i++)
        for (int p = 0; p < 7; p++) {
            char id[16];
            std::snprintf(id, sizeof id, "4000000C%04X", p);
            recs.push_back(MultiPort("MPB", id, i * 900, 900, 9000, 9));
            recs.back().falls = (i == 4 && p < 2) || (i == 6 && p == 5);
        }
    std::string error;
    const std::string svg = render_svg(recs, "MPB", error);
    ASSERT_FALSE(svg.empty()) << error;
    std::map<std::string, size_t> by_port;
    size_t key = 0;
    for (const Cross& x : Crosses(svg)) {
        EXPECT_EQ(x.colour, "#000000") << x.title;
        if (x.title.rfind("counter fall: the counter went back", 0) == 0) {
            key++;
            continue;
        }
        EXPECT_NE(x.title.find(svc::falls::kMeaning), std::string::npos) << x.title;
        by_port[x.title.substr(0, x.title.find(", 15 Jun"))]++;
    }
    EXPECT_EQ(key, 1u);
    EXPECT_EQ(by_port, (std::map<std::string, size_t>{{"counter fall, 4000000C0000", 2},
                                                      {"counter fall, 4000000C0001", 2},
                                                      {"counter fall, 4000000C0005", 2}}));
    EXPECT_EQ(svg.find("restart or wrap"), std::string::npos);
}

TEST_F(PlotTest, UnknownBridgeShortRecordsAndHostileNames) {
    std::vector<Record> recs = {TwoPort("BRG1", 900, 900, 1, 1, 1, 1),
                                MultiPort("MPB", "X", 900, 900, 1, 1)};
    std::string error;
    EXPECT_TRUE(render_svg(recs, "NOSUCH", error).empty());
    EXPECT_EQ(error, "no records of bridge \"NOSUCH\"; the records are of BRG1, MPB");
    EXPECT_TRUE(render_svg({}, "BRG1", error).empty());
    EXPECT_EQ(error, "no records of bridge \"BRG1\"");

    // Records too short for their kind are not read.
    Record cut = TwoPort("BRG2", 900, 900, 1, 1, 1, 1);
    cut.bytes.resize(100);
    EXPECT_TRUE(render_svg({cut}, "BRG2", error).empty());

    EXPECT_TRUE(render_svg({TwoPort("BRG1", 900, 0, 1, 1, 1, 1)}, "BRG1", error).empty());
    EXPECT_NE(error.find("interval of 0 seconds"), std::string::npos) << error;

    // Times at both ends of the library's seconds, and a one-second interval.
    std::string svg0 = render_svg({TwoPort("BRG1", 0u - kBase, 1, 4294967295u, 4294967295u, 0, 0),
                                   TwoPort("BRG1", 4294967295u - kBase, 1, 1, 1, 1, 1)},
                                  "BRG1", error);
    EXPECT_FALSE(svg0.empty()) << error;
    EXPECT_NE(svg0.find("from 31 Dec 1969 00:00"), std::string::npos);

    // Names and texts from the database are escaped.
    Record odd = MultiPort("<a&\"b>", "<p&q>", 900, 900, 10, 1);
    std::string svg =
        render_svg({odd, MultiPort("<a&\"b>", "<p&q>", 1800, 900, 10, 1)}, "<a&\"b>", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_EQ(svg.find("<a&"), std::string::npos);
    EXPECT_EQ(svg.find("<p&"), std::string::npos);
    EXPECT_NE(svg.find("&lt;a&amp;&quot;b&gt;: traffic per port"), std::string::npos);
}

// ---- the command --------------------------------------------------------------------

TEST_F(PlotTest, CommandWritesTheChartOrSaysWhatIsWrong) {
    namespace fs = std::filesystem;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string db = dir / "perf.db";
    {
        std::string error;
        auto store = svc::sqlite::SqliteStore::open(db, error);
        ASSERT_TRUE(store) << error;
        for (uint16_t i = 1; i <= 4; i++) {
            Record r = TwoPort("BRG1", i * 900u, 900, 9000, 9, 9000, 9);
            r.seq = i;
            Set(r, "usSequenceNo", i);
            ASSERT_EQ(store->add(r), 0);
        }
        ASSERT_TRUE(store->commit(error)) << error;
    }
    auto run = [](const std::vector<std::string>& args) {
        return RunSubcommand(bp::register_plot, args);
    };
    const std::string out = dir / "chart.svg";
    ASSERT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", out}), 0);
    const std::string text = ReadFile(out);
    EXPECT_NE(text.find("BRG1: traffic per port"), std::string::npos);
    EXPECT_EQ(SeriesLines(text).size(), 4u);
    EXPECT_NE(text.find("width=\"1200\" height=\"800\""), std::string::npos);

    // A name ending in .png gets a PNG of the size asked for (its IHDR chunk).
    struct Png {
        std::vector<std::string> size;
        uint32_t width, height;
    } pngs[] = {{{}, 1200, 800}, {{"--width", "600", "--height", "4000"}, 600, 4000}};
    for (const Png& p : pngs) {
        std::vector<std::string> args = {"plot",  "--db",           db, "--bridge", "BRG1",
                                         "--out", dir / "chart.PNG"};
        args.insert(args.end(), p.size.begin(), p.size.end());
        ASSERT_EQ(run(args), 0);
        const std::string png = ReadFile(dir / "chart.PNG");
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        auto be32 = [&](size_t at) {
            uint32_t v = 0;
            for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(png[at + i]);
            return v;
        };
        EXPECT_EQ(be32(16), p.width);
        EXPECT_EQ(be32(20), p.height);
    }
    // Sizes out of their ranges are refused with the range.
    for (const char* bad :
         {"--width=599", "--width=4001", "--height=399", "--height=4001", "--width=wide"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", dir / "x.svg", bad}), 2)
            << bad;
        const std::string err = testing::internal::GetCapturedStderr();
        if (std::string(bad) != "--width=wide") {
            EXPECT_NE(err.find(bad[2] == 'w' ? "600 to 4000" : "400 to 4000"), std::string::npos)
                << err;
        }
    }

    // Only the names of the two formats, in any case; nothing else is written.
    for (const char* name : {"chart.Svg", "chart.SVG"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", dir / name}), 0) << name;
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("wrote ", 0), 0u);
        EXPECT_EQ(ReadFile(dir / name).rfind("<svg", 0), 0u) << name;
        fs::remove(dir / name);
    }
    for (const char* name : {"x.jpg", "x", "x.svg.bak", "x.pdf", "svg", ".png.txt"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", dir / name}), 2) << name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("must end in .svg or .png"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    // --quiet: the chart and no line; an error is still said.
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", dir / "q.svg", "--quiet"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(SeriesLines(ReadFile(dir / "q.svg")).size(), 4u);
    fs::remove(dir / "q.svg");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG9", "--out", dir / "x.svg", "--quiet"}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BRG9"), std::string::npos);

    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG9", "--out", dir / "x.svg"}), 1);
    EXPECT_EQ(run({"plot", "--db", dir / "none.db", "--bridge", "BRG1", "--out", out}), 2);
    EXPECT_FALSE(fs::exists(dir / "none.db"));  // a missing database is not created
    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", dir / "no/such/x.svg"}), 2);
    EXPECT_NE(run({"plot", "--db", db, "--out", out}), 0);  // --bridge is required
    EXPECT_FALSE(fs::exists(dir / "x.svg"));
}

}  // namespace
