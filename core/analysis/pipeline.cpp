// core/analysis/pipeline.cpp
#include "core/analysis/pipeline.h"
#include "core/analysis/pipeline_for_tests.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/analysis/alarms.h"
#include "core/analysis/anomaly_model.h"
#include "core/model/calibration.h"
#include "core/analysis/derived_series.h"
#include "core/model/errors.h"
#include "core/analysis/failure_modes.h"
#include "core/analysis/forecast.h"
#include "core/io/numbers.h"
#include "core/runtime/parallel.h"
#include "core/analysis/primitives.h"
#include "core/io/timestamps.h"
#include "core/model/channels.h"

namespace rvlt {
namespace {

constexpr std::array<std::string_view, 3> LIMITATIONS = {
    "Probabilities are screening estimates calibrated from the selected baseline and configured thresholds, not "
    "universal OEM probabilities.",
    "Telemetry symptoms can be non-unique; teardown, electrical tests and well diagnostics are needed to determine "
    "the primary failed item and root cause.",
    "The forecast is an uncertainty range, not a guaranteed failure date. Recalibrate with local run-life and "
    "labeled failure history.",
};

// One text per row; a million-row history makes a million of them, so the
// list is sized once.
std::vector<std::string> iso_texts(const std::vector<Instant>& timestamps) {
  std::vector<std::string> texts;
  texts.reserve(timestamps.size());
  for (const Instant t : timestamps) texts.push_back(iso_text(t));
  return texts;
}

}  // namespace

// Per-row maximum of the mode scores, which all lie in [0, 1].
// A NaN score first becomes the highest score, in place, as
// nan_as_highest_score does. Rows go in chunks, every mode in turn on a
// chunk, so a long history's score series are read from memory once.
Series engineering_risk(OrderedMap<Series>& mode_scores, std::size_t n) {
  constexpr std::size_t kChunk = 2048;
  Series result(n, 0.0);
  for (std::size_t begin = 0; begin < n; begin += kChunk) {
    const std::size_t end = std::min(n, begin + kChunk);
    for (auto& [name, scores] : mode_scores) {
      for (std::size_t i = begin; i < end; ++i) {
        if (std::isnan(scores[i])) scores[i] = 1.0;
        result[i] = std::max(result[i], scores[i]);
      }
    }
  }
  return result;
}

// A score that comes out NaN (readings so large that the model's sums
// overflow, or a NaN limit sent as JSON) cannot clear the pump, so it counts
// as the highest score rather than turning the risk into NaN.
void nan_as_highest_score(Series& scores) {
  for (double& v : scores)
    if (std::isnan(v)) v = 1.0;
}

// Anomaly and engineering risk blended with a small run-age term that starts
// at 80 % of the record, clipped row by row before any smoothing.
Series fused_risk(const Series& anomaly, const Series& engineering, std::size_t n) {
  Series fused(n);
  for (std::size_t i = 0; i < n; ++i) fused[i] = fused_risk_row(anomaly[i], engineering[i], i, n);
  return fused;
}

std::size_t risk_smoothing(std::size_t n) {
  return std::max(calibration::RISK_SMOOTHING_MIN_ROWS,
                  std::min(calibration::RISK_SMOOTHING_MAX_ROWS, n / calibration::RISK_SMOOTHING_DIVISOR));
}

std::string _status(double risk, const AssetConfig& asset) {
  if (risk >= asset.critical_threshold) return "CRITICAL";
  if (risk >= asset.alert_threshold) return "ALERT";
  if (risk >= calibration::WATCH_RISK) return "WATCH";
  return "NORMAL";
}

double data_quality(const TelemetryHistory& history) {
  std::size_t present = 0;
  for (const std::string_view channel : REQUIRED_CHANNELS) {
    const Series* values = history.data.find(channel);
    if (values && std::any_of(values->begin(), values->end(), [](double v) { return std::isfinite(v); }))
      ++present;
  }
  std::size_t finite = 0;
  std::size_t total = 0;
  for (const auto& [name, values] : history.data) {
    total += values.size();
    finite += static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double v) { return std::isfinite(v); }));
  }
  const double completeness = static_cast<double>(finite) / static_cast<double>(std::max<std::size_t>(total, 1));
  const double required = static_cast<double>(REQUIRED_CHANNELS.size());
  return _clip01(calibration::QUALITY_WEIGHT_PRESENT * static_cast<double>(present) / required +
                 calibration::QUALITY_WEIGHT_COMPLETE * completeness);
}

