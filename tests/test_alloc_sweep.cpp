// Allocation-failure sweep of both handlers.  A fixed sequence of reports is
// replayed once for every allocation the library makes in it, the k-th
// allocation failing, until a run sees no failure.  Each run must give the
// result of a failed allocation at that point (284 for a history node, no
// notification and otherwise the same road for a notification record), keep
// both histories sound, leak nothing, and leave behind exactly what the same
// sequence leaves when the failed call's only effects are its own.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "multiport/qavpnmp.h"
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

constexpr uint16_t kPurgeOne = SYS_PURGE_BRIDGE;

struct Call {
    uint32_t bridge;
    Bytes report;
    uint16_t flags;  // bits the host sets before the call (0x0040 stays until a handler clears it)
    unsigned at;     // time of the report, StampAt(at)
};

// What a failed call's stand-in does in a model run.
enum class Stand { Normal, Skip, WalkOnly, CallThenPurge };

struct Outcome {
    std::vector<long> rc;
    std::vector<size_t> allocs;  // library allocations of each call
    std::vector<size_t> notes;   // notifications sent by each call
    std::vector<std::vector<uint8_t>> db;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint16_t> flagsAfter;
};

std::array<uint8_t, 6> Address(uint8_t last) { return {0x10, 0x00, 0x5A, 0x00, 0x00, last}; }

svc::dir::Port Port(uint32_t handle, uint8_t last, uint16_t segment) {
    svc::dir::Port p;
    p.handle = handle;
    p.name = "P";  // by appends: GCC 12 warns (-Wrestrict) about "P" + a string at -O3
    p.name += std::to_string(handle);
    p.address = Address(last);
    p.segment = segment;
    return p;
}

// Bridge 1: an ordinary two-port bridge; 2: the product whose reports need no
// deltas; 3: a bridge whose ports no report of these matches.  Bridge 7 is
// multiport, 8 multiport in the state whose history a purge keeps.
void SetUpDirectory() {
    svc::dir::Bridge b;
    b.handle = 1;
    b.name = "BRIDGE01";
    b.perform_log_limit = 3;
    b.ports = {Port(101, 1, 0x0A1), Port(102, 2, 0x0B2)};
    svc::dir::add(b);
    b = svc::dir::Bridge();
    b.handle = 2;
    b.name = "BR2";
    b.cls = 3;
    b.version = 2;
    b.release = 0;
    b.product = "X2917560";
    b.ports = {Port(201, 3, 0x0C3), Port(202, 4, 0x0D4)};
    svc::dir::add(b);
    b = svc::dir::Bridge();
    b.handle = 3;
    b.name = "B3";
    b.ports = {Port(301, 9, 0x0E5), Port(302, 8, 0x0F6)};
    svc::dir::add(b);
    b = svc::dir::Bridge();
    b.handle = 7;
    b.name = "MP7";
    b.perform_log_limit = 2;
    svc::dir::add(b);
    b = svc::dir::Bridge();
    b.handle = 8;
    b.name = "MP8";
    b.state = 4;
    svc::dir::add(b);
}

Bytes TwoPort(uint8_t a1, uint16_t s1, uint8_t a2, uint16_t s2, uint32_t frames) {
    svc::build::TwoPortGroupSpec g1, g2;
    g1.port_number = 1;
    g1.address = Address(a1);
    g1.segment = s1;
    g1.counters.bcFrames = frames;
    g1.counters.bcBytes = 100ull * frames;
    g2.port_number = 2;
    g2.address = Address(a2);
    g2.segment = s2;
    g2.counters.nonBcFrames = 2 * frames;
    return svc::build::twoport_report(g1, g2);
}

Bytes MultiPort(uint8_t last, uint64_t frames) {
    svc::build::MultiPortSpec m;
    m.port_id = Address(last);
    m.segment = 0x0A1;
    for (size_t i = 0; i < m.counters.size(); ++i) m.counters[i] = frames * (i + 1);
    return svc::build::multiport_report(m);
}

