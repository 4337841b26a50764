// The multiport report handler end to end against the working host services.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/pnpfn.h"
#include "multiport/qavpnmp.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

using svc::build::Bytes;
using svc::build::MultiPortSpec;

constexpr uint32_t kBridge = 0x101;

// The stored record as the record table lays it out.
struct Expected {
    std::string bridge = "BRG1";
    unsigned at = 0;  // seconds after kStampBase, within the day
    uint32_t interval = 0;
    std::string portId;
    std::string segment;
    char bridgeNum = '7';
    std::array<double, 23> deltas{};  // frame counters as unsigned values
    uint16_t seq = 0;
};

// Builds the expected 156 bytes by offset, without the record struct, so that a stored record can
// be compared whole. The time text at 8 and the stamp at 152 both come from e.at. The date is
// fixed, so at has to stay below 86400.
Bytes Layout(const Expected& e) {
    Bytes b(156, 0);
    PutText(b, 0, e.bridge, 8);
    PutText(b, 8, TimeText(e.at), 8);
    PutText(b, 16, "06/15/1992", 10);
    PutLe(b, 26, e.interval, 4);
    PutText(b, 30, e.portId, 12);
    PutText(b, 42, e.segment, 3);
    b[45] = static_cast<uint8_t>(e.bridgeNum);
    // Byte counters are stored as doubles, frame counters as four bytes, low byte first. A delta
    // of 0x80000000 goes in as that bit pattern, which the record's signed field reads as
    // negative.
    for (int i = 0; i < 23; ++i) {
        if (MultiPortIsByteCounter(i))
            PutDouble(b, kMultiPortCounterAt[i], e.deltas[i]);
        else
            PutLe(b, kMultiPortCounterAt[i], static_cast<uint64_t>(e.deltas[i]), 4);
    }
    PutLe(b, 150, e.seq, 2);
    PutLe(b, 152, kStampBase + e.at, 4);
    return b;
}

// Ports differ in the last identifier byte alone: Port(2) is 10005A000002 in text, which is what
// PortText(2) returns. The two have to be kept in step.
MultiPortSpec Port(uint8_t last, uint16_t segment = 0x0A1) {
    MultiPortSpec m;
    m.port_id = {0x10, 0x00, 0x5A, 0x00, 0x00, last};
    m.segment = segment;
    return m;
}

std::string PortText(uint8_t last) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "10005A0000%02X", last);
    return buf;
}

// A record of the test bridge's port 1 (segment 0A1), deltas zero.
Expected Port1Record(unsigned at, uint32_t interval) {
    Expected e;
    e.at = at;
    e.interval = interval;
    e.portId = PortText(1);
    e.segment = "0A1";
    return e;
}

