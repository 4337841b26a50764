// The LAN simulator: the same seed gives the same files, the files keep the
// directory and capture rules, the awkward habits it promises are really in
// the reports, and the reports go through the library as a host would
// replay them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridgeperf/commands/simulate.h"
#include "bridgeperf/run/report_time.h"
#include "host/pnpfn.h"
#include "multiport/qavpnmp.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/cli_support.h"
#include "tests/subcommand_support.h"

namespace {

using nlohmann::json;
using svc::build::Bytes;

struct Files {
    std::string directory, capture;
    sim::SimSummary summary;
};

Files Simulate(const sim::SimOptions& o) {
    Files f;
    std::string error;
    EXPECT_TRUE(sim::simulate_text(o, f.directory, f.capture, &f.summary, error)) << error;
    return f;
}

// One report line of the capture, decoded far enough to look at counters.
struct Report {
    size_t line;
    std::string time;
    uint32_t bridge;
    std::string kind;
    Bytes bytes;
    // Per port group (in report order): subfield key -> value bytes.
    std::vector<std::map<uint8_t, Bytes>> groups;
};

std::vector<std::map<uint8_t, Bytes>> Groups(const Bytes& r) {
    std::vector<std::map<uint8_t, Bytes>> out;
    size_t at = 4;
    while (at + 2 <= r.size()) {
        size_t len = r[at];
        if (len < 2 || at + len > r.size()) break;
        if (r[at + 1] == 0x03 && len >= 4) {
            std::map<uint8_t, Bytes> g;
            size_t f = at + 4;
            while (f + 2 <= at + len) {
                size_t fl = r[f];
                if (fl < 2 || f + fl > at + len) break;
                g[r[f + 1]] = Bytes(r.begin() + static_cast<long>(f) + 2,
                                    r.begin() + static_cast<long>(f + fl));
                f += fl;
            }
            out.push_back(g);
        }
        at += len;
    }
    return out;
}

uint64_t Be(const Bytes& b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}

std::vector<Report> Reports(const std::string& capture) {
    std::vector<Report> out;
    std::istringstream in(capture);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        n++;
        if (line.empty() || line[0] == '#') continue;
        json j = json::parse(line);
        Report r;
        r.line = n;
        r.time = j.at("time").get<std::string>();
        r.bridge = j.at("bridge").get<uint32_t>();
        r.kind = j.at("kind").get<std::string>();
        std::string error;
        EXPECT_TRUE(svc::hex::decode(j.at("report").get<std::string>(), r.bytes, error)) << error;
        r.groups = Groups(r.bytes);
        out.push_back(std::move(r));
    }
    return out;
}

const svc::dir::Bridge* ByName(const std::string& name) {
    for (const svc::dir::Bridge& b : svc::dir::bridges())
        if (b.name == name) return &b;
    return nullptr;
}

std::vector<const Report*> Of(const std::vector<Report>& all, uint32_t bridge) {
    std::vector<const Report*> out;
    for (const Report& r : all)
        if (r.bridge == bridge) out.push_back(&r);
    return out;
}

class SimulateTest : public ::testing::Test {
protected:
    void SetUp() override { svc::reset_all(); }
};

TEST_F(SimulateTest, SameSeedSameFilesOtherSeedOtherTraffic) {
    sim::SimOptions o;
    o.hours = 6;
    Files a = Simulate(o), b = Simulate(o);
    EXPECT_EQ(a.directory, b.directory);
    EXPECT_EQ(a.capture, b.capture);
    o.seed = 2;
    Files c = Simulate(o);
    EXPECT_EQ(a.directory, c.directory);  // the LAN is the same ...
    EXPECT_NE(a.capture, c.capture);      // ... its traffic is not
    EXPECT_EQ(a.summary.lines, c.summary.lines);
}

