// The chart: built from stored record bytes, one series per port, the
// labels people read it by, clipping of the huge values that fallen
// counters give, and the errors of the plot command.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bridgeperf/plot.h"
#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/testing.h"
#include "tests/cli_support.h"
#include "tests/support.h"

namespace {

using bp::render_svg;
using svc::db::Kind;
using svc::db::Record;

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

// The d attribute of every series line, in order of drawing.
std::vector<std::string> SeriesPaths(const std::string& svg) {
    std::vector<std::string> out;
    const std::string tag = "<path d=\"";
    for (size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        size_t end = svg.find('"', at + tag.size());
        size_t close = svg.find('>', end);
        if (svg.substr(end, close - end).find("fill=\"none\"") != std::string::npos)
            out.push_back(svg.substr(at + tag.size(), end - at - tag.size()));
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
    std::vector<std::string> lines = SeriesPaths(svg);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& d : lines) {
        EXPECT_EQ(Count(d, "M"), 1u) << d;
        EXPECT_EQ(Count(d, "L"), 11u) << d;
    }
    EXPECT_EQ(svg.find("off the scale"), std::string::npos);
}

TEST_F(PlotTest, MissingRecordsBreakTheLineAndZeroIntervalsAreLeftOut) {
    std::vector<Record> recs = {
        TwoPort("BRG1", 900, 900, 9000, 9, 9000, 9),  TwoPort("BRG1", 1800, 900, 9000, 9, 9000, 9),
        TwoPort("BRG1", 1800, 0, 9000, 9, 9000, 9),    // no interval: nothing to divide by
        TwoPort("BRG1", 3600, 900, 9000, 9, 9000, 9),  // the record at 2700 is missing
        TwoPort("BRG1", 4500, 900, 9000, 9, 9000, 9),
    };
    std::string error;
    std::string svg = render_svg(recs, "BRG1", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_NE(svg.find("4 records"), std::string::npos);
    EXPECT_NE(svg.find("1 record with no interval left out"), std::string::npos);
    for (const std::string& d : SeriesPaths(svg)) {
        EXPECT_EQ(Count(d, "M"), 2u) << d;
        EXPECT_EQ(Count(d, "L"), 2u) << d;
    }
    // A longer interval that covers the gap joins it again.
    recs[3] = TwoPort("BRG1", 3600, 1800, 18000, 18, 18000, 18);
    svg = render_svg(recs, "BRG1", error);
    for (const std::string& d : SeriesPaths(svg)) EXPECT_EQ(Count(d, "M"), 1u) << d;
}

TEST_F(PlotTest, MultiportRecordsGiveOneSeriesPerAdapterAddress) {
    std::vector<Record> recs;
    const char* ports[] = {"400000C90001", "400000C90002", "400000C90003"};
    for (uint32_t i = 1; i <= 4; i++)
        for (const char* p : ports) recs.push_back(MultiPort("MPB", p, i * 600, 600, 60000, 60));
    std::string error;
    std::string svg = render_svg(recs, "MPB", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_NE(svg.find("multiport bridge, 3 ports, 12 records"), std::string::npos);
    for (const char* p : {">4000.00C9.0001<", ">4000.00C9.0002<", ">4000.00C9.0003<"})
        EXPECT_NE(svg.find(p), std::string::npos) << p;
    EXPECT_NE(svg.find(">segment 2C1<"), std::string::npos);
    std::vector<std::string> lines = SeriesPaths(svg);
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& d : lines) EXPECT_EQ(Count(d, "L"), 3u) << d;
    // 100 frames a second on every port: the scale's labels reach it.
    EXPECT_NE(svg.find(">100<"), std::string::npos);

    // A legend too long for the chart names the first 60 ports and counts the rest.
    recs.clear();
    for (int p = 0; p < 70; p++) {
        char id[16];
        std::snprintf(id, sizeof id, "4000000C%04X", p);
        recs.push_back(MultiPort("MPB", id, 600, 600, 600, 6));
    }
    svg = render_svg(recs, "MPB", error);
    EXPECT_NE(svg.find(">and 10 more<"), std::string::npos);
    EXPECT_NE(svg.find(">4000.000C.003B"), std::string::npos);
    EXPECT_EQ(svg.find(">4000.000C.003C"), std::string::npos);
}

TEST_F(PlotTest, HugeValuesFromFallenCountersAreClippedAndMarked) {
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 40; i++)
        recs.push_back(TwoPort("BRG1", i * 900, 900, 90000, 90, 90000, 90));
    // A restart: the library's difference of a counter that fell.
    recs[20] = TwoPort("BRG1", 21 * 900, 900, 4294000000u, 90, 90000, 90);
    std::string error;
    std::string svg = render_svg(recs, "BRG1", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_NE(svg.find("1 value off the scale, up to 4.77M/s"), std::string::npos);
    EXPECT_NE(svg.find("<title>4.77M/s at 15 Jun 1992 17:45</title>"), std::string::npos);
    EXPECT_EQ(svg.find(">5M<"), std::string::npos);  // the scale is that of the other values
    EXPECT_NE(svg.find(">100<"), std::string::npos);
    // The discards panel has no such value and is not marked.
    EXPECT_EQ(Count(svg, "off the scale"), 1u);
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
    EXPECT_EQ(SeriesPaths(text).size(), 4u);

    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG9", "--out", dir / "x.svg"}), 1);
    EXPECT_EQ(run({"plot", "--db", dir / "none.db", "--bridge", "BRG1", "--out", out}), 2);
    EXPECT_FALSE(fs::exists(dir / "none.db"));  // a missing database is not created
    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", dir / "no/such/x.svg"}), 2);
    EXPECT_NE(run({"plot", "--db", db, "--out", out}), 0);  // --bridge is required
    EXPECT_FALSE(fs::exists(dir / "x.svg"));
}

}  // namespace
