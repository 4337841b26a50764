// What the two handler fuzz targets share: the input's layout, the bridge
// directory the reports are handled against, and the invariants checked
// after every call.
//
// Input: two header bytes, then chunks.  Header: the date style, and the
// directory variant (log limits, bridge states, the product bridge).  Each
// chunk: a control byte, an auxiliary byte, then one report whose length is
// its own first two bytes (clamped to what is left, and written back so that
// the declared length is the buffer's).  Each report goes to the handler in a
// host heap block of exactly its length.
//
//   control bits 0-2  bridge: handles 1 2 3 4 5 9 1 2
//           bit  3    set the purge-all bit 0x0040
//           bits 4-6  7: set 0x0800, 6: set 0x1000, else clear both
//           bit  7    call PnPfnReset first (two-port target)
//   aux     bits 0-1  fail the n-th allocation of the call (0: none)
//           bits 2-4  4: DBADD fails, 5: DBGET fails, 6: BRPORTNEXT16 fails,
//                     7: the control retrieval fails
//           bits 5-7  time step: 0 none, 1 back 30 s, n: (n - 1) minutes
#ifndef PNPFN_FUZZ_HARNESS_H
#define PNPFN_FUZZ_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host_services.h"
#include "multiport/qavpnmp.h"
#include "services/call_context.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/notify.h"
#include "services/perfdb.h"
#include "services/testing.h"
#include "twoport/qavpnpfn.h"

