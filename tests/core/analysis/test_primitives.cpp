// Tests of the shared numeric primitives.
#include "core/analysis/primitives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace rvlt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The size check returns from this helper alone when it fails, which keeps want[i] in range, but
// the calling test carries on. A NaN on either side fails the comparison.
void expect_series_near(const Series& got, const Series& want, double tolerance = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "index " << i;
}

// Rows start at the clock's epoch and lie one hour apart, so 24 rows make one day. The trend tests
// rely on that to turn a rise per row into a slope per day.
std::vector<Instant> hourly(std::size_t n) {
  std::vector<Instant> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Instant{} + std::chrono::hours(static_cast<long>(i)));
  return out;
}

TEST(Clip01, ClampsAndKeepsNaN) {
  EXPECT_EQ(_clip01(-0.5), 0.0);
  EXPECT_EQ(_clip01(0.25), 0.25);
  EXPECT_EQ(_clip01(7.0), 1.0);
  // NaN is unequal to itself, so it has to be asked for with isnan rather than compared.
  EXPECT_TRUE(std::isnan(_clip01(kNaN)));
  const Series got = _clip01(Series{-1.0, 0.5, 2.0, kNaN});
  EXPECT_EQ(got[0], 0.0);
  EXPECT_EQ(got[1], 0.5);
  EXPECT_EQ(got[2], 1.0);
  EXPECT_TRUE(std::isnan(got[3]));
}

TEST(Sigmoid, ClampsItsArgumentAtThirty) {
  EXPECT_EQ(_sigmoid(0.0), 0.5);
  // Exact equality holds only if 100 is cut to 30 before the exponential. At 30 the result is
  // about 1 - 9.4e-14, which a double can still tell from 1.
  EXPECT_EQ(_sigmoid(100.0), _sigmoid(30.0));
  EXPECT_EQ(_sigmoid(-100.0), _sigmoid(-30.0));
  EXPECT_LT(_sigmoid(30.0), 1.0);
  EXPECT_GT(_sigmoid(-30.0), 0.0);
  EXPECT_NEAR(_sigmoid(-30.0), 9.357622968840175e-14, 1e-26);
  EXPECT_EQ(_sigmoid(Series{0.0, 100.0}), (Series{0.5, _sigmoid(30.0)}));
}

