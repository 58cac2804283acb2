/*
 * Composes A4 PDF documents in memory: the engineering report of one result, and the alarm list of
 * a period. Both go through Composer, which keeps a vertical position on the current page, places
 * each piece there and moves down, starting a new page when the next piece does not fit. Cairo
 * streams the PDF bytes into a string owned by the caller, and that string is complete only after
 * finish(), which must be the last call. The report export also writes the dashboard figure beside
 * the PDF, from the same image that the report embeds.
 */
#include "reports/pdf_report.h"

#include <cairo-pdf.h>

#include <algorithm>
#include <stdexcept>

#include "core/io/file_output.h"
#include "core/io/numbers.h"
#include "reports/analysis_csv.h"
#include "reports/cairo_text.h"
#include "reports/companion_path.h"
#include "reports/dashboard.h"
#include "reports/plot.h"
#include "reports/png_writer.h"

namespace rvlt {
namespace {

using text::GPtr;

// Points in a millimetre. The page is about 595 by 842 points, and the frame between the margins
// is 180 mm or about 510 points wide.
constexpr double MM = 72.0 / 25.4;
constexpr double PAGE_W = 210 * MM, PAGE_H = 297 * MM, MARGIN = 15 * MM;
constexpr double FRAME_W = PAGE_W - 2 * MARGIN;

struct Style {
  double size = 10, leading = 12;
  bool bold = false;
  plot::Color color{0, 0, 0, 1};
  double space_before = 0, space_after = 0;
};

// The standard title, second-level heading and body-text styles, and the two
// derived from them.
const Style TITLE{18, 22, true, {0, 0, 0, 1}, 0, 6};
const Style HEADING2{14, 18, true, {0, 0, 0, 1}, 12, 6};
const Style BODY{10, 12, false, {0, 0, 0, 1}, 6, 0};
// Reads HEADING2, and the next style reads BODY. Constants of one source file are initialized from
// top to bottom, so the derived styles must stay below the ones they copy from.
const Style RVLT_HEADING{HEADING2.size, HEADING2.leading, true, plot::hex_color(NAVY), 7, 5};
const Style RVLT_SMALL{8.5, 11, false, plot::hex_color("#455468"), BODY.space_before, BODY.space_after};

const plot::Color GRID = plot::hex_color("#CAD6E2");
constexpr double GRID_WIDTH = 0.25;

// One table cell. `background` is borrowed, must stay valid until table() returns, and is null for
// a cell without shading.
struct Cell {
  std::string text;
  bool bold = false;
  const plot::Color* background = nullptr;
};

// `widths` needs an entry for each cell of the widest row, as table() indexes it by column without
// a check. The paddings apply on both sides of a cell, so they count twice in its width and
// height.
struct TableStyle {
  std::vector<double> widths;
  double size = 8.5, leading = 11;
  plot::Color color{0, 0, 0, 1};
  double pad_x = 6, pad_y = 3;
};

// A flowing A4 document on a Cairo PDF surface: paragraphs split between
// lines, table rows kept whole, and a fresh page when the next piece does not
// fit. Text is always set as plain text; bold comes from byte spans.
class Composer {
 public:
  // `sink` must outlive the Composer, because Cairo appends to it whenever it has output ready, up
  // to the moment the surface is finished. Callers therefore declare the string before the
  // Composer.
  explicit Composer(std::string* sink) {
    surface_.reset(cairo_pdf_surface_create_for_stream(
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        sink, PAGE_W, PAGE_H));
    text::check(surface_.get(), "PDF surface");
    cr_.reset(cairo_create(surface_.get()));
    pango_ = text::context_for(cr_.get());
  }

