// Request handling without sockets: the gate, the body rules, the page
// rendering, the sensitivity request's values and the routes.
#include "web_app/routes.h"
#include "web_app/request_pipeline.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/io/telemetry_csv.h"
#include "tests/web_app/route_fixture.h"

namespace rvlt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The tests drive the fixture's state and handler directly. GoogleTest builds a new fixture object
// for each test, and tests such as SensitivityNeedsAnAnalysisFirst count on starting with no
// analysis made.
class RoutesTest : public testing::RouteFixture {
 protected:
  // ASSERT_EQ works only in a function that returns void, and on failure it leaves only this
  // helper. The calling test then runs on, so its own checks fail as well.
  void analyze_demo() { ASSERT_EQ(post("/api/analyze", R"({"demo": true})").status, 200); }
};

TEST_F(RoutesTest, GateAdmitsThePageBySessionAndTheRestByHeader) {
  const std::string& token = state->token();
  // The copy keeps the token's length and differs in the last character alone: a final 'A' becomes
  // 'B', anything else becomes 'A'. A comparison that looked only at the length or the beginning
  // would let it through.
  std::string flipped = token;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string target;
    // No value means the header was not sent, which is a different request from one sent with an
    // empty text. The table has both for /api/sample, and both are refused.
    std::optional<std::string> header;
    bool admitted;
  };
  // The target decides where the token is looked for: "/" reads only the query, the /api paths
  // read only the header, and the favicons need neither. In the case with the split escape, %31
  // decodes to "1", so the value is the token's first five characters and a 1, not the token.
  const Case cases[] = {
      {"/", token, false},  // the page looks only at its query
      {"/?session=" + token, std::nullopt, true},
      {"/?session=" + flipped, std::nullopt, false},
      {"/?session=" + token + "x", std::nullopt, false},
      {"/?other=1&session=" + token, std::nullopt, true},
      {"/?session=" + flipped + "&session=" + token, std::nullopt, false},  // the first pair counts
      {"/?%73ession=" + token, std::nullopt, true},                           // names are decoded too
      {"/?session=" + token.substr(0, 5) + "%" + "3" + "1", std::nullopt, false},
      {"/index.html?session=" + token, std::nullopt, false},
      {"/favicon.ico", std::nullopt, true},
      {"/favicon-32.png?x", std::nullopt, true},
      {"/api/sample", std::nullopt, false},
      {"/api/sample", "", false},
      {"/api/sample", token, true},
      {"/api/sample", flipped, false},
      {"/api/sample", token + "\xc3\xa9", false},
      {"/api/sample?session=" + token, std::nullopt, false},
  };
  for (const Case& c : cases) {
    RequestHead h;
    h.method = "GET";
    h.target = c.target;
    h.token_header = c.header;
    // This asks the gate alone, without routing. A target can therefore be admitted here and still
    // have no answer: /favicon.ico passes the gate and later gets a 404.
    EXPECT_EQ(handler._authorized(h), c.admitted) << c.target << " / " << c.header.value_or("(none)");
  }
}

