// The two-port report handler end to end against the working host services.
//
// Expected records and notifications are laid out here, field by field, from
// the record tables; nothing of the module's own structures is used for them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/notify.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/support.h"
#include "twoport/qavpnpfn.h"

namespace {

using svc::build::Bytes;
using svc::build::TwoPortGroupSpec;

// A port group is matched to a port of this bridge by address and segment together. The segment
// values are the numbers behind the texts 0A1 and 0B2 in the expected records.
constexpr uint32_t kBridge = 0x201;
const std::array<uint8_t, 6> kAddrA = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x01};
const std::array<uint8_t, 6> kAddrB = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x02};
constexpr uint16_t kSegA = 0x0A1;
constexpr uint16_t kSegB = 0x0B2;

// The ten counters of a port in record order.
using Counters = std::array<uint64_t, 10>;

// Notification: the counters of the record, paired port by port.
const size_t kNoteOffset[2][10] = {{30, 14, 54, 38, 86, 102, 78, 62, 94, 110},
                                   {34, 22, 58, 46, 90, 106, 82, 70, 98, 114}};

// Byte counters are laid out as 8-byte doubles, frame counters as 4 bytes with the low byte first.
// A 48-bit total fits a double exactly, so the expected bytes can be compared without a tolerance.
void PutCounter(Bytes& b, size_t at, int i, uint64_t v) {
    if (TwoPortIsByteCounter(i))
        PutDouble(b, at, static_cast<double>(v));
    else
        PutLe(b, at, v, 4);
}

// One sample as the tables lay it out.  port[0] is port 1, port[1] port 2.
struct Sample {
    // The defaults describe the bridge that SetUp adds, as a first sample: no interval and no
    // sequence number. A test sets only what differs.
    std::string bridge = "TWOP1";
    std::string seg1 = "0A1", seg2 = "0B2";
    char bridgeNum = '5';
    unsigned at = 0;  // seconds after kStampBase
    // Kept apart from the time because it cannot be derived from it here: it depends on the report
    // before, and may wrap when the clock goes back.
    uint32_t interval = 0;
    uint16_t seq = 0;
    std::array<Counters, 2> port{};
};

// The 104 counter bytes fill offsets 37 to 140, between the texts and the sequence number at 141.
// The numeric time at 143 closes the 147 bytes.
Bytes RecordBytes(const Sample& e) {
    Bytes b(147, 0);
    PutText(b, 0, e.bridge, 8);
    PutText(b, 8, TimeText(e.at), 8);
    // The date is a fixed text, so a sample's offset from kStampBase must not carry it past
    // midnight.
    PutText(b, 16, "06/15/1992", 10);
    PutLe(b, 26, e.interval, 4);
    PutText(b, 30, e.seg1, 3);
    PutText(b, 33, e.seg2, 3);
    b[36] = static_cast<uint8_t>(e.bridgeNum);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 10; ++i) PutCounter(b, kTwoPortCounterAt[p][i], i, e.port[p][i]);
    PutLe(b, 141, e.seq, 2);
    PutLe(b, 143, kStampBase + e.at, 4);
    return b;
}

// The notification has no time, interval or sequence number. Its name is filled up with blanks,
// and the two ports alternate field by field: field 0 lies at 30 for port 1 and at 34 for port 2.
Bytes NoteBytes(const Sample& e) {
    Bytes b(118, 0);
    PutText(b, 0, e.bridge, 8, ' ');
    PutText(b, 8, e.seg1, 3);
    PutText(b, 11, e.seg2, 3);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 10; ++i) PutCounter(b, kNoteOffset[p][i], i, e.port[p][i]);
    return b;
}

// Plain 64-bit subtraction without a wrap at 32 or 48 bits, so it is right only where no counter
// has fallen. The wrap test puts the wrapped values in by hand.
Counters Minus(const Counters& a, const Counters& b) {
    Counters d{};
    for (int i = 0; i < 10; ++i) d[i] = a[i] - b[i];
    return d;
}

// Counters with distinct values: base + 100 * field.
Counters Totals(uint64_t base) {
    // Totals(1000) gives 1000, 1100, up to 1900, so two swapped fields show in a record of totals.
    // Two such sets differ by the same amount in each field: Totals(3) less Totals(1) is 2
    // throughout.
    Counters c{};
    for (int i = 0; i < 10; ++i) c[i] = base + 100 * static_cast<uint64_t>(i);
    return c;
}

TwoPortGroupSpec Group(uint16_t portNumber, const std::array<uint8_t, 6>& addr, uint16_t seg,
                       const Counters& c) {
    TwoPortGroupSpec g;
    g.port_number = portNumber;
    g.address = addr;
    g.segment = seg;
    // Here the position in the array is tied to the counter's meaning. Fields 1, 3 and 7 are byte
    // counters and keep their 64-bit values; the others are narrowed to 32 bits. The order must
    // agree with the offset tables.
    g.counters.bcFrames = static_cast<uint32_t>(c[0]);
    g.counters.bcBytes = c[1];
    g.counters.nonBcFrames = static_cast<uint32_t>(c[2]);
    g.counters.nonBcBytes = c[3];
    g.counters.discSegInop = static_cast<uint32_t>(c[4]);
    g.counters.notRecCongest = static_cast<uint32_t>(c[5]);
    g.counters.discLinkErrFrames = static_cast<uint32_t>(c[6]);
    g.counters.discLinkErrBytes = c[7];
    g.counters.discOther = static_cast<uint32_t>(c[8]);
    g.counters.filtered = static_cast<uint32_t>(c[9]);
    return g;
}

