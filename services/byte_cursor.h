// A bounded reader over untrusted bytes: a pointer and the number of bytes
// left.  Every read either succeeds wholly inside the range or fails and
// leaves the cursor where it was, so no length taken from the data can move
// a reader outside it.
#ifndef PNPFN_SERVICES_BYTE_CURSOR_H
#define PNPFN_SERVICES_BYTE_CURSOR_H

#include <cstddef>
#include <cstdint>

namespace svc {

struct ByteCursor {
    const uint8_t* p = nullptr;
    size_t n = 0;

    ByteCursor() = default;
    ByteCursor(const uint8_t* data, size_t size) : p(data), n(size) {}

    bool empty() const { return n == 0; }
    size_t remaining() const { return n; }
    const uint8_t* data() const { return p; }

    bool get_u8(uint8_t& out) {
        if (n < 1) return false;
        out = p[0];
        p += 1;
        n -= 1;
        return true;
    }
    bool get_u16_be(uint16_t& out) {
        if (n < 2) return false;
        out = static_cast<uint16_t>((p[0] << 8) | p[1]);
        p += 2;
        n -= 2;
        return true;
    }
    // Takes the next count bytes as a sub-cursor.
    bool get_bytes(size_t count, ByteCursor& out) {
        if (count > n) return false;
        out = ByteCursor(p, count);
        p += count;
        n -= count;
        return true;
    }
    bool skip(size_t count) {
        ByteCursor ignored;
        return get_bytes(count, ignored);
    }
};

}  // namespace svc

#endif
