/*
 * Draws figures of line, fill and bar panels with Cairo and Pango and turns them into cropped
 * images. draw() walks the panels: measure() fixes ranges, ticks and the plot rectangle, then
 * draw_axes() paints from background to legend using that geometry. Text and boxes pass through a
 * shared Canvas, whose bounds grow with what is drawn. render_image() records the drawing once,
 * crops it to those bounds and rasterises only that part. Layout is in points with y growing
 * downwards; times are seconds since 1970 in UTC.
 */
#include "reports/plot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "core/runtime/huge_pages.h"
#include "reports/cairo_text.h"
#include "core/runtime/platform.h"
#include "reports/png_writer.h"

namespace rvlt::plot {
namespace {

using text::GPtr;

// Distances in points, shared by measure(), which reserves room for the decorations, and
// draw_axes(), which places them. Both must use the same values or labels leave the room kept for
// them.
constexpr double TICK_LEN = 3.5;
constexpr double TICK_PAD = 3.0;
constexpr double LABEL_PAD = 4.0;
constexpr double TITLE_PAD = 6.0;
constexpr double DAY = 86400.0;

void set_color(cairo_t* cr, const Color& c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alpha);
}

// Running union of drawn boxes.
struct Bounds {
  // Starts inside out, from plus to minus infinity, so that the first box added replaces all four
  // edges.
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  double x1 = -x0, y1 = -x0;
  void add(double ax, double ay, double bx, double by) {
    x0 = std::min({x0, ax, bx});
    y0 = std::min({y0, ay, by});
    x1 = std::max({x1, ax, bx});
    y1 = std::max({y1, ay, by});
  }
  void add(const Rect& r) { add(r.x, r.y, r.x + r.w, r.y + r.h); }
  bool empty() const { return !(x1 >= x0 && y1 >= y0); }
};

// One drawing call's state: the target, its text context and the bounds.
struct Canvas {
  // Borrows the context, the text context and the style for one draw() call; only the bounds
  // belong to it.
  cairo_t* cr;
  PangoContext* pango;
  const Style& style;
  Bounds bounds;

  GPtr<PangoLayout> make(std::string_view s, double size, bool bold = false,
                         PangoAlignment align = PANGO_ALIGN_LEFT) const {
    return text::layout(pango, s, {size, bold, text::SANS}, -1, align);
  }

  // Draws a layout with its top-left corner at (x, y).
  void show(PangoLayout* layout, double x, double y, const Color& color) {
    const text::Size size = text::size_of(layout);
    cairo_save(cr);
    set_color(cr, color);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    bounds.add(x, y, x + size.width, y + size.height);
  }

  // Draws a layout rotated a quarter turn anticlockwise, centred on (cx, cy).
  void show_vertical(PangoLayout* layout, double cx, double cy, const Color& color) {
    const text::Size size = text::size_of(layout);
    cairo_save(cr);
    set_color(cr, color);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, -std::numbers::pi / 2);
    // The layout was made for the unrotated context. Pango has to be told of the new
    // transformation before it draws, and again after the restore so that the layout matches the
    // context once more.
    pango_cairo_update_layout(cr, layout);
    cairo_move_to(cr, -size.width / 2, -size.height / 2);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    pango_cairo_update_layout(cr, layout);
    // A quarter turn swaps the sides: the text's height becomes the width of the box and its width
    // the height.
    bounds.add(cx - size.height / 2, cy - size.width / 2, cx + size.height / 2, cy + size.width / 2);
  }
};

struct Scale {
  double lo = 0, hi = 1;    // data
  double p0 = 0, p1 = 1;    // points for lo and hi
  // Linear and without clamping, so values outside lo..hi land outside the plot and are left to
  // the clip. For lo 0, hi 10, p0 200 and p1 100, the value 2.5 lands at 175. lo and hi must
  // differ.
  double at(double v) const { return p0 + (v - lo) / (hi - lo) * (p1 - p0); }
};

// Guards a degenerate range so the scale stays finite.
std::pair<double, double> widen(double lo, double hi) {
  // Covers a range with no finite data, which data_range() reports as plus infinity to minus
  // infinity.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return {0.0, 1.0};
  if (hi - lo <= 1e-12 * std::max(1.0, std::abs(hi))) {
    // A flat series gets 5 percent on both sides, but at least 1: a constant 200 is shown from 190
    // to 210, a constant 3 from 2 to 4.
    const double d = std::max(1.0, std::abs(hi) * 0.05);
    return {lo - d, hi + d};
  }
  return {lo, hi};
}

std::pair<double, double> data_range(const std::vector<const std::vector<double>*>& values,
                                     const std::vector<double>& extra) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto* v : values)
    for (double y : *v)
      if (std::isfinite(y)) lo = std::min(lo, y), hi = std::max(hi, y);
  for (double y : extra) lo = std::min(lo, y), hi = std::max(hi, y);
  return {lo, hi};
}

// Keeps curves off the frame: 0..100 becomes -5..105.
std::pair<double, double> with_margin(std::pair<double, double> range, double margin = 0.05) {
  auto [lo, hi] = widen(range.first, range.second);
  const double pad = (hi - lo) * margin;
  return {lo - pad, hi + pad};
}

