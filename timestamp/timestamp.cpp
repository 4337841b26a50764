// Report time stamps as seconds and as the time and date texts of the records.
#include "timestamp/timestamp.h"

#include "host/host_services.h"

// Days of a common year before the first of each month.
static const uint32_t ulDayOffset[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// The day of the month is added as it stands (from 1), so the result runs one
// day ahead of the count since 1970-01-01.  Records already hold values with
// that offset; intervals, being differences, do not see it.  Every step wraps
// as unsigned 16- and 32-bit arithmetic does.
uint32_t GetlTime(const void* abTimeStamp)
{
    const uint8_t* ab = static_cast<const uint8_t*>(abTimeStamp);
    uint16_t usYear = static_cast<uint16_t>(ab[0] | (ab[1] << 8));
    uint8_t bMonth = ab[2];
    uint8_t bDay = ab[3];

    uint32_t ulTime = static_cast<uint32_t>(ab[4]) * 3600u + static_cast<uint32_t>(ab[5]) * 60u +
                      static_cast<uint32_t>(ab[6]);
    uint16_t usYears = static_cast<uint16_t>(usYear - 1970u);
    uint16_t usMonthIdx = static_cast<uint16_t>(bMonth - 1u);  // month 0 wraps to 65535
    uint16_t usLeapDays = static_cast<uint16_t>(static_cast<uint16_t>(usYears + 1u) / 4u);
    uint32_t ulDays =
        static_cast<uint32_t>(usYears) * 365u + ulDayOffset[usMonthIdx % 12u] + bDay + usLeapDays;
    // Year divisible by 4, with no century rule.
    if (static_cast<uint16_t>(usYears + 2u) % 4u == 0 && bMonth > 2)
        ulDays += 1;
    return ulTime + ulDays * 0x15180u;
}

void ConvTS(uint8_t BinNum, char* pachNum)
{
    char achNum[2] = {'0', '0'};
    for (int i = 1; BinNum != 0 && i >= 0; --i) {
        achNum[i] = static_cast<char>('0' + BinNum % 10);
        BinNum = static_cast<uint8_t>(BinNum / 10);
    }
    pachNum[0] = achNum[0];
    pachNum[1] = achNum[1];
}

// The year has four positions and no room for a fifth digit: a year outside
// 1000..9999 shows its last four decimal digits, zero-padded (10000 -> 0000,
// 999 -> 0999).
static void PutYear(uint16_t usYear, char* pach)
{
    unsigned n = usYear % 10000u;
    for (int i = 3; i >= 0; --i) {
        pach[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
}

void DateandTimeLog(const sTIMESTAMP* pTimeStamp, char* achTime, char* achDate)
{
    uint8_t bFormat = GlSysTable.bDateFormat;
    char chTimeSep = bFormat == 1 ? '.' : ':';

    ConvTS(pTimeStamp->GbfUserHour, achTime);
    achTime[2] = chTimeSep;
    ConvTS(pTimeStamp->GbfUserMin, achTime + 3);
    achTime[5] = chTimeSep;
    ConvTS(pTimeStamp->GbfUserSec, achTime + 6);

    uint16_t usYear = pTimeStamp->GbfUserYear;
    switch (bFormat) {
    case 0:
        ConvTS(pTimeStamp->GbfUserMonth, achDate);
        achDate[2] = '/';
        ConvTS(pTimeStamp->GbfUserDay, achDate + 3);
        achDate[5] = '/';
        PutYear(usYear, achDate + 6);
        break;
    case 1:
        ConvTS(pTimeStamp->GbfUserDay, achDate);
        achDate[2] = '.';
        ConvTS(pTimeStamp->GbfUserMonth, achDate + 3);
        achDate[5] = '.';
        PutYear(usYear, achDate + 6);
        break;
    default:
        PutYear(usYear, achDate);
        achDate[4] = '-';
        ConvTS(pTimeStamp->GbfUserMonth, achDate + 5);
        achDate[7] = '-';
        ConvTS(pTimeStamp->GbfUserDay, achDate + 8);
        break;
    }
}
