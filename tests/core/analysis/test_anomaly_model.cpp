// Tests of the baseline anomaly model.
#include "core/analysis/anomaly_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/analysis/derived_series.h"
#include "core/analysis/primitives.h"
#include "tests/support/same_bits.h"

namespace rvlt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kFlatScore = 1.0 / (1.0 + std::exp(2.5));  // 0.07586

// A deterministic, irregular wiggle in [-1, 1].
double wiggle(std::size_t i, std::size_t salt) {
  return std::sin(0.7 * static_cast<double>(i) + 1.3 * static_cast<double>(salt)) *
         std::cos(0.31 * static_cast<double>(i * (salt + 2)));
}

std::vector<std::string> names_of(const OrderedMap<double>& map) {
  std::vector<std::string> out;
  for (const auto& [name, value] : map) out.push_back(name);
  return out;
}

TEST(ComponentCount, ShareOfNinetyPercentCountsAsReached) {
  struct Case {
    std::vector<double> singular_values;
    std::size_t want;
  };
  const Case cases[] = {
      {{3, 1, 0}, 1},                    // shares 0.9, 1.0, 1.0
      {{3, 2, 1, 0.5}, 2},               // shares 0.632, 0.912, ...
      {std::vector<double>(8, 1.0), 7},  // c0 = 8, but one direction stays residual
      {std::vector<double>(17, 1.0), 8}, // c0 = 16, capped at 8
      {{0, 0, 0, 0, 0}, 4},              // no share reached: c0 = m + 1
      {{2.0}, 1},
      {{0.0}, 1},
      {{1e-6, 1e-6, 1e-6}, 2},           // E below the 1e-9 floor
  };
  for (const Case& c : cases)
    EXPECT_EQ(component_count(c.singular_values), c.want) << c.singular_values.size() << " values";
}

TEST(ScaleScore, ScoresAgainstTheBaselineMedianAndMad) {
  // Centre 3, spread 1.4826: a value 2.5 spreads above the centre scores 0.5.
  const Series got = scale_score({1, 2, 3, 4, 5, 3 + 2.5 * 1.4826, 3}, 5);
  EXPECT_NEAR(got[5], 0.5, 1e-12);
  EXPECT_NEAR(got[6], kFlatScore, 1e-12);
  EXPECT_NEAR(got[0], 1.0 / (1.0 + std::exp(2.5 + 2.0 / 1.4826)), 1e-12);
}

TEST(ScaleScore, FallsBackToTheStandardDeviationThenToOne) {
  // A flat baseline: spread 1.0.
  EXPECT_NEAR(scale_score({10, 10, 10, 12.5}, 3)[3], 0.5, 1e-12);
  // MAD 0 but a tiny non-zero standard deviation (2.449e-10) stays the
  // spread; only the divisor is floored at 1e-9.
  const Series base{0, 0, 0, 0, 0, 0, 7e-10};
  const double sd = 7e-10 * std::sqrt(6.0) / 7.0;
  EXPECT_NEAR(scale_score(base, 7)[0], 1.0 / (1.0 + std::exp(2.5 * sd / 1e-9)), 1e-9);
}

