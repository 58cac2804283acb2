// Tests of the failure-mode screens, their evidence lines and checks.
#include "core/analysis/failure_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/analysis/demo.h"
#include "core/analysis/derived_series.h"
#include "tests/support/same_bits.h"

namespace rvlt {
namespace {

using Lines = std::vector<std::string>;

// Exercises the failure-mode screens from score to explanation. Most score tests start from a
// healthy, flat map in which each term is zero, move one or more inputs and compare the last row
// with the weight that should appear. The evidence tests read the latest values of the same kind
// of map and expect sentences sorted by severity, or the fallback sentence when nothing stands
// out. Others check that the mode table, the name lookup and the JSON export agree, and that a
// shared memo leaves scores unchanged.
const std::string kFallback = "No single input dominates; the score is driven by the combined multivariate pattern.";

// Every screen at rest: all terms below their starts, references steady.
SeriesMap healthy(std::size_t n = 30) {
  // The series are flat, so the latest row equals any reference taken from earlier rows and the
  // retention terms stay at rest. When a new term is added to a screen, its input needs a resting
  // level here, or the exact zeros expected below will shift.
  const std::pair<const char*, double> levels[] = {
      {"motor_temp_c", 80.0},          {"motor_load_pct", 75.0},         {"vibration_g", 0.05},
      {"liquid_rate_bpd", 4000.0},     {"gas_volume_fraction_pct", 2.0}, {"sand_ppm", 5.0},
      {"current_leakage_ma", 0.5},     {"intake_pressure_psi", 600.0},   {"efficiency_proxy_pct", 60.0},
      {"current_cv_pct", 1.0},         {"pressure_cv_pct", 1.0},         {"flow_cv_pct", 1.0},
      {"cooling_velocity_ft_s", 2.5},  {"delta_pressure_psi", 2000.0},   {"normalized_head_ft", 5000.0},
      {"current_imbalance_pct", 0.5},  {"voltage_imbalance_pct", 0.5},
  };
  SeriesMap map;
  for (auto [name, value] : levels) map.set(name, Series(n, value));
  return map;
}

// Fills the whole series, not just the last row, so a reference taken from the early rows moves
// along with it. Tests of terms measured against a baseline therefore write the rows themselves.
// The map is taken by value and the caller's copy stays as it was.
SeriesMap with(SeriesMap map, const std::vector<std::pair<std::string, double>>& levels) {
  for (const auto& [name, value] : levels) {
    Series& s = *map.find(name);
    std::fill(s.begin(), s.end(), value);
  }
  return map;
}

// Removing a series is not the same as setting it to 0: an absent efficiency proxy, for instance,
// counts as 100 in the evidence, while a present 0 is a strong finding.
SeriesMap without(SeriesMap map, const std::string& name) {
  std::erase_if(map.items, [&](const auto& item) { return item.first == name; });
  return map;
}

// Returns the last row's score. Scores lie between 0 and 1, so the -1 for an unknown mode cannot
// pass for a real result.
double latest_score(const SeriesMap& map, std::string_view mode, const Thresholds& limits = {},
                    const AssetConfig& asset = {}) {
  const OrderedMap<Series> scores = _failure_mode_scores(map, asset, limits);
  const Series* s = scores.find(mode);
  EXPECT_NE(s, nullptr) << mode;
  return s == nullptr ? -1.0 : s->back();
}

// Spelled out here rather than taken from MODES, so that ModesInFixedOrderAndAtRestWhenHealthy
// notices a renamed or moved mode.
constexpr std::string_view kOverheating = "Motor overheating / cooling loss";
constexpr std::string_view kGas = "Gas interference / gas lock";
constexpr std::string_view kScale = "Scale or hydraulic restriction";
constexpr std::string_view kWear = "Pump wear / erosion";
constexpr std::string_view kElectrical = "Electrical insulation / cable";
constexpr std::string_view kMechanical = "Bearing / mechanical degradation";
constexpr std::string_view kUnderload = "Underload / pump-off";
constexpr std::string_view kOverload = "Overload / high drag";

// One memo through screens of series that share some inputs and not others,
// and under other limits: every call gives the bits of a fresh one.
TEST(FailureModeScores, AMemoChangesNoBit) {
  const SeriesMap base = derive_series(generate_demo_history(300), {});
  SeriesMap more_gas = base;  // three screens read it
  for (double& v : *more_gas.find("gas_volume_fraction_pct")) v *= 1.5;
  // Only the final row differs, so a memo that compared just the start or the length of a series
  // would wrongly return the old scores. The next variant does the reverse and changes only the
  // first row, which shifts a reference value.
  SeriesMap late_heat = base;  // the latest row only
  late_heat.find("motor_temp_c")->back() += 30.0;
  SeriesMap early_heat = base;  // inside the screens' own reference rows
  early_heat.find("efficiency_proxy_pct")->front() *= 0.5;
  const SeriesMap no_sand = without(base, "sand_ppm");  // read as zeros
  const SeriesMap shorter = derive_series(generate_demo_history(299), {});
  // These limits are paired with the unchanged base map below, so the inputs match an earlier call
  // and only the limits tell the two apart.
  Thresholds hotter;
  hotter.high_motor_temp_c -= 10.0;
  Thresholds more_gas_allowed;
  more_gas_allowed.high_gvf_pct += 5.0;
  // A null limits pointer stands for the defaults. Base comes back after a shorter map and after
  // other limits, then repeats at once, so both replaced and reusable entries are met.
  const std::pair<const SeriesMap*, const Thresholds*> calls[] = {
      {&base, nullptr},     {&more_gas, nullptr}, {&late_heat, nullptr}, {&early_heat, nullptr},
      {&no_sand, nullptr},  {&shorter, nullptr},  {&base, &hotter},      {&base, &more_gas_allowed},
      {&base, nullptr},     {&base, nullptr},     {&more_gas, nullptr},
  };
  // One memo serves the whole sequence; each comparison is against a call without a memo on the
  // same inputs.
  SeriesMemo memo(FAILURE_MODE_COUNT);
  for (std::size_t k = 0; k < std::size(calls); ++k) {
    const auto [map, limits] = calls[k];
    const Thresholds chosen = limits != nullptr ? *limits : Thresholds{};
    EXPECT_TRUE(testing::same_bits(_failure_mode_scores(*map, {}, chosen, &memo), _failure_mode_scores(*map, {}, chosen))) << k;
  }
}

TEST(FailureModeScores, ModesInFixedOrderAndAtRestWhenHealthy) {
  const SeriesMap map = healthy();
  const OrderedMap<Series> scores = _failure_mode_scores(map, AssetConfig{}, Thresholds{});
  ASSERT_EQ(scores.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(scores.items[i].first, MODES[i].name);
    // Exact zeros on all 30 rows: a term that contributed even a rounding error at rest would show
    // up here.
    EXPECT_EQ(scores.items[i].second, Series(30, 0.0)) << MODES[i].name;
  }
  const std::string_view names[] = {kOverheating, kGas, kScale, kWear, kElectrical, kMechanical, kUnderload, kOverload};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(MODES[i].name, names[i]);
}

TEST(FailureModeScores, SingleTermsWeighTheirShare) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, double>> levels;
    std::string_view mode;
    double want;
  };
  // Several inputs lie half-way along their ramp, so the wanted score is half the term's weight. A
  // load of 102.5 gives 0.24, half of the 0.48 that LoadRampsRiseFromTheirFixedStart finds at full
  // weight, and the slow cooling flow gives 0.10 out of 0.20. The factors in the labels say where
  // a ramp starts relative to its limit.
  const Case cases[] = {
      {"125 C alone", {{"motor_temp_c", 125.0}}, kOverheating, 0.21},
      {"slow cooling flow", {{"cooling_velocity_ft_s", 0.625}}, kOverheating, 0.10},
      {"GVF from 8", {{"gas_volume_fraction_pct", 14.0}}, kGas, 0.175},
      {"intake from 1.8x", {{"intake_pressure_psi", 210.0}}, kGas, 0.10},
      {"restriction temperature from -25", {{"motor_temp_c", 122.5}}, kScale, 0.18 * 0.5},
      {"wear sand from 0.35x", {{"sand_ppm", 67.5}}, kWear, 0.09},
      {"leakage from 0.35x", {{"current_leakage_ma", 6.75}}, kElectrical, 0.16},
      {"voltage imbalance counts too", {{"voltage_imbalance_pct", 3.5}}, kElectrical, 0.14},
      {"mechanical vibration from 0.45x", {{"vibration_g", 0.25375}}, kMechanical, 0.24},
      {"low load", {{"motor_load_pct", 55.0}}, kUnderload, 0.17},
      {"overload sand from 0.5x", {{"sand_ppm", 75.0}}, kOverload, 0.06},
      {"overload load from 95", {{"motor_load_pct", 102.5}}, kOverload, 0.24},
  };
  for (const Case& c : cases) EXPECT_NEAR(latest_score(with(healthy(), c.levels), c.mode), c.want, 1e-12) << c.what;
}

