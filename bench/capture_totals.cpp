// capture_totals [--records] DIRECTORY CAPTURE
//
// Without --records: the counter totals of every report of a capture,
// decoded with the library's own decoders, as lines for a round-robin store.
// Capture lines are taken as the replay takes them: a line it refuses gives
// nothing here.
// One log per two-port bridge and one per multiport bridge port, as the
// performance database keeps them:
//
//   L <log> <counters> <log limit>      first time a log is seen
//   S <log> <unix seconds> <v1>:<v2>:...
//
// Two-port groups go to port 1 or 2 as the handler aligns them with the
// directory.  Reports that the handler would refuse give no sample.
//
// With --records: the capture's events run through both handlers into the
// in-memory database, and every record it then holds is printed as
// "R <twoport|multiport> <hex of the record bytes>": what a replay into any
// other database must hold too.
//
// Exit status 2 when a file cannot be read.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/report_time.h"
#include "host/pnpfn.h"
#include "multiport/qavpnmp.h"
#include "services/call_context.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/notify.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "twoport/qavpnpfn.h"

namespace {

bool GroupMatches(sREPORTVIEW view, const svc::dir::Port& port) {
    const uint8_t* seg = Frame_8509.Sv_Segnum.pData;
    const uint8_t* info = Frame_8509.Sv_Occurence.pData;
    if (!ReportHas(view, seg, 2) || !ReportHas(view, info, 10)) return false;
    uint8_t ab[2] = {static_cast<uint8_t>(port.segment >> 8), static_cast<uint8_t>(port.segment)};
    return std::memcmp(ab, seg, 2) == 0 && std::memcmp(port.address.data(), info + 4, 6) == 0;
}

// PerformRec's twenty counters, port 1 first, in record order.
std::string TwoPortValues() {
    std::string v;
    char num[32];
#define TP_VALUE(type, name)                                       \
    std::snprintf(num, sizeof num, "%s%.0f", v.empty() ? "" : ":", \
                  static_cast<double>(PerformRec.name));           \
    v += num;
    TP_COUNTERS(TP_VALUE)
#undef TP_VALUE
    return v;
}

bool TwoPortSample(std::vector<uint8_t>& report, const svc::dir::Bridge& b, std::string& values) {
    if (b.ports.size() < 2) return false;
    std::memset(&PerformRec, 0, sizeof PerformRec);
    Frame_8509.Sv_Occurence.bOccurence = 1;
    sREPORTVIEW view;
    if (Parse8509(report.data(), &view) != 0) return false;
    bool first = GroupMatches(view, b.ports[0]);
    if (first)
        CopyPort1Data();
    else if (GroupMatches(view, b.ports[1]))
        CopyPort2Data();
    else
        return false;
    Frame_8509.Sv_Occurence.bOccurence = 2;
    if (Parse8509(report.data(), &view) != 0) return false;
    if (first)
        CopyPort2Data();
    else
        CopyPort1Data();
    values = TwoPortValues();
    return true;
}

bool MultiportSample(const std::vector<uint8_t>& report, std::string& port, std::string& values) {
    sMPPORTCOUNTERS pc;
    std::memset(&pc, 0, sizeof pc);
    if (PnParseBridgePortCounterReport(report.data(), &pc) != 0) return false;
    port.assign(pc.achPortId, strnlen(pc.achPortId, sizeof pc.achPortId));
    values.clear();
    char num[32];
#define MP_VALUE(kind, name, entry, key)                                \
    std::snprintf(num, sizeof num, "%s%.0f", values.empty() ? "" : ":", \
                  static_cast<double>(pc.name));                        \
    values += num;
    MP_COUNTERS(MP_VALUE)
#undef MP_VALUE
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool records = argc == 4 && std::strcmp(argv[1], "--records") == 0;
    if (argc != 3 && !records) {
        std::cerr << "usage: capture_totals [--records] DIRECTORY CAPTURE\n";
        return 2;
    }
    const char* directory = argv[argc - 2];
    const char* capture = argv[argc - 1];
    std::string error;
    if (!svc::dir::load_file(directory, error)) {
        std::cerr << directory << ": " << error << "\n";
        return 2;
    }
    std::ifstream in(capture);
    if (!in) {
        std::cerr << capture << ": cannot be read\n";
        return 2;
    }
    svc::call_context().keep_notifications = false;
    std::ios::sync_with_stdio(false);
    std::set<std::string> seen;
    std::string line, values, port;
    bp::Event ev;
    while (std::getline(in, line)) {
        bp::parse_capture_line(line, ev);
        if (ev.type != bp::Event::Type::Report) {
            if (!records) continue;
            if (ev.type == bp::Event::Type::StatusFlags)
                GlSysTable.usStatusFlags = static_cast<uint16_t>(ev.value);
            else if (ev.type == bp::Event::Type::DateFormat)
                GlSysTable.bDateFormat = static_cast<uint8_t>(ev.value);
            else if (ev.type == bp::Event::Type::Reset)
                _PNPFNRESET();
            continue;
        }
        const bool twoport = ev.kind == svc::db::Kind::TwoPort;
        uint32_t h = ev.bridge;
        if (records) {
            if (twoport)
                _PNPFN(svc::heap::alloc_copy(ev.report), &h, &ev.ts);
            else
                _PNPFNMP(svc::heap::alloc_copy(ev.report), &h, &ev.ts);
            continue;
        }
        const svc::dir::Bridge* b = svc::dir::find(h);
        if (b == nullptr) continue;
        std::string log;
        unsigned counters;
        if (twoport) {
            if (!TwoPortSample(ev.report, *b, values)) continue;
            log = "tp" + std::to_string(h);
            counters = 20;
        } else {
            if (!MultiportSample(ev.report, port, values)) continue;
            log = "mp" + std::to_string(h) + "_" + (port.empty() ? "none" : port);
            counters = 23;
        }
        if (seen.insert(log).second)
            std::cout << "L " << log << ' ' << counters << ' ' << b->perform_log_limit << '\n';
        std::cout << "S " << log << ' ' << bp::unix_seconds(ev.ts) << ' ' << values << '\n';
    }
    if (records) {
        for (const svc::db::Record& r : svc::db::memory_store().all())
            std::cout << "R " << (r.kind == svc::db::Kind::TwoPort ? "twoport" : "multiport") << ' '
                      << svc::hex::encode(r.bytes) << '\n';
    }
    return 0;
}
