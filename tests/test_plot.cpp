// The chart: built from stored record bytes, one series per port, the
// labels people read it by, clipping of the huge values that fallen
// counters give, and the errors of the plot command.
#include <gtest/gtest.h>


#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridgeperf/plot.h"
#include "services/perfdb.h"
#include "services/sqlite/sqlite_store.h"
#include "services/testing.h"
#include "tests/cli_support.h"

namespace {

using svc::db::Kind;
using svc::db::Record;
using bp::register_plot;
using bp::render_svg;

constexpr uint32_t kBase = 708697845u;  // library seconds of 1992-06-15 12:30:45

void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(std::vector<uint8_t>& b, size_t at, const std::string& s, size_t width)
{
    for (size_t i = 0; i < width; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

// A two-port record: frames forwarded split over broadcast and
// non-broadcast, discards over the four reasons, and as many frames
// filtered, which do not count as discards.
Record TwoPort(const std::string& bridge, uint32_t at, uint32_t interval, uint32_t fwd1, uint32_t disc1,
               uint32_t fwd2, uint32_t disc2)
{
    Record r;
    r.kind = Kind::TwoPort;
    r.bridge = bridge;
    r.bytes.assign(svc::db::kTwoPortRecordSize, 0);
    PutText(r.bytes, 0, bridge, 8);
    PutLe(r.bytes, 26, interval, 4);
    PutText(r.bytes, 30, "0A1", 3);
    PutText(r.bytes, 33, "0B2", 3);
    const uint32_t fwd[2] = {fwd1, fwd2}, disc[2] = {disc1, disc2};
    for (int p = 0; p < 2; p++) {
        const size_t o = p == 0 ? 0 : 52;
        PutLe(r.bytes, 37 + o, fwd[p] / 10, 4);
        PutLe(r.bytes, 49 + o, fwd[p] - fwd[p] / 10, 4);
        uint64_t one;
        const double bytes = 1e6;
        std::memcpy(&one, &bytes, 8);
        PutLe(r.bytes, 41 + o, one, 8);  // byte counters: not charted
        const size_t reasons[4] = {61, 65, 69, 81};
        for (size_t i = 0; i < 4; i++) PutLe(r.bytes, reasons[i] + o, disc[p] / 4 + (i == 0 ? disc[p] % 4 : 0), 4);
        PutLe(r.bytes, 85 + o, disc[p], 4);
    }
    PutLe(r.bytes, 143, kBase + at, 4);
    return r;
}

Record MultiPort(const std::string& bridge, const std::string& port, uint32_t at, uint32_t interval, uint32_t fwd,
                 uint32_t disc)
{
    Record r;
    r.kind = Kind::MultiPort;
    r.bridge = bridge;
    r.port = port;
    r.bytes.assign(svc::db::kMultiPortRecordSize, 0);
    PutText(r.bytes, 0, bridge, 8);
    PutLe(r.bytes, 26, interval, 4);
    PutText(r.bytes, 30, port, 12);
    PutText(r.bytes, 42, "2C1", 3);
    PutLe(r.bytes, 46, fwd / 4, 4);
    PutLe(r.bytes, 50, fwd / 4, 4);
    PutLe(r.bytes, 54, fwd - 2 * (fwd / 4), 4);
    PutLe(r.bytes, 86, disc / 2, 4);          // discarded out, target inoperative
    PutLe(r.bytes, 146, disc - disc / 2, 4);  // discarded in, other
    PutLe(r.bytes, 82, disc, 4);              // filtered: not a discard
    PutLe(r.bytes, 118, disc, 4);
    PutLe(r.bytes, 152, kBase + at, 4);
    return r;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The d attribute of every series line, in order of drawing.
std::vector<std::string> Lines(const std::string& svg)
{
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

TEST_F(PlotTest, TwoPortRecordsGiveTwoLinesPerPanelWithLabels)
{
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 12; i++)  // three hours of quarter-hour intervals
        recs.push_back(TwoPort("BRG1", i * 900, 900, 90000 + i * 900, 900, 45000, 0));
    recs.push_back(TwoPort("OTHER", 900, 900, 1, 1, 1, 1));
    std::string error;
    std::string svg = render_svg(recs, "BRG1", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("BRG1: traffic per port"), std::string::npos);
    EXPECT_NE(svg.find("two-port bridge, 2 ports, 12 records from 15 Jun 1992 12:45 to 15 Jun 1992 15:30"),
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
    std::vector<std::string> lines = Lines(svg);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& d : lines) {
        EXPECT_EQ(Count(d, "M"), 1u) << d;
        EXPECT_EQ(Count(d, "L"), 11u) << d;
    }
    EXPECT_EQ(svg.find("off the scale"), std::string::npos);
}

TEST_F(PlotTest, MissingRecordsBreakTheLineAndZeroIntervalsAreLeftOut)
{
    std::vector<Record> recs = {
        TwoPort("BRG1", 900, 900, 9000, 9, 9000, 9),
        TwoPort("BRG1", 1800, 900, 9000, 9, 9000, 9),
        TwoPort("BRG1", 1800, 0, 9000, 9, 9000, 9),  // no interval: nothing to divide by
        TwoPort("BRG1", 3600, 900, 9000, 9, 9000, 9),  // the record at 2700 is missing
        TwoPort("BRG1", 4500, 900, 9000, 9, 9000, 9),
    };
    std::string error;
    std::string svg = render_svg(recs, "BRG1", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_NE(svg.find("4 records"), std::string::npos);
    EXPECT_NE(svg.find("1 record with no interval left out"), std::string::npos);
    for (const std::string& d : Lines(svg)) {
        EXPECT_EQ(Count(d, "M"), 2u) << d;
        EXPECT_EQ(Count(d, "L"), 2u) << d;
    }
    // A longer interval that covers the gap joins it again.
    recs[3] = TwoPort("BRG1", 3600, 1800, 18000, 18, 18000, 18);
    svg = render_svg(recs, "BRG1", error);
    for (const std::string& d : Lines(svg)) EXPECT_EQ(Count(d, "M"), 1u) << d;
}

TEST_F(PlotTest, MultiportRecordsGiveOneSeriesPerAdapterAddress)
{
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
    std::vector<std::string> lines = Lines(svg);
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

TEST_F(PlotTest, HugeValuesFromFallenCountersAreClippedAndMarked)
{
    std::vector<Record> recs;
    for (uint32_t i = 1; i <= 40; i++) recs.push_back(TwoPort("BRG1", i * 900, 900, 90000, 90, 90000, 90));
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

TEST_F(PlotTest, UnknownBridgeShortRecordsAndHostileNames)
{
    std::vector<Record> recs = {TwoPort("BRG1", 900, 900, 1, 1, 1, 1), MultiPort("MPB", "X", 900, 900, 1, 1)};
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
    std::string svg = render_svg({odd, MultiPort("<a&\"b>", "<p&q>", 1800, 900, 10, 1)}, "<a&\"b>", error);
    ASSERT_FALSE(svg.empty()) << error;
    EXPECT_EQ(svg.find("<a&"), std::string::npos);
    EXPECT_EQ(svg.find("<p&"), std::string::npos);
    EXPECT_NE(svg.find("&lt;a&amp;&quot;b&gt;: traffic per port"), std::string::npos);
}

// ---- the command --------------------------------------------------------------------

TEST_F(PlotTest, CommandWritesTheChartOrSaysWhatIsWrong)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pnpfn_plot_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string db = (dir / "perf.db").string();
    {
        std::string error;
        auto store = svc::sqlite::SqliteStore::open(db, error);
        ASSERT_TRUE(store) << error;
        for (uint16_t i = 1; i <= 4; i++) {
            Record r = TwoPort("BRG1", i * 900u, 900, 9000, 9, 9000, 9);
            r.seq = i;
            PutLe(r.bytes, 141, i, 2);
            ASSERT_EQ(store->add(r), 0);
        }
        ASSERT_TRUE(store->commit(error)) << error;
    }
    auto run = [](const std::vector<std::string>& args) { return RunSubcommand(register_plot, args); };
    const std::string out = (dir / "chart.svg").string();
    ASSERT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", out}), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("BRG1: traffic per port"), std::string::npos);
    EXPECT_EQ(Lines(text.str()).size(), 4u);

    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG9", "--out", (dir / "x.svg").string()}), 1);
    EXPECT_EQ(run({"plot", "--db", (dir / "none.db").string(), "--bridge", "BRG1", "--out", out}), 2);
    EXPECT_FALSE(fs::exists(dir / "none.db"));  // a missing database is not created
    EXPECT_EQ(run({"plot", "--db", db, "--bridge", "BRG1", "--out", (dir / "no" / "such" / "x.svg").string()}), 2);
    EXPECT_NE(run({"plot", "--db", db, "--out", out}), 0);  // --bridge is required
    EXPECT_FALSE(fs::exists(dir / "x.svg"));
    fs::remove_all(dir);
}

}  // namespace
