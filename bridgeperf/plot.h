// bridgeperf plot: an SVG chart of one bridge's records, per port the frames
// forwarded and the frames discarded per second of each interval.
#ifndef PNPFN_BRIDGEPERF_PLOT_H
#define PNPFN_BRIDGEPERF_PLOT_H

#include <string>
#include <vector>

#include "services/perfdb.h"

namespace CLI {
class App;
}

namespace bp {

// The chart of bridge's records among records (others are ignored), as an
// SVG document.  Empty, with error saying why, when the bridge has no
// record with an interval to show.  twoport_port 1 or 2 draws only that
// port of a two-port bridge; 0 both.
std::string render_svg(const std::vector<svc::db::Record>& records, const std::string& bridge,
                       std::string& error, unsigned twoport_port = 0);

// Adds the subcommand `plot`; when it runs, *rc takes its exit status.
void register_plot(CLI::App& app, int* rc);

}  // namespace bp

#endif
