// bridgeperf records: lists what the performance database holds, decoded
// field by field from the stored bytes, or one line per circular log.
#ifndef PNPFN_BRIDGEPERF_COMMANDS_RECORDS_H
#define PNPFN_BRIDGEPERF_COMMANDS_RECORDS_H

#include <cstdio>
#include <string>

#include "bridgeperf/read/selection.h"

namespace CLI {
class App;
}

namespace bp {

struct RecordsOptions {
    std::string db;
    Selection select;              // bridge, kind, port, time range, limit
    std::string format = "table";  // table, csv, json
    bool summary = false;          // one line per log instead of every record
    std::string step;              // the consolidated series at this step ("30m") instead
};

// Exit status: 0; 1 when the bridge or port asked for is not in the
// database; 2 for a usage error or a database that cannot be read.
int run_records(const RecordsOptions& options, FILE* out);

void register_records(CLI::App& app, int* rc);

// A CSV cell: the text as it is, or quoted (quotes doubled) when it holds a
// comma, a quote or a line break.
std::string csv_cell(const std::string& s);

}  // namespace bp

#endif
