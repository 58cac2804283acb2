// Scenario sensitivity: the parameter check, the outcome rows, the parallel
// run against one-by-one runs, and the JSON form of a row.
#include "core/analysis/sensitivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/analysis/pipeline.h"

namespace rvlt {
namespace {

// Shares one generated demo history among the tests of this suite, so it is built once rather than
// per test. The pointer isn't const: a test that needs other data must change its own copy, or
// later tests would see the change.
class Sensitivity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { demo = new TelemetryHistory(generate_demo_history()); }
  static void TearDownTestSuite() { delete demo; }
  static TelemetryHistory* demo;
};
TelemetryHistory* Sensitivity::demo = nullptr;

// Turns the outcome of a run into text: the message of an InputError, or "no error" when the run
// completes. An exception of another type isn't caught here and fails the calling test.
std::string error_of(const TelemetryHistory& history, const std::string& parameter,
                     const std::vector<double>& multipliers) {
  try {
    sensitivity_run(history, {}, {}, parameter, multipliers);
  } catch (const InputError& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(Sensitivity, OnlyRawColumnsCanBeScaled) {
  EXPECT_EQ(error_of(*demo, "gvf", {1.0}), "Telemetry does not contain 'gvf'.");
  // Derived in every analysis, but not a column of the telemetry.
  EXPECT_EQ(error_of(*demo, "motor_load_pct", {1.0}), "Telemetry does not contain 'motor_load_pct'.");
  // Checked before any scenario, also when there is none to run.
  EXPECT_EQ(error_of(*demo, "", {}), "Telemetry does not contain ''.");
}

TEST_F(Sensitivity, NoMultipliersNoRows) {
  EXPECT_TRUE(sensitivity_run(*demo, {}, {}, "gas_volume_fraction_pct", {}).empty());
}

TEST_F(Sensitivity, UnitMultiplierReproducesThePlainAnalysis) {
  const AnalysisResult plain = analyze_history(*demo);
  const auto rows = sensitivity_run(*demo, {}, {}, "gas_volume_fraction_pct", {1.0});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].multiplier, 1.0);
  // Exact equality holds only if the scenario does the same arithmetic as the plain analysis, down
  // to the scaling by 100.
  EXPECT_EQ(rows[0].risk_pct, 100.0 * plain.latest_risk);
  // Needs the demo's forecast to hold a prediction, since an absent one has no number to compare.
  EXPECT_EQ(rows[0].days_to_critical, plain.forecast.predicted_days_to_critical.value());
  EXPECT_EQ(rows[0].leading_mode_probability_pct, 100.0 * plain.failure_modes.front().probability);
}

TEST_F(Sensitivity, ParallelRunEqualsOneByOneRuns) {
  std::vector<double> multipliers;
  // Thirteen factors from 0.4 to about 1.6 in steps of 0.1, so index 12 is the largest; the last
  // check of this test relies on that position.
  for (int k = 0; k < 13; ++k) multipliers.push_back(0.4 + 0.1 * k);
  multipliers.push_back(0.0);
  multipliers.push_back(-1.0);  // flips the sign like any other factor
  // Kept to show that scaling works on other data than the caller's history.
  const TelemetryHistory before = *demo;
  const auto rows = sensitivity_run(*demo, {}, {}, "motor_temp_c", multipliers);
  EXPECT_EQ(demo->data, before.data);
  ASSERT_EQ(rows.size(), multipliers.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto single = sensitivity_run(*demo, {}, {}, "motor_temp_c", {multipliers[i]});
    EXPECT_EQ(rows[i].multiplier, multipliers[i]);
    // Exact equality: the same scenario gives the same bits on any thread.
    EXPECT_EQ(rows[i].risk_pct, single[0].risk_pct) << multipliers[i];
    EXPECT_EQ(rows[i].days_to_critical, single[0].days_to_critical) << multipliers[i];
    EXPECT_EQ(rows[i].leading_mode_probability_pct, single[0].leading_mode_probability_pct) << multipliers[i];
  }
  // The scaled channel does reach the result.
  EXPECT_NE(rows.front().risk_pct, rows[12].risk_pct);
}

TEST_F(Sensitivity, EntirelyMissingChannelIsUnaffected) {
  TelemetryHistory history = *demo;
  // NaN times any factor is still NaN, so all three scenarios analyse equivalent input and must
  // agree with the row for 1.0.
  history.data.set("phase_a_current_a", Series(history.timestamps.size(), std::numeric_limits<double>::quiet_NaN()));
  const auto rows = sensitivity_run(history, {}, {}, "phase_a_current_a", {0.5, 1.0, 3.0});
  ASSERT_EQ(rows.size(), 3u);
  for (const SensitivityOutcome& row : rows) {
    EXPECT_EQ(row.risk_pct, rows[1].risk_pct);
    EXPECT_EQ(row.days_to_critical, rows[1].days_to_critical);
    EXPECT_EQ(row.leading_mode_probability_pct, rows[1].leading_mode_probability_pct);
  }
}

TEST_F(Sensitivity, AScenarioFailureEndsTheRun) {
  TelemetryHistory short_history = *demo;
  short_history.timestamps.resize(5);
  // Channels are cut along with the timestamps so that their lengths still match, and 5 rows fall
  // below the minimum of 8. The column itself remains, so the parameter check passes and the error
  // comes from a scenario.
  for (auto& [name, values] : short_history.data) values.resize(5);
  EXPECT_EQ(error_of(short_history, "sand_ppm", {0.5, 1.0, 1.5, 2.0}), "At least 8 telemetry rows are required.");
}

TEST(SensitivityJson, FourRealsInOrder) {
  // The values follow the member order: multiplier, risk, days, probability. Whole numbers such as
  // 65.0 must keep their decimal in the text.
  const SensitivityOutcome row{1.0, 12.5, 0.0, 65.0};
  EXPECT_EQ(to_json_compact(to_json(row)),
            R"({"multiplier": 1.0, "risk_pct": 12.5, "days_to_critical": 0.0, "leading_mode_probability_pct": 65.0})");
}

}  // namespace
}  // namespace rvlt
