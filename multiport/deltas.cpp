// Interval values of one multiport port report against its history node.
#include <cstring>

#include "multiport/qavpnmp.h"

static const double dTwoPower48 = 281474976710656.0;

// Frame counters: the difference modulo 2^32 is right across one wrap, and
// the stored signed field takes its bit pattern.
static int32_t MpDelta32(uint32_t ulCurrent, uint32_t ulPrevious)
{
    return static_cast<int32_t>(ulCurrent - ulPrevious);
}

// Byte counters wrap at 2^48.  Values below 2^53 keep every step exact.
static double MpDelta48(double dCurrent, double dPrevious)
{
    if (dPrevious > dCurrent)
        return (dCurrent - dPrevious) + dTwoPower48;
    return dCurrent - dPrevious;
}

#define MP_DELTA_OF_L MpDelta32
#define MP_DELTA_OF_D MpDelta48

uint16_t ComputeDeltasMp(sMPPERFREPORTREC* pCurrPerfRec, sMPPORTCOUNTERS portCounters,
                         sMPPERFDBREC* pDbPerformRec, uint32_t newt)
{
    uint16_t fUpdateDb = 1;
    sMPPERFREPORTREC tempPerfRec;
    std::memset(&tempPerfRec, 0, sizeof(tempPerfRec));
    if (pCurrPerfRec->usRecCount != 0)
        std::memcpy(&tempPerfRec, pCurrPerfRec, sizeof(tempPerfRec));

    // The node takes this report's totals whether or not it had a base.
    pCurrPerfRec->lSeconds = newt;
#define MP_TAKE(kind, name, entry, key) pCurrPerfRec->name = portCounters.name;
    MP_COUNTERS(MP_TAKE)
#undef MP_TAKE
    pCurrPerfRec->usSequenceNo = static_cast<uint16_t>(pDbPerformRec->usSequenceNo);

    if (pCurrPerfRec->usRecCount == 0) {
        fUpdateDb = 0;
        return fUpdateDb;
    }

    pDbPerformRec->lLongSeconds = static_cast<int32_t>(newt);
    pDbPerformRec->lIntervalSeconds = static_cast<int32_t>(newt - tempPerfRec.lSeconds);
#define MP_DIFF(kind, name, entry, key) \
    pDbPerformRec->name = MP_DELTA_OF_##kind(portCounters.name, tempPerfRec.name);
    MP_COUNTERS(MP_DIFF)
#undef MP_DIFF
    return fUpdateDb;
}
