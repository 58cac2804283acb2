// core/analysis/alarm_score.h
//
// Alarm episodes scored against what is known to have happened: per-row
// labels (a row inside a fault or not), counted row by row and fault by
// fault, so that `evaluate` on labelled runs and `backtest` on failures
// of the past give the same figures the same way.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "core/analysis/alarms.h"
#include "core/model/records.h"

namespace rvlt {

// The figures of one or more labelled histories, over the scored rows.
struct AlarmScore {
  std::size_t files = 0;
  std::size_t true_positive = 0, false_positive = 0, false_negative = 0, true_negative = 0;
  std::size_t events = 0, events_detected = 0;
  std::size_t false_episodes = 0;
  double normal_hours = 0.0;
  std::vector<double> delays_seconds;  // one per detected event

  void add(const AlarmScore& other);
  double f1() const;
  double false_alarm_rate() const;
  double miss_rate() const;
  double event_detection() const;
  double false_episodes_per_hour() const;
  double median_delay_seconds() const;  // NaN without a detected event

  bool operator==(const AlarmScore&) const = default;
};

// Scores the episodes of one history against its per-row labels; rows
// before `scored_from` are not scored. Each labelled run of scored rows is
// one fault, detected when a score episode covers one of its rows; its delay
// runs from its first row to the raise of that episode (0 for one raised
// before it). A score episode with no labelled row is a false one. A row of
// normal data stands for the history's median step.
AlarmScore score_alarms(const TelemetryHistory& history, const std::vector<AlarmEpisode>& episodes,
                        const std::vector<bool>& labels, std::size_t scored_from);

}  // namespace rvlt
