// Helpers that several test suites share.
#ifndef PNPFN_TESTS_SUPPORT_H
#define PNPFN_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "multiport/qavpnmp.h"
#include "services/heap.h"
#include "services/perfdb.h"
#include "services/testing.h"
#include "timestamp/timestamp.h"
#include "twoport/qavpnpfn.h"

// Packed fields are compared by value: the assertion macros bind references,
// and a reference to a misaligned field is undefined behaviour.
template <typename T>
T Val(T value) {
    return value;
}

// The time stamp `at` seconds after 1992-06-15 12:30:45 (same day).
inline sTIMESTAMP StampAt(unsigned at) {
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
inline void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutDouble(std::vector<uint8_t>& b, size_t at, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    PutLe(b, at, bits, 8);
}

// ---- host services ----------------------------------------------------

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
                                              uint8_t mark = 0) {
    std::vector<uint8_t> bytes(svc::db::record_size(kind));
    if (kind == svc::db::Kind::TwoPort) {
        sPERFDBREC r{};
        std::memcpy(r.achBridgeName, bridge.data(),
                    std::min(bridge.size(), sizeof r.achBridgeName));
        r.lIntervalSeconds = 900;
        r.lBcFramesFor1 = mark;
        r.usSequenceNo = seq;
        std::memcpy(bytes.data(), &r, sizeof r);
    } else {
        sMPPERFDBREC r{};
        std::memcpy(r.achBridgeName, bridge.data(),
                    std::min(bridge.size(), sizeof r.achBridgeName));
        std::memcpy(r.achAdapAddr, port.data(), std::min(port.size(), sizeof r.achAdapAddr));
        r.lIntervalSeconds = 900;
        r.lbcExplorerOut = mark;
        r.usSequenceNo = static_cast<int16_t>(seq);
        std::memcpy(bytes.data(), &r, sizeof r);
    }
    return bytes;
}

// Where StoredRecordBytes puts the mark.
inline size_t StoredRecordMarkAt(svc::db::Kind kind) {
    return kind == svc::db::Kind::TwoPort ? offsetof(sPERFDBREC, lBcFramesFor1)
                                          : offsetof(sMPPERFDBREC, lbcExplorerOut);
}

inline uint8_t StoredRecordMark(const svc::db::Record& r) {
    return r.bytes.at(StoredRecordMarkAt(r.kind));
}

// GetlTime of StampAt(0).
inline constexpr uint32_t kStampBase = 708697845u;

// The time text of StampAt(at), as the records hold it.
inline std::string TimeText(unsigned at) {
    unsigned s = 12 * 3600 + 30 * 60 + 45 + at;
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

// Lays out a text field of `width` bytes: the text, then `fill` bytes.
inline void PutText(std::vector<uint8_t>& b, size_t at, const std::string& s, size_t width,
                    uint8_t fill = 0) {
    for (size_t i = 0; i < width; ++i) b[at + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : fill;
}

// A little-endian 32-bit value and a double as the records hold them.
inline uint32_t GetLe32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline double GetDouble(const void* p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Offsets of the counters in the stored two-port record (147 bytes): the ten
// of port 1, then the ten of port 2, in record order.  Of each port's ten,
// 1, 3 and 7 are byte counters (doubles), the others unsigned 32-bit.
inline constexpr size_t kTwoPortCounterAt[2][10] = {
    {37, 41, 49, 53, 61, 65, 69, 73, 81, 85},
    {89, 93, 101, 105, 113, 117, 121, 125, 133, 137},
};
inline bool TwoPortIsByteCounter(int i) { return i == 1 || i == 3 || i == 7; }

// Offsets of the 23 interval fields in the stored multiport record (156
// bytes); 3 to 5 are byte counters (doubles), the others signed 32-bit.
inline constexpr size_t kMultiPortCounterAt[23] = {46,  50,  54,  58,  66,  74,  82,  86,
                                                   90,  94,  98,  102, 106, 110, 114, 118,
                                                   122, 126, 130, 134, 138, 142, 146};
inline bool MultiPortIsByteCounter(int i) { return i >= 3 && i <= 5; }

// Counter number no (1 to 23, in record order) of a multiport record, node or
// decoded report, as a double; -1 for no such counter.
template <typename Rec>
double MultiPortCounter(const Rec& rec, int no) {
    int i = 0;
    double v = -1;
#define MP_GET(kind, name, entry, key) \
    if (++i == no) v = static_cast<double>(rec.name);
    MP_COUNTERS(MP_GET)
#undef MP_GET
    return v;
}

// A history list from its head.  Checks on the way that every back link
// points at the node before and that every node is a live heap block of the
// module (tag) and of the node's size.
template <typename Node>
std::vector<Node*> HistoryNodes(Node* head, const char* tag) {
    std::vector<Node*> nodes;
    Node* prev = nullptr;
    for (Node* p = head; p != nullptr && nodes.size() <= 1000; p = p->pNext) {
        EXPECT_EQ(Val(p->pPrev), prev) << "back link of node " << nodes.size();
        const svc::heap::BlockInfo* info = svc::heap::info(p);
        EXPECT_NE(info, nullptr) << "history node " << nodes.size() << " is not a live heap block";
        if (info != nullptr) {
            EXPECT_EQ(info->tag, tag);
            EXPECT_EQ(info->size, sizeof(Node));
        }
        nodes.push_back(p);
        prev = p;
    }
    return nodes;
}

// Releases a history list that has no reset of its own.
template <typename Node>
void ReleaseHistory(Node*& head) {
    while (head != nullptr) {
        Node* p = head;
        head = p->pNext;
        UTRELHEAP(p);
    }
}

// Report buffers in host heap blocks of exactly their size, as the host hands
// them over, kept until Release.
class HeldReports {
public:
    ~HeldReports() { Release(); }
    uint8_t* Hold(const std::vector<uint8_t>& report) {
        blocks_.push_back(svc::heap::alloc_copy(report));
        return blocks_.back();
    }
    void Release() {
        for (uint8_t* p : blocks_) UTRELHEAP(p);
        blocks_.clear();
    }

private:
    std::vector<uint8_t*> blocks_;
};

// The heap after a test: no block left, none released twice or unknown.
inline void ExpectHeapClean() {
    EXPECT_EQ(svc::heap::live_count(), 0u);
    EXPECT_EQ(svc::heap::bad_releases(), 0u);
}

#endif
