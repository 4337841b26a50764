// The sample history: one node per two-port bridge, newest first.
#include <cstring>

#include "twoport/qavpnpfn.h"

sPERFMEMREC* pFirstRec = nullptr;

static sPERFMEMREC* NewPerfRec(uint32_t hBridge)
{
    sPERFMEMREC* pRec =
        static_cast<sPERFMEMREC*>(UTREALGETHEAP(sizeof(sPERFMEMREC), kTwoPortModule, __LINE__, 0));
    if (pRec == nullptr)
        return nullptr;
    // The heap hands out zeroed blocks; clearing again costs nothing and keeps
    // usRecCount 0 whatever the heap does.
    std::memset(pRec, 0, sizeof(*pRec));
    pRec->hBridge = hBridge;
    return pRec;
}

sPERFMEMREC* GetPerfRec(uint32_t hBridge)
{
    for (sPERFMEMREC* pRec = pFirstRec; pRec != nullptr; pRec = pRec->pNext) {
        if (pRec->hBridge == hBridge)
            return pRec;
    }
    sPERFMEMREC* pRec = NewPerfRec(hBridge);
    if (pRec == nullptr)
        return nullptr;
    pRec->pNext = pFirstRec;
    if (pFirstRec != nullptr)
        pFirstRec->pPrev = pRec;
    pFirstRec = pRec;
    return pRec;
}

void RemovePerfRec(sPERFMEMREC* pRec)
{
    if (pRec->pPrev == nullptr) {
        pFirstRec = pRec->pNext;
        if (pFirstRec != nullptr)
            pFirstRec->pPrev = nullptr;
    } else {
        pRec->pPrev->pNext = pRec->pNext;
        if (pRec->pNext != nullptr)
            pRec->pNext->pPrev = pRec->pPrev;
    }
    UTRELHEAP(pRec);
}

// Removes the node, or restarts it when the bridge cannot be retrieved or is
// in the state that keeps its history.  The result is the retrieval's.
uint16_t PurgePerfRec(sPERFMEMREC* pRec)
{
    sBRIDGEPROFILE bridgeProfile;
    std::memset(&bridgeProfile, 0, sizeof(bridgeProfile));
    uint16_t usRc = BRBRIDGERETRIEVE16(pRec->hBridge, BR_INFO_PROFILE, &bridgeProfile);
    if (usRc == 0 && bridgeProfile.State != BR_STATE_KEEP_HISTORY)
        RemovePerfRec(pRec);
    else
        pRec->usRecCount = 0;
    return usRc;
}

uint16_t PurgeAllPerfRecs()
{
    uint16_t usRc = 0;
    sPERFMEMREC* pRec = pFirstRec;
    while (pRec != nullptr) {
        sPERFMEMREC* pNextRec = pRec->pNext;  // pRec may be released
        usRc = PurgePerfRec(pRec);
        pRec = pNextRec;
    }
    GlSysTable.usStatusFlags = static_cast<uint16_t>(GlSysTable.usStatusFlags & ~SYS_PURGE_ALL);
    return usRc;
}

void PnPfnReset()
{
    while (pFirstRec != nullptr) {
        sPERFMEMREC* pTmpRec = pFirstRec;
        pFirstRec = pTmpRec->pNext;
        UTRELHEAP(pTmpRec);
    }
}
