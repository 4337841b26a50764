// A chart's SVG document drawn into a PNG image, with librsvg and cairo.
#ifndef PNPFN_BRIDGEPERF_READ_PNG_H
#define PNPFN_BRIDGEPERF_READ_PNG_H

#include <string>

namespace bp {

// The PNG file of svg drawn to width x height pixels on white, or empty with
// error saying why.
std::string png_of_svg(const std::string& svg, int width, int height, std::string& error);

}  // namespace bp

#endif