// The decimals come from the step, not the value, so all labels of an axis have the same number. A
// step of 0.25 needs two multiplications by ten to become whole, so 1 is printed as "1.00". Six
// decimals are the limit.
std::string tick_text(double value, double step) {
  int decimals = 0;
  for (double s = step; decimals < 6 && std::abs(s - std::round(s)) > 1e-9 * std::max(1.0, std::abs(s)); s *= 10)
    ++decimals;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string out = buffer;
  if (out.find_first_not_of("-0.") == std::string::npos && out[0] == '-') out.erase(0, 1);  // no "-0"
  return out;
}

struct TimeTicks {
  std::vector<double> ticks;
  std::string format;
};

// Rounds down rather than towards zero, so a moment before 1970 falls on its own day: -0.5 seconds
// is 31 December 1969.
std::chrono::year_month_day civil(double seconds) {
  using namespace std::chrono;
  return year_month_day{floor<days>(sys_seconds{std::chrono::seconds{static_cast<long long>(std::floor(seconds))}})};
}

// Takes the first step, from hours through days to months, whose count over the span is within
// max_ticks. For three days and a limit of 8, six hours would give 12 intervals, so twelve hours
// with 6 are chosen. An exact fit can yield one tick more than the limit.
TimeTicks time_ticks(double lo, double hi, int max_ticks, const std::string& fixed_format) {
  using namespace std::chrono;
  static constexpr double hour_steps[] = {1, 2, 3, 4, 6, 12};
  static constexpr double day_steps[] = {1, 2, 3, 4, 5, 7, 14};
  static constexpr int month_steps[] = {1, 2, 3, 6, 12};
  max_ticks = std::max(max_ticks, 2);
  TimeTicks out;
  const double span = hi - lo;
  auto regular = [&](double step) {
    std::vector<double> t;
    // Ticks are multiples of the step since 1970, not offsets from lo, so day steps fall on
    // midnight UTC and 7-day steps on Thursdays. The small tolerances keep a tick that rounding
    // has pushed just past either end.
    for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-6; v += step) t.push_back(v);
    return t;
  };
  bool done = false;
  for (double h : hour_steps) {
    if (span / (h * 3600) <= max_ticks) {
      out.ticks = regular(h * 3600);
      out.format = span < DAY ? "%H:%M" : "%d %b %H:%M";
      done = true;
      break;
    }
  }
  if (!done)
    for (double d : day_steps) {
      if (span / (d * DAY) <= max_ticks) {
        out.ticks = regular(d * DAY);
        out.format = "%d %b";
        done = true;
        break;
      }
    }
  if (!done) {
    // The yearly step also serves when nothing fits, so a very long span may exceed max_ticks.
    int step = month_steps[std::size(month_steps) - 1];
    for (int m : month_steps)
      if (span / (m * 30.44 * DAY) <= max_ticks) {
        step = m;
        break;
      }
    // Months vary in length, so these ticks are stepped through the calendar instead of by a fixed
    // number of seconds. The first candidate is the start of lo's month, which is skipped if it
    // lies before lo.
    const year_month_day first = civil(lo);
    year_month month = first.year() / first.month();
    // The loop normally ends at the first month after hi; the guard only bounds it.
    for (int guard = 0; guard < 100000; ++guard, month += months{1}) {
      const double t = duration<double>(sys_days{month / day{1}}.time_since_epoch()).count();
      if (t > hi + 1e-6) break;
      // Months counted from year 0 tie the ticks to the calendar: a step of 3 gives January,
      // April, July and October wherever the range begins.
      const int index = static_cast<int>(month.year()) * 12 + static_cast<int>(static_cast<unsigned>(month.month())) - 1;
      if (t >= lo - 1e-6 && index % step == 0) out.ticks.push_back(t);
    }
    out.format = step >= 12 ? "%Y" : "%b %Y";
  }
  // Replaces only the wording of the labels; the spacing chosen above stays.
  if (!fixed_format.empty()) out.format = fixed_format;
  return out;
}

// What one panel needs after measuring, before drawing.
struct PanelGeometry {
  Rect plot;
  Scale x, y, y2;
  bool has_right = false;
  std::vector<double> xticks, yticks, y2ticks;
  std::string time_format;
  double ystep = 1, y2step = 1, xstep = 1;
};

double max_label_width(Canvas& canvas, const std::vector<std::string>& labels, double size) {
  double w = 0;
  for (const auto& label : labels) w = std::max(w, text::size_of(canvas.make(label, size).get()).width);
  return w;
}

// Takes the step from the first two ticks, so they must be evenly spaced. A single tick counts as
// step 1 and gets no decimals.
std::vector<std::string> value_labels(const std::vector<double>& ticks) {
  const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1.0;
  std::vector<std::string> out;
  for (double t : ticks) out.push_back(tick_text(t, step));
  return out;
}

