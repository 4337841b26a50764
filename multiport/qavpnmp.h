// Module qavpnmp: port counter reports of multiport bridges, one port per
// report.  Records, decoder, interval computation and the report handler.
#ifndef PNPFN_QAVPNMP_H
#define PNPFN_QAVPNMP_H

#include <cstddef>
#include <cstdint>

#include "host/host_services.h"
#include "timestamp/timestamp.h"

// The 23 counters, in the order every multiport record holds them:
// X(kind, field, subvector entry, subfield key).  Kind L is a 32-bit frame
// counter, kind D a 48-bit byte counter held in a double.
#define MP_COUNTERS(X)                                  \
    X(L, lbcExplorerOut, AllRouteExpFrameOut, 0x5E)     \
    X(L, lstExplorerOut, SpanTreeExpFrameOut, 0x5F)     \
    X(L, lnbcFramesOut, SpecRouteFrameOut, 0x60)        \
    X(D, dbcExplorerBytes, AllRouteExpBytesOut, 0x61)   \
    X(D, dstExplorerBytes, SpanTreeExpBytesOut, 0x62)   \
    X(D, dnbcExplorerBytes, SpecRoutedBytesOut, 0x63)   \
    X(L, ldiscardedFiltered, FilterFramesDiscOut, 0x64) \
    X(L, ltargetInoperative, SegInopFrameDiscOut, 0x65) \
    X(L, ldiscardedCongest, CongFramesDiscOut, 0x66)    \
    X(L, lframeTooLarge, MaxFrameSizeDiscOut, 0x67)     \
    X(L, ltransitDelay, TransitDelayDiscOut, 0x68)      \
    X(L, lnonSpecific, NSpecReasonDiscOut, 0x69)        \
    X(L, lbcExplorerIn, AllRouteExpFrameIn, 0x6A)       \
    X(L, lstExplorerIn, SpanTreeExpFrameIn, 0x6B)       \
    X(L, lnbcFramesIn, SpecRouteFrameIn, 0x6C)          \
    X(L, lfilteredIn, FilterFramesDiscIn, 0x6D)         \
    X(L, lhopCountIn, HopCountDiscIn, 0x6E)             \
    X(L, lcongestedIn, CongFramesDiscIn, 0x6F)          \
    X(L, lbadRoutingIn, InvalidRouteDiscIn, 0x70)       \
    X(L, lnbcDupSegIn, SpecRouteDupSeg, 0x71)           \
    X(L, lstDupSegIn, SpanTreeExpDupSeg, 0x72)          \
    X(L, lexplorerMismatch, ExpFrameSegMismatch, 0x73)  \
    X(L, lotherIn, NSpecReasonDiscIn, 0x74)

// Field types: totals are unsigned, interval values in the stored record signed.
#define MP_TOTAL_L uint32_t
#define MP_TOTAL_D double
#define MP_DELTA_L int32_t
#define MP_DELTA_D double
#define MP_TOTAL_FIELD(kind, name, entry, key) MP_TOTAL_##kind name;
#define MP_DELTA_FIELD(kind, name, entry, key) MP_DELTA_##kind name;

#pragma pack(push, 1)

// One port's report, decoded.  Zero-filled by the caller; fields whose
// subvector the report lacks stay zero.
struct sMPPORTCOUNTERS {
    char achPortId[12];  // 6 identifier bytes as hex text
    char achSegNum[3];   // low 3 hex digits of the segment number
    MP_COUNTERS(MP_TOTAL_FIELD)
};

// History node of one bridge port, keyed by hBridge and achPortId.
struct sMPPERFREPORTREC {
    sMPPERFREPORTREC* pNext;  // towards older nodes
    sMPPERFREPORTREC* pPrev;  // null at the head
    uint32_t hBridge;
    uint16_t usSequenceNo;  // number of the last stored record (or the base)
    uint16_t usRecCount;    // 0: no totals to compare with yet
    char achPortId[12];
    char achSegNum[3];  // from the report that created the node
    uint32_t lSeconds;  // time of the last report
    MP_COUNTERS(MP_TOTAL_FIELD)
};