TEST(Ramp, DirectionComesFromTheFlagAlone) {
  struct Case {
    double value, start, critical;
    bool inverse;
    double want;
  };
  // The result is the distance past start over the size of the span, cut to 0..1, and the flag
  // picks the side that counts. For {0.5, 1.0, 0.25, true} that is (1.0 - 0.5) / 0.75 = 2/3; for
  // {97, 95, 90, false} it is (97 - 95) / 5 = 0.4.
  const Case cases[] = {
      {30, 20, 40, false, 0.5},
      {10, 20, 40, false, 0.0},
      {50, 20, 40, false, 1.0},
      {0.5, 1.0, 0.25, true, 2.0 / 3.0},
      {97, 95, 90, false, 0.4},    // critical below start: still rising, span 5
      {93, 95, 90, true, 0.4},
      {10, 10, 10, false, 0.0},    // a step at start
      {10.001, 10, 10, false, 1.0},
      {9.999, 10, 10, true, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(_ramp(c.value, c.start, c.critical, c.inverse), c.want, 1e-12)
        << c.value << " " << c.start << "->" << c.critical << " inverse=" << c.inverse;
  expect_series_near(_ramp(Series{20, 30, 40}, 20, 40), {0.0, 0.5, 1.0});
}

TEST(SafeDivide, KeepsTheDefaultForTinyOrNaNDivisors) {
  // The magnitude of the divisor decides, not its sign: 1e-12 itself is still too small, 2e-12
  // divides, and -3 gives 6 / -3 = -2. The second call shows that the default is 0 when none is
  // passed.
  const Series got = _safe_divide({1.0, 1.0, 1.0, 1.0, 6.0}, {1e-12, -1e-12, kNaN, 2e-12, -3.0}, -7.0);
  EXPECT_EQ(got, (Series{-7.0, -7.0, -7.0, 0.5e12, -2.0}));
  EXPECT_EQ(_safe_divide({4.0}, {0.0}), (Series{0.0}));
}

TEST(Interpolate, FillsGapsLinearlyAndEndsWithNeighbours) {
  struct Case {
    Series in, want;
  };
  // Infinities count as gaps just like NaN. Between 1 and 5 the three missing rows rise by (5 - 1)
  // / 4 = 1 each; a gap at either end copies the nearest reading, and a series with no reading
  // becomes zeros.
  const Case cases[] = {
      {{kNaN, 2, kNaN, 6, kNaN}, {2, 2, 4, 6, 6}},
      {{kNaN, kNaN}, {0, 0}},
      {{kInf, 5}, {5, 5}},
      {{1, -kInf, kNaN, kNaN, 5}, {1, 2, 3, 4, 5}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(_interpolate(c.in), c.want);
}

TEST(RollingMean, ClampsTheWindowBetweenTwoAndTheLength) {
  struct Case {
    double window;
    Series want;
  };
  const Series values{1, 2, 3, 4};
  // Early rows average only what exists so far: with window 3, row 1 is (1 + 2) / 2 = 1.5 and row
  // 3 is (2 + 3 + 4) / 3 = 3. Windows 0 and 1 act as 2, so row 3 is 3.5; window 10 acts as 4, so
  // it is 10 / 4 = 2.5.
  const Case cases[] = {
      {3, {1, 1.5, 2, 3}},
      {3.9, {1, 1.5, 2, 3}},  // truncated, not rounded
      {1, {1, 1.5, 2.5, 3.5}},
      {0, {1, 1.5, 2.5, 3.5}},
      {10, {1, 1.5, 2, 2.5}},
  };
  for (const Case& c : cases) EXPECT_EQ(_rolling_mean(values, c.window), c.want) << c.window;
  EXPECT_TRUE(_rolling_mean({}, 5).empty());
  // With one value the length wins over the lower limit of two, and the value comes back as its
  // own mean.
  EXPECT_EQ(_rolling_mean({7.0}, 5), (Series{7.0}));
}

TEST(RollingMean, LongSeriesMatchesDirectWindowMeans) {
  Series values(200);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37 * static_cast<double>(i)) * 50.0 + 3.0;
  for (double window : {2.0, 7.0, 24.0, 199.0, 200.0}) {
    const Series got = _rolling_mean(values, window);
    const auto w = static_cast<std::size_t>(window);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The comparison comes before the subtraction because the index is unsigned and would wrap.
      // With window 7, row 2 starts at 0 and row 9 starts at 10 - 7 = 3.
      const std::size_t s = i + 1 > w ? i + 1 - w : 0;
      double sum = 0.0;
      for (std::size_t j = s; j <= i; ++j) sum += values[j];
      ASSERT_NEAR(got[i], sum / static_cast<double>(i + 1 - s), 1e-9) << "window " << window << " index " << i;
    }
  }
}

TEST(RollingStd, IsThePopulationFormOverTheSameWindows) {
  // The sum of squares is divided by the count, not the count less one: 1, 2, 3 deviate by -1, 0,
  // 1, which gives sqrt(2 / 3). A window of a single value gives 0.
  expect_series_near(_rolling_std({1, 2, 3, 4}, 3), {0, 0.5, std::sqrt(2.0 / 3.0), std::sqrt(2.0 / 3.0)});
  // The two-means form leaves rounding residues on flat series; a negative
  // one must clamp to 0 rather than turn into NaN.
  for (double level : {0.1, 0.3, 77.7, -2.2})
    for (double v : _rolling_std(Series(50, level), 7)) {
      EXPECT_FALSE(std::isnan(v)) << level;
      // The bound is loose because the square root enlarges a residue: 1e-12 in the variance
      // becomes 1e-6 here.
      EXPECT_NEAR(v, 0.0, 1e-4) << level;
    }
}

TEST(TrendPerDay, FitsSlopePerDayAndRSquared) {
  const auto times = hourly(48);
  Series line(48);
  for (std::size_t i = 0; i < 48; ++i) line[i] = 3.0 + 0.1 * static_cast<double>(i) / 24.0;
  const auto [slope, r2] = _trend_per_day(line, times, 48);
  EXPECT_NEAR(slope, 0.1, 1e-12);
  EXPECT_NEAR(r2, 1.0, 1e-12);

  // Only the last `window` rows count: a jump before them is invisible.
  Series kinked = line;
  for (std::size_t i = 0; i < 20; ++i) kinked[i] = 100.0;
  // The last 24 of 48 rows start at row 24, past the raised rows 0 to 19.
  EXPECT_NEAR(_trend_per_day(kinked, times, 24).first, 0.1, 1e-12);

  // Noise lowers R^2 below 1 but never under 0.
  Series zigzag(48);
  for (std::size_t i = 0; i < 48; ++i) zigzag[i] = (i % 2 == 0) ? 1.0 : -1.0;
  const auto [flat_slope, flat_r2] = _trend_per_day(zigzag, times, 48);
  EXPECT_GE(flat_r2, 0.0);
  EXPECT_LT(flat_r2, 0.05);
  EXPECT_LT(std::abs(flat_slope), 0.1);
}

TEST(TrendPerDay, DegenerateWindowsGiveZero) {
  // Equal times have no spread to divide by, a flat series has no variance for R^2, and a single
  // row has neither. Each must give exact zeros instead of NaN.
  const std::vector<Instant> same_time(10, Instant{} + std::chrono::hours(5));
  EXPECT_EQ(_trend_per_day({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, same_time), std::make_pair(0.0, 0.0));
  EXPECT_EQ(_trend_per_day(Series(10, 4.2), hourly(10)), std::make_pair(0.0, 0.0));
  EXPECT_EQ(_trend_per_day({1.0}, hourly(1)), std::make_pair(0.0, 0.0));
}

TEST(TrendPerDay, DefaultWindowIsAQuarterButAtLeastTwelve) {
  // 100 rows: the default window is 25. A step at row 74 lies outside it.
  const auto times = hourly(100);
  Series values(100);
  // The last raised row is 74 and the default window covers rows 75 to 99, so one row more would
  // already bend the slope away from 2.4.
  for (std::size_t i = 0; i < 100; ++i) values[i] = (i < 75 ? 50.0 : 0.0) + 2.4 * static_cast<double>(i) / 24.0;
  EXPECT_NEAR(_trend_per_day(values, times).first, 2.4, 1e-9);
  // A window of 0 asks for the default, as leaving it out does.
  EXPECT_NEAR(_trend_per_day(values, times, 0).first, 2.4, 1e-9);
  // 20 rows: the window is 12, so the raised rows 0 to 6 stay outside it.
  Series short_values(values.begin() + 68, values.end() - 12);
  // The same slice as the values, rows 68 to 87, so each value keeps its instant. The raised rows
  // 68 to 74 become 0 to 6, and a window of 12 starts at row 8.
  const std::vector<Instant> short_times(times.begin() + 68, times.end() - 12);
  ASSERT_EQ(short_values.size(), 20u);
  EXPECT_NEAR(_trend_per_day(short_values, short_times).first, 2.4, 1e-9);
}

TEST(TrendPerDay, KeepsSubSecondPrecision) {
  // Two points half a second apart: a rise of 1 is 172800 per day.
  const std::vector<Instant> times{Instant{}, Instant{} + std::chrono::microseconds(500000)};
  // Cut to whole seconds, both points would share one instant and the slope would be 0.
  EXPECT_NEAR(_trend_per_day({0.0, 1.0}, times, 2).first, 172800.0, 1e-6);
}

TEST(PhaseImbalance, MaxDeviationInPercentOfTheAverage) {
  // Each argument is one phase, so row 0 is 100, 100, 94: the average is 98, the largest deviation
  // 4, and 4 / 98 is 4.08 percent. Row 2 averages 0, where 1e-9 stands in as the divisor.
  const Series got = _phase_imbalance({100, 50, 5}, {100, 50, -5}, {94, 50, 0});
  EXPECT_NEAR(got[0], 4.081632653061225, 1e-12);
  EXPECT_EQ(got[1], 0.0);
  EXPECT_NEAR(got[2], 100.0 * 5.0 / 1e-9, 1.0);
}

TEST(SeriesOrZeros, ReadsAnAbsentNameAsZeros) {
  SeriesMap map;
  map.set("a", {1.0, 2.0});
  map.set("empty", {});
  // The length 3 applies to absent names alone; "a" keeps its own two values.
  SeriesOrZeros get(map, 3);
  EXPECT_EQ(get("a"), (Series{1.0, 2.0}));
  EXPECT_EQ(get("b"), (Series{0.0, 0.0, 0.0}));
  EXPECT_EQ(latest_or(map, "a", 7.0), 2.0);
  EXPECT_EQ(latest_or(map, "b", 7.0), 7.0);
  // A series that is present but empty has no last value, so it takes the fallback as an absent
  // one does.
  EXPECT_EQ(latest_or(map, "empty", 7.0), 7.0);
}

}  // namespace
}  // namespace rvlt
