// The library's entry points, as a host loads them.
//
// Each handler takes the report buffer (a block of the host heap that passes
// to the library with the call and is released by it exactly once), a pointer
// to the bridge handle and a pointer to the report's time stamp.  Calls of
// _PNPFN and _PNPFNRESET must not overlap, nor calls of _PNPFNMP.
#ifndef PNPFN_ENTRY_H
#define PNPFN_ENTRY_H

#include <cstdint>

#include "timestamp/timestamp.h"

#if defined(_WIN32)
#define PNPFN_EXPORT
#else
#define PNPFN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
PNPFN_EXPORT uint16_t _PNPFN(uint8_t* pFrameBuffer, const uint32_t* phBridge,
                             const sTIMESTAMP* pTimeStamp);
PNPFN_EXPORT int32_t _PNPFNMP(uint8_t* pFrame, const uint32_t* phBridge,
                              const sTIMESTAMP* pTimeStamp);
PNPFN_EXPORT void _PNPFNRESET(void);
}

// Pointer types for hosts that bind the entry points by name.
using PnPfnEntry = uint16_t (*)(uint8_t*, const uint32_t*, const sTIMESTAMP*);
using PnPfnMpEntry = int32_t (*)(uint8_t*, const uint32_t*, const sTIMESTAMP*);
using PnPfnResetEntry = void (*)(void);

#endif
