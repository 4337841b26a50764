// Decoding of multiport port counter reports through the host's vector parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "multiport/qavpnmp.h"
#include "services/heap.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

using svc::build::be;
using svc::build::Bytes;
using svc::build::group;
using svc::build::major;
using svc::build::vec;

// Counters are numbered 1 to 23 here, while the spec's counters array and MultiPortIsByteCounter
// count from 0. A double holds whole numbers exactly up to 2^53, so 48-bit totals can be compared
// for equality.
double Counter(const sMPPORTCOUNTERS& pc, int no) { return MultiPortCounter(pc, no); }

// Checks raw bytes, so text, integers, doubles and any padding are covered in one pass; pc has to
// be cleared with memset beforehand.
bool AllZero(const sMPPORTCOUNTERS& pc) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&pc);
    for (size_t i = 0; i < sizeof(pc); ++i)
        if (p[i] != 0) return false;
    return true;
}

// Feeds built reports to PnParseBridgePortCounterReport and checks pc. SetUp clears pc, and tests
// that decode several reports clear it again in between, so that a nonzero field comes from the
// current report and not from an earlier one.
class MultiportDecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        svc::reset_all();
        std::memset(&pc, 0, sizeof(pc));
    }
    void TearDown() override {
        held.Release();
        ExpectHeapClean();
        svc::heap::release_all();  // the quarantined blocks too: none outlives the run
    }

    uint8_t* Hold(const Bytes& report) { return held.Hold(report); }
    int32_t Decode(const Bytes& report) {
        return PnParseBridgePortCounterReport(Hold(report), &pc);
    }

    // The counters all differ, so swapped fields show up: index 0 holds 1000, index 1 holds 2001,
    // index 22 holds 23022. Index 3 is a byte counter and gets a value wider than 32 bits.
    static svc::build::MultiPortSpec FullSpec() {
        svc::build::MultiPortSpec m;
        m.port_id = {0x10, 0x00, 0x5A, 0x0C, 0xDE, 0xF1};
        m.segment = 0x0123;
        for (int i = 0; i < 23; ++i) m.counters[i] = 1000u * (i + 1) + i;
        m.counters[3] = 0x123456789ABCull;
        return m;
    }

    sMPPORTCOUNTERS pc;
    HeldReports held;
};

// The 23 counter subfields, keys 5E to 74 in record order, each fill their
// own field and no other: 4-byte frame counters, 6-byte byte counters.
TEST_F(MultiportDecodeTest, EachCounterKeyFillsItsOwnField) {
    for (int no = 1; no <= 23; ++no) {
        // Counter 1 gives key 0x5E, counter 4 gives 0x61, the first with six bytes, and counter 23
        // gives 0x74. The value 100 + no is different for each key, so a misplaced one is noticed.
        const uint8_t key = static_cast<uint8_t>(0x5E + no - 1);
        const unsigned width = MultiPortIsByteCounter(no - 1) ? 6 : 4;
        std::memset(&pc, 0, sizeof(pc));
        ASSERT_EQ(Decode(major(0x8520, {group(0x03, 1, {vec(key, be(100 + no, width))})})), 0)
            << no;
        for (int other = 1; other <= 23; ++other)
            EXPECT_EQ(Counter(pc, other), other == no ? 100.0 + no : 0.0)
                << "key " << int(key) << ", counter " << other;
    }
}

TEST_F(MultiportDecodeTest, FullReportDecodesEveryField) {
    svc::build::MultiPortSpec m = FullSpec();
    ASSERT_EQ(Decode(svc::build::multiport_report(m)), 0);
    // Text is taken by length, 12 and 3 characters, not up to a terminator. Each identifier byte
    // becomes two uppercase hex digits, so 0x0C gives 0C.
    EXPECT_EQ(std::string(pc.achPortId, 12), "10005A0CDEF1");
    EXPECT_EQ(std::string(pc.achSegNum, 3), "123");
    for (int no = 1; no <= 23; ++no)
        EXPECT_EQ(Counter(pc, no), static_cast<double>(m.counters[no - 1])) << no;
    // This is 0x123456789ABC, or 4660 * 2^32 + 1450744508; keeping just the low 32 bits would give
    // 1450744508.
    EXPECT_EQ(Val(pc.dbcExplorerBytes), 20015998343868.0);
}

TEST_F(MultiportDecodeTest, CounterEncodings) {
    // Values are big-endian and unsigned: 00 00 01 2C is 256 + 44 = 300, and FF FF FF FF is
    // 4294967295, not -1. In six bytes, 00 00 01 00 00 00 is 2^24 = 16777216, and six FF bytes are
    // 2^48 - 1.
    struct Case {
        uint8_t key;
        Bytes value;
        int no;
        double expected;
    } cases[] = {
        {0x5E, {0x00, 0x00, 0x01, 0x2C}, 1, 300.0},
        {0x74, {0xFF, 0xFF, 0xFF, 0xFF}, 23, 4294967295.0},
        {0x6A, {0x80, 0x00, 0x00, 0x01}, 13, 2147483649.0},
        {0x61, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 4, 16777216.0},
        {0x63, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 6, 281474976710655.0},
        {0x62, {0x00, 0x00, 0x01, 0x00, 0x00, 0x02}, 5, 16777218.0},
    };
    for (const Case& c : cases) {
        std::memset(&pc, 0, sizeof(pc));
        Bytes r = major(0x8520, {group(0x03, 1, {vec(c.key, c.value)})});
        ASSERT_EQ(Decode(r), 0) << int(c.key);
        for (int no = 1; no <= 23; ++no)
            EXPECT_EQ(Counter(pc, no), no == c.no ? c.expected : 0.0) << int(c.key) << " " << no;
    }
}

