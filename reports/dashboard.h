// reports/dashboard.h
//
// The five-panel dashboard figure of one result, as PNG: risk trajectory,
// failure-mode screen, thermal and electrical load, inflow and production,
// latest anomaly drivers, under a two-line title. Drawn from the result alone;
// its reference levels (65 and 80 %) are fixed. Drawing state lives per call,
// so concurrent calls are safe without a lock.
#pragma once

#include <string>
#include <vector>

#include "core/model/palette.h"
#include "core/model/records.h"
#include "reports/cairo_text.h"

namespace rvlt {

// The palette's colours the figure and the two reports name ("#RRGGBB").
inline constexpr const char* NAVY = palette_hex("NAVY");
inline constexpr const char* CYAN = palette_hex("CYAN");
inline constexpr const char* TEAL = palette_hex("TEAL");
inline constexpr const char* AMBER = palette_hex("AMBER");
inline constexpr const char* RED = palette_hex("RED");
inline constexpr const char* GRAY = palette_hex("GRAY");
inline constexpr const char* LIGHT = palette_hex("LIGHT");

// Writes the PNG (parents created, an existing file replaced); returns the
// path. Throws InputError when the result lacks one of the series drawn or
// one is shorter than the timestamps, and the file system's error when the
// file cannot be written.
std::string create_dashboard(const AnalysisResult& result, const std::string& png_path);

// The PNG bytes themselves: 15 × 9 in at 180 dpi, cropped to what was drawn.
std::string dashboard_png(const AnalysisResult& result);

// The same figure as an opaque Cairo image, for embedding without a PNG
// round trip.
text::SurfacePtr dashboard_image(const AnalysisResult& result);

// The result's timestamps as instants; each text is ISO-8601 with every "Z"
// read as "+00:00". Throws InputError for a text that is not ISO-8601.
std::vector<Instant> _dates(const AnalysisResult& result);

}  // namespace rvlt
