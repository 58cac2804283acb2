// The streamed result text against the value tree it replaces: the same bytes
// for analyses of awkward telemetry and for hand-made results that carry
// what no analysis of sane data produces.
#include "core/io/result_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/io/records_json.h"
#include "core/io/telemetry_csv.h"

namespace rvlt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The reference in every test here: the whole value tree is built first and then written, while
// result_json_text writes straight from the record.
std::string tree_text(const AnalysisResult& result) { return to_json_compact(to_dict(result)); }

TEST(ResultWriter, AnalysesOfAwkwardTelemetryGiveTheTreeBytes) {
  // Every case holds at least the 8 rows that the reader demands, so each one reaches the
  // analysis. 12345678901234567 lies above 2^53 and is odd, so no double holds it exactly; 1e16
  // with 9999999999999998 and 0.0001 with 0.00009999 are neighbours on either side of a power of
  // ten.
  const std::pair<const char*, std::string> cases[] = {
      {"demo", history_csv_text(generate_demo_history(720))},
      {"short demo", history_csv_text(generate_demo_history(9))},
      {"non-finite cells and gaps",
       "timestamp,motor_current_a,motor_temp_c,vibration_g,intake_pressure_psi\n"
       "2026-01-01T00:00:00Z,80,nan,0.1,inf\n2026-01-01T01:00:00Z,-inf,101,,300\n"
       "2026-01-01T02:00:00Z,82,102,0.2,n/a\n2026-01-01T03:00:00Z,1e308,103,0.2,310\n"
       "2026-01-01T04:00:00Z,84,-1e308,0.3,320\n2026-01-01T05:00:00Z,85,105,1e-320,330\n"
       "2026-01-01T06:00:00Z,86,106,0.3,\n2026-01-01T07:00:00Z,87,107,0.4,350\n"
       "2026-01-01T08:00:00Z,88,108,5e-324,360\n"},
      {"no channels the analysis knows",
       "Date,\"Gauge \"\"A\"\" °C\",\x7f\tctrl,\xf0\x9f\x98\x80 emoji,\n"
       "2026-01-01,1,2,3,4\n2026-01-02,1,2,3,4\n2026-01-03,1,2,3,4\n2026-01-04,1,2,3,4\n"
       "2026-01-05,1,2,3,4\n2026-01-06,1,2,3,4\n2026-01-07,1,2,3,4\n2026-01-08,1,2,3,4\n"},
      {"large and tiny values, fractional seconds",
       "time,amps,pip,pdp,hz,flow\n"
       "2026-01-01T00:00:00.5Z,12345678901234567,1e16,9999999999999998,0.0001,0.00009999\n"
       "2026-01-01T00:00:01.25Z,1e-5,1.5e16,1e15,60,4200\n2026-01-01T00:00:02Z,110,200,2000,60,4100\n"
       "2026-01-01T00:00:03Z,111,201,2001,60,4000\n2026-01-01T00:00:04Z,112,202,2002,60,3900\n"
       "2026-01-01T00:00:05Z,113,203,2003,60,3800\n2026-01-01T00:00:06Z,114,204,2004,60,3700\n"
       "2026-01-01T00:00:07Z,-0,205,2005,60,3600\n"},
  };
  for (const auto& [name, csv] : cases) {
    // The telemetry takes the full path from CSV to result, so the awkward cells reach the writer
    // in the shape the analysis gives them.
    const AnalysisResult result = analyze_history(read_history_csv(csv, "case.csv"));
    EXPECT_EQ(result_json_text(result), tree_text(result)) << name;
  }
}

