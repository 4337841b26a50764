// Exported entry points of the two-port side.
#include "host/pnpfn.h"
#include "twoport/qavpnpfn.h"

extern "C" PNPFN_EXPORT uint16_t _PNPFN(uint8_t* pFrameBuffer, const uint32_t* phBridge,
                                        const sTIMESTAMP* pTimeStamp)
{
    return PnPfn(pFrameBuffer, phBridge, pTimeStamp);
}

extern "C" PNPFN_EXPORT void _PNPFNRESET(void)
{
    PnPfnReset();
}
