// Decoding of two-port counter reports: the parse of one port group through
// the host's vector parser, and the counter rules of the copy steps.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "services/heap.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/support.h"
#include "twoport/qavpnpfn.h"

namespace {

using svc::build::be;
using svc::build::Bytes;
using svc::build::group;
using svc::build::major;
using svc::build::vec;

const Bytes kAddress = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x01};

class TwoPortDecode : public ::testing::Test {
protected:
    void SetUp() override {
        svc::reset_all();
        std::memset(&PerformRec, 0, sizeof(PerformRec));
    }
    void TearDown() override {
        held_.Release();
        ExpectHeapClean();
    }

    uint8_t* Hold(const Bytes& report) { return held_.Hold(report); }

    // A report whose first port group holds the identity subfields and then
    // the given counter subfields.
    uint8_t* OneGroup(const std::vector<Bytes>& counters, uint16_t key = 0x8509) {
        std::vector<Bytes> sub = {vec(0x02, kAddress), vec(0x05, be(0x0A1, 2))};
        sub.insert(sub.end(), counters.begin(), counters.end());
        return Hold(major(key, {group(0x03, 1, sub)}));
    }

    uint16_t ParsePort(uint8_t* report, uint8_t occurrence = 1) {
        Frame_8509.Sv_Occurence.bOccurence = occurrence;
        return Parse8509(report, &view_);
    }

    HeldReports held_;
    sREPORTVIEW view_{};
};

// Fields of PerformRec by their offset in the stored record.
const uint8_t* RecordAt(size_t offset) {
    return reinterpret_cast<const uint8_t*>(&PerformRec) + offset;
}
uint32_t U32At(size_t offset) { return GetLe32(RecordAt(offset)); }
double DoubleAt(size_t offset) { return GetDouble(RecordAt(offset)); }

// One counter rule: the subfields of the group, the field's offset in the
// stored record (port 1), its width, and the value expected there.
struct CounterCase {
    const char* name;
    std::vector<Bytes> subfields;
    size_t offset;
    bool isDouble;
    double expected;
};

