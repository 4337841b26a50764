// The two-port sample history: nodes per bridge, removal, purges, reset.
#include <gtest/gtest.h>

#include <vector>

#include "services/directory.h"
#include "services/heap.h"
#include "services/testing.h"
#include "tests/support.h"
#include "twoport/qavpnpfn.h"

namespace {

// Drives the linked list headed by pFirstRec through lookup, removal, purging and reset, and
// checks both the nodes and the heap blocks behind them. The list and GlSysTable are globals, so
// the fixture clears the list before and after each test. GetPerfRec puts a new node at the front,
// so expected handles read in reverse order of creation. A purge also depends on the directory,
// which a test fills separately through AddBridge.
class TwoPortHistory : public ::testing::Test {
protected:
    void SetUp() override {
        PnPfnReset();
        svc::reset_all();
    }
    void TearDown() override {
        // Nodes a test leaves in the list are still live heap blocks, so they must be released
        // before the heap check.
        PnPfnReset();
        ExpectHeapClean();
    }

    // Registers the directory entry only; the history node comes from GetPerfRec. A handle never
    // added here makes a purge's retrieval fail with BR_NO_SUCH_HANDLE.
    static void AddBridge(uint32_t handle, uint16_t state) {
        svc::dir::Bridge b;
        b.handle = handle;
        b.name = "BR" + std::to_string(handle);
        b.state = state;
        svc::dir::add(b);
    }

    static std::vector<sPERFMEMREC*> Walk() { return HistoryNodes(pFirstRec, "qavpnpfn"); }

