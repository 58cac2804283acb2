/*
 * Counts one history's alarms against its labels twice over, row by row and fault by fault, and
 * turns the counts into rates. score_alarms fills the raw counts, normal hours and delays of a
 * single history; add pools several such results, and the rates are worked out only when asked
 * for. A pooled rate therefore weighs each history by its rows or events instead of averaging the
 * histories' own rates.
 */
#include "core/analysis/alarm_score.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace rvlt {

namespace {

double seconds(Instant later, Instant earlier) { return std::chrono::duration<double>(later - earlier).count(); }

// NaN marks a rate with nothing to measure, which a 0 would pass off as a real result.
double ratio(std::size_t a, std::size_t b) {
  return b == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(a) / static_cast<double>(b);
}


}  // namespace

void AlarmScore::add(const AlarmScore& o) {
  files += o.files;
  true_positive += o.true_positive;
  false_positive += o.false_positive;
  false_negative += o.false_negative;
  true_negative += o.true_negative;
  events += o.events;
  events_detected += o.events_detected;
  false_episodes += o.false_episodes;
  normal_hours += o.normal_hours;
  delays_seconds.insert(delays_seconds.end(), o.delays_seconds.begin(), o.delays_seconds.end());
}

double AlarmScore::f1() const {
  return ratio(2 * true_positive, 2 * true_positive + false_positive + false_negative);
}
double AlarmScore::false_alarm_rate() const { return ratio(false_positive, false_positive + true_negative); }
double AlarmScore::miss_rate() const { return ratio(false_negative, false_negative + true_positive); }
double AlarmScore::event_detection() const { return ratio(events_detected, events); }
double AlarmScore::false_episodes_per_hour() const {
  return normal_hours > 0.0 ? static_cast<double>(false_episodes) / normal_hours
                            : std::numeric_limits<double>::quiet_NaN();
}
// Sorts a copy, so the stored delays keep their order; an even count takes the mean of the middle
// two: 10, 20, 40 and 90 give 30.
double AlarmScore::median_delay_seconds() const {
  if (delays_seconds.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sorted = delays_seconds;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t k = sorted.size();
  return k % 2 == 1 ? sorted[k / 2] : 0.5 * (sorted[k / 2 - 1] + sorted[k / 2]);
}

AlarmScore score_alarms(const TelemetryHistory& history, const std::vector<AlarmEpisode>& episodes,
                        const std::vector<bool>& labels, std::size_t scored_from) {
  const std::vector<Instant>& t = history.timestamps;
  const std::size_t n = t.size();
  AlarmScore score;
  score.files = 1;
  const std::vector<bool> alarm = alarm_row_flags(episodes, n);
  // Rows past the end of a shorter label vector count as normal.
  const auto label = [&](std::size_t i) { return i < labels.size() && labels[i]; };

  // The usual step, for the time a row of normal data stands for.
  std::vector<double> steps;
  for (std::size_t i = 1; i < n; ++i) steps.push_back(seconds(t[i], t[i - 1]));
  std::sort(steps.begin(), steps.end());
  // A median keeps a long gap from stretching the step: 60, 60 and 3600 s give 60, so 120 normal
  // rows make 2 hours.
  const double step = steps.empty() ? 0.0 : steps[steps.size() / 2];

  std::size_t negatives = 0;
  for (std::size_t i = scored_from; i < n; ++i) {
    if (label(i)) {
      alarm[i] ? ++score.true_positive : ++score.false_negative;
    } else {
      alarm[i] ? ++score.false_positive : ++score.true_negative;
      ++negatives;
    }
  }
  score.normal_hours = static_cast<double>(negatives) * step / 3600.0;

  // Each labelled run of scored rows is one fault; it is detected when an
  // alarm row lies inside it, after the raise of the episode that covers
  // that row (or at the fault's start, for one raised before it).
  for (std::size_t i = scored_from; i < n;) {
    if (!label(i)) {
      ++i;
      continue;
    }
    // A fault already under way at scored_from is cut there, and its delay runs from that row.
    std::size_t end = i;
    while (end < n && label(end)) ++end;
    ++score.events;
    for (std::size_t r = i; r < end; ++r) {
      if (!alarm[r]) continue;
      ++score.events_detected;
      for (const AlarmEpisode& e : episodes) {
        if (e.source != "score" || e.start_row > r || e.end_row.value_or(n) <= r) continue;
        // With 60 s rows and a fault from row 100, a raise at row 103 gives 180 s, one at row 90
        // gives 0.
        score.delays_seconds.push_back(std::max(0.0, seconds(t[std::max(e.raised_row, i)], t[i])));
        break;
      }
      break;
    }
    i = end;
  }

  // An episode with no labelled row in it is a false one.
  for (const AlarmEpisode& e : episodes) {
    if (e.source != "score") continue;
    const std::size_t end = std::min(n, e.end_row.value_or(n));
    // The end row is exclusive, so an episode ending at scored_from has no scored row and is left
    // out.
    if (end <= scored_from) continue;
    bool any = false;
    for (std::size_t r = std::max(e.start_row, scored_from); r < end && !any; ++r) any = label(r);
    if (!any) ++score.false_episodes;
  }
  return score;
}

}  // namespace rvlt
