// The multiport report handler: one port counter report in, at most one
// interval record of that port out.
#include <cstring>

#include "multiport/qavpnmp.h"

sMPPERFREPORTREC* pHeadRec = nullptr;

// Copies a text of at most n characters into an n-character field; the copy
// stops at a zero byte and the rest of the field is zero-filled.
static void MpCopyText(char* pchTo, const char* pchFrom, size_t n)
{
    size_t i = 0;
    for (; i < n && pchFrom[i] != '\0'; ++i)
        pchTo[i] = pchFrom[i];
    for (; i < n; ++i)
        pchTo[i] = '\0';
}

// Compares two texts of at most n characters, ending at a zero byte.
static bool MpSameText(const char* pchA, const char* pchB, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (pchA[i] != pchB[i])
            return false;
        if (pchA[i] == '\0')
            return true;
    }
    return true;
}

// A node for the bridge port of the decoded report, unlinked; null when the
// heap has no block.
static sMPPERFREPORTREC* MpNewNode(uint32_t hBridge, const sMPPORTCOUNTERS* pPortCounters)
{
    sMPPERFREPORTREC* pRec = static_cast<sMPPERFREPORTREC*>(
        UTREALGETHEAP(sizeof(sMPPERFREPORTREC), kMultiPortModule, __LINE__, 0));
    if (pRec == nullptr)
        return nullptr;
    pRec->pNext = nullptr;
    pRec->pPrev = nullptr;
    pRec->hBridge = hBridge;
    MpCopyText(pRec->achPortId, pPortCounters->achPortId, sizeof(pRec->achPortId));
    MpCopyText(pRec->achSegNum, pPortCounters->achSegNum, sizeof(pRec->achSegNum));
    return pRec;
}

static sMPPERFREPORTREC* MpFindNode(uint32_t hBridge, const sMPPORTCOUNTERS* pPortCounters)
{
    for (sMPPERFREPORTREC* pRec = pHeadRec; pRec != nullptr; pRec = pRec->pNext) {
        if (pRec->hBridge == hBridge &&
            MpSameText(pRec->achPortId, pPortCounters->achPortId, sizeof(pRec->achPortId)))
            return pRec;
    }
    return nullptr;
}

// Finds the node of the bridge port or puts a new one at the head.
static sMPPERFREPORTREC* MpFindOrCreate(uint32_t hBridge, const sMPPORTCOUNTERS* pPortCounters)
{
    sMPPERFREPORTREC* pRec = MpFindNode(hBridge, pPortCounters);
    if (pRec != nullptr)
        return pRec;
    pRec = MpNewNode(hBridge, pPortCounters);
    if (pRec == nullptr)
        return nullptr;
    pRec->pNext = pHeadRec;
    if (pHeadRec != nullptr)
        pHeadRec->pPrev = pRec;
    pHeadRec = pRec;
    return pRec;
}

static void MpUnlinkAndRelease(sMPPERFREPORTREC* pRec)
{
    if (pRec->pPrev != nullptr)
        pRec->pPrev->pNext = pRec->pNext;
    else
        pHeadRec = pRec->pNext;
    if (pRec->pNext != nullptr)
        pRec->pNext->pPrev = pRec->pPrev;
    UTRELHEAP(pRec);
}

// Releases the node when the directory knows its bridge and the bridge is not
// in the keeping state; otherwise keeps it without a base.  True when released.
static bool MpPurgeNode(sMPPERFREPORTREC* pRec, uint16_t usLookupRc, const sBRIDGEPROFILE* pProfile)
{
    if (usLookupRc == 0 && pProfile->State != BR_STATE_KEEP_HISTORY) {
        MpUnlinkAndRelease(pRec);
        return true;
    }
    pRec->usRecCount = 0;
    return false;
}