TEST_F(SimulateTest, FilesKeepTheDirectoryAndCaptureRules) {
    sim::SimOptions o;
    o.twoport = 5;
    o.multiport = 2;
    o.ports = 3;
    o.hours = 3;
    o.interval = 600;
    Files f = Simulate(o);
    std::string error;
    ASSERT_TRUE(svc::dir::load_text(f.directory, error)) << error;
    ASSERT_EQ(svc::dir::bridges().size(), 7u);

    std::map<uint32_t, const svc::dir::Bridge*> bridges;
    std::set<std::string> segments_seen;
    for (const svc::dir::Bridge& b : svc::dir::bridges()) bridges[b.handle] = &b;

    std::vector<Report> reports = Reports(f.capture);
    EXPECT_EQ(reports.size(), f.summary.lines);
    EXPECT_EQ(f.summary.twoport_reports + f.summary.multiport_reports, f.summary.lines);
    std::string last_time;
    std::map<std::pair<uint32_t, std::string>, size_t> per_port;
    for (const Report& r : reports) {
        SCOPED_TRACE("line " + std::to_string(r.line));
        // A time the replay takes, never earlier than the line before.
        sTIMESTAMP ts;
        EXPECT_TRUE(bp::parse_report_time(r.time, ts, error)) << error;
        EXPECT_GE(r.time, last_time);
        last_time = r.time;
        // The declared length is the number of bytes given.
        ASSERT_GE(r.bytes.size(), 4u);
        EXPECT_EQ(static_cast<size_t>(r.bytes[0] << 8 | r.bytes[1]), r.bytes.size());
        ASSERT_TRUE(bridges.count(r.bridge));
        const svc::dir::Bridge& b = *bridges[r.bridge];
        if (r.kind == "twoport") {
            EXPECT_EQ(Be({r.bytes[2], r.bytes[3]}), 0x8509u);
            ASSERT_EQ(b.ports.size(), 2u);
            ASSERT_EQ(r.groups.size(), 2u);
            // Each group names one of the bridge's ports by address and segment.
            for (const auto& g : r.groups) {
                bool matches = false;
                for (const svc::dir::Port& p : b.ports)
                    matches |= g.count(0x02) &&
                               g.at(0x02) == Bytes(p.address.begin(), p.address.end()) &&
                               g.count(0x05) && Be(g.at(0x05)) == p.segment;
                EXPECT_TRUE(matches);
            }
        } else {
            ASSERT_EQ(r.kind, "multiport");
            ASSERT_EQ(r.groups.size(), 1u);
            ASSERT_TRUE(r.groups[0].count(0x02));
            bool known = false;
            for (const svc::dir::Port& p : b.ports)
                known |= r.groups[0].at(0x02) == Bytes(p.address.begin(), p.address.end());
            EXPECT_TRUE(known);
            per_port[{r.bridge, svc::hex::encode(r.groups[0].at(0x02))}]++;
        }
    }
    EXPECT_EQ(per_port.size(), 2u * 3u);  // every port of every multiport bridge reports
}