// The order matters: the value ticks depend only on the cell's height, their label widths then
// decide how wide the plot may be, and only that width tells how many x ticks fit.
PanelGeometry measure(Canvas& canvas, const Axes& axes) {
  const Style& style = canvas.style;
  PanelGeometry g;
  g.plot = axes.cell;
  const bool bars = !axes.bars.empty();

  // Value ranges.
  std::vector<const std::vector<double>*> left, right, xs;
  // Pointers to the series in axes, not copies; they are used only within this call.
  for (const Line& line : axes.lines) {
    (line.right_axis ? right : left).push_back(&line.y);
    xs.push_back(&line.x);
  }
  for (const LevelFill& fill : axes.fills) xs.push_back(&fill.x);
  std::vector<double> left_extra;
  // Reference levels count towards the left range, so a limit far above the data is still in view.
  for (const RefLine& ref : axes.refs) left_extra.push_back(ref.y);
  g.has_right = !right.empty();

  std::pair<double, double> xr, yr, y2r;
  if (bars) {
    double top = 0;
    for (const Bar& bar : axes.bars) top = std::max(top, std::isfinite(bar.value) ? bar.value : 0.0);
    xr = axes.x_limits ? *axes.x_limits : widen(0.0, top * 1.05);
    const double n = static_cast<double>(axes.bars.size());
    // Bar i is centred on i and reaches 0.4 to either side, which leaves 0.2 free beyond the first
    // and last bar. Three bars get the range -0.6 to 2.6.
    yr = {-0.6, n - 0.4};
  } else {
    xr = axes.x_limits ? *axes.x_limits : widen(data_range(xs, {}).first, data_range(xs, {}).second);
    yr = with_margin(data_range(left, left_extra));
    if (g.has_right) y2r = with_margin(data_range(right, {}));
  }

  // Allows about one tick for every 28 points of height and never fewer than 3; a cell 140 points
  // high gets at most 5.
  const int ymax_ticks = std::max(3, static_cast<int>(axes.cell.h / 28));
  if (!bars) {
    g.yticks = nice_ticks(yr.first, yr.second, ymax_ticks);
    if (g.has_right) g.y2ticks = nice_ticks(y2r.first, y2r.second, ymax_ticks);
  }

  // Room the left and right decorations take, then shrink the plot to fit.
  double left_need = TICK_LEN + TICK_PAD;
  if (bars) {
    std::vector<std::string> labels;
    for (const Bar& bar : axes.bars) labels.push_back(bar.label);
    left_need += max_label_width(canvas, labels, style.tick_pt);
  } else {
    left_need += max_label_width(canvas, value_labels(g.yticks), style.tick_pt);
  }
  if (!axes.y_label.empty())
    left_need += LABEL_PAD + text::size_of(canvas.make(axes.y_label, style.label_pt).get()).height;
  const double right_need =
      g.has_right ? TICK_LEN + TICK_PAD + max_label_width(canvas, value_labels(g.y2ticks), style.tick_pt) : 0.0;
  // The room already kept beside the cell is used first and only the excess narrows the plot. With
  // 50 points needed and 42 kept, the left edge moves 8 points to the right and the right edge
  // stays.
  if (left_need > axes.room_left_pt) {
    const double excess = left_need - axes.room_left_pt;
    g.plot.x += excess;
    g.plot.w -= excess;
  }
  if (right_need > axes.room_right_pt) g.plot.w -= right_need - axes.room_right_pt;
  // Keeps the x scale from collapsing or turning round when the labels take more than the whole
  // cell.
  g.plot.w = std::max(g.plot.w, 10.0);

  g.x = {xr.first, xr.second, g.plot.x, g.plot.x + g.plot.w};
  // The low value maps to the bottom edge because Cairo's y grows downwards, so larger values
  // appear higher.
  g.y = {yr.first, yr.second, g.plot.y + g.plot.h, g.plot.y};
  // Without right-axis lines y2r stays 0..0 and this scale would divide by zero, so test has_right
  // or right_axis before using it.
  g.y2 = {y2r.first, y2r.second, g.plot.y + g.plot.h, g.plot.y};

  if (axes.x_is_time) {
    // A label such as "29 Jan" is about 4.5 em wide; keep a gap of 2 em.
    const int max_ticks = std::max(2, static_cast<int>(g.plot.w / (style.tick_pt * 7.5)));
    TimeTicks t = time_ticks(xr.first, xr.second, max_ticks, axes.time_format);
    g.xticks = std::move(t.ticks);
    g.time_format = std::move(t.format);
  } else {
    g.xticks = nice_ticks(xr.first, xr.second, std::max(3, static_cast<int>(g.plot.w / 45)));
  }
  return g;
}

// The clip lasts until the caller restores the saved context.
void clip_to(cairo_t* cr, const Rect& r) {
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
}

void dash(cairo_t* cr, bool dashed, double width) {
  if (dashed) {
    // Dashes grow with the line: at a width of 2 they are 7.4 points long with gaps of 3.2.
    const double pattern[] = {3.7 * width, 1.6 * width};
    cairo_set_dash(cr, pattern, 2, 0);
  } else {
    cairo_set_dash(cr, nullptr, 0, 0);
  }
}