namespace fuzz {

// Records the database took, and notifications sent, since the input began.
extern size_t stored_records;
inline size_t sent_notifications = 0;

[[noreturn]] inline void violation(const char* what, unsigned detail = 0) {
    fprintf(stderr, "invariant violated: %s (%u)\n", what, detail);
    for (const std::string& m : svc::heap::bad_release_messages())
        fprintf(stderr, "  %s\n", m.c_str());
    abort();
}

inline svc::dir::Port port(uint32_t handle, uint8_t last, uint16_t segment) {
    svc::dir::Port p;
    p.handle = handle;
    p.name = "P" + std::to_string(handle);
    p.address = {0x10, 0x00, 0x5A, 0x00, 0x00, last};
    p.segment = segment;
    return p;
}

// Bridges 1 and 2 match the seed reports (ports ...01/0A1 and ...02/0B2,
// ...03/0C3 and ...04/0D4); bridge 3 has bridge 1's ports the other way
// round; bridge 4 has one port, bridge 5 none; handle 9 is unknown.
inline void setup_directory(uint8_t variant) {
    static const uint32_t limits1[8] = {3, 1, 0, 65536, 96, 10, 2, 65537};
    static const uint32_t limits2[4] = {1, 5, 0, 65535};
    svc::dir::clear();
    svc::dir::Bridge b;
    b.handle = 1;
    b.name = "BRIDGE01";
    b.bridge_number = 'A';
    b.perform_log_limit = limits1[variant & 7];
    b.state = (variant & 8) ? 4 : 1;
    b.ports = {port(101, 1, 0x0A1), port(102, 2, 0x0B2)};
    svc::dir::add(b);

    b = svc::dir::Bridge();
    b.handle = 2;
    b.name = "BR2";
    b.perform_log_limit = limits2[variant >> 6];
    if (variant & 16) {
        b.cls = 3;
        b.version = 2;
        b.release = 0;
        b.product = "X2917560";
    }
    b.ports = {port(201, 3, 0x0C3), port(202, 4, 0x0D4)};
    svc::dir::add(b);

    b = svc::dir::Bridge();
    b.handle = 3;
    b.name = "B3";
    b.perform_log_limit = 4;
    b.state = (variant & 32) ? 4 : 1;
    b.ports = {port(301, 2, 0x0B2), port(302, 1, 0x0A1)};
    svc::dir::add(b);

    b = svc::dir::Bridge();
    b.handle = 4;
    b.name = "ONEPORT";
    b.ports = {port(401, 1, 0x0A1)};
    svc::dir::add(b);

    b = svc::dir::Bridge();
    b.handle = 5;
    b.name = "EIGHTCHR";
    svc::dir::add(b);
}

inline constexpr uint32_t kHandles[8] = {1, 2, 3, 4, 5, 9, 1, 2};

struct Chunk {
    uint8_t ctl = 0, aux = 0;
    std::vector<uint8_t> report;
};

// Takes the next chunk off the input; false when too little is left.
inline bool next_chunk(const uint8_t*& data, size_t& size, Chunk& c) {
    if (size < 4) return false;
    c.ctl = data[0];
    c.aux = data[1];
    data += 2;
    size -= 2;
    size_t declared = static_cast<size_t>(data[0]) << 8 | data[1];
    size_t n = declared < 2 ? 2 : declared;
    if (n > size) n = size;
    c.report.assign(data, data + n);
    if (declared > n) {  // the host never hands over a length past the buffer
        c.report[0] = static_cast<uint8_t>(n >> 8);
        c.report[1] = static_cast<uint8_t>(n);
    }
    data += n;
    size -= n;
    return true;
}

struct Clock {
    time_t t = 708000000;  // mid-1992
    sTIMESTAMP stamp() const {
        struct tm tm;
        gmtime_r(&t, &tm);
        sTIMESTAMP s{};
        s.GbfUserYear = static_cast<uint16_t>(tm.tm_year + 1900);
        s.GbfUserMonth = static_cast<uint8_t>(tm.tm_mon + 1);
        s.GbfUserDay = static_cast<uint8_t>(tm.tm_mday);
        s.GbfUserHour = static_cast<uint8_t>(tm.tm_hour);
        s.GbfUserMin = static_cast<uint8_t>(tm.tm_min);
        s.GbfUserSec = static_cast<uint8_t>(tm.tm_sec);
        return s;
    }
    void step(uint8_t aux) {
        unsigned v = aux >> 5;
        if (v == 1)
            t -= 30;
        else if (v > 1)
            t += 60 * (v - 1);
    }
};

// Sets the status word and the host faults that the chunk asks for.
inline void apply_controls(const Chunk& c) {
    uint16_t flags = GlSysTable.usStatusFlags & ~(SYS_PURGE_BRIDGE | SYS_PURGE_BRIDGE2);
    if (c.ctl & 8) flags |= SYS_PURGE_ALL;
    unsigned purge = (c.ctl >> 4) & 7;
    if (purge == 7) flags |= SYS_PURGE_BRIDGE;
    if (purge == 6) flags |= SYS_PURGE_BRIDGE2;
    GlSysTable.usStatusFlags = flags;
    switch ((c.aux >> 2) & 7) {
        case 4:
            svc::db::fail_next_add(DB_FAILED);
            break;
        case 5:
            svc::db::fail_next_get(DB_FAILED);
            break;
        case 6:
            svc::dir::fail_next(svc::dir::Op::PortNext, BR_NO_MORE_PORTS);
            break;
        case 7:
            svc::dir::fail_next(svc::dir::Op::BridgeControl, BR_NO_SUCH_HANDLE);
            break;
        default:
            break;
    }
}

// FUZZ_TRACE=1 prints each call's bridge and result, to see what an input does.
inline void trace(uint32_t hBridge, long rc) {
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    if (on) fprintf(stderr, "bridge %u: %ld\n", hBridge, rc);
}

// One handler call made from a chunk: the report in a host block, the
// chunk's controls applied, the allocation fault armed, the bridge and the
// time stamp chosen, and the counters of records and notifications so far.
struct Call {
    uint8_t* report;
    uint32_t hBridge;
    sTIMESTAMP ts;
    size_t stored;
    size_t sent;
};

inline Call prepare_call(const Chunk& c, Clock& clock) {
    Call call{svc::heap::alloc_copy(c.report), 0, {}, 0, 0};
    if (!call.report) violation("no block for the report");
    apply_controls(c);
    if (c.aux & 3) svc::heap::fail_nth(c.aux & 3);
    call.hBridge = kHandles[c.ctl & 7];
    clock.step(c.aux);
    call.ts = clock.stamp();
    call.stored = stored_records;
    call.sent = sent_notifications;
    return call;
}

inline void clear_faults() {
    svc::heap::clear_faults();
    svc::db::clear_faults();
    svc::dir::clear_faults();
}

// Walks a history list: links consistent both ways, no cycle, each node a
// live block of the module of the node's size, at most one node per key.
// Returns the list's length.
template <class Node, class Key>
size_t check_list(Node* head, const char* tag, Key key) {
    size_t limit = svc::heap::live_count(tag) + 1;
    size_t n = 0;
    std::set<decltype(key(head))> keys;
    if (head && head->pPrev) violation("head node has a predecessor");
    for (Node* p = head; p; p = p->pNext) {
        if (++n > limit) violation("history list has a cycle or a node that is no block");
        const svc::heap::BlockInfo* info = svc::heap::info(p);
        if (!info) violation("history node is not a live block");
        if (info->tag != tag || info->size != sizeof(Node))
            violation("history node has the wrong tag or size");
        if (p->pNext && p->pNext->pPrev != p) violation("history links differ between directions");
        if (!keys.insert(key(p)).second) violation("two history nodes for one key");
    }
    if (n != svc::heap::live_count(tag))
        violation("heap blocks of the module lost", static_cast<unsigned>(n));
    return n;
}

inline uint32_t twoport_key(const sPERFMEMREC* p) { return p->hBridge; }
inline std::pair<uint32_t, std::string> multiport_key(const sMPPERFREPORTREC* p) {
    return {p->hBridge, std::string(p->achPortId, strnlen(p->achPortId, sizeof p->achPortId))};
}

// After every call: the report released exactly once, nothing released
// twice, and both histories sound.
inline void check_after_call(const uint8_t* report) {
    if (svc::heap::is_live(report)) violation("report buffer not released");
    if (svc::heap::bad_releases() != 0)
        violation("bad release", static_cast<unsigned>(svc::heap::bad_releases()));
    if (svc::heap::live_count("host") != 0) violation("host block live after the call");
    size_t n = check_list(pFirstRec, "qavpnpfn", twoport_key);
    n += check_list(pHeadRec, "qavpnmp", multiport_key);
    if (svc::heap::live_count() != n) violation("heap block of unknown owner live");
}

// Ends an input: releases both histories (the multiport one by hand, since it
// has no reset) and checks that nothing is left.
inline void finish_input() {
    PnPfnReset();
    if (pFirstRec) violation("PnPfnReset left a node");
    if (svc::heap::live_count("qavpnpfn") != 0) violation("PnPfnReset left a block");
    check_list(pHeadRec, "qavpnmp", multiport_key);
    while (pHeadRec) {
        sMPPERFREPORTREC* next = pHeadRec->pNext;
        UTRELHEAP(pHeadRec);
        pHeadRec = next;
    }
    if (svc::heap::live_count() != 0) violation("blocks left at the end of the input");
    if (svc::heap::bad_releases() != 0) violation("bad release at the end of the input");
    svc::heap::release_all();  // empties the quarantine too
}

// An input opens with two bytes: the date style and the directory variant.
// False when it is too short to have them; else the services are set up and
// data and size are moved past the two bytes.
inline bool start_input(const uint8_t*& data, size_t& size) {
    if (size < 2) return false;
    const uint8_t date_style = data[0], variant = data[1];
    data += 2;
    size -= 2;
    svc::reset_all();
    svc::call_context().keep_notifications = false;
    stored_records = 0;
    sent_notifications = 0;
    svc::call_context().on_notification = [](const svc::notify::Notification& n) {
        if (n.type != svc::notify::kPerfNotificationType || n.bytes.size() != sizeof(QAVPD801))
            violation("notification of the wrong type or size", n.type);
        sent_notifications++;
    };
    setup_directory(variant);
    GlSysTable.bDateFormat = date_style;
    return true;
}

}  // namespace fuzz

#endif
