// core/analysis/alarms.cpp
#include "core/analysis/alarms.h"

#include "core/analysis/alarm_steps.h"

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
#include "core/runtime/parallel.h"

namespace rvlt {
namespace alarm_detail {
namespace {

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

}  // namespace

// Any other channel (one kept from a field export under its own name) is
// judged both ways: nothing says which way is bad.
Side side_of(std::string_view name) {
  for (const ChannelSide& c : CHANNEL_SIDES)
    if (c.name == name) return c.side;
  return Side::Both;
}

Statistic statistic(std::string name, Side side, const Series* values, const AlarmParameters& p) {
  Statistic s;
  s.channel = name != ANOMALY_STATISTIC;
  s.name = std::move(name);
  s.side = side;
  s.values = values;
  s.raise.weight = p.smoothing_weight;
  s.clear.weight = p.clear_smoothing_weight;
  return s;
}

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
  // Both tracks in one pass: each smoothing waits on its own previous row,
  // so two side by side take the time of one.
  std::array<std::vector<double>, 2> smooth;
  for (std::vector<double>& rows : smooth) rows.reserve(std::min(b, kMaxFitRows));
  double raised = start, cleared = start;
  const double raise_weight = s.raise.weight, clear_weight = s.clear.weight;
  // Every stride-th row, counted rather than divided for.
  for (std::size_t i = 0, next = 0; i < b; ++i) {
    raised = ewma(raised, v[i], raise_weight);
    cleared = ewma(cleared, v[i], clear_weight);
    if (i == next) {
      smooth[0].push_back(raised);
      smooth[1].push_back(cleared);
      next += stride;
    }
  }
  Track* tracks[] = {&s.raise, &s.clear};
  for (std::size_t k = 0; k < 2; ++k) {
    const Spread spread = spread_of(smooth[k], scratch);
    tracks[k]->centre = spread.centre;
    tracks[k]->spread = std::max(spread.spread, 1e-9);
    tracks[k]->smoothed = start;
  }
}

// Each statistic fitted on its own: half of them on another core when one
// is idle and the baseline is long enough to pay for it (their medians are
// most of the episodes' cost on a history of some ten thousand rows).
void fit_all(std::vector<Statistic>& stats, std::size_t b, const AlarmParameters& p) {
  const std::size_t half = stats.size() / 2;
  const auto fit_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) fit(stats[k], b, p);
  };
  run_both(
      b >= PARALLEL_ROWS / 4 ? Split::WhenHelperIdle : Split::Never, [&] { fit_range(0, half); },
      [&] { fit_range(half, stats.size()); });
}

std::string band_of(double risk) {
  for (const calibration::RiskBand& band : calibration::RISK_BANDS)
    if (risk >= band.from) return std::string(band.status);
  return "NORMAL";
}

double median_step_seconds(const std::vector<Instant>& t, std::size_t from, std::size_t to) {
  // A log at a fixed step (nearly every one) has that step as its median:
  // found without the copy and the selection, which all its ties make slow.
  if (to > from + 1) {
    const auto first_step = t[from + 1] - t[from];
    bool fixed = true;
    for (std::size_t i = from + 2; i < to && fixed; ++i) fixed = t[i] - t[i - 1] == first_step;
    if (fixed) return std::chrono::duration<double>(first_step).count();
  }
  std::vector<double> steps;
  for (std::size_t i = from + 1; i < to; ++i)
    steps.push_back(std::chrono::duration<double>(t[i] - t[i - 1]).count());
  if (steps.empty()) return 0.0;
  std::vector<double> scratch;
  return median_in_place(steps, scratch);
}

}  // namespace alarm_detail

namespace {

using namespace alarm_detail;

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

}  // namespace