// The habits the simulator promises, found in the reports themselves.
TEST_F(SimulateTest, ReportsCarryWrapsRestartOmissionsShortLogAndNoDeltasProduct) {
    sim::SimOptions o;  // defaults: 4 two-port bridges, 1 multiport bridge of 4 ports, a day
    Files f = Simulate(o);
    std::string error;
    ASSERT_TRUE(svc::dir::load_text(f.directory, error)) << error;
    std::vector<Report> reports = Reports(f.capture);
    const unsigned n = f.summary.reports_per_bridge;
    ASSERT_EQ(n, 97u);

    // Counters of a width that went from near their top to near zero,
    // followed by port address so that the order of groups does not matter.
    auto decreases = [&](uint32_t bridge, size_t width, uint64_t near_top, uint64_t small) {
        size_t wraps = 0;
        // The address as a string: GCC 12 warns (-Wstringop-overread) at -O3
        // about a map keyed by byte vectors.
        std::map<std::pair<std::string, uint8_t>, uint64_t> last;
        for (const Report* r : Of(reports, bridge))
            for (const auto& g : r->groups)
                for (const auto& [key, value] : g) {
                    if (key == 0x02 || key == 0x05 || value.size() != width) continue;
                    const Bytes& address = g.at(0x02);
                    auto k = std::make_pair(std::string(address.begin(), address.end()), key);
                    uint64_t v = Be(value);
                    if (last.count(k) && last[k] >= near_top && v < small) wraps++;
                    last[k] = v;
                }
        return wraps;
    };
    const uint32_t b1 = ByName("BRIDGE01")->handle, b2 = ByName("BRIDGE02")->handle,
                   b3 = ByName("BRIDGE03")->handle, mp = ByName("MPBRG01")->handle;
    EXPECT_GE(decreases(b1, 4, 0xF0000000u, 0x10000000u), 1u);              // 32-bit frames
    EXPECT_GE(decreases(b1, 6, 0xFF0000000000ull, 0x010000000000ull), 1u);  // 48-bit bytes
    EXPECT_GE(decreases(b2, 2, 0xE000u, 0x2000u), 1u);                      // 2-byte forms
    EXPECT_GE(decreases(mp, 4, 0xF0000000u, 0x10000000u), 1u);
    EXPECT_GE(decreases(mp, 6, 0xFF0000000000ull, 0x010000000000ull), 1u);

    // The restart: a gap in the bridge's reports, then every frame counter lower than before.
    std::vector<const Report*> r3 = Of(reports, b3);
    EXPECT_LT(r3.size(), n);
    size_t restarts = 0;
    for (size_t i = 1; i < r3.size(); i++) {
        bool all_lower = true;
        for (size_t g = 0; g < 2; g++)
            for (uint8_t key : {0x0B, 0x29})
                all_lower &= Be(r3[i]->groups[g].at(key)) < Be(r3[i - 1]->groups[g].at(key));
        restarts += all_lower;
    }
    EXPECT_EQ(restarts, 1u);
    for (const char* name : {"BRIDGE01", "BRIDGE02", "BRIDGE04"})
        EXPECT_EQ(Of(reports, ByName(name)->handle).size(), n) << name;

    // Subfields left out: a few reports lack a counter that the others carry.
    auto lacking = [&](uint32_t bridge) {
        std::map<uint8_t, size_t> have;
        std::vector<const Report*> rs = Of(reports, bridge);
        for (const Report* r : rs)
            for (const auto& [key, value] : r->groups[0]) have[key]++;
        size_t short_of = 0;
        for (const auto& [key, count] : have) short_of += count < rs.size() ? rs.size() - count : 0;
        return short_of;
    };
    EXPECT_GT(lacking(b2), 0u);
    EXPECT_LT(lacking(b2), 10u);
    EXPECT_EQ(lacking(b1), 0u);
    size_t mp_lacking = 0;
    for (const Report* r : Of(reports, mp)) mp_lacking += r->groups[0].count(0x05) == 0;
    EXPECT_GE(mp_lacking, 1u);

    // A log shorter than the run (the product whose reports need no deltas
    // shows in the records: see the replay below).
    size_t short_logs = 0;
    for (const svc::dir::Bridge& b : svc::dir::bridges()) short_logs += b.perform_log_limit < n - 1;
    EXPECT_EQ(short_logs, 1u);
}

// ---- through the library ------------------------------------------------------

// A field of a stored record as the interval arithmetic makes it: unsigned.
uint32_t Field(const svc::db::Record& r, const char* name) {
    const svc::layout::Field* f = svc::layout::find(r.kind, name);
    EXPECT_NE(f, nullptr) << name;
    return f ? static_cast<uint32_t>(svc::layout::integer(*f, r.bytes.data())) : 0;
}

