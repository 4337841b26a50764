// Decoding of a multiport port counter report through the host's vector parser.
#include <cstring>

#include "multiport/qavpnmp.h"

// Every entry asks for the first occurrence; entry 0 takes the report's own
// code point at each call, so any major vector key is accepted.
#define MP_SV_INIT(b0, b1, occ) {b0, b1}, occ, nullptr
#define MP_SV_COUNTER_INIT(kind, name, entry, key) MP_SV_INIT(0xC0, key, 1),
sMPSUBVECTORS SubVectors = {
    MP_SV_INIT(0x00, 0x00, 1),  // MajorVector
    MP_SV_INIT(0x80, 0x03, 1),  // PortInformation
    MP_SV_INIT(0x40, 0x02, 1),  // PortId
    MP_SV_INIT(0x40, 0x05, 1),  // RingSegId
    MP_COUNTERS(MP_SV_COUNTER_INIT)
    MP_SV_INIT(0x00, 0x00, 0),  // NULL1: closes the subvector's entries
    MP_SV_INIT(0x00, 0x00, 0),  // NULL: closes the table
};

static const double dTwoPower24 = 16777216.0;

// True when w bytes from p lie inside the major vector [pbStart, pbEnd).  A
// located value shorter than the width read counts as absent.
static bool MpFits(const uint8_t* p, size_t w, const uint8_t* pbStart, const uint8_t* pbEnd)
{
    if (p == nullptr)
        return false;
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    uintptr_t s = reinterpret_cast<uintptr_t>(pbStart);
    uintptr_t e = reinterpret_cast<uintptr_t>(pbEnd);
    return u >= s && u <= e && e - u >= w;
}

static uint32_t MpRead4(const uint8_t* b)
{
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

static double MpRead6(const uint8_t* b)
{
    uint32_t ulHigh = (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
    uint32_t ulLow = (static_cast<uint32_t>(b[3]) << 16) | (static_cast<uint32_t>(b[4]) << 8) | b[5];
    return static_cast<double>(ulHigh) * dTwoPower24 + static_cast<double>(ulLow);
}

#define MP_WIDTH_L 4
#define MP_WIDTH_D 6
#define MP_READ_L MpRead4
#define MP_READ_D MpRead6

int32_t PnParseBridgePortCounterReport(const uint8_t* pbMpPortCounterFrame,
                                       sMPPORTCOUNTERS* pPortCounters)
{
    int32_t rc = 0;
    if (pPortCounters == nullptr)
        rc = MP_RC_NO_RECORD;
    if (pbMpPortCounterFrame == nullptr)
        rc = MP_RC_NO_REPORT;
    if (rc != 0)
        return rc;

    const sMVHEADER* pHeader = reinterpret_cast<const sMVHEADER*>(pbMpPortCounterFrame);
    uint16_t usLength = static_cast<uint16_t>((pHeader->usLength[0] << 8) | pHeader->usLength[1]);

    // Stale pointers of the previous report must not survive into this one.
#define MP_SV_CLEAR(kind, name, entry, key) SubVectors.pb##entry = nullptr;
    SubVectors.pbPortId = nullptr;
    SubVectors.pbRingSegId = nullptr;
    MP_COUNTERS(MP_SV_CLEAR)
#undef MP_SV_CLEAR

    // The code point lies behind the length field: a report too short to
    // hold it is refused without reading it.
    if (usLength < 4)
        return MP_RC_BAD_REPORT;
    SubVectors.svMajorVector[0] = pHeader->CodePoint[0];
    SubVectors.svMajorVector[1] = pHeader->CodePoint[1];

    uint16_t usParse = PRNPA(pbMpPortCounterFrame, usLength, reinterpret_cast<sSVENTRY*>(&SubVectors),
                             static_cast<uint16_t>(sizeof(SubVectors)));
    rc = usParse;
    if (rc == PRNPA_NOT_FOUND)
        rc = 0;
    if (rc != 0)
        return MP_RC_BAD_REPORT;

    const uint8_t* pbEnd = pbMpPortCounterFrame + usLength;
    if (MpFits(SubVectors.pbPortId, 6, pbMpPortCounterFrame, pbEnd))
        UTHEX2CHR(SubVectors.pbPortId, pPortCounters->achPortId, 6);
    if (MpFits(SubVectors.pbRingSegId, 2, pbMpPortCounterFrame, pbEnd)) {
        // Four digits of the 16-bit segment; the record keeps the low three.
        char achSeg[4];
        UTHEX2CHR(SubVectors.pbRingSegId, achSeg, 2);
        std::memcpy(pPortCounters->achSegNum, achSeg + 1, 3);
    }
#define MP_DECODE(kind, name, entry, key)                                            \
    if (MpFits(SubVectors.pb##entry, MP_WIDTH_##kind, pbMpPortCounterFrame, pbEnd)) \
        pPortCounters->name = MP_READ_##kind(SubVectors.pb##entry);
    MP_COUNTERS(MP_DECODE)
#undef MP_DECODE
    return 0;
}
