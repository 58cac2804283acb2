// The analysis pipeline: its size check, data quality, baseline, status,
// ranking and alerts, and whole analyses of small histories and the demo.
#include "core/analysis/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <date/date.h>

#include "core/analysis/demo.h"
#include "core/analysis/derived_series.h"
#include "core/model/errors.h"
#include "core/analysis/failure_modes.h"
#include "core/io/timestamps.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;

// Stands for a missing reading. NaN never equals itself, so a result that may hold it has to be
// checked with std::isnan, not with ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// These texts are matched whole against the alerts the pipeline returns, so a change of wording
// there has to be repeated here.
const char* const DATA_QUALITY_ALERT = "Data quality is limited; confidence and failure-mode separation are reduced.";
const char* const CRITICAL_ALERT =
    "Critical health threshold exceeded: obtain engineering review before continued operation or restart.";
const char* const ALERT_ALERT = "Alert threshold exceeded: validate sensors and begin a documented diagnostic review.";

// The seven channels counted by the data quality score. Their number is the 7 in the expected
// fractions below.
const std::vector<std::string> REQUIRED = {"motor_current_a", "motor_temp_c", "intake_pressure_psi",
                                           "discharge_pressure_psi", "vibration_g", "frequency_hz",
                                           "liquid_rate_bpd"};

