// bridgeperf: a host of the report library.  It loads libpnpfn.so, provides
// every host service the library calls, and replays recorded reports through
// it into a SQLite performance database; it also lists the records, simulates
// a LAN to replay and charts what a bridge's records hold.
#include <CLI/CLI.hpp>

#include "bridgeperf/plot.h"
#include "bridgeperf/records.h"
#include "bridgeperf/replay.h"
#include "bridgeperf/simulate.h"

int main(int argc, char** argv) {
    CLI::App app{
        "bridgeperf: replay bridge performance reports through libpnpfn into a SQLite database"};
    app.require_subcommand(1);
    int rc = 0;
    bp::register_replay(app, &rc);
    bp::register_records(app, &rc);
    bp::register_simulate(app, &rc);
    bp::register_plot(app, &rc);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        // --help is no error; any other parse failure is a usage error.
        return code == 0 ? 0 : 2;
    }
    return rc;
}
