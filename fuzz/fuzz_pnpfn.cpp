// Fuzzes the two-port handler PnPfn over sequences of reports (harness.h
// gives the input's layout and the invariants).
#include "fuzz/harness.h"

namespace {

bool expected_code(uint16_t rc) {
    switch (rc) {
        case 0: case TP_RC_NO_PORT: case TP_RC_NO_MEMORY: case TP_RC_PURGED: case TP_RC_NO_LOG_LIMIT:
        case BR_NO_SUCH_HANDLE: case BR_NO_MORE_PORTS: case DB_FAILED:
        case PRNPA_MALFORMED_REPORT: case PRNPA_WRONG_KEY:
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
        if (c.ctl & 0x80) PnPfnReset();
        uint8_t* report = svc::heap::alloc_copy(c.report);
        if (!report) fuzz::violation("no block for the report");
        fuzz::apply_controls(c);
        if (c.aux & 3) svc::heap::fail_nth(c.aux & 3);
        uint32_t hBridge = fuzz::kHandles[c.ctl & 7];
        clock.step(c.aux);
        sTIMESTAMP ts = clock.stamp();
        uint16_t rc = PnPfn(report, &hBridge, &ts);
        fuzz::trace(hBridge, rc);
        fuzz::clear_faults();
        if (!expected_code(rc)) fuzz::violation("unexpected result code", rc);
        fuzz::check_after_call(report);
    }
    fuzz::finish_input();
    return 0;
}
