// The report builder: byte layout of what it writes, the 2- and 4-byte
// forms, left-out subfields, and the hex texts of the capture files.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "services/heap.h"
#include "services/hex.h"
#include "services/record_layout.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/support.h"
#include "twoport/qavpnpfn.h"

namespace {

namespace build = svc::build;
using build::Bytes;

// Round-trip fixture: a test builds report bytes, Decode runs them through the parser, and the
// test reads the result from the globals PerformRec and Frame_8509. Those globals outlive a single
// Decode, so a test that decodes twice sees what the earlier pass left unless the decoder
// overwrites it.
class BuilderTest : public HostServicesTest {
protected:
    void SetUp() override {
        HostServicesTest::SetUp();
        std::memset(&PerformRec, 0, sizeof PerformRec);
    }

    // Decodes the first port group of the report into PerformRec's port 1.
    void Decode(const Bytes& report) {
        // The parser works on a heap copy that UTRELHEAP gives back below, so the caller's report
        // can be decoded again or compared afterwards.
        uint8_t* buf = svc::heap::alloc_copy(report);
        // Has to be set before Parse8509 runs: it selects which of the report's two port groups is
        // looked up.
        Frame_8509.Sv_Occurence.bOccurence = 1;
        sREPORTVIEW view;
        // EXPECT rather than ASSERT: a failed parse is reported, but the function goes on and
        // still releases the buffer.
        EXPECT_EQ(Parse8509(buf, &view), 0);
        CopyPort1Data();
        UTRELHEAP(buf);
    }
};

// One port group with a single counter. The omit list names the keys of the other nine, so only
// 0x0B (bcFrames) is written, next to the address and the segment. The argument last serves both
// as port number and as final address byte.
build::TwoPortGroupSpec ExampleGroup(uint8_t last, uint16_t segment, uint32_t bcFrames) {
    build::TwoPortGroupSpec g;
    g.port_number = last;
    g.address = {0x10, 0x00, 0x5A, 0x00, 0x00, last};
    g.segment = segment;
    g.counters.bcFrames = bcFrames;
    g.omit = {0x32, 0x27, 0x29, 0x2B, 0x33, 0x34, 0x36, 0x42, 0x46};
    return g;
}

// Built from counter values, the example two-port report comes out byte for byte.
TEST_F(BuilderTest, ExampleReportByteForByte) {
    // Every length counts its own bytes. A group is 4 (header and port number) + 8 (address) + 4
    // (segment) + 6 (counter) = 22 = 0x16; two groups and the 4-byte report header make 48 =
    // 0x0030. The count 300 appears as 00 00 01 2C, high byte first.
    const Bytes expected = {0x00, 0x30, 0x85, 0x09,                          //
                            0x16, 0x03, 0x00, 0x01,                          //
                            0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x01,  //
                            0x04, 0x05, 0x00, 0xA1,                          //
                            0x06, 0x0B, 0x00, 0x00, 0x01, 0x2C,              //
                            0x16, 0x03, 0x00, 0x02,                          //
                            0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x02,  //
                            0x04, 0x05, 0x00, 0xB2,                          //
                            0x06, 0x0B, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(build::twoport_report(ExampleGroup(1, 0x0A1, 300), ExampleGroup(2, 0x0B2, 7)),
              expected);
    // A value shorter than the requested width is padded with zeros on the left.
    EXPECT_EQ(svc::hex::encode(build::be(0x0102030405ull, 6)), "000102030405");
    EXPECT_EQ(build::major(0x8520, {}), (Bytes{0x00, 0x04, 0x85, 0x20}));
}

// Every counter round-trips through the decoder in either form; a counter
// kept in its 2-byte form carries its low 16 bits.
TEST_F(BuilderTest, BothFormsDecode) {
    build::TwoPortGroupSpec g;
    // The values have high bits set where a signed or narrowed read would show. The 48-bit byte
    // counts stay below 2^53, so a double holds them exactly.
    g.counters = {0x01020304, 0xA0B0C0D0E0F1ull, 0x05060708, 0xFFFFFFFFFFFFull, 0x00012345,
                  0xFFFF0001, 0x0A0B0C0D,        1,          0x7FFF8000,        42};
    for (build::Form form : {build::Form::Long, build::Form::Short}) {
        const bool shortForm = form == build::Form::Short;
        SCOPED_TRACE(shortForm ? "2-byte forms" : "4-byte forms");
        // Just these three counters have a selectable form here; the others are expected back
        // whole in both passes.
        g.discSegInopForm = g.notRecCongestForm = g.discOtherForm = form;
        const Bytes report = build::twoport_report(g, g);
        // Filled with a pattern no expected value matches, so a field the decoder fails to write
        // cannot pass on zeros or on the previous pass.
        std::memset(&PerformRec, 0xAA, sizeof PerformRec);
        Decode(report);
        // In the short form 0x00012345 comes back as 0x2345, and 0x7FFF8000 as 0x8000, which must
        // not be sign-extended.
        const uint32_t mask = shortForm ? 0xFFFF : 0xFFFFFFFF;
        const uint32_t bcFrames = PerformRec.lBcFramesFor1,
                       nonBcFrames = PerformRec.lNonBcFramesFor1;
        const uint32_t segInop = PerformRec.lFramesDiscSegInOp1,
                       congest = PerformRec.lFramesNotRecCongest1;
        const uint32_t linkErr = PerformRec.lFramesDiscLinkErr1,
                       other = PerformRec.lFramesDiscOther1;
        const uint32_t filtered = PerformRec.lFramesNRFiltered1;
        const double bcBytes = PerformRec.dBcBytesFor1, nonBcBytes = PerformRec.dNonBcBytesFor1;
        const double linkErrBytes = PerformRec.dBytesDiscLinkErr1;
        EXPECT_EQ(bcFrames, 0x01020304u);
        EXPECT_EQ(bcBytes, 176681009602801.0);
        EXPECT_EQ(nonBcFrames, 0x05060708u);
        EXPECT_EQ(nonBcBytes, 281474976710655.0);
        EXPECT_EQ(segInop, 0x00012345u & mask);
        EXPECT_EQ(congest, 0xFFFF0001u & mask);
        EXPECT_EQ(linkErr, 0x0A0B0C0Du);
        EXPECT_EQ(linkErrBytes, 1.0);
        EXPECT_EQ(other, 0x7FFF8000u & mask);
        EXPECT_EQ(filtered, 42u);
        // Only the chosen form is on the wire.
        const sSVENTRY& shortEntry = Frame_8509.Sv_FrDiscarded;
        const sSVENTRY& longEntry = Frame_8509.Sv_FrDiscardedL;
        // Absence is tested by address: an entry that was not found points at achNoData, not at
        // null.
        EXPECT_EQ(shortEntry.pData == achNoData, !shortForm);
        EXPECT_EQ(longEntry.pData == achNoData, shortForm);
    }
}

// A left-out subfield decodes as absent; the rest still decode.
TEST_F(BuilderTest, OmittedSubfieldsDecodeAsAbsent) {
    struct Case {
        uint8_t key;
        const char* field;  // the port-1 field of the stored record it fills
    } cases[] = {{0x0B, "lBcFramesFor1"},       {0x27, "dBcBytesFor1"},
                 {0x29, "lNonBcFramesFor1"},    {0x2B, "dNonBcBytesFor1"},
                 {0x32, "lFramesDiscSegInOp1"}, {0x33, "lFramesNotRecCongest1"},
                 {0x36, "lFramesDiscLinkErr1"}, {0x42, "dBytesDiscLinkErr1"},
                 {0x34, "lFramesDiscOther1"},   {0x46, "lFramesNRFiltered1"}};
    build::TwoPortGroupSpec g;
    // No counter is zero, so a zero in the record can only mean that the subfield was absent.
    g.counters = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        g.omit = {c.key};
        // PerformRec is not cleared between cases. From the second case on, the omitted field
        // still holds a nonzero value from the pass before, so the decoder has to write the zero
        // itself.
        Decode(build::twoport_report(g, g));
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(&PerformRec);
        for (const Case& other : cases) {
            const svc::layout::Field* f = svc::layout::find(svc::db::Kind::TwoPort, other.field);
            ASSERT_NE(f, nullptr) << other.field;
            // Reads through the layout table as a double, which lets one loop check both the frame
            // counts and the byte counts.
            const double v = svc::layout::real(*f, rec);
            if (other.key == c.key)
                EXPECT_EQ(v, 0.0) << "left out, yet decoded";
            else
                EXPECT_NE(v, 0.0) << other.field << " lost";
        }
    }
    // Without address and segment the port group is still found.
    g.omit = {0x02, 0x05};
    // The new omit list replaces the last case's, so all ten counters are present again.
    Decode(build::twoport_report(g, g));
    EXPECT_NE(Val(Frame_8509.Sv_Occurence.pData), nullptr);
    EXPECT_EQ(Val(Frame_8509.Sv_Segnum.pData), nullptr);
}

// Checks by size: each omitted key must shorten the report by exactly its own subfield, from 164
// bytes to 144 here.
TEST_F(BuilderTest, MultiportReportLeavesOutWhatItIsTold) {
    build::MultiPortSpec m;
    m.port_id = {0x40, 0, 0, 0, 0x12, 0x34};
    m.segment = 0x0A1;
    for (unsigned i = 0; i < 23; i++) m.counters[i] = i + 1;
    const Bytes full = build::multiport_report(m);
    // 4 + group header 2 + port 2 + 02 (8) + 05 (4) + 20 frame counters (6)
    // + 3 byte counters (8).
    EXPECT_EQ(full.size(), 4u + 2 + 2 + 8 + 4 + 20 * 6 + 3 * 8);
    EXPECT_EQ(full[2], 0x85);
    EXPECT_EQ(full[3], 0x20);
    m.omit = {0x02, 0x05, 0x61};
    const Bytes lacking = build::multiport_report(m);
    EXPECT_EQ(lacking.size(), full.size() - 8 - 4 - 8);
    // Offset 8 follows the 4-byte report header and the 4 bytes of group header and port number.
    EXPECT_EQ(lacking[8], 6);  // the first subfield is now counter 1 (key 5E)
    EXPECT_EQ(lacking[9], 0x5E);
}

TEST_F(BuilderTest, LengthsBeyondTheFormatAreRefused) {
    // The one-byte length includes itself and the key: 253 + 2 = 255 just fits, 254 + 2 does not.
    EXPECT_NO_THROW(build::vec(0x01, Bytes(253)));
    EXPECT_THROW(build::vec(0x01, Bytes(254)), std::length_error);
    // Each vector is valid alone, so only the total can be refused: 65772 + 4 exceeds the two-byte
    // limit of 65535, while 260 vectors would give 65524 and fit.
    std::vector<Bytes> many(261, build::vec(0x01, Bytes(250)));  // 261 * 252 bytes
    EXPECT_THROW(build::major(0x8509, many), std::length_error);
}

TEST_F(BuilderTest, HexTexts) {
    Bytes out;
    std::string error;
    // Blanks, tabs and either letter case are accepted between and in the digits; encode returns
    // capitals without separators.
    ASSERT_TRUE(svc::hex::decode("0030 8509\t0a Bc", out, error)) << error;
    EXPECT_EQ(out, (Bytes{0x00, 0x30, 0x85, 0x09, 0x0A, 0xBC}));
    EXPECT_EQ(svc::hex::encode(out), "003085090ABC");

    // Positions count from 1 and include blanks, so the G after "0030 85" is at 8. A line feed is
    // refused, unlike a tab, and is reported by its byte value.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"00308", "odd number of hexadecimal digits (5)"},
        {"0030 85G9", "not a hexadecimal digit: 'G' at position 8"},
        {"00\n30", "not a hexadecimal digit: byte 0x0A at position 3"},
    };
    for (const Case& c : cases) {
        out = {0x99};
        EXPECT_FALSE(svc::hex::decode(c.text, out, error)) << c.text;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out, Bytes{0x99});  // left as it was
    }
    // Empty text is valid, and out, still holding 0x99 from the loop, must be emptied.
    ASSERT_TRUE(svc::hex::decode("", out, error));
    EXPECT_TRUE(out.empty());
}

}  // namespace
