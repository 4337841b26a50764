// Time stamps as seconds and as the time and date texts of the records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host_services.h"
#include "services/heap.h"
#include "services/testing.h"
#include "timestamp/timestamp.h"

namespace {

sTIMESTAMP Stamp(unsigned year, unsigned month, unsigned day, unsigned hour = 0, unsigned min = 0,
                 unsigned sec = 0) {
    sTIMESTAMP ts{};
    ts.GbfUserYear = static_cast<uint16_t>(year);
    ts.GbfUserMonth = static_cast<uint8_t>(month);
    ts.GbfUserDay = static_cast<uint8_t>(day);
    ts.GbfUserHour = static_cast<uint8_t>(hour);
    ts.GbfUserMin = static_cast<uint8_t>(min);
    ts.GbfUserSec = static_cast<uint8_t>(sec);
    ts.Rsvd = 0xEE;  // never read
    return ts;
}

class TimestampTest : public ::testing::Test {
protected:
    void SetUp() override { svc::reset_all(); }
    void TearDown() override { EXPECT_EQ(svc::heap::live_count(), 0u); }

    // Texts of the stamp in the given style, written into a buffer with guard
    // bytes on both sides that must stay as they were.
    std::string Texts(const sTIMESTAMP& ts, uint8_t format) {
        GlSysTable.bDateFormat = format;
        char buf[4 + 8 + 4 + 10 + 4];
        std::memset(buf, 0x5A, sizeof(buf));
        DateandTimeLog(&ts, buf + 4, buf + 16);
        for (int i : {0, 1, 2, 3, 12, 13, 14, 15, 26, 27, 28, 29})
            EXPECT_EQ(buf[i], 0x5A) << "byte " << i << " outside the texts was written";
        return std::string(buf + 4, 8) + "|" + std::string(buf + 16, 10);
    }
};

// The first of each month lies the length of the month before after the first
// of that month: 28 days for February of a common year, 29 of a leap year.
TEST_F(TimestampTest, MonthsHaveTheirLengths) {
    const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (unsigned year : {1971u, 1972u}) {
        for (unsigned month = 1; month <= 11; ++month) {
            sTIMESTAMP first = Stamp(year, month, 1), next = Stamp(year, month + 1, 1);
            unsigned days = kDays[month - 1] + (year == 1972 && month == 2 ? 1 : 0);
            EXPECT_EQ(GetlTime(&next) - GetlTime(&first), days * 86400u) << year << "-" << month;
        }
        sTIMESTAMP dec1 = Stamp(year, 12, 1), jan1 = Stamp(year + 1, 1, 1);
        EXPECT_EQ(GetlTime(&jan1) - GetlTime(&dec1), 31u * 86400u) << year << "-12";
    }
}

TEST_F(TimestampTest, SecondsOfKnownStamps) {
    struct Case {
        sTIMESTAMP ts;
        uint32_t seconds;
    } cases[] = {
        {Stamp(1970, 1, 1), 86400u},
        {Stamp(1972, 2, 29, 23, 59, 59), 68342399u},
        {Stamp(1972, 3, 1), 68342400u},
        {Stamp(1992, 6, 15, 12, 30, 45), 708697845u},
        {Stamp(1999, 12, 31, 23, 59, 59), 946771199u},
        {Stamp(2000, 3, 1), 951955200u},
        {Stamp(2100, 3, 1), 4107715200u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetlTime(&c.ts), c.seconds)
            << c.ts.GbfUserYear << "-" << int(c.ts.GbfUserMonth) << "-" << int(c.ts.GbfUserDay);
}

TEST_F(TimestampTest, ReadsTheStampAsBytes) {
    // Little-endian year at offset 0, then month, day, hour, minute, second.
    const uint8_t ab[8] = {0xC8, 0x07, 6, 15, 12, 30, 45, 0};  // 1992
    EXPECT_EQ(GetlTime(ab), 708697845u);
}

TEST_F(TimestampTest, LeapDayAndOddMonths) {
    sTIMESTAMP feb29 = Stamp(1972, 2, 29, 23, 59, 59), mar1 = Stamp(1972, 3, 1);
    EXPECT_EQ(GetlTime(&mar1) - GetlTime(&feb29), 1u);

    // Month 0 takes the offset of April but never the leap day.
    sTIMESTAMP m0 = Stamp(1972, 0, 1), apr1 = Stamp(1972, 4, 1);
    EXPECT_EQ(GetlTime(&apr1) - GetlTime(&m0), 86400u);
    sTIMESTAMP m0common = Stamp(1971, 0, 1), apr1common = Stamp(1971, 4, 1);
    EXPECT_EQ(GetlTime(&m0common), GetlTime(&apr1common));

    // Month 13 takes the offset of January, with the leap day of a leap year.
    sTIMESTAMP m13 = Stamp(1972, 13, 1), jan1 = Stamp(1972, 1, 1);
    EXPECT_EQ(GetlTime(&m13) - GetlTime(&jan1), 86400u);

    // No century rule: 2100 counts as a leap year.
    sTIMESTAMP feb28 = Stamp(2100, 2, 28), mar1c = Stamp(2100, 3, 1);
    EXPECT_EQ(GetlTime(&mar1c) - GetlTime(&feb28), 2u * 86400u);
}

TEST_F(TimestampTest, YearBefore1970Wraps) {
    // 1969 counts as 65535 years; everything wraps modulo 2^32.
    sTIMESTAMP ts = Stamp(1969, 1, 1);
    uint32_t expected = 65535u * 365u + 0u + 1u + 0u;  // (65535 + 1) div 4 wraps to 0
    expected = expected * 86400u;
    // (usYears + 2) = 1, not divisible by 4: no leap day in any case.
    EXPECT_EQ(GetlTime(&ts), expected);
}

TEST_F(TimestampTest, TextStyles) {
    sTIMESTAMP ts = Stamp(1992, 6, 15, 12, 30, 45);
    EXPECT_EQ(Texts(ts, 0), "12:30:45|06/15/1992");
    EXPECT_EQ(Texts(ts, 1), "12.30.45|15.06.1992");
    EXPECT_EQ(Texts(ts, 2), "12:30:45|1992-06-15");
    EXPECT_EQ(Texts(ts, 255), "12:30:45|1992-06-15");
    sTIMESTAMP early = Stamp(2001, 1, 2, 3, 4, 5);
    EXPECT_EQ(Texts(early, 0), "03:04:05|01/02/2001");
    EXPECT_EQ(Texts(early, 1), "03.04.05|02.01.2001");
    EXPECT_EQ(Texts(early, 7), "03:04:05|2001-01-02");
}

TEST_F(TimestampTest, FieldsAbove99ShowTheirLastTwoDigits) {
    sTIMESTAMP ts = Stamp(1992, 123, 255, 100, 199, 7);
    EXPECT_EQ(Texts(ts, 2), "00:99:07|1992-23-55");
}

TEST_F(TimestampTest, YearOutsideFourDigitsKeepsItsLastFourDigits) {
    struct Case {
        unsigned year;
        const char* iso;
        const char* us;
    } cases[] = {
        {999, "0999-06-15", "06/15/0999"},   {0, "0000-06-15", "06/15/0000"},
        {7, "0007-06-15", "06/15/0007"},     {10000, "0000-06-15", "06/15/0000"},
        {12345, "2345-06-15", "06/15/2345"}, {65535, "5535-06-15", "06/15/5535"},
        {1000, "1000-06-15", "06/15/1000"},  {9999, "9999-06-15", "06/15/9999"},
    };
    for (const Case& c : cases) {
        sTIMESTAMP ts = Stamp(c.year, 6, 15, 1, 2, 3);
        EXPECT_EQ(Texts(ts, 2), std::string("01:02:03|") + c.iso) << c.year;
        EXPECT_EQ(Texts(ts, 0), std::string("01:02:03|") + c.us) << c.year;
    }
}

TEST_F(TimestampTest, ConvTSWritesTwoDigits) {
    struct Case {
        uint8_t value;
        const char* text;
    } cases[] = {{0, "00"}, {7, "07"}, {59, "59"}, {100, "00"}, {123, "23"}, {255, "55"}};
    for (const Case& c : cases) {
        char buf[4] = {'x', 'x', 'x', 'x'};
        ConvTS(c.value, buf + 1);
        EXPECT_EQ(std::string(buf, 4), std::string("x") + c.text + "x") << int(c.value);
    }
}

}  // namespace
