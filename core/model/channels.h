// core/model/channels.h
//
// What a telemetry series is, in one table: its canonical name and unit, the
// header texts that name it, the values no pump reads, and what each part of
// the program does with it. The readers, the import, the derived series, the
// anomaly model, the pipeline, the preview, the demo, the dashboard figure and
// the page (its charts and its schema note) take their lists from here, so a
// new channel is one row.
//
// Every list below keeps the table's order unless a row gives its own place
// in that list; first-match searches (the aliases) and output columns depend
// on it. Everything here is constant and safe to read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/palette.h"

namespace rvlt {

// The direction in which a departure from the baseline is bad.
enum class BadWhen { High, Low, Either };

// What the Telemetry page's schema note says of a reading.
enum class Advice { Unlisted, Recommended, Optional };

// How the synthetic demo draws a reading from its noise n and the shapes d
// (degradation) and s (gas slug) of one row:
//   base + n + per_d·d + per_s·s + per_rise·max(s, 0) + per_dip·max(−s, 0),
// summed in that order, with n drawn at `sigma` (its magnitude when
// `absolute_noise`). A sigma of 0 leaves the reading out of the demo.
struct DemoDraw {
  double sigma = 0.0;
  bool absolute_noise = false;
  double base = 0.0;
  double per_d = 0.0;
  double per_s = 0.0;
  double per_rise = 0.0;
  double per_dip = 0.0;
};

struct Channel {
  std::string_view name;
  // A reading in the file, or a series derive_series computes from them
  // (these rows are in the order derive_series stores them).
  bool derived = false;
  std::string_view unit;  // the canonical unit as the user reads it; the name's suffix decides the conversions
  std::string_view label;  // as warnings name it
  // Header texts the canonical reader maps onto the name, space-separated,
  // after its own clean-up (lower case, blanks to underscores).
  std::string_view aliases;
  // Phrases the import's inspection matches against a header's words,
  // comma-separated; ":0.6" lowers the weight of a phrase that names a
  // quantity rather than a place.
  std::string_view synonyms;
  // The values a pump can read, in the canonical unit; infinite where open.
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  bool range_warning = false;  // the import's coverage warns outside [low, high]
  bool required = false;       // every failure mode needs it
  bool preview = false;        // shown in the history preview
  // The schema note lists the recommended readings, then the optional ones;
  // rows of one `advice_group` are named once, by that text, where the first
  // of them stands.
  Advice advice = Advice::Unlisted;
  std::string_view advice_group;
  // Places (1, 2, ...) in the ordered lists below; 0: not in that list.
  int exported = 0;  // the analysis CSV, after the risk columns
  int kpi = 0;       // the KPI strip, after risk and anomaly
  int model = 0;     // the anomaly model's features
  std::string_view kpi_label;
  BadWhen bad = BadWhen::Either;
  // The engineering chart (a CHANNEL_CHARTS id) that draws the series, with
  // the line's legend name, colour (a PALETTE name) and the factor its values
  // are drawn at; lines keep the table's order.
  std::string_view chart;
  std::string_view chart_name;
  std::string_view chart_color;
  double chart_scale = 1.0;
  // The legend label of the line in the dashboard panel of its chart (empty:
  // not drawn there) and its width in points. A panel has two value axes: its
  // first line in table order takes the left one, the others the right.
  std::string_view panel_label;
  double panel_width = 1.5;
  // The demo draws its readings in table order, each one's whole block of
  // noise before the next: a row moved or put in between changes every later
  // reading's values.
  DemoDraw demo{};
};

// The figures that draw channels over time, in the order they are shown: the
// page's engineering charts, by canvas id under their card's title, and for a
// chart with a panel title the dashboard's panel of the same series.
struct ChannelChart {
  std::string_view id;
  std::string_view title;
  std::string_view panel;
};

inline constexpr ChannelChart CHANNEL_CHARTS[] = {
    {"chart2", "Temperature and load", "Thermal and electrical load"},
    {"chart3", "Inflow and rate", "Inflow and production"},
};

inline constexpr std::string_view TIME_COLUMN = "timestamp";
inline constexpr std::string_view TIME_ALIASES = "date datetime time";

// A row names only what differs from the defaults; g++ 12 warns of every
// member a designated initializer leaves out, which here is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
inline constexpr Channel CHANNELS[] = {
    {.name = "motor_current_a", .unit = "A", .label = "Motor current",
     .aliases = "motor_amp motor_amps amps",
     .synonyms = "motor current, motor amps, motor amp, amps, amperage, vsdmotamps, drive current, "
                 "output current:0.9, average current:0.9, current:0.6",
     .required = true, .preview = true,
     .advice = Advice::Recommended, .demo = {.sigma = 1.4, .base = 82, .per_d = 18, .per_s = 4}},
    {.name = "motor_voltage_v", .unit = "V", .label = "Motor voltage",
     .aliases = "motor_voltage voltage",
     .synonyms = "motor voltage, voltage, vsdmotvolts, output voltage, volts",
     .advice = Advice::Recommended, .demo = {.sigma = 8, .base = 2180}},
    {.name = "motor_temp_c", .unit = "°C", .label = "Motor temperature",
     .aliases = "motor_temperature motor_temp",
     .synonyms = "motor temperature, motor temp, winding temperature, winding temp, motor winding temperature, "
                 "dhmotortemp, temperature:0.6",
     .low = -40.0, .high = 250.0, .range_warning = true, .required = true, .preview = true,
     .advice = Advice::Recommended,
     .exported = 1, .kpi = 2, .model = 2, .kpi_label = "Motor temperature (°C)", .bad = BadWhen::High,
     .chart = "chart2", .chart_name = "Temp °C", .chart_color = "RED",
     .panel_label = "Motor temp (°C)", .panel_width = 1.8,
     .demo = {.sigma = 0.9, .base = 91, .per_d = 38, .per_rise = 4}},
    {.name = "intake_temp_c", .unit = "°C", .label = "Intake temperature",
     .aliases = "intake_temperature intake_temp",
     .synonyms = "intake temperature, intake temp, pump intake temperature, fluid temperature, fluid temp, "
                 "dhintaketemp, thermocouple:0.6",
     .low = -40.0, .high = 250.0, .range_warning = true, .advice = Advice::Recommended, .bad = BadWhen::High,
     .demo = {.sigma = 0.5, .base = 71, .per_d = 4}},
    {.name = "intake_pressure_psi", .unit = "psi", .label = "Intake pressure",
     .aliases = "pip pump_intake_pressure",
     .synonyms = "intake pressure, pip, pump intake pressure, pump intake, dhintakepressure, suction pressure, "
                 "pressure:0.6",
     .low = 0.0, .high = 15000.0, .range_warning = true, .required = true, .preview = true,
     .advice = Advice::Recommended, .exported = 5, .model = 3, .bad = BadWhen::Low,
     .chart = "chart3", .chart_name = "Intake psi", .chart_color = "TEAL",
     .panel_label = "Intake pressure",
     .demo = {.sigma = 6, .base = 560, .per_d = -250, .per_s = 32}},
    {.name = "discharge_pressure_psi", .unit = "psi", .label = "Discharge pressure",
     .aliases = "pdp pump_discharge_pressure",
     .synonyms = "discharge pressure, pdp, pump discharge pressure, pump discharge, dhdischargepressure, "
                 "outlet pressure",
     .low = 0.0, .high = 15000.0, .range_warning = true, .required = true, .preview = true,
     .advice = Advice::Recommended, .demo = {.sigma = 13, .base = 2280, .per_d = -210, .per_s = 45}},
    {.name = "vibration_g", .unit = "g", .label = "Vibration",
     .aliases = "vibration motor_vibration",
     .synonyms = "vibration, motor vibration, vib, accelerometer, dhvibration, rms:0.6",
     .low = 0.0, .high = 20.0, .required = true, .preview = true,
     .advice = Advice::Recommended,
     .exported = 2, .kpi = 4, .model = 5, .kpi_label = "Vibration (g)", .bad = BadWhen::High,
     .demo = {.sigma = 0.012, .absolute_noise = true, .base = 0.08, .per_d = 0.3}},
    {.name = "frequency_hz", .unit = "Hz", .label = "Drive frequency",
     .aliases = "frequency hz",
     .synonyms = "frequency, freq, drive frequency, vsd frequency, vfd frequency, output frequency, vsdfreqout, hz",
     .low = 0.0, .high = 90.0, .range_warning = true, .required = true,
     .advice = Advice::Recommended, .demo = {.sigma = 0.08, .base = 56}},
    {.name = "liquid_rate_bpd", .unit = "bpd", .label = "Liquid rate",
     .aliases = "flow rate liquid_rate",
     .synonyms = "liquid rate, flow rate, volume flow rate, bfpd, blpd, fluid rate, gross rate, liquid:0.8, "
                 "flow:0.8, rate:0.6, liqrate",
     .low = 0.0, .required = true, .preview = true, .advice = Advice::Recommended, .exported = 4, .model = 6,
     .chart = "chart3", .chart_name = "Rate / 5", .chart_color = "CYAN", .chart_scale = 1.0 / 5.0,
     .panel_label = "Liquid rate",
     .demo = {.sigma = 45, .base = 4100, .per_d = -1550, .per_s = 180}},
    {.name = "gas_volume_fraction_pct", .unit = "%", .label = "Gas volume fraction",
     .aliases = "gvf gas_fraction",
     .synonyms = "gvf, gas fraction, gas volume fraction, gas void fraction",
     .preview = true, .advice = Advice::Optional, .model = 7, .bad = BadWhen::High,
     .demo = {.sigma = 0.6, .base = 7, .per_d = 24, .per_dip = 5}},
    {.name = "sand_ppm", .unit = "ppm", .label = "Sand",
     .aliases = "sand",
     .synonyms = "sand, solids, sand concentration",
     .advice = Advice::Optional, .model = 8, .bad = BadWhen::High,
     .demo = {.sigma = 5, .absolute_noise = true, .base = 18, .per_d = 75}},
    {.name = "current_leakage_ma", .unit = "mA", .label = "Current leakage",
     .aliases = "leakage_current",
     .synonyms = "leakage current, current leakage, leakage, insulation current, ground current",
     .advice = Advice::Optional, .model = 9, .bad = BadWhen::High,
     .demo = {.sigma = 0.25, .absolute_noise = true, .base = 1.4, .per_d = 3.0}},
    {.name = "phase_a_current_a", .unit = "A", .label = "Phase A current",
     .synonyms = "phase a current, ia, current phase a",
     .advice = Advice::Optional, .advice_group = "phase A/B/C current/voltage"},
    {.name = "phase_b_current_a", .unit = "A", .label = "Phase B current",
     .synonyms = "phase b current, ib, current phase b",
     .advice = Advice::Optional, .advice_group = "phase A/B/C current/voltage"},
    {.name = "phase_c_current_a", .unit = "A", .label = "Phase C current",
     .synonyms = "phase c current, ic, current phase c",
     .advice = Advice::Optional, .advice_group = "phase A/B/C current/voltage"},
    {.name = "phase_a_voltage_v", .unit = "V", .label = "Phase A voltage",
     .synonyms = "phase a voltage, voltage phase a",
     .advice = Advice::Optional, .advice_group = "phase A/B/C current/voltage"},
    {.name = "phase_b_voltage_v", .unit = "V", .label = "Phase B voltage",
     .synonyms = "phase b voltage, voltage phase b",
     .advice = Advice::Optional, .advice_group = "phase A/B/C current/voltage"},
    {.name = "phase_c_voltage_v", .unit = "V", .label = "Phase C voltage",
     .synonyms = "phase c voltage, voltage phase c",
     .advice = Advice::Optional, .advice_group = "phase A/B/C current/voltage"},

    // Derived series, in the order derive_series stores them.
    {.name = "delta_pressure_psi", .derived = true, .unit = "psi", .label = "Differential pressure",
     .exported = 6, .kpi = 5, .model = 4, .kpi_label = "Differential pressure (psi)"},
    {.name = "hydraulic_hp", .derived = true, .unit = "hp", .label = "Hydraulic power", .bad = BadWhen::Low},
    {.name = "estimated_shaft_hp", .derived = true, .unit = "hp", .label = "Shaft power"},
    {.name = "efficiency_proxy_pct", .derived = true, .unit = "%", .label = "Efficiency proxy",
     .exported = 7, .kpi = 7, .model = 10, .kpi_label = "Efficiency proxy (%)", .bad = BadWhen::Low},
    {.name = "motor_load_pct", .derived = true, .unit = "%", .label = "Motor load",
     .exported = 3, .kpi = 1, .model = 1, .kpi_label = "Motor load (%)",
     .chart = "chart2", .chart_name = "Load %", .chart_color = "CYAN",
     .panel_label = "Load (%)"},
    {.name = "total_head_ft", .derived = true, .unit = "ft", .label = "Total head", .bad = BadWhen::Low},
    {.name = "head_per_stage_ft", .derived = true, .unit = "ft", .label = "Head per stage", .bad = BadWhen::Low},
    {.name = "normalized_head_ft", .derived = true, .unit = "ft", .label = "Normalized head",
     .kpi = 6, .model = 11, .kpi_label = "Normalized head (ft @ 60 Hz)", .bad = BadWhen::Low},
    {.name = "normalized_rate_bpd", .derived = true, .unit = "bpd", .label = "Normalized rate"},
    {.name = "cooling_velocity_ft_s", .derived = true, .unit = "ft/s", .label = "Cooling velocity",
     .kpi = 8, .model = 12, .kpi_label = "Cooling velocity (ft/s)", .bad = BadWhen::Low},
    {.name = "thermal_margin_c", .derived = true, .unit = "°C", .label = "Thermal margin",
     .kpi = 3, .kpi_label = "Thermal margin (°C)", .bad = BadWhen::Low},
    {.name = "current_imbalance_pct", .derived = true, .unit = "%", .label = "Current imbalance",
     .kpi = 9, .model = 16, .kpi_label = "Current imbalance (%)", .bad = BadWhen::High},
    {.name = "voltage_imbalance_pct", .derived = true, .unit = "%", .label = "Voltage imbalance",
     .kpi = 10, .model = 17, .kpi_label = "Voltage imbalance (%)", .bad = BadWhen::High},
    {.name = "current_cv_pct", .derived = true, .unit = "%", .label = "Current variability",
     .model = 13, .bad = BadWhen::High},
    {.name = "pressure_cv_pct", .derived = true, .unit = "%", .label = "Pressure variability",
     .model = 14, .bad = BadWhen::High},
    {.name = "flow_cv_pct", .derived = true, .unit = "%", .label = "Flow variability",
     .model = 15, .bad = BadWhen::High},
};
// clang-format on
#pragma GCC diagnostic pop

namespace channel_detail {

constexpr std::size_t count_rows(auto keep) {
  std::size_t n = 0;
  for (const Channel& c : CHANNELS) n += keep(c) ? 1 : 0;
  return n;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(auto keep) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  for (const Channel& c : CHANNELS)
    if (keep(c)) out[i++] = c.name;
  return out;
}

// The rows with a place in one list, by place; places must run 1..N unbroken.
template <std::size_t N>
constexpr std::array<std::string_view, N> names_by_place(int Channel::*place) {
  std::array<std::string_view, N> out{};
  for (std::size_t p = 1; p <= N; ++p) {
    std::size_t found = 0;
    for (const Channel& c : CHANNELS)
      if (c.*place == static_cast<int>(p)) out[p - 1] = c.name, ++found;
    if (found != 1) throw "each place in an ordered channel list is taken by exactly one row";
  }
  return out;
}

constexpr std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) ++n;
  return n;
}