// Links sound both ways, no cycle, one node per key, and every live block of
// the module is a node of its list.
template <class Node, class Key>
void CheckList(Node* head, const char* tag, Key key) {
    std::set<decltype(key(head))> keys;
    size_t n = 0;
    ASSERT_TRUE(head == nullptr || head->pPrev == nullptr);
    for (Node* p = head; p != nullptr; p = p->pNext) {
        ASSERT_LE(++n, svc::heap::live_count(tag)) << "cycle or node that is no block";
        ASSERT_TRUE(svc::heap::is_live(p));
        ASSERT_TRUE(p->pNext == nullptr || p->pNext->pPrev == p);
        ASSERT_TRUE(keys.insert(key(p)).second) << "two nodes for one key";
    }
    ASSERT_EQ(n, svc::heap::live_count(tag));
}

uint32_t TwoPortKey(const sPERFMEMREC* p) { return p->hBridge; }
std::pair<uint32_t, std::string> MultiPortKey(const sMPPERFREPORTREC* p) {
    return {p->hBridge, std::string(p->achPortId, strnlen(p->achPortId, sizeof p->achPortId))};
}

void ReleaseHistories() {
    PnPfnReset();
    while (pHeadRec != nullptr) {
        sMPPERFREPORTREC* p = pHeadRec;
        pHeadRec = p->pNext;
        UTRELHEAP(p);
    }
}

// Replays the calls with the k-th library allocation failing (0: none); the
// call at `stand` is replaced as `how` says.
Outcome Replay(const std::vector<Call>& calls, bool multiport, unsigned k, size_t stand = SIZE_MAX,
               Stand how = Stand::Normal) {
    ReleaseHistories();
    svc::reset_all();
    SetUpDirectory();
    std::vector<uint8_t*> buffers;
    for (const Call& c : calls)
        buffers.push_back(svc::heap::alloc_copy(c.report));  // the host's blocks are never failed
    if (k != 0) svc::heap::fail_nth(k);

    Outcome out;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        GlSysTable.usStatusFlags =
            static_cast<uint16_t>((GlSysTable.usStatusFlags & SYS_PURGE_ALL) | c.flags);
        size_t allocs = svc::heap::allocations();
        size_t notes = svc::notify::all().size();
        sTIMESTAMP ts = StampAt(c.at);
        long rc = 0;
        Stand s = i == stand ? how : Stand::Normal;
        if (s == Stand::Skip || s == Stand::WalkOnly) {
            UTRELHEAP(buffers[i]);
            if (s == Stand::WalkOnly) PurgeAllPerfRecs();
            rc = -1;
        } else {
            rc =
                multiport ? PnPfnMp(buffers[i], &c.bridge, &ts) : PnPfn(buffers[i], &c.bridge, &ts);
        }
        if (s == Stand::CallThenPurge) {
            // The node the call created goes again, as if it had never been had.
            uint8_t* again = svc::heap::alloc_copy(c.report);
            GlSysTable.usStatusFlags |= kPurgeOne;
            EXPECT_EQ(PnPfnMp(again, &c.bridge, &ts), MP_RC_PURGED);
            GlSysTable.usStatusFlags &= static_cast<uint16_t>(~kPurgeOne);
            rc = -1;
        }
        out.rc.push_back(rc);
        out.allocs.push_back(svc::heap::allocations() - allocs);
        out.notes.push_back(svc::notify::all().size() - notes);
        out.flagsAfter.push_back(GlSysTable.usStatusFlags);
        EXPECT_FALSE(svc::heap::is_live(buffers[i])) << "call " << i;
        EXPECT_EQ(svc::heap::bad_releases(), 0u) << "call " << i;
        CheckList(pFirstRec, kTwoPortModule, TwoPortKey);
        CheckList(pHeadRec, "qavpnmp", MultiPortKey);
        // Live: the nodes, and the buffers of the calls still to come.
        EXPECT_EQ(svc::heap::live_count("host"), calls.size() - i - 1) << "call " << i;
        EXPECT_EQ(svc::heap::live_count(), svc::heap::live_count(kTwoPortModule) +
                                               svc::heap::live_count("qavpnmp") + calls.size() - i -
                                               1)
            << "a block of no history live after call " << i;
    }
    for (const svc::db::Record& r : svc::db::store()->all()) out.db.push_back(r.bytes);
    for (const svc::notify::Notification& n : svc::notify::all()) out.sent.push_back(n.bytes);
    ReleaseHistories();
    EXPECT_EQ(svc::heap::live_count(), 0u);
    EXPECT_EQ(svc::heap::bad_releases(), 0u);
    svc::heap::clear_faults();
    return out;
}