// n hourly rows of a steady, healthy installation with a little ripple.
TelemetryHistory steady(std::size_t n, const std::vector<std::string>& channels = REQUIRED) {
  // Without a channel list all seven required columns are filled. An empty list gives timestamps
  // and no columns at all, which the quality tests use as the worst case.
  TelemetryHistory history;
  const Instant start{date::sys_days{date::year{2026} / 1 / 1}};
  for (std::size_t i = 0; i < n; ++i) history.timestamps.push_back(start + static_cast<long long>(i) * 1h);
  for (const std::string& name : channels) {
    // A name outside this chain, such as sand_ppm, falls through to a level of 1.0, so optional
    // channels need no entry here.
    const double level = name == "motor_current_a"          ? 80.0
                         : name == "motor_temp_c"           ? 105.0
                         : name == "intake_pressure_psi"    ? 900.0
                         : name == "discharge_pressure_psi" ? 2900.0
                         : name == "vibration_g"            ? 0.12
                         : name == "frequency_hz"           ? 58.0
                         : name == "liquid_rate_bpd"        ? 4000.0
                                                            : 1.0;
    Series values(n);
    // The ripple depends on the row number alone, so each run sees the same values. It stays
    // within one percent: the motor current moves between 79.2 and 80.8, and row 0 sits exactly on
    // the level.
    for (std::size_t i = 0; i < n; ++i) values[i] = level * (1.0 + 0.01 * std::sin(0.7 * static_cast<double>(i)));
    history.data.set(name, std::move(values));
  }
  history.source = "test";
  return history;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(AnalyzeHistory, NeedsEightRows) {
  // A plain try block instead of EXPECT_THROW, because the message is checked as well as the type.
  // FAIL is reached only if the call returns normally.
  try {
    analyze_history(steady(7));
    FAIL() << "seven rows were accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "At least 8 telemetry rows are required.");
  }
  // Eight rows is the smallest accepted size, so this call and the one above pin both sides of the
  // limit.
  EXPECT_EQ(analyze_history(steady(8)).sample_count, 8);
}

// The share of rows is cut to a whole number, held to at most n - 2 and then raised to at least 8.
// 25 rows give 8.75, so 8; 26 give 9.1, so 9; the full share of 100 gives 98. For n = 8 the
// minimum wins over n - 2 = 6, and the baseline covers every row.
TEST(BaselineLength, TruncatesTheShareAndKeepsTwoRowsOut) {
  struct Case {
    std::size_t n;
    double fraction;
    std::size_t rows;
  };
  const Case cases[] = {
      {8, 0.35, 8},   {10, 0.35, 8},   {25, 0.35, 8},    {26, 0.35, 9},  {240, 0.35, 84},
      {720, 0.35, 251},  // 720 × 0.35 is just below 252
      {100, 1.0, 98}, {100, 0.0, 8},   {100000, 0.35, 35000},
  };
  for (const Case c : cases) EXPECT_EQ(baseline_length(c.n, c.fraction), c.rows) << c.n << " " << c.fraction;
}

// The score is 0.65 times the share of required channels that have readings plus 0.35 times the
// share of finite cells over all columns present. A dead vibration channel lowers both shares to
// 6/7, so the score is 6/7 too. Two full optional columns earn only the second part, 0.35.
TEST(DataQuality, FromTheRawColumns) {
  struct Case {
    const char* name;
    TelemetryHistory history;
    double quality;
  };
  TelemetryHistory extra_empty = steady(16);
  // An eighth column without a reading leaves the required share at 1 but makes only 7 of 8
  // columns finite: 0.65 + 0.35 × 0.875 = 0.95625.
  extra_empty.data.set("sand_ppm", Series(16, NaN));
  TelemetryHistory dead_channel = steady(16);
  *dead_channel.data.find("vibration_g") = Series(16, NaN);
  TelemetryHistory infinite = steady(16);
  // Infinity counts as missing, just like NaN. The channel keeps 8 good rows and so still counts
  // as present; only the cell share drops, to 104 of 112.
  std::fill_n(infinite.data.find("motor_temp_c")->begin(), 8, std::numeric_limits<double>::infinity());
  TelemetryHistory no_columns = steady(16, {});

  const Case cases[] = {
      {"complete", steady(16), 1.0},
      {"extra empty column", extra_empty, 0.65 + 0.35 * 0.875},
      {"required channel without readings", dead_channel, 6.0 / 7.0},
      {"half infinite channel", infinite, 0.65 + 0.35 * (7 * 16 - 8) / (7.0 * 16)},
      {"only optional channels", steady(16, {"sand_ppm", "gas_volume_fraction_pct"}), 0.35},
      {"no columns", no_columns, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(data_quality(c.history), c.quality) << c.name;
  // Checked once more without the few-ulp tolerance of EXPECT_DOUBLE_EQ: this value has to come
  // out exactly.
  EXPECT_EQ(data_quality(extra_empty), 0.95625);
}

// The result carries the score as a percentage, while the alert compares the fraction with 0.75.
// So 95.625 raises nothing, and a history without columns scores 0 and raises it. Even then the
// analysis completes and lists all eight modes.
TEST(AnalyzeHistory, DataQualityShowsInTheResultAndItsAlert) {
  TelemetryHistory extra_empty = steady(40);
  extra_empty.data.set("sand_ppm", Series(40, NaN));
  const AnalysisResult partly = analyze_history(extra_empty);
  EXPECT_DOUBLE_EQ(partly.data_quality_pct, 95.625);
  EXPECT_FALSE(contains(partly.alerts, DATA_QUALITY_ALERT));

  const AnalysisResult empty = analyze_history(steady(40, {}));
  EXPECT_EQ(empty.data_quality_pct, 0.0);
  EXPECT_TRUE(contains(empty.alerts, DATA_QUALITY_ALERT));
  EXPECT_EQ(empty.failure_modes.size(), 8u);
}

// The critical threshold is tried first, then the alert threshold, then a WATCH limit of 0.45 that
// holds for each configuration here. Reaching a threshold is enough: 0.8 is CRITICAL and 0.7999 is
// ALERT. With the alert threshold at 0.9, a risk of 0.85 is still CRITICAL and 0.79 drops straight
// to WATCH.
TEST(Status, FirstThresholdReachedWins) {
  AssetConfig inverted;  // alert above critical
  inverted.alert_threshold = 0.9;
  AssetConfig low_alert;  // no room left for WATCH
  low_alert.alert_threshold = 0.4;
  struct Case {
    double risk;
    // A reference, so the configurations have to outlive the table of cases.
    const AssetConfig& asset;
    const char* status;
  };
  const AssetConfig defaults;
  const Case cases[] = {
      {0.8, defaults, "CRITICAL"}, {0.7999, defaults, "ALERT"},  {0.65, defaults, "ALERT"},
      {0.6499, defaults, "WATCH"}, {0.45, defaults, "WATCH"},    {0.4499, defaults, "NORMAL"},
      {0.0, defaults, "NORMAL"},   {0.85, inverted, "CRITICAL"}, {0.79, inverted, "WATCH"},
      {0.45, low_alert, "ALERT"},  {0.41, low_alert, "ALERT"},   {0.39, low_alert, "NORMAL"},
  };
  for (const Case& c : cases) EXPECT_EQ(_status(c.risk, c.asset), c.status) << c.risk;
}

// The order of the alerts is part of the check: risk first, then data quality, then the leading
// hypothesis. The two risk alerts exclude each other, so 0.9 gives the critical one alone. A
// probability of 0.725 is printed as 72%, not 73%.
TEST(Alerts, ThresholdsQualityAndLeadingHypothesis) {
  const auto mode = [](double probability) {
    FailureModeResult m;
    m.mode = "Gas interference / gas lock";
    m.probability = probability;
    return m;
  };
  // Raising the alert threshold to 0.9 must not silence the leading hypothesis. It still appears
  // at a probability of 0.65, so its limit does not follow the asset's threshold.
  AssetConfig high_alert;
  high_alert.alert_threshold = 0.9;
  high_alert.critical_threshold = 0.95;
  struct Case {
    double risk;
    double quality;
    double leading;
    AssetConfig asset;
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {0.8, 1.0, 0.1, {}, {CRITICAL_ALERT}},
      {0.65, 1.0, 0.1, {}, {ALERT_ALERT}},
      {0.6499, 0.75, 0.1, {}, {}},
      {0.1, 0.7499, 0.1, {}, {DATA_QUALITY_ALERT}},
      {0.1, 1.0, 0.65, high_alert,
       {"Leading hypothesis: Gas interference / gas lock (65% screening probability)."}},
      {0.1, 1.0, 0.6499, {}, {}},
      {0.9, 0.5, 0.725, {},
       {CRITICAL_ALERT, DATA_QUALITY_ALERT,
        "Leading hypothesis: Gas interference / gas lock (72% screening probability)."}},
  };
  for (const Case& c : cases) EXPECT_EQ(alerts_for(c.risk, c.quality, mode(c.leading), c.asset), c.alerts) << c.risk;
}

TEST(RankModes, HighestFirstAndTiesKeepTheFixedOrder) {
  // One value per entry of MODES, read by the same index, so a new mode needs a value here. The
  // ties are deliberate: 0.7 at positions 3 and 7, 0.5 at 1 and 4, 0.2 at 0, 2 and 6. The expected
  // order is therefore 3, 7, 1, 4, 0, 2, 6, 5, which an unstable sort could break.
  const double probabilities[] = {0.2, 0.5, 0.2, 0.7, 0.5, 0.0, 0.2, 0.7};
  std::vector<FailureModeResult> modes;
  for (std::size_t i = 0; i < MODES.size(); ++i)
    modes.push_back({std::string(MODES[i].name), probabilities[i], 0.5, {}, {}});
  std::vector<std::string> order;
  for (const FailureModeResult& m : rank_modes(modes)) order.push_back(m.mode);
  const std::vector<std::string> expected = {
      "Pump wear / erosion",  "Overload / high drag",         "Gas interference / gas lock",
      "Electrical insulation / cable", "Motor overheating / cooling loss", "Scale or hydraulic restriction",
      "Underload / pump-off", "Bearing / mechanical degradation"};
  EXPECT_EQ(order, expected);
}

// An absent column must come out as zeros and not as NaN or a missing key, both in the key figures
// and in the exported series. The series keeps its full length of 30 rows.
TEST(AnalyzeHistory, MissingChannelsReadAsZeros) {
  std::vector<std::string> channels = REQUIRED;
  std::erase(channels, "vibration_g");
  std::erase(channels, "motor_temp_c");
  const AnalysisResult result = analyze_history(steady(30, channels));
  EXPECT_EQ(*result.kpis.find("Vibration (g)"), 0.0);
  EXPECT_EQ(*result.kpis.find("Motor temperature (°C)"), 0.0);
  EXPECT_EQ(*result.series.find("vibration_g"), Series(30, 0.0));
  EXPECT_EQ(*result.series.find("motor_temp_c"), Series(30, 0.0));
}

TEST(AnalyzeHistory, RiskFusesAnomalyEngineeringAndRunAge) {
  // Eight rows: smoothing window 3; the run-age ramp runs from row 6.4 to 12.
  const TelemetryHistory history = steady(8);
  const AnalysisResult result = analyze_history(history);
  const Series& anomaly = *result.series.find("anomaly");
  const Series& engineering = *result.series.find("engineering_risk");

  // The scores are computed again outside the pipeline, with default settings, to rebuild the
  // engineering risk as the highest mode score of each row. The anomaly is taken from the result
  // itself, so this test checks how it is used and not its value.
  const OrderedMap<Series> scores = _failure_mode_scores(derive_series(history, {}), {}, {});
  // Only row 7 lies on the ramp: (7 - 6.4) / (12 - 6.4) = 0.6 / 5.6, about 0.107. Weighted by 0.05
  // it adds about 0.005 to the fused risk.
  const double run_age[8] = {0, 0, 0, 0, 0, 0, 0, 0.6 / 5.6};
  Series fused(8);
  for (std::size_t i = 0; i < 8; ++i) {
    double highest = 0.0;
    for (const auto& [name, s] : scores) highest = std::max(highest, s[i]);
    EXPECT_EQ(engineering[i], highest) << i;
    fused[i] = std::clamp(0.52 * anomaly[i] + 0.43 * engineering[i] + 0.05 * run_age[i], 0.0, 1.0);
  }
  // Smoothing is a trailing mean that uses the rows there are: row 0 stands alone, row 1 averages
  // two, row 7 averages rows 5 to 7. No later row may leak into an earlier value. The tolerance
  // leaves room for a different order of summation.
  const Series& risk = *result.series.find("risk");
  EXPECT_NEAR(risk[0], fused[0], 1e-15);
  EXPECT_NEAR(risk[1], (fused[0] + fused[1]) / 2, 1e-15);
  EXPECT_NEAR(risk[7], (fused[5] + fused[6] + fused[7]) / 3, 1e-15);
  EXPECT_EQ(result.latest_risk, risk.back());
}

TEST(AnalyzeHistory, TimestampsAsIsoTexts) {
  TelemetryHistory history = steady(10);
  // One microsecond into the last second before 1970. The count since the epoch is negative here,
  // so rounding towards zero instead of down would give the wrong second.
  history.timestamps[0] = Instant{date::sys_days{date::year{1969} / 12 / 31}} + 23h + 59min + 59s + 1us;
  history.timestamps[1] += 500us;
  // Years 1 and 9999 test the padding to four digits and the last microsecond of a day. The rows
  // are now out of time order, which the analysis accepts.
  history.timestamps[2] = Instant{date::sys_days{date::year{1} / 1 / 1}};
  history.timestamps[9] = Instant{date::sys_days{date::year{9999} / 12 / 31}} + 86399999999us;
  const AnalysisResult result = analyze_history(history);
  ASSERT_EQ(result.timestamps.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(result.timestamps[i], iso_text(history.timestamps[i])) << i;
  // The loop only shows agreement with iso_text, so two literals pin the format itself: six
  // decimals when there is a fraction, none on a whole second.
  EXPECT_EQ(result.timestamps[1], "2026-01-01T01:00:00.000500+00:00");
  EXPECT_EQ(result.timestamps[3], "2026-01-01T03:00:00+00:00");
}

// The demo is generated and analysed once, and the tests of this suite share the outcome through
// static pointers. They must leave both objects unchanged, or the result of one test would depend
// on which ran before it.
class DemoAnalysis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    history = new TelemetryHistory(generate_demo_history());
    result = new AnalysisResult(analyze_history(*history));
  }
  static void TearDownTestSuite() {
    delete result;
    delete history;
  }
  static TelemetryHistory* history;
  static AnalysisResult* result;
};
TelemetryHistory* DemoAnalysis::history = nullptr;
AnalysisResult* DemoAnalysis::result = nullptr;

TEST_F(DemoAnalysis, RanksAllEightModes) {
  const auto& modes = result->failure_modes;
  ASSERT_EQ(modes.size(), 8u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    names.push_back(modes[i].mode);
    if (i > 0) {
      EXPECT_GE(modes[i - 1].probability, modes[i].probability);
    }
    const auto mode = mode_named(modes[i].mode);
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(mode) << modes[i].mode;
    const auto& checks = mode_info(*mode).actions;
    EXPECT_EQ(modes[i].actions, (std::vector<std::string>{std::string(checks[0]), std::string(checks[1])}));
    EXPECT_FALSE(modes[i].evidence.empty());
    // quality 1, n ≥ 100: 0.35 + 0.45 + 0.2
    EXPECT_DOUBLE_EQ(modes[i].confidence, 1.0);
  }
  // The ranking and MODES are ordered differently, so both lists are sorted before comparing.
  // Equality then means that each mode appears exactly once.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (const ModeInfo& info : MODES) expected.emplace_back(info.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // The engineering risk of a row is its highest mode score, so the last one must equal the
  // probability of the mode ranked first.
  EXPECT_EQ(result->latest_engineering_risk, modes.front().probability);
}

TEST_F(DemoAnalysis, CarriesStatusForecastAndTexts) {
  EXPECT_EQ(result->asset_name, "ESP-001");
  EXPECT_EQ(result->sample_count, 720);
  EXPECT_EQ(result->status, _status(result->latest_risk, AssetConfig{}));
  EXPECT_TRUE(result->forecast.predicted_days_to_critical.has_value());
  EXPECT_TRUE(result->forecast.predicted_date.has_value());
  EXPECT_FALSE(result->forecast.method.empty());
  EXPECT_EQ(result->limitations.size(), 3u);
  EXPECT_EQ(result->limitations[2],
            "The forecast is an uncertainty range, not a guaranteed failure date. Recalibrate with local run-life "
            "and labeled failure history.");
  // A text such as 2026-01-01T00:00:00+00:00 has 25 characters. A point and six decimals add 7,
  // and they are left out when the clock hits a whole second, so both lengths are valid.
  const std::size_t length = result->generated_at.find('.') == std::string::npos ? 25 : 32;
  EXPECT_EQ(result->generated_at.size(), length) << result->generated_at;
  EXPECT_TRUE(result->generated_at.ends_with("+00:00"));
  EXPECT_EQ(result->timestamps.front(), "2026-01-01T00:00:00+00:00");
}

TEST_F(DemoAnalysis, KpisInTheirOrder) {
  std::vector<std::string> labels;
  for (const auto& [label, value] : result->kpis) labels.push_back(label);
  const std::vector<std::string> expected = {
      "Risk probability (%)",        "Anomaly score (%)",       "Motor load (%)",
      "Motor temperature (°C)",      "Thermal margin (°C)",     "Vibration (g)",
      "Differential pressure (psi)", "Normalized head (ft @ 60 Hz)", "Efficiency proxy (%)",
      "Cooling velocity (ft/s)",     "Current imbalance (%)",   "Voltage imbalance (%)"};
  EXPECT_EQ(labels, expected);
  // Exact equality: the figure is the same latest risk times 100, not a rounded copy.
  EXPECT_EQ(*result->kpis.find("Risk probability (%)"), 100.0 * result->latest_risk);
  EXPECT_EQ(*result->kpis.find("Motor load (%)"), result->series.find("motor_load_pct")->back());
}

// Both the set of keys and their order are fixed. Each series has one finite value per row, and
// the last values of risk and anomaly are the latest figures of the result.
TEST_F(DemoAnalysis, TenFiniteExportSeries) {
  std::vector<std::string> keys;
  for (const auto& [key, values] : result->series) {
    keys.push_back(key);
    ASSERT_EQ(values.size(), 720u) << key;
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) << key;
  }
  const std::vector<std::string> expected = {"risk",           "anomaly",          "engineering_risk",
                                             "motor_temp_c",   "vibration_g",      "motor_load_pct",
                                             "liquid_rate_bpd", "intake_pressure_psi", "delta_pressure_psi",
                                             "efficiency_proxy_pct"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(result->series.find("risk")->back(), result->latest_risk);
  EXPECT_EQ(result->series.find("anomaly")->back(), result->latest_anomaly);
}

TEST_F(DemoAnalysis, TopDriversLargestFirst) {
  const auto& drivers = result->top_drivers;
  ASSERT_EQ(drivers.size(), 8u);
  for (std::size_t i = 1; i < drivers.size(); ++i) EXPECT_GE(drivers[i - 1].second, drivers[i].second);
}

TEST_F(DemoAnalysis, RepeatableAndLeavesTheHistoryAlone) {
  // A full copy taken before the second run, so that a change made to the input in place would
  // show up.
  const TelemetryHistory before = *history;
  AnalysisResult again = analyze_history(*history);
  EXPECT_EQ(history->timestamps, before.timestamps);
  EXPECT_EQ(history->data, before.data);
  again.generated_at = result->generated_at;
  // Compared without tolerance: the same history has to give the same doubles, whatever ran
  // before.
  EXPECT_EQ(again.series, result->series);
  EXPECT_EQ(again.kpis, result->kpis);
  EXPECT_EQ(again.failure_modes, result->failure_modes);
  EXPECT_EQ(again.forecast, result->forecast);
  EXPECT_EQ(again.top_drivers, result->top_drivers);
  EXPECT_EQ(again.alerts, result->alerts);
  EXPECT_EQ(again.timestamps, result->timestamps);
}

}  // namespace
}  // namespace rvlt
