// The history and project routes: listing assets and stored assessments,
// one assessment as stored, re-exporting it, deleting an asset, and saving
// and opening the working set as a project file. Through the handler with a
// real library file, and once through the real program's socket.
#include "web_app/history_routes.h"
#include "web_app/request_pipeline.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/model/errors.h"
#include "core/io/project_file.h"
#include "core/io/records_json.h"
#include "core/io/telemetry_csv.h"
#include "reports/analysis_csv.h"
#include "tests/web_app/route_fixture.h"
#include "web_app/app_state_for_tests.h"
#include "web_app/routes.h"

namespace rvlt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Checks the answers of the history and project routes against sources that do not pass through
// those routes: the answer of the analysis that made the data, the session's snapshot, and the
// library file read directly. Most tests first stock the library by analysing the built-in demo
// under a chosen asset name, which also makes that analysis the session's current one. Assessment
// ids count up from 1 in a fresh library, so the tests address the first stored assessment simply
// as 1. Tests of refusals also check status and message, and where state is at stake, that nothing
// was stored or replaced.
class HistoryRoutes : public testing::RouteFixture {
 protected:
  // Stores one assessment and leaves it current in the session. The status is checked with EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value.
  Json analyze(const std::string& asset_name) {
    Json body = Json::make_object();
    body.set("demo", Json::from_bool(true));
    body.set("asset", Json::make_object());
    // Fills the object set just before it through back(), so "asset" must stay the last member
    // added to the body until this line has run.
    body.object.back().second.set("asset_name", Json::from_string(asset_name));
    const Response r = post("/api/analyze", to_json_compact(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  }
  // Reads the column with plain SQL instead of through AssetLibrary, so a byte comparison does not
  // lean on the code under test.
  std::string stored_text(std::int64_t id) const {
    SQLite::Database db(state->library_path());
    SQLite::Statement query(db, "SELECT result_json FROM assessments WHERE id = ?");
    // Bound parameters count from 1, while the columns read below count from 0.
    query.bind(1, id);
    EXPECT_TRUE(query.executeStep());
    return query.getColumn(0).getString();
  }
  // Opens the library anew for each call, so the count comes from the file and not from anything
  // the session holds.
  std::int64_t stored_count() const { return static_cast<std::int64_t>(AssetLibrary(state->library_path()).list_assessments({}, -1).size()); }
};

// The library is empty here and the body is only "{}", so a route that looked at its id or body
// first would answer something other than 403. The refusal therefore has to come before any
// lookup.
TEST_F(HistoryRoutes, EveryRouteIsBehindTheGate) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/assets"},          {"GET", "/api/assessments"},   {"GET", "/api/assessments/1"},
      {"GET", "/api/assessments/1/export/csv"}, {"GET", "/api/project"}, {"POST", "/api/assets/delete"},
      {"POST", "/api/project"},
  };
  for (const auto& [method, target] : routes) {
    RequestHead h = head(method, target);
    // Only the token is taken away; the rest of the request head stays as the fixture builds it.
    h.token_header = std::nullopt;
    const Response r = answer_request(handler, request_head_text(h), "{}").response;
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "Forbidden") << target;
  }
}