TEST(FailureModeScores, SaturatedTermsClampAtOne) {
  const SeriesMap hot = with(healthy(), {{"motor_temp_c", 200.0},
                                         {"motor_load_pct", 150.0},
                                         {"cooling_velocity_ft_s", 0.0},
                                         {"gas_volume_fraction_pct", 60.0},
                                         {"sand_ppm", 500.0},
                                         {"current_imbalance_pct", 30.0}});
  // The weights of a screen add up to 1, so driving all of its inputs far past their limits must
  // give 1 and not more, however extreme the values are.
  EXPECT_NEAR(latest_score(hot, kOverheating), 1.0, 1e-12);
  EXPECT_NEAR(latest_score(hot, kOverload), 1.0, 1e-12);
  const OrderedMap<Series> scores = _failure_mode_scores(hot, AssetConfig{}, Thresholds{});
  for (const auto& [mode, series] : scores)
    for (double v : series) {
      EXPECT_GE(v, 0.0) << mode;
      // The upper bound is exact, unlike the 1e-12 allowed above, so a sum of weights that rounds
      // to just over 1 has to be cut back.
      EXPECT_LE(v, 1.0) << mode;
    }
}

TEST(FailureModeScores, LoadRampsRiseFromTheirFixedStart) {
  Thresholds limits;
  // The ramp cannot run from 95 down to 90, as that would reward a lower load. With a span of 5 it
  // ends at 100 instead: 97.5 gives (97.5 - 95) / 5 = 0.5, and 100 reaches the full weight.
  limits.high_current_pct = 90.0;  // below the fixed start of 95: span 5, rising
  const SeriesMap map = with(healthy(), {{"motor_load_pct", 97.5}});
  EXPECT_NEAR(latest_score(map, kOverheating, limits), 0.25 * 0.5, 1e-12);
  EXPECT_NEAR(latest_score(map, kOverload, limits), 0.48 * 0.5, 1e-12);
  EXPECT_NEAR(latest_score(with(healthy(), {{"motor_load_pct", 100.0}}), kOverload, limits), 0.48, 1e-12);
}