// The stored record of one port and one interval (database record 103).
struct sMPPERFDBREC {
    char achBridgeName[8];
    char achTime[8];
    char achDate[10];
    int32_t lIntervalSeconds;
    char achAdapAddr[12];
    char achSegment[3];
    char chBridgeNum;
    MP_COUNTERS(MP_DELTA_FIELD)
    int16_t usSequenceNo;
    int32_t lLongSeconds;
};

// Header of a major vector; integers big-endian.
struct sMVHEADER {
    uint8_t usLength[2];  // high byte first
    uint8_t CodePoint[2];
    uint8_t bData;
};

// The decoder's parser table; same layout as an array of sSVENTRY.
#define MP_SV_ENTRY(name) \
    uint8_t sv##name[2];  \
    uint8_t o##name;      \
    uint8_t* pb##name;
#define MP_SV_COUNTER_ENTRY(kind, name, entry, key) MP_SV_ENTRY(entry)
struct sMPSUBVECTORS {
    MP_SV_ENTRY(MajorVector)
    MP_SV_ENTRY(PortInformation)
    MP_SV_ENTRY(PortId)
    MP_SV_ENTRY(RingSegId)
    MP_COUNTERS(MP_SV_COUNTER_ENTRY)
    MP_SV_ENTRY(NULL1)
    MP_SV_ENTRY(NULL)
};

#pragma pack(pop)

static_assert(sizeof(sMPPORTCOUNTERS) == 15 + 20 * 4 + 3 * 8);
static_assert(offsetof(sMPPORTCOUNTERS, achSegNum) == 12);
static_assert(offsetof(sMPPORTCOUNTERS, lbcExplorerOut) == 15);
static_assert(offsetof(sMPPORTCOUNTERS, dbcExplorerBytes) == 27);
static_assert(offsetof(sMPPORTCOUNTERS, ldiscardedFiltered) == 51);
static_assert(offsetof(sMPPORTCOUNTERS, lotherIn) == 115);

static_assert(offsetof(sMPPERFREPORTREC, pPrev) == sizeof(void*));
static_assert(offsetof(sMPPERFREPORTREC, hBridge) == 2 * sizeof(void*));
static_assert(offsetof(sMPPERFREPORTREC, lSeconds) == 2 * sizeof(void*) + 23);
static_assert(offsetof(sMPPERFREPORTREC, lbcExplorerOut) == 2 * sizeof(void*) + 27);
static_assert(sizeof(sMPPERFREPORTREC) == 2 * sizeof(void*) + 27 + 104);

static_assert(sizeof(sMPPERFDBREC) == 156);
static_assert(offsetof(sMPPERFDBREC, achBridgeName) == 0);
static_assert(offsetof(sMPPERFDBREC, achTime) == 8);
static_assert(offsetof(sMPPERFDBREC, achDate) == 16);
static_assert(offsetof(sMPPERFDBREC, lIntervalSeconds) == 26);
static_assert(offsetof(sMPPERFDBREC, achAdapAddr) == 30);
static_assert(offsetof(sMPPERFDBREC, achSegment) == 42);
static_assert(offsetof(sMPPERFDBREC, chBridgeNum) == 45);
static_assert(offsetof(sMPPERFDBREC, lbcExplorerOut) == 46);
static_assert(offsetof(sMPPERFDBREC, lstExplorerOut) == 50);
static_assert(offsetof(sMPPERFDBREC, lnbcFramesOut) == 54);
static_assert(offsetof(sMPPERFDBREC, dbcExplorerBytes) == 58);
static_assert(offsetof(sMPPERFDBREC, dstExplorerBytes) == 66);
static_assert(offsetof(sMPPERFDBREC, dnbcExplorerBytes) == 74);
static_assert(offsetof(sMPPERFDBREC, ldiscardedFiltered) == 82);
static_assert(offsetof(sMPPERFDBREC, ltargetInoperative) == 86);
static_assert(offsetof(sMPPERFDBREC, ldiscardedCongest) == 90);
static_assert(offsetof(sMPPERFDBREC, lframeTooLarge) == 94);
static_assert(offsetof(sMPPERFDBREC, ltransitDelay) == 98);
static_assert(offsetof(sMPPERFDBREC, lnonSpecific) == 102);
static_assert(offsetof(sMPPERFDBREC, lbcExplorerIn) == 106);
static_assert(offsetof(sMPPERFDBREC, lstExplorerIn) == 110);
static_assert(offsetof(sMPPERFDBREC, lnbcFramesIn) == 114);
static_assert(offsetof(sMPPERFDBREC, lfilteredIn) == 118);
static_assert(offsetof(sMPPERFDBREC, lhopCountIn) == 122);
static_assert(offsetof(sMPPERFDBREC, lcongestedIn) == 126);
static_assert(offsetof(sMPPERFDBREC, lbadRoutingIn) == 130);
static_assert(offsetof(sMPPERFDBREC, lnbcDupSegIn) == 134);
static_assert(offsetof(sMPPERFDBREC, lstDupSegIn) == 138);
static_assert(offsetof(sMPPERFDBREC, lexplorerMismatch) == 142);
static_assert(offsetof(sMPPERFDBREC, lotherIn) == 146);
static_assert(offsetof(sMPPERFDBREC, usSequenceNo) == 150);
static_assert(offsetof(sMPPERFDBREC, lLongSeconds) == 152);

