// What the subcommands share: how each says that it failed.
#ifndef PNPFN_BRIDGEPERF_COMMAND_H
#define PNPFN_BRIDGEPERF_COMMAND_H

#include <string_view>

namespace bp {

// Writes "bridgeperf <command>: <message>" on standard error and returns
// status, the exit status the failure gives.
int fail(std::string_view command, std::string_view message, int status);

}  // namespace bp

#endif
