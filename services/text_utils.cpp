// UTHEX2CHR and UTUTLPAD16.
#include <cstring>

#include "host/host_services.h"
#include "services/hex.h"

extern "C" void UTHEX2CHR(const uint8_t* pbBytes, char* pchChars, uint16_t usBytes) {
    svc::hex::put(pchChars, pbBytes, usBytes);
}

// The field's text runs to its first zero byte; everything from there to
// the field's end becomes the pad character.
extern "C" void UTUTLPAD16(char* pchField, uint16_t usLength, uint16_t usPadChar) {
    if (usLength == 0) return;
    const void* z = std::memchr(pchField, '\0', usLength);
    if (!z) return;
    size_t at = static_cast<size_t>(static_cast<const char*>(z) - pchField);
    std::memset(pchField + at, static_cast<unsigned char>(usPadChar), usLength - at);
}
