// Tests of the derived engineering series.
#include "core/analysis/derived_series.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/analysis/demo.h"
#include "core/analysis/primitives.h"
#include "tests/support/same_bits.h"

namespace rvlt {
namespace {

// Pins the derived engineering series: derive_series takes a history and an asset and returns the
// raw channels with their gaps filled, followed by the derived ones. The tests start from a flat
// operating point whose results can be worked out by hand, then remove, clamp or disturb inputs to
// show which default or floor takes over. Window lengths are identified by comparison with the
// rolling primitives. The closing part sends a sequence of histories through one shared memo and
// demands the bits of a derivation without it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Listed in the order in which the derived series are appended, which
// ResultOrderKeepsRawColumnsThenTable compares item by item. Sorting this list would break that
// test.
const char* const kDerivedNames[] = {
    "delta_pressure_psi",    "hydraulic_hp",        "estimated_shaft_hp", "efficiency_proxy_pct",
    "motor_load_pct",        "total_head_ft",       "head_per_stage_ft",  "normalized_head_ft",
    "normalized_rate_bpd",   "cooling_velocity_ft_s", "thermal_margin_c", "current_imbalance_pct",
    "voltage_imbalance_pct", "current_cv_pct",      "pressure_cv_pct",    "flow_cv_pct",
};

// The channels are flat, so the last row can stand for a whole derived series. They are added in
// list order, and the tests that remove a channel by its position depend on that.
TelemetryHistory history_of(std::size_t n, std::vector<std::pair<std::string, double>> constants) {
  TelemetryHistory h;
  for (std::size_t i = 0; i < n; ++i) h.timestamps.push_back(Instant{} + std::chrono::hours(static_cast<long>(i)));
  for (auto& [name, value] : constants) h.data.set(name, Series(n, value));
  return h;
}

// One operating point with every formula input present.
TelemetryHistory operating_point(std::size_t n = 10) {
  // Positions matter here: MissingChannelsTakeTheirDefaults erases by index, with current at 0,
  // voltage at 1, frequency at 2, discharge pressure at 4 and motor temperature last. A channel
  // inserted in between would make those blocks remove the wrong input.
  return history_of(n, {{"motor_current_a", 100.0},
                        {"motor_voltage_v", 2200.0},
                        {"frequency_hz", 50.0},
                        {"intake_pressure_psi", 300.0},
                        {"discharge_pressure_psi", 2300.0},
                        {"liquid_rate_bpd", 4100.0},
                        {"motor_temp_c", 120.0}});
}

// A missing series records a failure and yields NaN, which fails the comparison that follows, so
// the test carries on without dereferencing null.
double last(const SeriesMap& map, std::string_view name) {
  const Series* s = map.find(name);
  EXPECT_NE(s, nullptr) << name;
  return s == nullptr ? kNaN : s->back();
}

TEST(DeriveSeries, FormulasAtOneOperatingPoint) {
  const SeriesMap map = derive_series(operating_point(), AssetConfig{});
  // Several values follow from others in the table: the differential pressure is 2300 - 300 =
  // 2000, the efficiency 100 * 139.537 / 377.934 = 36.92, the normalised rate 4100 * 60 / 50 =
  // 4920 and the normalised head 5020.58 * (60 / 50)^2 = 7229.64. The margin of 60 is 180 - 120.
  // Imbalances are 0 because no phase channels exist, and the current variation is 0 because the
  // input is flat.
  const std::pair<const char*, double> cases[] = {
      {"delta_pressure_psi", 2000.0},
      {"hydraulic_hp", 139.5371450797355},
      {"estimated_shaft_hp", 377.9341549909065},
      {"efficiency_proxy_pct", 36.9210200340567},
      {"motor_load_pct", 100.0 * 100.0 / 110.0},
      {"total_head_ft", 5020.584396023697},
      {"head_per_stage_ft", 27.892135533464984},
      {"normalized_head_ft", 7229.641530274123},   // affinity law to 60 Hz
      {"normalized_rate_bpd", 4920.0},
      {"cooling_velocity_ft_s", 2.804928632933009},  // annulus 0.09499 ft^2
      {"thermal_margin_c", 60.0},
      {"current_imbalance_pct", 0.0},
      {"voltage_imbalance_pct", 0.0},
      {"current_cv_pct", 0.0},
  };
  // The tolerance is relative for large values and an absolute 1e-9 below 1, since a purely
  // relative one would be zero for the entries that expect 0.
  for (auto [name, want] : cases) EXPECT_NEAR(last(map, name), want, 1e-9 * std::max(1.0, std::abs(want))) << name;
}

TEST(DeriveSeries, CoolingVelocityFloorsTheAnnulus) {
  AssetConfig asset;
  asset.pump_od_in = 7.5;  // wider than the casing
  const SeriesMap map = derive_series(operating_point(), asset);
  // A pump wider than the casing would give a negative annulus and so a negative velocity. The
  // floor equals pi / 4 * 0.05 / 144, tiny beside the 0.09499 of the default asset, so the
  // velocity comes out very large, about 977 ft/s, but finite and positive.
  const double annulus_sq_ft = 0.000272707695624114;
  EXPECT_NEAR(last(map, "cooling_velocity_ft_s"), 4100.0 * 5.614583333 / 86400.0 / annulus_sq_ft, 1e-9);
}

TEST(DeriveSeries, ResultOrderKeepsRawColumnsThenTable) {
  TelemetryHistory h = operating_point(5);
  // Inserted straight into items because set would put a new name at the end. The raw column has
  // to sit in the middle to show that its derived replacement keeps that place.
  h.data.items.insert(h.data.items.begin() + 1, {"motor_load_pct", Series(5, 999.0)});
  h.data.set("zz_extra", Series(5, 1.0));
  const SeriesMap map = derive_series(h, AssetConfig{});

  std::vector<std::string> want = {"motor_current_a", "motor_load_pct",         "motor_voltage_v",
                                   "frequency_hz",    "intake_pressure_psi",    "discharge_pressure_psi",
                                   "liquid_rate_bpd", "motor_temp_c",           "zz_extra"};
  // motor_load_pct is skipped because it already holds its raw position; listing it again would
  // expect a duplicate name.
  for (const char* name : kDerivedNames)
    if (std::string(name) != "motor_load_pct") want.push_back(name);
  std::vector<std::string> got;
  for (const auto& [name, values] : map) got.push_back(name);
  EXPECT_EQ(got, want);
  // The derived load replaced the raw column's values in place.
  EXPECT_NEAR(last(map, "motor_load_pct"), 100.0 * 100.0 / 110.0, 1e-12);
}

TEST(DeriveSeries, RawColumnsOfDerivedNamesNeverEnterFormulas) {
  TelemetryHistory h = operating_point(5);
  // The planted values are far from the true ones. If the raw 5 psi were used, the hydraulic power
  // would be 139.54 * 5 / 2000 = 0.35, and a raw head of 1 would shrink the head per stage just as
  // visibly.
  h.data.set("delta_pressure_psi", Series(5, 5.0));
  h.data.set("total_head_ft", Series(5, 1.0));
  const SeriesMap map = derive_series(h, AssetConfig{});
  EXPECT_EQ(last(map, "delta_pressure_psi"), 2000.0);
  EXPECT_NEAR(last(map, "hydraulic_hp"), 139.5371450797355, 1e-9);
  EXPECT_NEAR(last(map, "head_per_stage_ft"), 27.892135533464984, 1e-9);
}

TEST(DeriveSeries, MissingChannelsTakeTheirDefaults) {
  const AssetConfig asset;
  {
    // No frequency: 60 Hz, so the normalised series equal the raw ones.
    TelemetryHistory h = operating_point();
    h.data.items.erase(h.data.items.begin() + 2);
    const SeriesMap map = derive_series(h, asset);
    // At 60 Hz the affinity factors are exactly 1, so equality can be exact.
    EXPECT_EQ(last(map, "normalized_head_ft"), last(map, "total_head_ft"));
    EXPECT_EQ(last(map, "normalized_rate_bpd"), 4100.0);
    // The default feeds the formulas only; it is not added to the result as if it had been
    // measured.
    EXPECT_EQ(map.find("frequency_hz"), nullptr);
  }
  {
    // No voltage: the rated voltage stands in.
    TelemetryHistory h = operating_point();
    h.data.items.erase(h.data.items.begin() + 1);
    // The expected power is the one computed at 2200 V in the operating point, so this also fixes
    // the default asset's rated voltage at that value.
    EXPECT_NEAR(last(derive_series(h, asset), "estimated_shaft_hp"), 377.9341549909065, 1e-9);
  }
  {
    // No current: no load, no shaft power, and a huge efficiency proxy.
    TelemetryHistory h = operating_point();
    h.data.items.erase(h.data.items.begin());
    const SeriesMap map = derive_series(h, asset);
    EXPECT_EQ(last(map, "motor_load_pct"), 0.0);
    EXPECT_EQ(last(map, "estimated_shaft_hp"), 0.0);
    EXPECT_EQ(last(map, "current_cv_pct"), 0.0);
    // A shaft power of zero is replaced by 1e-9 in the division, which keeps the proxy finite. The
    // result is about 1.4e13, so a tolerance of 1e3 is still a tight relative check.
    EXPECT_NEAR(last(map, "efficiency_proxy_pct"), 100.0 * 139.5371450797355 / 1e-9, 1e3);
  }
  {
    // No discharge pressure: no differential pressure, head or hydraulic power.
    TelemetryHistory h = operating_point();
    h.data.items.erase(h.data.items.begin() + 4);
    const SeriesMap map = derive_series(h, asset);
    // The efficiency is 0 because its numerator, the hydraulic power, is 0; the shaft power still
    // has all its inputs.
    for (const char* name : {"delta_pressure_psi", "total_head_ft", "hydraulic_hp", "efficiency_proxy_pct"})
      EXPECT_EQ(last(map, name), 0.0) << name;
  }
  {
    // No motor temperature: the margin is the whole insulation class.
    TelemetryHistory h = operating_point();
    h.data.items.pop_back();
    EXPECT_EQ(last(derive_series(h, asset), "thermal_margin_c"), 180.0);
  }
}

TEST(DeriveSeries, ClampsFrequencyRateAndDifferentialPressure) {
  TelemetryHistory h = history_of(4, {{"frequency_hz", 0.0},
                                      {"liquid_rate_bpd", -50.0},
                                      {"intake_pressure_psi", 500.0},
                                      {"discharge_pressure_psi", 400.0}});
  const SeriesMap map = derive_series(h, AssetConfig{});
  // 400 - 500 = -100 is held at 0, so a reversed pressure pair cannot produce negative head or
  // power.
  EXPECT_EQ(last(map, "delta_pressure_psi"), 0.0);
  EXPECT_EQ(last(map, "normalized_rate_bpd"), 0.0);
  EXPECT_EQ(last(map, "cooling_velocity_ft_s"), 0.0);
  // The raw rate stays as measured; only the working copy is clamped.
  EXPECT_EQ(last(map, "liquid_rate_bpd"), -50.0);

  h.data.set("liquid_rate_bpd", Series(4, 100.0));
  // The frequency is still 0, and dividing by the floor of 1 Hz gives 100 * 60 / 1 = 6000. A
  // positive rate is needed to see this, because the clamped rate above gives 0 at whatever
  // frequency.
  EXPECT_EQ(last(derive_series(h, AssetConfig{}), "normalized_rate_bpd"), 6000.0);  // f floored at 1 Hz
}

TEST(DeriveSeries, FillsGapsAndKeepsEmptyColumns) {
  TelemetryHistory h = history_of(4, {});
  h.data.set("motor_temp_c", {kNaN, 100.0, kNaN, 120.0});
  h.data.set("sand_ppm", Series(4, kNaN));
  const SeriesMap map = derive_series(h, AssetConfig{});
  // A leading gap takes the first known value, and an inner gap is interpolated: half-way between
  // 100 and 120 is 110. A column with no known value at all becomes zeros.
  EXPECT_EQ(*map.find("motor_temp_c"), (Series{100.0, 100.0, 110.0, 120.0}));
  EXPECT_EQ(*map.find("sand_ppm"), Series(4, 0.0));
  // The margin is 180 minus the filled temperature, which shows that filling happens before the
  // formulas run.
  EXPECT_EQ(*map.find("thermal_margin_c"), (Series{80.0, 80.0, 70.0, 60.0}));
  for (const auto& [name, values] : map)
    for (double v : values) EXPECT_TRUE(std::isfinite(v)) << name;
  // The caller's history is untouched.
  EXPECT_TRUE(std::isnan(h.data.find("motor_temp_c")->front()));
}

TEST(DeriveSeries, PhaseImbalanceNeedsAllThreePhases) {
  TelemetryHistory h = history_of(4, {{"phase_a_current_a", 100.0},
                                      {"phase_b_current_a", 100.0},
                                      {"phase_c_current_a", 94.0},
                                      {"phase_a_voltage_v", 2200.0},
                                      {"phase_b_voltage_v", 2100.0}});
  const SeriesMap map = derive_series(h, AssetConfig{});
  // The mean of 100, 100 and 94 is 98 and the largest deviation from it is 4, so the imbalance is
  // 100 * 4 / 98 = 4.08 %.
  EXPECT_NEAR(last(map, "current_imbalance_pct"), 4.081632653061225, 1e-12);
  // The two voltages present differ by 100 V, yet without the third phase the result is 0 rather
  // than an imbalance of two.
  EXPECT_EQ(*map.find("voltage_imbalance_pct"), Series(4, 0.0));
}

TEST(DeriveSeries, VariabilityWindowFollowsTheHistoryLength) {
  struct Case {
    std::size_t n, window;
  };
  // The cases fit a window of n / 5 rounded down and held between 4 and 24: 19 / 5 gives 3 and is
  // raised to 4, 60 gives 12, and 720 would give 144 but is cut to 24.
  const Case cases[] = {{19, 4}, {20, 4}, {25, 5}, {60, 12}, {720, 24}};
  for (const Case& c : cases) {
    TelemetryHistory h = history_of(c.n, {});
    Series current(c.n);
    // The squares modulo 17 vary unevenly from row to row, so windows of neighbouring lengths end
    // in clearly different variations. A flat or linear input would separate them less or not at
    // all.
    for (std::size_t i = 0; i < c.n; ++i) current[i] = 100.0 + static_cast<double>((i * i) % 17);
    h.data.set("motor_current_a", current);
    const SeriesMap map = derive_series(h, AssetConfig{});
    const Series& got = *map.find("current_cv_pct");
    const auto cv = [&](double w) {
      const Series sd = _rolling_std(current, w);
      const Series mean = _rolling_mean(current, w);
      return 100.0 * sd.back() / mean.back();
    };
    EXPECT_NEAR(got.back(), cv(static_cast<double>(c.window)), 1e-9) << c.n;
    // Without this second check a match could be accidental: the next longer window must give a
    // visibly different value, so the first check really identifies the length.
    EXPECT_GT(std::abs(got.back() - cv(static_cast<double>(c.window + 1))), 1e-6) << c.n;
  }
}

TEST(DeriveSeries, EveryDerivedSeriesHasTheHistoryLength) {
  const SeriesMap map = derive_series(history_of(3, {}), AssetConfig{});
  // No raw channel goes in, so 16 is the number of derived series alone. It also shows that they
  // are produced even when no input is present.
  ASSERT_EQ(map.size(), 16u);
  for (const char* name : kDerivedNames) {
    ASSERT_NE(map.find(name), nullptr) << name;
    EXPECT_EQ(map.find(name)->size(), 3u) << name;
  }
}

}  // namespace
}  // namespace rvlt

