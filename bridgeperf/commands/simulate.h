// bridgeperf simulate: writes the directory and capture files of a made-up
// token-ring LAN, so that replay, records and plot have something real-looking
// to work on.  The same seed gives the same files, byte for byte.
#ifndef PNPFN_BRIDGEPERF_COMMANDS_SIMULATE_H
#define PNPFN_BRIDGEPERF_COMMANDS_SIMULATE_H

#include <cstdint>
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace sim {

struct SimOptions {
    unsigned twoport = 4;     // two-port bridges, 0 to 99
    unsigned multiport = 1;   // multiport bridges, 0 to 16
    unsigned ports = 4;       // ports of each multiport bridge, 2 to 63
    double hours = 24;        // length of the run
    unsigned interval = 900;  // seconds between two reports of a bridge, 60 to 86400
    uint64_t seed = 1;
};

// What a run contains; the simulator's tests and the benchmarks read it.
struct SimSummary {
    unsigned reports_per_bridge = 0;  // reports of a bridge (or bridge port) that never stops
    size_t lines = 0;                 // event lines of the capture file
    size_t twoport_reports = 0;
    size_t multiport_reports = 0;
};

// Checks the options; false with error naming the option at fault.
bool check_options(const SimOptions& options, std::string& error);

// The two files as texts.
bool simulate_text(const SimOptions& options, std::string& directory_json,
                   std::string& capture_jsonl, SimSummary* summary, std::string& error);

// About how many bytes a run writes (capture and directory), from the
// options alone, within a few percent.
uint64_t estimate_bytes(const SimOptions& options);

// Told the bytes of the capture written so far, now and then; false stops
// the run.
using Tick = std::function<bool(uint64_t bytes)>;

// Writes out_dir/directory.json and out_dir/capture.jsonl, creating out_dir
// when missing.  False with error naming the option or file at fault; a run
// that fails or is stopped by tick removes the files and the folders it made.
bool simulate_lan(const SimOptions& options, const std::string& out_dir, std::string& error,
                  SimSummary* summary = nullptr, const Tick* tick = nullptr);

}  // namespace sim

namespace bp {

// Adds the subcommand `simulate`; when it runs, *rc takes its exit status.
void register_simulate(CLI::App& app, int* rc);

}  // namespace bp

#endif