// A report of both ports, the bridge's first port first.
Bytes Report(const Counters& p1, const Counters& p2) {
    return svc::build::twoport_report(Group(1, kAddrA, kSegA, p1), Group(2, kAddrB, kSegB, p2));
}

class TwoPortHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // The history goes first, while its blocks are still known to the heap. Resetting the
        // services before it would leave PnPfnReset walking nodes that are already gone.
        PnPfnReset();
        svc::reset_all();
        pFirstRec = nullptr;  // any node went with the heap reset
        AddBridge(kBridge, "TWOP1", 10);
    }
    void TearDown() override {
        PnPfnReset();
        // An empty list and a clean heap together show that the reset released the nodes and did
        // not just drop the pointer.
        EXPECT_EQ(pFirstRec, nullptr);
        ExpectHeapClean();
    }

    // The reference returned is to the directory's own entry, not to the local b, so a test can
    // change product or limit after the call and the handler sees it.
    static svc::dir::Bridge& AddBridge(uint32_t h, const std::string& name, uint32_t limit,
                                       uint16_t state = 1) {
        svc::dir::Bridge b;
        b.handle = h;
        b.name = name;
        b.state = state;
        b.bridge_number = '5';
        b.perform_log_limit = limit;
        svc::dir::Port a;
        // Port handles are derived from the bridge handle so that two bridges never share one:
        // 0x201 gives 0x2011 and 0x2012. Port A is listed first and is therefore port 1 of the
        // records.
        a.handle = h * 16 + 1;
        a.address = kAddrA;
        a.segment = kSegA;
        svc::dir::Port n;
        n.handle = h * 16 + 2;
        n.address = kAddrB;
        n.segment = kSegB;
        b.ports = {a, n};
        svc::dir::add(b);
        return *svc::dir::find(h);
    }

    // Runs one report; afterwards the buffer must have been released exactly
    // once and no block but the history nodes may be left.
    static uint16_t Call(const Bytes& report, unsigned at, uint32_t h = kBridge) {
        uint8_t* buf = svc::heap::alloc_copy(report);
        // Both counts are taken after the buffer is made and before the handler runs, so the
        // checks below concern the handler's own releases.
        size_t releases = svc::heap::releases();
        size_t bad = svc::heap::bad_releases();
        sTIMESTAMP ts = StampAt(at);
        uint16_t rc = PnPfn(buf, &h, &ts);
        // A fault that was armed but not reached must not strike the next call of the same test.
        svc::heap::clear_faults();
        EXPECT_FALSE(svc::heap::is_live(buf)) << "report buffer not released";
        EXPECT_EQ(svc::heap::bad_releases(), bad) << "a block released twice";
        EXPECT_GE(svc::heap::releases(), releases + 1);
        EXPECT_EQ(svc::heap::live_count("host"), 0u);
        // The nodes carry the module's tag and outlive the call. One block more than there are
        // nodes would be a notification that was not released.
        EXPECT_EQ(svc::heap::live_count("qavpnpfn"), Nodes().size()) << "notification block left";
        return rc;
    }

    static std::vector<sPERFMEMREC*> Nodes() { return HistoryNodes(pFirstRec, "qavpnpfn"); }
    static sPERFMEMREC* Node(uint32_t h) {
        for (sPERFMEMREC* p : Nodes())
            if (p->hBridge == h) return p;
        return nullptr;
    }

    static std::vector<svc::db::Record> Stored() { return svc::db::memory_store().all(); }
    static const std::vector<svc::notify::Notification>& Notes() { return svc::notify::all(); }

    // A record numbered seq of the bridge, as an earlier run left it.
    static void SeedLastNumber(const std::string& bridge, uint16_t seq) {
        // Only the name and the number are filled in. The time at 143 stays 0, which lets a test
        // tell this record from one the handler wrote.
        Bytes b(147, 0);
        PutText(b, 0, bridge, 8);
        PutLe(b, 141, seq, 2);
        ASSERT_EQ(svc::db::memory_store().add(
                      svc::db::record_from_bytes(svc::db::Kind::TwoPort, b.data())),
                  0);
    }
    // The bridge's most recently added record.
    static Bytes Latest(const std::string& bridge = "TWOP1") {
        // The result of the lookup is not checked here, so a caller should test the size before
        // reading bytes from the copy.
        Bytes out;
        svc::db::memory_store().latest(svc::db::Kind::TwoPort, bridge, out);
        return out;
    }
    static uint16_t Seq(const Bytes& rec) {
        return static_cast<uint16_t>(rec[141] | (rec[142] << 8));
    }
};

// ---- the main road -----------------------------------------------------