    static std::vector<uint32_t> Handles() {
        std::vector<uint32_t> h;
        for (sPERFMEMREC* p : Walk()) h.push_back(p->hBridge);
        return h;
    }
};

TEST_F(TwoPortHistory, NewestNodeFirstAndFoundAgain) {
    sPERFMEMREC* a = GetPerfRec(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->usRecCount, 0);
    EXPECT_EQ(a->usSequenceNo, 0);
    EXPECT_EQ(a->lSeconds, 0u);
    sPERFMEMREC* b = GetPerfRec(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Handles(), (std::vector<uint32_t>{2, 1}));

    // Counted once both nodes exist, so an unchanged count shows the second lookup of 1 found its
    // node without allocating. The order stays 2, 1: a hit does not move the node to the front.
    size_t allocations = svc::heap::allocations();
    EXPECT_EQ(GetPerfRec(1), a);
    EXPECT_EQ(svc::heap::allocations(), allocations);
    EXPECT_EQ(Handles(),
              (std::vector<uint32_t>{2, 1}));  // each a "qavpnpfn" block of a node's size
}

TEST_F(TwoPortHistory, NoMemoryLeavesTheListAsItWas) {
    svc::heap::fail_nth(1);
    EXPECT_EQ(GetPerfRec(1), nullptr);
    EXPECT_EQ(pFirstRec, nullptr);

    ASSERT_NE(GetPerfRec(1), nullptr);
    // The failure is armed again because the first one was used up; this time the list already
    // holds a node, which must survive.
    svc::heap::fail_nth(1);
    EXPECT_EQ(GetPerfRec(2), nullptr);
    EXPECT_EQ(Handles(), (std::vector<uint32_t>{1}));
}

TEST_F(TwoPortHistory, RemoveKeepsBothLinkDirections) {
    // Which of three nodes (0 the first) to remove, and what remains.
    struct {
        // Creating 1, 2, 3 gives the list 3, 2, 1, so index 0 removes handle 3 and leaves {2, 1}.
        int index;
        std::vector<uint32_t> remains;
    } cases[] = {{0, {2, 1}}, {1, {3, 1}}, {2, {3, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        PnPfnReset();
        GetPerfRec(1);
        GetPerfRec(2);
        GetPerfRec(3);
        // Pointers are collected before the removal; afterwards the removed one serves only as an
        // address for is_live.
        std::vector<sPERFMEMREC*> nodes = Walk();
        ASSERT_EQ(nodes.size(), 3u);
        RemovePerfRec(nodes[c.index]);
        EXPECT_FALSE(svc::heap::is_live(nodes[c.index]));
        EXPECT_EQ(Handles(), c.remains);
        // The last node's forward link is null (Walk stops there).
        EXPECT_EQ(Walk().back()->pNext, nullptr);
    }
    PnPfnReset();
    sPERFMEMREC* only = GetPerfRec(9);
    RemovePerfRec(only);
    EXPECT_EQ(pFirstRec, nullptr);
}

// Removed when the bridge is retrievable in a state other than 4; else kept
// and restarted, and the result is the retrieval's.
TEST_F(TwoPortHistory, PurgeOneNode) {
    AddBridge(1, 4);
    AddBridge(2, 1);
    struct {
        uint32_t handle;
        bool removed;
        uint16_t rc;
    } cases[] = {{1, false, 0}, {2, true, 0}, {3, false, BR_NO_SUCH_HANDLE}};
    // The cases share one list, and each handle is new to it, so its node is at the front when it
    // is purged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        sPERFMEMREC* p = GetPerfRec(c.handle);
        p->usRecCount = 5;
        p->usSequenceNo = 5;
        p->lSeconds = 1234;
        p->lBcFramesFor1 = 99;
        EXPECT_EQ(PurgePerfRec(p), c.rc);
        if (c.removed) {
            EXPECT_FALSE(svc::heap::is_live(p));
            for (uint32_t h : Handles()) EXPECT_NE(h, c.handle);
        } else {
            ASSERT_EQ(pFirstRec, p);
            EXPECT_EQ(p->usRecCount, 0);
            // A restart touches nothing else.
            EXPECT_EQ(p->usSequenceNo, 5);
            EXPECT_EQ(p->lSeconds, 1234u);
            EXPECT_EQ(p->lBcFramesFor1, 99u);
        }
    }
}

TEST_F(TwoPortHistory, PurgeAllOverThreeNodes) {
    AddBridge(1, 4);  // newest: kept
    AddBridge(2, 1);  // removed
    // Bridge 3, the oldest, is not in the directory: kept.
    GetPerfRec(3)->usRecCount = 4;
    // Created second, so this node sits between two that are kept, and the purge must carry on
    // past it.
    sPERFMEMREC* removed = GetPerfRec(2);
    removed->usRecCount = 4;
    GetPerfRec(1)->usRecCount = 4;
    // The two extra bits show that only SYS_PURGE_ALL is cleared.
    GlSysTable.usStatusFlags = SYS_PURGE_ALL | 0x0001 | 0x8000;

    EXPECT_EQ(PurgeAllPerfRecs(), BR_NO_SUCH_HANDLE);

    EXPECT_EQ(GlSysTable.usStatusFlags, 0x0001 | 0x8000);
    EXPECT_FALSE(svc::heap::is_live(removed));
    std::vector<sPERFMEMREC*> nodes = Walk();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->hBridge, 1u);
    EXPECT_EQ(nodes[1]->hBridge, 3u);
    EXPECT_EQ(nodes[0]->usRecCount, 0);
    EXPECT_EQ(nodes[1]->usRecCount, 0);
}

// The result is that of the oldest node's retrieval alone.
TEST_F(TwoPortHistory, PurgeAllResultIsTheOldestNodes) {
    AddBridge(1, 1);
    GetPerfRec(1);
    // The list is 2, 1: the failed retrieval for 2 comes first, then bridge 1 yields 0, which is
    // the result.
    GetPerfRec(2);  // unknown, but not the oldest
    GlSysTable.usStatusFlags = SYS_PURGE_ALL;
    EXPECT_EQ(PurgeAllPerfRecs(), 0);
    EXPECT_EQ(Handles(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(GlSysTable.usStatusFlags, 0);
}

TEST_F(TwoPortHistory, ResetReleasesEverythingAndNothingElse) {
    PnPfnReset();  // empty: nothing happens
    EXPECT_EQ(pFirstRec, nullptr);

    GetPerfRec(1);
    GetPerfRec(2);
    GetPerfRec(3);
    // These globals lie outside the list, so the reset must leave them alone.
    PerformRec.usSequenceNo = 77;
    GlSysTable.usStatusFlags = SYS_PURGE_ALL | SYS_PURGE_BRIDGE;
    PnPfnReset();
    EXPECT_EQ(pFirstRec, nullptr);
    EXPECT_EQ(svc::heap::live_count("qavpnpfn"), 0u);
    EXPECT_EQ(Val(PerformRec.usSequenceNo), 77);
    EXPECT_EQ(GlSysTable.usStatusFlags, SYS_PURGE_ALL | SYS_PURGE_BRIDGE);

    sPERFMEMREC* again = GetPerfRec(2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->usRecCount, 0);
    EXPECT_EQ(Handles(), (std::vector<uint32_t>{2}));
}

}  // namespace
