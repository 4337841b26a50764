// bridgeperf records: lists what the performance database holds, decoded
// field by field from the stored bytes.
#ifndef PNPFN_BRIDGEPERF_RECORDS_H
#define PNPFN_BRIDGEPERF_RECORDS_H

#include <cstdio>
#include <string>

namespace CLI {
class App;
}

namespace bp {

struct RecordsOptions {
    std::string db;
    std::string bridge;            // empty: every bridge
    std::string kind;              // empty, "twoport" or "multiport"
    std::string format = "table";  // table, csv, json
    bool summary = false;          // one line per log instead of every record
};

// Exit status: 0, or 2 when the database cannot be read.
int run_records(const RecordsOptions& options, FILE* out);

void register_records(CLI::App& app, int* rc);

}  // namespace bp

#endif
