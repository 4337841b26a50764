// Interval values of a two-port sample against the bridge's history node.
#include <gtest/gtest.h>

#include <cstring>

#include "services/heap.h"
#include "services/testing.h"
#include "tests/support.h"
#include "twoport/qavpnpfn.h"

namespace {

// The twenty counters, port 1 first: offset in the stored record, and
// whether the field is a double (else unsigned 32-bit).
struct Field {
    size_t offset;
    bool isDouble;
};
// Index i runs over both ports: i / 10 is the port and i % 10 the field, so i = 13 is field 3 of
// port 2. TwoPortIsByteCounter takes the field number alone, since the ports share one layout.
Field Counter(int i) { return {kTwoPortCounterAt[i / 10][i % 10], TwoPortIsByteCounter(i % 10)}; }

// The node holds the same counters, in the same order, behind lSeconds.
size_t NodeOffset(size_t recordOffset) {
    // The node must keep the spacing of the record: port 2's first counter lies 52 bytes behind
    // port 1's in both. Padding or a reordered field in either structure would send this to the
    // wrong place.
    return offsetof(sPERFMEMREC, lBcFramesFor1) + (recordOffset - kTwoPortCounterAt[0][0]);
}

uint8_t* RecBytes() { return reinterpret_cast<uint8_t*>(&PerformRec); }

// Copied byte by byte because the counters lie at odd offsets such as 37, where a direct store
// would be misaligned.
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutDouble(uint8_t* p, double v) { std::memcpy(p, &v, 8); }

class TwoPortDeltas : public ::testing::Test {
protected:
    void SetUp() override {
        svc::reset_all();
        std::memset(&PerformRec, 0, sizeof(PerformRec));
        std::memset(&node_, 0, sizeof(node_));
        node_.hBridge = 7;
    }
    void TearDown() override { EXPECT_EQ(svc::heap::live_count(), 0u); }

    // The node as holding a previous sample at time prevTime.
    void Prime(uint32_t prevTime) {
        // A non-zero count is what makes ComputeDeltas treat the node as holding totals; without
        // it the call would only take a baseline.
        node_.usRecCount = 1;
        node_.lSeconds = prevTime;
    }

    sPERFMEMREC node_;
};

TEST_F(TwoPortDeltas, FirstSampleBecomesTheBaseline) {
    sPERFMEMREC older{}, newer{};
    // The links point at two locals so that a copy of the sample spilling over the list pointers
    // would show. The node belongs to a list that ComputeDeltas must leave alone.
    node_.pNext = &older;
    node_.pPrev = &newer;
    for (int i = 0; i < 20; i++) {
        uint8_t* p = RecBytes() + Counter(i).offset;
        Counter(i).isDouble ? PutDouble(p, 1000.0 * (i + 1)) : PutU32(p, 100u * (i + 1));
    }
    PerformRec.usSequenceNo = 42;
    // The whole record is compared afterwards: a first sample keeps its totals, with time and
    // interval still 0.
    sPERFDBREC before = PerformRec;

    // The result 0 says that only a baseline was taken; 1 says that the record now holds
    // differences.
    EXPECT_EQ(ComputeDeltas(&node_, 5000), 0);

    EXPECT_EQ(std::memcmp(&PerformRec, &before, sizeof(PerformRec)), 0);
    EXPECT_EQ(Val(PerformRec.lTime), 0u);
    EXPECT_EQ(Val(PerformRec.lIntervalSeconds), 0u);
    EXPECT_EQ(node_.lSeconds, 5000u);
    EXPECT_EQ(node_.usSequenceNo, 42);
    EXPECT_EQ(node_.usRecCount, 0);  // the handler sets it
    EXPECT_EQ(node_.hBridge, 7u);
    EXPECT_EQ(node_.pNext, &older);
    EXPECT_EQ(node_.pPrev, &newer);
    const uint8_t* n = reinterpret_cast<const uint8_t*>(&node_);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        const uint8_t* p = n + NodeOffset(Counter(i).offset);
        if (Counter(i).isDouble)
            EXPECT_EQ(GetDouble(p), 1000.0 * (i + 1));
        else
            EXPECT_EQ(GetLe32(p), 100u * (i + 1));
    }
}