// Draws the series as one path. A non-finite x or y lifts the pen, so missing data shows as a gap
// instead of a line across it. A lone point between two gaps leaves no mark, and surplus values of
// the longer vector are ignored.
void stroke_polyline(cairo_t* cr, const std::vector<double>& x, const std::vector<double>& y, const Scale& sx,
                     const Scale& sy) {
  const std::size_t n = std::min(x.size(), y.size());
  bool pen_down = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
      pen_down = false;
      continue;
    }
    if (pen_down) cairo_line_to(cr, sx.at(x[i]), sy.at(y[i]));
    else cairo_move_to(cr, sx.at(x[i]), sy.at(y[i]));
    pen_down = true;
  }
  cairo_stroke(cr);
}

// Fills the area between the curve and the level wherever the curve is at or above it. The points
// of one stretch collect in run, and flush() closes the shape along the level.
void fill_above(cairo_t* cr, const LevelFill& fill, const Scale& sx, const Scale& sy) {
  const std::size_t n = std::min(fill.x.size(), fill.y.size());
  const double level = fill.level;
  std::vector<std::pair<double, double>> run;  // points of the current stretch
  auto flush = [&] {
    // A stretch of one point has no area and is dropped.
    if (run.size() >= 2) {
      cairo_move_to(cr, sx.at(run.front().first), sy.at(level));
      for (auto [x, y] : run) cairo_line_to(cr, sx.at(x), sy.at(y));
      cairo_line_to(cr, sx.at(run.back().first), sy.at(level));
      cairo_close_path(cr);
    }
    run.clear();
  };
  for (std::size_t i = 0; i < n; ++i) {
    const bool above = fill.y[i] >= level;
    if (i > 0) {
      const bool was_above = fill.y[i - 1] >= level;
      // One end is below the level and the other is not, so the two values differ and the division
      // is sound. From 8 at x 0 to 12 at x 1 with level 10, t is 0.5 and the crossing is at x 0.5.
      if (above != was_above) {
        // The stretch starts or ends where the segment crosses the level.
        const double t = (level - fill.y[i - 1]) / (fill.y[i] - fill.y[i - 1]);
        const double xc = fill.x[i - 1] + t * (fill.x[i] - fill.x[i - 1]);
        run.emplace_back(xc, level);
        // On the way down the crossing point ends the stretch. On the way up it opens one, and the
        // current point joins it just below.
        if (!above) flush();
      }
    }
    if (above) run.emplace_back(fill.x[i], fill.y[i]);
  }
  // Closes a stretch that is still above the level at the last point.
  flush();
  cairo_fill(cr);
}

// Collects the labelled lines, then the labelled reference lines, sizes a box from their texts and
// puts it where it hides least. Entries without a label are left out, and with none left no box is
// drawn.
void draw_legend(Canvas& canvas, const Axes& axes, const PanelGeometry& g) {
  struct Entry {
    std::string label;
    Color color;
    double width;
    bool dashed;
  };
  std::vector<Entry> entries;
  for (const Line& line : axes.lines)
    if (!line.label.empty()) entries.push_back({line.label, line.color, line.width_pt, false});
  for (const RefLine& ref : axes.refs)
    if (!ref.label.empty()) entries.push_back({ref.label, ref.color, ref.width_pt, ref.dashed});
  if (entries.empty()) return;

  // Every distance in the box follows the font size, so the legend scales as a whole.
  const double em = axes.legend.font_pt;
  const double handle = 2.0 * em, handle_pad = 0.8 * em, column_gap = 2.0 * em, row_gap = 0.5 * em;
  const double border = 0.4 * em, inset = 0.5 * em;
  // There are never more columns than entries, and rows are rounded up: five entries in two
  // columns make three rows, filled 3 and 2.
  const int columns = std::max(1, std::min<int>(axes.legend.columns, static_cast<int>(entries.size())));
  const int rows = (static_cast<int>(entries.size()) + columns - 1) / columns;

  std::vector<GPtr<PangoLayout>> layouts;
  std::vector<double> column_width(columns, 0.0);
  double row_height = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    layouts.push_back(canvas.make(entries[i].label, em));
    const text::Size s = text::size_of(layouts.back().get());
    const int column = static_cast<int>(i) / rows;  // filled column by column
    column_width[column] = std::max(column_width[column], handle + handle_pad + s.width);
    row_height = std::max(row_height, s.height);
  }
  const double width =
      2 * border + std::accumulate(column_width.begin(), column_width.end(), 0.0) + (columns - 1) * column_gap;
  const double height = 2 * border + rows * row_height + (rows - 1) * row_gap;

  // Automatic placement: the candidate box covering the fewest data points,
  // earlier candidates winning ties (upper right first).
  const Rect& p = g.plot;
  const double l = p.x + inset, r = p.x + p.w - inset - width, t = p.y + inset, b = p.y + p.h - inset - height;
  const double cx = p.x + (p.w - width) / 2, cy = p.y + (p.h - height) / 2;
  const std::pair<double, double> candidates[] = {{r, t}, {l, t}, {l, b}, {r, b}, {r, cy},
                                                  {l, cy}, {r, cy}, {cx, b}, {cx, t}, {cx, cy}};
  std::vector<std::pair<double, double>> points;
  for (const Line& line : axes.lines) {
    const Scale& sy = line.right_axis ? g.y2 : g.y;
    const std::size_t n = std::min(line.x.size(), line.y.size());
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(line.y[i])) points.emplace_back(g.x.at(line.x[i]), sy.at(line.y[i]));
  }
  // A reference line has no data points of its own, so 41 samples across the plot make it count in
  // the search for a free place.
  for (const RefLine& ref : axes.refs)
    for (int k = 0; k <= 40; ++k) points.emplace_back(p.x + p.w * k / 40.0, g.y.at(ref.y));
  auto [bx, by] = candidates[0];
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (auto [x, y] : candidates) {
    std::size_t covered = 0;
    for (auto [px, py] : points)
      if (px >= x && px <= x + width && py >= y && py <= y + height) ++covered;
    if (covered < best) best = covered, bx = x, by = y;
  }

  cairo_t* cr = canvas.cr;
  cairo_save(cr);
  cairo_rectangle(cr, bx, by, width, height);
  // Slightly transparent, so data under the box can still be made out.
  set_color(cr, canvas.style.plot_background, 0.8);
  cairo_fill(cr);
  if (axes.legend.frame) {
    cairo_rectangle(cr, bx, by, width, height);
    set_color(cr, canvas.style.frame);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);
  }
  double x = bx + border;
  for (int column = 0; column < columns; ++column) {
    for (int row = 0; row < rows; ++row) {
      const std::size_t i = static_cast<std::size_t>(column * rows + row);
      if (i >= entries.size()) break;
      const double y = by + border + row * (row_height + row_gap);
      const Entry& e = entries[i];
      set_color(cr, e.color);
      cairo_set_line_width(cr, e.width);
      dash(cr, e.dashed, e.width);
      cairo_move_to(cr, x, y + row_height / 2);
      cairo_line_to(cr, x + handle, y + row_height / 2);
      cairo_stroke(cr);
      canvas.show(layouts[i].get(), x + handle + handle_pad, y, canvas.style.text);
    }
    x += column_width[column] + column_gap;
  }
  cairo_restore(cr);
  canvas.bounds.add(bx, by, bx + width, by + height);
}