std::size_t baseline_length(std::size_t n, double fraction) {
  // 720 × 0.35 evaluates just below 252 in binary floating point; truncating
  // the product (not rounding it) is what keeps the baseline at 251 rows.
  const double product = static_cast<double>(n) * fraction;
  const std::size_t share = product > 0.0 ? static_cast<std::size_t>(std::min(product, 1e18)) : 0;
  const std::size_t upper = n >= 2 ? n - 2 : 0;
  return std::max<std::size_t>(calibration::MIN_HISTORY_ROWS, std::min(upper, share));
}

std::vector<FailureModeResult> rank_modes(std::vector<FailureModeResult> modes) {
  std::stable_sort(modes.begin(), modes.end(),
                   [](const FailureModeResult& a, const FailureModeResult& b) { return a.probability > b.probability; });
  return modes;
}

std::vector<std::string> alerts_for(double latest_risk, double quality, const FailureModeResult& leading,
                                 const AssetConfig& asset) {
  std::vector<std::string> alerts;
  if (latest_risk >= asset.critical_threshold) {
    alerts.emplace_back(
        "Critical health threshold exceeded: obtain engineering review before continued operation or restart.");
  } else if (latest_risk >= asset.alert_threshold) {
    alerts.emplace_back("Alert threshold exceeded: validate sensors and begin a documented diagnostic review.");
  }
  if (quality < calibration::LIMITED_DATA_QUALITY)
    alerts.emplace_back("Data quality is limited; confidence and failure-mode separation are reduced.");
  if (leading.probability >= calibration::LEADING_HYPOTHESIS_PROBABILITY) {
    alerts.push_back("Leading hypothesis: " + leading.mode + " (" + percent_text(leading.probability, 0) +
                     " screening probability).");
  }
  return alerts;
}

