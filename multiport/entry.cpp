// Exported entry point of the multiport side.
#include "host/pnpfn.h"
#include "multiport/qavpnmp.h"

extern "C" PNPFN_EXPORT int32_t _PNPFNMP(uint8_t* pFrame, const uint32_t* phBridge,
                                         const sTIMESTAMP* pTimeStamp)
{
    return PnPfnMp(pFrame, phBridge, pTimeStamp);
}
