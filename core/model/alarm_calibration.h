// core/model/alarm_calibration.h
//
// The parameters of the alarm episodes (core/analysis/alarms.h), in one
// table with their defaults. The defaults were chosen on sixteen labelled
// test-rig runs at one row a second (an outlet valve partly closed and
// reopened) and one long fault-free run, the first 400 rows of each as the
// baseline, pooled over the runs, and kept few and robust rather than fitted
// to any one run. Each comment says what the value does, how it was chosen
// and what the nearby choices did on those runs.
//
// On the labelled runs, pooled: these defaults give a per-row F1 of 0.80, a
// false-alarm rate of 3 % and a miss rate of 31 %; 13 of 16 faults found, a
// median 63 s after they begin; 0.66 false episodes an hour of normal data.
// The row rule they replace (an alarm on every row whose anomaly score is
// 0.5 or more, same baseline) gives an F1 of 0.71 at 26 % false alarms and
// 33 % missed, every fault found within a second or two but with hundreds
// of false episodes an hour, one per flicker. The three faults missed move
// the rate by less than a row-to-row spread. The long fault-free run still
// raises about two episodes an hour: its warm-up moves the vibration and
// the rate further from a six-minute baseline than any fault here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace rvlt {

struct AlarmParameters {
  // Weight of the newest row in the exponentially weighted mean that raises
  // alarms: a time constant of about ten rows. 0.05 found faults no sooner
  // and kept more false-alarm rows after each; 0.2 needed a higher on level
  // to stay quiet and then missed a weak fault.
  double smoothing_weight = 0.1;
  // The same for the quicker mean that clears an alarm: once the process is
  // back the episode ends within a few rows instead of the slow mean's tail.
  // It halved the false-alarm rows after faults (6 % to 3 %) for a point of
  // missed fault rows; 0.1 (no quicker than the raise) kept the tail.
  double clear_smoothing_weight = 0.2;
  // A smoothed statistic's deviation, in robust spreads of the same smoothing
  // of its baseline rows, at and above which a row counts toward raising an
  // alarm. 4 added false-alarm rows for no fault found; 6 lost fault rows.
  double on_level = 5.0;
  // ...and below which (on the quicker mean) a row counts toward clearing
  // it: the hysteresis, so a fault hovering near the on level does not
  // chatter. 2 kept tails; 4 split faults whose rate wavered.
  double off_level = 3.0;
  // Rows in a row at or above the on level before the alarm is raised; the
  // episode starts where they began. 3 raised more false episodes, 10 only
  // added delay.
  std::size_t on_hold_rows = 5;
  // Rows in a row below the off level before the alarm clears; the episode
  // ends where they began. 5 and 20 did no better.
  std::size_t off_hold_rows = 10;
  // Deviations within this many spreads of a channel's single rows (not of
  // its smoothed rows) count as none: a channel that barely wandered over a
  // short baseline would otherwise call a shift inside its row-to-row noise
  // many spreads. In spreads rather than a share of the level, so it means
  // the same in any unit and near a zero level (a share of the level was
  // tried and lost: it mattered only for channels far from zero).
  double deadband_spreads = 1.0;
  // An episode lasts at least this many rows once raised, so one short
  // excursion is one alarm of a readable length and not a flicker.
  std::size_t min_episode_rows = 10;
  // A cleared episode raised again within this many rows of its end is the
  // same episode: it is only cleared once the gap has passed without a new
  // raise. 10 let a wavering fault count twice; 60 changed nothing more.
  std::size_t merge_gap_rows = 30;
  // An episode open this long is taken as a process settled at a new level:
  // it closes, and every statistic is measured from the level it has then,
  // so it neither stays open for ever nor chatters about the new level.
  // Longer than the rig's faults (about 400 rows), so a fault is not cut
  // short (300 cut them and raised a false episode at each return); at
  // 1800 a slowly warming fault-free run held one alarm for most of an hour.
  std::size_t settle_rows = 600;
  // A gap between rows longer than this multiple of the baseline's median
  // step raises a no-data episode: a few missed rows are routine, five
  // steps of silence are not.
  double no_data_gap_factor = 5.0;
  // Whether the anomaly model's score joins the channel deviations as one
  // more statistic. It found two more of the sixteen faults but nearly
  // tripled the false-alarm rows (3 % to 16 %, or 9 % with twice the
  // deadband, with more false episodes an hour); it still sets each
  // episode's severity through the risk.
  bool use_anomaly_score = false;
};