// Paints from back to front: background, grid, fills, bars, series and reference lines inside the
// clip, then the frame, ticks and labels outside it. The legend comes last, so it lies on top.
void draw_axes(Canvas& canvas, const Axes& axes) {
  cairo_t* cr = canvas.cr;
  const Style& style = canvas.style;
  const PanelGeometry g = measure(canvas, axes);
  const Rect& p = g.plot;
  const bool bars = !axes.bars.empty();

  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  set_color(cr, style.plot_background);
  cairo_fill(cr);
  canvas.bounds.add(p);

  // Grid lines, under the data.
  cairo_save(cr);
  // Holds until the inner restore after the reference lines. Data beyond the given limits is cut
  // at the plot's edge, while tick marks and labels outside the plot must come after that restore.
  clip_to(cr, p);
  set_color(cr, style.grid, axes.grid_alpha);
  cairo_set_line_width(cr, 0.8);
  if (axes.grid_x)
    for (double t : g.xticks) {
      cairo_move_to(cr, g.x.at(t), p.y);
      cairo_line_to(cr, g.x.at(t), p.y + p.h);
    }
  if (axes.grid_y && !bars)
    for (double t : g.yticks) {
      cairo_move_to(cr, p.x, g.y.at(t));
      cairo_line_to(cr, p.x + p.w, g.y.at(t));
    }
  // All grid lines go into one stroke, so a translucent colour does not become darker where they
  // cross.
  cairo_stroke(cr);

  for (const LevelFill& fill : axes.fills) {
    set_color(cr, fill.color);
    fill_above(cr, fill, g.x, g.y);
  }
  for (std::size_t i = 0; i < axes.bars.size(); ++i) {
    const Bar& bar = axes.bars[i];
    const double yc = g.y.at(static_cast<double>(i));
    // Converts 0.4 of a category into points; the absolute value is needed because the y scale
    // runs upwards.
    const double half = std::abs(g.y.at(0.4) - g.y.at(0.0));
    // Bars start at the value 0 and not at the plot's edge, so a negative value extends to the
    // left. A non-finite value is drawn with no length.
    const double x0 = g.x.at(0), x1 = g.x.at(std::isfinite(bar.value) ? bar.value : 0.0);
    cairo_rectangle(cr, std::min(x0, x1), yc - half, std::abs(x1 - x0), 2 * half);
    set_color(cr, bar.color);
    cairo_fill(cr);
  }
  // Bevel joins look the same as round ones at these widths and stroke
  // several times faster on dense series.
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (const Line& line : axes.lines) {
    set_color(cr, line.color);
    cairo_set_line_width(cr, line.width_pt);
    dash(cr, false, line.width_pt);
    stroke_polyline(cr, line.x, line.y, g.x, line.right_axis ? g.y2 : g.y);
  }
  for (const RefLine& ref : axes.refs) {
    set_color(cr, ref.color);
    cairo_set_line_width(cr, ref.width_pt);
    dash(cr, ref.dashed, ref.width_pt);
    cairo_move_to(cr, p.x, g.y.at(ref.y));
    cairo_line_to(cr, p.x + p.w, g.y.at(ref.y));
    cairo_stroke(cr);
  }
  cairo_restore(cr);

  // Frame and ticks.
  dash(cr, false, 1);
  set_color(cr, style.frame);
  cairo_set_line_width(cr, 0.8);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_stroke(cr);

  // Follows the lowest tick label, so the axis title is placed below it whatever the height of the
  // labels.
  double bottom_edge = p.y + p.h;
  cairo_set_line_width(cr, 0.6);
  for (std::size_t i = 0; i < g.xticks.size(); ++i) {
    const double x = g.x.at(g.xticks[i]);
    set_color(cr, style.frame);
    cairo_move_to(cr, x, p.y + p.h);
    cairo_line_to(cr, x, p.y + p.h + TICK_LEN);
    cairo_stroke(cr);
    const std::string label = axes.x_is_time ? format_time(g.xticks[i], g.time_format)
                                             : tick_text(g.xticks[i], g.xticks.size() > 1 ? g.xticks[1] - g.xticks[0] : 1);
    auto layout = canvas.make(label, style.tick_pt);
    const text::Size s = text::size_of(layout.get());
    const double top = p.y + p.h + TICK_LEN + TICK_PAD;
    canvas.show(layout.get(), x - s.width / 2, top, style.text);
    bottom_edge = std::max(bottom_edge, top + s.height);
  }
  if (!axes.x_label.empty()) {
    auto layout = canvas.make(axes.x_label, style.label_pt);
    const text::Size s = text::size_of(layout.get());
    canvas.show(layout.get(), p.x + (p.w - s.width) / 2, bottom_edge + LABEL_PAD * 0.5, style.text);
  }

  // Follows the leftmost tick label in the same way; the ticks therefore have to be drawn before
  // the vertical axis title.
  double left_edge = p.x;
  auto left_tick = [&](double y, const std::string& label, PangoAlignment align) {
    set_color(cr, style.frame);
    cairo_move_to(cr, p.x - TICK_LEN, y);
    cairo_line_to(cr, p.x, y);
    cairo_stroke(cr);
    auto layout = canvas.make(label, style.tick_pt, false, align);
    const text::Size s = text::size_of(layout.get());
    const double x = p.x - TICK_LEN - TICK_PAD - s.width;
    canvas.show(layout.get(), x, y - s.height / 2, style.text);
    left_edge = std::min(left_edge, x);
  };
  if (bars) {
    for (std::size_t i = 0; i < axes.bars.size(); ++i)
      left_tick(g.y.at(static_cast<double>(i)), axes.bars[i].label, PANGO_ALIGN_RIGHT);
  } else {
    const auto labels = value_labels(g.yticks);
    for (std::size_t i = 0; i < g.yticks.size(); ++i) left_tick(g.y.at(g.yticks[i]), labels[i], PANGO_ALIGN_RIGHT);
  }
  if (!axes.y_label.empty()) {
    auto layout = canvas.make(axes.y_label, style.label_pt);
    const text::Size s = text::size_of(layout.get());
    // The title is turned, so half its height is what it takes to the left and right of its
    // centre.
    canvas.show_vertical(layout.get(), left_edge - LABEL_PAD - s.height / 2, p.y + p.h / 2, style.text);
  }
  if (g.has_right) {
    const auto labels = value_labels(g.y2ticks);
    for (std::size_t i = 0; i < g.y2ticks.size(); ++i) {
      const double y = g.y2.at(g.y2ticks[i]);
      set_color(cr, style.frame);
      cairo_move_to(cr, p.x + p.w, y);
      cairo_line_to(cr, p.x + p.w + TICK_LEN, y);
      cairo_stroke(cr);
      auto layout = canvas.make(labels[i], style.tick_pt);
      const text::Size s = text::size_of(layout.get());
      canvas.show(layout.get(), p.x + p.w + TICK_LEN + TICK_PAD, y - s.height / 2, style.text);
    }
  }

  if (!axes.title.empty()) {
    auto layout = canvas.make(axes.title, style.title_pt, true);
    const text::Size s = text::size_of(layout.get());
    // The title stands above the plot rectangle, so the grid has to leave room there.
    canvas.show(layout.get(), p.x, p.y - TITLE_PAD - s.height, style.title);
  }
  cairo_restore(cr);
  if (axes.legend.show) draw_legend(canvas, axes, g);
}

}  // namespace

