// core/analysis/alarms.cpp
#include "core/analysis/alarms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/analysis/anomaly_model.h"
#include "core/analysis/derived_series.h"
#include "core/analysis/failure_modes.h"
#include "core/analysis/pipeline.h"
#include "core/analysis/primitives.h"
#include "core/model/calibration.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {
namespace {

// Which way a channel's deviation is bad: a hotter motor or a stronger
// vibration, a lower intake pressure, a rate or a current either way.
enum class Side { High, Low, Both };

struct ChannelSide {
  std::string_view name;
  Side side;
};

constexpr std::array<ChannelSide, 11> CHANNEL_SIDES = {{
    {"motor_temp_c", Side::High},
    {"vibration_g", Side::High},
    {"intake_pressure_psi", Side::Low},
    {"discharge_pressure_psi", Side::Both},
    {"liquid_rate_bpd", Side::Both},
    {"motor_current_a", Side::Both},
    {"motor_voltage_v", Side::Both},
    {"frequency_hz", Side::Both},
    {"gas_volume_fraction_pct", Side::High},
    {"sand_ppm", Side::High},
    {"current_leakage_ma", Side::High},
}};

// Any other channel (one kept from a field export under its own name) is
// judged both ways: nothing says which way is bad.
Side side_of(std::string_view name) {
  for (const ChannelSide& c : CHANNEL_SIDES)
    if (c.name == name) return c.side;
  return Side::Both;
}

// Derived KPIs that say something the channels alone do not, each only when
// the channels it is made of were measured (a missing channel reads as a
// constant and would only repeat the other).
struct DerivedKpi {
  std::string_view name;
  Side side;
  std::array<std::string_view, 2> needs;
};

constexpr std::array<DerivedKpi, 2> DERIVED_KPIS = {{
    {"delta_pressure_psi", Side::Both, {"intake_pressure_psi", "discharge_pressure_psi"}},
    {"efficiency_proxy_pct", Side::Low, {"motor_current_a", "liquid_rate_bpd"}},
}};

constexpr std::string_view ANOMALY_STATISTIC = "anomaly_score";

// One smoothing of a statistic, measured against the same smoothing of its
// baseline rows.
struct Track {
  double weight = 1.0;
  double smoothed = 0.0;
  double centre = 0.0;
  double spread = 1.0;
};

// One statistic: a slower track that raises alarms and a quicker one that
// clears them, so an episode ends soon after the process returns rather
// than when the slow mean has forgotten the fault.
struct Statistic {
  std::string name;
  bool channel = true;  // a channel or KPI, which may lead an episode
  Side side = Side::Both;
  const Series* values = nullptr;  // rows of the slice
  double deadband = 0.0;
  Track raise, clear;