// Long baselines take a sampled selection of the median instead of a full
// partition; it must find the exact order statistics whatever the shape of
// the data: ties, a median on the edge of a plateau, periodic values that
// bias a strided sample, even and odd counts, infinities.
TEST(ScaleScore, LongBaselinesUseTheExactMedianAndMad) {
  const auto sorted_median = [](Series values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
  };
  struct Case {
    const char* name;
    std::size_t count;
    double (*value)(std::size_t i, std::size_t count);
  };
  const Case cases[] = {
      {"scrambled ramp, even", 200'000, [](std::size_t i, std::size_t n) { return double((i * 7919) % n); }},
      {"scrambled ramp, odd", 200'001, [](std::size_t i, std::size_t n) { return double((i * 7919) % n) * 0.1; }},
      {"ties", 150'000, [](std::size_t i, std::size_t) { return double((i * 31) % 17); }},
      {"plateau edge", 100'000, [](std::size_t i, std::size_t n) { return i < n / 2 ? 1.0 : 2.0 + double(i % 3); }},
      {"periodic", 131'072, [](std::size_t i, std::size_t) { return std::sin(double(i) * 0.0123) * 40.0 + 3.0; }},
      {"infinite tail", 90'000,
       [](std::size_t i, std::size_t) { return i % 1000 == 0 ? INFINITY : double((i * 13) % 997) - 400.0; }},
  };
  for (const Case& c : cases) {
    Series values(c.count);
    for (std::size_t i = 0; i < c.count; ++i) values[i] = c.value(i, c.count);
    const double centre = sorted_median(values);
    Series deviations(values);
    for (double& v : deviations) v = std::abs(v - centre);
    const double spread = 1.4826 * sorted_median(deviations);
    ASSERT_GT(spread, 1e-9) << c.name;
    const double probe = centre + 0.7 * spread;
    values.push_back(probe);
    const Series got = scale_score(values, c.count);
    EXPECT_EQ(got.back(), _sigmoid((probe - (centre + 2.5 * spread)) / spread)) << c.name;
  }
}

TEST(PcaAnomaly, ConstantHistoryScoresTheFlatValue) {
  for (std::size_t n : {40, 8000}) {
    SeriesMap map;
    for (std::string_view name : MODEL_FEATURES) map.set(std::string(name), Series(n, 3.5));
    const AnomalyOutput out = _pca_anomaly(map, n * 35 / 100);
    ASSERT_EQ(out.anomaly.size(), n);
    for (double a : out.anomaly) ASSERT_NEAR(a, kFlatScore, 1e-12) << n;
    ASSERT_EQ(out.contributions.size(), MODEL_FEATURES.size());
    for (const auto& [name, value] : out.contributions) EXPECT_EQ(value, 0.0) << name;
  }
}

TEST(PcaAnomaly, SelectsPresentFeaturesInModelOrder) {
  const std::size_t n = 30;
  SeriesMap map;
  // Inserted out of model order, with a feature missing, one without a finite
  // entry and one series the model does not use.
  map.set("voltage_imbalance_pct", Series(n, 1.0));
  map.set("motor_temp_c", Series(n, 100.0));
  map.set("sand_ppm", Series(n, kNaN));
  map.set("not_a_feature", Series(n, 5.0));
  map.set("motor_load_pct", Series(n, 80.0));
  const AnomalyOutput out = _pca_anomaly(map, 10);
  EXPECT_EQ(names_of(out.contributions),
            (std::vector<std::string>{"motor_load_pct", "motor_temp_c", "voltage_imbalance_pct"}));
}

TEST(PcaAnomaly, HistoryWithoutSandHasNoSandContribution) {
  TelemetryHistory h;
  const std::size_t n = 60;
  for (std::size_t i = 0; i < n; ++i) h.timestamps.push_back(Instant{} + std::chrono::hours(static_cast<long>(i)));
  const char* channels[] = {"motor_current_a", "motor_temp_c", "intake_pressure_psi", "discharge_pressure_psi",
                            "vibration_g", "frequency_hz", "liquid_rate_bpd", "gas_volume_fraction_pct",
                            "current_leakage_ma"};
  const double levels[] = {90, 110, 600, 2400, 0.1, 58, 4000, 5, 1};
  for (std::size_t c = 0; c < std::size(channels); ++c) {
    Series values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = levels[c] * (1.0 + 0.02 * wiggle(i, c));
    h.data.set(channels[c], values);
  }
  const AnomalyOutput out = _pca_anomaly(derive_series(h, AssetConfig{}), 21);
  std::vector<std::string> want;
  for (std::string_view name : MODEL_FEATURES)
    if (name != "sand_ppm") want.emplace_back(name);
  EXPECT_EQ(names_of(out.contributions), want);
  ASSERT_EQ(out.anomaly.size(), n);
  for (double a : out.anomaly) {
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, 1.0);
  }
}

// Two features of a common driver plus independent noise; the last row puts
// both at the edge of their usual range, either along their relation or
// against it.
SeriesMap correlated_features(std::size_t n, bool break_relation) {
  SeriesMap map;
  Series load(n), temp(n), vib(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double driver = wiggle(i, 1);
    load[i] = 80.0 + 10.0 * driver + 0.2 * wiggle(i, 2);
    temp[i] = 100.0 + 20.0 * driver + 0.4 * wiggle(i, 3);
    vib[i] = 0.1 + 0.01 * wiggle(i, 4);
  }
  load[n - 1] = 90.0;
  temp[n - 1] = break_relation ? 80.0 : 120.0;
  map.set("motor_load_pct", load);
  map.set("motor_temp_c", temp);
  map.set("vibration_g", vib);
  return map;
}

TEST(PcaAnomaly, BrokenCorrelationShowsInTheResidual) {
  // Short and long baselines (the long one is decomposed block by block).
  const std::pair<std::size_t, std::size_t> sizes[] = {{120, 42}, {12000, 4200}};
  for (auto [n, baseline] : sizes) {
    const double along = _pca_anomaly(correlated_features(n, false), baseline).anomaly.back();
    const double against = _pca_anomaly(correlated_features(n, true), baseline).anomaly.back();
    EXPECT_LT(along, 0.45) << n;
    EXPECT_GT(against, 0.45) << n;  // the Q score alone saturates
  }
}

// One memo through a run of fits that share some features and not others:
// every fit gives the bits a fresh one gives.
TEST(PcaAnomaly, AMemoChangesNoBit) {
  const auto same_bits = [](const AnomalyOutput& a, const AnomalyOutput& b) {
    return testing::same_bits(a.anomaly, b.anomaly) && a.contributions == b.contributions;
  };
  const SeriesMap base = correlated_features(400, false);
  SeriesMap late_change = base;  // past the baseline: every scaling repeats
  late_change.find("motor_temp_c")->back() = 150.0;
  SeriesMap baseline_change = base;  // one scaling is fitted anew
  for (double& v : *baseline_change.find("vibration_g")) v *= 1.5;
  SeriesMap fewer = base;  // the features shift in the fit's own order
  fewer.set("motor_load_pct", Series(400, kNaN));
  SeriesMap more = base;
  more.set("sand_ppm", Series(400, 20.0));
  const std::pair<const SeriesMap*, std::size_t> fits[] = {
      {&base, 140}, {&late_change, 140}, {&baseline_change, 140}, {&fewer, 140},
      {&more, 140}, {&base, 139},        {&base, 140},            {&baseline_change, 140},
  };
  ScalingMemo memo;
  for (std::size_t k = 0; k < std::size(fits); ++k) {
    const auto [map, baseline] = fits[k];
    EXPECT_TRUE(same_bits(_pca_anomaly(*map, baseline, &memo), _pca_anomaly(*map, baseline))) << k;
  }
}

// Row by row (as the pinned alarm baseline and the live monitor score), a
// row's score is the same whatever rows come with it: a history cut after
// any row scores its rows as the whole history does, whether its last block
// holds one row, a few or an odd count of them; and a kept model scores
// further rows, one at a time, with the same bits.
TEST(PcaAnomaly, ARowScoresTheSameWhateverRowsComeWithIt) {
  SeriesMap map = correlated_features(2700, false);
  for (std::size_t j = 0; j < MODEL_FEATURES.size(); ++j)
    if (!map.contains(MODEL_FEATURES[j])) {
      Series values(2700);
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = 40.0 + wiggle(i, j) + 0.002 * static_cast<double>(i);
      map.set(std::string(MODEL_FEATURES[j]), values);
    }
  const std::size_t baseline = 500;
  AnomalyFit fit;
  const AnomalyOutput whole = _pca_anomaly(map, baseline, nullptr, static_cast<std::size_t>(-1), &fit);
  for (const std::size_t rows : {501u, 502u, 503u, 507u, 995u, 2548u, 2549u, 2550u, 2551u}) {
    const AnomalyOutput cut = _pca_anomaly(map, baseline, nullptr, rows, nullptr, true);
    EXPECT_TRUE(testing::same_bits(cut.anomaly, Series(whole.anomaly.begin(), whole.anomaly.begin() + rows))) << rows;
  }
  std::vector<const double*> columns(fit.features.size());
  for (const std::size_t row : {500u, 1234u, 2699u}) {
    for (std::size_t j = 0; j < fit.features.size(); ++j)
      columns[j] = map.find(MODEL_FEATURES[fit.features[j]])->data() + row;
    double score = 0.0;
    anomaly_rows(fit, columns, 1, &score);
    EXPECT_TRUE(testing::same_bits(Series{score}, Series{whole.anomaly[row]})) << row;
  }
}

TEST(PcaAnomaly, BaselineBeyondTheHistoryIsTheWholeHistory) {
  const SeriesMap map = correlated_features(30, true);
  const AnomalyOutput all = _pca_anomaly(map, 30);
  const AnomalyOutput beyond = _pca_anomaly(map, 500);
  EXPECT_EQ(all.anomaly, beyond.anomaly);
  EXPECT_EQ(all.contributions, beyond.contributions);
}

TEST(PcaAnomaly, EightRowsAreAllBaseline) {
  SeriesMap map;
  for (std::size_t j = 0; j < MODEL_FEATURES.size(); ++j) {
    Series values(8);
    for (std::size_t i = 0; i < 8; ++i) values[i] = 50.0 + wiggle(i, j);
    map.set(std::string(MODEL_FEATURES[j]), values);
  }
  const AnomalyOutput out = _pca_anomaly(map, 8);
  ASSERT_EQ(out.anomaly.size(), 8u);
  for (double a : out.anomaly) {
    EXPECT_TRUE(std::isfinite(a));
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, 1.0);
  }
}

TEST(PcaAnomaly, ContributionIsTheLatestAbsoluteRobustZ) {
  const std::size_t n = 20;
  SeriesMap map;
  // Baseline median 100 and MAD 1: the scale is 1.4826, and the latest row
  // lies 40 scales below.
  Series temp(n);
  for (std::size_t i = 0; i < n; ++i) temp[i] = (i % 2 == 0) ? 99.0 : 101.0;
  temp[n - 1] = 100.0 - 40.0 * 1.4826;
  map.set("motor_temp_c", temp);
  // Constant over the baseline, moving later: scale 1, z in its own unit.
  Series load(n, 80.0);
  load[n - 1] = 87.5;
  map.set("motor_load_pct", load);
  // An infinite z becomes 8.
  Series vib(n, 0.1);
  vib[n - 1] = kInf;
  map.set("vibration_g", vib);
  // MAD 8e-10 is not above 1e-9 (even though 1.4826 x MAD is), and the
  // standard deviation is below 1e-9 too: the scale falls back to 1.
  Series leak(n, 0.0);
  leak[0] = -8e-10;
  leak[2] = 8e-10;
  leak[n - 1] = 3.0;
  map.set("current_leakage_ma", leak);

  const AnomalyOutput out = _pca_anomaly(map, 10);
  ASSERT_EQ(names_of(out.contributions), (std::vector<std::string>{"motor_load_pct", "motor_temp_c", "vibration_g",
                                                                     "current_leakage_ma"}));
  EXPECT_NEAR(*out.contributions.find("motor_temp_c"), 40.0, 1e-9);
  EXPECT_NEAR(*out.contributions.find("motor_load_pct"), 7.5, 1e-12);
  EXPECT_EQ(*out.contributions.find("vibration_g"), 8.0);
  EXPECT_NEAR(*out.contributions.find("current_leakage_ma"), 3.0, 1e-12);
}

TEST(PcaAnomaly, MeanDeviationCapsEachFeatureAtSix) {
  // One feature only: its single component absorbs everything, so Q is 0 in
  // every row. A latest z of 7 or of 40 drives T^2 far past the logistic's
  // clamp either way, so the two scores can differ only through R.
  const std::size_t n = 20;
  const auto run = [&](double scales) {
    SeriesMap map;
    Series temp(n);
    for (std::size_t i = 0; i < n; ++i) temp[i] = 100.0 + 1.5 * wiggle(i, 7);
    const double centre = [&] {
      Series base(temp.begin(), temp.begin() + 10);
      std::sort(base.begin(), base.end());
      return (base[4] + base[5]) / 2.0;
    }();
    Series deviations(10);
    for (std::size_t i = 0; i < 10; ++i) deviations[i] = std::abs(temp[i] - centre);
    std::sort(deviations.begin(), deviations.end());
    const double scale = 1.4826 * (deviations[4] + deviations[5]) / 2.0;
    temp[n - 1] = centre + scales * scale;
    map.set("motor_temp_c", temp);
    return _pca_anomaly(map, 10);
  };
  const AnomalyOutput at7 = run(7.0);
  const AnomalyOutput at40 = run(40.0);
  EXPECT_NEAR(*at40.contributions.find("motor_temp_c"), 40.0, 1e-9);
  EXPECT_EQ(at7.anomaly.back(), at40.anomaly.back());
  EXPECT_LT(run(5.0).anomaly.back(), at7.anomaly.back());
}

}  // namespace
}  // namespace rvlt
