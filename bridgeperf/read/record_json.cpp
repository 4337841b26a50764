// The JSON object of a stored record, written field by field from its bytes
// through the record layout, so that every reader of records writes the same.
#include "bridgeperf/read/record_json.h"

#include <cstdint>

#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/report_time.h"
#include "services/hex.h"
#include "services/record_layout.h"

namespace bp {

namespace layout = svc::layout;
using svc::db::Kind;
using svc::db::Record;

std::string record_time(const Record& r) {
    return report_time_text(layout::unix_time(r.kind, r.bytes.data()));
}

std::vector<std::string> fall_names(const Record& r) {
    std::vector<std::string> names;
    if (r.kind == Kind::MultiPort) {
        if (r.falls & 1) names.push_back(r.port);
    } else {
        if (r.falls & 1) names.push_back("1");
        if (r.falls & 2) names.push_back("2");
    }
    return names;
}

void record_json(std::string& line, const Record& r) {
    const uint8_t* b = r.bytes.data();
    line = "{\"kind\": \"";
    line += layout::kind_name(r.kind);
    line += "\", \"raw\": \"";
    svc::hex::append(line, b, r.bytes.size());
    line += '"';
    for (const auto& f : layout::fields(r.kind)) append_field(line, f, b);
    line += ", \"time\": \"" + record_time(r) + "\", \"counter_fall\": [";
    const auto names = fall_names(r);
    for (size_t i = 0; i < names.size(); i++) {
        if (i) line += ", ";
        append_json_string(line, names[i]);
    }
    line += "]}\n";
}

}  // namespace bp