  double deviation(const Track& t) const {
    const double d = t.smoothed - t.centre;
    const double signed_d = side == Side::High ? d : side == Side::Low ? -d : std::abs(d);
    const double beyond = signed_d - deadband;
    if (!(beyond > 0.0)) return 0.0;
    return beyond / t.spread;
  }
};

Statistic statistic(std::string name, Side side, const Series* values) {
  Statistic s;
  s.channel = name != ANOMALY_STATISTIC;
  s.name = std::move(name);
  s.side = side;
  s.values = values;
  return s;
}

double ewma(double previous, double value, double weight) {
  return std::isfinite(value) ? previous + weight * (value - previous) : previous;
}

struct Spread {
  double centre = 0.0;
  double spread = 0.0;
};

// Median and MAD-based spread of the values (reordered), the standard
// deviation where the MAD is zero (a quantised reading that mostly repeats).
Spread spread_of(std::vector<double>& values, std::vector<double>& scratch) {
  if (values.empty()) return {};
  double mean = 0.0;
  for (double x : values) mean += x;
  mean /= static_cast<double>(values.size());
  double squares = 0.0;
  for (double x : values) squares += (x - mean) * (x - mean);
  const double std_dev = std::sqrt(squares / static_cast<double>(values.size()));
  Spread out;
  out.centre = median_in_place(values, scratch);
  for (double& x : values) x = std::abs(x - out.centre);
  const double mad = median_in_place(values, scratch);
  out.spread = mad > 1e-12 ? calibration::MAD_TO_SIGMA * mad : std_dev;
  return out;
}

// A baseline longer than this is measured on evenly spaced rows of it: its
// medians and spreads are as good from 65,536 rows (the smoothed rows are
// alike from row to row anyway), and a year of minute rows would otherwise
// cost a large share of the analysis in sorting alone.
constexpr std::size_t kMaxFitRows = 65'536;

// Median and robust spread of a statistic's smoothed baseline rows; the
// smoothing starts from the baseline median of the readings, so its first
// rows carry no transient from a lone first reading.
void fit(Statistic& s, std::size_t b, const AlarmParameters& p) {
  const Series& v = *s.values;
  const std::size_t stride = (b + kMaxFitRows - 1) / kMaxFitRows;
  std::vector<double> present, scratch;
  present.reserve(std::min(b, kMaxFitRows));
  for (std::size_t i = 0; i < b; i += stride)
    if (std::isfinite(v[i])) present.push_back(v[i]);
  const double start = present.empty() ? 0.0 : median_in_place(present, scratch);
  s.deadband = p.deadband_spreads * spread_of(present, scratch).spread;
  std::vector<double> smooth;
  smooth.reserve(std::min(b, kMaxFitRows));
  for (Track* t : {&s.raise, &s.clear}) {
    smooth.clear();
    double level = start;
    for (std::size_t i = 0; i < b; ++i) {
      level = ewma(level, v[i], t->weight);
      if (i % stride == 0) smooth.push_back(level);
    }
    const Spread spread = spread_of(smooth, scratch);
    t->centre = spread.centre;
    t->spread = std::max(spread.spread, 1e-9);
    t->smoothed = start;
  }
}

// Readings carried forward over gaps, as they were known at each row; the
// rows before a channel's first reading take that reading, which lies in
// the baseline.
Series carried_forward(const Series& values, std::size_t from) {
  Series out(values.begin() + static_cast<std::ptrdiff_t>(from), values.end());
  double last = std::nan("");
  for (double& v : out) {
    if (std::isfinite(v))
      last = v;
    else
      v = last;
  }
  const auto first = std::find_if(out.begin(), out.end(), [](double v) { return std::isfinite(v); });
  if (first != out.end()) std::fill(out.begin(), first, *first);
  return out;
}

bool any_finite(const Series& values, std::size_t from, std::size_t to) {
  return std::any_of(values.begin() + static_cast<std::ptrdiff_t>(from),
                     values.begin() + static_cast<std::ptrdiff_t>(to), [](double v) { return std::isfinite(v); });
}

std::string band_of(double risk) {
  for (const calibration::RiskBand& band : calibration::RISK_BANDS)
    if (risk >= band.from) return std::string(band.status);
  return "NORMAL";
}

double median_step_seconds(const std::vector<Instant>& t, std::size_t from, std::size_t to) {
  std::vector<double> steps;
  for (std::size_t i = from + 1; i < to; ++i)
    steps.push_back(std::chrono::duration<double>(t[i] - t[i - 1]).count());
  if (steps.empty()) return 0.0;
  std::vector<double> scratch;
  return median_in_place(steps, scratch);
}

}  // namespace

AlarmRows alarm_rows(const TelemetryHistory& history, const AlarmBaseline& baseline) {
  const std::vector<Instant>& t = history.timestamps;
  const std::size_t n = t.size();
  if (n < calibration::MIN_HISTORY_ROWS) throw ValueError(calibration::too_few_rows_message(false));
  AlarmRows rows;
  if (baseline.pinned) {
    const auto [from, to] = *baseline.pinned;
    const std::string period = "The alarm baseline period (" + iso_text(from) + " to " + iso_text(to) + ")";
    if (to < t.front() || from > t.back())
      throw ValueError(period + " lies outside the history (" + iso_text(t.front()) + " to " + iso_text(t.back()) +
                       ").");
    rows.first = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), from) - t.begin());
    rows.baseline_end = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), to) - t.begin());
    rows.baseline_end = std::max(rows.baseline_end, rows.first);
    if (rows.baseline_end - rows.first < calibration::MIN_HISTORY_ROWS)
      throw ValueError(period + " holds " + std::to_string(rows.baseline_end - rows.first) +
                       " rows of the history; it needs at least " + std::to_string(calibration::MIN_HISTORY_ROWS) +
                       ".");
  } else {
    rows.baseline_end = _baseline_length(n, baseline.share);
  }
  if (rows.baseline_end - rows.first < calibration::MIN_HISTORY_ROWS)
    throw ValueError("The alarm baseline holds fewer than " + std::to_string(calibration::MIN_HISTORY_ROWS) +
                     " rows.");
  return rows;
}