TEST(FailureModeScores, CoolingRampStartsAtTheAssetMinimum) {
  AssetConfig asset;
  asset.minimum_cooling_velocity_ft_s = 2.0;
  // Half of the 0.20 weight at 1.125 means half-way down a linear ramp that starts at 2.0, which
  // puts its far end at 0.25. The whole series is below the minimum, so no earlier row matters.
  const SeriesMap map = with(healthy(), {{"cooling_velocity_ft_s", 1.125}});
  EXPECT_NEAR(latest_score(map, kOverheating, {}, asset), 0.20 * 0.5, 1e-12);
}

TEST(FailureModeScores, MissingChannels) {
  {
    // No rate: retention 0 puts the rate terms of restriction and underload
    // at full weight.
    const SeriesMap map = without(healthy(), "liquid_rate_bpd");
    // A missing input is not neutral here. The healthy map scores 0 in these screens, so the whole
    // value seen is the weight of the rate term.
    EXPECT_NEAR(latest_score(map, kScale), 0.30, 1e-12);
    EXPECT_NEAR(latest_score(map, kUnderload), 0.22, 1e-12);
  }
  {
    // No head: retention 0 puts the wear head term at full weight.
    const SeriesMap map = without(healthy(), "normalized_head_ft");
    EXPECT_NEAR(latest_score(map, kWear), 0.35, 1e-12);
  }
  {
    // No intake pressure: read as 0, both intake terms at full weight.
    const SeriesMap map = without(healthy(), "intake_pressure_psi");
    // The gas screen gives the intake term 0.20 and the underload screen 0.26, so the same missing
    // channel moves the two by different amounts.
    EXPECT_NEAR(latest_score(map, kGas), 0.20, 1e-12);
    EXPECT_NEAR(latest_score(map, kUnderload), 0.26, 1e-12);
  }
  {
    // No differential pressure: P75 is 0, a step at 0 that stays off.
    const SeriesMap map = with(healthy(), {{"delta_pressure_psi", 0.0}});
    // A P75 of 0 leaves the ramp no width. A plain division by that width would give 0 / 0; the
    // latest value does not exceed the step, so the term stays off.
    EXPECT_EQ(latest_score(map, kScale), 0.0);
  }
}

