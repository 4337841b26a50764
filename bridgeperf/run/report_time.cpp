// The report time parser and the civil calendar (days to dates and back,
// after the era arithmetic that needs no tables and no loops).
#include "bridgeperf/run/report_time.h"

#include <cstdio>

namespace bp {
namespace {

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Floor division, so that times before 1970 fall on the day they belong to.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

const char* calendar_fault(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                           unsigned s) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12) return "no such month";
    // The month check must come first, since mo indexes kDays. The leap test adds 0 or 1: February
    // has 28 + 1 days in 2000 and 28 in 1900.
    if (d < 1 || d > kDays[mo - 1] + (mo == 2 && is_leap(y))) return "no such day in that month";
    if (h > 23 || mi > 59 || s > 59) return "no such time of day";
    return nullptr;
}

bool parse_report_time(std::string_view t, sTIMESTAMP& ts, std::string& error) {
    auto digits = [&](size_t at, size_t n, unsigned& v) {
        v = 0;
        for (size_t i = at; i < at + n; i++) {
            if (t[i] < '0' || t[i] > '9') return false;
            v = v * 10 + unsigned(t[i] - '0');
        }
        return true;
    };
    unsigned y, mo, d, h, mi, s;
    // The length is tested first, so that every index after it lies within the text; the chain
    // stops at the first mismatch, and the numbers are used only when all six were read.
    bool shape = t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
                 t[16] == ':' && digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) &&
                 digits(11, 2, h) && digits(14, 2, mi) && digits(17, 2, s);
    if (!shape) {
        // Quoted in part: the text may be of any length.
        error.assign(1, '"')
            .append(t.substr(0, 40))
            .append("\" is not of the form YYYY-MM-DD HH:MM:SS");
        return false;
    }
    // calendar_fault leaves the year's range to its caller; four digits already cap it at 9999, so
    // only 0 is left to refuse.
    const char* what = y == 0 ? "year 0" : calendar_fault(y, mo, d, h, mi, s);
    if (what) {
        error.assign(1, '"').append(t).append("\" is no valid date (").append(what).append(")");
        return false;
    }
    ts = sTIMESTAMP{uint16_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
    return true;
}

// Years are counted from March, so that the leap day ends a year; an era is
// 400 years, 146097 days, and 1970-01-01 is day 719468 of era 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March = 0, and (153 * n + 2) / 5 is the count of days before month
    // n: 31 for April (n = 1), 306 for January (n = 10).
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // 1970-01-01 has y = 1969 after the shift, so era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 is 0.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on an era's last
    // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month formula inverted: doy 306 gives mp 10, hence day 1 of month 1. January and
    // February then move on to the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t unix_seconds(const sTIMESTAMP& ts) {
    return days_from_civil(ts.GbfUserYear, ts.GbfUserMonth, ts.GbfUserDay) * kDaySeconds +
           ts.GbfUserHour * 3600 + ts.GbfUserMin * 60 + ts.GbfUserSec;
}

std::string report_time_text(int64_t seconds) {
    // For -1 the floor gives day -1 and rest 86399, so 1969-12-31 23:59:59; rest is never
    // negative.
    const int64_t days = floor_div(seconds, kDaySeconds), rest = seconds - days * kDaySeconds;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(y), m,
                  d, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return buf;
}

std::string ahead_text(int64_t seconds) {
    return seconds >= kDaySeconds ? std::to_string(seconds / kDaySeconds) + " days"
                                  : std::to_string(seconds) + " s";
}

}  // namespace bp
