// Fuzzes the multiport handler PnPfnMp over sequences of reports (harness.h
// gives the input's layout and the invariants; control bit 7 is unused here).
#include "fuzz/harness.h"

namespace {

bool expected_code(int32_t rc) {
    switch (rc) {
        case 0:
        case MP_RC_BAD_REPORT:
        case MP_RC_NO_MEMORY:
        case MP_RC_PURGED:
        case MP_RC_NO_LOG_LIMIT:
        case BR_NO_SUCH_HANDLE:
        case DB_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::start_input(data, size)) return 0;
    fuzz::Clock clock;
    fuzz::Chunk c;
    while (fuzz::next_chunk(data, size, c)) {
        fuzz::Call call = fuzz::prepare_call(c, clock);
        const size_t stored = call.stored, sent = call.sent;
        int32_t rc = PnPfnMp(call.report, &call.hBridge, &call.ts);
        fuzz::trace(call.hBridge, rc);
        fuzz::clear_faults();
        if (!expected_code(rc))
            fuzz::violation("unexpected result code", static_cast<unsigned>(rc));
        fuzz::check_after_call(call.report);
        // At most one record, only on success; never a notification.
        if (fuzz::stored_records - stored > 1) fuzz::violation("more than one record for a report");
        if (fuzz::stored_records != stored && rc != 0)
            fuzz::violation("record stored for a failed report", rc);
        if (fuzz::sent_notifications != sent)
            fuzz::violation("notification from the multiport handler");
    }
    fuzz::finish_input();
    return 0;
}