TEST(ResultWriter, HandMadeResultsGiveTheTreeBytes) {
  AnalysisResult empty;  // no series, no modes, no drivers, absent forecast values

  // Starting from a real analysis fills the members that are not overwritten below, and gives
  // failure_modes the first entry whose evidence is cleared; front() on an empty list would be
  // undefined.
  AnalysisResult odd = analyze_history(generate_demo_history(12));
  odd.asset_name = "Pump \"7\" \\ <north> \xc3\xa9\t\n\x01 \xff";  // escapes, and a byte that is not UTF-8
  odd.data_quality_pct = kNaN;
  odd.latest_risk = kInf;
  odd.latest_anomaly = -kInf;
  odd.latest_engineering_risk = -0.0;
  odd.sample_count = -1;
  // Eleven values stand here against twelve rows, and none in the series below, so the writer may
  // not take a series' length from the number of timestamps.
  odd.series.set("risk", {kNaN, kInf, -kInf, 0.0, -0.0, 1e-4, 9.999e-5, 1e16, 1e300, 5e-324, 0.1 + 0.2});
  odd.series.set("", {});
  odd.kpis.set("Motor temperature (°C)", kNaN);
  odd.top_drivers = {{"vibration_g", 3.2}, {"", kInf}};
  odd.forecast.predicted_days_to_critical = 12.5;
  // An absent value next to a present infinite one: the two must not end up as the same text by
  // way of a shortcut in only one of the writers.
  odd.forecast.earliest_days = std::nullopt;
  odd.forecast.latest_days = kInf;
  odd.forecast.predicted_date = "2026-02-01";
  odd.alerts.clear();
  odd.failure_modes.front().evidence.clear();

  // Long enough for the series to be written by two threads and joined.
  AnalysisResult joined = analyze_history(generate_demo_history(30'000));
  // One non-finite value near the start of a series and one at the very end of another, so that
  // special numbers fall in different places of the long text. The indexes need at least ten
  // series.
  joined.series.items[4].second[7] = kNaN;
  joined.series.items[9].second.back() = -kInf;

  for (const AnalysisResult* result : {&empty, &odd, &joined})
    EXPECT_EQ(result_json_text(*result), tree_text(*result));
  // Which thread formats which piece changes from run to run; the text must not.
  const std::string expected = tree_text(joined);
  for (int round = 0; round < 8; ++round) EXPECT_EQ(result_json_text(joined), expected) << round;
}

// The streamed answer is one JSON object put together by three appends, so commas and braces have
// to meet exactly at the joins. The tree sets its members in the same order as the stream writes
// them: result, preview, columns, then the extras.
TEST(ResultWriter, TheAnswerRestMatchesTheCompactWriter) {
  const std::vector<std::vector<std::string>> preview = {{"2026-01-01 00:00", "1.00", "", "nan"}, {}};
  const std::vector<std::string> columns = {"a", "\xc2\xb0", ""};
  Json coverage = Json::make_object();
  coverage.set("rows", Json::from_int(3));
  coverage.set("share", Json::from_real(kNaN));

  // With no extras the object must close right after the columns without a stray comma; with two,
  // each needs its own separator, and their order is kept.
  for (const auto& extra : {std::vector<std::pair<std::string, Json>>{},
                            std::vector<std::pair<std::string, Json>>{{"coverage", coverage}, {"n", Json()}}}) {
    AnalysisResult result = analyze_history(generate_demo_history(10));
    Json tree = Json::make_object();
    tree.set("result", to_dict(result));
    Json rows = Json::make_array();
    for (const auto& row : preview) {
      Json cells = Json::make_array();
      for (const auto& cell : row) cells.push(Json::from_string(cell));
      rows.push(std::move(cells));
    }
    tree.set("preview", std::move(rows));
    Json names = Json::make_array();
    for (const auto& name : columns) names.push(Json::from_string(name));
    tree.set("columns", std::move(names));
    for (const auto& [key, value] : extra) tree.set(key, value);

    // These steps only append to one string and must run in this order: the opening leads up to
    // the result's value, and the rest continues right behind it and closes the object.
    std::string streamed(ANSWER_OPENING);
    append_result_json(streamed, result);
    append_answer_rest(streamed, preview, columns, extra);
    EXPECT_EQ(streamed, to_json_compact(tree)) << extra.size();
  }
}

}  // namespace
}  // namespace rvlt
