// The one error path of the subcommands.
#include "bridgeperf/command.h"

#include <cstdio>

namespace bp {

int fail(std::string_view command, std::string_view message, int status) {
    std::fprintf(stderr, "bridgeperf %.*s: %.*s\n", int(command.size()), command.data(),
                 int(message.size()), message.data());
    return status;
}

}  // namespace bp
