// The analysis answer as the route streams it (body parsed in place, result
// text written once) against the value tree of the state: the same answer
// bytes, the same stored result text, and the same state after each failure.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>

#include "core/analysis/demo.h"
#include "core/io/records_json.h"
#include "core/io/telemetry_csv.h"
#include "tests/web_app/route_fixture.h"
#include "web_app/app_state_for_tests.h"
#include "web_app/routes.h"
#include "web_app/request_pipeline.h"

namespace rvlt {
namespace {


// Posts analysis requests through the route and holds each answer against a second rendering built
// from the state's own value tree. A success is checked in three places: the response body, the
// text the state renders afterwards, and the newest assessment row in the library file. A failure
// is checked by its message and by what the session still holds, after a marked history and
// default limits were put in place so that a change would show. The cases of a test share one
// state, so each starts from what the one before it left.
class AnalysisAnswerTest : public testing::RouteFixture {
 protected:
  Response post(const std::string& body) { return RouteFixture::post("/api/analyze", body); }

  // Reads through a connection of its own, so it sees what the state has committed to the file.
  // The highest id is the latest insert; with an empty table there is no row to read and
  // execAndGet throws.
  std::string last_stored_result() const {
    SQLite::Database db(state->library_path());
    return db.execAndGet("SELECT result_json FROM assessments ORDER BY id DESC LIMIT 1").getString();
  }

