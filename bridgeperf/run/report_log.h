// The circular log a report belongs to, found before the library sees the
// report: a two-port report's bridge handle names its bridge; a multiport
// report's port address is read out of the report with the host's parser,
// the way the library reads it.  The host checks the report against its
// log's newest report time, and bounds the logs that one multiport bridge's
// reports can create, before calling the library.
#ifndef PNPFN_BRIDGEPERF_RUN_REPORT_LOG_H
#define PNPFN_BRIDGEPERF_RUN_REPORT_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "services/counter_fall.h"
#include "services/directory.h"
#include "services/perfdb.h"

namespace bp {

struct ReportLog {
    svc::db::Kind kind = svc::db::Kind::TwoPort;
    std::string bridge;  // the bridge's name in the directory
    std::string port;    // multiport: the port address as records carry it; two-port: empty
    uint32_t limit = 0;  // the bridge's perform_log_limit
    size_t listed_ports = 0;
    const svc::dir::Bridge* entry = nullptr;  // its directory entry, until the directory changes
    // Its ports' media speeds in the directory, as svc::falls::directory_speeds
    // gives them: the default for a port the entry does not list.
    svc::falls::Speeds speeds;
};

// Whether the directory entry of a multiport report's log lists its port.
bool port_listed(const ReportLog& log);

// A multiport bridge's reports create logs for at most its listed ports and
// this many more.
inline constexpr size_t kUnlistedPortLogs = 64;

// The log of a report of kind from the bridge with handle; false when it
// cannot be found before the call (an unknown handle, a multiport report that
// the parser refuses): such a report goes to the library unchecked.
bool find_report_log(svc::db::Kind kind, uint32_t handle, const std::vector<uint8_t>& report,
                     ReportLog& out);

}  // namespace bp

#endif