TEST_F(TwoPortHandler, FirstSamplePrimesAndSecondStoresRecordOne) {
    // Field 3 of port 2 is 50000 + 300, which is the 50300 expected in the node below.
    Counters a1 = Totals(1000), b1 = Totals(50000);
    ASSERT_EQ(Call(Report(a1, b1), 0), 0);
    EXPECT_TRUE(Stored().empty());
    Sample first;
    // The interval and number of this sample stay 0, and no record exists to compare; only the
    // notification is checked against it.
    first.port = {a1, b1};  // the notification carries the totals
    ASSERT_EQ(Notes().size(), 1u);
    EXPECT_EQ(Notes()[0].type, 3);
    EXPECT_EQ(Notes()[0].bytes, NoteBytes(first));
    sPERFMEMREC* node = Node(kBridge);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->usRecCount, 1);
    EXPECT_EQ(node->usSequenceNo, 0);
    EXPECT_EQ(node->lSeconds, kStampBase);
    EXPECT_EQ(node->lBcFramesFor1, 1000u);
    EXPECT_EQ(node->dNonBcBytesFor2, 50300.0);

    Counters a2 = Totals(1700), b2 = Totals(50090);
    // The increase of 4886718345 does not fit in 32 bits, so a byte counter narrowed anywhere on
    // its way would give a wrong record.
    a2[3] = a1[3] + 0x123456789ull;  // bytes beyond 32 bits
    ASSERT_EQ(Call(Report(a2, b2), 900), 0);
    Sample second;
    second.at = 900;
    second.interval = 900;
    second.seq = 1;
    // Port 1 rises by 700 in each field but the one set above, and port 2 by 90, so exchanged
    // ports would show.
    second.port = {Minus(a2, a1), Minus(b2, b1)};
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].bytes, RecordBytes(second));
    ASSERT_EQ(Notes().size(), 2u);
    EXPECT_EQ(Notes()[1].bytes, NoteBytes(second));
    // The node pointer from the first call is still used: the handler updates the node in place.
    // After a successful write the record count equals the sequence number, here 1.
    EXPECT_EQ(node->usRecCount, 1);
    EXPECT_EQ(node->usSequenceNo, 1);
    EXPECT_EQ(node->lSeconds, kStampBase + 900);
    EXPECT_EQ(Nodes().size(), 1u);

    // Record 2 follows; an eight-character name fills both name fields.
    svc::dir::find(kBridge)->name = "BRIDGE08";
    // All fields rise by 1 except field 3 of port 1, which rises by 5. These small values show
    // that the node took the second totals and not the first.
    Counters a3 = Totals(1701), b3 = Totals(50091);
    a3[3] = a2[3] + 5;
    ASSERT_EQ(Call(Report(a3, b3), 960), 0);
    Sample third;
    third.bridge = "BRIDGE08";
    third.at = 960;
    third.interval = 60;
    third.seq = 2;
    third.port = {Minus(a3, a2), Minus(b3, b2)};
    ASSERT_EQ(Stored().size(), 2u);
    EXPECT_EQ(Stored()[1].bytes, RecordBytes(third));
    EXPECT_EQ(Notes().back().bytes, NoteBytes(third));
}

TEST_F(TwoPortHandler, PortGroupsInReverseOrder) {
    Counters a1 = Totals(10), b1 = Totals(20000);
    // The group of the second port comes first. Ports are told apart by address and segment, so
    // the position in the report must not decide where the counters go.
    Bytes r1 = svc::build::twoport_report(Group(2, kAddrB, kSegB, b1), Group(1, kAddrA, kSegA, a1));
    ASSERT_EQ(Call(r1, 0), 0);
    Counters a2 = Totals(15), b2 = Totals(20222);
    Bytes r2 = svc::build::twoport_report(Group(2, kAddrB, kSegB, b2), Group(1, kAddrA, kSegA, a2));
    ASSERT_EQ(Call(r2, 300), 0);
    Sample e;
    e.at = 300;
    e.interval = 300;
    e.seq = 1;
    e.port = {Minus(a2, a1), Minus(b2, b1)};  // port 1 is still the first port
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].bytes, RecordBytes(e));
    EXPECT_EQ(Notes().back().bytes, NoteBytes(e));
}

TEST_F(TwoPortHandler, CountersWrapAndClockGoesBack) {
    Counters a1 = Totals(1000), b1 = Totals(1000);
    // Each of these five fields falls in the next report, and each has its own expected value
    // below. The remaining fields keep their totals and so give 0.
    a1[0] = 4294967290u;         // 32-bit frame counter near its end
    a1[1] = 281474976710000ull;  // 48-bit byte counter near its end
    a1[4] = 65535;               // sent in its 2-byte form
    b1[9] = 1000;                // absent from the next report
    b1[7] = 1000;
    TwoPortGroupSpec g1 = Group(1, kAddrA, kSegA, a1);
    g1.discSegInopForm = svc::build::Form::Short;
    ASSERT_EQ(Call(svc::build::major(svc::build::kTwoPortKey,
                                     {svc::build::twoport_group(g1),
                                      svc::build::twoport_group(Group(2, kAddrB, kSegB, b1))}),
                   1000),
              0);

    Counters a2 = a1, b2 = b1;
    a2[0] = 5;
    a2[1] = 100;
    a2[4] = 0;
    TwoPortGroupSpec g2 = Group(1, kAddrA, kSegA, a2);
    g2.discSegInopForm = svc::build::Form::Short;
    TwoPortGroupSpec h2 = Group(2, kAddrB, kSegB, b2);
    // These two subfields carry field 9 and field 7 of port 2. Left out, they are read as 0, which
    // looks like a wrap from 1000.
    h2.omit = {0x46, 0x42};
    ASSERT_EQ(Call(svc::build::major(svc::build::kTwoPortKey, {svc::build::twoport_group(g2),
                                                               svc::build::twoport_group(h2)}),
                   900),
              0);

    Sample e;
    e.at = 900;
    e.interval = 4294967196u;  // 100 seconds back, modulo 2^32
    e.seq = 1;
    // For the fields that fell, the 64-bit result is not what the record holds, so they are
    // replaced: 6 + 5 = 11 for field 0, and 656 + 100 = 756 for field 1.
    e.port[0] = Minus(a2, a1);
    e.port[0][0] = 11;
    e.port[0][1] = 756;
    e.port[0][4] = 4294901761u;  // modulo 2^32, not 2^16
    e.port[1] = Minus(b2, b1);
    // A missing frame counter gives 2^32 - 1000 and a missing byte counter 2^48 - 1000; the
    // handler does not mark them as absent.
    e.port[1][9] = 4294966296u;
    e.port[1][7] = 281474976709656ull;
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].bytes, RecordBytes(e));
    EXPECT_EQ(Notes().back().bytes, NoteBytes(e));
}