// Every one of the twenty fields is differenced against its own previous
// total, and the node takes the current totals.
TEST_F(TwoPortDeltas, EveryFieldAgainstItsOwnPrevious) {
    Prime(1000);
    uint8_t* n = reinterpret_cast<uint8_t*>(&node_);
    for (int i = 0; i < 20; i++) {
        uint8_t* cur = RecBytes() + Counter(i).offset;
        uint8_t* prev = n + NodeOffset(Counter(i).offset);
        if (Counter(i).isDouble) {
            PutDouble(prev, 1e6 * (i + 1));
            // Previous totals lie a million apart while the increase is only i + 1. Field 1 goes
            // from 2000000 to 2000002 and must give 2; set against the previous total of field 3
            // it would be far off.
            PutDouble(cur, 1e6 * (i + 1) + (i + 1));
        } else {
            PutU32(prev, 1000u * (i + 1));
            PutU32(cur, 1000u * (i + 1) + (i + 1));
        }
    }
    PerformRec.usSequenceNo = 9;

    EXPECT_EQ(ComputeDeltas(&node_, 1060), 1);

    EXPECT_EQ(Val(PerformRec.lIntervalSeconds), 60u);
    EXPECT_EQ(Val(PerformRec.lTime), 1060u);
    EXPECT_EQ(Val(PerformRec.usSequenceNo), 9);
    EXPECT_EQ(node_.lSeconds, 1060u);
    EXPECT_EQ(node_.usSequenceNo, 9);
    EXPECT_EQ(node_.usRecCount, 1);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        const uint8_t* cur = RecBytes() + Counter(i).offset;
        const uint8_t* prev = n + NodeOffset(Counter(i).offset);
        if (Counter(i).isDouble) {
            EXPECT_EQ(GetDouble(cur), i + 1.0);
            // The node must hold the new total here, not the difference, or the next interval
            // would be computed from a wrong base.
            EXPECT_EQ(GetDouble(prev), 1e6 * (i + 1) + (i + 1));
        } else {
            EXPECT_EQ(GetLe32(cur), static_cast<uint32_t>(i + 1));
            EXPECT_EQ(GetLe32(prev), 1000u * (i + 1) + (i + 1));
        }
    }
}

TEST_F(TwoPortDeltas, WrapRules) {
    // Frame counters wrap at 2^32 and byte counters at 2^48. From 4294967290 to 5 is 6 + 5 = 11;
    // from 281474976710000 to 100 is 656 + 100 = 756. A counter missing from a report arrives as 0
    // and is treated as a wrap too.
    struct {
        const char* name;
        bool isDouble;
        double previous, current, expected;
    } cases[] = {
        {"32-bit wrap", false, 4294967290.0, 5, 11},
        {"32-bit unchanged", false, 77, 77, 0},
        {"2-byte form wraps modulo 2^32", false, 65535, 0, 4294901761.0},
        {"32-bit counter gone from the report", false, 1000, 0, 4294966296.0},
        {"48-bit wrap", true, 281474976710000.0, 100.0, 756.0},
        {"48-bit unchanged", true, 5e12, 5e12, 0.0},
        {"48-bit counter gone from the report", true, 1000.0, 0.0, 281474976709656.0},
        {"48-bit from the top", true, 281474976710655.0, 0.0, 1.0},
        {"48-bit plain increase", true, 16777216.0, 16777218.0, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&PerformRec, 0, sizeof(PerformRec));
        Prime(0);
        // Port 2's copy of the field, to catch a port mix-up as well.
        if (c.isDouble) {
            node_.dNonBcBytesFor2 = c.previous;
            PerformRec.dNonBcBytesFor2 = c.current;
        } else {
            node_.lFramesDiscOther2 = static_cast<uint32_t>(c.previous);
            PerformRec.lFramesDiscOther2 = static_cast<uint32_t>(c.current);
        }
        ASSERT_EQ(ComputeDeltas(&node_, 10), 1);
        if (c.isDouble)
            EXPECT_EQ(Val(PerformRec.dNonBcBytesFor2), c.expected);
        else
            EXPECT_EQ(Val(PerformRec.lFramesDiscOther2), static_cast<uint32_t>(c.expected));
    }
}

TEST_F(TwoPortDeltas, IntervalModulo2To32) {
    // The subtraction is unsigned: 4 - 4294967290 gives 10 across the wrap, and a clock set back
    // by 100 seconds gives 2^32 - 100.
    struct {
        uint32_t previous, now, expected;
    } cases[] = {
        {708697845u, 708697945u, 100u},
        {708697845u, 708697745u, 4294967196u},  // the clock went back
        {4294967290u, 4u, 10u},
    };
    for (const auto& c : cases) {
        Prime(c.previous);
        ASSERT_EQ(ComputeDeltas(&node_, c.now), 1);
        EXPECT_EQ(Val(PerformRec.lIntervalSeconds), c.expected) << c.previous << " -> " << c.now;
        EXPECT_EQ(Val(PerformRec.lTime), c.now);
        EXPECT_EQ(node_.lSeconds, c.now);
    }
}

// Any non-zero record count means a previous sample is held.
TEST_F(TwoPortDeltas, AnyRecordCountHoldsASample) {
    // ComputeDeltas reads the count but does not change it, so the largest 16-bit value comes back
    // as it was.
    node_.usRecCount = 65535;
    node_.lSeconds = 100;
    node_.lBcFramesFor1 = 10;
    PerformRec.lBcFramesFor1 = 15;
    EXPECT_EQ(ComputeDeltas(&node_, 160), 1);
    EXPECT_EQ(Val(PerformRec.lBcFramesFor1), 5u);
    EXPECT_EQ(node_.usRecCount, 65535);
}

}  // namespace
