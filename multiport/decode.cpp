// Decoding of a multiport port counter report through the host's vector parser.
#include <cstring>

#include "host/report_view.h"
#include "multiport/qavpnmp.h"

// Every entry asks for the first occurrence; entry 0 takes the report's own
// code point at each call, so any major vector key is accepted.
#define MP_SV_INIT(b0, b1, occ) {b0, b1}, occ, nullptr
#define MP_SV_COUNTER_INIT(kind, name, entry, key) MP_SV_INIT(0xC0, key, 1),
// clang-format off
sMPSUBVECTORS SubVectors = {
    MP_SV_INIT(0x00, 0x00, 1),  // MajorVector
    MP_SV_INIT(0x80, 0x03, 1),  // PortInformation
    MP_SV_INIT(0x40, 0x02, 1),  // PortId
    MP_SV_INIT(0x40, 0x05, 1),  // RingSegId
    MP_COUNTERS(MP_SV_COUNTER_INIT)
    MP_SV_INIT(0x00, 0x00, 0),  // NULL1: closes the subvector's entries
    MP_SV_INIT(0x00, 0x00, 0),  // NULL: closes the table
};
// clang-format on

// Bytes and reader of each counter kind.
#define MP_WIDTH_L 4
#define MP_WIDTH_D 6
#define MP_READ_L ReportRead4
#define MP_READ_D ReportRead6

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
    const sREPORTVIEW report = ReportViewOf(pbMpPortCounterFrame);
    uint16_t usLength = static_cast<uint16_t>(report.cbLength);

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

    uint16_t usParse =
        PRNPA(pbMpPortCounterFrame, usLength, reinterpret_cast<sSVENTRY*>(&SubVectors),
              static_cast<uint16_t>(sizeof(SubVectors)));
    rc = usParse;
    if (rc == PRNPA_NOT_FOUND)
        rc = 0;
    if (rc != 0)
        return MP_RC_BAD_REPORT;

    // A located value shorter than the width read counts as absent.
    if (ReportHas(report, SubVectors.pbPortId, 6))
        UTHEX2CHR(SubVectors.pbPortId, pPortCounters->achPortId, 6);
    if (ReportHas(report, SubVectors.pbRingSegId, 2)) {
        // Four digits of the 16-bit segment; the record keeps the low three.
        char achSeg[4];
        UTHEX2CHR(SubVectors.pbRingSegId, achSeg, 2);
        std::memcpy(pPortCounters->achSegNum, achSeg + 1, 3);
    }
#define MP_DECODE(kind, name, entry, key)                         \
    if (ReportHas(report, SubVectors.pb##entry, MP_WIDTH_##kind)) \
        pPortCounters->name = MP_READ_##kind(SubVectors.pb##entry);
    MP_COUNTERS(MP_DECODE)
#undef MP_DECODE
    return 0;
}