// The low 12 bits become three hex digits with leading zeros: 0xFABC loses its F and gives ABC,
// 0x00A1 gives 0A1. Segment 0 reads "000", unlike an absent segment, which leaves zero bytes in
// the field.
TEST_F(MultiportDecodeTest, SegmentKeepsLowThreeDigits) {
    struct Case {
        uint16_t segment;
        const char* text;
    } cases[] = {{0x0123, "123"}, {0xFABC, "ABC"}, {0x0000, "000"}, {0x00A1, "0A1"}};
    for (const Case& c : cases) {
        std::memset(&pc, 0, sizeof(pc));
        Bytes r = major(0x8520, {group(0x03, 1, {vec(0x05, be(c.segment, 2))})});
        ASSERT_EQ(Decode(r), 0);
        EXPECT_EQ(std::string(pc.achSegNum, 3), c.text);
        EXPECT_EQ(std::string(pc.achPortId, 12), std::string(12, '\0'));
    }
}

TEST_F(MultiportDecodeTest, AbsentSubfieldsLeaveZero) {
    svc::build::MultiPortSpec m = FullSpec();
    // No segment: everything else decoded.
    m.omit = {0x05};
    ASSERT_EQ(Decode(svc::build::multiport_report(m)), 0);
    EXPECT_EQ(std::string(pc.achSegNum, 3), std::string(3, '\0'));
    EXPECT_EQ(std::string(pc.achPortId, 12), "10005A0CDEF1");
    EXPECT_EQ(Val(pc.lotherIn), m.counters[22]);

    // Only the three byte counters.
    std::memset(&pc, 0, sizeof(pc));
    m.omit = {0x02, 0x05};
    // Keys 0x61 to 0x63 stay in the report; they are indices 3 to 5 of the counters array.
    for (uint8_t k = 0x5E; k <= 0x74; ++k)
        if (k < 0x61 || k > 0x63) m.omit.insert(k);
    ASSERT_EQ(Decode(svc::build::multiport_report(m)), 0);
    for (int no = 1; no <= 23; ++no)
        EXPECT_EQ(Counter(pc, no),
                  MultiPortIsByteCounter(no - 1) ? static_cast<double>(m.counters[no - 1]) : 0.0)
            << no;
    EXPECT_EQ(std::string(pc.achPortId, 12), std::string(12, '\0'));
    EXPECT_EQ(std::string(pc.achSegNum, 3), std::string(3, '\0'));

    // No port information subvector at all.
    std::memset(&pc, 0, sizeof(pc));
    EXPECT_EQ(Decode(major(0x8520, {vec(0x07, {1, 2, 3})})), 0);
    EXPECT_TRUE(AllZero(pc));
}

TEST_F(MultiportDecodeTest, AnyCodePointIsAccepted) {
    for (uint16_t key : {0x8520, 0x1234, 0x8509, 0x0000}) {
        svc::build::MultiPortSpec m = FullSpec();
        m.key = key;
        std::memset(&pc, 0, sizeof(pc));
        EXPECT_EQ(Decode(svc::build::multiport_report(m)), 0) << key;
        EXPECT_EQ(Val(pc.lbcExplorerOut), m.counters[0]) << key;
        // The parser leaves the code point in the global SubVectors table, high byte first: 0x8509
        // gives 0x85 and 0x09.
        EXPECT_EQ(SubVectors.svMajorVector[0], key >> 8);
        EXPECT_EQ(SubVectors.svMajorVector[1], key & 0xFF);
    }
}

TEST_F(MultiportDecodeTest, NoValueOfAnEarlierReportLeaks) {
    // The first report stays alive, so a stale pointer into it would read
    // its values rather than crash.
    svc::build::MultiPortSpec first = FullSpec();
    ASSERT_EQ(Decode(svc::build::multiport_report(first)), 0);

    // This report carries key 0x74 alone, since the loop stops before it. With pc cleared again,
    // an old value could get in only through something kept between the calls, such as the
    // SubVectors table.
    svc::build::MultiPortSpec second;
    second.counters[22] = 5;
    second.omit = {0x02, 0x05};
    for (uint8_t k = 0x5E; k < 0x74; ++k) second.omit.insert(k);
    std::memset(&pc, 0, sizeof(pc));
    ASSERT_EQ(Decode(svc::build::multiport_report(second)), 0);
    for (int no = 1; no <= 22; ++no) EXPECT_EQ(Counter(pc, no), 0.0) << no;
    EXPECT_EQ(Val(pc.lotherIn), 5u);
    EXPECT_EQ(std::string(pc.achPortId, 12), std::string(12, '\0'));
    EXPECT_EQ(std::string(pc.achSegNum, 3), std::string(3, '\0'));
}

