// The calendar behind report times: days to dates and back across eras and
// before 1970, seconds of a time stamp, and the text of a second count.
#include <gtest/gtest.h>

#include <string>

#include "bridgeperf/run/report_time.h"

namespace {

TEST(ReportTime, DaysAndDatesRoundTripOverFourCenturiesEachSideOf1970) {
    // The start comes from the function under test, so the loop proves only that consecutive dates
    // are one day apart; the fixed values in the next test tie the count to 1970.
    int64_t expected_days = bp::days_from_civil(1570, 1, 1);
    for (int64_t y = 1570; y < 2370; y++)
        for (unsigned m = 1; m <= 12; m++) {
            static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            // Of the century years in the span, 1600 and 2000 are leap, while 1700, 1800, 1900,
            // 2100, 2200 and 2300 are not.
            const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
            // The bool adds as 0 or 1, so a leap February runs to 28 + 1 = 29.
            for (unsigned d = 1; d <= kDays[m - 1] + (m == 2 && leap); d++) {
                const int64_t days = bp::days_from_civil(y, m, d);
                ASSERT_EQ(days, expected_days)
                    << y << "-" << m << "-" << d;  // one day after the other
                int64_t yy;
                unsigned mm, dd;
                bp::civil_from_days(days, yy, mm, dd);
                ASSERT_EQ(std::to_string(yy) + "-" + std::to_string(mm) + "-" + std::to_string(dd),
                          std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
                expected_days++;
            }
        }
}

TEST(ReportTime, KnownDaysSecondsAndTexts) {
    EXPECT_EQ(bp::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(bp::days_from_civil(1969, 12, 31), -1);
    // 10957 days to 1 January 2000, plus 31 and 29: counts the leap day of a century year.
    EXPECT_EQ(bp::days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(bp::days_from_civil(1, 1, 1), -719162);

    // Each row is checked both ways. One second before 1970 is day -1 plus 86399 seconds, so
    // -86400 + 86399 = -1; 2147483648 is one more than a signed 32-bit count holds.
    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"1969-12-31 23:59:59", -1},
        {"1992-06-15 12:30:45", 708611445},
        {"1994-03-07 00:00:00", 762998400},
        {"2038-01-19 03:14:08", 2147483648},
        {"9999-12-31 23:59:59", 253402300799},
        {"0001-01-01 00:00:00", -62135596800},
    };
    for (const Case& c : cases) {
        sTIMESTAMP ts;
        std::string error;
        ASSERT_TRUE(bp::parse_report_time(c.text, ts, error)) << c.text << ": " << error;
        EXPECT_EQ(bp::unix_seconds(ts), c.seconds) << c.text;
        EXPECT_EQ(bp::report_time_text(c.seconds), c.text);
    }
}

}  // namespace
