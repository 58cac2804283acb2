// core/analysis/alarm_steps.h
//
// The steps of the alarm episodes (core/analysis/alarms.h) that run row by
// row, shared by detect_alarms, which runs them over a whole history, and
// the live monitor (core/analysis/monitor.h), which runs them over each few
// rows that arrive: one code path, so the two cannot drift apart by a bit.
// Internal to the analysis layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/alarms.h"
#include "core/analysis/primitives.h"
#include "core/model/alarm_calibration.h"
#include "core/model/calibration.h"
#include "core/model/records.h"

namespace rvlt::alarm_detail {

// Which way a channel's deviation is bad: a hotter motor or a stronger
// vibration, a lower intake pressure, a rate or a current either way.
enum class Side { High, Low, Both };

Side side_of(std::string_view name);

inline constexpr std::string_view ANOMALY_STATISTIC = "anomaly_score";

// Derived KPIs that say something the channels alone do not, each only when
// the channels it is made of were measured (a missing channel reads as a
// constant and would only repeat the other).
struct DerivedKpi {
  std::string_view name;
  Side side;
  std::string_view needs[2];
};

inline constexpr DerivedKpi DERIVED_KPIS[] = {
    {"delta_pressure_psi", Side::Both, {"intake_pressure_psi", "discharge_pressure_psi"}},
    {"efficiency_proxy_pct", Side::Low, {"motor_current_a", "liquid_rate_bpd"}},
};

// The fused risk of a row, leaving out the run-age term (which needs the
// whole record's length).
inline double fused_risk(double anomaly, double engineering) {
  return _clip01(calibration::RISK_WEIGHT_ANOMALY * anomaly + calibration::RISK_WEIGHT_ENGINEERING * engineering);
}

inline double ewma(double previous, double value, double weight) {
  return std::isfinite(value) ? previous + weight * (value - previous) : previous;
}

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
  const Series* values = nullptr;  // rows of the slice, while they are at hand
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

Statistic statistic(std::string name, Side side, const Series* values, const AlarmParameters& p);

// Median and robust spread of a statistic's first b rows (`values`).
void fit(Statistic& s, std::size_t b, const AlarmParameters& p);

std::string band_of(double risk);

double median_step_seconds(const std::vector<Instant>& t, std::size_t from, std::size_t to);

// The instant `factor` steps of `step` seconds after `t`, as a no-data
// episode starts.
inline Instant after_steps(Instant t, double factor, double step) {
  return t + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(factor * step));
}

// The episode state machine, row by row over the slice's rows (those from
// the baseline's start; `first` rows of the history come before them).
struct EpisodeRun {
  enum class State { Idle, Active, Quiet };
  State state = State::Idle;
  std::size_t on_streak = 0, quiet = 0, quiet_start = 0;
  AlarmEpisode open;
  // The last episode closed ends at the row after the one that closed it;
  // its end time is that row's, once it is there.
  bool end_pending = false;

