/*
 * Turns one analysis result into a figure of five panels and gives it back as a Cairo image, as
 * PNG bytes or as a PNG file. The three entry points nest: the file writer calls the byte encoder,
 * which calls the image renderer, which has the figure built first. Building looks up the series
 * it needs before it lays out a panel, so a result with a missing or short series throws before
 * drawing starts. The figure is put together from local values, and nothing is kept between calls.
 */
#include "reports/dashboard.h"

#include <algorithm>
#include <filesystem>

#include "core/model/calibration.h"
#include "core/model/channels.h"
#include "core/model/errors.h"
#include "core/io/file_output.h"
#include "core/io/numbers.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "reports/plot.h"
#include "reports/png_writer.h"

namespace rvlt {
namespace {

using plot::hex_color;

constexpr double WIDTH_IN = 15.0, HEIGHT_IN = 9.0, DPI = 180.0;
// The default bands, not the asset's thresholds: figures of different assets
// read alike.
constexpr double ALERT_LEVEL = 100.0 * calibration::band_from("ALERT");
constexpr double CRITICAL_LEVEL = 100.0 * calibration::band_from("CRITICAL");

// The reference points into `result` and is good only while `result` lives. A series longer than
// the timestamps is accepted; scaled() later leaves out the surplus.
const Series& series_of(const AnalysisResult& result, const char* name) {
  const Series* series = result.series.find(name);
  if (!series) throw InputError(std::string("The result has no '") + name + "' series.");
  if (series->size() < result.timestamps.size())
    throw InputError(std::string("The result's '") + name + "' series is shorter than its timestamps.");
  return *series;
}

// Copies the first `n` values, so `series` must hold at least `n`; series_of() has checked that
// for the series passed here.
Series scaled(const Series& series, std::size_t n, double factor) {
  Series out(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(n));
  for (double& v : out) v *= factor;
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty: an empty one matches at each position and the
  // loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Both limits are inclusive and the higher one is tested first: with levels of 65 and 80, 80 is
// red, 70 amber and 64 cyan.
plot::Color bar_color(double percent) {
  if (percent >= CRITICAL_LEVEL) return hex_color(RED);
  if (percent >= ALERT_LEVEL) return hex_color(AMBER);
  return hex_color(CYAN);
}

// The grid's bottom row has two cells for channel panels, left of the drivers.
constexpr std::size_t channel_panel_count() {
  std::size_t n = 0;
  for (const ChannelChart& chart : CHANNEL_CHARTS) n += chart.panel.empty() ? 0 : 1;
  return n;
}
// The channel panels take cells[3] and cells[4]; a third would land on cells[5], which the drivers
// use.
static_assert(channel_panel_count() == 2, "the dashboard's grid has room for two channel panels");

plot::Figure dashboard_figure(const AnalysisResult& result) {
  const std::size_t n = result.timestamps.size();
  const Series& risk = series_of(result, "risk");
  const Series& anomaly = series_of(result, "anomaly");
  // The channel panels' lines, each series looked up before any is drawn.
  struct PanelLine {
    // Both pointers borrow, one from the channel table and one from the result, so a PanelLine
    // must not outlive the result.
    const Channel* channel;
    const Series* values;
  };
  struct ChannelPanel {
    std::string_view title;
    std::vector<PanelLine> lines;
  };
  std::vector<ChannelPanel> channel_panels;
  for (const ChannelChart& chart : CHANNEL_CHARTS) {
    if (chart.panel.empty()) continue;
    ChannelPanel& panel = channel_panels.emplace_back(ChannelPanel{chart.panel, {}});
    // The order of CHANNELS decides the axes: a panel's first matching channel gets the left axis,
    // the others the right one.
    for (const Channel& c : CHANNELS)
      if (c.chart == chart.id && !c.panel_label.empty())
        panel.lines.push_back({&c, &series_of(result, std::string(c.name).c_str())});
  }

  std::vector<double> t;
  t.reserve(n);
  for (Instant instant : _dates(result))
    t.push_back(static_cast<double>(instant.time_since_epoch().count()) / 1e6);

  plot::Figure figure;
  figure.width_in = WIDTH_IN;
  figure.height_in = HEIGHT_IN;
  figure.background = hex_color(LIGHT);
  figure.style.frame = hex_color("#D7E0E8");
  figure.style.title = hex_color(NAVY);
  figure.style.text = hex_color("#34465A");
  figure.style.grid = hex_color(GRAY);

  plot::GridSpec grid;
  grid.rows = 2;
  grid.cols = 3;
  grid.height_ratios = {1.05, 1.0};
  grid.hspace = 0.32;
  grid.wspace = 0.28;
  grid.left = 0.085;
  grid.right = 0.975;
  grid.top = 0.855;
  grid.bottom = 0.095;
  const auto cells = plot::grid_cells(figure, grid);
  // The space between two columns. Where two neighbours both need it, each gets half of it less
  // the margin: a gap of 60 leaves 24 to either side, so neither runs into the other.
  const double gap = cells[1].x - (cells[0].x + cells[0].w);
  const double margin = 6.0;  // kept clear between one panel's labels and the next panel
  // A right-hand value axis and the next panel's category labels share a gap.
  const double shared_left = gap * 0.5 - margin, shared_right = gap * 0.5 - margin;

  const plot::Legend legend_one_row{true, 4, 8.0, false};
  const plot::Legend legend_stacked{true, 1, 8.0, false};

  // Panel 1: risk trajectory.
  plot::Axes risk_panel;
  // Covers the first two cells of the top row, which leaves cells[2] to the failure modes.
  risk_panel.cell = plot::span(cells, 3, 0, 0, 0, 1);
  risk_panel.title = "Risk trajectory";
  risk_panel.x_is_time = true;
  risk_panel.time_format = "%d %b";
  risk_panel.y_label = "Risk / anomaly (%)";
  // Kept in a variable because the line and the shaded fill must follow the same values, on the
  // same percent scale as CRITICAL_LEVEL.
  const Series risk_pct = scaled(risk, n, 100.0);
  risk_panel.lines.push_back({t, risk_pct, hex_color(CYAN), 2.4, "Hybrid risk", false});
  risk_panel.lines.push_back({t, scaled(anomaly, n, 100.0), hex_color(GRAY, 0.8), 1.2, "PCA anomaly", false});
  risk_panel.refs.push_back({ALERT_LEVEL, hex_color(AMBER), 1.0, true, "Alert"});
  risk_panel.refs.push_back({CRITICAL_LEVEL, hex_color(RED), 1.0, true, "Critical"});
  risk_panel.fills.push_back({t, risk_pct, CRITICAL_LEVEL, hex_color(RED, 0.15)});
  risk_panel.grid_x = risk_panel.grid_y = true;
  risk_panel.legend = legend_one_row;
  risk_panel.room_left_pt = cells[0].x - margin;
  risk_panel.room_right_pt = gap - margin;

  // Panel 2: the six most probable modes, the most probable at the top.
  plot::Axes modes_panel;
  modes_panel.cell = cells[2];
  modes_panel.title = "Failure-mode screen";
  const std::size_t shown_modes = std::min<std::size_t>(6, result.failure_modes.size());
  // Bars are pushed in reverse, as the last one pushed comes out at the top: with six modes `i`
  // runs from 5 to 0. The test comes before the decrement, so the unsigned index stops at zero and
  // an empty list gives no bars. Nothing is sorted here; the order is the result's own.
  for (std::size_t i = shown_modes; i-- > 0;) {
    const FailureModeResult& mode = result.failure_modes[i];
    const double percent = mode.probability * 100.0;
    modes_panel.bars.push_back({replace_all(mode.mode, " / ", "\n"), percent, bar_color(percent)});
  }
  modes_panel.x_limits = std::pair{0.0, 100.0};
  modes_panel.x_label = "Probability (%)";
  modes_panel.grid_x = true;
  modes_panel.room_left_pt = gap - margin;
  modes_panel.room_right_pt = cells[2].x + cells[2].w;

  // Panels 3 and 4: the channel charts' series on twin value axes over time,
  // the first on the left.
  std::vector<plot::Axes> twin_panels;
  for (std::size_t k = 0; k < channel_panels.size(); ++k) {
    plot::Axes axes;
    axes.cell = cells[3 + k];
    axes.title = std::string(channel_panels[k].title);
    axes.x_is_time = true;
    for (const PanelLine& line : channel_panels[k].lines) {
      // Compares addresses, so `line` must stay a reference: a copy would never match the front
      // element, and each line would go to the right axis.
      const bool right = &line != &channel_panels[k].lines.front();
      axes.lines.push_back({t, scaled(*line.values, n, 1.0), hex_color(palette_hex(line.channel->chart_color)),
                            line.channel->panel_width, std::string(line.channel->panel_label), right});
    }
    axes.grid_x = axes.grid_y = true;
    axes.legend = legend_stacked;
    // The first panel has the figure's left edge beside it, while the second shares its gap with
    // the first one's right axis.
    axes.room_left_pt = k == 0 ? cells[3].x - margin : shared_left;
    axes.room_right_pt = shared_right;
    twin_panels.push_back(std::move(axes));
  }

  // Panel 5: the seven leading drivers, the largest at the top.
  plot::Axes drivers;
  drivers.cell = cells[5];
  drivers.title = "Latest anomaly drivers";
  const std::size_t shown_drivers = std::min<std::size_t>(7, result.top_drivers.size());
  for (std::size_t i = shown_drivers; i-- > 0;) {
    const auto& [feature, score] = result.top_drivers[i];
    drivers.bars.push_back({replace_all(feature, "_", " "), score, hex_color(CYAN)});
  }
  drivers.x_label = "Robust deviation score";
  drivers.grid_x = true;
  drivers.room_left_pt = shared_left;
  drivers.room_right_pt = cells[5].x + cells[5].w;

  figure.axes = {risk_panel, modes_panel};
  figure.axes.insert(figure.axes.end(), twin_panels.begin(), twin_panels.end());
  figure.axes.push_back(drivers);

  // The figure's size in points, 1080 by 648. The texts are placed by fractions of it: the title
  // starts about 59 points from the left, and the note at the foot sits near 635.
  const double W = WIDTH_IN * 72, H = HEIGHT_IN * 72;
  figure.texts.push_back({"Ravolith | Welvantis\n" + result.asset_name + " \u00b7 " + result.status + " \u00b7 risk " +
                              percent_text(result.latest_risk, 0),
                          0.055 * W, 0.018 * H, false, 17.0, true, hex_color(NAVY)});
  figure.texts.push_back({"Decision-support estimate. Validate against OEM limits, sensor quality and engineering "
                          "diagnostics.",
                          0.055 * W, 0.98 * H, true, 8.0, false, hex_color(GRAY)});
  return figure;
}

}  // namespace

std::vector<Instant> _dates(const AnalysisResult& result) {
  std::vector<Instant> out;
  out.reserve(result.timestamps.size());
  for (std::size_t i = 0; i < result.timestamps.size(); ++i) {
    const std::string& raw = result.timestamps[i];
    // The shared reader takes an empty text for a row count; a result's row
    // always has its time.
    if (trim_space(raw).empty()) throw InputError("Timestamp '" + raw + "' is not recognized.");
    out.push_back(_parse_timestamp(raw, i));
  }
  return out;
}

std::string create_dashboard(const AnalysisResult& result, const std::string& png_path) {
  // The PNG is complete before the file is touched, so a result that throws leaves an existing
  // file as it was.
  const std::string png = dashboard_png(result);
  write_file(png_path, png);
  return png_path;
}

std::string dashboard_png(const AnalysisResult& result) {
  // The image is a temporary that owns its surface; it lives until the encoder has returned, so
  // the raw pointer stays valid throughout.
  return encode_png_rgb(dashboard_image(result).get(), DPI);
}

text::SurfacePtr dashboard_image(const AnalysisResult& result) {
  return plot::render_image(dashboard_figure(result), DPI, 0.1);
}

}  // namespace rvlt