// Accepts exactly "#RRGGBB" in either case and throws std::invalid_argument for anything else,
// short forms included. In "#EAF4FB" the red pair EA is 14 * 16 + 10 = 234, which gives about
// 0.918.
Color hex_color(std::string_view hex, double alpha) {
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a colour: " + std::string(hex));
  };
  if (hex.size() != 7 || hex[0] != '#') throw std::invalid_argument("not a colour: " + std::string(hex));
  auto channel = [&](int i) { return (nibble(hex[i]) * 16 + nibble(hex[i + 1])) / 255.0; };
  return {channel(1), channel(3), channel(5), alpha};
}

// Divides the figure into cells, returned row by row from the top left; span() relies on that
// order.
std::vector<Rect> grid_cells(const Figure& figure, const GridSpec& grid) {
  const double W = figure.width_in * 72, H = figure.height_in * 72;
  auto sizes = [](double total, int n, std::vector<double> ratios, double space) {
    // A list of ratios of the wrong length is replaced by equal shares.
    if (ratios.size() != static_cast<std::size_t>(n)) ratios.assign(n, 1.0);
    const double sum = std::accumulate(ratios.begin(), ratios.end(), 0.0);
    // n cells of mean size m and n - 1 gaps of space × m fill the total.
    const double mean = total / (n + space * (n - 1));
    std::vector<double> out;
    for (double r : ratios) out.push_back(mean * n * r / sum);
    return std::make_pair(out, space * mean);
  };
  const auto [heights, hgap] = sizes((grid.top - grid.bottom) * H, grid.rows, grid.height_ratios, grid.hspace);
  const auto [widths, wgap] = sizes((grid.right - grid.left) * W, grid.cols, grid.width_ratios, grid.wspace);
  std::vector<Rect> cells;
  // Grid fractions are measured from the bottom of the figure and drawing from the top, hence the
  // flip: top 0.9 on a height of 720 points starts at 72.
  double y = (1 - grid.top) * H;
  for (int r = 0; r < grid.rows; ++r) {
    double x = grid.left * W;
    for (int c = 0; c < grid.cols; ++c) {
      cells.push_back({x, y, widths[c], heights[r]});
      x += widths[c] + wgap;
    }
    y += heights[r] + hgap;
  }
  return cells;
}