std::vector<bool> alarm_row_flags(const std::vector<AlarmEpisode>& episodes, std::size_t n, const std::string& source) {
  std::vector<bool> flags(n, false);
  for (const AlarmEpisode& e : episodes) {
    if (e.source != source) continue;
    const std::size_t end = std::min(n, e.end_row.value_or(n));
    for (std::size_t i = e.start_row; i < end; ++i) flags[i] = true;
  }
  return flags;
}

namespace {

// The episodes of rows [first, n) of `timestamps`, the first b of them the
// baseline the statistics were fitted on; statistics, risk and mode scores
// are indexed from `first`. Mode scores may be absent.
void run_episodes(const std::vector<Instant>& timestamps, std::size_t first, std::size_t b,
                  std::vector<Statistic>& stats, const Series& risk, const OrderedMap<Series>* modes,
                  const AlarmParameters& p, AlarmResult& result) {
  const std::size_t m = timestamps.size() - first;
  const double step = median_step_seconds(timestamps, first, first + b);
  const auto at = [&](std::size_t i) { return timestamps[first + i]; };

  enum class State { Idle, Active, Quiet };
  State state = State::Idle;
  std::size_t on_streak = 0, quiet = 0, quiet_start = 0;
  AlarmEpisode open;
  const std::size_t merge_rows = std::max(p.merge_gap_rows, p.off_hold_rows);

  const auto close = [&](std::size_t end, std::size_t cleared, bool settled) {
    open.end_row = first + end;
    open.cleared_row = first + cleared;
    open.end_time = end < m ? at(end) : at(m - 1);
    open.rows = end - (open.start_row - first);
    open.settled = settled;
    result.episodes.push_back(open);
    state = State::Idle;
    on_streak = 0;
    quiet = 0;
  };

  for (std::size_t i = 0; i < m; ++i) {
    // The leading channel is the channel (or KPI) deviating most; the
    // anomaly score, which is made of them all, leads none.
    double index = 0.0, clear_index = 0.0, leading = -1.0;
    std::size_t leader = 0;
    for (std::size_t k = 0; k < stats.size(); ++k) {
      Statistic& s = stats[k];
      if (i < b) continue;
      s.raise.smoothed = ewma(s.raise.smoothed, (*s.values)[i], s.raise.weight);
      s.clear.smoothed = ewma(s.clear.smoothed, (*s.values)[i], s.clear.weight);
      const double d = s.deviation(s.raise);
      index = std::max(index, d);
      if (state == State::Active) clear_index = std::max(clear_index, s.deviation(s.clear));
      if (d > leading && s.channel) {
        leading = d;
        leader = k;
      }
    }
    result.index[first + i] = index;
    if (i < b) continue;

    // A gap in the data is an episode of its own, raised when the next row
    // arrives; the score episodes run on across it.
    if (step > 0.0 && i > 0 &&
        std::chrono::duration<double>(at(i) - at(i - 1)).count() > p.no_data_gap_factor * step) {
      AlarmEpisode gap;
      gap.source = "no_data";
      gap.start_row = gap.raised_row = first + i;
      gap.end_row = gap.cleared_row = first + i;
      gap.start_time = at(i - 1) + std::chrono::duration_cast<Instant::duration>(
                                       std::chrono::duration<double>(p.no_data_gap_factor * step));
      gap.end_time = at(i);
      gap.peak_row = first + i - 1;
      gap.peak_time = at(i - 1);
      gap.peak_risk = risk[i - 1];
      gap.severity = band_of(risk[i - 1]);
      result.episodes.push_back(gap);
    }

    on_streak = index >= p.on_level ? on_streak + 1 : 0;
    if (state == State::Idle) {
      if (on_streak >= p.on_hold_rows) {
        open = AlarmEpisode{};
        open.source = "score";
        open.start_row = first + i + 1 - std::min(on_streak, i + 1);
        open.raised_row = first + i;
        open.start_time = at(open.start_row - first);
        open.peak_value = -1.0;
        state = State::Active;
        quiet = 0;
      }
    } else if (state == State::Quiet && on_streak >= p.on_hold_rows) {
      state = State::Active;  // raised again before the gap passed: the same episode
      quiet = 0;
    }
    if (state == State::Idle) continue;

    if (index > open.peak_value) {
      open.peak_value = index;
      open.peak_row = first + i;
      open.peak_time = at(i);
      open.peak_risk = risk[i];
      open.severity = band_of(risk[i]);
      open.leading_channel = leading >= 0.0 ? stats[leader].name : "";
      open.leading_mode.clear();
      open.leading_mode_probability = 0.0;
      if (modes != nullptr)
        for (const auto& [mode, scores] : *modes)
        if (scores[i] > open.leading_mode_probability || open.leading_mode.empty()) {
          open.leading_mode = mode;
          open.leading_mode_probability = scores[i];
        }
    }

    const std::size_t start = open.start_row - first;
    if (state == State::Active) {
      if (clear_index >= p.off_level) {
        quiet = 0;
      } else {
        if (quiet == 0) quiet_start = i;
        ++quiet;
      }
      if (i + 1 - start >= p.settle_rows) {
        // Settled at a new level: what it is now is what later rows are
        // measured from.
        for (Statistic& s : stats) {
          s.raise.centre = s.raise.smoothed;
          s.clear.centre = s.clear.smoothed;
        }
        close(i + 1, i, true);
        continue;
      }
      if (quiet >= p.off_hold_rows && i + 1 >= start + p.min_episode_rows) state = State::Quiet;
    }
    if (state == State::Quiet && i + 1 - quiet_start >= merge_rows && i + 1 >= start + p.min_episode_rows)
      close(std::max(quiet_start, start + p.min_episode_rows), i, false);
  }
  if (state != State::Idle) {
    open.rows = m - (open.start_row - first);
    result.episodes.push_back(open);
  }
  std::stable_sort(result.episodes.begin(), result.episodes.end(),
                   [](const AlarmEpisode& a, const AlarmEpisode& c) { return a.start_row < c.start_row; });
}

}  // namespace

