// Interval values of a multiport port report against its history node.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "multiport/qavpnmp.h"
#include "services/heap.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

// Totals of a decoded report, set counter by counter (1..23).
void SetCounter(sMPPORTCOUNTERS& pc, int no, double value) {
    // MP_COUNTERS expands SET once per counter in table order while i counts along, so just the
    // assignment whose turn equals no runs. A number outside 1 to 23 sets nothing.
    int i = 0;
#define SET(kind, name, entry, key) \
    if (++i == no) pc.name = static_cast<MP_TOTAL_##kind>(value);
    MP_COUNTERS(SET)
#undef SET
}

// Drives ComputeDeltasMp with the test in the handler's place: it sets the node's key, the
// record's sequence number and usRecCount itself. The 0xA5 fill of db makes unwritten bytes
// recognisable, and the links are patterns to compare, not to follow.
class MultiportDeltasTest : public ::testing::Test {
protected:
    void SetUp() override {
        svc::reset_all();
        std::memset(&node, 0, sizeof(node));
        node.pNext = reinterpret_cast<sMPPERFREPORTREC*>(0x1111);
        node.pPrev = reinterpret_cast<sMPPERFREPORTREC*>(0x2222);
        node.hBridge = 77;
        std::memcpy(node.achPortId, "10005A0000AB", 12);
        std::memcpy(node.achSegNum, "0A1", 3);
        std::memset(&pc, 0, sizeof(pc));
        std::memset(&db, 0xA5, sizeof(db));
        db.usSequenceNo = 42;
    }
    void TearDown() override { EXPECT_EQ(svc::heap::live_count(), 0u); }

    const uint8_t* DbBytes() const { return reinterpret_cast<const uint8_t*>(&db); }

    // Takes a first sample of `prev` at time t0, then computes the interval of
    // `cur` at t1; returns the result of the second call.
    uint16_t TwoSamples(const sMPPORTCOUNTERS& prev, uint32_t t0, const sMPPORTCOUNTERS& cur,
                        uint32_t t1) {
        EXPECT_EQ(ComputeDeltasMp(&node, prev, &db, t0), 0);
        // ComputeDeltasMp reads usRecCount but leaves it alone, so the node is marked as primed
        // here. A test that calls TwoSamples again must first set it back to 0.
        node.usRecCount = 1;
        return ComputeDeltasMp(&node, cur, &db, t1);
    }

    sMPPERFREPORTREC node;
    sMPPORTCOUNTERS pc;
    sMPPERFDBREC db;
};

TEST_F(MultiportDeltasTest, FirstSamplePrimesNodeAndLeavesRecord) {
    for (int no = 1; no <= 23; ++no) SetCounter(pc, no, 1000.0 * no);
    std::vector<uint8_t> before(DbBytes(), DbBytes() + sizeof(db));

    EXPECT_EQ(ComputeDeltasMp(&node, pc, &db, 5000), 0);

    EXPECT_EQ(std::vector<uint8_t>(DbBytes(), DbBytes() + sizeof(db)), before);
    EXPECT_EQ(Val(node.lSeconds), 5000u);
    EXPECT_EQ(Val(node.usSequenceNo), 42);
    EXPECT_EQ(Val(node.usRecCount), 0);
    for (int no = 1; no <= 23; ++no) EXPECT_EQ(MultiPortCounter(node, no), 1000.0 * no) << no;
    // Links, key and segment are the handler's.
    EXPECT_EQ(Val(node.pNext), reinterpret_cast<sMPPERFREPORTREC*>(0x1111));
    EXPECT_EQ(Val(node.pPrev), reinterpret_cast<sMPPERFREPORTREC*>(0x2222));
    EXPECT_EQ(Val(node.hBridge), 77u);
    EXPECT_EQ(std::memcmp(node.achPortId, "10005A0000AB", 12), 0);
    EXPECT_EQ(std::memcmp(node.achSegNum, "0A1", 3), 0);
}

TEST_F(MultiportDeltasTest, CounterDifferencesAndWraps) {
    // Differences are taken modulo 2^32 for frames and 2^48 for bytes. From 4294967290 to 5 that
    // is 11 frames, but 5 - 4294967290 + 2^48 = 281470681743371 bytes. A counter missing from a
    // report reads 0 and so looks like a wrap.
    struct Case {
        double prev, cur;
        uint32_t frames;  // expected 32-bit field, as unsigned
        double bytes;     // expected byte field
    } cases[] = {
        {1000, 1300, 300, 300.0},
        {4294967290.0, 5, 11, 281470681743371.0},  // frames wrap; bytes went down: 48-bit wrap
        {777, 777, 0, 0.0},
        {1000, 0, 4294966296u, 281474976709656.0},  // absent from this report
        {1000, 1500, 500, 500.0},
        {1500, 1000, 4294966796u, 281474976710156.0},
    };
    for (const Case& c : cases) {
        sMPPORTCOUNTERS prev{}, cur{};
        for (int no = 1; no <= 23; ++no) {
            SetCounter(prev, no, c.prev);
            SetCounter(cur, no, c.cur);
        }
        node.usRecCount = 0;
        ASSERT_EQ(TwoSamples(prev, 100, cur, 1000), 1);
        for (int i = 0; i < 23; ++i) {
            // Reading at the record offset instead of by member name also checks where each
            // counter lies.
            const uint8_t* p = DbBytes() + kMultiPortCounterAt[i];
            if (MultiPortIsByteCounter(i))
                EXPECT_EQ(GetDouble(p), c.bytes) << "counter " << i + 1 << " from " << c.prev;
            else
                EXPECT_EQ(GetLe32(p), c.frames) << "counter " << i + 1 << " from " << c.prev;
        }
    }
}