// Joins the cells from (r0, c0) to (r1, c1), both included, along with the gaps between them. cols
// must be the grid's own column count; an index past the end of cells throws std::out_of_range.
Rect span(const std::vector<Rect>& cells, int cols, int r0, int c0, int r1, int c1) {
  const Rect& a = cells.at(static_cast<std::size_t>(r0 * cols + c0));
  const Rect& b = cells.at(static_cast<std::size_t>(r1 * cols + c1));
  return {a.x, a.y, b.x + b.w - a.x, b.y + b.h - a.y};
}

// Returns the box around what was drawn, in points, for render_image() to crop to; it is all zeros
// when nothing was drawn. Free texts come after the panels and so lie over them.
Rect draw(cairo_t* cr, const Figure& figure) {
  auto pango = text::context_for(cr);
  Canvas canvas{cr, pango.get(), figure.style, {}};
  for (const Axes& axes : figure.axes) draw_axes(canvas, axes);
  for (const Text& t : figure.texts) {
    auto layout = canvas.make(t.text, t.size_pt, t.bold);
    const text::Size s = text::size_of(layout.get());
    // With anchor_bottom, y_pt is the lower edge of the text, so its measured height is taken off
    // first.
    canvas.show(layout.get(), t.x_pt, t.anchor_bottom ? t.y_pt - s.height : t.y_pt, t.color);
  }
  if (canvas.bounds.empty()) return {};
  return {canvas.bounds.x0, canvas.bounds.y0, canvas.bounds.x1 - canvas.bounds.x0, canvas.bounds.y1 - canvas.bounds.y0};
}

namespace {

// Cairo tells user data apart by the address of the key, so the content does not matter.
const cairo_user_data_key_t PIXELS_KEY{};

// A fresh 2700 x 1620 image is some 17 MB of new memory; touched page by page
// it costs more in page faults than the drawing itself. Backed by huge pages
// where the kernel offers them on request, it costs a few hundred faults.
text::SurfacePtr rgb_image(int width, int height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  constexpr std::size_t huge_page = std::size_t{1} << 21;
  // Rounded up to whole 2 MiB pages, because alloc_aligned() needs a size that the alignment
  // divides. 2700 by 1620 pixels take 17,496,000 bytes, which become nine pages.
  const std::size_t bytes = (static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) + huge_page - 1) /
                            huge_page * huge_page;
  void* pixels = platform::alloc_aligned(huge_page, bytes);
  // Without aligned memory Cairo allocates the pixels itself; only the speed differs.
  if (pixels == nullptr) return text::SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  advise_huge_pages(pixels, bytes);
  text::SurfacePtr image(cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels), CAIRO_FORMAT_RGB24,
                                                             width, height, stride));
  // Hands the pixels to the surface, which releases them through free_aligned() when it is
  // destroyed. If that fails the surface never takes them over, so they are freed here.
  if (cairo_surface_set_user_data(image.get(), &PIXELS_KEY, pixels, platform::free_aligned) != CAIRO_STATUS_SUCCESS)
    platform::free_aligned(pixels);  // the surface is in error already; check() reports it
  return image;
}

}  // namespace