class SimulateReplayTest : public SimulateTest {
protected:
    void TearDown() override {
        _PNPFNRESET();
        while (pHeadRec != nullptr) {
            sMPPERFREPORTREC* p = pHeadRec;
            pHeadRec = p->pNext;
            UTRELHEAP(p);
        }
        EXPECT_EQ(svc::heap::live_count(), 0u);
        svc::heap::release_all();
    }
};

TEST_F(SimulateReplayTest, EveryReportIsHandledAndTheHabitsShowInTheRecords) {
    pHeadRec = nullptr;
    sim::SimOptions o;
    Files f = Simulate(o);
    std::string error;
    ASSERT_TRUE(svc::dir::load_text(f.directory, error)) << error;
    std::map<int, size_t> results;
    for (const Report& r : Reports(f.capture)) {
        sTIMESTAMP ts;
        ASSERT_TRUE(bp::parse_report_time(r.time, ts, error)) << error;
        uint8_t* block = svc::heap::alloc_copy(r.bytes);
        int rc =
            r.kind == "twoport" ? _PNPFN(block, &r.bridge, &ts) : _PNPFNMP(block, &r.bridge, &ts);
        results[rc]++;
    }
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], f.summary.lines);

    // Per bridge: records held, and the largest frames forwarded per second.
    std::map<std::string, std::vector<svc::db::Record>> held;
    for (const svc::db::Record& r : svc::db::store()->all()) held[r.bridge].push_back(r);
    ASSERT_EQ(held.size(), 5u);
    auto peak = [&](const std::string& bridge) {
        double most = 0;
        static const std::vector<const char*> kTwoPortForwarded = {
            "lBcFramesFor1", "lNonBcFramesFor1", "lBcFramesFor2", "lNonBcFramesFor2"};
        static const std::vector<const char*> kMultiPortForwarded = {
            "lbcExplorerOut", "lstExplorerOut", "lnbcFramesOut"};
        for (const svc::db::Record& r : held[bridge]) {
            const uint32_t interval = Field(r, "lIntervalSeconds");
            EXPECT_GT(interval, 0u);
            for (const char* name :
                 r.kind == svc::db::Kind::TwoPort ? kTwoPortForwarded : kMultiPortForwarded)
                most = std::max(most, Field(r, name) / double(interval));
        }
        return most;
    };
    // The library takes the 32-bit and 48-bit wraps in its stride: rates stay
    // those of a token ring.  The restart does not pass unnoticed.
    EXPECT_LT(peak("BRIDGE01"), 5000);
    EXPECT_LT(peak("MPBRG01"), 5000);
    EXPECT_GT(peak("BRIDGE03"), 1e5);

    // The short log wraps its numbering and keeps only its limit of records.
    const svc::dir::Bridge* b1 = ByName("BRIDGE01");
    EXPECT_EQ(held["BRIDGE01"].size(), b1->perform_log_limit);
    EXPECT_EQ(held["BRIDGE02"].size(), f.summary.reports_per_bridge - 1);
    // One bridge, and only one, reports counts that need no deltas: it
    // stores its first report too, with 60 seconds.
    ASSERT_EQ(held["BRIDGE04"].size(), f.summary.reports_per_bridge);
    std::set<std::string> first_of_60;
    for (const auto& [bridge, records] : held)
        if (Field(records.front(), "lIntervalSeconds") == 60) first_of_60.insert(bridge);
    EXPECT_EQ(first_of_60, std::set<std::string>{"BRIDGE04"});
    EXPECT_LT(peak("BRIDGE04"), 5000);
    EXPECT_EQ(held["MPBRG01"].size(), 4 * (f.summary.reports_per_bridge - 1));
}

// ---- options ----------------------------------------------------------------------