// The members an asset may override (AssetConfig::alarm_parameters), by
// their names here, with the least and greatest value each takes: a count
// of rows below its least would raise an episode on every row or never let
// one start, a weight outside (0, 1] would not be a mean. A flag takes 0 or
// 1 and is written as false or true.
enum class AlarmParameterKind { Real, Rows, Flag };

struct AlarmParameterField {
  std::string_view name;
  AlarmParameterKind kind;
  double least;
  double most;
  bool above_least = false;  // the least value itself is not allowed
  double AlarmParameters::*real = nullptr;
  std::size_t AlarmParameters::*rows = nullptr;
  bool AlarmParameters::*flag = nullptr;
};

// Far more rows than any history holds, and exact in a double.
inline constexpr double ALARM_MAX_ROWS = 1e9;
inline constexpr double ALARM_MAX_LEVEL = 1e6;

inline constexpr std::array<AlarmParameterField, 12> ALARM_PARAMETER_FIELDS = {{
    {"smoothing_weight", AlarmParameterKind::Real, 0.0, 1.0, true, &AlarmParameters::smoothing_weight},
    {"clear_smoothing_weight", AlarmParameterKind::Real, 0.0, 1.0, true, &AlarmParameters::clear_smoothing_weight},
    {"on_level", AlarmParameterKind::Real, 0.0, ALARM_MAX_LEVEL, true, &AlarmParameters::on_level},
    {"off_level", AlarmParameterKind::Real, 0.0, ALARM_MAX_LEVEL, false, &AlarmParameters::off_level},
    {"on_hold_rows", AlarmParameterKind::Rows, 1.0, ALARM_MAX_ROWS, false, nullptr, &AlarmParameters::on_hold_rows},
    {"off_hold_rows", AlarmParameterKind::Rows, 1.0, ALARM_MAX_ROWS, false, nullptr, &AlarmParameters::off_hold_rows},
    {"deadband_spreads", AlarmParameterKind::Real, 0.0, ALARM_MAX_LEVEL, false, &AlarmParameters::deadband_spreads},
    {"min_episode_rows", AlarmParameterKind::Rows, 1.0, ALARM_MAX_ROWS, false, nullptr,
     &AlarmParameters::min_episode_rows},
    {"merge_gap_rows", AlarmParameterKind::Rows, 0.0, ALARM_MAX_ROWS, false, nullptr, &AlarmParameters::merge_gap_rows},
    {"settle_rows", AlarmParameterKind::Rows, 1.0, ALARM_MAX_ROWS, false, nullptr, &AlarmParameters::settle_rows},
    {"no_data_gap_factor", AlarmParameterKind::Real, 1.0, ALARM_MAX_LEVEL, false,
     &AlarmParameters::no_data_gap_factor},
    {"use_anomaly_score", AlarmParameterKind::Flag, 0.0, 1.0, false, nullptr, nullptr,
     &AlarmParameters::use_anomaly_score},
}};

inline const AlarmParameterField* alarm_parameter_field(std::string_view name) {
  for (const AlarmParameterField& field : ALARM_PARAMETER_FIELDS)
    if (field.name == name) return &field;
  return nullptr;
}

// A member's value as a double (a flag as 0 or 1), and set from one that
// its field's range admits.
inline double alarm_parameter_value(const AlarmParameters& p, const AlarmParameterField& field) {
  switch (field.kind) {
    case AlarmParameterKind::Real: return p.*field.real;
    case AlarmParameterKind::Rows: return static_cast<double>(p.*field.rows);
    case AlarmParameterKind::Flag: return p.*field.flag ? 1.0 : 0.0;
  }
  return 0.0;
}

inline void set_alarm_parameter(AlarmParameters& p, const AlarmParameterField& field, double value) {
  switch (field.kind) {
    case AlarmParameterKind::Real: p.*field.real = value; break;
    case AlarmParameterKind::Rows: p.*field.rows = static_cast<std::size_t>(value); break;
    case AlarmParameterKind::Flag: p.*field.flag = value != 0.0; break;
  }
}

}  // namespace rvlt