// ---- sequence numbers ----------------------------------------------------

TEST_F(TwoPortHandler, SequenceNumbersContinueTheStoredLog) {
    struct Case {
        uint16_t latest;
        uint32_t limit;
        uint16_t expected;
    };
    // The expected number is the latest modulo the limit, plus 1, with the limit capped at 65535.
    // So 12 under a limit of 10 gives 2 + 1 = 3, and 10 under 10 gives 1. Numbers start at 1,
    // never at 0.
    const Case cases[] = {
        {7, 10, 8},
        {10, 10, 1},
        {12, 10, 3},  // limit lowered under the log
        {0, 1, 1},
        {1, 1, 1},
        {65534, 65535, 65535},
        {65535, 65535, 1},
        // A limit beyond the 16-bit number numbers as 65535 does.
        {65535, 65536, 1},
        {5, 65537, 6},
        {65534, 70000, 65535},
        {65535, 131072, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("latest " + std::to_string(c.latest) + ", limit " + std::to_string(c.limit));
        PnPfnReset();
        svc::reset_all();
        AddBridge(kBridge, "TWOP1", c.limit);
        // A latest number of 0 stands for an empty log, so nothing is seeded.
        if (c.latest != 0) SeedLastNumber("TWOP1", c.latest);
        ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
        // The first sample writes no record but already fetches the base from the log, and the
        // second one counts on from it.
        ASSERT_EQ(Node(kBridge)->usSequenceNo, c.latest);
        ASSERT_EQ(Call(Report(Totals(3), Totals(4)), 60), 0);
        Bytes latest = Latest();
        ASSERT_EQ(latest.size(), 147u);
        // The time proves that this is the new record and not the seed, whose time is 0. With
        // latest 1 and limit 1 the number alone could not tell them apart.
        EXPECT_EQ(latest[143] | (latest[144] << 8), static_cast<int>((kStampBase + 60) & 0xFFFF))
            << "not written";
        EXPECT_EQ(Seq(latest), c.expected);
        EXPECT_EQ(Node(kBridge)->usRecCount, c.expected);
        EXPECT_EQ(Node(kBridge)->usSequenceNo, c.expected);
    }
}

TEST_F(TwoPortHandler, LimitZeroRefusesTheWriteAndKeepsTheInterval) {
    // With a limit of 0 there is no number to give, and the call ends with 5002. By then the node
    // has taken the new totals, so the refused interval is lost and not added to the next one.
    svc::dir::find(kBridge)->perform_log_limit = 0;
    Counters a1 = Totals(100), a2 = Totals(200), a3 = Totals(350);
    ASSERT_EQ(Call(Report(a1, a1), 0), 0);
    ASSERT_EQ(Call(Report(a2, a2), 60), 5002);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Notes().size(), 2u);  // sent before the write was refused
    // The count is still 1, so the node stays primed and the next report is again a difference.
    EXPECT_EQ(Node(kBridge)->usRecCount, 1);

    svc::dir::find(kBridge)->perform_log_limit = 10;
    ASSERT_EQ(Call(Report(a3, a3), 100), 0);
    Sample e;
    e.at = 100;
    // The time runs from 60 to 100. Each field rises from the refused report's totals by 150, not
    // by the 250 since the first report.
    e.interval = 40;  // from the refused report on
    e.seq = 1;
    e.port = {Minus(a3, a2), Minus(a3, a2)};
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].bytes, RecordBytes(e));
}

TEST_F(TwoPortHandler, FailedWriteRetriesTheSameNumber) {
    SeedLastNumber("TWOP1", 4);
    Counters a1 = Totals(100), a2 = Totals(200), a3 = Totals(260);
    ASSERT_EQ(Call(Report(a1, a1), 0), 0);
    // The failure hits the handler's next write. The number 5 must not be used up by it, so the
    // node goes on showing 4 and the later record becomes number 5.
    svc::db::fail_next_add(DB_FAILED);
    ASSERT_EQ(Call(Report(a2, a2), 60), DB_FAILED);
    EXPECT_EQ(Notes().size(), 2u);
    EXPECT_EQ(Node(kBridge)->usSequenceNo, 4);
    EXPECT_EQ(Node(kBridge)->usRecCount, 1);

    ASSERT_EQ(Call(Report(a3, a3), 90), 0);
    Sample e;
    e.at = 90;
    // The failed report has moved the node's totals and time: 90 - 60 = 30 seconds, and each field
    // rises by 60.
    e.interval = 30;
    e.seq = 5;
    e.port = {Minus(a3, a2), Minus(a3, a2)};
    ASSERT_EQ(Stored().size(), 2u);  // the seed and this one
    EXPECT_EQ(Stored()[1].bytes, RecordBytes(e));
}