TEST_F(SimulateTest, BadOptionsAreNamed) {
    struct Case {
        const char* what;
        void (*set)(sim::SimOptions&);
        const char* named;
    } cases[] = {
        {"too many two-port", [](sim::SimOptions& o) { o.twoport = 100; }, "--twoport"},
        {"too many multiport", [](sim::SimOptions& o) { o.multiport = 17; }, "--multiport"},
        {"one port", [](sim::SimOptions& o) { o.ports = 1; }, "--ports"},
        {"no bridge", [](sim::SimOptions& o) { o.twoport = o.multiport = 0; }, "no bridge"},
        {"interval too short", [](sim::SimOptions& o) { o.interval = 59; }, "--interval"},
        {"no hours", [](sim::SimOptions& o) { o.hours = 0; }, "--hours"},
        {"too few reports", [](sim::SimOptions& o) { o.hours = 0.5; }, "at least 4 reports"},
    };
    for (const Case& c : cases) {
        sim::SimOptions o;
        c.set(o);
        std::string error;
        EXPECT_FALSE(sim::check_options(o, error)) << c.what;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.what << ": " << error;
    }
}

TEST_F(SimulateTest, FewBridgesStillGetEveryHabitTheyCanHold) {
    for (unsigned twoport : {0u, 1u, 2u}) {
        sim::SimOptions o;
        o.twoport = twoport;
        o.hours = 2;
        o.interval = 600;
        Files f = Simulate(o);
        std::string error;
        ASSERT_TRUE(svc::dir::load_text(f.directory, error)) << error;
        size_t short_logs = 0;
        for (const svc::dir::Bridge& b : svc::dir::bridges())
            short_logs += b.perform_log_limit < f.summary.reports_per_bridge - 1;
        EXPECT_EQ(short_logs, 1u) << twoport;
    }
}

TEST_F(SimulateTest, CommandWritesBothFilesAndRefusesBadOptions) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto run = [](const std::vector<std::string>& args) {
        return RunSubcommand(bp::register_simulate, args);
    };
    EXPECT_EQ(run({"simulate", "--out", dir / "lan", "--hours", "2", "--seed", "7"}), 0);
    sim::SimOptions o;
    o.hours = 2;
    o.seed = 7;
    Files f = Simulate(o);
    EXPECT_EQ(ReadFile(dir / "lan/directory.json"), f.directory);
    EXPECT_EQ(ReadFile(dir / "lan/capture.jsonl"), f.capture);

    EXPECT_NE(run({"simulate", "--out", dir / "x", "--interval", "10"}), 0);
    EXPECT_NE(run({"simulate", "--out", dir / "x", "--multiport", "0", "--ports", "3"}), 0);
    EXPECT_NE(run({"simulate"}), 0);  // --out is required
    EXPECT_FALSE(std::filesystem::exists(dir / "x/capture.jsonl"));
    // A file where the directory should be.
    WriteFile(dir / "file", "x");
    EXPECT_EQ(run({"simulate", "--out", dir / "file"}), 2);
}

}  // namespace

namespace {

// The size said before a run, which decides whether it needs --force, is
// within a few percent of what the run writes, for LANs of either kind.
TEST_F(SimulateTest, EstimateIsCloseToTheBytesWritten) {
    struct Shape {
        unsigned twoport, multiport, ports, interval;
        double hours;
    };
    for (const Shape& c : {Shape{4, 1, 4, 900, 24}, Shape{0, 3, 63, 60, 2}, Shape{99, 0, 4, 60, 1},
                           Shape{2, 16, 2, 3600, 200}}) {
        sim::SimOptions o;
        o.twoport = c.twoport;
        o.multiport = c.multiport;
        o.ports = c.ports;
        o.interval = c.interval;
        o.hours = c.hours;
        Files f = Simulate(o);
        const double written = double(f.directory.size() + f.capture.size());
        const double estimate = double(sim::estimate_bytes(o));
        EXPECT_NEAR(estimate / written, 1.0, 0.05) << c.twoport << " " << c.multiport;
    }
}

}  // namespace