  std::int64_t stored_count() const {
    SQLite::Database db(state->library_path());
    return db.execAndGet("SELECT COUNT(*) FROM assessments").getInt64();
  }
};

// The text in `before` goes in unquoted, so it must be complete JSON members and end with a comma
// when it isn't empty. The csv member comes last, which lets a case put another "csv" in front of
// it.
std::string body_with_csv(const std::string& csv, const std::string& before = "") {
  return "{" + before + "\"csv\": " + json_quote(csv) + "}";
}

// The byte order mark is a literal of its own because a hex escape takes every hex digit that
// follows: joined to "Date", the last escape would swallow the D and the a. The rows mix short and
// long lines, a blank line, a missing timestamp, a number beyond double range (1e400) and the
// smallest one above zero (5e-324). There are nine data rows and an analysis needs eight, so at
// most one may be dropped.
const char* const MESSY_CSV =
    "\xEF\xBB\xBF"
    "Date,Amps,PIP,\"Gas Volume Fraction %\",Odd \"Name\",\xc2\xb5 \xf0\x9f\x98\x80,\r\n"
    "2026-01-01,80,nan,12,1,,x\r\n2026-01-02,inf,301,-inf,2\r\n\r\n2026-01-03,82,302,13,3,1e400\r\n"
    "2026-01-04,83,303,14,4,5e-324\r\n,84,304,15,5,6\r\n2026-01-06,85,,16,6,7\r\n"
    "2026-01-07,1_000,306,17,7,8\r\n2026-01-08,87,307,18,8,9\r\n2026-01-09,-0,308,19,9,10\r\n";

TEST_F(AnalysisAnswerTest, StreamedAnswersAndStoredResultsAreTheTreeBytes) {
  // A "demo" of 0 is false, so that case still reads its CSV. In the repeated member case the
  // later text has to win, since a csv of 5 would be refused. The import case reads "80,5" as one
  // value because its delimiter is a semicolon and its decimal sign a comma. Its last raw string
  // uses the delimiter j because the text holds a parenthesis followed by a quote, which would end
  // a plain one.
  const std::pair<const char*, std::string> cases[] = {
      {"demo", R"({"asset": {"asset_name": "P\u00e9 <1>", "pump_stages": 180.5}, "demo": true})"},
      {"demo csv", body_with_csv(history_csv_text(generate_demo_history(720)))},
      {"messy csv", body_with_csv(MESSY_CSV, R"("thresholds": {"high_gvf_pct": 1e-5}, "demo": 0, )")},
      {"csv and an overflowing number", body_with_csv(MESSY_CSV, R"("asset": {"rated_current_a": 1e999}, )")},
      {"repeated csv member", body_with_csv(MESSY_CSV, R"("csv": 5, )")},
      {"long history", body_with_csv(history_csv_text(generate_demo_history(30'000)))},
      // An imported file adds its coverage after the columns.
      {"imported csv", body_with_csv("Time;Amps;PIP (kPa)\n" + std::string(
                                         "2026-01-01 00:00;80,5;2000\n2026-01-01 01:00;81;2010\n"
                                         "2026-01-01 02:00;82;2020\n2026-01-01 03:00;83;2030\n"
                                         "2026-01-01 04:00;84;2040\n2026-01-01 05:00;85;2050\n"
                                         "2026-01-01 06:00;86;2060\n2026-01-01 07:00;87;2070\n"
                                         "2026-01-01 08:00;88;2080\n"),
                                     R"("import": {"delimiter": ";", "decimal": ",", "time_column": "Time",)"
                                     R"( "columns": {"Amps": {"channel": "motor_current_a"},)"
                                     R"j( "PIP (kPa)": {"channel": "intake_pressure_psi", "unit": "kPa"}}}, )j")},
  };
  for (const auto& [name, body] : cases) {
    const Response answer = post(body);
    ASSERT_EQ(answer.status, 200) << name << ": " << answer.body;
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    // The tree is built after the post, from the result that post left in the state. No second
    // analysis runs, so time-dependent fields such as generated_at can be compared byte for byte.
    const std::string tree = to_json_compact(testing::analysis_answer(*state));
    EXPECT_EQ(answer.body, tree) << name;
    EXPECT_EQ(state->analysis_answer_text(), tree) << name;
    EXPECT_EQ(last_stored_result(), to_json_compact(to_dict(*state->snapshot().result))) << name;
    // Coverage belongs to the import case alone; for the others the member must be absent, not
    // empty.
    EXPECT_EQ(testing::analysis_answer(*state).find("coverage") != nullptr, std::string_view(name) == "imported csv")
        << name;
  }
}

TEST_F(AnalysisAnswerTest, ExtraMembersFollowTheColumns) {
  ASSERT_EQ(post(R"({"demo": true})").status, 200);
  Json coverage = Json::make_object();
  coverage.set("channels", Json::from_int(12));
  Json tree = testing::analysis_answer(*state);
  // Setting a new key appends it, so the expected text has coverage after result, preview and
  // columns.
  tree.set("coverage", coverage);
  EXPECT_EQ(state->analysis_answer_text({{"coverage", coverage}}), to_json_compact(tree));
  const std::string streamed =
      state->analyze_and_answer(parse_json(R"({"demo": true})"), std::nullopt, {{"coverage", coverage}});
  // The call above ran a new analysis and replaced the result, so the expected tree is built again
  // instead of reusing the first one.
  Json again = testing::analysis_answer(*state);
  again.set("coverage", coverage);
  EXPECT_EQ(streamed, to_json_compact(again));
}

// Each failing step keeps what the steps before it changed, on the route's
// path as on the state's own.
TEST_F(AnalysisAnswerTest, AFailureThroughTheRouteLeavesWhatTheStepLeaves) {
  ASSERT_EQ(post(R"({"asset": {"asset_name": "FIRST"}, "demo": true})").status, 200);
  const std::string first_generated = state->snapshot().result->generated_at;
  const std::string first_answer = state->analysis_answer_text();
  // One row below the minimum of eight.
  const std::string seven = history_csv_text(generate_demo_history(7));

  const struct {
    const char* name;
    std::string body;
    std::string message;
    const char* asset_name;  // after the failure
    bool limits_new;
  } cases[] = {
      {"unknown asset key", R"({"asset": {"asset_name": "X", "colour": 1}, "csv": "a"})",
       "AssetConfig has no field 'colour'", "FIRST", false},
      {"bad thresholds", R"({"asset": {"asset_name": "S2"}, "thresholds": {"nope": 1}, "csv": "a"})",
       "Thresholds has no field 'nope'", "S2", false},
      {"empty csv", R"({"asset": {"asset_name": "S3"}, "thresholds": {"high_gvf_pct": 25}, "csv": ""})",
       "Select a telemetry CSV or load the demo.", "S3", true},
      {"csv replaced by null", R"({"asset": {"asset_name": "S3"}, "thresholds": {"high_gvf_pct": 25}, "csv": "x", "csv": null})",
       "Select a telemetry CSV or load the demo.", "S3", true},
      {"csv not a text", R"({"asset": {"asset_name": "S3"}, "thresholds": {"high_gvf_pct": 25}, "csv": [1]})",
       "The telemetry CSV must be sent as text.", "S3", true},
      {"seven rows", body_with_csv(seven, R"("asset": {"asset_name": "S3"}, "thresholds": {"high_gvf_pct": 25}, )"),
       "At least 8 time-ordered telemetry rows are required.", "S3", true},
      {"no header", body_with_csv("\r\n", R"("asset": {"asset_name": "S3"}, "thresholds": {"high_gvf_pct": 25}, )"),
       "CSV has no header row.", "S3", true},
  };
  // The asset name isn't put back between cases. The first case expects "FIRST" and so has to stay
  // ahead of those that change the name.
  for (const auto& c : cases) {
    SessionSnapshot session = state->snapshot();
    // An earlier case may have left high_gvf_pct at 25. Back at the defaults, a 25 after the post
    // can come only from this case's request.
    session.limits = Thresholds{};
    // The snapshot shares its history through a pointer, so the mark goes on a copy. A request
    // that replaced the history would lose the mark.
    auto marked = std::make_shared<TelemetryHistory>(*session.history);
    marked->source = "marked";
    session.history = std::move(marked);
    testing::restore_session(*state, std::move(session));
    // Counted just before the post, so the check below shows that this failure added no row.
    const auto stored = stored_count();
    const Response answer = post(c.body);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, c.message) << c.name;
    EXPECT_EQ(state->snapshot().asset.asset_name, c.asset_name) << c.name;
    EXPECT_EQ(state->snapshot().limits.high_gvf_pct, c.limits_new ? 25.0 : Thresholds{}.high_gvf_pct) << c.name;
    EXPECT_EQ(state->snapshot().history->source, "marked") << c.name;
    EXPECT_EQ(state->snapshot().result->generated_at, first_generated) << c.name;
    EXPECT_EQ(stored_count(), stored) << c.name;
  }
  // The answer of the state is still the first analysis' result, with the
  // current (unchanged) history.
  EXPECT_EQ(state->analysis_answer_text(), first_answer);
}

}  // namespace
}  // namespace rvlt
