// bridgeperf plot: an SVG chart of one bridge's records, per port the frames
// forwarded and the frames discarded per second of each interval.
#ifndef PNPFN_BRIDGEPERF_READ_PLOT_H
#define PNPFN_BRIDGEPERF_READ_PLOT_H

#include <string>
#include <string_view>
#include <vector>

#include "services/perfdb.h"

namespace CLI {
class App;
}

namespace bp {

// The size of a chart in pixels.  A height of 0 is the default: 800, or
// what one small panel per port needs when there are many ports.
inline constexpr int kMinWidth = 600, kMaxWidth = 4000, kDefaultWidth = 1200;
inline constexpr int kMinHeight = 400, kMaxHeight = 4000, kDefaultHeight = 800;
struct ChartSize {
    int width = kDefaultWidth;
    int height = 0;
};

// The chart of bridge's records among records (others are ignored), as an
// SVG document of that size (a height of 0 becomes the one chosen).  Empty,
// with error saying why, when the bridge has no record with an interval to
// show.  twoport_port 1 or 2 draws only that port of a two-port bridge; 0 both.
std::string render_svg(const std::vector<svc::db::Record>& records, const std::string& bridge,
                       ChartSize& size, std::string& error, unsigned twoport_port = 0);

// A value for people: 950, 1.2k, 3.5M, with no trailing zeros.
std::string short_number(double v);
// A round step that cuts [0, top] into about five parts.
double nice_step(double top);
// The top of a scale for values up to largest: a round number a little above.
double scale_top(double largest);

// Text made safe inside SVG and HTML, in elements and in quoted attributes.
std::string markup_escape(std::string_view s);

// Adds the subcommand `plot`; when it runs, *rc takes its exit status.
void register_plot(CLI::App& app, int* rc);

}  // namespace bp

#endif
