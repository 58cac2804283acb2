// The synthetic demo history: shape, channels, determinism.
#include "core/analysis/demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/io/timestamps.h"

namespace rvlt {
namespace {

// Checks the synthetic telemetry record in layers. The noise-free curves d (degradation) and s
// (slug) are tested alone first; a later test rebuilds each channel from those two curves and
// examines what is left over as noise, so a wrong curve upsets both levels. The other cases pin
// timestamps, channel order, repeatability for a given seed, and records of zero, one or two rows.
// The helper returns the index of the first non-zero element, or the vector's size when there is
// none.
std::size_t first_nonzero(const std::vector<double>& values) {
  return static_cast<std::size_t>(
      std::find_if(values.begin(), values.end(), [](double v) { return v != 0.0; }) - values.begin());
}

TEST(DemoShape, DegradationStartsAfterFiftyEightPercentAndEndsAtOne) {
  // Row i sits at x = i / (points - 1). For 720 points 0.58 * 719 = 417.02, so row 418 is the
  // first one past the onset; for 240 points 0.58 * 239 = 138.62 gives row 139.
  for (auto [points, first] : {std::pair<std::size_t, std::size_t>{720, 418}, {240, 139}}) {
    const auto d = demo_degradation(points);
    const auto s = demo_slug(points);
    ASSERT_EQ(d.size(), points);
    EXPECT_EQ(first_nonzero(d), first) << points;
    EXPECT_EQ(first_nonzero(s), first) << points;  // the slug vanishes with d
    EXPECT_DOUBLE_EQ(d.back(), 1.0);  // (1 - 0.58) / 0.42 is a hair above 1 in binary
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    EXPECT_NEAR(s.back(), 0.0, 1e-12);  // sin(36 pi)
    // d is the envelope of the slug oscillation; the 1e-15 leaves room for rounding where the two
    // touch.
    for (std::size_t i = 0; i < points; ++i) EXPECT_LE(std::abs(s[i]), d[i] + 1e-15);
  }
  EXPECT_EQ(demo_degradation(1), std::vector<double>{0.0});  // a single row sits at x = 0
}

TEST(DemoHistory, HasHourlyInstantsAndTheTwelveChannelsInDrawOrder) {
  const TelemetryHistory h = generate_demo_history(720);
  EXPECT_EQ(h.source, "synthetic-demo");
  ASSERT_EQ(h.timestamps.size(), 720u);
  EXPECT_EQ(iso_text(h.timestamps.front()), "2026-01-01T00:00:00+00:00");
  // 720 hourly rows span 30 days counted from the first midnight, so the last instant is 23:00 on
  // the 30th. By the same count 240 rows end on the 10th.
  EXPECT_EQ(iso_text(h.timestamps.back()), "2026-01-30T23:00:00+00:00");
  for (std::size_t i = 1; i < h.timestamps.size(); ++i)
    ASSERT_EQ(h.timestamps[i] - h.timestamps[i - 1], std::chrono::hours{1});
  EXPECT_EQ(iso_text(generate_demo_history(240).timestamps.back()), "2026-01-10T23:00:00+00:00");

  const std::vector<std::string> order = {
      "motor_current_a",  "motor_voltage_v", "motor_temp_c",         "intake_temp_c",
      "intake_pressure_psi", "discharge_pressure_psi", "vibration_g", "frequency_hz",
      "liquid_rate_bpd",  "gas_volume_fraction_pct", "sand_ppm",     "current_leakage_ma"};
  std::vector<std::string> names;
  // Iteration follows the order in which channels were added. That order is more than
  // presentation: the channels take their noise one after another from one stream, so swapping two
  // of them would also change their values for a given seed.
  for (const auto& [name, series] : h.data) {
    names.push_back(name);
    ASSERT_EQ(series.size(), 720u) << name;
    for (double v : series) ASSERT_TRUE(std::isfinite(v)) << name;
  }
  EXPECT_EQ(names, order);
}

// Each channel minus its noise-free terms must be noise of the stated spread
// (and never negative where the draw is taken as an absolute value).
TEST(DemoHistory, ChannelsAreTheirFormulasPlusNoiseOfTheirSpread) {
  // sigma is the spread of the draw before an absolute value is taken. clean gives one row's value
  // from d and s without noise, and absolute marks channels whose noise is |N| and so can only
  // raise them.
  struct Case {
    std::string name;
    double sigma;
    bool absolute;
    std::function<double(double d, double s)> clean;
  };
  // Terms with max(s, 0) or max(-s, 0) follow one half-wave of the slug. Treating them as plain s
  // terms would leave a remainder that the rms check below counts as noise.
  const Case cases[] = {
      {"motor_current_a", 1.4, false, [](double d, double s) { return 82 + 18 * d + 4 * s; }},
      {"motor_voltage_v", 8, false, [](double, double) { return 2180.0; }},
      {"motor_temp_c", 0.9, false,
       [](double d, double s) { return 91 + 38 * d + 4 * std::max(s, 0.0); }},
      {"intake_temp_c", 0.5, false, [](double d, double) { return 71 + 4 * d; }},
      {"intake_pressure_psi", 6, false, [](double d, double s) { return 560 - 250 * d + 32 * s; }},
      {"discharge_pressure_psi", 13, false,
       [](double d, double s) { return 2280 - 210 * d + 45 * s; }},
      {"vibration_g", 0.012, true, [](double d, double) { return 0.08 + 0.3 * d; }},
      {"frequency_hz", 0.08, false, [](double, double) { return 56.0; }},
      {"liquid_rate_bpd", 45, false, [](double d, double s) { return 4100 - 1550 * d + 180 * s; }},
      {"gas_volume_fraction_pct", 0.6, false,
       [](double d, double s) { return 7 + 24 * d + 5 * std::max(-s, 0.0); }},
      {"sand_ppm", 5, true, [](double d, double) { return 18 + 75 * d; }},
      {"current_leakage_ma", 0.25, true, [](double d, double) { return 1.4 + 3.0 * d; }},
  };
  for (std::uint64_t seed : {17u, 18u, 12345u}) {
    const TelemetryHistory h = generate_demo_history(720, seed);
    const auto d = demo_degradation(720);
    const auto s = demo_slug(720);
    for (const Case& c : cases) {
      const Series& values = *h.data.find(c.name);
      double sum_squares = 0.0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const double noise = values[i] - c.clean(d[i], s[i]);
        if (c.absolute) {
          // The tolerance absorbs the rounding of adding the noise to the clean value and
          // subtracting that value again.
          ASSERT_GE(noise, -1e-12) << c.name << " row " << i;
        }
        sum_squares += noise * noise;
      }
      // The root mean square of |N| equals that of N: sigma, within sampling error.
      const double rms = std::sqrt(sum_squares / static_cast<double>(values.size()));
      // For 720 normal draws the rms scatters by about 1 / sqrt(2 * 720) = 2.6 % of sigma. A band
      // of 12 % is therefore wider than four standard errors, yet a spread that is off by a
      // quarter still fails.
      EXPECT_NEAR(rms / c.sigma, 1.0, 0.12) << c.name << " seed " << seed;
    }
  }
}

TEST(DemoHistory, EndsDegradedAndKeepsTheFloorsOfTheNonNegativeChannels) {
  const TelemetryHistory h = generate_demo_history(720);
  // On the last row d = 1 and s is about 0, so the current centres on 82 + 18 = 100 and the rate
  // on 4100 - 1550 = 2550. Five spreads of slack cover the noise of that single row.
  EXPECT_NEAR(h.data.find("motor_current_a")->back(), 100.0, 5 * 1.4);
  EXPECT_NEAR(h.data.find("liquid_rate_bpd")->back(), 2550.0, 5 * 45);
  // Two rows make the shortest record with both ends, d = 0 and d = 1. Each floor is the channel's
  // clean value at d = 0; the d term and |N| only add to it, so the comparison needs no tolerance.
  for (std::size_t points : {720u, 240u, 2u}) {
    const TelemetryHistory g = generate_demo_history(points);
    for (auto [name, floor] : {std::pair<const char*, double>{"vibration_g", 0.08},
                               {"sand_ppm", 18.0},
                               {"current_leakage_ma", 1.4}}) {
      const Series& values = *g.data.find(name);
      EXPECT_GE(*std::min_element(values.begin(), values.end()), floor) << name;
    }
  }
}

TEST(DemoHistory, IsDeterministicAndTheSeedMovesOnlyTheNoise) {
  const TelemetryHistory a = generate_demo_history(720, 17);
  const TelemetryHistory b = generate_demo_history(720, 17);
  EXPECT_EQ(a.timestamps, b.timestamps);
  EXPECT_EQ(a.data, b.data);

  const TelemetryHistory other = generate_demo_history(720, 99);
  EXPECT_EQ(other.timestamps, a.timestamps);
  for (const auto& [name, series] : a.data) {
    const Series& changed = *other.data.find(name);
    std::size_t differing = 0;
    // The bool adds as 0 or 1. Asking for a count equal to the row count shows that the seed
    // reaches every row of the channel, not just some.
    for (std::size_t i = 0; i < series.size(); ++i) differing += series[i] != changed[i];
    EXPECT_EQ(differing, series.size()) << name;
  }
}

// Every channel draws a block as long as the record, so the 240-row sample
// starts its second channel at another draw than the 720-row demo does.
TEST(DemoHistory, DrawsOneWholeBlockPerChannel) {
  const TelemetryHistory full = generate_demo_history(720);
  const TelemetryHistory sample = generate_demo_history(240);
  EXPECT_EQ(full.data.find("motor_current_a")->front(), sample.data.find("motor_current_a")->front());
  // The clean voltage is a constant 2180, so a difference on row 0 can only come from the noise:
  // the channel starts after 720 draws in one record and after 240 in the other.
  EXPECT_NE(full.data.find("motor_voltage_v")->front(), sample.data.find("motor_voltage_v")->front());
}

TEST(DemoHistory, HandlesTinyRecords) {
  EXPECT_TRUE(generate_demo_history(0).timestamps.empty());
  // With one row the divisor points - 1 is zero. The row has to land at x = 0, where d = 0 leaves
  // the undegraded current of 82.
  const TelemetryHistory one = generate_demo_history(1);
  ASSERT_EQ(one.timestamps.size(), 1u);
  EXPECT_NEAR(one.data.find("motor_current_a")->front(), 82.0, 5 * 1.4);
}

}  // namespace
}  // namespace rvlt
