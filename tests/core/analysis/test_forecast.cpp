// Time-to-critical forecast: the choice of method, the hazard arithmetic, the
// planning range, the date and the one-decimal rounding.
#include "core/analysis/forecast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <date/date.h>

namespace rvlt {
namespace {

using namespace std::chrono_literals;

constexpr const char* TREND = "health-index trend to critical threshold";
constexpr const char* EXCEEDED = "critical threshold already exceeded";
constexpr const char* HAZARD = "baseline run-life hazard adjusted by current health";

Instant at(date::year_month_day day, std::chrono::microseconds time_of_day = 0us) {
  return Instant{date::sys_days{day}} + time_of_day;
}

// n readings one `step` apart from `first`.
std::vector<Instant> spaced(std::size_t n, Instant first, std::chrono::microseconds step = 1h) {
  std::vector<Instant> times;
  for (std::size_t i = 0; i < n; ++i) times.push_back(first + static_cast<long long>(i) * step);
  return times;
}

const Instant NEW_YEAR = at(date::year{2026} / 1 / 1);

// 24 hourly readings on 2026-01-01, the last at 23:00.
std::vector<Instant> one_day() { return spaced(24, NEW_YEAR); }

// A series constant at `level` whose last `rising` rows climb by `per_row`.
Series kinked(std::size_t n, std::size_t rising, double level, double per_row) {
  Series risk(n, level);
  for (std::size_t i = n - rising; i < n; ++i) risk[i] = level + per_row * static_cast<double>(i - (n - rising) + 1);
  return risk;
}

TEST(Forecast, DefaultAssetWithFlatLowRiskGivesTheHazardMedian) {
  const ForecastResult f = _forecast(Series(24, 0.1), one_day(), AssetConfig{}, 1.0);
  EXPECT_EQ(f.method, HAZARD);
  EXPECT_EQ(f.trend_per_day, 0.0);
  EXPECT_EQ(f.trend_r2, 0.0);
  // ln 2 × 730 = 505.997; the confidence (0.25 + 0.25 + 0.15 × (23/24) / 30)
  // is cut by the hazard factor 0.65.
  EXPECT_EQ(f.predicted_days_to_critical, 506.0);
  EXPECT_DOUBLE_EQ(f.confidence, 0.3281145833333333);
  EXPECT_EQ(f.earliest_days, 149.8);
  EXPECT_EQ(f.latest_days, 862.2);
  EXPECT_EQ(f.predicted_date, "2027-05-22");
}

TEST(Forecast, RiskAtTheThresholdIsAlreadyExceeded) {
  Series risk = kinked(24, 12, 0.5, 0.02);
  risk.back() = 0.8;  // rising trend, but the last value sits exactly on the threshold
  const ForecastResult f = _forecast(risk, one_day(), AssetConfig{}, 1.0);
  EXPECT_EQ(f.method, EXCEEDED);
  EXPECT_EQ(f.predicted_days_to_critical, 0.0);
  EXPECT_EQ(f.earliest_days, 0.0);
  EXPECT_EQ(f.latest_days, 3.0);
  EXPECT_EQ(f.predicted_date, "2026-01-01");
}

TEST(Forecast, RisingTrendIsExtrapolatedToTheThreshold) {
  // 0.01 per hour is 0.24 per day; from 0.49 the remaining 0.31 takes 1.29 days.
  Series risk(24);
  for (std::size_t i = 0; i < 24; ++i) risk[i] = 0.26 + 0.01 * static_cast<double>(i);
  const ForecastResult f = _forecast(risk, one_day(), AssetConfig{}, 1.0);
  EXPECT_EQ(f.method, TREND);
  EXPECT_NEAR(f.trend_per_day, 0.24, 1e-12);
  EXPECT_NEAR(f.trend_r2, 1.0, 1e-12);
  EXPECT_EQ(f.predicted_days_to_critical, 1.3);
  EXPECT_EQ(f.predicted_date, "2026-01-03");  // 23:00 + 31 h
  EXPECT_EQ(f.earliest_days, 0.0);
}

TEST(Forecast, TrendWindowFollowsTheHistoryLength) {
  // Only the rising tail fits a straight line; a window reaching into the flat
  // part would lower the slope and R².
  struct Case {
    std::size_t n;
    std::size_t fitted;
  };
  const Case cases[] = {{8, 8}, {30, 24}, {300, 100}, {720, 240}, {900, 240}};
  for (const Case c : cases) {
    Series risk = kinked(c.n, c.fitted - 1, 0.0, 0.1 / 24.0);
    const ForecastResult f = _forecast(risk, spaced(c.n, NEW_YEAR), AssetConfig{}, 1.0);
    EXPECT_NEAR(f.trend_per_day, 0.1, 1e-9) << c.n;
    EXPECT_NEAR(f.trend_r2, 1.0, 1e-9) << c.n;
  }
}

TEST(Forecast, SlopeOfExactlyOneThousandthIsNotARisingTrend) {
  // Eight readings 500 days apart rising by 0.5: every step of the fit is exact.
  AssetConfig asset;
  asset.critical_threshold = 100.0;
  Series risk(8);
  for (std::size_t i = 0; i < 8; ++i) risk[i] = 0.5 * static_cast<double>(i);
  const auto times = spaced(8, NEW_YEAR, std::chrono::hours(24 * 500));
  const ForecastResult at_limit = _forecast(risk, times, asset, 1.0);
  ASSERT_EQ(at_limit.trend_per_day, 0.001);
  EXPECT_EQ(at_limit.method, HAZARD);

  for (double& r : risk) r *= 2.0;
  EXPECT_EQ(_forecast(risk, times, asset, 1.0).method, TREND);
}

TEST(Forecast, FallingOrFlatRiskUsesTheHazard) {
  Series falling(24);
  for (std::size_t i = 0; i < 24; ++i) falling[i] = 0.7 - 0.01 * static_cast<double>(i);
  EXPECT_EQ(_forecast(falling, one_day(), AssetConfig{}, 1.0).method, HAZARD);

  const ForecastResult flat = _forecast(Series(24, 0.6), one_day(), AssetConfig{}, 1.0);
  EXPECT_EQ(flat.method, HAZARD);
  // e^(3 × 0.4) shortens the median: 505.997 / 3.3201 = 152.4 days.
  EXPECT_EQ(flat.predicted_days_to_critical, 152.4);
}

TEST(Forecast, InstallationAgeBoundsTheResidualLife) {
  // Last reading on 2026-01-01. MTBF 100 gives a hazard median of 69.3 days;
  // an age of 40 days leaves a residual design life of 60.
  struct Case {
    const char* install_date;
    double mtbf;
    double days;
  };
  const Case cases[] = {
      {"", 100.0, 69.3},
      {"2025-11-22", 100.0, 60.0},
      {"2025-11-22T23:59:00-05:00", 100.0, 60.0},  // the date as written, not shifted to UTC
      {"2025-11-22T01:00:00", 100.0, 60.0},
      {"2026-03-01", 100.0, 69.3},  // installed after the last reading: age 0
      {"22/11/2025", 100.0, 69.3},  // not ISO-8601: age 0, no error
      {"soon", 100.0, 69.3},
      {"2020-01-01", 100.0, 7.0},  // MTBF below the age: seven days remain
      {"", 0.0, 0.0},
  };
  for (const Case c : cases) {
    AssetConfig asset;
    asset.install_date = c.install_date;
    asset.baseline_mtbf_days = c.mtbf;
    const ForecastResult f = _forecast(Series(24, 0.1), one_day(), asset, 1.0);
    EXPECT_EQ(f.method, HAZARD) << c.install_date;
    EXPECT_EQ(f.predicted_days_to_critical, c.days) << c.install_date << " " << c.mtbf;
  }
}

TEST(Forecast, ZeroMtbfGivesZeroDaysAndTheMinimumRange) {
  AssetConfig asset;
  asset.baseline_mtbf_days = 0.0;
  const ForecastResult f = _forecast(Series(24, 0.1), one_day(), asset, 1.0);
  EXPECT_EQ(f.predicted_days_to_critical, 0.0);
  EXPECT_EQ(f.earliest_days, 0.0);
  EXPECT_EQ(f.latest_days, 3.0);
  EXPECT_EQ(f.predicted_date, "2026-01-01");
}

TEST(Forecast, DayValuesRoundHalvesToEven) {
  // An installation 93 days old: the residual life is exactly MTBF - 93.
  struct Case {
    double mtbf;
    double days;
  };
  const Case cases[] = {{100.25, 7.2}, {100.75, 7.8}, {100.35, 7.3}};
  for (const Case c : cases) {
    AssetConfig asset;
    asset.install_date = "2025-09-30";
    asset.baseline_mtbf_days = c.mtbf;
    EXPECT_EQ(_forecast(Series(24, 0.1), one_day(), asset, 1.0).predicted_days_to_critical, c.days) << c.mtbf;
  }
}

TEST(Forecast, IdenticalTimestampsSpanAHundredthOfADay) {
  Series risk(10);
  for (std::size_t i = 0; i < 10; ++i) risk[i] = 0.1 + 0.05 * static_cast<double>(i);
  const ForecastResult f = _forecast(risk, std::vector<Instant>(10, NEW_YEAR), AssetConfig{}, 0.5);
  EXPECT_EQ(f.method, HAZARD);
  EXPECT_EQ(f.trend_per_day, 0.0);
  EXPECT_EQ(f.trend_r2, 0.0);
  EXPECT_DOUBLE_EQ(f.confidence, (0.25 + 0.25 * 0.5 + 0.15 * 0.01 / 30.0) * 0.65);
}

TEST(Forecast, DateUsesTheUnroundedDays) {
  // Readings on the half hour; one more hour (0.0417 days) at 0.24 per day
  // reaches the threshold after midnight.
  Series risk(24);
  for (std::size_t i = 0; i < 24; ++i) risk[i] = 0.56 + 0.01 * static_cast<double>(i);
  const ForecastResult f = _forecast(risk, spaced(24, NEW_YEAR + 30min), AssetConfig{}, 1.0);
  EXPECT_EQ(f.method, TREND);
  EXPECT_EQ(f.predicted_days_to_critical, 0.0);
  EXPECT_EQ(f.predicted_date, "2026-01-02");
}

TEST(Forecast, RangeNeverNarrowerThanThreeDays) {
  for (const double level : {0.0, 0.3, 0.79, 0.8, 1.0}) {
    const ForecastResult f = _forecast(Series(24, level), one_day(), AssetConfig{}, 0.0);
    EXPECT_GE(*f.earliest_days, 0.0) << level;
    EXPECT_GE(*f.latest_days - *f.predicted_days_to_critical, 3.0 - 0.05) << level;
  }
}

TEST(Forecast, DatesBeyondFourDigitYearsAreClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double mtbf;
    const char* date;
  };
  const Case cases[] = {{1e300, "9999-12-31"}, {inf, "9999-12-31"}, {-1e300, "0001-01-01"}, {3.0e6, "7719-04-28"}};
  for (const Case c : cases) {
    AssetConfig asset;
    asset.baseline_mtbf_days = c.mtbf;
    const ForecastResult f = _forecast(Series(24, 0.1), one_day(), asset, 1.0);
    EXPECT_EQ(f.predicted_date, c.date) << c.mtbf;
  }
}

}  // namespace
}  // namespace rvlt