// Calls take(word) for each space-separated word of `text`, in order.
constexpr void for_each_word(std::string_view text, auto take) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) take(text.substr(start, end - start));
    start = end + 1;
  }
}

inline constexpr auto is_reading = [](const Channel& c) { return !c.derived; };
inline constexpr auto is_derived = [](const Channel& c) { return c.derived; };
inline constexpr auto is_required = [](const Channel& c) { return c.required; };
inline constexpr auto is_preview = [](const Channel& c) { return c.preview; };
inline constexpr auto has_place = [](int Channel::*place) {
  return [place](const Channel& c) { return c.*place != 0; };
};

constexpr std::size_t alias_count() {
  std::size_t n = count_words(TIME_ALIASES);
  for (const Channel& c : CHANNELS)
    if (!c.derived) n += count_words(c.aliases);
  return n;
}

constexpr auto build_aliases() {
  std::array<std::pair<std::string_view, std::string_view>, alias_count()> out{};
  std::size_t i = 0;
  for_each_word(TIME_ALIASES, [&](std::string_view w) { out[i++] = {w, TIME_COLUMN}; });
  for (const Channel& c : CHANNELS)
    if (!c.derived) for_each_word(c.aliases, [&](std::string_view w) { out[i++] = {w, c.name}; });
  return out;
}