// ---- the product whose reports need no deltas ----------------------------

TEST_F(TwoPortHandler, ProductWithoutDeltasStoresEveryReportAsDecoded) {
    struct Case {
        uint16_t cls, version, release;
        const char* product;
        bool noDeltas;
    };
    // The rows without deltas have class 2 or 3, version 2, release 0 and a product text with
    // 2917560 from its second character on. Each other row breaks one of these conditions;
    // 2917560X has the digits one place too early.
    const Case cases[] = {
        {3, 2, 0, "X2917560 two-port", true},  {2, 2, 0, "-2917560", true},
        {3, 2, 1, "X2917560 two-port", false}, {3, 1, 0, "X2917560", false},
        {1, 2, 0, "X2917560", false},          {3, 2, 0, "2917560X", false},
        {3, 2, 0, "X291756", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + ", class " + std::to_string(c.cls) + ", version " +
                     std::to_string(c.version) + ", release " + std::to_string(c.release));
        PnPfnReset();
        svc::reset_all();
        svc::dir::Bridge& b = AddBridge(kBridge, "TWOP1", 10);
        b.cls = c.cls;
        b.version = c.version;
        b.release = c.release;
        b.product = c.product;

        Counters a1 = Totals(100), b1 = Totals(900), a2 = Totals(150), b2 = Totals(990);
        ASSERT_EQ(Call(Report(a1, b1), 0), 0);
        ASSERT_EQ(Call(Report(a2, b2), 300), 0);
        // The other rows take the usual road: the first report only primes, so two reports leave
        // one record.
        if (!c.noDeltas) {
            ASSERT_EQ(Stored().size(), 1u);
            Sample e;
            e.at = 300;
            e.interval = 300;
            e.seq = 1;
            e.port = {Minus(a2, a1), Minus(b2, b1)};
            EXPECT_EQ(Stored()[0].bytes, RecordBytes(e));
            continue;
        }
        Sample e1;
        // The first report is stored at once though there is nothing to measure from; its interval
        // is then 60. The second has the real distance of 300 seconds.
        e1.interval = 60;
        e1.seq = 1;
        e1.port = {a1, b1};
        Sample e2;
        e2.at = 300;
        e2.interval = 300;
        e2.seq = 2;
        e2.port = {a2, b2};
        ASSERT_EQ(Stored().size(), 2u);
        EXPECT_EQ(Stored()[0].bytes, RecordBytes(e1));
        EXPECT_EQ(Stored()[1].bytes, RecordBytes(e2));
        ASSERT_EQ(Notes().size(), 2u);
        EXPECT_EQ(Notes()[0].bytes, NoteBytes(e1));
        EXPECT_EQ(Notes()[1].bytes, NoteBytes(e2));
        // The time is kept even for this product because the next interval is computed from it.
        EXPECT_EQ(Node(kBridge)->lSeconds, kStampBase + 300);
        EXPECT_EQ(Node(kBridge)->lBcFramesFor1, 0u);  // totals are never kept
    }
}

// ---- roads that end early ------------------------------------------------

