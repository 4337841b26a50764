// A bounded view of the report buffer that the host hands to the library.
//
// A report declares its own length in its first two bytes, and each subfield
// declares its length too; only the first is trusted.  The decoders check
// every fixed-width value against the view before they read it, so that no
// read leaves the report whatever its subfields claim.
#ifndef PNPFN_HOST_REPORT_VIEW_H
#define PNPFN_HOST_REPORT_VIEW_H

#include <cstddef>
#include <cstdint>

// The bytes [pbStart, pbStart + cbLength) of one report.  The empty view,
// pbStart null, holds nothing: it stands for a report that is not (or no
// longer) there.
struct sREPORTVIEW {
    const uint8_t* pbStart;
    size_t cbLength;
};

// Big-endian values of 2, 4 and 6 bytes.  b must point at that many readable
// bytes: bytes that ReportHas approved, or bytes of the caller's own.
static inline uint16_t ReportRead2(const uint8_t* b)
{
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

static inline uint32_t ReportRead4(const uint8_t* b)
{
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

// 48 bits as two 24-bit halves; exact, since every such value is below 2^53.
static inline double ReportRead6(const uint8_t* b)
{
    uint32_t ulHigh =
        (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
    uint32_t ulLow =
        (static_cast<uint32_t>(b[3]) << 16) | (static_cast<uint32_t>(b[4]) << 8) | b[5];
    return static_cast<double>(ulHigh) * 16777216.0 + static_cast<double>(ulLow);
}

// The report at pbReport as its length field declares it; the empty view for
// no report.
static inline sREPORTVIEW ReportViewOf(const uint8_t* pbReport)
{
    sREPORTVIEW view = {nullptr, 0};
    if (pbReport != nullptr) {
        view.pbStart = pbReport;
        view.cbLength = ReportRead2(pbReport);
    }
    return view;
}

// True when the n bytes from p lie inside the view.  Compared as addresses,
// so p may point anywhere, even outside the report or at nothing.
static inline bool ReportHas(sREPORTVIEW view, const uint8_t* p, size_t n)
{
    if (p == nullptr || view.pbStart == nullptr)
        return false;
    uintptr_t uStart = reinterpret_cast<uintptr_t>(view.pbStart);
    uintptr_t uEnd = uStart + view.cbLength;
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    return u >= uStart && u <= uEnd && uEnd - u >= n;
}

#endif