AlarmResult detect_alarms(const TelemetryHistory& history, const AlarmBaseline& baseline,
                          const AlarmParameters& p, const AssetConfig& asset, const Thresholds& limits) {
  AlarmResult result;
  result.rows = alarm_rows(history, baseline);
  const std::size_t n = history.timestamps.size();
  const std::size_t first = result.rows.first;
  const std::size_t b = result.rows.baseline_end - first;
  const std::size_t m = n - first;
  result.index.assign(n, 0.0);

  // The history from the baseline's start, every gap carried forward, so
  // no row's value depends on a later one. A channel never read over the
  // baseline has nothing to be measured against and is left out.
  TelemetryHistory slice;
  slice.timestamps.assign(history.timestamps.begin() + static_cast<std::ptrdiff_t>(first), history.timestamps.end());
  slice.source = history.source;
  for (const auto& [name, values] : history.data)
    if (values.size() == n && any_finite(values, first, first + b))
      slice.data.items.emplace_back(name, carried_forward(values, first));

  // The derived series and the screens from the slice, the anomaly model
  // fitted on the baseline rows alone; the fused risk leaves out the run-age
  // term, which needs the whole record's length.
  SeriesMap series = derive_series(slice, asset);
  AnomalyOutput anomaly = _pca_anomaly(series, b);
  _nan_as_highest_score(anomaly.anomaly);
  OrderedMap<Series> modes = _failure_mode_scores(series, asset, limits);
  const Series engineering = _engineering_risk(modes, m);

  // The fused risk row by row, leaving out the run-age term (which needs the
  // whole record's length), smoothed as the statistics are.
  Series risk(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double fused = _clip01(calibration::RISK_WEIGHT_ANOMALY * anomaly.anomaly[i] +
                                 calibration::RISK_WEIGHT_ENGINEERING * engineering[i]);
    risk[i] = i == 0 ? fused : ewma(risk[i - 1], fused, p.smoothing_weight);
  }
  std::vector<Statistic> stats;
  for (const auto& [name, values] : slice.data) {
    const Series* filled = series.find(name);
    if (filled != nullptr) stats.push_back(statistic(name, side_of(name), filled));
  }
  for (const DerivedKpi& kpi : DERIVED_KPIS) {
    const Series* values = series.find(kpi.name);
    if (values != nullptr && slice.data.contains(kpi.needs[0]) && slice.data.contains(kpi.needs[1]))
      stats.push_back(statistic(std::string(kpi.name), kpi.side, values));
  }
  if (p.use_anomaly_score) stats.push_back(statistic(std::string(ANOMALY_STATISTIC), Side::High, &anomaly.anomaly));
  for (Statistic& s : stats) {
    s.raise.weight = p.smoothing_weight;
    s.clear.weight = p.clear_smoothing_weight;
    fit(s, b, p);
  }

  run_episodes(history.timestamps, first, b, stats, risk, &modes, p, result);
  return result;
}