// Returns the figure cropped to its drawn content plus pad_in inches on each side, but never
// beyond the figure itself. At 180 dpi a figure 15 inches wide is at most 2700 pixels wide.
text::SurfacePtr render_image(const Figure& figure, double dpi, double pad_in) {
  using text::SurfacePtr, text::CairoPtr;
  const int width = static_cast<int>(std::lround(figure.width_in * dpi));
  const int height = static_cast<int>(std::lround(figure.height_in * dpi));
  const double scale = dpi / 72.0;

  // Drawn once as a recording, so the crop is known before any pixel is set
  // and only the cropped image is rasterised.
  const cairo_rectangle_t extents{0, 0, static_cast<double>(width), static_cast<double>(height)};
  SurfacePtr recording(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents));
  text::check(recording.get(), "figure surface");
  Rect drawn;
  {
    CairoPtr cr(cairo_create(recording.get()));
    // Figures are laid out in points; this makes the recording's units pixels at the requested
    // resolution.
    cairo_scale(cr.get(), scale, scale);
    drawn = draw(cr.get(), figure);
    text::check(cr.get(), "figure drawing");
  }

  const double pad = pad_in * dpi;
  // The edges are rounded outwards so that no partly covered pixel is lost, and clamped to the
  // figure. The far edges start at least one pixel further on, so even an empty drawing gives a
  // valid image.
  const int x0 = std::clamp(static_cast<int>(std::floor(drawn.x * scale - pad)), 0, width - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor(drawn.y * scale - pad)), 0, height - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil((drawn.x + drawn.w) * scale + pad)), x0 + 1, width);
  const int y1 = std::clamp(static_cast<int>(std::ceil((drawn.y + drawn.h) * scale + pad)), y0 + 1, height);
  SurfacePtr image = rgb_image(x1 - x0, y1 - y0);
  text::check(image.get(), "figure surface");
  {
    CairoPtr cr(cairo_create(image.get()));
    // Memory from alloc_aligned() is not cleared, so the background has to be painted over the
    // whole image before the recording goes on top.
    set_color(cr.get(), figure.background);
    cairo_paint(cr.get());
    // The negative offset puts the crop's top left corner at the image's origin.
    cairo_set_source_surface(cr.get(), recording.get(), -x0, -y0);
    cairo_paint(cr.get());
    text::check(cr.get(), "figure drawing");
  }
  return image;
}

std::string render_png(const Figure& figure, double dpi, double pad_in) {
  return encode_png_rgb(render_image(figure, dpi, pad_in).get(), dpi);
}

// Formats in UTC with English month names, independent of the locale. 45000 seconds with "%H:%M"
// gives "12:30".
std::string format_time(double seconds, std::string_view format) {
  using namespace std::chrono;
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Ticks are computed in floating point and may fall just short of a whole second; the small
  // addition keeps 3599.9999999 from being shown as 00:59.
  const auto whole = static_cast<long long>(std::floor(seconds + 1e-6));
  const sys_days day_start = floor<days>(sys_seconds{std::chrono::seconds{whole}});
  const year_month_day ymd{day_start};
  const long long in_day = whole - duration_cast<std::chrono::seconds>(day_start.time_since_epoch()).count();
  char buffer[32];
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no letter after it and is copied as it stands.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'd': std::snprintf(buffer, sizeof buffer, "%02u", static_cast<unsigned>(ymd.day())); out += buffer; break;
      case 'm': std::snprintf(buffer, sizeof buffer, "%02u", static_cast<unsigned>(ymd.month())); out += buffer; break;
      case 'b': out += MONTHS[static_cast<unsigned>(ymd.month()) - 1]; break;
      case 'Y': std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(ymd.year())); out += buffer; break;
      case 'H': std::snprintf(buffer, sizeof buffer, "%02lld", in_day / 3600); out += buffer; break;
      case 'M': std::snprintf(buffer, sizeof buffer, "%02lld", in_day / 60 % 60); out += buffer; break;
      case '%': out += '%'; break;
      default: out += '%'; out += format[i]; break;
    }
  }
  return out;
}

// Returns the multiples of a round step that lie within lo..hi, or nothing for an empty, reversed
// or non-finite range. For 0..95 and at most 6 ticks the raw step is 19, the next round one is 20,
// and the ticks are 0, 20, 40, 60 and 80.
std::vector<double> nice_ticks(double lo, double hi, int max_ticks) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo) return {};
  max_ticks = std::max(max_ticks, 2);
  const double raw = (hi - lo) / (max_ticks - 1);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  // Used as it is only when rounding in the logarithm leaves every candidate below raw.
  double step = 10 * magnitude;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  std::vector<double> ticks;
  const double tolerance = step * 1e-9;
  // Each tick is multiplied out from k instead of added up, so rounding errors do not build up
  // along the axis.
  for (double k = std::ceil((lo - tolerance) / step); k * step <= hi + tolerance; k += 1) {
    const double v = k * step;
    // Turns a rounding remainder near zero, or a negative zero, into a plain 0.
    ticks.push_back(std::abs(v) < tolerance ? 0.0 : v);
  }
  return ticks;
}

}  // namespace rvlt::plot