TEST_F(TwoPortDecode, CounterRules) {
    const CounterCase cases[] = {
        {"4-byte all ones", {vec(0x0B, {0xFF, 0xFF, 0xFF, 0xFF})}, 37, false, 4294967295.0},
        {"4-byte zero", {vec(0x0B, {0, 0, 0, 0})}, 37, false, 0},
        {"4-byte high bit not sign-extended",
         {vec(0x29, {0x80, 0, 0, 0x01})},
         49,
         false,
         2147483649.0},
        {"2-byte fallback congestion", {vec(0x22, {0x01, 0x02})}, 65, false, 258},
        {"2-byte fallback high byte", {vec(0x09, {0xFF, 0xFE})}, 61, false, 65534},
        {"2-byte fallback not forwarded", {vec(0x24, {0x00, 0x07})}, 81, false, 7},
        {"both forms: 4-byte wins",
         {vec(0x22, {0x01, 0x02}), vec(0x33, {0, 0, 0, 5})},
         65,
         false,
         5},
        {"4-byte form of zero still wins",
         {vec(0x09, {0x01, 0x02}), vec(0x32, {0, 0, 0, 0})},
         61,
         false,
         0},
        {"both forms, long first",
         {vec(0x34, {0, 1, 0, 0}), vec(0x24, {0x00, 0x09})},
         81,
         false,
         65536},
        {"both forms absent", {vec(0x0B, {0, 0, 0, 1})}, 65, false, 0},
        {"filtered beside short not-forwarded",
         {vec(0x24, {0, 3}), vec(0x46, {0, 0, 1, 0})},
         85,
         false,
         256},
        {"link error frames", {vec(0x36, {0x12, 0x34, 0x56, 0x78})}, 69, false, 305419896.0},
        {"6-byte halves", {vec(0x27, {0, 0, 1, 0, 0, 2})}, 41, true, 16777218.0},
        {"6-byte all ones exact",
         {vec(0x2B, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
         53,
         true,
         281474976710655.0},
        {"6-byte link error bytes",
         {vec(0x42, {0x80, 0, 0, 0, 0, 0})},
         73,
         true,
         140737488355328.0},
        {"6-byte absent", {vec(0x0B, {0, 0, 0, 1})}, 41, true, 0.0},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&PerformRec, 0, sizeof(PerformRec));
        ASSERT_EQ(ParsePort(OneGroup(c.subfields)), 0);
        CopyPort1Data();
        if (c.isDouble)
            EXPECT_EQ(DoubleAt(c.offset), c.expected);
        else
            EXPECT_EQ(U32At(c.offset), static_cast<uint32_t>(c.expected));
    }
}

// Each copy step writes its own ten fields and nothing else: port 1 the 52
// bytes from 37 of the record, port 2 those from 89.
TEST_F(TwoPortDecode, CopyStepsWriteOnlyTheirPort) {
    uint8_t* report =
        OneGroup({vec(0x0B, {0, 0, 0, 1}), vec(0x27, {0, 0, 0, 0, 0, 2}), vec(0x29, {0, 0, 0, 3}),
                  vec(0x2B, {0, 0, 0, 0, 0, 4}), vec(0x32, {0, 0, 0, 5}), vec(0x33, {0, 0, 0, 6}),
                  vec(0x36, {0, 0, 0, 7}), vec(0x42, {0, 0, 0, 0, 0, 8}), vec(0x34, {0, 0, 0, 9}),
                  vec(0x46, {0, 0, 0, 10})});
    ASSERT_EQ(ParsePort(report), 0);

    for (int port = 1; port <= 2; port++) {
        SCOPED_TRACE(port);
        std::memset(&PerformRec, 0xAA, sizeof(PerformRec));
        port == 1 ? CopyPort1Data() : CopyPort2Data();
        const size_t* at = kTwoPortCounterAt[port - 1];
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(&PerformRec);
        for (size_t i = 0; i < sizeof(PerformRec); i++) {
            if (i < at[0] || i >= at[0] + 52) {
                ASSERT_EQ(rec[i], 0xAA) << "byte " << i;
            }
        }
        for (int k = 0; k < 10; k++) {
            if (TwoPortIsByteCounter(k))
                EXPECT_EQ(DoubleAt(at[k]), k + 1.0) << "field " << k;
            else
                EXPECT_EQ(U32At(at[k]), static_cast<uint32_t>(k + 1)) << "field " << k;
        }
    }
}

TEST_F(TwoPortDecode, OccurrenceSelectsThePortGroup) {
    Bytes addr2 = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x02};
    uint8_t* report = Hold(major(
        0x8509,
        {
            group(0x03, 1, {vec(0x02, kAddress), vec(0x05, be(0x0A1, 2)), vec(0x0B, be(11, 4))}),
            group(0x03, 2, {vec(0x02, addr2), vec(0x05, be(0x0B2, 2)), vec(0x0B, be(22, 4))}),
        }));
    ASSERT_EQ(ParsePort(report, 2), 0);
    CopyPort2Data();
    EXPECT_EQ(U32At(offsetof(sPERFDBREC, lBcFramesFor2)), 22u);
    ASSERT_NE(Val(Frame_8509.Sv_Occurence.pData), nullptr);
    EXPECT_EQ(std::memcmp(Frame_8509.Sv_Occurence.pData + 4, addr2.data(), 6), 0);
    ASSERT_EQ(ParsePort(report, 1), 0);
    CopyPort1Data();
    EXPECT_EQ(U32At(offsetof(sPERFDBREC, lBcFramesFor1)), 11u);
}

// The length is the first two bytes, high byte first: 01 2C is 300.  A
// counter behind byte 256 is found only when all 300 bytes are parsed.
TEST_F(TwoPortDecode, PassesTheReportLength) {
    std::vector<Bytes> subs;
    subs.push_back(vec(0x77, Bytes(250, 0xEE)));  // unknown subvector, skipped
    subs.push_back(
        group(0x03, 1, {vec(0x02, kAddress), vec(0x05, be(0x0A1, 2)), vec(0x0B, be(300, 4))}));
    Bytes report = major(0x8509, subs);
    size_t pad = 300 - report.size();
    subs.insert(subs.begin(), vec(0x78, Bytes(pad - 2, 0)));
    report = major(0x8509, subs);
    ASSERT_EQ(report.size(), 300u);
    ASSERT_EQ(report[0], 0x01);
    ASSERT_EQ(report[1], 0x2C);

    ASSERT_EQ(ParsePort(Hold(report)), 0);
    CopyPort1Data();
    EXPECT_EQ(U32At(offsetof(sPERFDBREC, lBcFramesFor1)), 300u);
}