// The number after usSequenceNo in a circular log of ulLimit records.  The
// number is 16 bits wide, so a limit beyond 65535 numbers as 65535 does.
static uint16_t MpNextSequenceNo(uint16_t usSequenceNo, uint32_t ulLimit)
{
    uint16_t usLimit = ulLimit > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(ulLimit);
    return static_cast<uint16_t>(usSequenceNo % usLimit + 1u);
}

int32_t PnPfnMp(uint8_t* pFrame, const uint32_t* phBridge, const sTIMESTAMP* pTimeStamp)
{
    int32_t lRc = 0;
    sMPPORTCOUNTERS portCounters;
    sMPPERFREPORTREC* pCurrPerfRec = nullptr;
    sBRIDGEPROFILE dbBridgeProfile;
    char szBridgeName[9];
    sMPPERFDBREC dbPerformRec;
    uint16_t usTempSequenceNo = 0;
    uint32_t newt = 0;
    uint16_t fUpdateDb = 0;
    sBRIDGECONTROL bridgeControl;
    const uint32_t hBridge = *phBridge;

    std::memset(&dbBridgeProfile, 0, sizeof(dbBridgeProfile));
    std::memset(&dbPerformRec, 0, sizeof(dbPerformRec));
    std::memset(&bridgeControl, 0, sizeof(bridgeControl));

    // Decode, and give the buffer back at once whatever the outcome.
    std::memset(&portCounters, 0, sizeof(portCounters));
    lRc = PnParseBridgePortCounterReport(pFrame, &portCounters);
    UTRELHEAP(pFrame);

    // The first node is created even for a report that failed to decode.
    if (pHeadRec == nullptr) {
        pCurrPerfRec = MpNewNode(hBridge, &portCounters);
        if (pCurrPerfRec != nullptr)
            pHeadRec = pCurrPerfRec;
        else
            lRc = MP_RC_NO_MEMORY;
    }

    // The node of the bridge port.
    if (lRc == 0 && pCurrPerfRec == nullptr) {
        pCurrPerfRec = MpFindOrCreate(hBridge, &portCounters);
        if (pCurrPerfRec == nullptr)
            lRc = MP_RC_NO_MEMORY;
    }

    // Purge of the reporting bridge port.  Every report is refused while a
    // bit stands; without a current node there is nothing to purge and the
    // directory is not asked.
    if (GlSysTable.usStatusFlags & (SYS_PURGE_BRIDGE | SYS_PURGE_BRIDGE2)) {
        if (pCurrPerfRec != nullptr) {
            std::memset(&dbBridgeProfile, 0, sizeof(dbBridgeProfile));
            uint16_t usLookup = BRBRIDGERETRIEVE16(hBridge, BR_INFO_PROFILE, &dbBridgeProfile);
            if (MpPurgeNode(pCurrPerfRec, usLookup, &dbBridgeProfile))
                pCurrPerfRec = nullptr;
        }
        lRc = MP_RC_PURGED;
    }

    // Purge of the whole history.
    if (lRc == 0 && (GlSysTable.usStatusFlags & SYS_PURGE_ALL) && pHeadRec != nullptr) {
        sMPPERFREPORTREC* pTmpPerfRec = pHeadRec;
        while (pTmpPerfRec != nullptr) {
            sMPPERFREPORTREC* pNextRec = pTmpPerfRec->pNext;
            const bool fCurrent = pTmpPerfRec == pCurrPerfRec;
            std::memset(&dbBridgeProfile, 0, sizeof(dbBridgeProfile));
            uint16_t usLookup =
                BRBRIDGERETRIEVE16(pTmpPerfRec->hBridge, BR_INFO_PROFILE, &dbBridgeProfile);
            lRc = usLookup;
            if (MpPurgeNode(pTmpPerfRec, usLookup, &dbBridgeProfile) && fCurrent)
                pCurrPerfRec = nullptr;
            pTmpPerfRec = pNextRec;
        }
        GlSysTable.usStatusFlags = static_cast<uint16_t>(GlSysTable.usStatusFlags & ~SYS_PURGE_ALL);
        // The walk may have released the reporting port's node: the report
        // then starts that port afresh.
        if (lRc == 0 && pCurrPerfRec == nullptr) {
            pCurrPerfRec = MpFindOrCreate(hBridge, &portCounters);
            if (pCurrPerfRec == nullptr)
                lRc = MP_RC_NO_MEMORY;
        }
    }

    // The bridge's profile.
    if (lRc == 0) {
        std::memset(&dbBridgeProfile, 0, sizeof(dbBridgeProfile));
        lRc = BRBRIDGERETRIEVE16(hBridge, BR_INFO_PROFILE, &dbBridgeProfile);
    }

    // The numbering base.  A node starting afresh continues from the
    // bridge's last stored record; a failed lookup means there is none.
    if (lRc == 0) {
        if (pCurrPerfRec->usRecCount == 0) {
            MpCopyText(szBridgeName, dbBridgeProfile.szName, sizeof(szBridgeName) - 1);
            szBridgeName[sizeof(szBridgeName) - 1] = '\0';
            lRc = DBGET(DB_REC_MULTIPORT, DB_REQ_LATEST, szBridgeName, &dbPerformRec);
            if (lRc == 0) {
                usTempSequenceNo = static_cast<uint16_t>(dbPerformRec.usSequenceNo);
                std::memset(&dbPerformRec, 0, sizeof(dbPerformRec));
                dbPerformRec.usSequenceNo = static_cast<int16_t>(usTempSequenceNo);
            } else {
                std::memset(&dbPerformRec, 0, sizeof(dbPerformRec));
                dbPerformRec.usSequenceNo = 0;
                lRc = 0;
            }
        } else {
            dbPerformRec.usSequenceNo = static_cast<int16_t>(pCurrPerfRec->usSequenceNo);
        }
    }

    // Who and when.  The segment is this report's, not the node's.
    if (lRc == 0) {
        DateandTimeLog(pTimeStamp, dbPerformRec.achTime, dbPerformRec.achDate);
        MpCopyText(dbPerformRec.achBridgeName, dbBridgeProfile.szName,
                   sizeof(dbPerformRec.achBridgeName));
        std::memcpy(dbPerformRec.achAdapAddr, pCurrPerfRec->achPortId,
                    sizeof(dbPerformRec.achAdapAddr));
        std::memcpy(dbPerformRec.achSegment, portCounters.achSegNum,
                    sizeof(dbPerformRec.achSegment));
        dbPerformRec.chBridgeNum = dbBridgeProfile.Type.SR.chNumber;
    }

    // The interval.
    if (lRc == 0) {
        newt = GetlTime(pTimeStamp);
        fUpdateDb = ComputeDeltasMp(pCurrPerfRec, portCounters, &dbPerformRec, newt);
    }

    // Store under the next number of the circular log.  A failure keeps the
    // node's numbering, so the next report retries the same number.
    if (lRc == 0 && fUpdateDb != 0) {
        lRc = BRBRIDGERETRIEVE16(hBridge, BR_INFO_CONTROL, &bridgeControl);
        if (lRc == 0 && bridgeControl.ulPerformLogLimit == 0)
            lRc = MP_RC_NO_LOG_LIMIT;
        if (lRc == 0) {
            uint16_t usNext = MpNextSequenceNo(static_cast<uint16_t>(dbPerformRec.usSequenceNo),
                                               bridgeControl.ulPerformLogLimit);
            dbPerformRec.usSequenceNo = static_cast<int16_t>(usNext);
            lRc = DBADD(DB_REC_MULTIPORT, &dbPerformRec);
            if (lRc == 0) {
                pCurrPerfRec->usSequenceNo = usNext;
                pCurrPerfRec->usRecCount = usNext;
            }
        }
    }

    // A first sample only primes the node.
    if (lRc == 0 && fUpdateDb == 0)
        pCurrPerfRec->usRecCount = 1;

    return lRc;
}