TEST(FailureModeScores, ScreeningBaselineLength) {
  // The head reference is the median of the first L rows. Rows are 90 for
  // the first L/2, 100 for the next L/2 and 76 afterwards: only the right L
  // gives the median 95 and so a retention of exactly 80 % (full weight).
  struct Case {
    std::size_t n, baseline;
  };
  // The cases fit n / 3 rounded down and held between 8 and 96: 20 gives 6 and is raised to 8, 150
  // gives 50, and 300 would give 100 but is cut to 96.
  const Case cases[] = {{20, 8}, {23, 8}, {30, 10}, {150, 50}, {300, 96}, {1000, 96}};
  for (const Case& c : cases) {
    SeriesMap map = healthy(c.n);
    Series& head = *map.find("normalized_head_ft");
    // 76 / 95 = 0.80 earns the full weight. For n = 20, a baseline of 10 rows would add two values
    // of 76 and pull the median down to 90, giving a retention of 84 % and a lower score.
    for (std::size_t i = 0; i < c.n; ++i) head[i] = i < c.baseline / 2 ? 90.0 : i < c.baseline ? 100.0 : 76.0;
    EXPECT_NEAR(latest_score(map, kWear), 0.35, 1e-12) << c.n;
  }
  // Fewer rows than 8: every row is baseline.
  SeriesMap short_map = healthy(5);
  *short_map.find("normalized_head_ft") = {90.0, 100.0, 95.0, 100.0, 76.0};
  // Sorted, the five rows are 76, 90, 95, 100 and 100, so the median is again 95 although the
  // latest row is itself part of the baseline.
  EXPECT_NEAR(latest_score(short_map, kWear), 0.35, 1e-12);
}

TEST(FailureModeScores, DifferentialPressureAgainstItsBaselineP75) {
  // Baseline 0..700 in steps of 100: P75 at position 5.25 is 525, the ramp
  // runs to 656.25, and 590.625 lies half-way.
  SeriesMap map = healthy(20);
  Series& dp = *map.find("delta_pressure_psi");
  // A record of 20 rows has a baseline of 8, so the value under test starts right after it and
  // does not shift the percentile. Position 5.25 is 0.75 * 7, which gives 500 + 0.25 * 100 = 525,
  // and 525 * 1.25 = 656.25 ends the ramp.
  for (std::size_t i = 0; i < 20; ++i) dp[i] = i < 8 ? 100.0 * static_cast<double>(i) : 590.625;
  // Half-way along the ramp earns 0.05, half of the term's weight of 0.10.
  EXPECT_NEAR(latest_score(map, kScale), 0.05, 1e-12);
}

TEST(ModeActions, TwoChecksPerModeAndNoneForUnknownNames) {
  for (std::size_t i = 0; i < 8; ++i) {
    // Looks each name up and comes back through mode_info, so the lookup and the table have to
    // agree on which entry a name means.
    const auto mode = mode_named(MODES[i].name);
    ASSERT_TRUE(mode) << MODES[i].name;
    EXPECT_EQ(mode_info(*mode).actions[0], MODES[i].actions[0]);
  }
  const auto electrical = mode_named(kElectrical);
  ASSERT_TRUE(electrical);
  // The wording is compared in full, so a change to these two checks has to be made here as well.
  EXPECT_EQ(mode_info(*electrical).actions,
            (std::array<std::string_view, 2>{
                "Review phase imbalance, leakage and VSD event logs.",
                "Arrange appropriate insulation/electrical testing; do not infer component location from telemetry "
                "alone."}));
  // A short label is not a name: it finds no mode, so no checks.
  EXPECT_FALSE(mode_named("Pump wear"));
}

Lines evidence(std::string_view mode, const SeriesMap& map, const Thresholds& limits = {}) {
  return _mode_evidence(mode, map, limits, AssetConfig{});
}