static_assert(sizeof(sMVHEADER) == 5);
static_assert(offsetof(sMVHEADER, CodePoint) == 2);
static_assert(offsetof(sMVHEADER, bData) == 4);

static_assert(sizeof(sMPSUBVECTORS) == 29 * sizeof(sSVENTRY));
static_assert(sizeof(void*) != 4 || sizeof(sMPSUBVECTORS) == 203);
static_assert(offsetof(sMPSUBVECTORS, svPortId) == 2 * sizeof(sSVENTRY));
static_assert(offsetof(sMPSUBVECTORS, pbPortId) == 2 * sizeof(sSVENTRY) + 3);
static_assert(offsetof(sMPSUBVECTORS, svAllRouteExpFrameOut) == 4 * sizeof(sSVENTRY));
static_assert(offsetof(sMPSUBVECTORS, svNSpecReasonDiscIn) == 26 * sizeof(sSVENTRY));
static_assert(offsetof(sMPSUBVECTORS, svNULL) == 28 * sizeof(sSVENTRY));

// Result codes of the module.
enum : int32_t {
    MP_RC_NO_RECORD = 7,        // no port counter record to decode into
    MP_RC_NO_REPORT = 263,      // no report
    MP_RC_BAD_REPORT = 193,     // the vector parser refused the report
    MP_RC_NO_MEMORY = 284,      // no heap block for a history node
    MP_RC_PURGED = 5001,        // a purge of the reporting bridge port was requested
    MP_RC_NO_LOG_LIMIT = 5002,  // the bridge's log limit is 0
};

// Module tag of every heap block taken here.
inline constexpr const char* kMultiPortModule = "qavpnmp";

// Parser table, rewritten by every decoding; its pointers are valid only
// while the report buffer is.
extern sMPSUBVECTORS SubVectors;

// Head of the multiport history list, newest node first.
extern sMPPERFREPORTREC* pHeadRec;

// Decodes a port counter report into *pPortCounters, which the caller has
// zero-filled.  0, 7, 263 or 193.
int32_t PnParseBridgePortCounterReport(const uint8_t* pbMpPortCounterFrame,
                                       sMPPORTCOUNTERS* pPortCounters);

// Interval values of portCounters against the node, into *pDbPerformRec.
// 1: record to be stored; 0: first sample of the node, record untouched.
uint16_t ComputeDeltasMp(sMPPERFREPORTREC* pCurrPerfRec, sMPPORTCOUNTERS portCounters,
                         sMPPERFDBREC* pDbPerformRec, uint32_t newt);

// Handles one port counter report; the buffer is released on every road.
int32_t PnPfnMp(uint8_t* pFrame, const uint32_t* phBridge, const sTIMESTAMP* pTimeStamp);

#endif