// 8001 (some entry not found) is success: absent counters point at
// achNoData, found ones into the report, and the identity entries are left
// as the parser wrote them.
TEST_F(TwoPortDecode, NotFoundCountsAsSuccessAndDefaultsCounters) {
    Bytes report = major(0x8509, {group(0x03, 1, {vec(0x02, kAddress), vec(0x0B, be(5, 4))})});
    uint8_t* p = Hold(report);
    ASSERT_EQ(ParsePort(p), 0);
    EXPECT_EQ(Val(Frame_8509.Sv_Segnum.pData), nullptr);
    EXPECT_EQ(Val(Frame_8509.Sv_Occurence.pData), p + 6);
    EXPECT_GE(Val(Frame_8509.Sv_BFrTrans.pData), p);
    EXPECT_LT(Val(Frame_8509.Sv_BFrTrans.pData), p + report.size());
    const sSVENTRY* absent[] = {
        &Frame_8509.Sv_FrDiscarded,    &Frame_8509.Sv_FrDiscardedL, &Frame_8509.Sv_BByTrans,
        &Frame_8509.Sv_NBFrTrans,      &Frame_8509.Sv_NBByTrans,    &Frame_8509.Sv_FrNotReceived,
        &Frame_8509.Sv_FrNotReceivedL, &Frame_8509.Sv_FrNotForward, &Frame_8509.Sv_FrNotForwardL,
        &Frame_8509.Sv_FrDiscIErr,     &Frame_8509.Sv_ByDiscIErr,   &Frame_8509.Sv_FrFiltered};
    for (const sSVENTRY* e : absent)
        EXPECT_EQ(Val(e->pData), achNoData) << "entry " << (e - &Frame_8509.Mv8509);
    EXPECT_EQ(Val(Frame_8509.Sv_End_Rec.pData), nullptr);
    EXPECT_EQ(Val(Frame_8509.Mv_End_Rec.pData), nullptr);

    // The second group is missing altogether: still success, all counters 0.
    std::memset(&PerformRec, 0xAA, sizeof(PerformRec));
    ASSERT_EQ(ParsePort(p, 2), 0);
    EXPECT_EQ(Val(Frame_8509.Sv_Occurence.pData), nullptr);
    CopyPort2Data();
    EXPECT_EQ(U32At(offsetof(sPERFDBREC, lBcFramesFor2)), 0u);
    EXPECT_EQ(DoubleAt(offsetof(sPERFDBREC, dNonBcBytesFor2)), 0.0);
    EXPECT_EQ(U32At(offsetof(sPERFDBREC, lFramesDiscOther2)), 0u);
}

// Any other parser code is returned as it stands, and nothing is defaulted.
TEST_F(TwoPortDecode, ParserFailuresPassThrough) {
    struct {
        const char* name;
        Bytes report;
        uint16_t rc;
    } cases[] = {
        {"wrong key", major(0x8510, {group(0x03, 1, {vec(0x02, kAddress)})}), PRNPA_WRONG_KEY},
        {"subvector past the end", Bytes{0x00, 0x08, 0x85, 0x09, 0x09, 0x03, 0x00, 0x01},
         PRNPA_MALFORMED_REPORT},
        {"length below 4", Bytes{0x00, 0x03, 0x85}, PRNPA_MALFORMED_REPORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParsePort(Hold(c.report)), c.rc);
        EXPECT_NE(Val(Frame_8509.Sv_BFrTrans.pData), achNoData);
        EXPECT_NE(Val(Frame_8509.Sv_FrFiltered.pData), achNoData);
    }
}

TEST_F(TwoPortDecode, NoReportReadsNothing) {
    ASSERT_EQ(ParsePort(Hold(major(0x8509, {}))), 0);
    EXPECT_NE(view_.pbStart, nullptr);
    EXPECT_EQ(ParsePort(nullptr), 263);
    EXPECT_EQ(view_.pbStart, nullptr) << "the view of an earlier report outlived it";
    EXPECT_EQ(view_.cbLength, 0u);
}

