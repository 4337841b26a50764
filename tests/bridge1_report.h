// The two-port report of bridge 1 that the tests' directories describe:
// port 1 at 10005A000001 on segment 0A1, port 2 at 10005A000002 on segment
// 0B2.
#ifndef PNPFN_TESTS_BRIDGE1_REPORT_H
#define PNPFN_TESTS_BRIDGE1_REPORT_H

#include <string>

#include "services/hex.h"
#include "services/report_builder.h"

// The report with the running totals of each port.
inline svc::build::Bytes Bridge1TwoPortReport(const svc::build::TwoPortCounters& first,
                                              const svc::build::TwoPortCounters& second) {
    svc::build::TwoPortGroupSpec a, b;
    a.port_number = 1;
    a.address = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x01};
    a.segment = 0x0A1;
    a.counters = first;
    b.port_number = 2;
    b.address = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x02};
    b.segment = 0x0B2;
    b.counters = second;
    return svc::build::twoport_report(a, b);
}

// The report as a line of a capture at time, without its newline.
inline std::string Bridge1TwoPortLine(const std::string& time,
                                      const svc::build::TwoPortCounters& first,
                                      const svc::build::TwoPortCounters& second) {
    return "{\"time\": \"" + time + "\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": \"" +
           svc::hex::encode(Bridge1TwoPortReport(first, second)) + "\"}";
}

#endif
