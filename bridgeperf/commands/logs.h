// bridgeperf logs: lists the circular logs of the performance database (what
// each holds, its limit, its newest report time and whether a report is kept
// for priming), and sets a log's newest report time back, for a log that a
// report from a clock that ran ahead made refuse every later report.
#ifndef PNPFN_BRIDGEPERF_COMMANDS_LOGS_H
#define PNPFN_BRIDGEPERF_COMMANDS_LOGS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bp {

struct LogsOptions {
    std::string db;
    std::string bridge, port, kind;  // empty: any
    std::string format = "table";    // table, csv, json
    std::string set_newest;          // empty: list; "records" or YYYY-MM-DD HH:MM:SS
    std::optional<int64_t> max_ahead;
};

// Exit status: 0; 1 when no log is selected, or --set-newest records finds no
// record to take the time from; 2 for a usage error (a log not named
// unambiguously), a database that cannot be read or changed, or one that a
// running serve or replay holds.
int run_logs(const LogsOptions& options, FILE* out);

void register_logs(CLI::App& app, int* rc);

}  // namespace bp

#endif
