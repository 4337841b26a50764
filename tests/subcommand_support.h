// A subcommand run in-process as main() would run it, for the tests of one
// command's options.
#ifndef PNPFN_TESTS_SUBCOMMAND_SUPPORT_H
#define PNPFN_TESTS_SUBCOMMAND_SUPPORT_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

// The exit status that the subcommand sets, 0 for --help, 2 for a usage
// error.
template <typename Register>
int RunSubcommand(Register register_command, const std::vector<std::string>& args) {
    CLI::App app;
    int rc = -1;
    register_command(app, &rc);
    std::vector<const char*> argv{"bridgeperf"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return rc;
}

#endif
