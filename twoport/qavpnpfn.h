// Module qavpnpfn: counter reports of two-port bridges (major vector 8509),
// one report covering both ports.  Records, decoder, interval computation,
// sample history and the report handler.
#ifndef PNPFN_QAVPNPFN_H
#define PNPFN_QAVPNPFN_H

#include <cstddef>
#include <cstdint>

#include "host/host_services.h"
#include "host/report_view.h"
#include "timestamp/timestamp.h"

// The ten counters of one port, in record order: X(type, field name).  n is
// the port, 1 or 2, pasted onto each name.
#define TP_PORT_COUNTERS(X, n)           \
    X(uint32_t, lBcFramesFor##n)         \
    X(double, dBcBytesFor##n)            \
    X(uint32_t, lNonBcFramesFor##n)      \
    X(double, dNonBcBytesFor##n)         \
    X(uint32_t, lFramesDiscSegInOp##n)   \
    X(uint32_t, lFramesNotRecCongest##n) \
    X(uint32_t, lFramesDiscLinkErr##n)   \
    X(double, dBytesDiscLinkErr##n)      \
    X(uint32_t, lFramesDiscOther##n)     \
    X(uint32_t, lFramesNRFiltered##n)

// All twenty, port 1 first.
#define TP_COUNTERS(X) TP_PORT_COUNTERS(X, 1) TP_PORT_COUNTERS(X, 2)

#define TP_FIELD(type, name) type name;

#pragma pack(push, 1)

// One sample as the database stores it (record 51 to add, 21 to read back).
struct sPERFDBREC {
    char achBridgeName[8];  // zero-filled, no terminator at 8 characters
    char achTime[8];
    char achDate[10];
    uint32_t lIntervalSeconds;
    char achSegment1[3];  // the bridge's first port
    char achSegment2[3];  // its next port
    char chBridgeNum;
    TP_COUNTERS(TP_FIELD)
    uint16_t usSequenceNo;  // 1 to the bridge's log limit
    uint32_t lTime;         // report time in seconds (GetlTime)
};

// History node of one bridge: the totals and time of its previous report.
struct sPERFMEMREC {
    sPERFMEMREC* pNext;  // older neighbour, null for the last node
    sPERFMEMREC* pPrev;  // newer neighbour, null for the first node
    uint32_t hBridge;
    uint16_t usSequenceNo;  // last number written, or the base from the database
    uint16_t usRecCount;  // 0: no previous sample; 1: one held, nothing written; else last written
    uint32_t lSeconds;
    TP_COUNTERS(TP_FIELD)
};

// Parser table of the report, one named entry per vector, in table order.
struct sFRAME8509 {
    sSVENTRY Mv8509;
    sSVENTRY Sv_Occurence;  // port information; bOccurence picks the port group
    sSVENTRY Sv_Segnum;
    sSVENTRY Sv_FrDiscarded;
    sSVENTRY Sv_FrDiscardedL;
    sSVENTRY Sv_BFrTrans;
    sSVENTRY Sv_BByTrans;
    sSVENTRY Sv_NBFrTrans;
    sSVENTRY Sv_NBByTrans;
    sSVENTRY Sv_FrNotReceived;
    sSVENTRY Sv_FrNotReceivedL;
    sSVENTRY Sv_FrNotForward;
    sSVENTRY Sv_FrNotForwardL;
    sSVENTRY Sv_FrDiscIErr;
    sSVENTRY Sv_ByDiscIErr;
    sSVENTRY Sv_FrFiltered;
    sSVENTRY Sv_End_Rec;
    sSVENTRY Mv_End_Rec;
};

#pragma pack(pop)

static_assert(sizeof(sPERFDBREC) == 147);
static_assert(offsetof(sPERFDBREC, achBridgeName) == 0);
static_assert(offsetof(sPERFDBREC, achTime) == 8);
static_assert(offsetof(sPERFDBREC, achDate) == 16);
static_assert(offsetof(sPERFDBREC, lIntervalSeconds) == 26);
static_assert(offsetof(sPERFDBREC, achSegment1) == 30);
static_assert(offsetof(sPERFDBREC, achSegment2) == 33);
static_assert(offsetof(sPERFDBREC, chBridgeNum) == 36);
static_assert(offsetof(sPERFDBREC, lBcFramesFor1) == 37);
static_assert(offsetof(sPERFDBREC, dBcBytesFor1) == 41);
static_assert(offsetof(sPERFDBREC, lNonBcFramesFor1) == 49);
static_assert(offsetof(sPERFDBREC, dNonBcBytesFor1) == 53);
static_assert(offsetof(sPERFDBREC, lFramesDiscSegInOp1) == 61);
static_assert(offsetof(sPERFDBREC, lFramesNotRecCongest1) == 65);
static_assert(offsetof(sPERFDBREC, lFramesDiscLinkErr1) == 69);
static_assert(offsetof(sPERFDBREC, dBytesDiscLinkErr1) == 73);
static_assert(offsetof(sPERFDBREC, lFramesDiscOther1) == 81);
static_assert(offsetof(sPERFDBREC, lFramesNRFiltered1) == 85);
static_assert(offsetof(sPERFDBREC, lBcFramesFor2) == 89);
static_assert(offsetof(sPERFDBREC, dBcBytesFor2) == 93);
static_assert(offsetof(sPERFDBREC, lNonBcFramesFor2) == 101);
static_assert(offsetof(sPERFDBREC, dNonBcBytesFor2) == 105);
static_assert(offsetof(sPERFDBREC, lFramesDiscSegInOp2) == 113);
static_assert(offsetof(sPERFDBREC, lFramesNotRecCongest2) == 117);
static_assert(offsetof(sPERFDBREC, lFramesDiscLinkErr2) == 121);
static_assert(offsetof(sPERFDBREC, dBytesDiscLinkErr2) == 125);
static_assert(offsetof(sPERFDBREC, lFramesDiscOther2) == 133);
static_assert(offsetof(sPERFDBREC, lFramesNRFiltered2) == 137);
static_assert(offsetof(sPERFDBREC, usSequenceNo) == 141);
static_assert(offsetof(sPERFDBREC, lTime) == 143);

static_assert(offsetof(sPERFMEMREC, pPrev) == sizeof(void*));
static_assert(offsetof(sPERFMEMREC, hBridge) == 2 * sizeof(void*));
static_assert(offsetof(sPERFMEMREC, usSequenceNo) == 2 * sizeof(void*) + 4);
static_assert(offsetof(sPERFMEMREC, usRecCount) == 2 * sizeof(void*) + 6);
static_assert(offsetof(sPERFMEMREC, lSeconds) == 2 * sizeof(void*) + 8);
static_assert(offsetof(sPERFMEMREC, lBcFramesFor1) == 2 * sizeof(void*) + 12);
// The counters lie in the node exactly as in the stored record.
static_assert(offsetof(sPERFMEMREC, lFramesNRFiltered2) - offsetof(sPERFMEMREC, lBcFramesFor1) ==
              offsetof(sPERFDBREC, lFramesNRFiltered2) - offsetof(sPERFDBREC, lBcFramesFor1));
static_assert(sizeof(sPERFMEMREC) == 2 * sizeof(void*) + 12 + 104);

static_assert(sizeof(sFRAME8509) == 18 * sizeof(sSVENTRY));
static_assert(offsetof(sFRAME8509, Sv_Occurence) == 1 * sizeof(sSVENTRY));
static_assert(offsetof(sFRAME8509, Sv_Segnum) == 2 * sizeof(sSVENTRY));
static_assert(offsetof(sFRAME8509, Sv_FrDiscarded) == 3 * sizeof(sSVENTRY));
static_assert(offsetof(sFRAME8509, Sv_FrFiltered) == 15 * sizeof(sSVENTRY));
static_assert(offsetof(sFRAME8509, Mv_End_Rec) == 17 * sizeof(sSVENTRY));

// Result codes of the module.
enum : uint16_t {
    TP_RC_NO_REPORT = 263,      // Parse8509 was given no report
    TP_RC_NO_PORT = 43,         // the first port group matches neither port
    TP_RC_NO_MEMORY = 284,      // no heap block for a history node
    TP_RC_PURGED = 5001,        // a purge of the reporting bridge was requested
    TP_RC_NO_LOG_LIMIT = 5002,  // the bridge's log limit is 0
};

// Module tag of every heap block taken here.
inline constexpr const char* kTwoPortModule = "qavpnpfn";

// The one sample record, refilled for every report.
extern sPERFDBREC PerformRec;

// Parser table; its data pointers are valid only while the report buffer is.
extern sFRAME8509 Frame_8509;

// Six zero bytes; a counter entry pointing here was not in the report.
extern const uint8_t achNoData[6];

// Head of the history, newest node first; null when empty.
extern sPERFMEMREC* pFirstRec;

// Decoding.  Parse8509 locates the port group that
// Frame_8509.Sv_Occurence.bOccurence names: 0 or the parser's code (263 for no
// report).  It sets *pReport to the view of the report that the located
// pointers refer into, empty for no report.  The copy steps decode the
// located counters into one port's fields.
uint16_t Parse8509(uint8_t* pFrameBuffer, sREPORTVIEW* pReport);
void CopyPort1Data();
void CopyPort2Data();

// Interval values of PerformRec against the node.  0: first sample, the node
// now holds it; 1: PerformRec holds interval values to be stored.
uint16_t ComputeDeltas(sPERFMEMREC* pCurrPerfRec, uint32_t newt);

// History.
sPERFMEMREC* GetPerfRec(uint32_t hBridge);
void RemovePerfRec(sPERFMEMREC* pRec);
uint16_t PurgePerfRec(sPERFMEMREC* pRec);
uint16_t PurgeAllPerfRecs();
void PnPfnReset();

// Handles one counter report; the buffer is released on every road.
uint16_t PnPfn(uint8_t* pFrameBuffer, const uint32_t* phBridge, const sTIMESTAMP* pTimeStamp);

#endif
