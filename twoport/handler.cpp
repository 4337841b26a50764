// The counter report of a two-port bridge, from buffer to stored sample.
#include <cstring>

#include "host/report_view.h"
#include "twoport/qavpnpfn.h"

// A report stored without deltas that has no earlier one to measure from
// counts as one minute.
static const uint32_t ulFirstIntervalSeconds = 60;

// Reports of this product are stored with their counters as decoded.
static const char achNoDeltaProduct[7] = {'2', '9', '1', '7', '5', '6', '0'};

// Copies a text of at most n characters into an n-character field; the copy
// stops at a zero byte and the rest of the field is zero-filled.
static void TpCopyText(char* pchTo, const char* pchFrom, size_t n)
{
    size_t i = 0;
    for (; i < n && pchFrom[i] != '\0'; i++)
        pchTo[i] = pchFrom[i];
    for (; i < n; i++)
        pchTo[i] = '\0';
}

static bool NeedsNoDeltas(const sBRIDGEPROFILE& bridgeProfile)
{
    return (bridgeProfile.Class == 2 || bridgeProfile.Class == 3) && bridgeProfile.usVersion == 2 &&
           bridgeProfile.usRelease == 0 &&
           std::memcmp(&bridgeProfile.szProductName[1], achNoDeltaProduct,
                       sizeof(achNoDeltaProduct)) == 0;
}

// Does the port group that the last parse located in the report belong to
// this port?  A group without segment or address, or whose values would run
// past the end of the report, belongs to none.
static bool PortMatches(sREPORTVIEW report, const sPORTPROFILE& portProfile)
{
    const uint8_t* pbSegment = Frame_8509.Sv_Segnum.pData;
    const uint8_t* pbPortInfo = Frame_8509.Sv_Occurence.pData;
    if (!ReportHas(report, pbSegment, 2) || !ReportHas(report, pbPortInfo, 4 + 6))
        return false;
    return std::memcmp(portProfile.abSegment, pbSegment, 2) == 0 &&
           std::memcmp(portProfile.abAddress, pbPortInfo + 4, 6) == 0;
}

// The number after usSequenceNo in a circular log of ulLimit records.  The
// number is 16 bits wide, so a limit beyond 65535 numbers as 65535 does.
static uint16_t TpNextSequenceNo(uint16_t usSequenceNo, uint32_t ulLimit)
{
    uint16_t usLimit = ulLimit > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(ulLimit);
    return static_cast<uint16_t>(usSequenceNo % usLimit + 1);
}

static void SendNotification()
{
    QAVPD801* pNote =
        static_cast<QAVPD801*>(UTREALGETHEAP(sizeof(QAVPD801), kTwoPortModule, __LINE__, 0));
    if (pNote == nullptr)
        return;  // the sample is still stored
    std::memcpy(pNote->achBrgName, PerformRec.achBridgeName, sizeof(pNote->achBrgName));
    UTUTLPAD16(pNote->achBrgName, sizeof(pNote->achBrgName), 0x20);
    std::memcpy(pNote->achSeg1, PerformRec.achSegment1, sizeof(pNote->achSeg1));
    std::memcpy(pNote->achSeg2, PerformRec.achSegment2, sizeof(pNote->achSeg2));
    pNote->dBBytesForwarded1 = PerformRec.dBcBytesFor1;
    pNote->dBBytesForwarded2 = PerformRec.dBcBytesFor2;
    pNote->ulBFramesForwarded1 = PerformRec.lBcFramesFor1;
    pNote->ulBFramesForwarded2 = PerformRec.lBcFramesFor2;
    pNote->dNonBBytesForwarded1 = PerformRec.dNonBcBytesFor1;
    pNote->dNonBBytesForwarded2 = PerformRec.dNonBcBytesFor2;
    pNote->ulNonBFramesForwarded1 = PerformRec.lNonBcFramesFor1;
    pNote->ulNonBFramesForwarded2 = PerformRec.lNonBcFramesFor2;
    pNote->dBytesDiscLinkError1 = PerformRec.dBytesDiscLinkErr1;
    pNote->dBytesDiscLinkError2 = PerformRec.dBytesDiscLinkErr2;
    pNote->ulFramesDiscLinkError1 = PerformRec.lFramesDiscLinkErr1;
    pNote->ulFramesDiscLinkError2 = PerformRec.lFramesDiscLinkErr2;
    pNote->ulFramesDiscSegInop1 = PerformRec.lFramesDiscSegInOp1;
    pNote->ulFramesDiscSegInop2 = PerformRec.lFramesDiscSegInOp2;
    pNote->ulFramesDiscOther1 = PerformRec.lFramesDiscOther1;
    pNote->ulFramesDiscOther2 = PerformRec.lFramesDiscOther2;
    pNote->ulFramesNotRecCong1 = PerformRec.lFramesNotRecCongest1;
    pNote->ulFramesNotRecCong2 = PerformRec.lFramesNotRecCongest2;
    pNote->ulFramesNotRecFiltered1 = PerformRec.lFramesNRFiltered1;
    pNote->ulFramesNotRecFiltered2 = PerformRec.lFramesNRFiltered2;
    NVQAPI_SENDNOTIFICATION(pNote, NV_TYPE_PERFORMANCE);
    UTRELHEAP(pNote);
}

