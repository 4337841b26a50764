// bridgeperf replay: feeds a capture file through the loaded library into
// the SQLite performance database.
#ifndef PNPFN_BRIDGEPERF_COMMANDS_REPLAY_H
#define PNPFN_BRIDGEPERF_COMMANDS_REPLAY_H

#include "bridgeperf/run/run_start.h"

namespace CLI {
class App;
}

namespace bp {

struct ReplayOptions : RunOptions {
    bool progress = true;  // on a terminal only, whatever this says
    bool quiet = false;    // no progress, no summary
};

// Exit status, the first that applies: 128 + the signal number when
// interrupted (after committing); 2 a file that cannot be opened or a commit
// that failed; 1 some line refused or some record not stored (1202, 1203);
// else 0.
int run_replay(const ReplayOptions& options);

void register_replay(CLI::App& app, int* rc);

}  // namespace bp

#endif