TEST_F(HistoryRoutes, AssetsCarryTheirCountAndLatestAssessment) {
  // An empty library answers an empty array, not an error.
  EXPECT_EQ(get("/api/assets").body, "[]");
  analyze("ESP-A");
  analyze("ESP-A");
  const Json b = analyze("ESP-B");

  const Json assets = parse_json(get("/api/assets").body);
  ASSERT_EQ(assets.array.size(), 2u);
  // B was saved last; both may carry the same second, and then the newer assessment decides.
  const Json& first = assets.array[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.object) keys.push_back(key);
  // The keys are compared as an ordered list, so adding, renaming or moving a member of the answer
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "updated_at", "assessments", "last_status", "last_risk",
                                            "last_generated_at", "alert_threshold", "critical_threshold",
                                            "leading_mode", "days_to_critical", "risk_trend"}));
  EXPECT_EQ(first.find("name")->text, "ESP-B");
  EXPECT_EQ(first.find("assessments")->integer, 1);
  EXPECT_EQ(first.find("last_status")->text, b.find("result")->find("status")->text);
  EXPECT_EQ(first.find("last_risk")->as_double(), b.find("result")->find("latest_risk")->as_double());
  EXPECT_EQ(first.find("last_generated_at")->text, b.find("result")->find("generated_at")->text);
  EXPECT_EQ(first.find("critical_threshold")->as_double(), 0.8);
  const Json& result_b = *b.find("result");
  EXPECT_EQ(first.find("leading_mode")->text, result_b.find("failure_modes")->array.front().find("mode")->text);
  // The forecast may hold no number of days. The list must then pass the null on, so the two cases
  // are compared differently.
  const Json& days = *result_b.find("forecast")->find("predicted_days_to_critical");
  if (days.is_null()) {
    EXPECT_TRUE(first.find("days_to_critical")->is_null());
  } else {
    EXPECT_EQ(first.find("days_to_critical")->as_double(), days.as_double());
  }
  EXPECT_EQ(assets.array[1].find("name")->text, "ESP-A");
  EXPECT_EQ(assets.array[1].find("assessments")->integer, 2);
  // One trend point for each of the two assessments stored for ESP-A.
  EXPECT_EQ(assets.array[1].find("risk_trend")->array.size(), 2u);
}

