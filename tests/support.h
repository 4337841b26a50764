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

// ---- host services ----------------------------------------------------

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "multiport/qavpnmp.h"
#include "services/heap.h"
#include "services/perfdb.h"
#include "services/testing.h"
#include "twoport/qavpnpfn.h"

// Each test starts from the services' initial state and leaves no heap block
// behind.
class HostServicesTest : public ::testing::Test {
protected:
    void SetUp() override { svc::reset_all(); }
    void TearDown() override { EXPECT_EQ(svc::heap::live_count(), 0u); }
};

// A stored record laid out by the library's own struct: bridge name, for a
// multiport record the port, the number in its log, lIntervalSeconds 900,
// and a mark in the first counter, so that two records of one log slot can
// be told apart.
inline std::vector<uint8_t> StoredRecordBytes(svc::db::Kind kind, const std::string& bridge,
                                              uint16_t seq, const std::string& port = "",
                                              uint8_t mark = 0)
{
    std::vector<uint8_t> bytes(svc::db::record_size(kind));
    if (kind == svc::db::Kind::TwoPort) {
        sPERFDBREC r{};
        std::memcpy(r.achBridgeName, bridge.data(), std::min(bridge.size(), sizeof r.achBridgeName));
        r.lIntervalSeconds = 900;
        r.lBcFramesFor1 = mark;
        r.usSequenceNo = seq;
        std::memcpy(bytes.data(), &r, sizeof r);
    } else {
        sMPPERFDBREC r{};
        std::memcpy(r.achBridgeName, bridge.data(), std::min(bridge.size(), sizeof r.achBridgeName));
        std::memcpy(r.achAdapAddr, port.data(), std::min(port.size(), sizeof r.achAdapAddr));
        r.lIntervalSeconds = 900;
        r.lbcExplorerOut = mark;
        r.usSequenceNo = static_cast<int16_t>(seq);
        std::memcpy(bytes.data(), &r, sizeof r);
    }
    return bytes;
}

// Where StoredRecordBytes puts the mark.
inline size_t StoredRecordMarkAt(svc::db::Kind kind)
{
    return kind == svc::db::Kind::TwoPort ? offsetof(sPERFDBREC, lBcFramesFor1)
                                          : offsetof(sMPPERFDBREC, lbcExplorerOut);
}

inline uint8_t StoredRecordMark(const svc::db::Record& r)
{
    return r.bytes.at(StoredRecordMarkAt(r.kind));
}

#endif
