// Interval values of a sample against the bridge's previous one.
#include <cstring>

#include "twoport/qavpnpfn.h"

static const double dTwoPower48 = 281474976710656.0;

// Frame counters: modulo 2^32, so a counter that wrapped once gives its true
// increase.
static uint32_t Delta(uint32_t ulCurrent, uint32_t ulPrevious)
{
    return ulCurrent - ulPrevious;
}

// Byte counters are 48 bits wide; a smaller total means it wrapped.  Every
// value is an integer below 2^53, so the arithmetic is exact.
static double Delta(double dCurrent, double dPrevious)
{
    if (dPrevious > dCurrent)
        return dCurrent + (dTwoPower48 - dPrevious);
    return dCurrent - dPrevious;
}

uint16_t ComputeDeltas(sPERFMEMREC* pCurrPerfRec, uint32_t newt)
{
    sPERFMEMREC tempPrevTotals;
    std::memset(&tempPrevTotals, 0, sizeof(tempPrevTotals));
    if (pCurrPerfRec->usRecCount != 0)
        std::memcpy(&tempPrevTotals, pCurrPerfRec, sizeof(tempPrevTotals));

    // This report becomes the baseline of the next one.
    pCurrPerfRec->lSeconds = newt;
#define TP_SAVE(type, name) pCurrPerfRec->name = PerformRec.name;
    TP_COUNTERS(TP_SAVE)
#undef TP_SAVE
    pCurrPerfRec->usSequenceNo = PerformRec.usSequenceNo;

    if (pCurrPerfRec->usRecCount == 0)
        return 0;

    PerformRec.lTime = newt;
    PerformRec.lIntervalSeconds = newt - tempPrevTotals.lSeconds;
#define TP_DELTA(type, name) PerformRec.name = Delta(PerformRec.name, tempPrevTotals.name);
    TP_COUNTERS(TP_DELTA)
#undef TP_DELTA
    return 1;
}