std::optional<AlarmBaseline> pinned_alarm_baseline(const AssetConfig& asset) {
  if (!asset.alarm_baseline_start || !asset.alarm_baseline_end) return std::nullopt;
  AlarmBaseline baseline;
  baseline.pinned = std::make_pair(*asset.alarm_baseline_start, *asset.alarm_baseline_end);
  return baseline;
}

AlarmParameters alarm_parameters_of(const AssetConfig& asset) {
  AlarmParameters p;
  for (const auto& [name, value] : asset.alarm_parameters)
    if (const AlarmParameterField* field = alarm_parameter_field(name)) set_alarm_parameter(p, *field, value);
  return p;
}

AlarmResult detect_alarms(const TelemetryHistory& history, const AnalysisResult& analysis, double baseline_fraction,
                          const AlarmParameters& p) {
  AlarmBaseline baseline;
  baseline.share = baseline_fraction;
  AlarmResult result;
  result.rows = alarm_rows(history, baseline);
  const std::size_t n = history.timestamps.size();
  const std::size_t b = result.rows.baseline_end;
  result.index.assign(n, 0.0);
  const Series* risk = analysis.series.find("risk");
  const Series* anomaly = analysis.series.find("anomaly");
  if (risk == nullptr || anomaly == nullptr || risk->size() != n || anomaly->size() != n)
    throw ValueError("The analysis does not belong to the history.");

  // The readings as they are (a gap leaves the smoothed mean where it was),
  // the KPIs and the anomaly score as the analysis computed them.
  std::vector<Statistic> stats;
  for (const auto& [name, values] : history.data)
    if (values.size() == n && any_finite(values, 0, b)) stats.push_back(statistic(name, side_of(name), &values));
  for (const DerivedKpi& kpi : DERIVED_KPIS) {
    const Series* values = analysis.series.find(kpi.name);
    if (values != nullptr && values->size() == n && history.data.contains(kpi.needs[0]) &&
        history.data.contains(kpi.needs[1]))
      stats.push_back(statistic(std::string(kpi.name), kpi.side, values));
  }
  if (p.use_anomaly_score) stats.push_back(statistic(std::string(ANOMALY_STATISTIC), Side::High, anomaly));
  for (Statistic& s : stats) {
    s.raise.weight = p.smoothing_weight;
    s.clear.weight = p.clear_smoothing_weight;
    fit(s, b, p);
  }
  run_episodes(history.timestamps, 0, b, stats, *risk, nullptr, p, result);
  return result;
}

}  // namespace rvlt
