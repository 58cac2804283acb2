// core/analysis/failure_modes.h
//
// The eight failure modes as data: one table gives each mode its display
// name, the ramps of its screen (the channels it reads and their start and
// critical levels), its evidence lines, its two recommended checks and the
// part of the downhole drawing the page highlights for it. The engine, the
// reports and the page all read this table; nothing identifies a mode by
// searching its name. Pure; the table is a read-only constant.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"
#include "core/analysis/series_memo.h"

namespace rvlt {

// In the fixed mode order, which also breaks ties between equal probabilities.
enum class FailureMode {
  MotorOverheating,
  GasInterference,
  HydraulicRestriction,
  PumpWear,
  ElectricalInsulation,
  MechanicalDegradation,
  Underload,
  Overload,
};
inline constexpr std::size_t FAILURE_MODE_COUNT = 8;

// A start or critical level of a ramp: a constant, a multiple of a threshold
// plus an offset, a multiple of an asset field, or a multiple of the 75th
// percentile of the term's own channel over the screening baseline.
struct RampLevel {
  enum class Kind { Constant, Threshold, Asset, BaselineP75 };
  Kind kind = Kind::Constant;
  double Thresholds::*threshold = nullptr;
  double AssetConfig::*asset = nullptr;
  double factor = 1.0;
  double offset = 0.0;
};

constexpr RampLevel level(double value) { return {RampLevel::Kind::Constant, nullptr, nullptr, 0.0, value}; }
constexpr RampLevel level(double Thresholds::*field, double factor = 1.0, double offset = 0.0) {
  return {RampLevel::Kind::Threshold, field, nullptr, factor, offset};
}
constexpr RampLevel level(double AssetConfig::*field) { return {RampLevel::Kind::Asset, nullptr, field, 1.0, 0.0}; }
constexpr RampLevel baseline_p75(double factor = 1.0) {
  return {RampLevel::Kind::BaselineP75, nullptr, nullptr, factor, 0.0};
}

// What a term ramps over: the channel as it is, the entry-wise larger of the
// channel and `other`, or the channel in percent of its own median over the
// screening baseline (head and rate retention).
enum class TermInput { Reading, LargerOf, RetentionPct };
enum class Direction { Rising, Falling };

struct ScreenTerm {
  double weight = 0.0;  // 0 marks an unused slot
  std::string_view channel;
  TermInput input = TermInput::Reading;
  std::string_view other;
  RampLevel start;
  RampLevel critical;
  Direction direction = Direction::Rising;
};

// The nine evidence lines; each reads the latest value of one channel.
enum class EvidenceLine {
  MotorTemperature,
  MotorLoad,
  GasFraction,
  IntakePressure,
  Vibration,
  Sand,
  Leakage,
  CurrentImbalance,
  Efficiency,
};

// Where the page's downhole drawing shows a mode.
enum class DownholePart { Motor, Intake, Seal, Pump };
std::string_view part_name(DownholePart part);

struct ModeInfo {
  FailureMode mode;
  std::string_view name;   // shown to users unchanged everywhere
  std::string_view label;  // the name's short form, for tight spaces: the downhole drawing, the chart's bars
  std::array<ScreenTerm, 5> terms;
  std::array<std::optional<EvidenceLine>, 3> evidence;
  std::array<std::string_view, 2> actions;
  DownholePart part;
};

// The eight modes in their fixed order; MODES[i].mode == FailureMode(i).
extern const std::array<ModeInfo, FAILURE_MODE_COUNT> MODES;

const ModeInfo& mode_info(FailureMode mode);
// The mode of a display name; none for any other text.
std::optional<FailureMode> mode_named(std::string_view name);

// One evidence line: the latest value of `channel` (0 when absent; `absent`
// stands in for it in the severity only), its severity and its sentence
// `prefix` + value to `decimals` places + `suffix`. The severity is
//   Above:  (value - start) / max(span, span_floor)
//   Below:  (start - value) / max(span, span_floor)
//   Ratio:  value / max(span, span_floor) - start
// with start and span resolved against the limits. A line counts when its
// severity clears calibration::EVIDENCE_MIN_SEVERITY.
struct EvidenceRule {
  enum class Form { Above, Below, Ratio };
  EvidenceLine line;
  std::string_view channel;
  Form form;
  RampLevel start;
  RampLevel span;
  double span_floor;
  double absent;
  std::string_view prefix;
  int decimals;
  std::string_view suffix;
};

// The nine lines in EvidenceLine order; EVIDENCE_RULES[i].line == EvidenceLine(i).
extern const std::array<EvidenceRule, 9> EVIDENCE_RULES;

// The table as the page reads it: an array of {"mode", "part", "channels",
// "actions", "label"} objects in the fixed order. The page's text is its
// only reader, so a member added here changes no API answer.
Json modes_json();

// Mode name to score series (n values in [0, 1]), in the fixed order. With a
// memo (FAILURE_MODE_COUNT slots), a screen whose inputs and levels it holds
// comes from there; the scores are the same either way.
OrderedMap<Series> _failure_mode_scores(const SeriesMap& series, const AssetConfig& asset,
                                        const Thresholds& limits, SeriesMemo* memo = nullptr);

// The screens' terms resolved against a history's own screening baseline
// (its first rows: 96 once the history holds 288), kept to score rows that
// arrive later. `other` is empty but for a term on the larger of two
// series; `reference` is 0 but for a term in percent of a baseline median.
struct ResolvedScreenTerm {
  double weight = 0.0;
  std::string input;
  std::string other;
  double start = 0.0;
  double critical = 0.0;
  bool inverse = false;
  double reference = 0.0;
};
using ResolvedScreens = std::array<std::vector<ResolvedScreenTerm>, FAILURE_MODE_COUNT>;
ResolvedScreens resolve_screens(const SeriesMap& series, const AssetConfig& asset, const Thresholds& limits);

// One row's score of a screen, bit for bit what _failure_mode_scores gives
// the row: `value(j)` and `other(j)` give the row's value of the series of
// term j (its input and its `other`; 0 for a series the history lacks).
template <class Value, class Other>
double screen_row(const std::vector<ResolvedScreenTerm>& terms, Value&& value, Other&& other) {
  double total = 0.0;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const ResolvedScreenTerm& term = terms[j];
    double input = value(j);
    if (!term.other.empty())
      input = std::max(input, other(j));
    else if (term.reference > 0.0)
      input = 100.0 * input / term.reference;
    const double span = std::max(std::abs(term.critical - term.start), 1e-9);
    const double sign = term.inverse ? -1.0 : 1.0;
    const double score = sign * (input - term.start) / span;
    total += term.weight * std::min(std::max(score, 0.0), 1.0);
  }
  return std::min(std::max(total, 0.0), 1.0);
}

// One to three evidence texts for the mode. A name that is not one of the
// eight has no lines of its own and gets the combined-pattern line.
std::vector<std::string> _mode_evidence(FailureMode mode, const SeriesMap& series, const Thresholds& limits);
std::vector<std::string> _mode_evidence(std::string_view mode, const SeriesMap& series,
                                        const Thresholds& limits, const AssetConfig& asset);

}  // namespace rvlt
