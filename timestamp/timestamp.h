// Report time stamps: seconds for interval arithmetic, texts for the records.
#ifndef PNPFN_TIMESTAMP_H
#define PNPFN_TIMESTAMP_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Filled by the host when a report arrives.
struct sTIMESTAMP {
    uint16_t GbfUserYear;  // all four digits
    uint8_t GbfUserMonth;  // 1 for January
    uint8_t GbfUserDay;    // from 1
    uint8_t GbfUserHour;
    uint8_t GbfUserMin;
    uint8_t GbfUserSec;
    uint8_t Rsvd;
};
#pragma pack(pop)

static_assert(sizeof(sTIMESTAMP) == 8);
static_assert(offsetof(sTIMESTAMP, GbfUserMonth) == 2);
static_assert(offsetof(sTIMESTAMP, GbfUserDay) == 3);
static_assert(offsetof(sTIMESTAMP, GbfUserHour) == 4);
static_assert(offsetof(sTIMESTAMP, GbfUserMin) == 5);
static_assert(offsetof(sTIMESTAMP, GbfUserSec) == 6);
static_assert(offsetof(sTIMESTAMP, Rsvd) == 7);

// Seconds of the stamp, one day ahead of the count since 1970-01-01.
uint32_t GetlTime(const void* abTimeStamp);

// Writes the 8-character time and 10-character date texts in the style that
// GlSysTable.bDateFormat selects; no terminator.
void DateandTimeLog(const sTIMESTAMP* pTimeStamp, char* achTime, char* achDate);

// BinNum mod 100 as two decimal digits.
void ConvTS(uint8_t BinNum, char* pachNum);

#endif
