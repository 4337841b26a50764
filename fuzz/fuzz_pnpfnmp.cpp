// Fuzzes the multiport handler PnPfnMp over sequences of reports (harness.h
// gives the input's layout and the invariants; control bit 7 is unused here).
#include "fuzz/harness.h"

namespace {

bool expected_code(int32_t rc) {
    switch (rc) {
        case 0: case MP_RC_BAD_REPORT: case MP_RC_NO_MEMORY: case MP_RC_PURGED: case MP_RC_NO_LOG_LIMIT:
        case BR_NO_SUCH_HANDLE: case DB_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::start_input(data[0], data[1]);
    data += 2;
    size -= 2;
    fuzz::Clock clock;
    fuzz::Chunk c;
    while (fuzz::next_chunk(data, size, c)) {
        uint8_t* report = svc::heap::alloc_copy(c.report);
        if (!report) fuzz::violation("no block for the report");
        fuzz::apply_controls(c);
        if (c.aux & 3) svc::heap::fail_nth(c.aux & 3);
        uint32_t hBridge = fuzz::kHandles[c.ctl & 7];
        clock.step(c.aux);
        sTIMESTAMP ts = clock.stamp();
        size_t stored = fuzz::stored_records, sent = fuzz::sent_notifications;
        int32_t rc = PnPfnMp(report, &hBridge, &ts);
        fuzz::trace(hBridge, rc);
        fuzz::clear_faults();
        if (!expected_code(rc)) fuzz::violation("unexpected result code", static_cast<unsigned>(rc));
        fuzz::check_after_call(report);
        // At most one record, only on success; never a notification.
        if (fuzz::stored_records - stored > 1) fuzz::violation("more than one record for a report");
        if (fuzz::stored_records != stored && rc != 0) fuzz::violation("record stored for a failed report", rc);
        if (fuzz::sent_notifications != sent) fuzz::violation("notification from the multiport handler");
    }
    fuzz::finish_input();
    return 0;
}
