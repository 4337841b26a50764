// Fuzzes the two-port handler PnPfn over sequences of reports (harness.h
// gives the input's layout and the invariants).
#include "fuzz/harness.h"

namespace {

bool expected_code(uint16_t rc) {
    switch (rc) {
        case 0:
        case TP_RC_NO_PORT:
        case TP_RC_NO_MEMORY:
        case TP_RC_PURGED:
        case TP_RC_NO_LOG_LIMIT:
        case BR_NO_SUCH_HANDLE:
        case BR_NO_MORE_PORTS:
        case DB_FAILED:
        case PRNPA_MALFORMED_REPORT:
        case PRNPA_WRONG_KEY:
            return true;
        default:
            return false;
    }
}

// What one call may have stored and sent, by its result: at most one record,
// and only on success; no notification from a report refused before its
// sample was complete; a success without one only when an allocation was
// made to fail; and after a success the bridge's node holds a sample.
void check_outcome(uint16_t rc, size_t stored, size_t sent, uint32_t hBridge, bool alloc_fault) {
    if (stored > 1 || sent > 1)
        fuzz::violation("more than one record or notification for a report");
    if (stored == 1 && rc != 0) fuzz::violation("record stored for a failed report", rc);
    switch (rc) {
        case TP_RC_NO_PORT:
        case TP_RC_NO_MEMORY:
        case TP_RC_PURGED:
        case BR_NO_MORE_PORTS:
        case PRNPA_MALFORMED_REPORT:
        case PRNPA_WRONG_KEY:
            if (sent != 0) fuzz::violation("notification for a refused report", rc);
            break;
        case 0: {
            if (sent == 0 && !alloc_fault) fuzz::violation("no notification for a handled report");
            const sPERFMEMREC* p = pFirstRec;
            while (p && p->hBridge != hBridge) p = p->pNext;
            if (!p) fuzz::violation("handled report left no node", hBridge);
            if (stored == 0 && p->usRecCount != 1)
                fuzz::violation("first sample not held", p->usRecCount);
            if (stored == 1 && (p->usRecCount == 0 || p->usRecCount != p->usSequenceNo ||
                                p->usSequenceNo != PerformRec.usSequenceNo))
                fuzz::violation("node does not hold the number stored", p->usRecCount);
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::start_input(data, size)) return 0;
    fuzz::Clock clock;
    fuzz::Chunk c;
    while (fuzz::next_chunk(data, size, c)) {
        if (c.ctl & 0x80) PnPfnReset();
        fuzz::Call call = fuzz::prepare_call(c, clock);
        uint16_t rc = PnPfn(call.report, &call.hBridge, &call.ts);
        fuzz::trace(call.hBridge, rc);
        fuzz::clear_faults();
        if (!expected_code(rc)) fuzz::violation("unexpected result code", rc);
        fuzz::check_after_call(call.report);
        check_outcome(rc, fuzz::stored_records - call.stored, fuzz::sent_notifications - call.sent,
                      call.hBridge, (c.aux & 3) != 0);
    }
    fuzz::finish_input();
    return 0;
}