  // The text is wrapped to the frame width first and then drawn line by line, so a long paragraph
  // can continue on the next page. Lines advance by the style's leading and not by the font's own
  // line height.
  void paragraph(std::string_view content, const Style& style, const text::Spans& bold = {}) {
    auto layout = text::layout(pango_.get(), content, {style.size, style.bold, text::SANS}, FRAME_W,
                               PANGO_ALIGN_LEFT, bold);
    space(style.space_before, true);
    PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
    do {
      if (y_ + style.leading > bottom()) new_page();
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle logical;
      pango_layout_line_get_extents(line, nullptr, &logical);
      const double ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
      const double height = static_cast<double>(logical.height) / PANGO_SCALE;
      // Centres the line's box within the leading, then goes down by the ascent, since Pango draws
      // from the baseline. With a leading of 12, a box 11 high and an ascent of 9, the baseline
      // lies 0.5 + 9 = 9.5 points below `y_`.
      const double baseline = y_ + (style.leading - height) / 2 + ascent;
      cairo_set_source_rgba(cr_.get(), style.color.r, style.color.g, style.color.b, style.color.a);
      cairo_move_to(cr_.get(), MARGIN, baseline);
      pango_cairo_show_layout_line(cr_.get(), line);
      y_ += style.leading;
      fresh_ = false;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    space(style.space_after, false);
  }

  // Vertical space; space before a piece is dropped at the top of a page.
  void space(double points, bool before = false) {
    if (before && fresh_) return;
    // Stops at the bottom margin, about 799 points down: 10 points of space from 795 end there and
    // not at 805. Space alone never starts a page; the next piece does that when it finds no room.
    y_ = std::min(y_ + points, bottom());
  }

  // Each row is measured before it is drawn, because its tallest cell sets the height of the
  // shading and borders of the others. Rows may differ in their number of cells.
  void table(const std::vector<std::vector<Cell>>& rows, const TableStyle& style) {
    for (const auto& row : rows) {
      std::vector<GPtr<PangoLayout>> layouts;
      double height = 0;
      for (std::size_t c = 0; c < row.size(); ++c) {
        layouts.push_back(text::layout(pango_.get(), row[c].text, {style.size, row[c].bold, text::SANS},
                                       style.widths[c] - 2 * style.pad_x));
        height = std::max(height, pango_layout_get_line_count(layouts.back().get()) * style.leading);
      }
      // The paddings above and below: a row whose longest cell wraps to two lines, at a leading of
      // 11 and a padding of 3, is 2 * 11 + 6 = 28 points high.
      height += 2 * style.pad_y;
      // A row is never split: one that does not fit starts the next page.
      if (y_ + height > bottom() && !fresh_) new_page();
      double x = MARGIN;
      for (std::size_t c = 0; c < row.size(); ++c) {
        const double w = style.widths[c];
        // The shading goes first, or it would cover the text. It also covers half of the border
        // shared with the cell to the left, which the stroke below draws again.
        if (row[c].background) {
          const plot::Color& bg = *row[c].background;
          cairo_set_source_rgb(cr_.get(), bg.r, bg.g, bg.b);
          cairo_rectangle(cr_.get(), x, y_, w, height);
          cairo_fill(cr_.get());
        }
        draw_lines(layouts[c].get(), x + style.pad_x, y_ + style.pad_y, style.leading, style.color);
        cairo_set_source_rgb(cr_.get(), GRID.r, GRID.g, GRID.b);
        cairo_set_line_width(cr_.get(), GRID_WIDTH);
        cairo_rectangle(cr_.get(), x, y_, w, height);
        cairo_stroke(cr_.get());
        x += w;
      }
      y_ += height;
      fresh_ = false;
    }
  }

  // `picture` must be a Cairo image surface, since the scale comes from its size in pixels.
  // `width` and `height` are in points.
  void image(cairo_surface_t* picture, double width, double height) {
    // On a fresh page the picture is placed whatever its height, as another page would offer no
    // more room.
    if (y_ + height > bottom() && !fresh_) new_page();
    const double pw = cairo_image_surface_get_width(picture), ph = cairo_image_surface_get_height(picture);
    // Saved and restored around the drawing, so that the shift and the scale do not carry over to
    // the text that follows.
    cairo_save(cr_.get());
    cairo_translate(cr_.get(), MARGIN, y_);
    cairo_scale(cr_.get(), width / pw, height / ph);  // stretched to the box, not fitted
    cairo_set_source_surface(cr_.get(), picture, 0, 0);
    // The filter belongs to the current source pattern, so it has to be set after the source and
    // before painting.
    cairo_pattern_set_filter(cairo_get_source(cr_.get()), CAIRO_FILTER_GOOD);
    cairo_paint(cr_.get());
    cairo_restore(cr_.get());
    y_ += height;
    fresh_ = false;
  }

  void new_page() {
    cairo_show_page(cr_.get());
    y_ = MARGIN;
    fresh_ = true;
  }

  // The order matters. The last page is emitted and drawing errors are checked while the context
  // still exists; then the context is released and the surface finished, which sends the rest of
  // the PDF to the sink. The second check comes last to catch errors from that step too. Nothing
  // can be drawn afterwards, as `cr_` is null.
  void finish() {
    cairo_show_page(cr_.get());
    text::check(cr_.get(), "PDF drawing");
    cr_.reset();
    cairo_surface_finish(surface_.get());
    text::check(surface_.get(), "PDF surface");
  }

 private:
  static double bottom() { return PAGE_H - MARGIN; }

  // Places lines as paragraph() does but without page breaks: table() has already made room for
  // the whole row.
  void draw_lines(PangoLayout* layout, double x, double top, double leading, const plot::Color& color) {
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    double y = top;
    cairo_set_source_rgba(cr_.get(), color.r, color.g, color.b, color.a);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle logical;
      pango_layout_line_get_extents(line, nullptr, &logical);
      const double ascent = -static_cast<double>(logical.y) / PANGO_SCALE;
      const double height = static_cast<double>(logical.height) / PANGO_SCALE;
      cairo_move_to(cr_.get(), x, y + (leading - height) / 2 + ascent);
      pango_cairo_show_layout_line(cr_.get(), line);
      y += leading;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
  }

  text::SurfacePtr surface_;
  text::CairoPtr cr_;
  GPtr<PangoContext> pango_;
  double y_ = MARGIN;
  bool fresh_ = true;  // nothing drawn on this page yet
};

// The shade of a table's labels: the first column of a table of labels and
// values, and the header row of the episodes.
const plot::Color* label_background() {
  static const plot::Color color = plot::hex_color("#EAF4FB");
  return &color;
}

// The lines every document opens with: the program's name, what the document
// is, and the caution its reader must take with it.
void open_document(Composer& doc, const std::string& subject, std::string_view caution) {
  doc.paragraph("Ravolith Welvantis", TITLE);
  doc.paragraph(subject, HEADING2);
  doc.paragraph(caution, RVLT_SMALL);
}

// Labels, shaded, beside their values: 55 mm, then `value_width`.
void label_table(Composer& doc, const std::vector<std::pair<std::string, std::string>>& rows, double value_width) {
  std::vector<std::vector<Cell>> cells;
  for (const auto& [label, value] : rows) cells.push_back({{label, true, label_background()}, {value, false, nullptr}});
  doc.table(cells, {{55 * MM, value_width}, RVLT_SMALL.size, RVLT_SMALL.leading, RVLT_SMALL.color, 6, 3});
}

const char* MODEL_BASIS =
    "Hybrid risk = PCA/robust healthy-baseline deviation + transparent failure-mode symptom scores + a small "
    "run-age term. Forecasting extrapolates the health-index trend when supported; otherwise it uses a configured "
    "baseline run-life hazard adjusted by current risk. Thresholds must be reviewed for the installed ESP and "
    "application.";

// Builds the whole report as a string. A result that cannot be composed throws before the report's
// file is written.
std::string compose(const AnalysisResult& result, cairo_surface_t* dashboard, const std::vector<std::string>& coverage) {
  std::string pdf;
  Composer doc(&pdf);
  open_document(doc, "Engineering screening report \u00b7 " + result.asset_name,
                "This report is decision support, not an OEM certificate or an instruction to run, stop or restart "
                "equipment.");
  doc.space(5 * MM);

  label_table(doc, _summary_rows(result), 110 * MM);
  doc.space(5 * MM);
  // 180 by 108 mm has the 5:3 proportion of the 15 by 9 inch figure, so stretching it to this box
  // hardly distorts it.
  doc.image(dashboard, 180 * MM, 108 * MM);
  doc.new_page();

  doc.paragraph("Failure-mode screening", RVLT_HEADING);
  for (const FailureModeResult& mode : result.failure_modes) {
    const std::string line = mode.mode + " \u00b7 " + percent_text(mode.probability, 0) + " \u00b7 confidence " +
                             percent_text(mode.confidence, 0);
    // The bold span counts bytes and covers just the mode's name, which starts the line: a name of
    // 8 bytes gives {0, 8}.
    doc.paragraph(line, BODY, {{0, mode.mode.size()}});
    for (const std::string& evidence : mode.evidence) doc.paragraph("\u2022 " + evidence, RVLT_SMALL);
    for (const std::string& action : mode.actions) doc.paragraph("\u2192 " + action, RVLT_SMALL);
    doc.space(2 * MM);
  }

  doc.paragraph("Latest engineering KPIs", RVLT_HEADING);
  std::vector<std::vector<Cell>> kpis;
  for (const auto& [label, value] : result.kpis)
    kpis.push_back({{label, true, nullptr}, {grouped_fixed_text(value, 2), false, nullptr}});
  doc.table(kpis, {{105 * MM, 45 * MM}, 8.5, 8.5 * 1.2, {0, 0, 0, 1}, 6, 3});

  doc.paragraph("Alerts and limitations", RVLT_HEADING);
  for (const std::string& alert : result.alerts) doc.paragraph("\u2022 " + alert, RVLT_SMALL);
  for (const std::string& limitation : result.limitations) doc.paragraph("\u2022 " + limitation, RVLT_SMALL);

  // With no coverage warnings the heading is left out as well, while the sections above keep
  // theirs even when their lists are empty.
  if (!coverage.empty()) {
    doc.paragraph("Data coverage", RVLT_HEADING);
    for (const std::string& warning : coverage) doc.paragraph("\u2022 " + warning, RVLT_SMALL);
  }

  doc.paragraph("Model basis", RVLT_HEADING);
  doc.paragraph(MODEL_BASIS, RVLT_SMALL);
  doc.finish();
  return pdf;
}

}  // namespace

std::string alarm_list_pdf(const AlarmListPage& page) {
  std::string pdf;
  Composer doc(&pdf);
  open_document(doc, "Alarm list \u00b7 " + page.period,
                "Alarm episodes are screening estimates for engineering decision support; review each against the "
                "installed equipment before acting.");
  doc.space(4 * MM);
  if (!page.figures.empty()) label_table(doc, page.figures, 40 * MM);
  doc.paragraph("Episodes", RVLT_HEADING);
  // The first row holds the column titles, so a single row still means no episodes. This test also
  // guards the call to front() below.
  if (page.rows.size() <= 1) {
    doc.paragraph("No alarm episodes in this period.", RVLT_SMALL);
  } else {
    const std::size_t columns = page.rows.front().size();
    std::vector<std::vector<Cell>> rows;
    for (std::size_t r = 0; r < page.rows.size(); ++r) {
      std::vector<Cell> cells;
      // The header row sets the number of columns: shorter rows are filled up with empty cells and
      // longer ones are cut, so no row has more cells than `widths` has entries.
      for (std::size_t c = 0; c < columns; ++c)
        cells.push_back({c < page.rows[r].size() ? page.rows[r][c] : std::string(), r == 0,
                         r == 0 ? label_background() : nullptr});
      rows.push_back(std::move(cells));
    }
    // Columns share the frame equally; six of them get about 85 points each. The lower limit of 1
    // keeps the division defined when the header row is empty.
    std::vector<double> widths(columns, FRAME_W / static_cast<double>(std::max<std::size_t>(columns, 1)));
    doc.table(rows, {widths, 7, 9, {0, 0, 0, 1}, 3, 2});
  }
  // Must come before the return: the end of the PDF reaches the string only here.
  doc.finish();
  return pdf;
}

std::string export_pdf_report(const AnalysisResult& result, const AssetConfig&, const Thresholds&,
                              const std::string& path, const std::vector<std::string>& coverage) {
  create_parents(path);
  // Rendered once for both files, and before either is written, so a result the dashboard refuses
  // leaves existing files alone.
  const auto dashboard = dashboard_image(result);
  // For "out/report.pdf" this writes "out/report-dashboard.png". The 180 repeats the resolution at
  // which dashboard_image() renders, and the two must be changed together.
  write_file(companion_png_path(path), encode_png_rgb(dashboard.get(), 180.0));
  write_file(path, compose(result, dashboard.get(), coverage));
  return path;
}

}  // namespace rvlt
