// Report time stamps: seconds for interval arithmetic, texts for the records.
//
// The record sTIMESTAMP crosses the boundary to the host, so this header
// compiles as C11 too; the library's own functions are declared for C++ only.
#ifndef PNPFN_TIMESTAMP_H
#define PNPFN_TIMESTAMP_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

// A compile-time check, in C and in C++ alike.
#ifndef PNPFN_STATIC_ASSERT
#ifdef __cplusplus
#define PNPFN_STATIC_ASSERT(e) static_assert(e, #e)
#else
#define PNPFN_STATIC_ASSERT(e) _Static_assert(e, #e)
#endif
#endif

#pragma pack(push, 1)
// Filled by the host when a report arrives.
typedef struct sTIMESTAMP {
    uint16_t GbfUserYear;  // all four digits
    uint8_t GbfUserMonth;  // 1 for January
    uint8_t GbfUserDay;    // from 1
    uint8_t GbfUserHour;
    uint8_t GbfUserMin;
    uint8_t GbfUserSec;
    uint8_t Rsvd;
} sTIMESTAMP;
#pragma pack(pop)

PNPFN_STATIC_ASSERT(sizeof(sTIMESTAMP) == 8);
PNPFN_STATIC_ASSERT(offsetof(sTIMESTAMP, GbfUserMonth) == 2);
PNPFN_STATIC_ASSERT(offsetof(sTIMESTAMP, GbfUserDay) == 3);
PNPFN_STATIC_ASSERT(offsetof(sTIMESTAMP, GbfUserHour) == 4);
PNPFN_STATIC_ASSERT(offsetof(sTIMESTAMP, GbfUserMin) == 5);
PNPFN_STATIC_ASSERT(offsetof(sTIMESTAMP, GbfUserSec) == 6);
PNPFN_STATIC_ASSERT(offsetof(sTIMESTAMP, Rsvd) == 7);

#ifdef __cplusplus
// Seconds of the stamp, one day ahead of the count since 1970-01-01.
uint32_t GetlTime(const void* abTimeStamp);

// Writes the 8-character time and 10-character date texts in the style that
// GlSysTable.bDateFormat selects; no terminator.
void DateandTimeLog(const sTIMESTAMP* pTimeStamp, char* achTime, char* achDate);

// BinNum mod 100 as two decimal digits.
void ConvTS(uint8_t BinNum, char* pachNum);
#endif

#endif
