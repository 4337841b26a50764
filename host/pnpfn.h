// The library's entry points, as a host loads them.
//
// Each handler takes the report buffer (a block of the host heap that passes
// to the library with the call and is released by it exactly once), a pointer
// to the bridge handle and a pointer to the report's time stamp.  Calls of
// _PNPFN and _PNPFNRESET must not overlap, nor calls of _PNPFNMP.  The
// header compiles as C11 and as C++.
#ifndef PNPFN_ENTRY_H
#define PNPFN_ENTRY_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#include "timestamp/timestamp.h"

#if defined(_WIN32)
#define PNPFN_EXPORT
#else
#define PNPFN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif
PNPFN_EXPORT uint16_t _PNPFN(uint8_t* pFrameBuffer, const uint32_t* phBridge,
                             const sTIMESTAMP* pTimeStamp);
PNPFN_EXPORT int32_t _PNPFNMP(uint8_t* pFrame, const uint32_t* phBridge,
                              const sTIMESTAMP* pTimeStamp);
PNPFN_EXPORT void _PNPFNRESET(void);
#ifdef __cplusplus
}
#endif

// Pointer types for hosts that bind the entry points by name (or, on
// Windows, by ordinal: 1 _PNPFNMP, 2 _PNPFN, 3 _PNPFNRESET).
typedef uint16_t (*PnPfnEntry)(uint8_t*, const uint32_t*, const sTIMESTAMP*);
typedef int32_t (*PnPfnMpEntry)(uint8_t*, const uint32_t*, const sTIMESTAMP*);
typedef void (*PnPfnResetEntry)(void);

#endif