TEST(ModeEvidence, LinesOrderedBySeverityThenMessageDescending) {
  struct Case {
    const char* what;
    std::string_view mode;
    std::vector<std::pair<std::string, double>> levels;
    Lines want;
  };
  // Equal severities fall back to the message in descending order, which puts \"Motor\" before
  // \"Estimated\". The scale and electrical rows also carry extreme inputs, a temperature of 150
  // and a voltage imbalance of 50, that those modes leave out of their evidence, so their absence
  // from the wanted lines is part of the check.
  const Case cases[] = {
      {"equal severities order by message",
       kOverheating,
       {{"motor_temp_c", 125.0}, {"motor_load_pct", 100.0}},
       {"Motor temperature is 125.0 \u00B0C.", "Estimated motor load is 100.0% of rated current."}},
      {"same lines for overload",
       kOverload,
       {{"motor_temp_c", 125.0}, {"motor_load_pct", 100.0}},
       {"Motor temperature is 125.0 \u00B0C.", "Estimated motor load is 100.0% of rated current."}},
      {"wear: efficiency, vibration; sand below its offset",
       kWear,
       {{"vibration_g", 0.2}, {"sand_ppm", 20.0}, {"efficiency_proxy_pct", 40.0}},
       {"Hydraulic/electrical efficiency proxy is 40.0%.", "Vibration is 0.200 g."}},
      {"wear: three lines by severity",
       kWear,
       {{"vibration_g", 0.35}, {"sand_ppm", 150.0}, {"efficiency_proxy_pct", 45.0}},
       {"Entered sand concentration is 150 ppm.", "Vibration is 0.350 g.",
        "Hydraulic/electrical efficiency proxy is 45.0%."}},
      {"mechanical has no efficiency line",
       kMechanical,
       {{"vibration_g", 0.2}, {"efficiency_proxy_pct", 0.0}},
       {"Vibration is 0.200 g."}},
      {"scale reads only the efficiency",
       kScale,
       {{"efficiency_proxy_pct", 40.0}, {"motor_temp_c", 150.0}},
       {"Hydraulic/electrical efficiency proxy is 40.0%."}},
      {"electrical reads current imbalance only",
       kElectrical,
       {{"current_leakage_ma", 7.0}, {"current_imbalance_pct", 3.0}, {"voltage_imbalance_pct", 50.0}},
       {"Current leakage is 7.00 mA.", "Current imbalance is 3.00%."}},
      {"gas from 8 and intake from 1.6x",
       kGas,
       {{"gas_volume_fraction_pct", 15.5}, {"intake_pressure_psi", 200.0}},
       {"Entered GVF is 15.5%.", "Pump intake pressure is 200 psi."}},
      {"underload shares the gas lines",
       kUnderload,
       {{"intake_pressure_psi", 180.0}},
       {"Pump intake pressure is 180 psi."}},
      {"nothing stands out", kOverheating, {}, {kFallback}},
  };
  for (const Case& c : cases) EXPECT_EQ(evidence(c.mode, with(healthy(), c.levels)), c.want) << c.what;
}

TEST(ModeEvidence, SeverityMustExceedTheCutStrictly) {
  Thresholds limits;
  // 33 is chosen so that (10 - 8) / (33 - 8) lands on the cut itself. A reading of 10.01 gives
  // 2.01 / 25 = 0.0804 and just passes, although the text still shows 10.0 after rounding to one
  // decimal.
  limits.high_gvf_pct = 33.0;  // GVF 10: severity 2 / 25 = 0.08 exactly
  EXPECT_EQ(evidence(kGas, with(healthy(), {{"gas_volume_fraction_pct", 10.0}}), limits), Lines{kFallback});
  EXPECT_EQ(evidence(kGas, with(healthy(), {{"gas_volume_fraction_pct", 10.01}}), limits),
            Lines{"Entered GVF is 10.0%."});
}

TEST(ModeEvidence, AbsentSeries) {
  // An absent intake reads 0: severity 1.6 at the default limit.
  EXPECT_EQ(evidence(kGas, without(healthy(), "intake_pressure_psi")), Lines{"Pump intake pressure is 0 psi."});
  // An absent efficiency proxy counts as 100 for its severity...
  EXPECT_EQ(evidence(kScale, without(healthy(), "efficiency_proxy_pct")), Lines{kFallback});
  // ...while a present proxy of 0 is a strong line.
  EXPECT_EQ(evidence(kScale, with(healthy(), {{"efficiency_proxy_pct", 0.0}})),
            Lines{"Hydraulic/electrical efficiency proxy is 0.0%."});
  // With no series at all, vibration and sand count as 0 and the efficiency as 100. None of these
  // is severe for wear, so an empty map yields the fallback rather than alarming lines.
  EXPECT_EQ(evidence(kWear, SeriesMap{}), Lines{kFallback});
}