namespace rvlt {
namespace {

// One memo through histories that share some channels and not others: every
// derivation gives the bits of a fresh one, the windowed series included.
TelemetryHistory demo_with_phases(std::size_t n) {
  TelemetryHistory h = generate_demo_history(n);
  // These are copies, not references, because set adds new items to the same map while the phases
  // are being built.
  const Series current = *h.data.find("motor_current_a");
  const Series voltage = *h.data.find("motor_voltage_v");
  const double shares[] = {0.98, 1.0, 1.03};
  const char* const currents[] = {"phase_a_current_a", "phase_b_current_a", "phase_c_current_a"};
  const char* const voltages[] = {"phase_a_voltage_v", "phase_b_voltage_v", "phase_c_voltage_v"};
  for (std::size_t p = 0; p < 3; ++p) {
    Series c(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each phase gets its own share plus a small ripple that cycles with the row, up to 0.006
      // for currents and 0.005 for voltages. The imbalance therefore changes along the record, and
      // a stale cached series would differ from a fresh one.
      c[i] = current[i] * (shares[p] + 0.001 * static_cast<double>((i * (p + 3)) % 7));
      v[i] = voltage[i] * (shares[2 - p] + 0.0005 * static_cast<double>((i * (p + 5)) % 11));
    }
    h.data.set(currents[p], std::move(c));
    h.data.set(voltages[p], std::move(v));
  }
  return h;
}

TEST(DeriveSeries, AMemoChangesNoBit) {
  const TelemetryHistory base = demo_with_phases(300);
  // Each variant copies base and scales one channel, so the other inputs stay bit-identical and a
  // memo may reuse what depends on them alone.
  const auto changed = [&](std::string_view channel, double factor) {
    TelemetryHistory h = base;
    for (double& v : *h.data.find(channel)) v *= factor;
    return h;
  };
  const TelemetryHistory more_gas = changed("gas_volume_fraction_pct", 1.5);  // no windowed series reads it
  const TelemetryHistory more_current = changed("motor_current_a", 1.1);
  const TelemetryHistory one_phase = changed("phase_a_current_a", 0.9);
  const TelemetryHistory more_flow = changed("liquid_rate_bpd", 0.8);
  const TelemetryHistory higher_intake = changed("intake_pressure_psi", 1.2);  // through the differential pressure
  // A single NaN in the middle changes the current only through gap filling, so the memo has to
  // notice a difference at one row.
  TelemetryHistory gap = base;
  (*gap.data.find("motor_current_a"))[150] = kNaN;
  TelemetryHistory no_phase = base;
  std::erase_if(no_phase.data.items, [](const auto& item) { return item.first == "phase_b_voltage_v"; });
  const TelemetryHistory shorter = demo_with_phases(299);
  // The order is part of the test. Base returns after the 299-row history and then follows itself
  // directly, which covers both recovery from other inputs and an immediate repeat; the last entry
  // goes back to an older variant.
  const TelemetryHistory* const histories[] = {
      &base,  &more_gas,  &more_current, &one_phase, &more_flow, &higher_intake,
      &gap,   &no_phase,  &shorter,      &base,      &base,      &more_current,
  };
  // The memo outlives the loop on purpose, as each derivation must meet what the earlier ones left
  // in it. Creating it inside the loop would test nothing.
  SeriesMemo memo(DERIVED_MEMO_SLOTS);
  for (std::size_t k = 0; k < std::size(histories); ++k)
    EXPECT_TRUE(testing::same_bits(derive_series(*histories[k], {}, &memo), derive_series(*histories[k], {}))) << k;
}

}  // namespace
}  // namespace rvlt
