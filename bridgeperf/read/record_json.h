// One stored record as the JSON object that `records --format json` writes
// (and the server's API answers): kind, the raw bytes in hex, every field by
// its record name, the report time and the port groups that fell.
#ifndef PNPFN_BRIDGEPERF_READ_RECORD_JSON_H
#define PNPFN_BRIDGEPERF_READ_RECORD_JSON_H

#include <string>
#include <vector>

#include "services/perfdb.h"

namespace bp {

// The report's time, "YYYY-MM-DD HH:MM:SS", from the record's seconds.
std::string record_time(const svc::db::Record& r);

// The names of the fallen port groups: "1" and "2", or the multiport port.
std::vector<std::string> fall_names(const svc::db::Record& r);

// line takes the record's JSON object and a newline.
void record_json(std::string& line, const svc::db::Record& r);

}  // namespace bp

#endif
