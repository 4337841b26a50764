// capture_totals [--records] DIRECTORY CAPTURE
//
// Without --records: the counter totals of every report of a capture,
// decoded with the library's own decoders, as lines for a round-robin store.
// One log per two-port bridge and one per multiport bridge port, as the
// performance database keeps them:
//
//   L <log> <counters> <log limit>      first time a log is seen
//   S <log> <unix seconds> <v1>:<v2>:...
//
// Two-port groups go to port 1 or 2 as the handler aligns them with the
// directory.  Reports that the host or the handler would refuse give no
// sample.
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

#include <nlohmann/json.hpp>

#include "host/pnpfn.h"
#include "multiport/qavpnmp.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/notify.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "twoport/qavpnpfn.h"

namespace {

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS", and the report time stamp;
// false when it is no date.
bool UnixSeconds(const std::string& text, long long& out, sTIMESTAMP& stamp)
{
    int y, mo, d, h, mi, s;
    char tail;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 1970 || y > 9999)
        return false;
    stamp = sTIMESTAMP{};
    stamp.GbfUserYear = static_cast<uint16_t>(y);
    stamp.GbfUserMonth = static_cast<uint8_t>(mo);
    stamp.GbfUserDay = static_cast<uint8_t>(d);
    stamp.GbfUserHour = static_cast<uint8_t>(h);
    stamp.GbfUserMin = static_cast<uint8_t>(mi);
    stamp.GbfUserSec = static_cast<uint8_t>(s);
    // Days from civil date (proleptic Gregorian).
    int yy = y - (mo <= 2);
    int era = yy / 400;
    int yoe = yy - era * 400;
    int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    out = days * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

bool GroupMatches(sREPORTVIEW view, const svc::dir::Port& port)
{
    const uint8_t* seg = Frame_8509.Sv_Segnum.pData;
    const uint8_t* info = Frame_8509.Sv_Occurence.pData;
    if (!ReportHas(view, seg, 2) || !ReportHas(view, info, 10))
        return false;
    uint8_t ab[2] = {static_cast<uint8_t>(port.segment >> 8), static_cast<uint8_t>(port.segment)};
    return std::memcmp(ab, seg, 2) == 0 && std::memcmp(port.address.data(), info + 4, 6) == 0;
}

// PerformRec's twenty counters, port 1 first, in record order.
std::string TwoPortValues()
{
    std::string v;
    char num[32];
#define TP_VALUE(type, name)                                                                      \
    std::snprintf(num, sizeof num, "%s%.0f", v.empty() ? "" : ":", static_cast<double>(PerformRec.name)); \
    v += num;
    TP_COUNTERS(TP_VALUE)
#undef TP_VALUE
    return v;
}

bool TwoPortSample(std::vector<uint8_t>& report, const svc::dir::Bridge& b, std::string& values)
{
    if (b.ports.size() < 2)
        return false;
    std::memset(&PerformRec, 0, sizeof PerformRec);
    Frame_8509.Sv_Occurence.bOccurence = 1;
    sREPORTVIEW view;
    if (Parse8509(report.data(), &view) != 0)
        return false;
    bool first = GroupMatches(view, b.ports[0]);
    if (first)
        CopyPort1Data();
    else if (GroupMatches(view, b.ports[1]))
        CopyPort2Data();
    else
        return false;
    Frame_8509.Sv_Occurence.bOccurence = 2;
    if (Parse8509(report.data(), &view) != 0)
        return false;
    if (first)
        CopyPort2Data();
    else
        CopyPort1Data();
    values = TwoPortValues();
    return true;
}

bool MultiportSample(const std::vector<uint8_t>& report, std::string& port, std::string& values)
{
    sMPPORTCOUNTERS pc;
    std::memset(&pc, 0, sizeof pc);
    if (PnParseBridgePortCounterReport(report.data(), &pc) != 0)
        return false;
    port.assign(pc.achPortId, strnlen(pc.achPortId, sizeof pc.achPortId));
    values.clear();
    char num[32];
#define MP_VALUE(kind, name, entry, key)                                                         \
    std::snprintf(num, sizeof num, "%s%.0f", values.empty() ? "" : ":", static_cast<double>(pc.name)); \
    values += num;
    MP_COUNTERS(MP_VALUE)
#undef MP_VALUE
    return true;
}

}  // namespace

// Applies a capture event that is no report, as the host does.
void ApplyControl(const nlohmann::json& ev)
{
    if (ev.contains("status_flags") && ev["status_flags"].is_number_unsigned())
        GlSysTable.usStatusFlags = static_cast<uint16_t>(ev["status_flags"].get<uint32_t>());
    else if (ev.contains("date_format") && ev["date_format"].is_number_unsigned())
        GlSysTable.bDateFormat = static_cast<uint8_t>(ev["date_format"].get<uint32_t>());
    else if (ev.contains("reset") && ev["reset"].is_boolean() && ev["reset"].get<bool>())
        _PNPFNRESET();
}

int main(int argc, char** argv)
{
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
    svc::notify::set_keep(false);
    std::ios::sync_with_stdio(false);
    std::set<std::string> seen;
    std::string line, values, port;
    std::vector<uint8_t> report;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        nlohmann::json ev = nlohmann::json::parse(line, nullptr, false);
        if (!ev.is_object())
            continue;
        if (!ev.contains("report")) {
            if (records)
                ApplyControl(ev);
            continue;
        }
        if (!ev["report"].is_string() || !ev.contains("bridge") || !ev["bridge"].is_number_unsigned() ||
            ev["bridge"].get<uint64_t>() > 0xFFFFFFFFu || !ev.contains("time") || !ev["time"].is_string() ||
            !ev.contains("kind") || !ev["kind"].is_string())
            continue;
        long long seconds;
        sTIMESTAMP stamp;
        if (!UnixSeconds(ev["time"].get<std::string>(), seconds, stamp))
            continue;
        if (!svc::hex::decode(ev["report"].get<std::string>(), report, error) || report.size() < 2 ||
            static_cast<size_t>(report[0] << 8 | report[1]) != report.size())
            continue;
        uint32_t h = ev["bridge"].get<uint32_t>();
        std::string kind = ev["kind"].get<std::string>(), log;
        if (records) {
            if (kind == "twoport")
                _PNPFN(svc::heap::alloc_copy(report), &h, &stamp);
            else if (kind == "multiport")
                _PNPFNMP(svc::heap::alloc_copy(report), &h, &stamp);
            continue;
        }
        const svc::dir::Bridge* b = svc::dir::find(h);
        if (b == nullptr)
            continue;
        unsigned counters;
        if (kind == "twoport") {
            if (!TwoPortSample(report, *b, values))
                continue;
            log = "tp" + std::to_string(h);
            counters = 20;
        } else if (kind == "multiport") {
            if (!MultiportSample(report, port, values))
                continue;
            log = "mp" + std::to_string(h) + "_" + (port.empty() ? "none" : port);
            counters = 23;
        } else {
            continue;
        }
        if (seen.insert(log).second)
            std::cout << "L " << log << ' ' << counters << ' ' << b->perform_log_limit << '\n';
        std::cout << "S " << log << ' ' << seconds << ' ' << values << '\n';
    }
    if (records) {
        for (const svc::db::Record& r : svc::db::memory_store().all())
            std::cout << "R " << (r.kind == svc::db::Kind::TwoPort ? "twoport" : "multiport") << ' '
                      << svc::hex::encode(r.bytes) << '\n';
    }
    return 0;
}