// Runs whole reports through PnPfnMp and looks at the history list at pHeadRec, the record store
// and GlSysTable. A port's first report only primes its node; later ones store a record of the
// differences. This state is global, so each test begins with Restart.
class MultiportHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { Restart(); }
    void TearDown() override {
        // The nodes are live heap blocks, so the list has to be released before the heap is
        // checked.
        ReleaseHistory(pHeadRec);
        ExpectHeapClean();
        svc::heap::release_all();  // the quarantined blocks too: none outlives the run
    }

    // Every service as new, an empty history and the test bridge alone.
    static void Restart(const std::string& name = "BRG1", uint16_t state = 1, uint32_t limit = 96) {
        svc::reset_all();
        pHeadRec = nullptr;  // its blocks went with the heap reset
        AddBridge(kBridge, name, state, limit);
    }

    static svc::dir::Bridge& AddBridge(uint32_t h, const std::string& name, uint16_t state,
                                       uint32_t limit) {
        svc::dir::Bridge b;
        b.handle = h;
        b.name = name;
        b.state = state;
        // Matches the default bridgeNum of Expected, which Layout puts at offset 45.
        b.bridge_number = '7';
        b.perform_log_limit = limit;
        svc::dir::add(b);
        return *svc::dir::find(h);
    }

    // Runs one report through the handler; the buffer must be gone afterwards.
    int32_t Call(const Bytes& report, unsigned at, uint32_t h = kBridge, bool failAlloc = false) {
        // PnPfnMp takes over the report buffer and releases it whatever the result, so the buffer
        // has to come from the heap service. The checks after the call apply to failing reports as
        // well.
        uint8_t* buf = svc::heap::alloc_copy(report);
        size_t bad = svc::heap::bad_releases();
        // Armed after the report has been copied, so the fault hits the handler's first allocation
        // and not the test's own. clear_faults below removes a fault that was not used up, before
        // it can reach a later call.
        if (failAlloc) svc::heap::fail_nth(1);
        sTIMESTAMP ts = StampAt(at);
        int32_t rc = PnPfnMp(buf, &h, &ts);
        svc::heap::clear_faults();
        EXPECT_FALSE(svc::heap::is_live(buf)) << "report buffer not released";
        EXPECT_EQ(svc::heap::bad_releases(), bad) << "report buffer released twice";
        EXPECT_EQ(svc::heap::live_count("host"), 0u);
        return rc;
    }
    int32_t Call(const MultiPortSpec& m, unsigned at, uint32_t h = kBridge,
                 bool failAlloc = false) {
        return Call(svc::build::multiport_report(m), at, h, failAlloc);
    }

    static std::vector<sMPPERFREPORTREC*> Nodes() { return HistoryNodes(pHeadRec, "qavpnmp"); }
    // Nodes are keyed by bridge and port identifier. The id is padded to 12 with zero bytes, so an
    // empty one finds the node of reports without identifier. Null means that there is no such
    // node.
    static sMPPERFREPORTREC* Node(uint32_t h, const std::string& id) {
        for (sMPPERFREPORTREC* p : Nodes())
            if (p->hBridge == h &&
                std::string(p->achPortId, 12) == id + std::string(12 - id.size(), '\0'))
                return p;
        return nullptr;
    }

    static size_t StoredCount() { return svc::db::memory_store().all().size(); }
    static Bytes LastStored(const std::string& bridge = "BRG1") {
        Bytes out;
        EXPECT_EQ(svc::db::memory_store().latest(svc::db::Kind::MultiPort, bridge, out), 0);
        return out;
    }
    // A record of the bridge numbered seq, as an earlier run would have left it.
    static void SeedLastNumber(const std::string& bridge, uint16_t seq) {
        // Bridge name, identifier and sequence number are set and the rest stays zero. The
        // identifier belongs to none of the ports that the tests report, so the number can be
        // found by bridge alone.
        Bytes b(156, 0);
        PutText(b, 0, bridge, 8);
        PutText(b, 30, "AAAAAAAAAAAA", 12);
        PutLe(b, 150, seq, 2);
        ASSERT_EQ(svc::db::memory_store().add(
                      svc::db::record_from_bytes(svc::db::Kind::MultiPort, b.data())),
                  0);
    }
    static uint16_t Seq(const Bytes& rec) {
        return static_cast<uint16_t>(rec[150] | (rec[151] << 8));
    }
};

TEST_F(MultiportHandlerTest, FirstReportPrimesAndSecondStores) {
    MultiPortSpec m = Port(0x01);
    for (int i = 0; i < 23; ++i) m.counters[i] = 1000 + i;
    m.counters[3] = 281474976710600ull;  // byte counter about to wrap
    m.counters[0] = 4294967290u;         // frame counter about to wrap
    ASSERT_EQ(Call(m, 0), 0);
    EXPECT_EQ(StoredCount(), 0u);
    std::vector<sMPPERFREPORTREC*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(Val(nodes[0]->usRecCount), 1);
    EXPECT_EQ(Val(nodes[0]->usSequenceNo), 0);
    EXPECT_EQ(Val(nodes[0]->lSeconds), kStampBase);
    EXPECT_EQ(Val(nodes[0]->lotherIn), 1022u);
    EXPECT_EQ(Val(nodes[0]->dbcExplorerBytes), 281474976710600.0);
    EXPECT_EQ(std::string(nodes[0]->achPortId, 12), PortText(0x01));
    EXPECT_EQ(std::string(nodes[0]->achSegNum, 3), "0A1");
    // The node's block names the line of the allocation in the handler.
    const svc::heap::BlockInfo* info = svc::heap::info(nodes[0]);
    ASSERT_NE(info, nullptr);
    std::ifstream source(PNPFN_SOURCE_DIR "/multiport/handler.cpp");
    std::string text;
    // Reads up to the line number recorded with the block and leaves that line in text. The
    // handler's source must therefore be the one that was built.
    for (unsigned line = 0; line < info->line && std::getline(source, text);) ++line;
    EXPECT_NE(text.find("UTREALGETHEAP"), std::string::npos)
        << "line " << info->line << ": " << text;

    MultiPortSpec n = m;
    for (int i = 0; i < 23; ++i) n.counters[i] = m.counters[i] + 10 * i;
    // The wraps work out as 100 - 281474976710600 + 2^48 = 156 and 5 - 4294967290 + 2^32 = 11.
    // Index 22 goes from 1022 to 1022 + 2^31, which still fits 32 unsigned bits.
    n.counters[3] = 100;                            // wrapped: 156 more bytes
    n.counters[0] = 5;                              // wrapped: 11 more frames
    n.counters[22] = m.counters[22] + 0x80000000u;  // reads negative when stored
    ASSERT_EQ(Call(n, 900), 0);

    Expected e = Port1Record(900, 900);
    for (int i = 0; i < 23; ++i) e.deltas[i] = 10 * i;
    e.deltas[3] = 156;
    e.deltas[0] = 11;
    e.deltas[22] = 0x80000000u;
    e.seq = 1;
    ASSERT_EQ(StoredCount(), 1u);
    EXPECT_EQ(LastStored(), Layout(e));
    // Still 1 after the second report: usRecCount marks a primed node and does not count reports.
    EXPECT_EQ(Val(nodes[0]->usRecCount), 1);
    EXPECT_EQ(Val(nodes[0]->usSequenceNo), 1);
    EXPECT_EQ(Val(nodes[0]->lSeconds), kStampBase + 900);
    EXPECT_EQ(Nodes().size(), 1u);
}