TEST_F(MultiportDeltasTest, ByteCounterWrapAt48Bits) {
    sMPPORTCOUNTERS prev{}, cur{};
    // 100 - 281474976710600 + 2^48 = 156. The second pair gives the largest possible difference,
    // 2^48 - 1, without a wrap.
    prev.dbcExplorerBytes = 281474976710600.0;
    cur.dbcExplorerBytes = 100.0;
    prev.dstExplorerBytes = 0.0;
    cur.dstExplorerBytes = 281474976710655.0;
    ASSERT_EQ(TwoSamples(prev, 0, cur, 900), 1);
    EXPECT_EQ(Val(db.dbcExplorerBytes), 156.0);
    EXPECT_EQ(Val(db.dstExplorerBytes), 281474976710655.0);
    EXPECT_EQ(Val(db.dnbcExplorerBytes), 0.0);
}

TEST_F(MultiportDeltasTest, TimesAndOnlyTheIntervalFieldsAreWritten) {
    sMPPORTCOUNTERS prev{}, cur{};
    ASSERT_EQ(TwoSamples(prev, 708697845u, cur, 708697845u + 900), 1);
    EXPECT_EQ(GetLe32(DbBytes() + 26), 900u);
    EXPECT_EQ(GetLe32(DbBytes() + 152), 708697845u + 900);
    EXPECT_EQ(Val(node.lSeconds), 708697845u + 900);
    // Identity fields and the sequence number are the handler's.
    for (size_t i = 0; i < 26; ++i) EXPECT_EQ(DbBytes()[i], 0xA5) << i;
    for (size_t i = 30; i < 46; ++i) EXPECT_EQ(DbBytes()[i], 0xA5) << i;
    EXPECT_EQ(Val(db.usSequenceNo), 42);
    EXPECT_EQ(Val(node.usRecCount), 1);  // read, never changed here
}

TEST_F(MultiportDeltasTest, ClockGoingBackGivesModularInterval) {
    sMPPORTCOUNTERS prev{}, cur{};
    ASSERT_EQ(TwoSamples(prev, 2000, cur, 1999), 1);
    // 1999 - 2000 is 2^32 - 1 when unsigned; further down, 4900 - 5000 gives 2^32 - 100 =
    // 4294967196.
    EXPECT_EQ(Val(db.lIntervalSeconds), -1);  // 4294967295 as a signed field
    EXPECT_EQ(GetLe32(DbBytes() + 26), 4294967295u);
    node.usRecCount = 0;
    ASSERT_EQ(TwoSamples(prev, 5000, cur, 4900), 1);
    EXPECT_EQ(GetLe32(DbBytes() + 26), 4294967196u);
}

TEST_F(MultiportDeltasTest, LargeFrameDifferenceReadsNegative) {
    sMPPORTCOUNTERS prev{}, cur{};
    // The record's frame fields are signed, so a difference of 2^31 reads as INT32_MIN, and 0 - 1
    // reads as -1.
    prev.lotherIn = 0;
    cur.lotherIn = 0x80000000u;
    prev.lbcExplorerOut = 1;
    cur.lbcExplorerOut = 0;
    ASSERT_EQ(TwoSamples(prev, 10, cur, 20), 1);
    EXPECT_EQ(Val(db.lotherIn), INT32_MIN);
    EXPECT_EQ(Val(db.lbcExplorerOut), -1);
}

TEST_F(MultiportDeltasTest, NodeCarriesSequenceNumberOfRecord) {
    sMPPORTCOUNTERS cur{};
    // usRecCount is set without a first sample, so the interval runs against the zeroed node. The
    // node takes the record's number even when it is lower: 9 becomes 3.
    node.usRecCount = 1;
    node.usSequenceNo = 9;
    db.usSequenceNo = 3;
    EXPECT_EQ(ComputeDeltasMp(&node, cur, &db, 1), 1);
    EXPECT_EQ(Val(node.usSequenceNo), 3);
}

}  // namespace
