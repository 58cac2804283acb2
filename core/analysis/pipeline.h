// core/analysis/pipeline.h
//
// The single entry point of the analytics engine. Reads the clock once (for
// generated_at); otherwise a pure function of its arguments, safe to run on
// several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/analysis/anomaly_model.h"
#include "core/analysis/derived_series.h"
#include "core/analysis/failure_modes.h"
#include "core/analysis/primitives.h"
#include "core/model/calibration.h"
#include "core/model/records.h"

namespace rvlt {

// The share of the first rows that forms the healthy baseline, unless told.
inline constexpr double DEFAULT_BASELINE_FRACTION = 0.35;

// Throws InputError (calibration::too_few_rows_message) below
// calibration::MIN_HISTORY_ROWS rows.
AnalysisResult analyze_history(const TelemetryHistory& history, const AssetConfig& asset = {},
                               const Thresholds& limits = {}, double baseline_fraction = DEFAULT_BASELINE_FRACTION);

// "CRITICAL", "ALERT", "WATCH" or "NORMAL".
std::string _status(double risk, const AssetConfig& asset);

// analyze_history without the row texts and the generation time (both left
// empty), for callers that read only the figures, such as the scenarios of a
// sensitivity run; every other member is the same.
// A memo (one per thread) lets analyses of histories that share channels
// reuse the parts computed from the same bits before: the anomaly model's
// feature scalings, the windowed derived series and the screens. The
// figures are the same.
struct ScenarioMemo {
  ScalingMemo scaling;
  SeriesMemo derived{DERIVED_MEMO_SLOTS};
  SeriesMemo screens{FAILURE_MODE_COUNT};
};
AnalysisResult analyze_figures(const TelemetryHistory& history, const AssetConfig& asset = {},
                                const Thresholds& limits = {},
                                double baseline_fraction = DEFAULT_BASELINE_FRACTION, ScenarioMemo* memo = nullptr);

// The steps of analyze_history that stand on their own.

// Data quality in [0, 1] from the raw history as supplied: the share of the
// seven required channels that carry any finite reading, and the share of
// finite values over every column. A history without columns scores 0.
double data_quality(const TelemetryHistory& history);

// Rows of the healthy baseline: at least calibration::MIN_HISTORY_ROWS, at
// most n - 2, otherwise trunc(n * fraction).
std::size_t baseline_length(std::size_t n, double fraction);

// Stable ranking by probability, highest first; ties keep the given order.
std::vector<FailureModeResult> rank_modes(std::vector<FailureModeResult> modes);

// The alert sentences for the latest smoothed risk, the data quality and the
// leading (first ranked) mode.
std::vector<std::string> alerts_for(double latest_risk, double quality, const FailureModeResult& leading,
                                 const AssetConfig& asset);

// The steps of the risk that the replays of core/analysis/replay.h take
// apart, so that both compute it with the same arithmetic.

// Per-row maximum of the mode scores; a NaN score first becomes 1, in place.
Series engineering_risk(OrderedMap<Series>& mode_scores, std::size_t n);

// NaN scores become 1, the highest score.
void nan_as_highest_score(Series& scores);

// Rows [0, n) of anomaly and engineering risk blended with the run-age term
// of an n-row record, clipped row by row; both series hold at least n rows.
Series fused_risk(const Series& anomaly, const Series& engineering, std::size_t n);
// Row i of fused_risk over n rows, for a caller that needs the rows one by
// one rather than as a series.
inline double fused_risk_row(double anomaly, double engineering, std::size_t i, std::size_t n) {
  const double rows = static_cast<double>(n);
  const double run_age = _ramp(static_cast<double>(i), calibration::RUN_AGE_RAMP_START_SHARE * rows,
                               calibration::RUN_AGE_RAMP_FULL_SHARE * rows);
  return _clip01(calibration::RISK_WEIGHT_ANOMALY * anomaly + calibration::RISK_WEIGHT_ENGINEERING * engineering +
                 calibration::RISK_WEIGHT_RUN_AGE * run_age);
}

// The smoothing window of the fused risk of n rows.
std::size_t risk_smoothing(std::size_t n);

}  // namespace rvlt