TEST_F(MultiportHandlerTest, SequenceNumbersRunCircularly) {
    // With a limit of 3 the number after 3 is 1 again, so five stored records carry 1, 2, 3, 1, 2.
    // The priming report takes no number.
    svc::dir::find(kBridge)->perform_log_limit = 3;
    ASSERT_EQ(Call(Port(1), 0), 0);
    std::vector<uint16_t> seqs;
    for (unsigned k = 1; k <= 5; ++k) {
        ASSERT_EQ(Call(Port(1), 60 * k), 0);
        Bytes rec = LastStored();
        seqs.push_back(Seq(rec));
        Expected e = Port1Record(60 * k, 60);
        e.seq = seqs.back();
        EXPECT_EQ(rec, Layout(e)) << k;
    }
    EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 3, 1, 2}));
}

TEST_F(MultiportHandlerTest, LogLimitZeroThenThree) {
    svc::dir::find(kBridge)->perform_log_limit = 0;
    MultiPortSpec m = Port(1);
    ASSERT_EQ(Call(m, 0), 0);
    m.counters[1] = 50;
    // A limit of 0 gives 5002 and stores nothing, but the node has the new totals and time by
    // then. The next record therefore covers 250 - 100 = 150 seconds and 80 - 50 = 30 frames; the
    // first 100 seconds are in no record.
    EXPECT_EQ(Call(m, 100), 5002);
    EXPECT_EQ(StoredCount(), 0u);
    sMPPERFREPORTREC* node = Nodes().at(0);
    EXPECT_EQ(Val(node->lstExplorerOut), 50u);  // the totals were taken all the same
    EXPECT_EQ(Val(node->lSeconds), kStampBase + 100);
    EXPECT_EQ(Val(node->usRecCount), 1);

    svc::dir::find(kBridge)->perform_log_limit = 3;
    m.counters[1] = 80;
    ASSERT_EQ(Call(m, 250), 0);
    Expected e = Port1Record(250, 150);  // from the report that got 5002
    e.deltas[1] = 30;
    e.seq = 1;
    EXPECT_EQ(LastStored(), Layout(e));
}

TEST_F(MultiportHandlerTest, PortsOfOneBridgeContinueFromItsLastNumber) {
    SeedLastNumber("BRG1", 5);
    svc::dir::find(kBridge)->perform_log_limit = 10;
    // Both nodes are made before either port stores, so each starts from the bridge's last number
    // 5 and each stores a 6. From then on a node counts by itself, and port 1 goes on to 7.
    ASSERT_EQ(Call(Port(1, 0x0A1), 0), 0);
    ASSERT_EQ(Call(Port(2, 0x0B2), 10), 0);
    ASSERT_EQ(Call(Port(1, 0x0A1), 100), 0);
    Expected e = Port1Record(100, 100);
    e.seq = 6;
    EXPECT_EQ(LastStored(), Layout(e));
    ASSERT_EQ(Call(Port(2, 0x0B2), 110), 0);
    e.at = 110;
    e.portId = PortText(2);
    e.segment = "0B2";
    EXPECT_EQ(LastStored(), Layout(e));
    ASSERT_EQ(Call(Port(1, 0x0A1), 200), 0);
    EXPECT_EQ(Seq(LastStored()), 7);
    EXPECT_EQ(Nodes().size(), 2u);
}