TEST(SessionParameter, DecodesTheFormEncoding) {
  // "+" becomes a blank and %2F a slash, while an escape that is not hexadecimal stays as written.
  // A pair with no "=" or with an empty value is passed over, so the later pair counts in
  // "session=&session=late". The name must match whole: "sessions" gives no value, not an empty
  // one.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"session=abc", "abc"},
      {"session=a+b%2Fc", "a b/c"},
      {"session=%zz", "%zz"},
      {"x=1&session=two&session=three", "two"},
      {"session&session=late", "late"},
      {"session=&session=late", "late"},
      {"sessions=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(session_parameter(query), expected) << query;
}

TEST(SameSecret, MatchesOnlyTheExactAsciiText) {
  EXPECT_TRUE(same_secret("abcDEF-_", "abcDEF-_"));
  EXPECT_FALSE(same_secret("abcDEF-", "abcDEF-_"));
  EXPECT_FALSE(same_secret("abcDEF-__", "abcDEF-_"));
  EXPECT_FALSE(same_secret("abcdef-_", "abcDEF-_"));
  EXPECT_FALSE(same_secret("", "abcDEF-_"));
  // Both sides hold the same bytes here, and the answer is still no. Plain equality would pass the
  // checks above and fail this one.
  EXPECT_FALSE(same_secret("abcDEF\xc3\xa9", "abcDEF\xc3\xa9")) << "non-ASCII never matches";
}

TEST(ContentLength, MustBeADecimalWholeNumberWithinTheBound) {
  TempDir dir;
  // The variable is set before the state is built. Locals are destroyed in reverse order, so the
  // state goes first, then the variable is put back, and the folder is removed last.
  ScopedEnv data_dir{"RVLT_ESP_DATA_DIR", dir.path().string()};
  AppState state;
  const Handler handler(state);
  // A missing header counts as a length of 0, but an empty one is refused. The bound itself is
  // still allowed and one byte more is not. The long run of nines exceeds 64 bits, so it must be
  // refused and not wrap round to a small length.
  const std::pair<std::optional<std::string>, std::optional<std::size_t>> cases[] = {
      {std::nullopt, 0}, {"0", 0},          {"17", 17},          {"-1", std::nullopt}, {"+5", std::nullopt},
      {"1.0", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt},
      {std::to_string(MAX_BODY_BYTES), MAX_BODY_BYTES}, {std::to_string(MAX_BODY_BYTES + 1), std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    RequestHead head;
    head.method = "POST";
    head.content_length = text;
    if (expected) {
      EXPECT_EQ(handler.content_length(head), *expected) << text.value_or("(none)");
    } else {
      // Reading the text without a check is valid because the one case with no text expects 0 and
      // takes the other branch.
      EXPECT_THROW(handler.content_length(head), std::exception) << *text;
    }
  }
}

TEST(RenderPage, PutsEachValueInItsOwnPlaceOnly) {
  AssetConfig asset;
  // The asset's own values contain placeholder names. A renderer that replaced one placeholder
  // after another over the whole page would fill these too, and a user's note could then pull the
  // token into the record.
  asset.asset_name = "__LIMIT_DEFAULTS__";
  asset.notes = "</script><script>alert(1)</script> __TOKEN__";
  const std::string page = render_page("T=__TOKEN__;A=__ASSET_DEFAULTS__;L=__LIMIT_DEFAULTS__;", "tok", asset, Thresholds{});
  EXPECT_EQ(page.find("<"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("notes": "\u003c/script>\u003cscript>alert(1)\u003c/script> __TOKEN__")"), std::string::npos)
      << page;
  // Searching backwards from position 0 can match only at the start, so this is a test of how the
  // page begins. The asset name must still read __LIMIT_DEFAULTS__ there.
  EXPECT_EQ(page.rfind("T=tok;A={\"asset_name\": \"__LIMIT_DEFAULTS__\", ", 0), 0u) << page;
  EXPECT_NE(page.find(";L={\"high_motor_temp_c\": 135.0, "), std::string::npos) << page;
  // The last character shows that the text after the final placeholder is copied too.
  EXPECT_EQ(page.back(), ';');
}

TEST(RenderPage, PlaceholdersInAnyOrder) {
  // The template has the limits first and the asset last, so rendering cannot depend on the order
  // used in the test above. The text "}|t|{" ties the end of the limits, the token and the start
  // of the asset together.
  const std::string page = render_page("__LIMIT_DEFAULTS__|__TOKEN__|__ASSET_DEFAULTS__", "t", AssetConfig{}, Thresholds{});
  EXPECT_EQ(page.rfind("{\"high_motor_temp_c\"", 0), 0u);
  EXPECT_NE(page.find("}|t|{\"asset_name\": \"ESP-001\""), std::string::npos);
}

TEST(SensitivityValues, StepsAreWholeNumbersOrDecimalTexts) {
  // A JSON number is cut towards zero, so 8.9 gives 8 and -3.7 gives -3, and one too large for the
  // type stops at its maximum. A text is stricter: blanks around it are dropped, but "8.5" is
  // refused although the number 8.9 is taken.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"8", 8}, {"8.9", 8}, {"-3.7", -3}, {"\"12\"", 12}, {"\" 7 \"", 7}, {"\"-2\"", -2}, {"1e300", std::numeric_limits<long long>::max()},
      {"\"8.5\"", std::nullopt}, {"\"abc\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
      {"[8]", std::nullopt}, {"NaN", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const Json value = parse_json(text);
    if (expected) {
      EXPECT_EQ(sensitivity_steps(&value), *expected) << text;
    } else {
      EXPECT_THROW(sensitivity_steps(&value), InputError) << text;
    }
  }
  // A null pointer means that the request has no such member, and then the default of 8 applies. A
  // JSON null is a member with a bad value and throws, as the table shows.
  EXPECT_EQ(sensitivity_steps(nullptr), 8);
}

TEST(SensitivityValues, BoundsAreNumbersOrNumberTexts) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.5", 0.5}, {"2", 2.0}, {"\"1.25\"", 1.25}, {"\" 1e-1 \"", 0.1},
      {"\"x\"", std::nullopt}, {"null", std::nullopt}, {"false", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const Json value = parse_json(text);
    if (expected) {
      // The fallback of 9.0 equals none of the expected values, so a bound that was wrongly
      // ignored would show up here.
      EXPECT_EQ(sensitivity_bound(&value, 9.0), *expected) << text;
    } else {
      EXPECT_THROW(sensitivity_bound(&value, 9.0), InputError) << text;
    }
  }
  EXPECT_EQ(sensitivity_bound(nullptr, 0.7), 0.7);
}

TEST(SensitivityValues, MultipliersRunFromLowToHighExactly) {
  // Eight values have seven gaps, so the step is 0.7 / 7, about 0.1. The comparison is exact, so
  // the expected values must be computed in this same form, k * step + low; another order of
  // operations could round differently.
  const double step8 = (1.4 - 0.7) / 7;
  std::vector<double> expected;
  for (int k = 0; k < 7; ++k) expected.push_back(k * step8 + 0.7);
  // The last value is the upper bound itself, not 7 * step8 + 0.7, which rounding could leave
  // slightly off 1.4.
  expected.push_back(1.4);
  EXPECT_EQ(sensitivity_multipliers(8, 0.7, 1.4), expected);
  EXPECT_EQ(sensitivity_multipliers(3, 0.7, 1.4), (std::vector<double>{0.7, (1.4 - 0.7) / 2 + 0.7, 1.4}));
  // Bounds given high to low are not swapped: the step is negative and the values fall from 1.4
  // through about 1.05 to 0.7.
  EXPECT_EQ(sensitivity_multipliers(3, 1.4, 0.7), (std::vector<double>{1.4, (0.7 - 1.4) / 2 + 1.4, 0.7}));
}

TEST(SensitivityValues, AParameterThatIsNoTextBecomesText) {
  // Numbers keep their JSON spelling, while true and null become "True" and "None". The result is
  // looked up as a channel name, so a wrong type ends in the message about a missing channel.
  const std::pair<const char*, const char*> cases[] = {
      {"\"motor_temp_c\"", "motor_temp_c"}, {"5", "5"}, {"1.5", "1.5"}, {"true", "True"}, {"null", "None"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(sensitivity_parameter_name(parse_json(json)), text) << json;
}

TEST_F(RoutesTest, SampleIsTheDemoCsvWhateverTheQuery) {
  const std::string expected = history_csv_text(generate_demo_history(240));
  for (const char* target : {"/api/sample", "/api/sample?x=1"}) {
    const Response answer = get(target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.content_type, "text/csv");
    EXPECT_EQ(answer.body, expected);
    // This check is fatal because the next lines read headers[0], which must exist.
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "Content-Disposition");
    EXPECT_EQ(answer.headers[0].second, "attachment; filename=\"Ravolith-Sample-ESP-Telemetry.csv\"");
  }
  EXPECT_EQ(get("/api/sample/").status, 404);
  EXPECT_EQ(get("/API/sample").status, 404);
  EXPECT_EQ(get("/api/%73ample").status, 404) << "paths are compared as sent";
}

TEST_F(RoutesTest, AnswersWithoutTheRightTokenAreForbidden) {
  RequestHead h = head("GET", "/api/sample", false);
  const Response answer = answer_request(handler, request_head_text(h), "").response;
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "Forbidden");
  EXPECT_EQ(answer.content_type, "text/plain");
  // The gate lets the favicon through without a token, but no route serves it. The answer is
  // therefore 404 and not 403.
  RequestHead favicon = head("GET", "/favicon.ico", false);
  const Response missing = answer_request(handler, request_head_text(favicon), "").response;
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
  EXPECT_EQ(missing.content_type, "text/plain");
}

TEST_F(RoutesTest, PostReadsTheBodyBeforeLookingAtThePath) {
  // The path is unknown, yet the broken body is reported: 400 here means that parsing came before
  // routing. The bytes ff fe are not valid UTF-8 and fail in the same way, while an empty body is
  // accepted and so reaches the 404.
  EXPECT_EQ(post("/api/nothing", "{").status, 400);
  EXPECT_EQ(post("/api/nothing", "\xff\xfe").status, 400);
  EXPECT_EQ(post("/api/nothing", "").status, 404);
  EXPECT_EQ(post("/api/nothing", "[1, 2]").status, 404) << "a non-object fails only when a member is read";
  const Response failure = post("/api/analyze", "{");
  EXPECT_EQ(failure.content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(failure.body.empty());
}

TEST_F(RoutesTest, PageCarriesTheFailureModeTableOnce) {
  const std::string body = get("/?session=" + state->token()).body;
  EXPECT_EQ(body.find("__MODE_TABLE__"), std::string::npos);
  const std::size_t at = body.find(R"({"mode": "Gas interference / gas lock", "part": "intake")");
  ASSERT_NE(at, std::string::npos);
  // The first match begins at the brace, so the "mode" key stands at at + 1. Searching from at + 2
  // steps just past that key; from at + 1 it would find the same entry again.
  EXPECT_EQ(body.find(R"("mode": "Gas interference / gas lock")", at + 2), std::string::npos);
  // The page is rendered from the same filled template every time.
  EXPECT_EQ(get("/?session=" + state->token()).body, body);
}

// The texts the page builds from the program's tables read as the page has
// always written them, and no placeholder is left unfilled.
TEST_F(RoutesTest, PageTextsBuiltFromTablesReadAsWritten) {
  const std::string body = get("/?session=" + state->token()).body;
  for (const char* text : {
           "<b>Recommended columns:</b> timestamp, motor_current_a, motor_voltage_v, motor_temp_c, intake_temp_c, "
           "intake_pressure_psi, discharge_pressure_psi, vibration_g, frequency_hz, liquid_rate_bpd. Optional "
           "high-value columns: gas_volume_fraction_pct, sand_ppm, current_leakage_ma and phase A/B/C "
           "current/voltage. Missing optional channels",
           "<div class=\"card\"><h3>Risk and anomaly</h3><canvas id=\"chart1\"></canvas></div>\n"
           "        <div class=\"card\"><h3>Temperature and load</h3><canvas id=\"chart2\"></canvas></div>\n"
           "        <div class=\"card\"><h3>Inflow and rate</h3><canvas id=\"chart3\"></canvas></div>\n"
           "        <div class=\"card\"><h3>Failure modes</h3><canvas id=\"chart4\"></canvas></div>",
           "id=\"sensMin\" value=\"0.70\"",
           "id=\"sensMax\" value=\"1.40\"",
           "id=\"sensSteps\" value=\"8\" min=\"3\" max=\"30\"",
           "--navy: #071d35;",
           "\"RED\": \"#e45858\"",
       })
    EXPECT_NE(body.find(text), std::string::npos) << text;
  // Any double underscore counts, not a list of known names, so a placeholder that is added later
  // and never filled is caught too. It also means that the page's own text and scripts may not
  // contain one.
  const std::size_t left = body.find("__");
  EXPECT_EQ(left, std::string::npos) << body.substr(left == std::string::npos ? 0 : left, 40);
}

TEST_F(RoutesTest, PageCarriesTokenAndCurrentRecords) {
  const Response page = get("/?session=" + state->token());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(state->token()), std::string::npos);
  EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
  EXPECT_EQ(page.body.find("__ASSET_DEFAULTS__"), std::string::npos);
  EXPECT_EQ(page.body.find("__LIMIT_DEFAULTS__"), std::string::npos);
  EXPECT_NE(page.body.find("{\"asset_name\": \"ESP-001\", \"well_name\": \"Well-01\""), std::string::npos);

  // The request names an asset but brings neither a CSV nor the demo, so it fails. The page
  // fetched next shows the new name all the same, so the asset is taken up before the telemetry is
  // looked for.
  EXPECT_EQ(post("/api/analyze", R"({"asset": {"asset_name": "<b>NEW</b>"}})").body,
            "Select a telemetry CSV or load the demo.");
  const Response after = get("/?session=" + state->token());
  EXPECT_NE(after.body.find(R"({"asset_name": "\u003cb>NEW\u003c/b>")"), std::string::npos);
}

// The analysis request's asset may pin its alarm baseline: the episodes are
// measured against it, the library keeps it with the asset and the page
// shows it again. A bad one is a 400 that stores nothing.
TEST_F(RoutesTest, AnalysisTakesAnAssetsAlarmBaselineAndRefusesABadOne) {
  const std::string pinned = R"({"asset": {"asset_name": "PIN", "alarm_baseline_start": "2026-01-01T00:00:00+00:00", )"
                             R"("alarm_baseline_end": "2026-01-09T08:00:00+00:00", )"
                             R"("alarm_parameters": {"on_level": 6}}, "demo": true})";
  const Response answer = post("/api/analyze", pinned);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(R"("alarms": [{"source": "score")"), std::string::npos);
  // The stored record must end with exactly this text. The level was sent as 6 and is written back
  // as 6.0, so the record is rebuilt from the parsed values and not copied from the request.
  const std::string tail = R"("notes": "", "alarm_baseline_start": "2026-01-01T00:00:00+00:00", )"
                           R"("alarm_baseline_end": "2026-01-09T08:00:00+00:00", "alarm_parameters": {"on_level": 6.0}})";
  // The lambda opens the library file anew on each call, so each check reads what is stored at
  // that moment and not a copy from before the request.
  const auto stored_asset = [&] {
    SQLite::Database db(state->library_path());
    return db.execAndGet("SELECT asset_json FROM assets WHERE asset_name = 'PIN'").getString();
  };
  EXPECT_TRUE(stored_asset().ends_with(tail)) << stored_asset();
  const std::string page = get("/?session=" + state->token()).body;
  EXPECT_NE(page.find(tail), std::string::npos);
  EXPECT_EQ(page.find("__ALARM_PARAMETERS__"), std::string::npos);
  EXPECT_NE(page.find(R"("on_hold_rows": 5)"), std::string::npos);

  // The three fail for different reasons: a period that ends before it starts, a parameter below
  // its lowest value, and a valid period that no row of the demo history falls into. A bare date
  // is read as midnight UTC, as the messages show.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"asset": {"asset_name": "PIN", "alarm_baseline_start": "2026-01-05", "alarm_baseline_end": "2026-01-02"}, )"
       R"("demo": true})",
       "AssetConfig alarm baseline ends (2026-01-02T00:00:00+00:00) before it starts (2026-01-05T00:00:00+00:00)"},
      {R"({"asset": {"asset_name": "PIN", "alarm_parameters": {"settle_rows": 0}}, "demo": true})",
       "AssetConfig alarm parameter 'settle_rows' must be a whole number from 1 to 1000000000"},
      {R"({"asset": {"asset_name": "PIN", "alarm_baseline_start": "2025-01-01", "alarm_baseline_end": "2025-02-01"}, )"
       R"("demo": true})",
       "The alarm baseline period (2025-01-01T00:00:00+00:00 to 2025-02-01T00:00:00+00:00) lies outside the history "
       "(2026-01-01T00:00:00+00:00 to 2026-01-30T23:00:00+00:00)."},
  };
  const std::int64_t assessments = AssetLibrary(state->library_path()).list_assessments().size();
  for (const auto& [body, message] : refused) {
    const Response failure = post("/api/analyze", body);
    EXPECT_EQ(failure.status, 400);
    EXPECT_EQ(failure.body, message);
    // The record must still hold the baseline of the first request, so a refusal leaves the
    // asset's earlier settings in place as well as adding no assessment.
    EXPECT_TRUE(stored_asset().ends_with(tail)) << message;
    EXPECT_EQ(AssetLibrary(state->library_path()).list_assessments().size(), assessments) << message;
  }
}