TEST_F(TwoPortHandler, FailuresBeforeTheSampleWriteNothingAndSendNothing) {
    const Bytes good = Report(Totals(1), Totals(2));
    auto withGroups = [](const TwoPortGroupSpec& g) {
        // Only the first group is altered; the second always matches the second port. A refusal
        // therefore comes from the group under test.
        return svc::build::major(svc::build::kTwoPortKey,
                                 {svc::build::twoport_group(g),
                                  svc::build::twoport_group(Group(2, kAddrB, kSegB, Totals(2)))});
    };
    TwoPortGroupSpec noSegment = Group(1, kAddrA, kSegA, Totals(1));
    noSegment.omit = {0x05};
    TwoPortGroupSpec noAddress = Group(1, kAddrA, kSegA, Totals(1));
    noAddress.omit = {0x02};
    Bytes otherKey = good;
    // Bytes 2 and 3 hold the report key, which becomes 0x8510 while the groups stay intact.
    otherKey[2] = 0x85;
    otherKey[3] = 0x10;
    Bytes malformed = good;
    malformed[4] = 0xF0;  // the first group runs past the report

    // Reports whose port information or segment ends before the bytes read
    // for the alignment.  The buffer goes on behind the report's declared end
    // with the bytes that would match the first port, had they been read.
    // Port information holding only a segment of 1000: the address at its
    // offset 4 begins with the segment value and runs on past the end.
    Bytes shortInfo =
        svc::build::major(svc::build::kTwoPortKey,
                          {svc::build::group(0x03, 1, {svc::build::vec(0x05, {0x10, 0x00})})});
    // The port information starts at the occurrence number, so offset 4 is the value 10 00 of the
    // segment subfield. Followed by 5A 00 00 01 it would spell the first port's address.
    shortInfo.insert(shortInfo.end(), {0x5A, 0x00, 0x00, 0x01});
    // The port's segment is set to the value the report carries, so the segment comparison cannot
    // be the reason for the refusal.
    auto segment1000 = [] { svc::dir::find(kBridge)->ports[0].segment = 0x1000; };
    // A segment subfield of one byte, last in the report.
    Bytes shortSegment = svc::build::major(
        svc::build::kTwoPortKey,
        {svc::build::group(0x03, 1,
                           {svc::build::vec(0x02, Bytes(kAddrA.begin(), kAddrA.end())),
                            svc::build::vec(0x05, {0x00})})});
    // With the byte behind the end, the segment would read 00 A1 and match the first port.
    shortSegment.push_back(0xA1);

    // arrange runs after the priming call and just before the report under test, so an armed
    // service failure hits the second call and not the first.
    struct Case {
        const char* name;
        Bytes report;
        std::function<void()> arrange;
        uint16_t rc;
    };
    const Case cases[] = {
        {"unknown bridge", good, [] { svc::dir::remove(kBridge); }, BR_NO_SUCH_HANDLE},
        {"profile refused", good, [] { svc::dir::fail_next(svc::dir::Op::BridgeProfile, 1101); },
         1101},
        {"no ports", good, [] { svc::dir::find(kBridge)->ports.clear(); }, BR_NO_MORE_PORTS},
        {"first port refused", good, [] { svc::dir::fail_next(svc::dir::Op::PortFirst, 1234); },
         1234},
        {"port profile refused", good,
         [] { svc::dir::fail_next(svc::dir::Op::PortRetrieve, 1101); }, 1101},
        {"no next port", good, [] { svc::dir::find(kBridge)->ports.pop_back(); }, BR_NO_MORE_PORTS},
        {"next port refused", good, [] { svc::dir::fail_next(svc::dir::Op::PortNext, 1102); },
         1102},
        {"malformed report", malformed, [] {}, PRNPA_MALFORMED_REPORT},
        {"other report key", otherKey, [] {}, PRNPA_WRONG_KEY},
        {"address of neither port", withGroups(Group(1, {1, 2, 3, 4, 5, 6}, kSegA, Totals(1))),
         [] {}, TP_RC_NO_PORT},
        {"segment of neither port", withGroups(Group(1, kAddrA, 0x0C3, Totals(1))), [] {},
         TP_RC_NO_PORT},
        {"address of one, segment of the other", withGroups(Group(1, kAddrA, kSegB, Totals(1))),
         [] {}, TP_RC_NO_PORT},
        {"no segment", withGroups(noSegment), [] {}, TP_RC_NO_PORT},
        {"no address", withGroups(noAddress), [] {}, TP_RC_NO_PORT},
        {"no port group", svc::build::major(svc::build::kTwoPortKey, {}), [] {}, TP_RC_NO_PORT},
        {"address past the end", shortInfo, segment1000, TP_RC_NO_PORT},
        {"segment past the end", shortSegment, [] {}, TP_RC_NO_PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PnPfnReset();
        svc::reset_all();
        AddBridge(kBridge, "TWOP1", 10);
        ASSERT_EQ(Call(good, 0), 0);  // primed, so a later write would show
        // Drops the notification of the priming call, so that an empty list later means the
        // failing report sent nothing.
        svc::notify::clear();
        c.arrange();
        // The release checks inside Call matter as much as the code: on each of these early exits
        // the handler must still release the report.
        EXPECT_EQ(Call(c.report, 60), c.rc);
        EXPECT_TRUE(Stored().empty());
        EXPECT_TRUE(Notes().empty());
        ASSERT_NE(Node(kBridge), nullptr);
        EXPECT_EQ(Node(kBridge)->lSeconds, kStampBase) << "the node took a sample";
    }
}

TEST_F(TwoPortHandler, SecondGroupMalformedEndsWithTheParserCode) {
    Bytes good = Report(Totals(1), Totals(2));
    ASSERT_EQ(Call(good, 0), 0);
    svc::notify::clear();
    Bytes r = svc::build::twoport_report(Group(1, kAddrA, kSegA, Totals(5)),
                                         Group(2, kAddrB, kSegB, Totals(6)));
    // The second group's first subfield claims more than the group holds.
    size_t second = 4 + r[4];
    // A group starts with its length, its key and the two-byte occurrence number, so offset 4 is
    // the length of its first subfield. The first group is sound, and its decoded counters must
    // still not reach a notification or a record.
    r[second + 4] = 0x7F;
    EXPECT_EQ(Call(r, 60), PRNPA_MALFORMED_REPORT);
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(Notes().empty());
}

TEST_F(TwoPortHandler, ControlRetrievalFailsAfterTheNotification) {
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
    // The control data is fetched after the differences are made and the notification is sent. A
    // failure there costs the record only: the node has already moved on to second 60 and stays
    // primed.
    svc::dir::fail_next(svc::dir::Op::BridgeControl, 1101);
    EXPECT_EQ(Call(Report(Totals(3), Totals(4)), 60), 1101);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Notes().size(), 2u);
    EXPECT_EQ(Node(kBridge)->lSeconds, kStampBase + 60);
    EXPECT_EQ(Node(kBridge)->usRecCount, 1);
}

