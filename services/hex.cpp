// Hex encoding and decoding of report and record bytes.
#include "services/hex.h"

#include <cstdio>
#include <cstring>

namespace svc::hex {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Each byte's value as a hex digit; kBlank for a blank between digits,
// kNotHex for anything else.
constexpr uint8_t kBlank = 0x10, kNotHex = 0xFF;
struct Table {
    uint8_t v[256];
    constexpr Table() : v() {
        for (int i = 0; i < 256; i++) v[i] = kNotHex;
        for (int i = 0; i < 10; i++) v['0' + i] = uint8_t(i);
        for (int i = 0; i < 6; i++) v['A' + i] = v['a' + i] = uint8_t(10 + i);
        v[unsigned(' ')] = v[unsigned('\t')] = kBlank;
    }
};
constexpr Table kTable;

// The two digits of every byte, side by side: one copy per byte.
struct Pairs {
    char d[512];
    constexpr Pairs() : d() {
        for (int i = 0; i < 256; i++) {
            d[2 * i] = kDigits[i >> 4];
            d[2 * i + 1] = kDigits[i & 0x0F];
        }
    }
};
constexpr Pairs kPairs;

}  // namespace

void put(char* out, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; i++) std::memcpy(out + 2 * i, kPairs.d + 2 * bytes[i], 2);
}

void append(std::string& out, const uint8_t* bytes, size_t n) {
    size_t at = out.size();
    out.resize(at + 2 * n);
    put(out.data() + at, bytes, n);
}

std::string encode(std::span<const uint8_t> bytes) {
    std::string out;
    append(out, bytes.data(), bytes.size());
    return out;
}

bool decode(std::string_view text, std::vector<uint8_t>& out, Fault& fault) {
    // Never more bytes than half the characters: sized once, trimmed after.
    out.resize(text.size() / 2);
    uint8_t* w = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    int high = -1;
    for (size_t i = 0; i < n; i++) {
        // Two digits at a time while there is no blank between them.
        if (high < 0) {
            while (i + 1 < n) {
                uint8_t a = kTable.v[p[i]], b = kTable.v[p[i + 1]];
                if ((a | b) >= kBlank) break;
                *w++ = uint8_t(a << 4 | b);
                i += 2;
            }
            if (i >= n) break;
        }
        uint8_t v = kTable.v[p[i]];
        if (v < kBlank) {
            if (high < 0) {
                high = v;
            } else {
                *w++ = uint8_t(high << 4 | v);
                high = -1;
            }
            continue;
        }
        if (v == kBlank) continue;
        fault = Fault{i + 1, p[i], 0};
        return false;
    }
    const size_t bytes = size_t(w - out.data());
    out.resize(bytes);
    if (high >= 0) {
        fault = Fault{0, 0, 2 * bytes + 1};
        return false;
    }
    return true;
}

bool decode(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    std::vector<uint8_t> bytes;
    Fault fault;
    if (!decode(text, bytes, fault)) {
        if (fault.position)
            error = "not a hexadecimal digit: " + shown_char(fault.c) + " at position " +
                    std::to_string(fault.position);
        else
            error = "odd number of hexadecimal digits (" + std::to_string(fault.digits) + ")";
        return false;
    }
    out = std::move(bytes);
    return true;
}

std::string shown_char(unsigned char c) {
    char shown[16];
    if (c >= 0x20 && c < 0x7F)
        std::snprintf(shown, sizeof shown, "'%c'", c);
    else
        std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
    return shown;
}

}  // namespace svc::hex