TEST_F(RoutesTest, SensitivityNeedsAnAnalysisFirst) {
  // Most of these bodies would also fail for their own values. The same message for all of them
  // shows that the missing analysis is noticed before any value is read.
  for (const char* body : {"{}", R"({"steps": 2})", R"({"steps": "x"})", "[1]"}) {
    const Response answer = post("/api/sensitivity", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, "Run an analysis first.") << body;
  }
}

TEST_F(RoutesTest, SensitivityChecksItsValuesInOrder) {
  analyze_demo();
  // The first body has two faults, and the steps are the one reported, so their range is checked
  // before the bounds are read. 2.99 is cut to 2 and falls below 3, and the parameter 7 is looked
  // up as the text '7'.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"steps": 2, "min": "x"})", "Sensitivity steps must be between 3 and 30."},
      {R"({"steps": 31})", "Sensitivity steps must be between 3 and 30."},
      {R"({"steps": "2"})", "Sensitivity steps must be between 3 and 30."},
      {R"({"steps": 2.99})", "Sensitivity steps must be between 3 and 30."},
      {R"({"steps": 3, "parameter": "not_a_channel"})", "Telemetry does not contain 'not_a_channel'."},
      {R"({"steps": 3, "parameter": 7})", "Telemetry does not contain '7'."},
  };
  for (const auto& [body, message] : cases) {
    const Response answer = post("/api/sensitivity", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, message) << body;
  }
  // For these only the status and a non-empty text are required, not the wording. A null for the
  // steps is refused and does not stand for the default of 8. The array, which passed as a body on
  // an unknown path, fails here because a member is read from it.
  for (const char* body : {R"({"steps": 3})", R"({"steps": 3, "min": "x", "parameter": "motor_temp_c"})",
                           R"({"steps": null, "parameter": "motor_temp_c"})", "[1]"}) {
    const Response answer = post("/api/sensitivity", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_FALSE(answer.body.empty()) << body;
  }
}