TEST_F(MultiportHandlerTest, NumberingBaseCases) {
    // seqs lists the numbers of the reports after the priming one. A last number of 5 under a
    // limit of 3 gives 3 and then 1. Limits above 16 bits must not be cut: 65537 would become 1,
    // yet 7 is followed by 8 and 9. The number itself has 16 bits, and 65535 is followed by 1, not
    // 0.
    struct Case {
        const char* what;
        int seed;  // -1: no earlier record
        bool failGet;
        uint32_t limit;
        std::vector<uint16_t> seqs;
    } cases[] = {
        {"no earlier record", -1, false, 96, {1, 2}},
        {"failed lookup counts as none", 5, true, 96, {1, 2}},
        {"base above a lowered limit", 5, false, 3, {3, 1}},
        {"limit beyond 16 bits: 65536", 65534, false, 65536, {65535, 1}},
        {"limit beyond 16 bits: 70000", 65535, false, 70000, {1, 2}},
        {"limit 65535", 65534, false, 65535, {65535, 1}},
        {"limit 65537", 7, false, 65537, {8, 9}},
    };
    for (const Case& c : cases) {
        Restart("BRG1", 1, c.limit);
        if (c.seed >= 0) SeedLastNumber("BRG1", static_cast<uint16_t>(c.seed));
        // The fault waits for the priming call, because the last number is looked up when the node
        // is made.
        if (c.failGet) svc::db::fail_next_get(1201);
        ASSERT_EQ(Call(Port(1), 0), 0) << c.what;
        std::vector<uint16_t> seqs;
        for (unsigned k = 1; k <= c.seqs.size(); ++k) {
            ASSERT_EQ(Call(Port(1), k), 0) << c.what;
            Bytes rec = LastStored();
            seqs.push_back(Seq(rec));
        }
        EXPECT_EQ(seqs, c.seqs) << c.what;
    }
}

TEST_F(MultiportHandlerTest, ReportsWithoutPortIdShareTheEmptyIdentifier) {
    MultiPortSpec m = Port(1);
    m.omit = {0x02};
    ASSERT_EQ(Call(m, 0), 0);
    // A different segment still reaches the same node, since the segment is no part of the key.
    m.segment = 0x0C3;
    ASSERT_EQ(Call(m, 30), 0);
    ASSERT_EQ(Nodes().size(), 1u);
    EXPECT_EQ(std::string(pHeadRec->achPortId, 12), std::string(12, '\0'));
    Expected e;
    e.at = 30;
    e.interval = 30;
    e.segment = "0C3";  // this report's segment, not the node's
    e.seq = 1;
    EXPECT_EQ(LastStored(), Layout(e));
    EXPECT_EQ(std::string(pHeadRec->achSegNum, 3), "0A1");
}

TEST_F(MultiportHandlerTest, BridgeNameFillsItsField) {
    // One name leaves room in the 8-byte field; the other fills it, with no byte left for a
    // terminator.
    for (const char* name : {"ABC", "ABCDEFGH"}) {
        Restart(name);
        ASSERT_EQ(Call(Port(1), 0), 0);
        ASSERT_EQ(Call(Port(1), 5), 0);
        Expected e = Port1Record(5, 5);
        e.bridge = name;
        e.seq = 1;
        EXPECT_EQ(LastStored(name), Layout(e)) << name;
    }
}

TEST_F(MultiportHandlerTest, IntervalOfAllOnesAndDifferentCodePoints) {
    MultiPortSpec m = Port(1);
    m.key = 0x8520;
    // The first report is at second 1 and the next at 0, so the interval is 0 - 1, stored as
    // 0xFFFFFFFF. The code point changes in between as well, and the second report still finds the
    // first one's node.
    ASSERT_EQ(Call(m, 1), 0);
    m.key = 0x4321;
    ASSERT_EQ(Call(m, 0), 0);  // one second earlier
    Expected e = Port1Record(0, 0xFFFFFFFFu);
    e.seq = 1;
    Bytes rec = LastStored();
    EXPECT_EQ(rec, Layout(e));
    int32_t interval;
    // Offset 26 is not a multiple of 4, so the value is copied out instead of being read through a
    // cast pointer.
    std::memcpy(&interval, rec.data() + 26, 4);
    EXPECT_EQ(interval, -1);
}

