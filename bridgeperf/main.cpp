// bridgeperf: a host of the report library.  It loads libpnpfn.so, provides
// every host service the library calls, and replays recorded reports through
// it into a SQLite performance database; it also lists the records, simulates
// a LAN to replay, charts what a bridge's records hold, and lists (and
// mends) the circular logs.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/commands/export.h"
#include "bridgeperf/commands/logs.h"
#include "bridgeperf/commands/records.h"
#include "bridgeperf/commands/replay.h"
#include "bridgeperf/commands/simulate.h"
#include "bridgeperf/read/plot.h"
#include "bridgeperf/server/serve.h"
#include "bridgeperf/version.h"

int main(int argc, char** argv) {
    // The description and each subcommand's one line are what a bare call,
    // "help" and --help show: what the program does, as a whole.
    CLI::App app{
        "bridgeperf: keep the performance reports of source-routing LAN bridges in a "
        "SQLite database (replay them, serve them live, list, chart, export, simulate)",
        "bridgeperf"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "bridgeperf " PNPFN_VERSION);
    app.footer(
        "'bridgeperf SUBCOMMAND --help' (or 'bridgeperf help SUBCOMMAND') lists the "
        "options of a subcommand.");
    int rc = 0;
    bp::register_replay(app, &rc);
    bp::register_records(app, &rc);
    bp::register_logs(app, &rc);
    bp::register_serve(app, &rc);
    bp::register_simulate(app, &rc);
    bp::register_plot(app, &rc);
    bp::register_export(app, &rc);
    // A bare call and "help" ask what the program does: the help, on
    // standard output, exit status 0.  "help SUBCOMMAND" is SUBCOMMAND --help.
    if (argc == 1 || (argc == 2 && std::strcmp(argv[1], "help") == 0)) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    std::vector<const char*> args(argv, argv + argc);
    if (argc == 3 && std::strcmp(argv[1], "help") == 0) {
        args = {argv[0], argv[2]};
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
            if (sub->get_name() == argv[2]) args.push_back("--help");
    }
    try {
        app.parse(int(args.size()), args.data());
    } catch (const CLI::ParseError& e) {
        return bp::parse_error_status(app, e);
    }
    return rc;
}