// Gives the report back to the host heap.  Its view goes with it, so that
// nothing reads the report afterwards.
static void ReleaseReport(uint8_t** ppReport, sREPORTVIEW* pReportView)
{
    UTRELHEAP(*ppReport);
    *ppReport = nullptr;
    *pReportView = sREPORTVIEW{nullptr, 0};
}

uint16_t PnPfn(uint8_t* pFrameBuffer, const uint32_t* phBridge, const sTIMESTAMP* pTimeStamp)
{
    uint16_t usRc = 0;
    bool fNoDeltas = false;
    uint16_t usDbUpdate = 0;
    uint16_t usOther_Port = 0;
    uint32_t hPort = 0;
    uint32_t newt = 0;
    sBRIDGEPROFILE bridgeProfile;
    sPORTPROFILE portProfileTableFirst;
    sPORTPROFILE portProfileTableNext;
    sBRIDGECONTROL bridgeControl;
    char szBridgeName[9];
    std::memset(&bridgeProfile, 0, sizeof(bridgeProfile));
    std::memset(&portProfileTableFirst, 0, sizeof(portProfileTableFirst));
    std::memset(&portProfileTableNext, 0, sizeof(portProfileTableNext));
    std::memset(&bridgeControl, 0, sizeof(bridgeControl));
    std::memset(&PerformRec, 0, sizeof(PerformRec));

    // The buffer is ours from here on and is released exactly once.  Its
    // view is the one the last parse located the port group in, empty
    // before the first parse and after the release.
    uint8_t* pReport = pFrameBuffer;
    sREPORTVIEW reportView = {nullptr, 0};

    sPERFMEMREC* pCurrPerfRec = GetPerfRec(*phBridge);
    if (pCurrPerfRec == nullptr) {
        ReleaseReport(&pReport, &reportView);
        return TP_RC_NO_MEMORY;
    }

    if (GlSysTable.usStatusFlags & (SYS_PURGE_BRIDGE | SYS_PURGE_BRIDGE2)) {
        ReleaseReport(&pReport, &reportView);
        PurgePerfRec(pCurrPerfRec);
        return TP_RC_PURGED;
    }

    if ((GlSysTable.usStatusFlags & SYS_PURGE_ALL) && pFirstRec != nullptr) {
        usRc = PurgeAllPerfRecs();
        // The walk may have released this bridge's own node: take it anew
        // (a first sample either way, as the node was removed or restarted).
        // On a failed walk the report ends below and needs no node.
        pCurrPerfRec = nullptr;
        if (usRc == 0) {
            pCurrPerfRec = GetPerfRec(*phBridge);
            if (pCurrPerfRec == nullptr) {
                ReleaseReport(&pReport, &reportView);
                return TP_RC_NO_MEMORY;
            }
        }
    }

    if (usRc == 0) {
        usRc = BRBRIDGERETRIEVE16(*phBridge, BR_INFO_PROFILE, &bridgeProfile);
        if (usRc == 0 && NeedsNoDeltas(bridgeProfile))
            fNoDeltas = true;
    }

    // Sequence base: the bridge's latest stored number, 0 when it has none.
    if (usRc == 0) {
        if (pCurrPerfRec->usRecCount == 0) {
            TpCopyText(szBridgeName, bridgeProfile.szName, sizeof(szBridgeName) - 1);
            szBridgeName[sizeof(szBridgeName) - 1] = '\0';
            if (DBGET(DB_REC_TWOPORT_GET, DB_REQ_LATEST, szBridgeName, &PerformRec) == 0) {
                uint16_t usTempSequenceNo = PerformRec.usSequenceNo;
                std::memset(&PerformRec, 0, sizeof(PerformRec));
                PerformRec.usSequenceNo = usTempSequenceNo;
            } else {
                std::memset(&PerformRec, 0, sizeof(PerformRec));
            }
        } else {
            PerformRec.usSequenceNo = pCurrPerfRec->usSequenceNo;
        }
    }

    if (usRc == 0) {
        Frame_8509.Sv_Occurence.bOccurence = 1;
        usRc = Parse8509(pReport, &reportView);
    }
    if (usRc != 0)
        ReleaseReport(&pReport, &reportView);

    if (usRc == 0)
        usRc = BRPORTFIRST16(*phBridge, &hPort);
    if (usRc == 0)
        usRc = BRPORTRETRIEVE16(*phBridge, hPort, BR_INFO_PORT, &portProfileTableFirst);
    if (usRc == 0)
        usRc = BRPORTNEXT16(*phBridge, &hPort);
    if (usRc == 0)
        usRc = BRPORTRETRIEVE16(*phBridge, hPort, BR_INFO_PORT, &portProfileTableNext);

    // Port 1 is the bridge's first port whichever group the report puts first.
    if (usRc == 0) {
        if (PortMatches(reportView, portProfileTableFirst)) {
            CopyPort1Data();
            usOther_Port = 2;
        } else if (PortMatches(reportView, portProfileTableNext)) {
            CopyPort2Data();
            usOther_Port = 1;
        } else {
            ReleaseReport(&pReport, &reportView);
            usRc = TP_RC_NO_PORT;
        }
    }

    if (usRc == 0) {
        Frame_8509.Sv_Occurence.bOccurence = 2;
        usRc = Parse8509(pReport, &reportView);
        if (usRc == 0) {
            if (usOther_Port == 2)
                CopyPort2Data();
            else
                CopyPort1Data();
        }
    }

    // Nothing below reads the report.
    if (pReport != nullptr)
        ReleaseReport(&pReport, &reportView);
    if (usRc != 0)
        return usRc;

    DateandTimeLog(pTimeStamp, PerformRec.achTime, PerformRec.achDate);
    TpCopyText(PerformRec.achBridgeName, bridgeProfile.szName, sizeof(PerformRec.achBridgeName));
    TpCopyText(PerformRec.achSegment1, portProfileTableFirst.achSegment,
               sizeof(PerformRec.achSegment1));
    TpCopyText(PerformRec.achSegment2, portProfileTableNext.achSegment,
               sizeof(PerformRec.achSegment2));
    PerformRec.chBridgeNum = bridgeProfile.Type.SR.chNumber;

    newt = GetlTime(pTimeStamp);

    if (!fNoDeltas) {
        usDbUpdate = ComputeDeltas(pCurrPerfRec, newt);
    } else {
        // Counters stay as decoded; every report is stored, the first too.
        usDbUpdate = 1;
        PerformRec.lIntervalSeconds =
            pCurrPerfRec->usRecCount != 0 ? newt - pCurrPerfRec->lSeconds : ulFirstIntervalSeconds;
        PerformRec.lTime = newt;
        pCurrPerfRec->lSeconds = newt;
    }

    // Sent before the write, so also when the write is then refused.
    SendNotification();

    if (usDbUpdate == 0) {
        pCurrPerfRec->usRecCount = 1;
        return usRc;
    }

    usRc = BRBRIDGERETRIEVE16(*phBridge, BR_INFO_CONTROL, &bridgeControl);
    if (usRc != 0)
        return usRc;
    if (bridgeControl.ulPerformLogLimit == 0)
        return TP_RC_NO_LOG_LIMIT;
    PerformRec.usSequenceNo =
        TpNextSequenceNo(PerformRec.usSequenceNo, bridgeControl.ulPerformLogLimit);
    usRc = DBADD(DB_REC_TWOPORT_ADD, &PerformRec);
    // A failed write leaves both, so the next report tries the same number.
    if (usRc == 0) {
        pCurrPerfRec->usSequenceNo = PerformRec.usSequenceNo;
        pCurrPerfRec->usRecCount = PerformRec.usSequenceNo;
    }
    return usRc;
}
