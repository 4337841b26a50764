// A report's log out of the directory and, for a multiport report, out of
// the report's own port identifier.
#include "bridgeperf/report_log.h"

#include <cstring>

#include "host/host_services.h"
#include "services/directory.h"
#include "services/hex.h"

namespace bp {
namespace {

// The port address of a multiport report as the library finds it: the same
// parser table (a table of other entries could meet another verdict of the
// parser), the port identifier taken only when its six bytes lie within the
// report's declared length.  False when the parser refuses the report.
bool report_port(const std::vector<uint8_t>& report, std::string& port) {
    port.clear();
    if (report.size() < 4) return false;
    const size_t length = size_t(report[0]) << 8 | report[1];
    if (length < 4 || length > report.size()) return false;
#define BP_SV(b0, b1, occ) {b0, b1}, occ, nullptr
#define BP_SV_COUNTER(kind, name, entry, key) BP_SV(0xC0, key, 1),
    sMPSUBVECTORS table = {
        BP_SV(report[2], report[3], 1),  // the report's own code point
        BP_SV(0x80, 0x03, 1),            // port information
        BP_SV(0x40, 0x02, 1),            // port identifier
        BP_SV(0x40, 0x05, 1),            // ring segment
        MP_COUNTERS(BP_SV_COUNTER) BP_SV(0x00, 0x00, 0),
        BP_SV(0x00, 0x00, 0),
    };
#undef BP_SV_COUNTER
#undef BP_SV
    const uint16_t rc = PRNPA(report.data(), uint16_t(length), reinterpret_cast<sSVENTRY*>(&table),
                              uint16_t(sizeof table));
    if (rc != 0 && rc != PRNPA_NOT_FOUND) return false;
    const uint8_t* id = table.pbPortId;
    const uint8_t* begin = report.data();
    if (id && id >= begin && size_t(id - begin) + 6 <= length) {
        char text[12];
        svc::hex::put(text, id, 6);
        port.assign(text, sizeof text);
    }
    return true;
}

}  // namespace

bool find_report_log(svc::db::Kind kind, uint32_t handle, const std::vector<uint8_t>& report,
                     ReportLog& out) {
    const svc::dir::Bridge* bridge = svc::dir::find(handle);
    if (!bridge) return false;
    out.kind = kind;
    out.bridge = bridge->name;
    out.limit = bridge->perform_log_limit;
    out.listed_ports = bridge->ports.size();
    out.port.clear();
    out.port_listed = true;
    if (kind == svc::db::Kind::TwoPort) return true;
    if (!report_port(report, out.port)) return false;
    out.port_listed = false;
    for (const svc::dir::Port& p : bridge->ports) {
        char text[12];
        svc::hex::put(text, p.address.data(), p.address.size());
        if (out.port == std::string_view(text, sizeof text)) out.port_listed = true;
    }
    return true;
}

}  // namespace bp