constexpr auto build_columns() {
  std::array<std::string_view, 1 + count_rows(is_reading)> out{};
  out[0] = TIME_COLUMN;
  std::size_t i = 1;
  for (const Channel& c : CHANNELS)
    if (!c.derived) out[i++] = c.name;
  return out;
}

// The result carries only the exported series, so a chart or a dashboard
// panel can draw only those; a chart row names a chart that is shown and a
// palette colour (a panel line is one of its chart's lines), and only
// readings are drawn by the demo.
constexpr bool rows_are_drawable() {
  for (const Channel& c : CHANNELS) {
    if (c.derived && c.demo.sigma != 0.0) return false;
    if (c.chart.empty()) {
      if (!c.panel_label.empty()) return false;
      continue;
    }
    if (c.exported == 0 || find_palette_color(c.chart_color) == nullptr) return false;
    if (std::none_of(std::begin(CHANNEL_CHARTS), std::end(CHANNEL_CHARTS),
                     [&c](const ChannelChart& chart) { return chart.id == c.chart; }))
      return false;
  }
  return true;
}
static_assert(rows_are_drawable(), "a charted row must be exported and name a chart in CHANNEL_CHARTS "
                                   "and a PALETTE colour; "
                                   "a derived row has no demo draw");

}  // namespace channel_detail