template <class T>
std::vector<T> Without(std::vector<T> v, size_t i) {
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
}

// Sweeps k = 1, 2, ... and returns the number of failure points.
size_t Sweep(const std::vector<Call>& calls, bool multiport) {
    const long kNoMemory = multiport ? long{MP_RC_NO_MEMORY} : long{TP_RC_NO_MEMORY};
    const Outcome ref = Replay(calls, multiport, 0);
    size_t total = 0;
    for (size_t n : ref.allocs) total += n;

    for (unsigned k = 1;; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        const Outcome got = Replay(calls, multiport, k);
        if (k > total) {  // no failure left to inject: the run is the reference
            EXPECT_EQ(got.rc, ref.rc);
            EXPECT_EQ(got.db, ref.db);
            EXPECT_EQ(got.sent, ref.sent);
            return k - 1;
        }
        // The call that meets the failure, and which of its allocations.
        size_t i = 0, before = 0;
        while (before + ref.allocs[i] < k) before += ref.allocs[i++];
        const size_t j = k - before;
        const size_t nodes = ref.allocs[i] - ref.notes[i];
        SCOPED_TRACE("call " + std::to_string(i) + ", allocation " + std::to_string(j));
        for (size_t c = 0; c < i; ++c) EXPECT_EQ(got.rc[c], ref.rc[c]);

        if (j > nodes) {
            // The notification record: no notification, the road otherwise unchanged.
            EXPECT_EQ(got.rc, ref.rc);
            EXPECT_EQ(got.db, ref.db);
            size_t sentBefore = 0;
            for (size_t c = 0; c < i; ++c) sentBefore += ref.notes[c];
            EXPECT_EQ(got.sent, Without(ref.sent, sentBefore));
            continue;
        }

        // A history node: 284, nothing written or sent by that call.
        EXPECT_EQ(got.rc[i], kNoMemory);
        EXPECT_EQ(got.notes[i], 0u);
        // Where the whole-history purge ran before the failure it stays done;
        // otherwise the call leaves nothing behind but its released buffer.
        const uint16_t flagsBefore = i == 0 ? 0 : got.flagsAfter[i - 1];
        const uint16_t flagsIn =
            static_cast<uint16_t>((flagsBefore & SYS_PURGE_ALL) | calls[i].flags);
        const bool walked = (flagsIn & SYS_PURGE_ALL) && !(got.flagsAfter[i] & SYS_PURGE_ALL);
        Stand how = !walked ? Stand::Skip : multiport ? Stand::CallThenPurge : Stand::WalkOnly;
        const Outcome model = Replay(calls, multiport, 0, i, how);
        EXPECT_EQ(Without(got.rc, i), Without(model.rc, i));
        EXPECT_EQ(got.db, model.db);
        EXPECT_EQ(got.sent, model.sent);
        EXPECT_EQ(got.flagsAfter, model.flagsAfter);
    }
}

class AllocSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        svc::reset_all();
        pFirstRec = nullptr;  // their blocks went with the heap reset
        pHeadRec = nullptr;
    }
    void TearDown() override {
        ReleaseHistories();
        EXPECT_EQ(svc::heap::live_count(), 0u);
        svc::heap::release_all();  // the quarantine too, so that no block outlives the test
    }
};

TEST_F(AllocSweepTest, TwoPortHandler) {
    const Bytes r1 = TwoPort(1, 0x0A1, 2, 0x0B2, 10);
    const Bytes r2 = TwoPort(2, 0x0B2, 1, 0x0A1, 20);  // groups the other way round
    const Bytes p1 = TwoPort(3, 0x0C3, 4, 0x0D4, 5);
    const Bytes none = TwoPort(9, 0x0A1, 2, 0x0B2, 10);  // first group matches no port
    Bytes junk = r1;
    junk[4] = 0;  // a subvector of length 0
    const std::vector<Call> calls = {
        {1, r1, 0, 3600},                          // first sample: node, notification
        {1, r2, 0, 3660},                          // record 1
        {2, p1, 0, 3670},                          // product bridge: written at once
        {3, none, 0, 3680},                        // node, then 43
        {1, junk, 0, 3700},                        // parser refuses the report
        {1, r1, SYS_PURGE_ALL, 3720},              // walk releases every node, one taken anew
        {2, p1, 0, 3730},                          // a new node again
        {1, r2, kPurgeOne, 3740},                  // 5001, node gone
        {1, r1, 0, 3750},                          // new node, first sample
        {1, r2, 0, 3810},                          // record
        {2, p1, SYS_PURGE_ALL | kPurgeOne, 3820},  // 5001; the walk waits
        {1, r1, 0, 3870},                          // walk, node anew
    };
    const Outcome ref = Replay(calls, false, 0);
    ASSERT_EQ(ref.rc, (std::vector<long>{0, 0, 0, TP_RC_NO_PORT, PRNPA_MALFORMED_REPORT, 0, 0,
                                         TP_RC_PURGED, 0, 0, TP_RC_PURGED, 0}));
    const size_t points = Sweep(calls, false);
    EXPECT_EQ(points, 15u);  // 7 history nodes, 8 notification records
    RecordProperty("failure_points", static_cast<int>(points));
}

TEST_F(AllocSweepTest, MultiportHandler) {
    Bytes junk = MultiPort(1, 1);
    junk[4] = 0;  // a subvector of length 0
    const std::vector<Call> calls = {
        {7, junk, 0, 3600},              // refused, still the first node (empty key)
        {7, MultiPort(1, 10), 0, 3610},  // port 1: node, first sample
        {7, MultiPort(1, 20), 0, 3670},  // record 1
        {7, MultiPort(2, 5), 0, 3680},   // port 2: node
        {8, MultiPort(1, 7), 0, 3690},   // other bridge, same port id: own node
        {7, MultiPort(2, 9), 0, 3740},   // record
        {7, MultiPort(1, 30), SYS_PURGE_ALL,
         3750},                                  // walk: bridge 7's nodes go, 8's stays; node anew
        {8, MultiPort(1, 8), 0, 3760},           // kept node restarted: first sample again
        {7, MultiPort(2, 11), 0, 3770},          // node anew
        {7, MultiPort(1, 40), kPurgeOne, 3800},  // 5001, node gone
        {7, MultiPort(1, 50), 0, 3810},          // node anew
        {7, MultiPort(1, 60), 0, 3870},          // record
    };
    const Outcome ref = Replay(calls, true, 0);
    ASSERT_EQ(ref.rc,
              (std::vector<long>{MP_RC_BAD_REPORT, 0, 0, 0, 0, 0, 0, 0, 0, MP_RC_PURGED, 0, 0}));
    const size_t points = Sweep(calls, true);
    EXPECT_EQ(points, 7u);  // 7 history nodes
    RecordProperty("failure_points", static_cast<int>(points));
}

}  // namespace
