// app/evaluate_command.h
//
// The sub-command `ravolith-welvantis evaluate`: the alarm episodes of
// labelled histories scored against their labels, row by row and fault by
// fault, as a text table on standard output (and as CSV when asked).
// Progress and failures go to standard error.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/analysis/alarms.h"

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
};

// Scores the episodes of one history against its per-row labels; rows
// before `scored_from` are not scored.
AlarmScore score_alarms(const TelemetryHistory& history, const std::vector<AlarmEpisode>& episodes,
                        const std::vector<bool>& labels, std::size_t scored_from);

// Runs the sub-command on its arguments (those after "evaluate"); returns
// the exit status: 0 done, 1 a file cannot be read or scored, 2 a usage
// error.
int run_evaluate_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace rvlt