// A report that does not decode is refused.  On an empty list it still
// leaves a node, keyed by the bridge and the empty identifier, which later
// reports without an identifier then take; a list with nodes stays as it was.
TEST_F(MultiportHandlerTest, ReportsThatDoNotDecode) {
    Bytes overlong = svc::build::multiport_report(Port(1));
    overlong[4] = 0xFF;  // the port group runs past the end
    const Bytes shortReport = {0x00, 0x03, 0x85};
    struct Case {
        const char* what;
        const Bytes* report;  // null: no report at all
        int32_t rc;
    } cases[] = {
        {"port group past the end", &overlong, 193},
        {"declared length 3", &shortReport, 193},
        {"no report", nullptr, 263},
    };
    for (const Case& c : cases) {
        for (bool primed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (primed ? ", list with a node" : ", empty list"));
            Restart();
            if (primed) {
                ASSERT_EQ(Call(Port(1), 0), 0);
            }
            if (c.report != nullptr) {
                EXPECT_EQ(Call(*c.report, 10), c.rc);
            } else {
                uint32_t h = kBridge;
                sTIMESTAMP ts = StampAt(10);
                // Called directly, because Call copies a buffer and checks its release, and here
                // there is none.
                EXPECT_EQ(PnPfnMp(nullptr, &h, &ts), c.rc);
            }
            EXPECT_EQ(StoredCount(), 0u);
            std::vector<sMPPERFREPORTREC*> nodes = Nodes();
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(Val(nodes[0]->hBridge), kBridge);
            if (primed) {
                // The refused report did not take over the node it found in the list: port 1 keeps
                // its identifier, its primed state and the time of second 0.
                EXPECT_EQ(std::string(nodes[0]->achPortId, 12), PortText(1));
                EXPECT_EQ(Val(nodes[0]->usRecCount), 1);
                EXPECT_EQ(Val(nodes[0]->lSeconds), kStampBase);
                continue;
            }
            EXPECT_EQ(std::string(nodes[0]->achPortId, 12), std::string(12, '\0'));
            EXPECT_EQ(Val(nodes[0]->usRecCount), 0);

            // Reports without identifier take that node: the first primes
            // it, the second stores under the empty identifier.
            MultiPortSpec m = Port(1);
            m.omit = {0x02};
            // The report at 20 primes and the one at 80 stores, which gives 80 - 20 = 60 seconds
            // and 4700 - 4000 = 700. The refused report at 10 has no part in the interval.
            m.counters[4] = 4000;
            ASSERT_EQ(Call(m, 20), 0);
            ASSERT_EQ(Nodes().size(), 1u);
            EXPECT_EQ(Val(nodes[0]->usRecCount), 1);
            EXPECT_EQ(StoredCount(), 0u);
            m.counters[4] = 4700;
            m.segment = 0x0D4;
            ASSERT_EQ(Call(m, 80), 0);
            ASSERT_EQ(Nodes().size(), 1u);
            Expected e;
            e.at = 80;
            e.interval = 60;
            e.segment = "0D4";
            e.deltas[4] = 700;
            e.seq = 1;
            EXPECT_EQ(LastStored(), Layout(e));
        }
    }
}

TEST_F(MultiportHandlerTest, NoMemoryForANode) {
    EXPECT_EQ(Call(Port(1), 0, kBridge, true), 284);
    EXPECT_TRUE(Nodes().empty());

    ASSERT_EQ(Call(Port(1), 10), 0);
    // A failed allocation must leave the list as it was: port 1's node can still be reached after
    // port 2 got 284.
    EXPECT_EQ(Call(Port(2), 20, kBridge, true), 284);
    ASSERT_EQ(Nodes().size(), 1u);
    EXPECT_NE(Node(kBridge, PortText(1)), nullptr);
    EXPECT_EQ(StoredCount(), 0u);
}

TEST_F(MultiportHandlerTest, DirectoryCodesPassThrough) {
    // Unknown bridge: the node is made, the profile lookup fails.
    EXPECT_EQ(Call(Port(1), 0, 0x999), BR_NO_SUCH_HANDLE);
    EXPECT_NE(Node(0x999, PortText(1)), nullptr);

    ASSERT_EQ(Call(Port(1), 0), 0);
    // The profile is read before the interval is computed and the control data after it. A failure
    // here thus leaves the node's time alone, while the 4321 below comes when the node has already
    // moved on to the new totals.
    svc::dir::fail_next(svc::dir::Op::BridgeProfile, 1234);
    EXPECT_EQ(Call(Port(1), 10), 1234);
    EXPECT_EQ(Val(Node(kBridge, PortText(1))->lSeconds),
              kStampBase);  // stopped before the interval

    // Control lookup fails: the node takes the totals, nothing stored.
    MultiPortSpec m = Port(1);
    m.counters[2] = 70;
    svc::dir::fail_next(svc::dir::Op::BridgeControl, 4321);
    EXPECT_EQ(Call(m, 20), 4321);
    EXPECT_EQ(StoredCount(), 0u);
    sMPPERFREPORTREC* node = Node(kBridge, PortText(1));
    EXPECT_EQ(Val(node->lnbcFramesOut), 70u);
    EXPECT_EQ(Val(node->usRecCount), 1);

    // Counted from the report that got 4321: 50 - 20 = 30 seconds and 75 - 70 = 5. That report
    // used up no number, so this record is 1.
    m.counters[2] = 75;
    ASSERT_EQ(Call(m, 50), 0);
    Expected e = Port1Record(50, 30);
    e.deltas[2] = 5;
    e.seq = 1;
    EXPECT_EQ(LastStored(), Layout(e));
}