// The columns of a canonical telemetry file: the time column, then every
// reading in table order.
inline constexpr auto CANONICAL_COLUMNS = channel_detail::build_columns();

// Header text to canonical name, the time column's first; the reader takes
// the first match.
inline constexpr auto ALIASES = channel_detail::build_aliases();

// The channels the analysis needs for every failure mode: data quality counts
// them, and the import and the fleet report the ones a file lacks.
inline constexpr auto REQUIRED_CHANNELS =
    channel_detail::names_of<channel_detail::count_rows(channel_detail::is_required)>(channel_detail::is_required);

// The readings the history preview shows.
inline constexpr auto PREVIEW_CHANNELS =
    channel_detail::names_of<channel_detail::count_rows(channel_detail::is_preview)>(channel_detail::is_preview);

// The series derive_series adds, in the order it stores them.
inline constexpr auto DERIVED_SERIES =
    channel_detail::names_of<channel_detail::count_rows(channel_detail::is_derived)>(channel_detail::is_derived);

// SeriesMap series the analysis CSV writes after risk, anomaly and
// engineering_risk.
inline constexpr auto EXPORTED_SERIES = channel_detail::names_by_place<channel_detail::count_rows(
    channel_detail::has_place(&Channel::exported))>(&Channel::exported);

// SeriesMap series whose latest values the KPI strip shows, in its order.
inline constexpr auto KPI_SERIES = channel_detail::names_by_place<channel_detail::count_rows(
    channel_detail::has_place(&Channel::kpi))>(&Channel::kpi);

// The anomaly model's features.
inline constexpr auto MODEL_FEATURES = channel_detail::names_by_place<channel_detail::count_rows(
    channel_detail::has_place(&Channel::model))>(&Channel::model);

// The row of a name; nullptr for a name the table lacks.
constexpr const Channel* find_channel(std::string_view name) {
  for (const Channel& c : CHANNELS)
    if (c.name == name) return &c;
  return nullptr;
}

// One of the inspection's phrases for a reading, in table order.
struct ChannelSynonym {
  std::string_view channel;
  std::string_view phrase;  // lower-case words
  double weight;
};

// Every reading's synonyms, row by row and in each row's order; the
// inspection keeps the first of equal scores, so the order counts.
std::vector<ChannelSynonym> channel_synonyms();

}  // namespace rvlt
