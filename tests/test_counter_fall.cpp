// The counter-fall rule at its limits, the directory's speeds it is applied
// with, and the store that decides it as it takes a record and keeps it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "services/counter_fall.h"
#include "services/directory.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/testing.h"
#include "tests/cli_support.h"

namespace {

using svc::db::Kind;
namespace layout = svc::layout;

// A record of kind whose interval is `interval` and whose field `name`
// holds value; every other counter 0.
std::vector<uint8_t> With(Kind kind, uint32_t interval, const char* name, double value) {
    std::vector<uint8_t> rec(layout::record_size(kind), 0);
    std::memcpy(rec.data() + layout::find(kind, "achBridgeName")->offset, "B1", 2);
    if (kind == Kind::MultiPort)
        std::memcpy(rec.data() + layout::find(kind, "achAdapAddr")->offset, "400000C90001", 12);
    auto put32 = [&](const layout::Field& f, uint32_t v) {
        for (int i = 0; i < 4; i++) rec[f.offset + i] = uint8_t(v >> (8 * i));
    };
    put32(*layout::find(kind, "lIntervalSeconds"), interval);
    const layout::Field& f = *layout::find(kind, name);
    if (f.type == layout::Type::F64)
        std::memcpy(rec.data() + f.offset, &value, 8);
    else
        put32(f, uint32_t(int64_t(value)));
    return rec;
}

// At 16 Mbit/s a port carries 2,000,000 shortest frames (21 bytes) or
// 42,000,000 bytes in 21 s; at 4 Mbit/s a quarter of that.
TEST(CounterFall, RuleAtItsLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Kind kind;
        uint32_t interval;
        const char* field;
        double value;
        uint16_t speed;
        uint8_t falls;  // bit 0 port 1 / the multiport port, bit 1 port 2
    } cases[] = {
        {Kind::TwoPort, 21, "lBcFramesFor1", 2000000, 16, 0},
        {Kind::TwoPort, 21, "lBcFramesFor1", 2000001, 16, 1},
        {Kind::TwoPort, 21, "lFramesNRFiltered2", 2000001, 16, 2},
        {Kind::TwoPort, 21, "dNonBcBytesFor1", 42000000, 16, 0},
        {Kind::TwoPort, 21, "dNonBcBytesFor1", 42000001, 16, 1},
        {Kind::TwoPort, 21, "dBytesDiscLinkErr2", nan, 16, 2},
        {Kind::TwoPort, 21, "lBcFramesFor1", 500000, 4, 0},
        {Kind::TwoPort, 21, "lBcFramesFor1", 500001, 4, 1},
        {Kind::TwoPort, 0, "lBcFramesFor1", 0, 16, 0},
        {Kind::TwoPort, 0, "lBcFramesFor1", 1, 16, 1},
        {Kind::TwoPort, 900, "lBcFramesFor2", 4294967040.0, 16, 2},  // a restart
        {Kind::MultiPort, 21, "lotherIn", 2000000, 16, 0},
        {Kind::MultiPort, 21, "lotherIn", 2000001, 16, 1},
        {Kind::MultiPort, 900, "lnbcFramesOut", -256, 16, 1},  // signed field, read unsigned
        {Kind::MultiPort, 21, "dnbcExplorerBytes", 42000001, 16, 1},
        {Kind::MultiPort, 21, "dnbcExplorerBytes", 42000000, 16, 0},
    };
    for (const Case& c : cases) {
        const auto rec = With(c.kind, c.interval, c.field, c.value);
        svc::falls::Speeds speeds;
        speeds.group[0] = speeds.group[1] = c.speed;
        EXPECT_EQ(svc::falls::record_falls(c.kind, rec.data(), speeds), c.falls)
            << c.field << " = " << c.value << " in " << c.interval << " s at " << c.speed;
    }
}