TEST_F(MultiportHandlerTest, FailedAddRetriesTheSameNumber) {
    ASSERT_EQ(Call(Port(1), 0), 0);
    ASSERT_EQ(Call(Port(1), 10), 0);
    EXPECT_EQ(Seq(LastStored()), 1);
    // After a failed add the node still has number 1, so the next record gets 2 and the numbering
    // has no gap. The totals did move on: the next interval is 45 - 20 = 25, and seconds 10 to 20
    // are in no record.
    svc::db::fail_next_add(1202);
    EXPECT_EQ(Call(Port(1), 20), 1202);
    EXPECT_EQ(StoredCount(), 1u);
    EXPECT_EQ(Val(pHeadRec->usRecCount), 1);
    EXPECT_EQ(Val(pHeadRec->usSequenceNo), 1);
    ASSERT_EQ(Call(Port(1), 45), 0);
    Expected e = Port1Record(45, 25);  // since the failed report
    e.seq = 2;
    EXPECT_EQ(LastStored(), Layout(e));
}

TEST_F(MultiportHandlerTest, PurgeOfTheReportingPort) {
    // A purge of the reporting port gives 5001 and drops the report. In States 1 and 2 the node is
    // released. In State 4, or when the directory does not know the bridge, it stays in the list
    // with usRecCount back at 0.
    struct Case {
        const char* what;
        uint16_t bits;
        uint16_t state;
        bool known;
        bool released;
    } cases[] = {
        {"0x0800, State 4", SYS_PURGE_BRIDGE, 4, true, false},
        {"0x0800, State 1", SYS_PURGE_BRIDGE, 1, true, true},
        {"0x1000, State 2", SYS_PURGE_BRIDGE2, 2, true, true},
        {"0x1000, State 4", SYS_PURGE_BRIDGE2, 4, true, false},
        {"0x0800, unknown bridge", SYS_PURGE_BRIDGE, 1, false, false},
    };
    for (const Case& c : cases) {
        Restart("BRG1", c.state);
        ASSERT_EQ(Call(Port(2), 0), 0) << c.what;  // another port, untouched
        ASSERT_EQ(Call(Port(1), 0), 0) << c.what;
        ASSERT_EQ(Call(Port(1), 10), 0) << c.what;
        size_t stored = StoredCount();
        // Removed only now, since the reports above need the bridge's profile.
        if (!c.known) svc::dir::remove(kBridge);

        GlSysTable.usStatusFlags = c.bits;
        EXPECT_EQ(Call(Port(1), 20), 5001) << c.what;
        // The handler leaves this bit set, unlike SYS_PURGE_ALL, so reports are refused until the
        // test clears it.
        EXPECT_EQ(Val(GlSysTable.usStatusFlags), c.bits) << c.what;
        EXPECT_EQ(StoredCount(), stored) << c.what;
        sMPPERFREPORTREC* node = Node(kBridge, PortText(1));
        if (c.released) {
            EXPECT_EQ(node, nullptr) << c.what;
        } else {
            ASSERT_NE(node, nullptr) << c.what;
            EXPECT_EQ(Val(node->usRecCount), 0) << c.what;
            EXPECT_EQ(Val(node->lSeconds), kStampBase + 10) << c.what;  // totals kept
        }
        EXPECT_EQ(Val(Node(kBridge, PortText(2))->usRecCount), 1) << c.what;
        EXPECT_EQ(Nodes().size(), c.released ? 1u : 2u) << c.what;

        // Refused while the bit stands, whichever port reports.
        EXPECT_EQ(Call(Port(2), 30), 5001) << c.what;
        GlSysTable.usStatusFlags = 0;
        if (!c.known) AddBridge(kBridge, "BRG1", c.state, 96);
        // The port starts afresh: its next report only primes.
        EXPECT_EQ(Call(Port(1), 40), 0) << c.what;
        EXPECT_EQ(StoredCount(), stored) << c.what;
        EXPECT_EQ(Val(Node(kBridge, PortText(1))->usRecCount), 1) << c.what;
    }
}

