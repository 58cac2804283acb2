// reports/cairo_text.h
//
// Ownership wrappers for Cairo and GLib objects, and the one way the reports
// set text with Pango: always as plain text (never parsed as markup), made
// valid UTF-8 first, with bold spans given as attributes.
//
// Everything here works on objects the caller owns, so it is safe from any
// thread. Pango's default font map is per thread, so each thread measures
// and draws with its own fonts.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvlt::text {

struct GObjectFree {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

struct CairoFree {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoFree>;

// Inter for the look; DejaVu Sans covers what Inter lacks (any character of a
// user-entered name), and fontconfig falls back further when both lack one.
inline constexpr const char* SANS = "Inter, DejaVu Sans";

// Throws std::runtime_error naming `what` when the surface or context failed.
void check(cairo_surface_t* surface, std::string_view what);
void check(cairo_t* cr, std::string_view what);

// A Pango context drawing onto `cr` in which one user unit is one point and
// glyph metrics are unhinted, so text measures alike on PNG and PDF targets.
GPtr<PangoContext> context_for(cairo_t* cr);

// Byte ranges [begin, end) of `text` to set in bold.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

struct Font {
  double size_pt = 10.0;
  bool bold = false;
  std::string family = SANS;
};

// A layout holding `text` as plain text. Invalid UTF-8 is repaired first (Pango
// would warn on stderr otherwise). `width_pt` > 0 wraps at words; `align`
// applies to the lines of the layout.
GPtr<PangoLayout> layout(PangoContext* context, std::string_view text, const Font& font, double width_pt = -1,
                         PangoAlignment align = PANGO_ALIGN_LEFT, const Spans& bold = {});

// Logical extents of a layout in points.
struct Size {
  double width = 0;
  double height = 0;
};
Size size_of(PangoLayout* layout);

// `text` as valid UTF-8 (invalid bytes become U+FFFD).
std::string valid_utf8(std::string_view text);

}  // namespace rvlt::text