TEST_F(RoutesTest, SensitivityAnswersOneRowPerMultiplier) {
  analyze_demo();
  // The minimum is above the maximum and the maximum is a text. Both are accepted, and the rows
  // then run downwards from 1.4 to 0.7.
  const Response answer = post("/api/sensitivity", R"({"steps": 3, "min": 1.4, "max": "0.7", "parameter": "gas_volume_fraction_pct"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  const Json rows = parse_json(answer.body);
  ASSERT_EQ(rows.array.size(), 3u);
  const std::vector<double> expected = sensitivity_multipliers(3, 1.4, 0.7);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& row = rows.array[i];
    // The members are compared by position, so their order in the answer is part of what is fixed
    // here. The count is checked fatally first because the lines below index up to 3.
    ASSERT_EQ(row.object.size(), 4u);
    EXPECT_EQ(row.object[0].first, "multiplier");
    EXPECT_EQ(row.object[0].second.as_double(), expected[i]);
    EXPECT_EQ(row.object[1].first, "risk_pct");
    EXPECT_EQ(row.object[2].first, "days_to_critical");
    EXPECT_EQ(row.object[3].first, "leading_mode_probability_pct");
  }
}

TEST_F(RoutesTest, ExportsGoThroughTheExportRoute) {
  // The query must not become part of the export type, and without an analysis the request fails
  // before any file is made.
  const Response before = get("/api/export/pdf?x=1");
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, "Run an analysis before exporting.");
  analyze_demo();
  EXPECT_EQ(get("/api/export/xyz").body, "Unknown export type.");
  const Response csv = get("/api/export/csv");
  EXPECT_EQ(csv.status, 200) << csv.body;
}

}  // namespace
}  // namespace rvlt
