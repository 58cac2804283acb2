// core/analysis/failure_modes.cpp
#include "core/analysis/failure_modes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "core/model/calibration.h"
#include "core/io/numbers.h"
#include "core/analysis/primitives.h"

namespace rvlt {

using calibration::SCREEN_INTAKE_START_FACTOR;
using Kind = RampLevel::Kind;
using T = Thresholds;
using L = EvidenceLine;
constexpr Direction kRising = Direction::Rising;
constexpr Direction kFalling = Direction::Falling;
constexpr TermInput kRetention = TermInput::RetentionPct;
constexpr TermInput kLarger = TermInput::LargerOf;

// Ramp offsets and factors differ between modes on purpose and are exact as
// written (temperature ramps start 20, 25, 18 and 22 degC below the limit).
const std::array<ModeInfo, FAILURE_MODE_COUNT> MODES = {{
    {FailureMode::MotorOverheating,
     "Motor overheating / cooling loss",
     "Motor overheating",
     {{{0.42, "motor_temp_c", {}, {}, level(&T::high_motor_temp_c, 1.0, -20.0), level(&T::high_motor_temp_c), kRising},
       {0.25, "motor_load_pct", {}, {}, level(95.0), level(&T::high_current_pct), kRising},
       {0.20, "cooling_velocity_ft_s", {}, {}, level(&AssetConfig::minimum_cooling_velocity_ft_s), level(0.25),
        kFalling},
       {0.13, "gas_volume_fraction_pct", {}, {}, level(10.0), level(&T::high_gvf_pct), kRising}}},
     {L::MotorTemperature, L::MotorLoad},
     {"Check temperature trend against the OEM limit and verify gauge quality.",
      "Confirm flow past the motor, shroud configuration, load, fluid properties and restart history."},
     DownholePart::Motor},
    {FailureMode::GasInterference,
     "Gas interference / gas lock",
     "Gas interference",
     {{{0.35, "gas_volume_fraction_pct", {}, {}, level(8.0), level(&T::high_gvf_pct), kRising},
       {0.20, "intake_pressure_psi", {}, {}, level(&T::low_intake_pressure_psi, SCREEN_INTAKE_START_FACTOR),
        level(&T::low_intake_pressure_psi), kFalling},
       {0.18, "current_cv_pct", {}, {}, level(3.0), level(12.0), kRising},
       {0.17, "pressure_cv_pct", {}, {}, level(2.0), level(10.0), kRising},
       {0.10, "flow_cv_pct", {}, {}, level(3.0), level(15.0), kRising}}},
     {L::GasFraction, L::IntakePressure},
     {"Review intake pressure, GVF, rate and current oscillations together.",
      "Evaluate drawdown, separator/gas-handler performance and controlled frequency changes."},
     DownholePart::Intake},
    {FailureMode::HydraulicRestriction,
     "Scale or hydraulic restriction",
     "Scale or hydraulic restriction",
     {{{0.30, "liquid_rate_bpd", kRetention, {}, level(92.0), level(70.0), kFalling},
       {0.22, "efficiency_proxy_pct", {}, {}, level(&T::low_efficiency_proxy_pct, 1.0, 15.0),
        level(&T::low_efficiency_proxy_pct), kFalling},
       {0.20, "motor_load_pct", {}, {}, level(90.0), level(&T::high_current_pct), kRising},
       {0.18, "motor_temp_c", {}, {}, level(&T::high_motor_temp_c, 1.0, -25.0), level(&T::high_motor_temp_c), kRising},
       {0.10, "delta_pressure_psi", {}, {}, baseline_p75(), baseline_p75(1.25), kRising}}},
     {L::Efficiency},
     {"Compare normalized head, rate and current with the clean baseline.",
      "Check water chemistry, scale history and surface/backpressure restrictions before treatment."},
     DownholePart::Pump},
    {FailureMode::PumpWear,
     "Pump wear / erosion",
     "Pump wear",
     {{{0.35, "normalized_head_ft", kRetention, {}, level(92.0), level(&T::minimum_head_retention_pct), kFalling},
       {0.25, "efficiency_proxy_pct", {}, {}, level(&T::low_efficiency_proxy_pct, 1.0, 15.0),
        level(&T::low_efficiency_proxy_pct), kFalling},
       {0.22, "vibration_g", {}, {}, level(&T::high_vibration_g, 0.55), level(&T::high_vibration_g), kRising},
       {0.18, "sand_ppm", {}, {}, level(&T::high_sand_ppm, 0.35), level(&T::high_sand_ppm), kRising}}},
     {L::Vibration, L::Sand, L::Efficiency},
     {"Trend normalized head and efficiency at matched frequency and rate.",
      "Review sand/solids evidence, vibration and prior teardown findings."},
     DownholePart::Pump},
    {FailureMode::ElectricalInsulation,
     "Electrical insulation / cable",
     "Electrical insulation",
     {{{0.32, "current_leakage_ma", {}, {}, level(&T::high_leakage_ma, 0.35), level(&T::high_leakage_ma), kRising},
       {0.28, "current_imbalance_pct", kLarger, "voltage_imbalance_pct", level(&T::high_phase_imbalance_pct, 0.4),
        level(&T::high_phase_imbalance_pct), kRising},
       {0.23, "motor_temp_c", {}, {}, level(&T::high_motor_temp_c, 1.0, -18.0), level(&T::high_motor_temp_c), kRising},
       {0.17, "current_cv_pct", {}, {}, level(4.0), level(15.0), kRising}}},
     {L::Leakage, L::CurrentImbalance},
     {"Review phase imbalance, leakage and VSD event logs.",
      "Arrange appropriate insulation/electrical testing; do not infer component location from telemetry alone."},
     DownholePart::Motor},
    {FailureMode::MechanicalDegradation,
     "Bearing / mechanical degradation",
     "Bearing",
     {{{0.48, "vibration_g", {}, {}, level(&T::high_vibration_g, 0.45), level(&T::high_vibration_g), kRising},
       {0.20, "current_cv_pct", {}, {}, level(3.0), level(12.0), kRising},
       {0.18, "motor_temp_c", {}, {}, level(&T::high_motor_temp_c, 1.0, -22.0), level(&T::high_motor_temp_c), kRising},
       {0.14, "efficiency_proxy_pct", {}, {}, level(&T::low_efficiency_proxy_pct, 1.0, 15.0),
        level(&T::low_efficiency_proxy_pct), kFalling}}},
     {L::Vibration, L::Sand},
     {"Inspect vibration trend and spectrum where available.",
      "Check operating point, solids, starts, alignment and teardown history."},
     DownholePart::Pump},
    {FailureMode::Underload,
     "Underload / pump-off",
     "Underload",
     {{{0.34, "motor_load_pct", {}, {}, level(&T::low_current_pct, 1.0, 20.0), level(&T::low_current_pct), kFalling},
       {0.26, "intake_pressure_psi", {}, {}, level(&T::low_intake_pressure_psi, SCREEN_INTAKE_START_FACTOR),
        level(&T::low_intake_pressure_psi), kFalling},
       {0.22, "liquid_rate_bpd", kRetention, {}, level(85.0), level(55.0), kFalling},
       {0.18, "gas_volume_fraction_pct", {}, {}, level(10.0), level(&T::high_gvf_pct), kRising}}},
     {L::GasFraction, L::IntakePressure},
     {"Verify inflow, intake pressure, fluid level and rate measurement.",
      "Reduce drawdown or frequency only within the approved operating envelope."},
     DownholePart::Pump},
    {FailureMode::Overload,
     "Overload / high drag",
     "Overload",
     {{{0.48, "motor_load_pct", {}, {}, level(95.0), level(&T::high_current_pct), kRising},
       {0.22, "motor_temp_c", {}, {}, level(&T::high_motor_temp_c, 1.0, -20.0), level(&T::high_motor_temp_c), kRising},
       {0.18, "current_imbalance_pct", kLarger, "voltage_imbalance_pct", level(&T::high_phase_imbalance_pct, 0.4),
        level(&T::high_phase_imbalance_pct), kRising},
       {0.12, "sand_ppm", {}, {}, level(&T::high_sand_ppm, 0.5), level(&T::high_sand_ppm), kRising}}},
     {L::MotorTemperature, L::MotorLoad},
     {"Confirm actual current, voltage quality, fluid viscosity and discharge restriction.",
      "Review scale, mechanical drag and operating frequency before reset/restart."},
     DownholePart::Pump},
}};

// The evidence levels are their own and differ from the screens' on purpose:
// the load line starts at 90 %, the intake line at 1.6x its limit, the
// vibration line subtracts 0.45 for every mode, and the imbalance line reads
// the current imbalance alone. An absent efficiency proxy must not look like
// a collapsed efficiency, so its severity reads it as 100 while the sentence
// still shows the 0 it reads.
using Form = EvidenceRule::Form;
const std::array<EvidenceRule, 9> EVIDENCE_RULES = {{
    {L::MotorTemperature, "motor_temp_c", Form::Above, level(&T::high_motor_temp_c, 1.0, -20.0), level(20.0), 0.0, 0.0,
     "Motor temperature is ", 1, " \u00B0C."},
    {L::MotorLoad, "motor_load_pct", Form::Above, level(90.0), level(20.0), 0.0, 0.0, "Estimated motor load is ", 1,
     "% of rated current."},
    {L::GasFraction, "gas_volume_fraction_pct", Form::Above, level(8.0), level(&T::high_gvf_pct, 1.0, -8.0), 1.0, 0.0,
     "Entered GVF is ", 1, "%."},
    {L::IntakePressure, "intake_pressure_psi", Form::Below,
     level(&T::low_intake_pressure_psi, calibration::EVIDENCE_INTAKE_START_FACTOR), level(&T::low_intake_pressure_psi),
     1.0, 0.0, "Pump intake pressure is ", 0, " psi."},
    {L::Vibration, "vibration_g", Form::Ratio, level(0.45), level(&T::high_vibration_g), 1e-9, 0.0, "Vibration is ", 3,
     " g."},
    {L::Sand, "sand_ppm", Form::Ratio, level(0.35), level(&T::high_sand_ppm), 1.0, 0.0,
     "Entered sand concentration is ", 0, " ppm."},
    {L::Leakage, "current_leakage_ma", Form::Ratio, level(0.3), level(&T::high_leakage_ma), 1e-9, 0.0,
     "Current leakage is ", 2, " mA."},
    {L::CurrentImbalance, "current_imbalance_pct", Form::Ratio, level(0.3), level(&T::high_phase_imbalance_pct), 1e-9,
     0.0, "Current imbalance is ", 2, "%."},
    {L::Efficiency, "efficiency_proxy_pct", Form::Below, level(&T::low_efficiency_proxy_pct, 1.0, 15.0), level(20.0),
     0.0, 100.0, "Hydraulic/electrical efficiency proxy is ", 1, "%."},
}};

const ModeInfo& mode_info(FailureMode mode) { return MODES[static_cast<std::size_t>(mode)]; }

std::optional<FailureMode> mode_named(std::string_view name) {
  for (const ModeInfo& m : MODES)
    if (m.name == name) return m.mode;
  return std::nullopt;
}

std::string_view part_name(DownholePart part) {
  switch (part) {
    case DownholePart::Motor:
      return "motor";
    case DownholePart::Intake:
      return "intake";
    case DownholePart::Seal:
      return "seal";
    case DownholePart::Pump:
      break;
  }
  return "pump";
}

Json modes_json() {
  Json table = Json::make_array();
  for (const ModeInfo& m : MODES) {
    Json channels = Json::make_array();
    for (const ScreenTerm& term : m.terms) {
      if (term.weight == 0.0) continue;
      channels.push(Json::from_string(std::string(term.channel)));
      if (!term.other.empty()) channels.push(Json::from_string(std::string(term.other)));
    }
    Json actions = Json::make_array();
    for (std::string_view check : m.actions) actions.push(Json::from_string(std::string(check)));
    Json entry = Json::make_object();
    entry.set("mode", Json::from_string(std::string(m.name)));
    entry.set("part", Json::from_string(std::string(part_name(m.part))));
    entry.set("channels", std::move(channels));
    entry.set("actions", std::move(actions));
    // Last, so the members the page has always read keep their place.
    entry.set("label", Json::from_string(std::string(m.label)));
    table.push(std::move(entry));
  }
  return table;
}

namespace {


// One weighted threshold ramp of a screen, resolved against the limits. Its
// input is a series, the larger of two series (`other`), or a series in
// percent of a reference (`reference` > 0), formed chunk by chunk so no
// whole derived series is held.
struct ResolvedTerm {
  double weight;
  const Series* input;
  double start;
  double critical;
  bool inverse;
  const Series* other = nullptr;
  double reference = 0.0;
};

// 75th percentile with linear interpolation between order statistics; the
// two-sided blend keeps the result exact at either neighbour.
double percentile75_of(const Series& values, std::size_t count) {
  std::vector<double> work(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
  if (work.empty()) return 0.0;
  std::sort(work.begin(), work.end());
  const double position = 0.75 * static_cast<double>(work.size() - 1);
  const auto lower = static_cast<std::size_t>(std::floor(position));
  const std::size_t upper = std::min(lower + 1, work.size() - 1);
  const double t = position - static_cast<double>(lower);
  const double a = work[lower];
  const double b = work[upper];
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// The screens' reference over the baseline rows; no rows, no reference.
double baseline_median(const Series& values, std::size_t count) {
  return count == 0 ? 0.0 : median_of(std::span<const double>(values.data(), count));
}

// The weighted sums of each screen's terms, row by row, clamped to [0, 1].
// Rows go in cache-sized chunks and every screen takes its turn on a chunk,
// so a long history's series are read from memory once for all the screens
// rather than once per screen; term by term within a chunk, so each pass is a
// tight loop while every row still adds its terms in table order. The ramp
// is _ramp's arithmetic, inlined.
// Screens whose `wanted` entry is false are left empty.
std::vector<Series> screens(const std::vector<std::vector<ResolvedTerm>>& all_terms, const std::vector<bool>& wanted,
                            std::size_t n) {
  constexpr std::size_t kChunk = 1024;
  std::array<double, kChunk> formed{};
  std::vector<Series> outs(all_terms.size());
  for (std::size_t s = 0; s < all_terms.size(); ++s)
    if (wanted[s]) outs[s].resize(n);
  for (std::size_t begin = 0; begin < n; begin += kChunk) {
    const std::size_t count = std::min(kChunk, n - begin);
    for (std::size_t s = 0; s < all_terms.size(); ++s) {
      if (!wanted[s]) continue;
      double* total = outs[s].data() + begin;
      std::fill(total, total + count, 0.0);
      for (const ResolvedTerm& term : all_terms[s]) {
        const double* input = term.input->data() + begin;
        if (term.other != nullptr) {
          const double* other = term.other->data() + begin;
          for (std::size_t i = 0; i < count; ++i) formed[i] = std::max(input[i], other[i]);
          input = formed.data();
        } else if (term.reference > 0.0) {
          const double reference = term.reference;
          for (std::size_t i = 0; i < count; ++i) formed[i] = 100.0 * input[i] / reference;
          input = formed.data();
        }
        // The term's levels are read into locals: a store to `total` could
        // otherwise alias them, which forces a reload per row and keeps the
        // loop from running two rows per instruction.
        const double start = term.start;
        const double weight = term.weight;
        const double span = std::max(std::abs(term.critical - start), 1e-9);
        const double sign = term.inverse ? -1.0 : 1.0;
        for (std::size_t i = 0; i < count; ++i) {
          const double score = sign * (input[i] - start) / span;
          total[i] += weight * std::min(std::max(score, 0.0), 1.0);
        }
      }
      // _clip01 inlined (NaN, impossible here, would pass through as there).
      for (std::size_t i = 0; i < count; ++i) total[i] = std::min(std::max(total[i], 0.0), 1.0);
    }
  }
  return outs;
}

std::size_t common_length(const SeriesMap& series) {
  if (series.empty()) return 0;
  std::size_t n = series.items.front().second.size();
  for (const auto& [name, values] : series) n = std::min(n, values.size());
  return n;
}



double level_value(const RampLevel& level, const Thresholds& limits, const AssetConfig& asset, double p75) {
  double base = 0.0;
  switch (level.kind) {
    case Kind::Constant:
      return level.offset;
    case Kind::Threshold:
      base = limits.*level.threshold;
      break;
    case Kind::Asset:
      base = asset.*level.asset;
      break;
    case Kind::BaselineP75:
      base = p75;
      break;
  }
  // Multiplying by exactly 1 and skipping a zero offset keep every level
  // bit for bit what the plain expression (limit - 20, 0.55 * limit) gives.
  double value = level.factor == 1.0 ? base : level.factor * base;
  if (level.offset != 0.0) value += level.offset;
  return value;
}

}  // namespace

namespace {

// Each mode's terms against the series' own screening baseline; `on_term`
// gets each resolved term with the table's term it came from.
template <class OnTerm>
void resolve_terms(const AssetConfig& asset, const Thresholds& limits, SeriesOrZeros& get, std::size_t n,
                   OnTerm&& on_term) {
  // The screens' own early-life reference, independent of the anomaly
  // model's baseline.
  const std::size_t screening = std::max<std::size_t>(8, std::min<std::size_t>(n / 3, 96));
  const std::size_t baseline = std::min(screening, n);
  for (std::size_t m = 0; m < MODES.size(); ++m) {
    for (const ScreenTerm& term : MODES[m].terms) {
      if (term.weight == 0.0) continue;
      const Series& input = get(term.channel);
      const bool uses_p75 = term.start.kind == Kind::BaselineP75 || term.critical.kind == Kind::BaselineP75;
      const double p75 = uses_p75 ? percentile75_of(input, baseline) : 0.0;
      ResolvedTerm r{term.weight,
                     &input,
                     level_value(term.start, limits, asset, p75),
                     level_value(term.critical, limits, asset, p75),
                     term.direction == Direction::Falling};
      if (term.input == TermInput::LargerOf) r.other = &get(term.other);
      if (term.input == TermInput::RetentionPct) r.reference = std::max(baseline_median(input, baseline), 1e-9);
      on_term(m, term, r);
    }
  }
}

}  // namespace

ResolvedScreens resolve_screens(const SeriesMap& series, const AssetConfig& asset, const Thresholds& limits) {
  const std::size_t n = common_length(series);
  SeriesOrZeros get(series, n);
  ResolvedScreens out;
  resolve_terms(asset, limits, get, n, [&](std::size_t m, const ScreenTerm& term, const ResolvedTerm& r) {
    out[m].push_back({r.weight, std::string(term.channel), r.other != nullptr ? std::string(term.other) : "", r.start,
                      r.critical, r.inverse, r.reference});
  });
  return out;
}

OrderedMap<Series> _failure_mode_scores(const SeriesMap& series, const AssetConfig& asset, const Thresholds& limits,
                                        SeriesMemo* memo) {
  const std::size_t n = common_length(series);
  SeriesOrZeros get(series, n);

  std::vector<std::vector<ResolvedTerm>> terms(MODES.size());
  resolve_terms(asset, limits, get, n,
                [&](std::size_t m, const ScreenTerm&, const ResolvedTerm& r) { terms[m].push_back(r); });
  // A screen is a pure function of its terms' input series and levels: with
  // a memo, one whose inputs and levels it holds bit for bit is not computed
  // again.
  std::vector<std::vector<const Series*>> inputs(MODES.size());
  std::vector<std::vector<double>> levels(MODES.size());
  std::vector<bool> wanted(MODES.size(), true);
  std::vector<const Series*> kept(MODES.size(), nullptr);
  if (memo != nullptr) {
    for (std::size_t i = 0; i < MODES.size(); ++i) {
      for (const ResolvedTerm& r : terms[i]) {
        inputs[i].push_back(r.input);
        if (r.other != nullptr) inputs[i].push_back(r.other);
        levels[i].insert(levels[i].end(), {r.weight, r.start, r.critical, r.inverse ? 1.0 : 0.0, r.reference,
                                           r.other != nullptr ? 1.0 : 0.0});
      }
      kept[i] = memo->find(i, inputs[i], levels[i]);
      wanted[i] = kept[i] == nullptr;
    }
  }
  std::vector<Series> computed = screens(terms, wanted, n);
  OrderedMap<Series> scores;
  scores.items.reserve(MODES.size());
  for (std::size_t i = 0; i < MODES.size(); ++i) {
    if (!wanted[i])
      computed[i] = *kept[i];
    else if (memo != nullptr)
      memo->keep(i, inputs[i], levels[i], computed[i]);
    scores.items.emplace_back(std::string(MODES[i].name), std::move(computed[i]));
  }
  return scores;
}

namespace {

struct Candidate {
  double severity;
  std::string message;
};

Candidate evidence_line(EvidenceLine line, const SeriesMap& series, const Thresholds& limits) {
  static const AssetConfig kNoAsset;  // no evidence level reads the asset
  const EvidenceRule& rule = EVIDENCE_RULES[static_cast<std::size_t>(line)];
  const double shown = latest_or(series, rule.channel, 0.0);
  const double value = rule.absent == 0.0 ? shown : latest_or(series, rule.channel, rule.absent);
  const double start = level_value(rule.start, limits, kNoAsset, 0.0);
  const double span = std::max(level_value(rule.span, limits, kNoAsset, 0.0), rule.span_floor);
  double severity = 0.0;
  switch (rule.form) {
    case EvidenceRule::Form::Above: severity = (value - start) / span; break;
    case EvidenceRule::Form::Below: severity = (start - value) / span; break;
    case EvidenceRule::Form::Ratio: severity = value / span - start; break;
  }
  return {severity, std::string(rule.prefix) + fixed_text(shown, rule.decimals) + std::string(rule.suffix)};
}

const char* const kCombinedPattern =
    "No single input dominates; the score is driven by the combined multivariate pattern.";

}  // namespace

std::vector<std::string> _mode_evidence(FailureMode mode, const SeriesMap& series, const Thresholds& limits) {
  std::vector<Candidate> candidates;
  for (const std::optional<EvidenceLine>& line : mode_info(mode).evidence) {
    if (!line) continue;
    Candidate c = evidence_line(*line, series, limits);
    if (c.severity > calibration::EVIDENCE_MIN_SEVERITY) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return {kCombinedPattern};

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.message > b.message;  // byte order of UTF-8 is code-point order
  });
  std::vector<std::string> out;
  for (Candidate& c : candidates) out.push_back(std::move(c.message));
  return out;
}

std::vector<std::string> _mode_evidence(std::string_view mode, const SeriesMap& series, const Thresholds& limits,
                                        const AssetConfig& /*asset: no line depends on it*/) {
  const auto found = mode_named(mode);
  if (!found) return {kCombinedPattern};
  return _mode_evidence(*found, series, limits);
}

}  // namespace rvlt
