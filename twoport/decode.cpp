// Decoding of the counter report: the parser table, the parse of one port
// group and the counter rules.
#include "host/report_view.h"
#include "twoport/qavpnpfn.h"

const uint8_t achNoData[6] = {0, 0, 0, 0, 0, 0};

sFRAME8509 Frame_8509 = {
    {{0x85, 0x09}, 1, nullptr},  // Mv8509
    {{0x80, 0x03}, 0, nullptr},  // Sv_Occurence: set to 1 or 2 before each parse
    {{0x40, 0x05}, 1, nullptr},  // Sv_Segnum
    {{0xC0, 0x09}, 1, nullptr},  // Sv_FrDiscarded
    {{0xC0, 0x32}, 1, nullptr},  // Sv_FrDiscardedL
    {{0xC0, 0x0B}, 1, nullptr},  // Sv_BFrTrans
    {{0xC0, 0x27}, 1, nullptr},  // Sv_BByTrans
    {{0xC0, 0x29}, 1, nullptr},  // Sv_NBFrTrans
    {{0xC0, 0x2B}, 1, nullptr},  // Sv_NBByTrans
    {{0xC0, 0x22}, 1, nullptr},  // Sv_FrNotReceived
    {{0xC0, 0x33}, 1, nullptr},  // Sv_FrNotReceivedL
    {{0xC0, 0x24}, 1, nullptr},  // Sv_FrNotForward
    {{0xC0, 0x34}, 1, nullptr},  // Sv_FrNotForwardL
    {{0xC0, 0x36}, 1, nullptr},  // Sv_FrDiscIErr
    {{0xC0, 0x42}, 1, nullptr},  // Sv_ByDiscIErr
    {{0xC0, 0x46}, 1, nullptr},  // Sv_FrFiltered
    {{0x00, 0x00}, 0, nullptr},  // Sv_End_Rec
    {{0x00, 0x00}, 0, nullptr},  // Mv_End_Rec
};

// A counter entry that was not located, or whose value would run past the
// end of the report, reads as absent.
static void DefaultEntry(sREPORTVIEW report, sSVENTRY* pEntry, size_t n)
{
    if (pEntry->pData == nullptr || !ReportHas(report, pEntry->pData, n))
        pEntry->pData = const_cast<uint8_t*>(achNoData);
}

uint16_t Parse8509(uint8_t* pFrameBuffer, sREPORTVIEW* pReport)
{
    *pReport = ReportViewOf(pFrameBuffer);
    if (pFrameBuffer == nullptr)
        return TP_RC_NO_REPORT;

    uint16_t usLength = static_cast<uint16_t>(pReport->cbLength);

    uint16_t usRc =
        PRNPA(pFrameBuffer, usLength, reinterpret_cast<sSVENTRY*>(&Frame_8509), sizeof(Frame_8509));
    if (usRc != 0 && usRc != PRNPA_NOT_FOUND)
        return usRc;

    DefaultEntry(*pReport, &Frame_8509.Sv_FrDiscarded, 2);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrDiscardedL, 4);
    DefaultEntry(*pReport, &Frame_8509.Sv_BFrTrans, 4);
    DefaultEntry(*pReport, &Frame_8509.Sv_BByTrans, 6);
    DefaultEntry(*pReport, &Frame_8509.Sv_NBFrTrans, 4);
    DefaultEntry(*pReport, &Frame_8509.Sv_NBByTrans, 6);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrNotReceived, 2);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrNotReceivedL, 4);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrNotForward, 2);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrNotForwardL, 4);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrDiscIErr, 4);
    DefaultEntry(*pReport, &Frame_8509.Sv_ByDiscIErr, 6);
    DefaultEntry(*pReport, &Frame_8509.Sv_FrFiltered, 4);
    return 0;
}

// The 4-byte form when the report has it, else the 2-byte form.
static uint32_t ReadLongOrShort(const sSVENTRY& Long, const sSVENTRY& Short)
{
    if (Long.pData == achNoData)
        return ReportRead2(Short.pData);
    return ReportRead4(Long.pData);
}

#define TP_COPY_PORT(n)                                                             \
    PerformRec.lBcFramesFor##n = ReportRead4(Frame_8509.Sv_BFrTrans.pData);         \
    PerformRec.dBcBytesFor##n = ReportRead6(Frame_8509.Sv_BByTrans.pData);          \
    PerformRec.lNonBcFramesFor##n = ReportRead4(Frame_8509.Sv_NBFrTrans.pData);     \
    PerformRec.dNonBcBytesFor##n = ReportRead6(Frame_8509.Sv_NBByTrans.pData);      \
    PerformRec.lFramesDiscSegInOp##n =                                              \
        ReadLongOrShort(Frame_8509.Sv_FrDiscardedL, Frame_8509.Sv_FrDiscarded);     \
    PerformRec.lFramesNotRecCongest##n =                                            \
        ReadLongOrShort(Frame_8509.Sv_FrNotReceivedL, Frame_8509.Sv_FrNotReceived); \
    PerformRec.lFramesDiscLinkErr##n = ReportRead4(Frame_8509.Sv_FrDiscIErr.pData); \
    PerformRec.dBytesDiscLinkErr##n = ReportRead6(Frame_8509.Sv_ByDiscIErr.pData);  \
    PerformRec.lFramesDiscOther##n =                                                \
        ReadLongOrShort(Frame_8509.Sv_FrNotForwardL, Frame_8509.Sv_FrNotForward);   \
    PerformRec.lFramesNRFiltered##n = ReportRead4(Frame_8509.Sv_FrFiltered.pData);

void CopyPort1Data()
{
    TP_COPY_PORT(1)
}

void CopyPort2Data()
{
    TP_COPY_PORT(2)
}