TEST_F(MultiportHandlerTest, PurgeOfPortTakesPrecedenceOverPurgeOfAll) {
    ASSERT_EQ(Call(Port(1), 0), 0);
    ASSERT_EQ(Call(Port(2), 0), 0);
    // The purge of the port comes first and ends the call, so SYS_PURGE_ALL is still pending
    // afterwards and port 2 has not been touched.
    GlSysTable.usStatusFlags = SYS_PURGE_BRIDGE | SYS_PURGE_ALL;
    EXPECT_EQ(Call(Port(1), 10), 5001);
    EXPECT_EQ(Val(GlSysTable.usStatusFlags), SYS_PURGE_BRIDGE | SYS_PURGE_ALL);
    EXPECT_EQ(Node(kBridge, PortText(1)), nullptr);
    ASSERT_NE(Node(kBridge, PortText(2)), nullptr);
    EXPECT_EQ(Val(Node(kBridge, PortText(2))->usRecCount), 1);
}

TEST_F(MultiportHandlerTest, PurgeOfAllKeepsNodesItCannotRelease) {
    // Oldest node: bridge 3, which the directory will not know; then bridges
    // 2 and 1, both in State 4.
    AddBridge(0x103, "BRG3", 1, 96);
    AddBridge(0x102, "BRG2", 4, 96);
    svc::dir::find(kBridge)->state = 4;
    // The walk goes from the newest node to the oldest, and its last lookup decides the result.
    // Bridge 3 reported first, so its failed lookup comes last and is what the caller gets.
    ASSERT_EQ(Call(Port(3), 0, 0x103), 0);
    ASSERT_EQ(Call(Port(2), 0, 0x102), 0);
    ASSERT_EQ(Call(Port(1), 0, kBridge), 0);
    svc::dir::remove(0x103);

    // The extra bit 0x0002 shows that the purge bit alone is cleared.
    GlSysTable.usStatusFlags = SYS_PURGE_ALL | 0x0002;
    EXPECT_EQ(Call(Port(1), 10, kBridge), BR_NO_SUCH_HANDLE);
    EXPECT_EQ(Val(GlSysTable.usStatusFlags), 0x0002);
    std::vector<sMPPERFREPORTREC*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (sMPPERFREPORTREC* n : nodes) EXPECT_EQ(Val(n->usRecCount), 0);
    EXPECT_EQ(StoredCount(), 0u);
    // The report was dropped before the interval.
    EXPECT_EQ(Val(Node(kBridge, PortText(1))->lSeconds), kStampBase);
}

