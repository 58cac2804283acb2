// Inputs that the fuzz targets once broke, kept as unit tests named after
// what broke.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/analysis/anomaly_model.h"
#include "core/analysis/demo.h"
#include "core/analysis/derived_series.h"
#include "core/model/errors.h"
#include "core/analysis/pipeline.h"
#include "core/io/telemetry_csv.h"
#include "core/io/timestamps.h"

namespace rvlt {
namespace {

// An offset used to carry an instant written in year 9999 (or 1) into year
// 10000 (or 0), whose ISO text no reader accepts back.
TEST(TimestampBeyondYear9999AfterOffset, IsNotRecognized) {
  const char* const cases[] = {
      "9999-12-31T23:59:59.9999999-14:00",
      "9999-12-31T23:00:00-01:00",
      "9999-12-31 23:00:00-01:00",
      "0001-01-01T00:00:00+01:00",
      "0001-01-01T00:30:00Z+01:00",
  };
  for (const std::string text : cases) {
    try {
      (void)_parse_timestamp(text, 0);
      ADD_FAILURE() << text << " was read";
    } catch (const InputError& error) {
      EXPECT_EQ(std::string(error.what()), "Timestamp '" + text + "' is not recognized.");
    }
  }
  // The edges themselves still read.
  EXPECT_EQ(iso_text(_parse_timestamp("9999-12-31T23:59:59.999999+00:00", 0)), "9999-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(iso_text(_parse_timestamp("0001-01-01T01:00:00+01:00", 0)), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_text(_parse_timestamp("9999-12-31T22:00:00-01:00", 0)), "9999-12-31T23:00:00+00:00");
}

void expect_scores_within_0_and_1(const AnalysisResult& result) {
  EXPECT_TRUE(result.latest_risk >= 0.0 && result.latest_risk <= 1.0) << result.latest_risk;
  EXPECT_TRUE(result.latest_anomaly >= 0.0 && result.latest_anomaly <= 1.0) << result.latest_anomaly;
  for (const char* name : {"risk", "anomaly", "engineering_risk"})
    for (const double v : *result.series.find(name)) EXPECT_TRUE(v >= 0.0 && v <= 1.0) << name << " " << v;
  for (const FailureModeResult& mode : result.failure_modes)
    EXPECT_TRUE(mode.probability >= 0.0 && mode.probability <= 1.0) << mode.mode << " " << mode.probability;
  EXPECT_EQ(result.failure_modes.front().probability, result.latest_engineering_risk);
}

// Readings near the top of the double range overflowed the anomaly model's
// sums, and the NaN scores made the whole risk series NaN.
TEST(RiskOfReadingsNearTheDoubleRange, StaysANumberFrom0To1) {
  const double max = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  TelemetryHistory history;
  for (int i = 0; i < 8; ++i) history.timestamps.push_back(Instant(std::chrono::hours(i)));
  history.data.set("motor_current_a", {4200, 1e-9, 1, max, 5e-324, 95, 1e-12, 2600});
  history.data.set("intake_pressure_psi", {1e9, 1e-9, 0, 1e300, 150, 0, 0.3, -1e300});
  history.data.set("frequency_hz", {1e-9, -1e300, 1e-9, 20, 1e300, 0, 4200, 60});
  history.data.set("gas_volume_fraction_pct", {110, 1e-9, 0, 0, 2600, 1800, 0.3, max});
  history.data.set("motor_temp_c", {95, 0, max, max, -inf, 0, 0, -1e300});
  history.data.set("vibration_g", {1e-9, 2200, max, inf, 1, 1e9, 150, 2200});
  history.data.set("discharge_pressure_psi", {20, 1, 60, 0, 150, max, 20, inf});
  // The case still reaches the model's overflow: without the pipeline's
  // guard these NaN scores would be the risk.
  const AnomalyOutput raw = _pca_anomaly(derive_series(history, AssetConfig{}), 8);
  ASSERT_TRUE(std::isnan(raw.anomaly.back()));

  const AnalysisResult result = analyze_history(history);
  expect_scores_within_0_and_1(result);
  EXPECT_EQ(result.latest_anomaly, 1.0) << "readings beyond any scale cannot clear the pump";
}

// A NaN limit (the JSON reader accepts the bare token) made mode scores NaN.
TEST(RiskWithANaNLimit, StaysANumberFrom0To1) {
  Thresholds limits;
  limits.high_leakage_ma = std::nan("");
  limits.low_current_pct = std::nan("");
  expect_scores_within_0_and_1(analyze_history(generate_demo_history(24), AssetConfig{}, limits));
}

}  // namespace
}  // namespace rvlt
