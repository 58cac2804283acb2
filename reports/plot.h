// reports/plot.h
//
// A small off-screen chart layer on Cairo and Pango: a figure of panels laid
// out on a grid, each panel with lines against value or time axes, dashed
// reference lines, fills above a level, horizontal bars with (multi-line)
// category labels, an optional second value axis on the right, a legend, and
// figure-level texts. A figure is a plain description; drawing it keeps all
// state in the call, so figures may be drawn on several threads at once.
//
// Coordinates of a figure are in points (1/72 in), origin at the top left.
// Time values are seconds since 1970-01-01 UTC.
#pragma once

#include <cairo.h>

#include "reports/cairo_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvlt::plot {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;
};

// "#RRGGBB" with an opacity. Throws std::invalid_argument for another form.
Color hex_color(std::string_view hex, double alpha = 1.0);

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Line {
  std::vector<double> x, y;
  Color color;
  double width_pt = 1.0;
  std::string label;  // empty: no legend entry
  bool right_axis = false;
};

// A horizontal line across the panel at value `y` of the left axis.
struct RefLine {
  double y = 0;
  Color color;
  double width_pt = 1.0;
  bool dashed = true;
  std::string label;
};

// Fills between `level` and the curve wherever the curve is at or above the
// level; the stretches end where the curve crosses the level.
struct LevelFill {
  std::vector<double> x, y;
  double level = 0;
  Color color;
};

// One horizontal bar from 0 to `value`; '\n' in the label breaks lines.
struct Bar {
  std::string label;
  double value = 0;
  Color color;
};

struct Legend {
  bool show = false;
  int columns = 1;
  double font_pt = 8.0;
  bool frame = false;
};

struct Axes {
  Rect cell;  // the grid cell; the plotting area may shrink to fit labels
  std::string title;
  bool x_is_time = false;
  std::string time_format;  // strftime-style (%d %b %m %Y %H %M %%); empty: automatic
  std::optional<std::pair<double, double>> x_limits;
  std::string x_label, y_label;
  std::vector<Line> lines;
  std::vector<RefLine> refs;
  std::vector<LevelFill> fills;
  std::vector<Bar> bars;  // first bar at the bottom
  bool grid_x = false, grid_y = false;
  double grid_alpha = 0.15;
  Legend legend;
  // Room left of and right of the cell that the axis labels may use; what
  // they need beyond it is taken from the plotting area.
  double room_left_pt = 1e9, room_right_pt = 1e9;
};

struct Text {
  std::string text;  // '\n' breaks lines
  double x_pt = 0, y_pt = 0;
  bool anchor_bottom = false;  // y is the text's top, or its bottom
  double size_pt = 10;
  bool bold = false;
  Color color;
};

struct Style {
  Color frame{0.84, 0.88, 0.91, 1};
  Color plot_background{1, 1, 1, 1};
  Color text{0.2, 0.25, 0.32, 1};
  Color title{0, 0, 0, 1};
  Color grid{0.4, 0.46, 0.55, 1};
  double title_pt = 12.0;
  double tick_pt = 9.0;
  double label_pt = 9.5;
};

struct Figure {
  double width_in = 6.4, height_in = 4.8;
  Color background{1, 1, 1, 1};
  Style style;
  std::vector<Axes> axes;
  std::vector<Text> texts;
};

// Grid cells in points, row-major. Fractions of the figure bound the grid;
// the gaps are fractions of the mean cell height and width.
struct GridSpec {
  int rows = 1, cols = 1;
  std::vector<double> height_ratios, width_ratios;  // empty: equal
  double hspace = 0.2, wspace = 0.2;
  double left = 0.1, right = 0.95, bottom = 0.1, top = 0.9;
};
std::vector<Rect> grid_cells(const Figure& figure, const GridSpec& grid);
// The cell spanning rows [r0, r1] and columns [c0, c1] of a grid.
Rect span(const std::vector<Rect>& cells, int cols, int r0, int c0, int r1, int c1);

// Draws the figure onto `cr` (user space in points) and returns the bounding
// box of everything drawn, background excepted.
Rect draw(cairo_t* cr, const Figure& figure);

// The figure as an opaque image at `dpi`, cropped to what was drawn plus
// `pad_in` inches on each side.
text::SurfacePtr render_image(const Figure& figure, double dpi, double pad_in = 0.1);

// The figure as a PNG image at `dpi`, cropped to what was drawn plus
// `pad_in` inches on each side. Throws std::runtime_error on a Cairo failure.
std::string render_png(const Figure& figure, double dpi, double pad_in = 0.1);

// Time-axis tick texts: %d %b %m %Y %H %M %% with English month names.
std::string format_time(double seconds, std::string_view format);

// Ticks of at most about `max_ticks` at 1, 2, 2.5 or 5 times a power of ten
// that lie within [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int max_ticks);

}  // namespace rvlt::plot
