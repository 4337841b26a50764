// The bounded view of a report: which byte ranges it holds, at its edges.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/report_view.h"

namespace {

TEST(ReportView, HoldsOnlyTheDeclaredBytes) {
    uint8_t block[16] = {0x00, 0x08};  // declares 8 of the block's 16 bytes
    const uint8_t* start = block + 4;  // a view that does not begin the block
    const sREPORTVIEW view = {start, 8};
    struct {
        const char* what;
        const uint8_t* p;
        size_t n;
        bool held;
    } cases[] = {
        {"all of it", start, 8, true},
        {"one more than it holds", start, 9, false},
        {"the last byte", start + 7, 1, true},
        {"two bytes from the last", start + 7, 2, false},
        {"one past the end", start + 8, 1, false},
        {"nothing, at the end", start + 8, 0, true},
        {"nothing, past the end", start + 9, 0, false},
        {"one before the start", start - 1, 1, false},
        {"from before the start into it", start - 1, 2, false},
        {"null", nullptr, 0, false},
        {"a length that wraps the address space", start + 1, SIZE_MAX, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ReportHas(view, c.p, c.n), c.held) << c.what;
}

TEST(ReportView, EmptyViewsHoldNothing) {
    uint8_t block[4] = {0x00, 0x00, 0xAA, 0xBB};
    const sREPORTVIEW none = ReportViewOf(nullptr);
    EXPECT_EQ(none.pbStart, nullptr);
    EXPECT_EQ(none.cbLength, 0u);
    EXPECT_FALSE(ReportHas(none, block, 0));
    EXPECT_FALSE(ReportHas(none, nullptr, 0));

    // A report that declares a length of 0 holds no byte, not even its own
    // length field.
    const sREPORTVIEW zero = ReportViewOf(block);
    EXPECT_EQ(zero.pbStart, block);
    EXPECT_EQ(zero.cbLength, 0u);
    EXPECT_TRUE(ReportHas(zero, block, 0));
    EXPECT_FALSE(ReportHas(zero, block, 1));
    EXPECT_FALSE(ReportHas(zero, block + 2, 0));
}

TEST(ReportView, LengthFieldIsHighByteFirst) {
    const uint8_t report[2] = {0x01, 0x2C};
    EXPECT_EQ(ReportViewOf(report).cbLength, 300u);
}

}  // namespace
