// bridgeperf export: the records of the performance database as OpenMetrics
// text, each sample at its record's report time, for a time-series store to
// take in as history (promtool tsdb create-blocks-from openmetrics).
#ifndef PNPFN_BRIDGEPERF_COMMANDS_EXPORT_H
#define PNPFN_BRIDGEPERF_COMMANDS_EXPORT_H

#include <cstdio>
#include <string>

#include "bridgeperf/read/selection.h"

namespace CLI {
class App;
}

namespace bp {

struct ExportOptions {
    std::string db;
    Selection select;                    // bridge, kind, port, time range (no limit)
    std::string format = "openmetrics";  // the one format so far
    std::string out;                     // empty or "-": standard output
};

// Writes the export to options.out, or to `stdout_file` when out is empty or
// "-".  A file is written beside its place and renamed over it only once
// every byte is on disk, so that a failed export leaves what was there.
// Exit status: 0; 1 when the bridge or port asked for is not in the
// database; 2 for a usage error, a database that cannot be read, or an
// output that cannot be written.
int run_export(const ExportOptions& options, FILE* stdout_file);

void register_export(CLI::App& app, int* rc);

}  // namespace bp

#endif