TEST_F(MultiportHandlerTest, PurgeOfAllGoesOnAfterAnEarlierFailedLookup) {
    // Newest to oldest: the reporting port (State 4), a bridge the directory
    // no longer knows, a bridge it releases.  Only the last lookup counts.
    AddBridge(0x103, "BRG3", 1, 96);
    AddBridge(0x102, "BRG2", 1, 96);
    svc::dir::find(kBridge)->state = 4;
    // Here the unknown bridge sits in the middle of the list. The lookup of bridge 3 comes after
    // it and succeeds, so the earlier failure is dropped and the report is processed.
    ASSERT_EQ(Call(Port(3), 0, 0x103), 0);
    ASSERT_EQ(Call(Port(2), 0, 0x102), 0);
    ASSERT_EQ(Call(Port(1), 0, kBridge), 0);
    svc::dir::remove(0x102);

    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    MultiPortSpec m = Port(1);
    m.counters[0] = 40;
    EXPECT_EQ(Call(m, 10, kBridge), 0);
    EXPECT_EQ(Val(GlSysTable.usStatusFlags), 0);
    EXPECT_EQ(Node(0x103, PortText(3)), nullptr);
    ASSERT_EQ(Nodes().size(), 2u);
    EXPECT_EQ(Val(Node(0x102, PortText(2))->usRecCount), 0);
    // Reset by the walk, the reporting node took this report as a first sample.
    sMPPERFREPORTREC* node = Node(kBridge, PortText(1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Val(node->usRecCount), 1);
    EXPECT_EQ(Val(node->lbcExplorerOut), 40u);
    EXPECT_EQ(Val(node->lSeconds), kStampBase + 10);
    EXPECT_EQ(StoredCount(), 0u);
}

TEST_F(MultiportHandlerTest, PurgeOfAllThatReleasesTheReportingNode) {
    AddBridge(0x102, "BRG2", 4, 96);
    ASSERT_EQ(Call(Port(1), 0), 0);
    ASSERT_EQ(Call(Port(1), 10), 0);  // stored number 1
    ASSERT_EQ(Call(Port(5), 0, 0x102), 0);
    ASSERT_EQ(Call(Port(2), 0), 0);
    EXPECT_EQ(StoredCount(), 1u);

    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    // The walk releases the very node that this report had reached. The handler has to make
    // another before it can take the totals, as a pointer kept from before the walk would refer to
    // a released block.
    MultiPortSpec m = Port(1);
    m.counters[0] = 900;
    EXPECT_EQ(Call(m, 20), 0);
    EXPECT_EQ(Val(GlSysTable.usStatusFlags), 0);
    // The reporting port came back as a fresh node primed by this report;
    // port 2 of the same bridge is gone, the State 4 bridge's node is reset.
    std::vector<sMPPERFREPORTREC*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    sMPPERFREPORTREC* node = Node(kBridge, PortText(1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node, pHeadRec);
    EXPECT_EQ(Val(node->usRecCount), 1);
    EXPECT_EQ(Val(node->usSequenceNo), 1);  // base from the bridge's last record
    EXPECT_EQ(Val(node->lbcExplorerOut), 900u);
    EXPECT_EQ(Node(kBridge, PortText(2)), nullptr);
    EXPECT_EQ(Val(Node(0x102, PortText(5))->usRecCount), 0);
    EXPECT_EQ(StoredCount(), 1u);

    m.counters[0] = 1000;
    // The interval runs from the report that primed the fresh node: 30 - 20 = 10 seconds and 1000
    // - 900 = 100 frames. Record 1 outlived its node in the store, so the number is 2.
    ASSERT_EQ(Call(m, 30), 0);
    Expected e = Port1Record(30, 10);
    e.deltas[0] = 100;
    e.seq = 2;
    EXPECT_EQ(LastStored(), Layout(e));
}

TEST_F(MultiportHandlerTest, PurgeOfAllThatReleasesTheReportingNodeWithoutMemory) {
    ASSERT_EQ(Call(Port(1), 0), 0);
    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    // Port 1 has a node when the report arrives, so the allocation that fails is the one for its
    // replacement. The purge is complete by then: the bit is cleared and the list is empty.
    EXPECT_EQ(Call(Port(1), 10, kBridge, true), 284);
    EXPECT_EQ(Val(GlSysTable.usStatusFlags), 0);
    EXPECT_TRUE(Nodes().empty());
}

// A purge of the reporting port acts on the node the report reached.  When
// the report reached none, the directory is not asked; the first node exists
// even for a report that did not decode, so that one is purged.
TEST_F(MultiportHandlerTest, PurgeOfPortActsOnTheNodeReached) {
    const Bytes undecodable = {0x00, 0x02};
    const Bytes port2 = svc::build::multiport_report(Port(2));
    struct Case {
        const char* what;
        bool primed;  // port 1 has a node beforehand
        // A reference, so the byte vectors above have to outlive the table.
        const Bytes& report;
        bool failAlloc;
        size_t nodesLeft;
        bool asked;  // the directory was asked for the bridge's profile
    } cases[] = {
        {"report that does not decode, list with a node", true, undecodable, false, 1, false},
        {"no memory for the port's node", true, port2, true, 1, false},
        {"report that does not decode, empty list", false, undecodable, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restart();
        if (c.primed) {
            ASSERT_EQ(Call(Port(1), 0), 0);
        }
        GlSysTable.usStatusFlags = SYS_PURGE_BRIDGE;
        // The one-time fault serves as a probe: a lookup by the handler would use it up. If it is
        // still pending, the direct call below gets the 1234.
        if (!c.asked)
            svc::dir::fail_next(svc::dir::Op::BridgeProfile, 1234);  // pending unless asked
        EXPECT_EQ(Call(c.report, 10, kBridge, c.failAlloc), 5001);
        std::vector<sMPPERFREPORTREC*> nodes = Nodes();
        ASSERT_EQ(nodes.size(), c.nodesLeft);
        for (sMPPERFREPORTREC* n : nodes) EXPECT_EQ(Val(n->usRecCount), 1);
        if (!c.asked) {
            sBRIDGEPROFILE profile;
            EXPECT_EQ(BRBRIDGERETRIEVE16(kBridge, BR_INFO_PROFILE, &profile), 1234);
        }
    }
}

TEST_F(MultiportHandlerTest, ExportedEntryPoint) {
    uint8_t* buf = svc::heap::alloc_copy(svc::build::multiport_report(Port(1)));
    uint32_t h = kBridge;
    sTIMESTAMP ts = StampAt(0);
    // The exported name takes the same arguments as PnPfnMp and does the same for a first report:
    // result 0, buffer released, one node made.
    EXPECT_EQ(_PNPFNMP(buf, &h, &ts), 0);
    EXPECT_FALSE(svc::heap::is_live(buf));
    EXPECT_EQ(Nodes().size(), 1u);
}

}  // namespace