// A counter whose value would run past the end of the report reads as
// absent, whatever its subfield's own length says; nothing beyond the
// report is read (the report sits in a block of exactly its size).
TEST_F(TwoPortDecode, CounterCutShortAtTheEndReadsAsAbsent) {
    struct {
        const char* name;
        Bytes before;  // a subfield ahead of it, or none
        Bytes last;    // the report's last subfield, cut short
        size_t offset;
        bool isDouble;
        double expected;
    } cases[] = {
        {"4-byte with 2 bytes", {}, vec(0x0B, {0x01, 0x02}), 37, false, 0},
        {"4-byte with 3 bytes", {}, vec(0x46, {0x01, 0x02, 0x03}), 85, false, 0},
        {"6-byte with 5 bytes", {}, vec(0x27, {1, 2, 3, 4, 5}), 41, true, 0.0},
        {"2-byte with 1 byte", {}, vec(0x22, {0x01}), 65, false, 0},
        // The long form cut short: the short form stands in for it.
        {"long form cut short", vec(0x22, {0x00, 0x07}), vec(0x33, {0x01, 0x02}), 65, false, 7},
        {"exactly at the end", {}, vec(0x36, {0, 0, 0x01, 0x02}), 69, false, 258},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&PerformRec, 0, sizeof(PerformRec));
        std::vector<Bytes> subs;
        if (!c.before.empty()) subs.push_back(c.before);
        subs.push_back(c.last);
        ASSERT_EQ(ParsePort(OneGroup(subs)), 0);
        CopyPort1Data();
        if (c.isDouble)
            EXPECT_EQ(DoubleAt(c.offset), c.expected);
        else
            EXPECT_EQ(U32At(c.offset), static_cast<uint32_t>(c.expected));
    }
}

// Damaged reports, each in a heap block of exactly its declared length:
// whatever the parse accepts, both copy steps and the handler's identity
// reads stay inside the report (AddressSanitizer watches the block's edges).
TEST_F(TwoPortDecode, DamagedReportsDecodeInsideTheReport) {
    svc::build::TwoPortGroupSpec a, b;
    a.port_number = 1;
    b.port_number = 2;
    b.discSegInopForm = b.notRecCongestForm = b.discOtherForm = svc::build::Form::Short;
    const Bytes base = svc::build::twoport_report(a, b);
    const uint8_t kKeys[] = {0x02, 0x05, 0x09, 0x32, 0x0B, 0x27, 0x29, 0x2B,
                             0x22, 0x33, 0x24, 0x34, 0x36, 0x42, 0x46};
    std::mt19937 rng(2718);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    size_t accepted = 0;
    for (int iter = 0; iter < 20000; iter++) {
        Bytes r = base;
        size_t declared = r.size();
        switch (pick(4)) {
            case 0:  // a few bytes anywhere behind the header, lengths included
                for (size_t k = 0, n = 1 + pick(4); k < n; k++)
                    r[4 + pick(r.size() - 4)] = static_cast<uint8_t>(rng());
                break;
            case 1:  // cut short, the declared length following
                r.resize(4 + pick(r.size() - 3));
                declared = r.size();
                break;
            case 2:  // a declared length below the buffer's size
                declared = pick(r.size() + 1);
                break;
            case 3: {  // well formed, but subfields of any width in any order
                std::vector<Bytes> fields;
                for (size_t k = 0, n = pick(8); k < n; k++)
                    fields.push_back(vec(kKeys[pick(std::size(kKeys))], Bytes(pick(8), 0xFF)));
                r = major(0x8509, {group(0x03, 1, fields)});
                declared = r.size();
                break;
            }
        }
        r[0] = static_cast<uint8_t>(declared >> 8);
        r[1] = static_cast<uint8_t>(declared);
        r.resize(std::max<size_t>(declared, 2));  // nothing readable behind the report
        uint8_t* buf = svc::heap::alloc_copy(r);
        for (uint8_t occ : {1, 2}) {
            if (ParsePort(buf, occ) != 0) continue;
            accepted++;
            occ == 1 ? CopyPort1Data() : CopyPort2Data();
            const uint8_t* seg = Frame_8509.Sv_Segnum.pData;
            const uint8_t* info = Frame_8509.Sv_Occurence.pData;
            volatile uint8_t sink = 0;
            if (ReportHas(view_, seg, 2)) sink = static_cast<uint8_t>(sink + seg[0] + seg[1]);
            if (ReportHas(view_, info, 10)) sink = static_cast<uint8_t>(sink + info[4] + info[9]);
            ASSERT_FALSE(ReportHas(view_, buf, declared + 1));
        }
        UTRELHEAP(buf);
    }
    EXPECT_GT(accepted, 1000u);
}

}  // namespace
