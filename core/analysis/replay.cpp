#include "core/analysis/replay.h"

#include <algorithm>
#include <cmath>

#include "core/analysis/anomaly_model.h"
#include "core/analysis/failure_modes.h"
#include "core/analysis/pipeline.h"
#include "core/analysis/primitives.h"

namespace rvlt {
namespace {

TelemetryHistory prefix_of(const TelemetryHistory& history, std::size_t rows) {
  TelemetryHistory prefix;
  prefix.source = history.source;
  prefix.timestamps.assign(history.timestamps.begin(), history.timestamps.begin() + static_cast<std::ptrdiff_t>(rows));
  prefix.data.items.reserve(history.data.items.size());
  for (const auto& [name, series] : history.data)
    prefix.data.items.emplace_back(name, Series(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(rows)));
  return prefix;
}

ReplayRisk from_scratch(const ReplayBasis& basis, std::size_t rows) {
  const AnalysisResult result = _analyze_figures(prefix_of(*basis.history, rows), basis.asset, basis.limits);
  return {result.latest_risk, result.status};
}

}  // namespace

ReplayBasis prepare_replays(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits) {
  ReplayBasis basis;
  basis.history = &history;
  basis.asset = asset;
  basis.limits = limits;
  const std::size_t n = history.timestamps.size();
  if (n < REPLAY_SHARED_ROWS) return basis;
  for (const auto& [name, series] : history.data)
    if (series.size() != n) return basis;  // a ragged history is left to the full analysis and its checks

  SeriesMap derived = derive_series(history, asset);
  OrderedMap<Series> scores = _failure_mode_scores(derived, asset, limits);
  basis.engineering = _engineering_risk(scores, n);
  // Only the model's features are read again.
  SeriesMap features;
  for (auto& [name, series] : derived)
    if (std::find(MODEL_FEATURES.begin(), MODEL_FEATURES.end(), name) != MODEL_FEATURES.end())
      features.items.emplace_back(name, std::move(series));
  basis.features = std::move(features);
  basis.readings_end.assign(n, true);
  for (const auto& [name, series] : history.data) {
    // A channel without any reading is zeros in every prefix alike.
    if (std::none_of(series.begin(), series.end(), [](double v) { return std::isfinite(v); })) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(series[i])) basis.readings_end[i] = false;
  }
  return basis;
}

ReplayRisk replay_risk(const ReplayBasis& basis, std::size_t rows) {
  if (rows < REPLAY_SHARED_ROWS || basis.readings_end.empty() || rows > basis.readings_end.size() ||
      !basis.readings_end[rows - 1])
    return from_scratch(basis, rows);

  // The model reads its features by name, whatever else the map holds.
  SeriesMap features;
  features.items.reserve(basis.features.items.size());
  for (const auto& [name, series] : basis.features)
    features.items.emplace_back(name, Series(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(rows)));
  // Without a feature the model sizes its flat answer by the map's first
  // series, which would then differ from the full analysis' map.
  if (features.empty()) return from_scratch(basis, rows);

  AnomalyOutput anomaly = _pca_anomaly(features, _baseline_length(rows, DEFAULT_BASELINE_FRACTION));
  _nan_as_highest_score(anomaly.anomaly);
  const Series fused = _fused_risk(anomaly.anomaly, basis.engineering, rows);
  const double risk = _rolling_mean(fused, static_cast<double>(_risk_smoothing(rows))).back();
  return {risk, _status(risk, basis.asset)};
}

}  // namespace rvlt
