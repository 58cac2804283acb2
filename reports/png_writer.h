// reports/png_writer.h
//
// PNG encoding of an opaque Cairo image for the dashboard. Cairo's own
// writer compresses with libpng's slow defaults; charts are mostly flat
// colour, which the Sub filter and a fast zlib level shrink almost as well in
// a fraction of the time. Pure; safe from any thread.
#pragma once

#include <cairo.h>

#include <string>

namespace rvlt {

// The PNG bytes (8-bit RGB) of an image surface in CAIRO_FORMAT_RGB24 or
// CAIRO_FORMAT_ARGB32 (alpha dropped), stating `dpi` as its resolution. Throws std::runtime_error on failure.
std::string encode_png_rgb(cairo_surface_t* image, double dpi = 72.0);

}  // namespace rvlt
