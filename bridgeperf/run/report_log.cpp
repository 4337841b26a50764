// A report's log out of the directory and, for a multiport report, out of
// the report's own port identifier.
#include "bridgeperf/run/report_log.h"

#include <cstring>

#include "host/host_services.h"
#include "services/directory.h"
#include "services/hex.h"

namespace bp {
namespace {

// The port address of a multiport report as the library finds it, through
// the same parser.  The parser's verdict on a report depends only on the
// report's head and on the layers of the subvectors the table selects (a
// subfield entry can only be found or not), so a table of the library's
// subvector and just the port identifier reaches the same verdict and the
// same identifier as the library's whole table.  The identifier is taken
// only when its six bytes lie within the report's declared length.  False
// when the parser refuses the report.
bool report_port(const std::vector<uint8_t>& report, std::string& port, const uint8_t*& address) {
    port.clear();
    address = nullptr;
    if (report.size() < 4) return false;
    const size_t length = size_t(report[0]) << 8 | report[1];
    if (length < 4 || length > report.size()) return false;
    sSVENTRY table[5] = {
        {{report[2], report[3]}, 1, nullptr},  // the report's own code point
        {{0x80, 0x03}, 1, nullptr},            // port information
        {{0x40, 0x02}, 1, nullptr},            // port identifier
        {{0x00, 0x00}, 0, nullptr},           {{0x00, 0x00}, 0, nullptr},
    };
    const uint16_t rc = PRNPA(report.data(), uint16_t(length), table, uint16_t(sizeof table));
    if (rc != 0 && rc != PRNPA_NOT_FOUND) return false;
    const uint8_t* id = table[2].pData;
    const uint8_t* begin = report.data();
    if (id && id >= begin && size_t(id - begin) + 6 <= length) {
        char text[12];
        svc::hex::put(text, id, 6);
        port.assign(text, sizeof text);
        address = id;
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
    out.entry = bridge;
    out.port.clear();
    out.speeds = {};
    if (kind == svc::db::Kind::TwoPort) {
        for (size_t i = 0; i < 2 && i < bridge->ports.size(); i++)
            out.speeds.group[i] = bridge->ports[i].media_speed;
        return true;
    }
    const uint8_t* address = nullptr;
    if (!report_port(report, out.port, address)) return false;
    // The last port of that address, as directory_speeds takes it.
    if (address)
        for (const svc::dir::Port& p : bridge->ports)
            if (std::memcmp(p.address.data(), address, p.address.size()) == 0)
                out.speeds.group[0] = p.media_speed;
    return true;
}

bool port_listed(const ReportLog& log) {
    for (const svc::dir::Port& p : log.entry->ports) {
        char text[12];
        svc::hex::put(text, p.address.data(), p.address.size());
        if (log.port == std::string_view(text, sizeof text)) return true;
    }
    return false;
}

}  // namespace bp
