// core/analysis/alarms.h
//
// Alarm episodes from a history: where a row-by-row score would flicker, an
// episode is raised once a smoothed deviation has held above its on level,
// and cleared once it has held below its off level. Pure; no state is kept
// between calls.
//
// With a pinned baseline every statistic is measured against that period
// alone and every step runs forward in time, so the episodes of a prefix of
// the history are those of the whole history as known at the prefix's last
// row: an episode not yet cleared there is open. (The engine's trailing
// windows reach their full length 288 rows after the baseline's start; a
// prefix shorter than that is not held to this.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/pipeline.h"
#include "core/model/alarm_calibration.h"
#include "core/model/records.h"

namespace rvlt {

// The healthy rows the deviations are measured against: by default the
// anomaly model's own share of the first rows; pinned, the rows whose
// instants lie in [first, last].
struct AlarmBaseline {
  std::optional<std::pair<Instant, Instant>> pinned;
  double share = DEFAULT_BASELINE_FRACTION;
};

struct AlarmEpisode {
  std::string source;               // "score" or "no_data"
  std::size_t start_row = 0;        // first row of the run that raised it
  std::size_t raised_row = 0;       // the row that raised it
  std::optional<std::size_t> end_row;      // first row after it; none while open
  std::optional<std::size_t> cleared_row;  // the row that cleared it
  Instant start_time{};
  std::optional<Instant> end_time;
  std::size_t peak_row = 0;
  Instant peak_time{};
  double peak_value = 0.0;          // the smoothed deviation index, in spreads
  std::string severity;             // status band of the risk at the peak
  double peak_risk = 0.0;
  std::string leading_channel;      // largest deviation at the peak
  std::string leading_mode;         // highest failure-mode score at the peak
  double leading_mode_probability = 0.0;
  bool settled = false;             // closed because the process settled at a new level
  std::size_t rows = 0;             // rows covered so far

  bool operator==(const AlarmEpisode&) const = default;
};

// The rows a history's statistics are measured on and against.
struct AlarmRows {
  std::size_t first = 0;           // the baseline's first row: no row before it is scored
  std::size_t baseline_end = 0;    // one past the baseline's last row
};

// Throws InputError when the baseline holds fewer than 8 rows or the history
// fewer than 8 rows, and when a pinned period lies wholly before or after
// the history; the message names the period.
AlarmRows alarm_rows(const TelemetryHistory& history, const AlarmBaseline& baseline);

struct AlarmResult {
  AlarmRows rows;
  std::vector<AlarmEpisode> episodes;  // in order of start
  Series index;                        // per row: the smoothed deviation index (0 before the baseline)
  Series risk;                         // per row: the smoothed risk the severities read (0 before the baseline)
};

AlarmResult detect_alarms(const TelemetryHistory& history, const AlarmBaseline& baseline = {},
                          const AlarmParameters& parameters = {}, const AssetConfig& asset = {},
                          const Thresholds& limits = {});

// The episodes of a history already analysed with the default (share)
// baseline, from what the analysis computed: its anomaly score, its risk and
// its KPI series, with the readings themselves. Costs a small share of the
// analysis, where the pinned form fits a model and screens of its own. The
// analysis's series use the whole history (its baseline is a share of all
// rows, its gaps are filled both ways), so these episodes are not held to
// the prefix rule, and the episodes name no leading mode (the analysis
// keeps no mode scores per row). Throws InputError for an analysis of
// another history.
AlarmResult detect_alarms(const TelemetryHistory& history, const AnalysisResult& analysis,
                          double baseline_fraction = DEFAULT_BASELINE_FRACTION, const AlarmParameters& parameters = {});

// The baseline an asset pins (AssetConfig::alarm_baseline_start and _end),
// or none, and the alarm parameters with the asset's overrides applied.
std::optional<AlarmBaseline> pinned_alarm_baseline(const AssetConfig& asset);
AlarmParameters alarm_parameters_of(const AssetConfig& asset);

// detect_alarms(history, analysis) in its two steps, for an analysis that
// finds its episodes while it computes its risk: the episodes from the
// readings and the KPI series (`series`, by name; `anomaly` is read only
// when the parameters use it), then each episode's risk and severity at its
// peak from the risk series (indexed from result.rows.first). Together they
// give what detect_alarms(history, analysis) gives. Throws as it does.
// Without `with_index` the result's index is left empty: an analysis keeps
// only the episodes. The result's risk is left empty: the caller has it.
AlarmResult detect_alarms_of_series(const TelemetryHistory& history, const SeriesMap& series, const Series* anomaly,
                                    double baseline_fraction = DEFAULT_BASELINE_FRACTION,
                                    const AlarmParameters& parameters = {}, bool with_index = true);
void rate_alarm_peaks(AlarmResult& result, const Series& risk);

// Per row: whether any episode of `source` covers it (an open one to the end).
std::vector<bool> alarm_row_flags(const std::vector<AlarmEpisode>& episodes, std::size_t n,
                                  const std::string& source = "score");

}  // namespace rvlt
