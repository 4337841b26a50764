// The host heap: zero-filled tagged blocks, accounting by tag, releases of
// blocks it does not own, and the fault injection the handlers' tests use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/heap.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

namespace heap = svc::heap;

using HeapTest = HostServicesTest;

bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

TEST_F(HeapTest, BlocksAreZeroFilledAndTagged) {
    struct Case {
        uint16_t size;
        const char* module;
        uint16_t line;
    } cases[] = {
        {118, "qavpnpfn", 412}, {1, "qavpnmp", 7}, {65535, "qavpnmp", 65535}, {0, "host", 0}};
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        void* p = UTREALGETHEAP(c.size, c.module, c.line, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(AllZero(p, c.size));
        const heap::BlockInfo* info = heap::info(p);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->size, c.size);
        EXPECT_EQ(info->tag, c.module);
        EXPECT_EQ(info->line, c.line);
        blocks.push_back(p);
    }
    EXPECT_NE(blocks[3], nullptr);  // even a zero-size block is a block of its own
    EXPECT_EQ(heap::live_count(), 4u);
    EXPECT_EQ(heap::live_count("qavpnmp"), 2u);
    EXPECT_EQ(heap::live_count("nobody"), 0u);
    const std::map<std::string, size_t> by_tag = {{"host", 1}, {"qavpnmp", 2}, {"qavpnpfn", 1}};
    EXPECT_EQ(heap::live_by_tag(), by_tag);

    // A block written all over and released does not show through in the
    // blocks handed out after it.
    std::memset(blocks[0], 0xFF, 118);
    for (void* p : blocks) UTRELHEAP(p);
    for (int i = 0; i < 300; i++) {
        void* p = UTREALGETHEAP(118, "qavpnpfn", 1, 0);
        ASSERT_TRUE(AllZero(p, 118));
        UTRELHEAP(p);
    }
    EXPECT_EQ(heap::allocations(), 304u);
    EXPECT_EQ(heap::releases(), 304u);
    EXPECT_EQ(heap::bad_releases(), 0u);
}

TEST_F(HeapTest, NullReleaseDoesNothing) {
    void* p = UTREALGETHEAP(16, "qavpnpfn", 1, 0);
    UTRELHEAP(nullptr);
    EXPECT_EQ(heap::releases(), 0u);
    EXPECT_EQ(heap::bad_releases(), 0u);
    EXPECT_EQ(heap::live_count(), 1u);
    UTRELHEAP(p);
}

// A release the heap cannot honour is counted and described, and neither the
// accounting nor any live block is touched.
TEST_F(HeapTest, BadReleasesAreReportedNotApplied) {
    uint8_t* keep = static_cast<uint8_t*>(UTREALGETHEAP(32, "qavpnmp", 55, 0));
    std::memset(keep, 0x3C, 32);
    void* twice = UTREALGETHEAP(8, "qavpnpfn", 321, 0);
    UTRELHEAP(twice);
    int local = 0;

    struct Case {
        const char* what;
        void* block;
        const char* message;  // part of the description
    } cases[] = {
        {"released twice", twice, "already released (allocated by \"qavpnpfn\" line 321, 8 bytes)"},
        {"inside a live block", keep + 4, "not a block of this heap"},
        {"not from the heap", &local, "not a block of this heap"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UTRELHEAP(c.block);
        n++;
        EXPECT_EQ(heap::bad_releases(), n);
        ASSERT_EQ(heap::bad_release_messages().size(), n);
        EXPECT_NE(heap::bad_release_messages().back().find(c.message), std::string::npos)
            << heap::bad_release_messages().back();
        EXPECT_EQ(heap::live_count(), 1u);
        EXPECT_EQ(heap::releases(), 1u);
    }
    EXPECT_TRUE(heap::is_live(keep));
    for (int i = 0; i < 32; i++) ASSERT_EQ(keep[i], 0x3C);

    // Long after its release, with many blocks released since, a second
    // release of the block is still refused.
    for (int i = 0; i < 1000; i++) UTRELHEAP(UTREALGETHEAP(8, "qavpnpfn", 2, 0));
    UTRELHEAP(twice);
    EXPECT_EQ(heap::bad_releases(), 4u);
    EXPECT_EQ(heap::live_count(), 1u);

    UTRELHEAP(keep);
    EXPECT_FALSE(heap::is_live(keep));
    EXPECT_EQ(heap::info(keep), nullptr);
}

TEST_F(HeapTest, FaultInjection) {
    // fail_nth(n): the n-th allocation from now fails, once; the rest succeed.
    struct Case {
        unsigned n;
        std::vector<bool> succeeds;  // outcome of the next allocations in turn
    } cases[] = {
        {1, {false, true, true}},
        {3, {true, true, false, true, true}},
        {0, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        svc::reset_all();
        heap::fail_nth(c.n);
        for (size_t i = 0; i < c.succeeds.size(); i++) {
            void* p = UTREALGETHEAP(10, "qavpnpfn", static_cast<uint16_t>(i), 0);
            EXPECT_EQ(p != nullptr, c.succeeds[i]) << "allocation " << i + 1;
            UTRELHEAP(p);
        }
        size_t ok = 0;
        for (bool s : c.succeeds) ok += s;
        EXPECT_EQ(heap::allocations(), ok);  // a failed allocation is not counted
        EXPECT_EQ(heap::live_count(), 0u);
    }

    // fail_all holds until cleared; the host's own buffers are exempt, so a
    // test can still hand a report to a library that gets no memory.
    heap::fail_all(true);
    for (int i = 0; i < 5; i++) EXPECT_EQ(UTREALGETHEAP(10, "qavpnmp", 1, 0), nullptr);
    uint8_t* report = heap::alloc_copy({0x00, 0x04, 0x85, 0x09});
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report[2], 0x85);
    EXPECT_EQ(heap::info(report)->tag, "host");
    UTRELHEAP(report);
    heap::fail_all(false);
    void* p = UTREALGETHEAP(10, "qavpnmp", 1, 0);
    EXPECT_NE(p, nullptr);
    UTRELHEAP(p);

    heap::fail_nth(2);
    heap::clear_faults();
    for (int i = 0; i < 3; i++) {
        p = UTREALGETHEAP(10, "qavpnmp", 1, 0);
        EXPECT_NE(p, nullptr);
        UTRELHEAP(p);
    }
}

TEST_F(HeapTest, ResetReleasesWhatIsLeft) {
    for (int i = 0; i < 3; i++) UTREALGETHEAP(64, "qavpnpfn", 9, 0);
    UTRELHEAP(UTREALGETHEAP(64, "qavpnpfn", 9, 0));
    EXPECT_EQ(heap::live_count(), 3u);
    svc::reset_all();
    EXPECT_EQ(heap::live_count(), 0u);
    EXPECT_EQ(heap::allocations(), 0u);
    EXPECT_TRUE(heap::live_by_tag().empty());
}

}  // namespace