// The speeds come from the directory's ports: a two-port bridge's first and
// next port, a multiport port by its address; 16 for what it does not list.
TEST(CounterFall, DirectorySpeeds) {
    svc::reset_all();
    std::string error;
    ASSERT_TRUE(svc::dir::load_text(R"({"bridges": [
        {"handle": 1, "name": "TWO", "ports": [
            {"handle": 11, "address": "10005A000001", "media_speed": 4},
            {"handle": 12, "address": "10005A000002", "media_speed": 100}]},
        {"handle": 2, "name": "MP", "ports": [
            {"handle": 21, "address": "400000c90001", "media_speed": 4}]}]})",
                                    error))
        << error;
    auto speeds = [](Kind kind, const char* bridge, const char* port) {
        const auto s = svc::falls::directory_speeds(kind, bridge, port);
        return std::to_string(s.group[0]) + "/" + std::to_string(s.group[1]);
    };
    EXPECT_EQ(speeds(Kind::TwoPort, "TWO", ""), "4/100");
    EXPECT_EQ(speeds(Kind::MultiPort, "MP", "400000C90001"), "4/16");
    EXPECT_EQ(speeds(Kind::MultiPort, "MP", "400000C90002"), "16/16");
    EXPECT_EQ(speeds(Kind::TwoPort, "NONE", ""), "16/16");
    svc::reset_all();
}

// The store keeps the verdict that the record's maker hands it, decided at
// the maker's speeds, and gives it back on every read; its log's sums are
// what it was handed, whatever the bytes say.
TEST(CounterFall, StoreKeepsTheVerdictItIsHanded) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "perf.db";
    // 600000 frames in 21 s: traffic at 16 Mbit/s, a fall at 4.
    const auto rec = With(Kind::TwoPort, 21, "lBcFramesFor2", 600000);
    std::string error;
    {
        auto s = svc::sqlite::SqliteStore::open(path, error);
        ASSERT_TRUE(s) << error;
        ASSERT_EQ(
            s->add(Kind::TwoPort, rec.data(), svc::falls::judge(Kind::TwoPort, rec.data(), {})), 0);
        svc::falls::Speeds slow_port2;
        slow_port2.group[1] = 4;
        auto slow = rec;
        slow[1] = '2';  // bridge B2
        ASSERT_EQ(s->add(Kind::TwoPort, slow.data(),
                         svc::falls::judge(Kind::TwoPort, slow.data(), slow_port2)),
                  0);
        // A verdict the bytes would not give is stored all the same.
        auto odd = rec;
        odd[1] = '3';  // bridge B3
        svc::falls::Verdict handed;
        handed.falls = 1;
        handed.sums = {7, 5, 1};
        ASSERT_EQ(s->add(Kind::TwoPort, odd.data(), handed), 0);
        ASSERT_TRUE(s->commit(error)) << error;
    }
    auto r = svc::sqlite::SqliteStore::open(path, error, svc::sqlite::Mode::ReadOnly);
    ASSERT_TRUE(r) << error;
    std::vector<std::string> seen;
    ASSERT_TRUE(r->each(
        {},
        [&](const svc::db::Record& stored) {
            seen.push_back(stored.bridge + ":" + std::to_string(stored.falls));
            return true;
        },
        error));
    EXPECT_EQ(seen, (std::vector<std::string>{"B1:0", "B2:2", "B3:1"}));
    std::vector<svc::sqlite::SqliteStore::LogFigures> figures;
    ASSERT_TRUE(r->log_figures({}, figures, error)) << error;
    std::map<std::string, std::string> sums;
    for (const auto& f : figures)
        sums[f.bridge] = std::to_string(f.forwarded) + "/" + std::to_string(f.discarded) + "/" +
                         std::to_string(f.fallen);
    EXPECT_EQ(sums["B1"], "600000/0/0");
    EXPECT_EQ(sums["B2"], "0/0/1") << "the fallen group's frames are not traffic";
    EXPECT_EQ(sums["B3"], "7/5/1");
}

}  // namespace
