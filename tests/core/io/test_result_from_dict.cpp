// Reading a stored result back into the record: the exact inverse of to_dict.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/analysis/pipeline.h"
#include "core/io/records_json.h"
#include "core/io/result_writer.h"

namespace rvlt {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::string stored_text(const AnalysisResult& r) { return to_json_compact(to_dict(r)); }

// A result that no analysis would make but the text form must still carry:
// non-finite values everywhere a real may stand, extreme magnitudes, negative
// zero, empty containers, absent forecast values and text that needs escapes.
AnalysisResult odd_result() {
  AnalysisResult r;
  r.asset_name = "Pump \"A\" \\ °C ünïcode \xF0\x9F\x9B\xA2 <tag>";
  r.generated_at = "2026-01-31T00:00:00.000500+00:00";
  // One above the lowest 64-bit value; the lowest itself cannot be written as a negated literal,
  // because 9223372036854775808 does not fit a long long.
  r.sample_count = -9223372036854775807LL;
  r.data_quality_pct = NaN;
  r.latest_risk = INF;
  r.latest_anomaly = -INF;
  r.latest_engineering_risk = -0.0;
  r.status = "";
  r.timestamps = {"", "not a time", "2026-01-01T00:00:00+00:00"};
  r.series.set("risk", {NaN, INF, -INF});
  r.series.set("anomaly", {5e-324, 1.7976931348623157e308, -0.0});
  r.series.set("empty", {});
  // The sum is 0.30000000000000004, not 0.3: a writer that kept only 16 significant digits would
  // bring back a different double.
  r.series.set("", {0.1 + 0.2});
  r.kpis.set("Motor °C", NaN);
  r.kpis.set("tiny", 1e-05);
  r.kpis.set("big", 1e16);
  r.failure_modes = {FailureModeResult{"Mode / one", INF, -INF, {}, {"a\nb\tc"}},
                     FailureModeResult{"", 0.0, 1.0, {"x"}, {}}};
  r.forecast.method = "trend";
  // This value is present but NaN and the date below is present but empty, while
  // predicted_days_to_critical stays unset, so the text has to keep "absent" apart from both.
  r.forecast.earliest_days = NaN;
  r.forecast.predicted_date = "";
  r.forecast.trend_per_day = -INF;
  r.top_drivers = {{"vibration_g", NaN}, {"", -0.0}};
  r.alerts = {};
  r.limitations = {};
  return r;
}

TEST(ResultFromDict, WritesBackTheSameBytesForManyResults) {
  std::vector<AnalysisResult> results;
  // The element type of the list is deduced from the first pair alone, which is why it is spelled
  // out; the plain braces after it convert to that type.
  for (const auto& [rows, seed] : {std::pair<std::size_t, std::uint64_t>{720, 17}, {240, 3}, {60, 5}, {9, 11}})
    results.push_back(analyze_history(generate_demo_history(rows, seed)));
  // Missing readings in a channel travel as NaN through the whole result.
  TelemetryHistory gappy = generate_demo_history(120, 23);
  // Rows 0, 7, 14 up to 119 lose their reading, 18 of the 120.
  for (std::size_t i = 0; i < 120; i += 7) gappy.data.find("vibration_g")->at(i) = NaN;
  gappy.data.set("sand_ppm", Series(120, INF));
  results.push_back(analyze_history(gappy));
  results.push_back(odd_result());
  results.push_back(AnalysisResult{});

  for (const AnalysisResult& r : results) {
    const std::string text = stored_text(r);
    // The text goes through parser, record and writer again. A dropped member, a changed order or
    // a number that comes back as another double shows as a difference in bytes; only the first
    // 200 characters are printed on failure.
    EXPECT_EQ(stored_text(result_from_dict(parse_json(text))), text) << text.substr(0, 200);
  }
}

// Equal text alone cannot show a value that the writer had already lost before the first text was
// made, so this test looks at the values inside the record read back.
TEST(ResultFromDict, KeepsNonFiniteValuesAndAbsentForecastValues) {
  const AnalysisResult back = result_from_dict(parse_json(stored_text(odd_result())));
  EXPECT_TRUE(std::isnan(back.series.find("risk")->at(0)));
  EXPECT_EQ(back.series.find("risk")->at(1), INF);
  EXPECT_EQ(back.series.find("risk")->at(2), -INF);
  // The sign bit is tested because -0.0 == 0.0 holds and would accept a plain zero.
  EXPECT_TRUE(std::signbit(back.latest_engineering_risk));
  EXPECT_FALSE(back.forecast.predicted_days_to_critical.has_value());
  EXPECT_TRUE(std::isnan(*back.forecast.earliest_days));
  EXPECT_EQ(back.forecast.predicted_date, std::optional<std::string>(""));
  EXPECT_EQ(back.series.items[2].first, "empty");  // the map's order, empty series included
  EXPECT_EQ(back.asset_name, odd_result().asset_name);
}

TEST(ResultFromDict, RefusesTextThatToDictDoesNotWrite) {
  const std::string good = stored_text(analyze_history(generate_demo_history(60, 5)));
  // Works on a fresh copy of the good text and changes the first match only, so each case carries
  // one edit. A pattern that is not found is named by the expectation before replace throws on the
  // position npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Several edits slip in a new key so that the old value moves under it: "method": "trend" would
  // become "method": 1, "x": "trend". The expected message then names the unknown field x, not the
  // wrong type of method, so unknown fields are reported first.
  const std::pair<std::string, std::string> cases[] = {
      {replaced("\"sample_count\": 60", "\"sample_count\": 60.0"), "'sample_count' must be an integer"},
      {replaced("\"status\": ", "\"extra\": 1, \"status\": "), "no field 'extra'"},
      {replaced("\"asset_name\": \"ESP-001\", ", ""), "no member 'asset_name'"},
      {replaced("\"method\": ", "\"method\": 1, \"x\": "), "no field 'forecast.x'"},
      {replaced("\"trend_r2\": ", "\"trend_r2\": \"0\", \"y\": "), "no field 'forecast.y'"},
      {replaced("\"evidence\": [", "\"evidence\": [1, "), "'failure_modes[0].evidence[0]' must be a string"},
      {replaced("\"top_drivers\": [[", "\"top_drivers\": [[\"a\", 1, 2], ["), "'top_drivers[0]' must be a pair"},
      {replaced("\"risk\": [", "\"risk\": [null, "), "'series.risk[0]' must be a number, not null"},
      {replaced("\"alerts\": [", "\"alerts\": 1, \"q\": ["), "no field 'q'"},
      {"[]", "'(result)' must be an object"},
  };
  for (const auto& [text, message] : cases) {
    try {
      result_from_dict(parse_json(text));
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ConstructionError& e) {
      // The message need only contain the expected words. An exception of another type is not
      // caught here and fails the test by itself.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}


// The text the asset library held for a 12-row analysis before results named
// their version, taken from a real program's database: every assessment
// stored then must still open, compare, zoom and export.
std::string stored_before_versions() {
  // RVLT_SOURCE_DIR has to be a string literal, since it is joined to the path at compile time.
  // Binary mode keeps line ends from being translated, as the bytes are compared later. A file
  // that cannot be opened gives an empty string, which the callers assert against.
  std::ifstream in(RVLT_SOURCE_DIR "/tests/core/io/data/stored_result_unversioned.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ResultFromDict, OpensAResultStoredBeforeResultsNamedTheirVersion) {
  const std::string text = stored_before_versions();
  ASSERT_FALSE(text.empty());
  // The tests cut off the last character to reopen the object, which works only if the text ends
  // in the brace itself and not in a line break.
  ASSERT_EQ(text.back(), '}');
  const AnalysisResult result = result_from_dict(parse_json(text));
  EXPECT_EQ(result.sample_count, 12);
  EXPECT_EQ(result.timestamps.size(), 12u);
  EXPECT_EQ(result.failure_modes.size(), 8u);
  // Its members keep their bytes; members added since come after them.
  const std::string written = result_json_text(result);
  // Without its closing brace the old text must be a prefix of the new one: {"a": 1 also begins
  // {"a": 1, "b": 2}. At version 1 there is nothing to add, so the whole text must match.
  EXPECT_EQ(written.substr(0, text.size() - 1), text.substr(0, text.size() - 1));
  if (RESULT_VERSION == 1) {
    EXPECT_EQ(written, text);
  }
}

TEST(ResultFromDict, RefusesAVersionItDoesNotRead) {
  const std::string text = stored_before_versions();
  ASSERT_FALSE(text.empty());
  // The next version is derived from the constant, so the case moves along when the version is
  // raised. A written 1 is refused too: text of that version carries no such member. The others
  // have the wrong type: a string, a real and null.
  for (const std::string& version : {std::to_string(RESULT_VERSION + 1), std::string("1"), std::string("\"2\""),
                                    std::string("2.0"), std::string("null")}) {
    const std::string versioned = text.substr(0, text.size() - 1) + ", \"result_version\": " + version + "}";
    try {
      result_from_dict(parse_json(versioned));
      ADD_FAILURE() << "accepted version " << version;
    } catch (const ConstructionError& e) {
      EXPECT_NE(std::string(e.what()).find("'result_version' must name a result version this program reads"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace rvlt