TEST_F(HistoryRoutes, AssessmentListFiltersLimitsAndRefusesBadLimits) {
  AnalysisResult small;
  small.status = "NORMAL";
  // 105 rows are just more than the default limit of 100. Since i runs from 0 to 104, 53 rows are
  // "even pump" and 52 are "odd", and the last one gets id 105 and risk 0.104.
  for (int i = 0; i < 105; ++i) {
    small.asset_name = i % 2 ? "odd" : "even pump";
    small.latest_risk = i / 1000.0;
    // Saved straight into the library: the list needs only these few fields, and 105 real analyses
    // would add nothing to the check.
    AssetLibrary(state->library_path()).save_assessment(small);
  }
  const Json all = parse_json(get("/api/assessments").body);
  ASSERT_EQ(all.array.size(), 100u);  // the default limit
  // The newest comes first although every row has the same empty generated_at, so the order cannot
  // rest on that time alone.
  EXPECT_EQ(all.array.front().find("id")->integer, 105);
  EXPECT_EQ(to_json_compact(all.array.front()),
            R"({"id": 105, "asset_name": "even pump", "generated_at": "", "status": "NORMAL", "risk": 0.104})");

  struct Case {
    std::string query;
    std::size_t rows;
  };
  // A space may arrive as "+" or as "%20"; an empty asset means no filter, giving all 105 rows;
  // and names match by exact case, so "ODD" finds none.
  const Case cases[] = {
      {"?asset=odd&limit=10000", 52}, {"?asset=even+pump&limit=3", 3}, {"?asset=even%20pump", 53},
      {"?limit=1", 1},                {"?asset=&limit=10000", 105},    {"?asset=ODD", 0},
  };
  for (const Case& c : cases) {
    const Response r = get("/api/assessments" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(parse_json(r.body).array.size(), c.rows) << c.query;
  }
  // Values outside the range are refused, not clamped, and so are an empty value and one too long
  // for a 64-bit integer. The message repeats the value as it was sent.
  for (const char* bad : {"0", "10001", "-1", "1.5", "abc", "", "99999999999999999999"}) {
    const Response r = get(std::string("/api/assessments?limit=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "The limit must be a whole number from 1 to 10000, not '" + std::string(bad) + "'.");
  }
}

TEST_F(HistoryRoutes, OneAssessmentCarriesTheStoredTextByteForByte) {
  const Json first = analyze("ESP-A");
  // A second assessment makes another one current, so the answer for id 1 has to come from the
  // library.
  analyze("ESP-B");
  const Response r = get("/api/assessments/1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  const std::string prefix = R"({"id": 1, "asset_name": "ESP-A", "generated_at": ")" +
                             first.find("result")->find("generated_at")->text + R"(", "status": ")";
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // "starts with" check.
  EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body.substr(0, 200);
  const std::string tail = ", \"result\": " + stored_text(1) + "}";
  // Fatal, because the subtraction below is unsigned and would wrap round if the body were shorter
  // than the tail.
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  // The stored text is also the compact form of the "result" member that the analysis answered, so
  // both routes show the same result.
  EXPECT_EQ(stored_text(1), to_json_compact(*first.find("result")));

  const Response missing = get("/api/assessments/99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Assessment 99 was not found.");
  // An id is digits only: a sign, a fraction, an encoded space or a number too large is refused
  // with 400, unlike a well-formed id that is not stored, which gets 404. The message shows "1%20"
  // still encoded, as it stood in the path.
  for (const char* bad : {"abc", "-1", "1.0", "", "+1", "99999999999999999999", "1%20"}) {
    const Response answer = get(std::string("/api/assessments/") + bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_EQ(answer.body, "Assessment id '" + std::string(bad) + "' is not a whole number.");
  }
  // Neither a longer word nor an extra path segment may be taken for the assessment route.
  EXPECT_EQ(get("/api/assessmentsX").status, 404);
  EXPECT_EQ(get("/api/assessments/1/other").status, 404);
}

// A view keeps the stored result it was last made of, to zoom without
// reading the text again; it must still be made of what the library holds
// now, also when another library file has taken the same path.
TEST_F(HistoryRoutes, AViewIsMadeOfTheLibraryAsItIsNow) {
  analyze("ESP-A");
  const auto view_rows = [&](std::int64_t id) {
    const Response r = get("/api/assessments/" + std::to_string(id) + "?width=100");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body).find("view")->find("rows")->integer;
  };
  const std::int64_t id = state->with_library(
      [](AssetLibrary& library, auto&&...) { return library.list_assessments(std::nullopt, 1).front().id; });
  // Asked twice so that the second answer can come from the kept result; both must show the demo's
  // 720 rows.
  EXPECT_EQ(view_rows(id), 720);
  EXPECT_EQ(view_rows(id), 720);

  TempDir other;
  const std::string other_path = (other.path() / "assets.db").string();
  // Saving as many times as the id's value makes the last row of the new library carry that same
  // id, now with 200 rows.
  for (std::int64_t i = 1; i <= id; ++i)  // the same id, of a shorter history
    AssetLibrary(other_path).save_assessment(
        analyze_history(generate_demo_history(200), AssetConfig{}, Thresholds{}));
  // Removed first: MinGW's copy_file does not overwrite, whatever it is told.
  std::filesystem::remove(state->library_path());
  std::filesystem::copy_file(other_path, state->library_path());
  // Path and id are unchanged, so a result kept by those two alone would still answer 720.
  EXPECT_EQ(view_rows(id), 200);
}

TEST_F(HistoryRoutes, AStoredAssessmentExportsAsItDidWhenItWasCurrent) {
  analyze("ESP-A");
  const Response then = get("/api/export/csv");
  // Makes ESP-B the current analysis; an export taken from the session instead of from assessment
  // 1 would now differ from the first.
  analyze("ESP-B");
  const Response again = get("/api/assessments/1/export/csv");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, then.body);
  EXPECT_EQ(again.content_type, "text/csv");
  EXPECT_EQ(again.headers, then.headers);  // attachment; filename="ESP-A-ESP-Analysis.csv"

  const Response pdf = get("/api/assessments/1/export/pdf");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.content_type, "application/pdf");
  EXPECT_EQ(pdf.body.rfind("%PDF", 0), 0u);
  EXPECT_EQ(pdf.headers.at(0).second, "attachment; filename=\"ESP-A-ESP-Health-Report.pdf\"");

  EXPECT_EQ(get("/api/assessments/1/export/xyz").body, "Unknown export type.");
  // A well-formed id that is not stored gives 404, an id that is no number gives 400, and a
  // trailing segment gives 404.
  EXPECT_EQ(get("/api/assessments/7/export/csv").status, 404);
  EXPECT_EQ(get("/api/assessments/x/export/csv").status, 400);
  EXPECT_EQ(get("/api/assessments/1/export/csv/more").status, 404);
}

TEST_F(HistoryRoutes, DeletingAnAssetTakesItsAssessmentsAlong) {
  // ESP-B is stored between the two ESP-A runs, so the deletion has to go by name and must leave
  // ESP-B alone.
  analyze("ESP-A");
  analyze("ESP-B");
  analyze("ESP-A");
  const Response r = post("/api/assets/delete", R"({"name": "ESP-A"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted": "ESP-A", "assessments": 2})");
  EXPECT_EQ(parse_json(get("/api/assessments?asset=ESP-A").body).array.size(), 0u);
  EXPECT_EQ(parse_json(get("/api/assets").body).array.size(), 1u);

  // Deleting twice is an error, not a silent success.
  const Response again = post("/api/assets/delete", R"({"name": "ESP-A"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Asset 'ESP-A' was not found.");
  // A missing name, a name that is not text, and a body that is not an object.
  for (const char* bad : {"{}", R"({"name": 3})", "[]"}) EXPECT_EQ(post("/api/assets/delete", bad).status, 400) << bad;
}

TEST_F(HistoryRoutes, ProjectRoundTripThroughTheRoutes) {
  // The name holds a non-ASCII letter, a space and quotes, which all have to survive the JSON and
  // be made fit for a file name in a header.
  analyze("ESP-Ü \"q\"");
  const Response saved = get("/api/project");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.content_type, "application/json");
  // The plain filename replaces "Ü" and the quotes with underscores, while filename* carries the
  // exact name as percent-encoded UTF-8: "Ü" is the two bytes C3 9C, the quote 22.
  EXPECT_EQ(saved.headers.at(0).second,
            "attachment; filename=\"ESP-_ _q_-project.json\"; filename*=UTF-8''ESP-%C3%9C%20%22q%22-project.json");
  EXPECT_EQ(saved.body, project_text(state->snapshot().asset, state->snapshot().limits, *state->snapshot().history));
  // Copied, because the analysis below replaces the session's history and this one is needed for
  // the comparison.
  const TelemetryHistory before = *state->snapshot().history;

  // Elsewhere meanwhile: another asset and a shorter history.
  Json elsewhere = Json::make_object();
  elsewhere.set("asset", parse_json(R"({"asset_name": "other"})"));
  elsewhere.set("csv", Json::from_string(history_csv_text(generate_demo_history(30, 4))));
  ASSERT_EQ(post("/api/analyze", to_json_compact(elsewhere)).status, 200);
  // Counted after the other analysis was stored, so the later difference of one belongs to opening
  // the project alone.
  const std::int64_t count = stored_count();

  const Response opened = post("/api/project", saved.body);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(state->snapshot().asset.asset_name, "ESP-Ü \"q\"");
  ASSERT_EQ(state->snapshot().history->timestamps, before.timestamps);
  ASSERT_EQ(state->snapshot().history->data.size(), before.data.size());
  for (std::size_t c = 0; c < before.data.size(); ++c) {
    EXPECT_EQ(state->snapshot().history->data.items[c].first, before.data.items[c].first);
    const Series& a = state->snapshot().history->data.items[c].second;
    const Series& b = before.data.items[c].second;
    ASSERT_EQ(a.size(), b.size());
    // A gap is NaN, which is unequal even to itself, so two gaps in the same place have to be
    // accepted explicitly.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])));
  }
  EXPECT_EQ(stored_count(), count + 1);
  // The answer is the analysis answer of the state it left.
  EXPECT_EQ(get("/api/project").body, saved.body);
  EXPECT_EQ(opened.body, to_json_compact(testing::analysis_answer(*state)));
}

TEST_F(HistoryRoutes, AProjectThatCannotBeAnalysedSafelyChangesNothing) {
  analyze("ESP-A");
  const std::string good = get("/api/project").body;
  const std::string result_before = to_json_compact(to_dict(*state->snapshot().result));
  const std::int64_t count = stored_count();

  // The project is written as a text file: with the line ends of the system.
  auto replaced = [&](const std::string& from_lines, const std::string& to_lines) {
    const std::string from = testing::with_line_ends(from_lines), to = testing::with_line_ends(to_lines);
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // One extra value makes 721 for 720 timestamps. Moving the first timestamp a year ahead makes
  // the second the one out of order, and the message counts from zero, hence "timestamp 1".
  const std::pair<std::string, std::string> cases[] = {
      {replaced("\"motor_temp_c\": [\n", "\"motor_temp_c\": [\n      1.0,\n"),
       "Project channel 'motor_temp_c' has 721 values for 720 timestamps."},
      {replaced("\"timestamps\": [\n      \"2026-01-01T00:00:00+00:00\"", "\"timestamps\": [\n      \"2027-01-01T00:00:00+00:00\""),
       "Project timestamp 1 (2026-01-01T01:00:00+00:00) is earlier than the one before it; the rows must be in time order."},
      {replaced("\"asset_name\"", "\"pump_depth_ft\": 1, \"asset_name\""), "AssetConfig has no field 'pump_depth_ft'"},
      {"[1]", "The project file does not hold a JSON object."},
      {"{\"history\": {\"timestamps\": []}}", "The project history has no 'data' member."},
  };
  for (const auto& [body, message] : cases) {
    const Response r = post("/api/project", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, message);
  }
  // Asset, history, result and stored count are each compared, since a refusal halfway through
  // could have replaced just one of them.
  EXPECT_EQ(state->snapshot().asset.asset_name, "ESP-A");
  EXPECT_EQ(state->snapshot().history->timestamps.size(), 720u);
  EXPECT_EQ(to_json_compact(to_dict(*state->snapshot().result)), result_before);
  EXPECT_EQ(stored_count(), count);
}

TEST_F(HistoryRoutes, AProjectWithoutHistoryAnalysesTheCurrentTelemetry) {
  // Supplies the session's 720 rows, which the project below then reuses because it brings no
  // history.
  analyze("ESP-A");
  const Response r = post("/api/project", R"({"asset": {"asset_name": "records only"}, "thresholds": {"high_gvf_pct": 5}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(state->snapshot().asset.asset_name, "records only");
  EXPECT_EQ(state->snapshot().limits.high_gvf_pct, 5.0);
  EXPECT_EQ(state->snapshot().history->timestamps.size(), 720u);
  EXPECT_EQ(parse_json(r.body).find("result")->find("asset_name")->text, "records only");
}

TEST(HistoryRouteValues, QueryParametersAreFormDecodedAndTheFirstCounts) {
  // The name is decoded as well as the value ("%61sset" is "asset") and must match whole, so
  // "assets" does not count. A name without "=" gives an empty text, which is different from no
  // value at all.
  const std::tuple<std::string_view, std::string_view, std::optional<std::string>> cases[] = {
      {"asset=a+b%2Fc&limit=5", "asset", "a b/c"}, {"limit=5&asset=x&asset=y", "asset", "x"},
      {"asset", "asset", ""},                      {"assets=1", "asset", std::nullopt},
      {"", "limit", std::nullopt},                 {"%61sset=z", "asset", "z"},
  };
  for (const auto& [query, name, want] : cases) EXPECT_EQ(query_parameter(query, name), want) << query;
}

TEST(HistoryOverSocket, StoredResultTravelsUnchangedThroughTheRealServer) {
  TempDir dir;
  testing::Server server(dir.path());
  const testing::HttpAnswer analysed = server.post("/api/analyze", R"({"demo": true})");
  ASSERT_EQ(analysed.status, 200);
  const testing::HttpAnswer one = server.get("/api/assessments/1");
  ASSERT_EQ(one.status, 200) << one.body;
  // A second connection to the library while the server is still running, giving the stored text
  // without the server's help.
  SQLite::Database db((dir.path() / "assets.db").string());
  SQLite::Statement query(db, "SELECT result_json FROM assessments WHERE id = 1");
  ASSERT_TRUE(query.executeStep());
  const std::string tail = ", \"result\": " + query.getColumn(0).getString() + "}";
  EXPECT_EQ(one.body.substr(one.body.size() - tail.size()), tail);
  // The free function sends no token here, unlike the server object's own get, so the same target
  // is refused.
  EXPECT_EQ(testing::get(server.port(), "/api/assessments/1").status, 403);
  EXPECT_EQ(server.get("/api/assessments/2").status, 404);
}

}  // namespace
}  // namespace rvlt
