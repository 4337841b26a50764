// Helpers that several test suites share.
#ifndef PNPFN_TESTS_SUPPORT_H
#define PNPFN_TESTS_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "timestamp/timestamp.h"

// Packed fields are compared by value: the assertion macros bind references,
// and a reference to a misaligned field is undefined behaviour.
template <typename T>
T Val(T value)
{
    return value;
}

// The time stamp `at` seconds after 1992-06-15 12:30:45 (same day).
inline sTIMESTAMP StampAt(unsigned at)
{
    unsigned s = 12 * 3600 + 30 * 60 + 45 + at;
    sTIMESTAMP ts{};
    ts.GbfUserYear = 1992;
    ts.GbfUserMonth = 6;
    ts.GbfUserDay = 15;
    ts.GbfUserHour = static_cast<uint8_t>(s / 3600);
    ts.GbfUserMin = static_cast<uint8_t>(s / 60 % 60);
    ts.GbfUserSec = static_cast<uint8_t>(s % 60);
    return ts;
}

// Lays out expected record bytes: little-endian integers and doubles.
inline void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutDouble(std::vector<uint8_t>& b, size_t at, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    PutLe(b, at, bits, 8);
}

#endif