TEST_F(MultiportDecodeTest, RefusedReportsDecodeNothing) {
    Bytes good = svc::build::multiport_report(FullSpec());
    Bytes overlong = good;
    overlong[4] = 0xFF;  // the port group claims more than the report holds
    Bytes leftover = good;
    leftover.push_back(0x01);  // a lone byte that is no whole header
    // The declared length, high byte first, is raised to take in the extra byte. Otherwise the
    // byte would lie past the declared end, where DeclaredLengthBoundsTheReport shows that it is
    // ignored.
    leftover[0] = static_cast<uint8_t>(leftover.size() >> 8);
    leftover[1] = static_cast<uint8_t>(leftover.size() & 0xFF);
    Bytes shortSubfield = major(0x8520, {group(0x03, 1, {Bytes{0x01, 0x5E}})});
    Bytes noPortNumber = major(0x8520, {vec(0x03, {0x00})});

    struct Case {
        const char* what;
        Bytes report;
    } cases[] = {
        {"subvector past the end", overlong},
        {"bytes left over", leftover},
        {"subfield length below 2", shortSubfield},
        {"port group without its port number", noPortNumber},
        {"declared length 3", Bytes{0x00, 0x03, 0x85}},
        {"declared length 2", Bytes{0x00, 0x02}},
        {"declared length 1", Bytes{0x00, 0x01}},
        {"declared length 0", Bytes{0x00, 0x00}},
    };
    for (const Case& c : cases) {
        std::memset(&pc, 0, sizeof(pc));
        EXPECT_EQ(Decode(c.report), 193) << c.what;
        // In the leftover case the port group itself is intact, so the zeros show that nothing
        // stays filled in when a later part of the report is bad.
        EXPECT_TRUE(AllZero(pc)) << c.what;
    }
}

TEST_F(MultiportDecodeTest, DeclaredLengthBoundsTheReport) {
    // The buffer goes on past the declared end with a port group of its own;
    // only the declared bytes are the report.
    Bytes r = major(0x8520, {vec(0x07, {1, 2, 3})});
    // major has already set the length without these bytes. Were they read, pc would get an
    // identifier and a first counter of 300.
    Bytes tail = group(0x03, 1, {vec(0x02, be(0x10005A0000ABull, 6)), vec(0x5E, be(300, 4))});
    r.insert(r.end(), tail.begin(), tail.end());
    ASSERT_EQ(Decode(r), 0);
    EXPECT_TRUE(AllZero(pc));
}

TEST_F(MultiportDecodeTest, ValuesPastTheReportEndCountAsAbsent) {
    // The last subfield of each report is shorter than the width read; the
    // buffer ends with the report, so an over-read would leave it.
    struct Case {
        const char* what;
        Bytes last;
    } cases[] = {
        {"frame counter of 2 bytes", vec(0x74, {0x01, 0x02})},
        {"byte counter of 4 bytes", vec(0x63, {0x01, 0x02, 0x03, 0x04})},
        {"port identifier of 3 bytes", vec(0x02, {0xAA, 0xBB, 0xCC})},
        {"segment of 1 byte", vec(0x05, {0x07})},
        {"counter with no value", vec(0x70, {})},
    };
    for (const Case& c : cases) {
        std::memset(&pc, 0, sizeof(pc));
        // The short subfield comes last, behind a whole counter of 300. The report is still
        // accepted: the 300 is kept, and the short value leaves its field at zero instead of
        // filling part of it.
        Bytes r = major(0x8520, {group(0x03, 1, {vec(0x5E, be(300, 4)), c.last})});
        EXPECT_EQ(Decode(r), 0) << c.what;
        sMPPORTCOUNTERS expected{};
        expected.lbcExplorerOut = 300;
        EXPECT_EQ(std::memcmp(&pc, &expected, sizeof(pc)), 0) << c.what;
    }
}

TEST_F(MultiportDecodeTest, NullArguments) {
    // Sentinels in the table show that the parser was not called.
    uint8_t sentinel = 0;
    SubVectors.pbPortId = &sentinel;
    SubVectors.svMajorVector[0] = 0x77;
    uint8_t* report = Hold(svc::build::multiport_report(FullSpec()));

    // With both arguments null the result is 263, so the missing report takes precedence; 7 is for
    // a missing output alone.
    EXPECT_EQ(PnParseBridgePortCounterReport(nullptr, nullptr), 263);
    EXPECT_EQ(PnParseBridgePortCounterReport(nullptr, &pc), 263);
    EXPECT_TRUE(AllZero(pc));
    EXPECT_EQ(PnParseBridgePortCounterReport(report, nullptr), 7);
    EXPECT_EQ(Val(SubVectors.pbPortId), &sentinel);
    EXPECT_EQ(SubVectors.svMajorVector[0], 0x77);
}

}  // namespace