AlarmRows alarm_rows(const TelemetryHistory& history, const AlarmBaseline& baseline) {
  const std::vector<Instant>& t = history.timestamps;
  const std::size_t n = t.size();
  if (n < calibration::MIN_HISTORY_ROWS) throw InputError(calibration::too_few_rows_message(false));
  AlarmRows rows;
  if (baseline.pinned) {
    const auto [from, to] = *baseline.pinned;
    const std::string period = "The alarm baseline period (" + iso_text(from) + " to " + iso_text(to) + ")";
    if (to < t.front() || from > t.back())
      throw InputError(period + " lies outside the history (" + iso_text(t.front()) + " to " + iso_text(t.back()) +
                       ").");
    rows.first = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), from) - t.begin());
    rows.baseline_end = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), to) - t.begin());
    rows.baseline_end = std::max(rows.baseline_end, rows.first);
    if (rows.baseline_end - rows.first < calibration::MIN_HISTORY_ROWS)
      throw InputError(period + " holds " + std::to_string(rows.baseline_end - rows.first) +
                       " rows of the history; it needs at least " + std::to_string(calibration::MIN_HISTORY_ROWS) +
                       ".");
  } else {
    rows.baseline_end = baseline_length(n, baseline.share);
  }
  if (rows.baseline_end - rows.first < calibration::MIN_HISTORY_ROWS)
    throw InputError("The alarm baseline holds fewer than " + std::to_string(calibration::MIN_HISTORY_ROWS) +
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
// baseline the statistics were fitted on; statistics and mode scores are
// indexed from `first`. Mode scores may be absent. The severities come
// after (rate_alarm_peaks): they need the risk, the episodes do not.
void run_episodes(const std::vector<Instant>& timestamps, std::size_t first, std::size_t b,
                  std::vector<Statistic>& stats, const OrderedMap<Series>* modes, const AlarmParameters& p,
                  AlarmResult& result) {
  const std::size_t m = timestamps.size() - first;
  const double step = median_step_seconds(timestamps, first, first + b);
  const auto at = [&](std::size_t i) { return timestamps[first + i]; };
  std::vector<std::string> mode_names;
  if (modes != nullptr)
    for (const auto& [name, scores] : *modes) mode_names.push_back(name);
  EpisodeRun run;
  run.rates = false;
  bool fixed = false;
  for (std::size_t i = 0; i < m; ++i) {
    const double index = run.step(
        i, first, b, stats, 0.0, 0.0, modes != nullptr, mode_names,
        [&](std::size_t j) { return modes->items[j].second[i]; }, p, step, at,
        [&](std::size_t k) { return (*stats[k].values)[i]; }, result.episodes, fixed);
    if (!result.index.empty()) result.index[first + i] = index;
  }
  if (run.state != EpisodeRun::State::Idle) result.episodes.push_back(run.open_after(first, m));
  sort_episodes(result.episodes);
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
  AnomalyOutput anomaly = _pca_anomaly(series, b, nullptr, static_cast<std::size_t>(-1), nullptr, true);
  nan_as_highest_score(anomaly.anomaly);
  OrderedMap<Series> modes = _failure_mode_scores(series, asset, limits);
  const Series engineering = engineering_risk(modes, m);

  // The fused risk row by row, leaving out the run-age term (which needs the
  // whole record's length), smoothed as the statistics are.
  Series risk(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double fused = fused_risk(anomaly.anomaly[i], engineering[i]);
    risk[i] = i == 0 ? fused : ewma(risk[i - 1], fused, p.smoothing_weight);
  }
  std::vector<Statistic> stats;
  for (const auto& [name, values] : slice.data) {
    const Series* filled = series.find(name);
    if (filled != nullptr) stats.push_back(statistic(name, side_of(name), filled, p));
  }
  for (const DerivedKpi& kpi : DERIVED_KPIS) {
    const Series* values = series.find(kpi.name);
    if (values != nullptr && slice.data.contains(kpi.needs[0]) && slice.data.contains(kpi.needs[1]))
      stats.push_back(statistic(std::string(kpi.name), kpi.side, values, p));
  }
  if (p.use_anomaly_score) stats.push_back(statistic(std::string(ANOMALY_STATISTIC), Side::High, &anomaly.anomaly, p));
  fit_all(stats, b, p);

  run_episodes(history.timestamps, first, b, stats, &modes, p, result);
  rate_alarm_peaks(result, risk);
  result.risk.assign(n, 0.0);
  std::copy(risk.begin(), risk.end(), result.risk.begin() + static_cast<std::ptrdiff_t>(first));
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

AlarmResult detect_alarms_of_series(const TelemetryHistory& history, const SeriesMap& series, const Series* anomaly,
                                    double baseline_fraction, const AlarmParameters& p, bool with_index) {
  AlarmBaseline baseline;
  baseline.share = baseline_fraction;
  AlarmResult result;
  result.rows = alarm_rows(history, baseline);
  const std::size_t n = history.timestamps.size();
  const std::size_t b = result.rows.baseline_end;
  if (p.use_anomaly_score && (anomaly == nullptr || anomaly->size() != n))
    throw InputError("The analysis does not belong to the history.");
  if (with_index) result.index.assign(n, 0.0);

  // The readings as they are (a gap leaves the smoothed mean where it was),
  // the KPIs and the anomaly score as the analysis computed them.
  std::vector<Statistic> stats;
  for (const auto& [name, values] : history.data)
    if (values.size() == n && any_finite(values, 0, b)) stats.push_back(statistic(name, side_of(name), &values, p));
  for (const DerivedKpi& kpi : DERIVED_KPIS) {
    const Series* values = series.find(kpi.name);
    if (values != nullptr && values->size() == n && history.data.contains(kpi.needs[0]) &&
        history.data.contains(kpi.needs[1]))
      stats.push_back(statistic(std::string(kpi.name), kpi.side, values, p));
  }
  if (p.use_anomaly_score) stats.push_back(statistic(std::string(ANOMALY_STATISTIC), Side::High, anomaly, p));
  fit_all(stats, b, p);
  run_episodes(history.timestamps, 0, b, stats, nullptr, p, result);
  return result;
}

void rate_alarm_peaks(AlarmResult& result, const Series& risk) {
  for (AlarmEpisode& e : result.episodes) {
    const std::size_t i = e.peak_row - result.rows.first;
    if (i >= risk.size()) continue;
    e.peak_risk = risk[i];
    e.severity = band_of(risk[i]);
  }
}

AlarmResult detect_alarms(const TelemetryHistory& history, const AnalysisResult& analysis, double baseline_fraction,
                          const AlarmParameters& p) {
  const std::size_t n = history.timestamps.size();
  alarm_rows(history, AlarmBaseline{std::nullopt, baseline_fraction});
  const Series* risk = analysis.series.find("risk");
  const Series* anomaly = analysis.series.find("anomaly");
  if (risk == nullptr || anomaly == nullptr || risk->size() != n || anomaly->size() != n)
    throw InputError("The analysis does not belong to the history.");
  AlarmResult result = detect_alarms_of_series(history, analysis.series, anomaly, baseline_fraction, p);
  rate_alarm_peaks(result, *risk);
  result.risk = *risk;
  return result;
}

}  // namespace rvlt