TEST(ModeEvidence, NumbersRoundHalfToEvenAndKeepNegativeZero) {
  struct Case {
    std::string_view mode;
    const char* series;
    double value;
    std::string want;
  };
  // 40.25, 40.75, 100.5, 101.5 and 0.1875 are exact in binary, so they are true ties and show the
  // rounding rule: 40.25 goes to 40.2 but 40.75 to 40.8. The leakage of 1234.5 shows that no
  // thousands separator is inserted.
  const Case cases[] = {
      {kScale, "efficiency_proxy_pct", 40.25, "Hydraulic/electrical efficiency proxy is 40.2%."},
      {kScale, "efficiency_proxy_pct", 40.75, "Hydraulic/electrical efficiency proxy is 40.8%."},
      {kScale, "efficiency_proxy_pct", -0.04, "Hydraulic/electrical efficiency proxy is -0.0%."},
      {kGas, "intake_pressure_psi", 100.5, "Pump intake pressure is 100 psi."},
      {kGas, "intake_pressure_psi", 101.5, "Pump intake pressure is 102 psi."},
      {kGas, "intake_pressure_psi", -3.0, "Pump intake pressure is -3 psi."},
      {kElectrical, "current_leakage_ma", 1234.5, "Current leakage is 1234.50 mA."},
      {kMechanical, "vibration_g", 0.1875, "Vibration is 0.188 g."},
  };
  for (const Case& c : cases) EXPECT_EQ(evidence(c.mode, with(healthy(), {{c.series, c.value}})), Lines{c.want});
}

TEST(ModeTable, PageTableCarriesEachModesPartAndChecks) {
  const std::pair<std::string_view, std::string_view> parts[] = {
      {kOverheating, "motor"}, {kGas, "intake"},      {kScale, "pump"},     {kWear, "pump"},
      {kElectrical, "motor"},  {kMechanical, "pump"}, {kUnderload, "pump"}, {kOverload, "pump"},
  };
  const Json table = modes_json();
  // Asserted rather than expected, because the loop and the channel check below index the array
  // directly.
  ASSERT_EQ(table.array.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const Json& entry = table.array[i];
    EXPECT_EQ(entry.find("mode")->text, parts[i].first);
    EXPECT_EQ(entry.find("part")->text, parts[i].second) << parts[i].first;
    // This compares the second check of each mode; the first is compared in
    // TwoChecksPerModeAndNoneForUnknownNames.
    EXPECT_EQ(entry.find("actions")->array[1].text, MODES[i].actions[1]);
    // The enum value must equal the table position, since code that casts an index to FailureMode
    // depends on the two orders matching.
    EXPECT_EQ(mode_named(parts[i].first), FailureMode(i));
  }
  // The electrical screen reads the larger of the two imbalances.
  const auto& channels = table.array[4].find("channels")->array;
  // The score uses the voltage imbalance even though the evidence sentence names only the current
  // one, so the exported channel list has to include it.
  EXPECT_TRUE(std::any_of(channels.begin(), channels.end(),
                          [](const Json& c) { return c.text == "voltage_imbalance_pct"; }));
}

// The page puts a label where the whole name would not fit, so a label that
// is empty or longer than its name defeats the point of having one.
TEST(ModeTable, EachLabelIsAShortFormOfItsName) {
  // Equal length is allowed, so a name that is already short can serve as its own label.
  for (const ModeInfo& m : MODES) {
    EXPECT_FALSE(m.label.empty()) << m.name;
    EXPECT_LE(m.label.size(), m.name.size()) << m.name;
  }
}

TEST(ModeEvidence, OnlyTheLatestValueOfAKnownModeCounts) {
  SeriesMap map = healthy();
  // The other 29 rows stay at 80, so an average or an early row would give the fallback instead of
  // 135.0.
  map.find("motor_temp_c")->back() = 135.0;
  EXPECT_EQ(evidence(kOverheating, map), Lines{"Motor temperature is 135.0 \u00B0C."});
  // Lines belong to the eight modes, not to words in a name.
  for (const std::string_view other : {"MOTOR OVERHEATING", "Unknown mode", "overheating gas wear electrical"})
    EXPECT_EQ(evidence(other, map), Lines{kFallback}) << other;
}

}  // namespace
}  // namespace rvlt