TEST_F(TwoPortHandler, AllocationFailures) {
    // Node: nothing is kept, and the report is released.
    svc::heap::fail_nth(1);
    // The fault count starts with the handler's own blocks, not with the report copy that Call
    // makes. For a bridge without a node the first block is the node and the second the
    // notification.
    EXPECT_EQ(Call(Report(Totals(1), Totals(2)), 0), TP_RC_NO_MEMORY);
    EXPECT_TRUE(Nodes().empty());
    EXPECT_TRUE(Notes().empty());

    // Notification of a first sample: the node is primed all the same.
    svc::heap::fail_nth(2);
    // A notification that cannot be built is not an error for the caller: the result is 0 and the
    // sample is kept.
    EXPECT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
    EXPECT_TRUE(Notes().empty());
    ASSERT_NE(Node(kBridge), nullptr);
    EXPECT_EQ(Node(kBridge)->usRecCount, 1);

    // Notification of a later sample: the record is still written.
    svc::heap::fail_nth(1);
    // The node exists by now, so the first block asked for is the notification.
    EXPECT_EQ(Call(Report(Totals(5), Totals(7)), 60), 0);
    EXPECT_TRUE(Notes().empty());
    Sample e;
    e.at = 60;
    e.interval = 60;
    e.seq = 1;
    // The differences are 4 for port 1 and 5 for port 2, measured from the report whose
    // notification failed.
    e.port = {Minus(Totals(5), Totals(1)), Minus(Totals(7), Totals(2))};
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0].bytes, RecordBytes(e));
}

// ---- purges --------------------------------------------------------------

TEST_F(TwoPortHandler, PurgeOfTheReportingBridge) {
    struct Case {
        uint16_t bit;
        uint16_t state;
    };
    // Both bits are tried with state 4 and with another state, because the state decides what
    // becomes of the node: in state 4 it is kept with its count set to 0, otherwise it is
    // released.
    const Case cases[] = {{0x0800, 4}, {0x0800, 1}, {0x1000, 4}, {0x1000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("bit " + std::to_string(c.bit) + ", state " + std::to_string(c.state));
        PnPfnReset();
        svc::reset_all();
        AddBridge(kBridge, "TWOP1", 10, c.state);
        AddBridge(kBridge + 1, "OTHER", 10);
        ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0, kBridge + 1), 0);
        ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
        svc::notify::clear();

        // The purge of all nodes is requested at the same time. The purge of the reporting bridge
        // comes first and ends the call, so the walk over the list does not run yet.
        GlSysTable.usStatusFlags = static_cast<uint16_t>(c.bit | SYS_PURGE_ALL);
        EXPECT_EQ(Call(Report(Totals(3), Totals(4)), 60), TP_RC_PURGED);
        EXPECT_EQ(GlSysTable.usStatusFlags, c.bit | SYS_PURGE_ALL) << "the walk waits, bits stay";
        if (c.state == 4) {
            ASSERT_NE(Node(kBridge), nullptr);
            EXPECT_EQ(Node(kBridge)->usRecCount, 0);
        } else {
            EXPECT_EQ(Node(kBridge), nullptr);
        }
        ASSERT_NE(Node(kBridge + 1), nullptr);
        EXPECT_EQ(Node(kBridge + 1)->usRecCount, 1) << "another bridge's node untouched";
        // The bit is still set, so the next report is refused as well, also in the cases where the
        // node is already gone.
        EXPECT_EQ(Call(Report(Totals(3), Totals(4)), 120), TP_RC_PURGED);
        EXPECT_TRUE(Stored().empty());
        EXPECT_TRUE(Notes().empty());

        // Once the host clears the bit the next report is a first sample.
        GlSysTable.usStatusFlags = 0;
        // This report is only a baseline, whether the node was kept with count 0 or has to be made
        // anew.
        EXPECT_EQ(Call(Report(Totals(3), Totals(4)), 180), 0);
        EXPECT_TRUE(Stored().empty());
        EXPECT_EQ(Node(kBridge)->usRecCount, 1);
    }
}

TEST_F(TwoPortHandler, PurgeWalkOverThreeNodes) {
    // From the oldest: an unknown bridge, one in another state, one in state 4.
    const uint32_t kGone = 0x300, kOther = 0x301;
    AddBridge(kOther, "OTHER", 10, 2);
    svc::dir::find(kBridge)->state = 4;
    // The call fails because the directory does not know the bridge, yet it leaves a node behind:
    // the node is made before the bridge is looked up. New nodes go to the front, so this one ends
    // up last.
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0, kGone), BR_NO_SUCH_HANDLE);
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0, kOther), 0);
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
    ASSERT_EQ(Nodes().size(), 3u);
    svc::notify::clear();

    // Other bits are set around the purge bit to show that just this one is cleared: 0x8041
    // becomes 0x8001.
    GlSysTable.usStatusFlags = 0x8000 | SYS_PURGE_ALL | 0x0001;
    // The reporting bridge is known, so this code stems from the walk, which meets the unknown
    // bridge at the last node. The walk still finishes its work: the request is cleared and the
    // nodes are dealt with, but the report is not processed.
    EXPECT_EQ(Call(Report(Totals(3), Totals(4)), 60), BR_NO_SUCH_HANDLE);
    EXPECT_EQ(GlSysTable.usStatusFlags, 0x8001) << "only bit 0x0040 is cleared";
    std::vector<sPERFMEMREC*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    // The released node stood in the middle, so this order also shows that its neighbours were
    // linked to each other.
    EXPECT_EQ(nodes[0]->hBridge, kBridge);
    EXPECT_EQ(nodes[1]->hBridge, kGone);
    EXPECT_EQ(nodes[0]->usRecCount, 0);
    EXPECT_EQ(nodes[1]->usRecCount, 0);
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(Notes().empty());
}

