/*
 * Prepares Pango text for drawing through Cairo and turns Cairo's error states into exceptions. A
 * caller makes a context from its drawing target, builds layouts from that context and measures
 * them in points. The context fixes the resolution and hinting its layouts use, so text is
 * measured under the same settings it is drawn with.
 */
#include "reports/cairo_text.h"

#include <stdexcept>

#include "core/runtime/platform.h"

namespace rvlt::text {

// Cairo errors are sticky: a failed object keeps its status, so one check after a run of calls
// still reports the failure.
void check(cairo_surface_t* surface, std::string_view what) {
  const cairo_status_t status = cairo_surface_status(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(status));
}

void check(cairo_t* cr, std::string_view what) {
  const cairo_status_t status = cairo_status(cr);
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(status));
}

GPtr<PangoContext> context_for(cairo_t* cr) {
  platform::prepare_fonts();
  GPtr<PangoContext> context(pango_cairo_create_context(cr));
  // Font sizes are given in points and the user space is in points.
  pango_cairo_context_set_resolution(context.get(), 72.0);
  // With metric hinting and position rounding off, glyph advances keep their fractions instead of
  // snapping to whole units.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context.get(), options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context.get(), FALSE);
  return context;
}

std::string valid_utf8(std::string_view text) {
  // With an explicit length, validation also fails on a NUL byte. The repair replaces such bytes
  // too, so building a string from the C pointer does not cut the text short.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

GPtr<PangoLayout> layout(PangoContext* context, std::string_view text, const Font& font, double width_pt,
                         PangoAlignment align, const Spans& bold) {
  GPtr<PangoLayout> result(pango_layout_new(context));
  PangoFontDescription* description = pango_font_description_from_string(font.family.c_str());
  // Pango counts 1024 units to the point here, so 9 pt is passed as 9216.
  pango_font_description_set_absolute_size(description, font.size_pt * PANGO_SCALE);
  pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(result.get(), description);
  pango_font_description_free(description);

  // Bold spans refer to byte offsets of the text as given; repairing invalid
  // UTF-8 could shift them, so spans are only applied to text that was valid.
  const bool was_valid = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
  const std::string plain = valid_utf8(text);
  pango_layout_set_text(result.get(), plain.data(), static_cast<int>(plain.size()));
  PangoAttrList* attributes = pango_attr_list_new();
  // Ligatures would turn "fi" into one glyph, and text extracted from a PDF
  // would then no longer read "confidence".
  pango_attr_list_insert(attributes, pango_attr_font_features_new("liga 0, clig 0, dlig 0"));
  if (!bold.empty() && was_valid) {
    for (auto [begin, end] : bold) {
      // The end offset is exclusive: {0, 5} on "Total 12" makes "Total" bold. The list takes
      // ownership of each attribute.
      PangoAttribute* weight = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
      weight->start_index = static_cast<guint>(begin);
      weight->end_index = static_cast<guint>(end);
      pango_attr_list_insert(attributes, weight);
    }
  }
  pango_layout_set_attributes(result.get(), attributes);
  pango_attr_list_unref(attributes);
  // Without a positive width, lines break only where the text itself breaks them.
  if (width_pt > 0) {
    pango_layout_set_width(result.get(), static_cast<int>(width_pt * PANGO_SCALE));
    pango_layout_set_wrap(result.get(), PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(result.get(), align);
  return result;
}

Size size_of(PangoLayout* layout) {
  // The logical rectangle, unlike the ink one, gives blank text a line's height.
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

}  // namespace rvlt::text
