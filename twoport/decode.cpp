// Decoding of the counter report: the parser table, the parse of one port
// group and the counter rules.
#include <cstring>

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

static const double dTwoPower24 = 16777216.0;

// The report of the last parse: [pbReportStart, pbReportEnd).  Fixed-width
// reads are checked against it, since a subfield's declared length is not.
static const uint8_t* pbReportStart = nullptr;
static const uint8_t* pbReportEnd = nullptr;

// Compared as addresses: p may point anywhere, even outside the report.
bool InReport(const uint8_t* p, size_t n)
{
    if (p == nullptr || pbReportStart == nullptr)
        return false;
    uintptr_t uStart = reinterpret_cast<uintptr_t>(pbReportStart);
    uintptr_t uEnd = reinterpret_cast<uintptr_t>(pbReportEnd);
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    return u >= uStart && u <= uEnd && uEnd - u >= n;
}

// A counter entry that was not located, or whose value would run past the
// end of the report, reads as absent.
static void DefaultEntry(sSVENTRY* pEntry, size_t n)
{
    if (pEntry->pData == nullptr || !InReport(pEntry->pData, n))
        pEntry->pData = const_cast<uint8_t*>(achNoData);
}

uint16_t Parse8509(uint8_t* pFrameBuffer)
{
    if (pFrameBuffer == nullptr)
        return TP_RC_NO_REPORT;

    uint16_t usLength = static_cast<uint16_t>((pFrameBuffer[0] << 8) | pFrameBuffer[1]);
    pbReportStart = pFrameBuffer;
    pbReportEnd = pFrameBuffer + usLength;

    uint16_t usRc = PRNPA(pFrameBuffer, usLength, reinterpret_cast<sSVENTRY*>(&Frame_8509),
                          sizeof(Frame_8509));
    if (usRc != 0 && usRc != PRNPA_NOT_FOUND)
        return usRc;

    DefaultEntry(&Frame_8509.Sv_FrDiscarded, 2);
    DefaultEntry(&Frame_8509.Sv_FrDiscardedL, 4);
    DefaultEntry(&Frame_8509.Sv_BFrTrans, 4);
    DefaultEntry(&Frame_8509.Sv_BByTrans, 6);
    DefaultEntry(&Frame_8509.Sv_NBFrTrans, 4);
    DefaultEntry(&Frame_8509.Sv_NBByTrans, 6);
    DefaultEntry(&Frame_8509.Sv_FrNotReceived, 2);
    DefaultEntry(&Frame_8509.Sv_FrNotReceivedL, 4);
    DefaultEntry(&Frame_8509.Sv_FrNotForward, 2);
    DefaultEntry(&Frame_8509.Sv_FrNotForwardL, 4);
    DefaultEntry(&Frame_8509.Sv_FrDiscIErr, 4);
    DefaultEntry(&Frame_8509.Sv_ByDiscIErr, 6);
    DefaultEntry(&Frame_8509.Sv_FrFiltered, 4);
    return 0;
}

static uint32_t Read4(const uint8_t* b)
{
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

static uint32_t Read2(const uint8_t* b)
{
    return (static_cast<uint32_t>(b[0]) << 8) | static_cast<uint32_t>(b[1]);
}

// 48 bits as two 24-bit halves; exact, since every such value is below 2^53.
static double Read6(const uint8_t* b)
{
    uint32_t ulHigh = (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
    uint32_t ulLow = (static_cast<uint32_t>(b[3]) << 16) | (static_cast<uint32_t>(b[4]) << 8) | b[5];
    return ulHigh * dTwoPower24 + ulLow;
}

// The 4-byte form when the report has it, else the 2-byte form.
static uint32_t ReadLongOrShort(const sSVENTRY& Long, const sSVENTRY& Short)
{
    if (Long.pData == achNoData)
        return Read2(Short.pData);
    return Read4(Long.pData);
}

#define TP_COPY_PORT(n)                                                                         \
    PerformRec.lBcFramesFor##n = Read4(Frame_8509.Sv_BFrTrans.pData);                           \
    PerformRec.dBcBytesFor##n = Read6(Frame_8509.Sv_BByTrans.pData);                            \
    PerformRec.lNonBcFramesFor##n = Read4(Frame_8509.Sv_NBFrTrans.pData);                       \
    PerformRec.dNonBcBytesFor##n = Read6(Frame_8509.Sv_NBByTrans.pData);                        \
    PerformRec.lFramesDiscSegInOp##n =                                                          \
        ReadLongOrShort(Frame_8509.Sv_FrDiscardedL, Frame_8509.Sv_FrDiscarded);                 \
    PerformRec.lFramesNotRecCongest##n =                                                        \
        ReadLongOrShort(Frame_8509.Sv_FrNotReceivedL, Frame_8509.Sv_FrNotReceived);             \
    PerformRec.lFramesDiscLinkErr##n = Read4(Frame_8509.Sv_FrDiscIErr.pData);                   \
    PerformRec.dBytesDiscLinkErr##n = Read6(Frame_8509.Sv_ByDiscIErr.pData);                    \
    PerformRec.lFramesDiscOther##n =                                                            \
        ReadLongOrShort(Frame_8509.Sv_FrNotForwardL, Frame_8509.Sv_FrNotForward);               \
    PerformRec.lFramesNRFiltered##n = Read4(Frame_8509.Sv_FrFiltered.pData);

void CopyPort1Data()
{
    TP_COPY_PORT(1)
}

void CopyPort2Data()
{
    TP_COPY_PORT(2)
}
