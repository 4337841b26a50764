// PNG output of the chart.  librsvg draws the same SVG document that the
// chart writes, so the PNG shows what a browser would; cairo encodes the
// image into memory, and the caller writes the bytes as it writes an SVG.
#include "bridgeperf/read/png.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

namespace bp {
namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string take(GError* e) {
    std::string s = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return s;
}

}  // namespace

std::string png_of_svg(const std::string& svg, int width, int height, std::string& error) {
    GError* e = nullptr;
    RsvgHandle* doc =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &e);
    if (!doc) {
        error = "cannot read the chart: " + take(e);
        return {};
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const RsvgRectangle viewport = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    const bool drawn = rsvg_handle_render_document(doc, cr, &viewport, &e);
    cairo_destroy(cr);
    g_object_unref(doc);
    std::string png;
    if (!drawn)
        error = "cannot draw the chart: " + take(e);
    else if (cairo_status_t st = cairo_surface_write_to_png_stream(image, append, &png);
             st != CAIRO_STATUS_SUCCESS)
        error = std::string("cannot encode the PNG: ") + cairo_status_to_string(st);
    cairo_surface_destroy(image);
    if (!error.empty()) png.clear();
    return png;
}

}  // namespace bp