namespace {

// One result per mode from the last value of its score series, ranked. The
// score map is in the table's order, one entry per mode.
std::vector<FailureModeResult> mode_results(const OrderedMap<Series>& mode_scores, const SeriesMap& series,
                                            const Thresholds& limits, double confidence) {
  std::vector<FailureModeResult> modes;
  modes.reserve(mode_scores.size());
  for (std::size_t i = 0; i < MODES.size(); ++i) {
    const ModeInfo& info = MODES[i];
    FailureModeResult mode;
    mode.mode = std::string(info.name);
    mode.probability = mode_scores.items[i].second.back();
    mode.confidence = confidence;
    mode.evidence = _mode_evidence(info.mode, series, limits);
    mode.actions = {std::string(info.actions[0]), std::string(info.actions[1])};
    modes.push_back(std::move(mode));
  }
  return rank_modes(std::move(modes));
}

OrderedMap<double> kpis_of(double latest_risk, double latest_anomaly, const SeriesMap& series) {
  OrderedMap<double> kpis;
  kpis.items.reserve(2 + KPI_SERIES.size());
  kpis.set("Risk probability (%)", 100.0 * latest_risk);
  kpis.set("Anomaly score (%)", 100.0 * latest_anomaly);
  // The first two KPIs come from the risk and anomaly series instead.
  for (const std::string_view name : KPI_SERIES)
    kpis.set(std::string(find_channel(name)->kpi_label), latest_or(series, name, 0.0));
  return kpis;
}

// The eight features deviating most in the latest row, most first.
std::vector<std::pair<std::string, double>> top_drivers(const OrderedMap<double>& contributions) {
  std::vector<std::pair<std::string, double>> drivers(contributions.begin(), contributions.end());
  std::stable_sort(drivers.begin(), drivers.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (drivers.size() > 8) drivers.resize(8);
  return drivers;
}

// Every consumer of the SeriesMap is done: its exported series move into the
// result rather than being copied.
OrderedMap<Series> exported_series(Series risk, Series anomaly, Series engineering, SeriesMap& series, std::size_t n) {
  OrderedMap<Series> out;
  out.items.reserve(3 + EXPORTED_SERIES.size());
  out.set("risk", std::move(risk));
  out.set("anomaly", std::move(anomaly));
  out.set("engineering_risk", std::move(engineering));
  for (const std::string_view name : EXPORTED_SERIES) {
    Series* values = series.find(name);
    out.set(std::string(name), values ? std::move(*values) : Series(n, 0.0));
  }
  return out;
}

// Each episode without a leading mode of its own takes the failure mode
// leading at its peak: the first of equal scores, as the modes' order breaks
// their ties, and a score below 0 (or none) counted as 0.
void name_leading_modes(AlarmResult& found, const OrderedMap<Series>& mode_scores) {
  if (mode_scores.items.empty()) return;
  for (AlarmEpisode& e : found.episodes) {
    if (!e.leading_mode.empty()) continue;
    std::size_t mode = 0;
    double score = -1.0;
    for (std::size_t m = 0; m < mode_scores.items.size(); ++m) {
      const Series& values = mode_scores.items[m].second;
      if (e.peak_row < values.size() && values[e.peak_row] > score) {
        score = values[e.peak_row];
        mode = m;
      }
    }
    e.leading_mode = mode_scores.items[mode].first;
    e.leading_mode_probability = std::max(score, 0.0);
  }
}

// The analysis's alarm episodes with the history's own time texts.
std::vector<AlarmEpisodeResult> alarm_episodes(const AlarmResult& found, const AnalysisResult& result) {
  const std::vector<std::string>& times = result.timestamps;
  std::vector<AlarmEpisodeResult> out;
  out.reserve(found.episodes.size());
  for (const AlarmEpisode& e : found.episodes) {
    AlarmEpisodeResult a;
    a.source = e.source;
    a.start = times[e.start_row];
    if (e.end_row && *e.end_row < times.size())
      a.end = times[*e.end_row];
    else if (e.end_time)
      a.end = iso_text(*e.end_time);
    a.peak_at = times[e.peak_row];
    a.peak = e.peak_value;
    a.severity = e.severity;
    a.leading_channel = e.leading_channel;
    a.leading_mode = e.leading_mode;
    a.mode_probability = e.leading_mode_probability;
    a.rows = static_cast<long long>(e.rows);
    out.push_back(std::move(a));
  }
  return out;
}

AnalysisResult analyze(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits,
                       double baseline_fraction, bool with_texts, ScenarioMemo* memo, bool with_alarms = true) {
  const std::size_t n = history.timestamps.size();
  if (n < calibration::MIN_HISTORY_ROWS) throw InputError(calibration::too_few_rows_message(false));

  // The row texts and the data quality depend on the raw history alone:
  // they are formed on the second core while the series are derived. A
  // short history's stages are split only when a helper thread is idle (a
  // sleeping one wakes within microseconds; a new thread would cost more
  // than the whole stage).
  const Split split = n >= PARALLEL_ROWS ? Split::Always : Split::WhenHelperIdle;
  SeriesMap series;
  std::vector<std::string> timestamp_texts;
  double quality = 0.0;
  run_both(
      split, [&] { series = derive_series(history, asset, memo ? &memo->derived : nullptr); },
      [&] {
        if (with_texts) timestamp_texts = iso_texts(history.timestamps);
        quality = data_quality(history);
      });
  const std::size_t baseline_end = baseline_length(n, baseline_fraction);

  // The alarm episodes need the readings and the derived series, not the
  // model or the screens: a long history finds them on a core of their own
  // while those are computed. Only their severities wait for the risk. A
  // history too short for an alarm baseline has none. An asset that pins its
  // baseline has them from that period alone (a model and screens of their
  // own, on the same core), and a period that does not fit the history fails
  // the analysis: the user chose it, and an analysis without the episodes
  // asked for would hide that.
  const bool alarms_wanted = with_texts && with_alarms;
  const AlarmParameters alarm_parameters = alarms_wanted ? alarm_parameters_of(asset) : AlarmParameters{};
  const std::optional<AlarmBaseline> pinned = alarms_wanted ? pinned_alarm_baseline(asset) : std::nullopt;
  AlarmResult found;
  const auto find_alarms = [&] {
    if (pinned) {
      found = detect_alarms(history, *pinned, alarm_parameters, asset, limits);
      return;
    }
    try {
      found = detect_alarms_of_series(history, series, nullptr, baseline_fraction, alarm_parameters, false);
    } catch (const InputError&) {
      found = {};
    }
  };
  const bool alarms_apart = alarms_wanted && (pinned || !alarm_parameters.use_anomaly_score);
  std::unique_ptr<Handoff> alarms_task;
  if (alarms_apart && n >= PARALLEL_ROWS) alarms_task = Handoff::start(find_alarms);
  if (alarms_apart && !alarms_task && !pinned) find_alarms();

  AnomalyOutput anomaly;
  OrderedMap<Series> mode_scores;
  run_both(
      split, [&] { anomaly = _pca_anomaly(series, baseline_end, memo ? &memo->scaling : nullptr); },
      [&] { mode_scores = _failure_mode_scores(series, asset, limits, memo ? &memo->screens : nullptr); });
  nan_as_highest_score(anomaly.anomaly);

  // The eight score series are large for a long history; only their row
  // maximum and last values outlive the next two steps.
  Series engineering = engineering_risk(mode_scores, n);
  const double mode_confidence =
      _clip01(calibration::MODE_CONFIDENCE_BASE + calibration::MODE_CONFIDENCE_QUALITY * quality +
              calibration::MODE_CONFIDENCE_LENGTH *
                  std::min(1.0, static_cast<double>(n) / calibration::MODE_CONFIDENCE_FULL_ROWS));
  std::vector<FailureModeResult> modes = mode_results(mode_scores, series, limits, mode_confidence);
  // The episodes' leading modes are read from the mode scores before these go.
  // A short history's pinned episodes are found here, after the model and
  // the screens, so that a failure of theirs is still the one reported.
  if (alarms_task) alarms_task->wait();
  if (alarms_wanted) {
    if (pinned && !alarms_task) {
      find_alarms();
    } else if (!alarms_apart) {
      try {
        found = detect_alarms_of_series(history, series, &anomaly.anomaly, baseline_fraction, alarm_parameters,
                                        false);
      } catch (const InputError&) {
        found = {};
      }
    }
    name_leading_modes(found, mode_scores);
  }
  mode_scores = OrderedMap<Series>();

  const Series fused = fused_risk(anomaly.anomaly, engineering, n);
  Series risk = _rolling_mean(fused, static_cast<double>(risk_smoothing(n)));
  const double latest_risk = risk.back();
  // The pinned form rated its peaks by its own risk.
  if (alarms_wanted && !pinned) rate_alarm_peaks(found, risk);

  AnalysisResult result;
  result.asset_name = asset.asset_name;
  result.sample_count = static_cast<long long>(n);
  result.data_quality_pct = quality * 100.0;
  result.latest_risk = latest_risk;
  result.latest_anomaly = anomaly.anomaly.back();
  result.latest_engineering_risk = engineering.back();
  result.status = _status(latest_risk, asset);
  result.forecast = _forecast(risk, history.timestamps, asset, quality);
  result.kpis = kpis_of(latest_risk, result.latest_anomaly, series);
  result.top_drivers = top_drivers(anomaly.contributions);
  result.alerts = alerts_for(latest_risk, quality, modes.front(), asset);
  result.limitations.assign(LIMITATIONS.begin(), LIMITATIONS.end());
  result.failure_modes = std::move(modes);
  result.series = exported_series(std::move(risk), std::move(anomaly.anomaly), std::move(engineering), series, n);
  result.timestamps = std::move(timestamp_texts);
  if (with_texts) {
    result.generated_at = iso_text(now_utc());
    if (with_alarms) result.alarms = alarm_episodes(found, result);
  }
  return result;
}

}  // namespace

AnalysisResult analyze_history(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits,
                               double baseline_fraction) {
  return analyze(history, asset, limits, baseline_fraction, true, nullptr);
}

AnalysisResult analyze_figures(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits,
                                double baseline_fraction, ScenarioMemo* memo) {
  return analyze(history, asset, limits, baseline_fraction, false, memo);
}

namespace testing {

AnalysisResult analyze_history_without_alarms(const TelemetryHistory& history, const AssetConfig& asset,
                                              const Thresholds& limits, double baseline_fraction) {
  return analyze(history, asset, limits, baseline_fraction, true, nullptr, false);
}

}  // namespace testing

}  // namespace rvlt