TEST_F(TwoPortHandler, PurgeWalkRestartsAndTheReportIsAFirstSample) {
    svc::dir::find(kBridge)->state = 4;
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
    ASSERT_EQ(Call(Report(Totals(3), Totals(4)), 60), 0);
    ASSERT_EQ(Stored().size(), 1u);
    // The node still has number 1 from its own last write. Without the purge the next record would
    // be number 2 and not follow this seed.
    SeedLastNumber("TWOP1", 7);  // written meanwhile by someone else

    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    Counters a = Totals(10), b = Totals(20);
    // The walk keeps the node, as the bridge is in state 4, but sets its count to 0. The same call
    // then goes on and takes the report as a new baseline, so it ends with 0.
    EXPECT_EQ(Call(Report(a, b), 120), 0);
    EXPECT_EQ(GlSysTable.usStatusFlags, 0);
    EXPECT_EQ(Stored().size(), 2u) << "a first sample writes nothing";
    ASSERT_EQ(Nodes().size(), 1u);
    EXPECT_EQ(Node(kBridge)->usRecCount, 1);
    EXPECT_EQ(Node(kBridge)->usSequenceNo, 7) << "the base is fetched again";
    Sample first;
    first.port = {a, b};
    EXPECT_EQ(Notes().back().bytes, NoteBytes(first));

    ASSERT_EQ(Call(Report(Totals(11), Totals(21)), 180), 0);
    // The fresh base of 7 plus 1.
    EXPECT_EQ(Seq(Stored().back().bytes), 8);
}

TEST_F(TwoPortHandler, PurgeWalkReleasesTheReportingBridgesOwnNode) {
    const uint32_t kOlder = 0x302;
    // The older bridge is in state 4 and keeps its node, while the reporting bridge is in state 1
    // and loses its own during the walk. The handler must not go on using the node it found before
    // the walk.
    AddBridge(kOlder, "OLDER", 10, 4);
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0, kOlder), 0);
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);

    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    // Taken before the call, so the three new blocks prove that the node was really allocated
    // again and not reused.
    size_t allocations = svc::heap::allocations();
    EXPECT_EQ(Call(Report(Totals(5), Totals(6)), 60), 0);
    EXPECT_EQ(svc::heap::allocations(), allocations + 3) << "report, new node, notification";
    EXPECT_EQ(GlSysTable.usStatusFlags, 0);
    std::vector<sPERFMEMREC*> nodes = Nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->hBridge, kBridge);  // created anew, at the front
    EXPECT_EQ(nodes[0]->usRecCount, 1);
    EXPECT_EQ(nodes[0]->lSeconds, kStampBase + 60);
    EXPECT_EQ(nodes[1]->usRecCount, 0);
    EXPECT_TRUE(Stored().empty());

    // No memory for the new node: 284, and only the older node is left.
    ASSERT_EQ(Call(Report(Totals(5), Totals(6)), 120, kOlder), 0);
    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    // The walk allocates nothing, so the first block asked for is the replacement of the node just
    // released. When it fails, the old node must already be out of the list.
    svc::heap::fail_nth(1);
    EXPECT_EQ(Call(Report(Totals(7), Totals(8)), 180), TP_RC_NO_MEMORY);
    nodes = Nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->hBridge, kOlder);
    EXPECT_EQ(nodes[0]->usRecCount, 0);
}

TEST_F(TwoPortHandler, ResetForgetsEveryBridge) {
    AddBridge(0x310, "SECOND", 10);
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0), 0);
    ASSERT_EQ(Call(Report(Totals(3), Totals(4)), 60), 0);
    ASSERT_EQ(Call(Report(Totals(1), Totals(2)), 0, 0x310), 0);
    ASSERT_EQ(Nodes().size(), 2u);

    // Both nodes are released, but the stored log is not touched. A second reset finds an empty
    // list and must accept that.
    PnPfnReset();
    EXPECT_EQ(pFirstRec, nullptr);
    EXPECT_EQ(svc::heap::live_count("qavpnpfn"), 0u);
    PnPfnReset();  // on an empty history: nothing

    // The next report starts afresh from the stored log.
    ASSERT_EQ(Call(Report(Totals(5), Totals(6)), 120), 0);
    // The first report after the reset has no totals to compare with, so the log still holds just
    // the one record from before.
    EXPECT_EQ(Stored().size(), 1u);
    ASSERT_EQ(Call(Report(Totals(7), Totals(8)), 180), 0);
    // The number goes on from record 1 in the log, though the node that wrote it is gone.
    EXPECT_EQ(Seq(Stored().back().bytes), 2);
}

}  // namespace