  // Row i of the slice. `time_at(j)` gives the instant of slice row j for
  // the rows the machine reaches back to (j >= i - max(on_hold_rows,
  // merge_rows, off_hold_rows) - 1); `value(k)` row i's value of statistic
  // k; `mode(j)` row i's score of failure mode j (MODES order), read only
  // when `modes` is set. Closed episodes go to `closed`. Returns row i's
  // index and sets `fixed` when the end time of the episode at the back of
  // `closed` was set.
  template <class TimeAt, class Value, class Mode>
  double step(std::size_t i, std::size_t first, std::size_t b, std::vector<Statistic>& stats, double risk,
              double previous_risk, bool modes, const std::vector<std::string>& mode_names, Mode&& mode,
              const AlarmParameters& p, double step_seconds, TimeAt&& time_at, Value&& value,
              std::vector<AlarmEpisode>& closed, bool& fixed) {
    fixed = false;
    if (end_pending) {
      closed.back().end_time = time_at(i);
      end_pending = false;
      fixed = true;
    }
    // The leading channel is the channel (or KPI) deviating most; the
    // anomaly score, which is made of them all, leads none.
    double index = 0.0, clear_index = 0.0, leading = -1.0;
    std::size_t leader = 0;
    if (i < b) return index;
    for (std::size_t k = 0; k < stats.size(); ++k) {
      Statistic& s = stats[k];
      const double v = value(k);
      s.raise.smoothed = ewma(s.raise.smoothed, v, s.raise.weight);
      s.clear.smoothed = ewma(s.clear.smoothed, v, s.clear.weight);
      const double d = s.deviation(s.raise);
      index = std::max(index, d);
      if (state == State::Active) clear_index = std::max(clear_index, s.deviation(s.clear));
      if (d > leading && s.channel) {
        leading = d;
        leader = k;
      }
    }

    // A gap in the data is an episode of its own, raised when the next row
    // arrives; the score episodes run on across it.
    if (step_seconds > 0.0 && i > 0 &&
        std::chrono::duration<double>(time_at(i) - time_at(i - 1)).count() > p.no_data_gap_factor * step_seconds) {
      AlarmEpisode gap;
      gap.source = "no_data";
      gap.start_row = gap.raised_row = first + i;
      gap.end_row = gap.cleared_row = first + i;
      gap.start_time = after_steps(time_at(i - 1), p.no_data_gap_factor, step_seconds);
      gap.end_time = time_at(i);
      gap.peak_row = first + i - 1;
      gap.peak_time = time_at(i - 1);
      gap.peak_risk = previous_risk;
      gap.severity = band_of(previous_risk);
      closed.push_back(gap);
    }

    const auto close = [&](std::size_t end, std::size_t cleared, bool settled) {
      open.end_row = first + end;
      open.cleared_row = first + cleared;
      end_pending = end > i;
      open.end_time = end_pending ? time_at(i) : time_at(end);
      open.rows = end - (open.start_row - first);
      open.settled = settled;
      closed.push_back(open);
      state = State::Idle;
      on_streak = 0;
      quiet = 0;
    };

    on_streak = index >= p.on_level ? on_streak + 1 : 0;
    if (state == State::Idle) {
      if (on_streak >= p.on_hold_rows) {
        open = AlarmEpisode{};
        open.source = "score";
        open.start_row = first + i + 1 - std::min(on_streak, i + 1);
        open.raised_row = first + i;
        open.start_time = time_at(open.start_row - first);
        open.peak_value = -1.0;
        state = State::Active;
        quiet = 0;
      }
    } else if (state == State::Quiet && on_streak >= p.on_hold_rows) {
      state = State::Active;  // raised again before the gap passed: the same episode
      quiet = 0;
    }
    if (state == State::Idle) return index;

    if (index > open.peak_value) {
      open.peak_value = index;
      open.peak_row = first + i;
      open.peak_time = time_at(i);
      open.peak_risk = risk;
      open.severity = band_of(risk);
      open.leading_channel = leading >= 0.0 ? stats[leader].name : "";
      open.leading_mode.clear();
      open.leading_mode_probability = 0.0;
      if (modes)
        for (std::size_t j = 0; j < mode_names.size(); ++j) {
          const double score = mode(j);
          if (score > open.leading_mode_probability || open.leading_mode.empty()) {
            open.leading_mode = mode_names[j];
            open.leading_mode_probability = score;
          }
        }
    }

    const std::size_t merge_rows = std::max(p.merge_gap_rows, p.off_hold_rows);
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
        return index;
      }
      if (quiet >= p.off_hold_rows && i + 1 >= start + p.min_episode_rows) state = State::Quiet;
    }
    if (state == State::Quiet && i + 1 - quiet_start >= merge_rows && i + 1 >= start + p.min_episode_rows)
      close(std::max(quiet_start, start + p.min_episode_rows), i, false);
    return index;
  }

  // The open episode as known after `m` slice rows.
  AlarmEpisode open_after(std::size_t first, std::size_t m) const {
    AlarmEpisode e = open;
    e.rows = m - (open.start_row - first);
    return e;
  }
};

// How far back (in slice rows) the machine reads instants.
inline std::size_t time_reach(const AlarmParameters& p) {
  return std::max({p.on_hold_rows, p.merge_gap_rows, p.off_hold_rows, p.min_episode_rows}) + 2;
}

// Episodes in order of start; at one start a gap's episode, raised first,
// comes first.
inline void sort_episodes(std::vector<AlarmEpisode>& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(),
                   [](const AlarmEpisode& a, const AlarmEpisode& c) { return a.start_row < c.start_row; });
}

}  // namespace rvlt::alarm_detail
