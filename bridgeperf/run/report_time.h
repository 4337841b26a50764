// Report times as the program's files write them, "YYYY-MM-DD HH:MM:SS", and
// the civil-date arithmetic behind them: one parser and one calendar for the
// replay, the simulator, the chart and the benchmark tools.
#ifndef PNPFN_BRIDGEPERF_RUN_REPORT_TIME_H
#define PNPFN_BRIDGEPERF_RUN_REPORT_TIME_H

#include <cstdint>
#include <string>
#include <string_view>

#include "timestamp/timestamp.h"

namespace bp {

inline constexpr int64_t kDaySeconds = 86400;

// "YYYY-MM-DD HH:MM:SS", a real date of the Gregorian calendar (years 1 to
// 9999), as the time stamp of a report.  False, with error saying what is
// wrong and quoting the text, when it is not.
bool parse_report_time(std::string_view text, sTIMESTAMP& ts, std::string& error);

// What makes a date and time of day none of the calendar's (no such month,
// no such day in that month, no such time of day), or null when it is one.
// The year's range is the caller's.
const char* calendar_fault(unsigned year, unsigned month, unsigned day, unsigned hour,
                           unsigned minute, unsigned second);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back; negative before 1970.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// Seconds since 1970-01-01 00:00:00 of a time stamp, and the time of such a
// count as "YYYY-MM-DD HH:MM:SS".
int64_t unix_seconds(const sTIMESTAMP& ts);
std::string report_time_text(int64_t unix_seconds);

// How far a time is ahead of the clock, for messages: "3 days" from a day
// on (whole days, rounded down), else "5000 s".
std::string ahead_text(int64_t seconds);

}  // namespace bp

#endif
