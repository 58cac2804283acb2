// The session state: token, analysis requests and what each failing step
// leaves behind, the analysis answer and the preview rows.
#include "web_app/app_state.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/io/records_json.h"
#include "core/io/telemetry_csv.h"
#include "core/io/timestamps.h"
#include "tests/support/harness.h"
#include "web_app/app_state_for_tests.h"

namespace rvlt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Runs the session state through analyses that succeed or are made to fail at a chosen step, then
// reads both the session's snapshot and the SQLite file to see what was kept. The steps go in a
// fixed order: asset, thresholds, telemetry, analysis, new result and history in the session,
// asset row, assessment row. A failure keeps what earlier steps changed, so the tests check each
// part on its own. The preview tests need no session and work on small histories made here. The
// last test compares the two ways of handing over telemetry as answer texts.
Json object_of(std::string_view text) { return parse_json(text); }

// Turns the outcome of an analysis into one text to compare: the exception's message, or the fixed
// words "no failure" when nothing was thrown. The state keeps whatever the failed call had already
// changed, which the callers go on to inspect.
std::string failure_of(AppState& state, const Json& payload) {
  try {
    state.analyze(payload);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// Counts through a connection of its own, so it sees what is in the file and not what the session
// holds. The table name is joined into the SQL because SQLite cannot bind a table name as a
// parameter; callers pass fixed names.
std::int64_t count_rows(const std::string& db_path, const char* table) {
  SQLite::Database db(db_path);
  return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
}

// A CSV text of `rows` demo rows, as a user would upload it.
std::string csv_of(std::size_t rows) {
  TelemetryHistory history = generate_demo_history(rows);
  return history_csv_text(history);
}

// The member order matters: the directory must exist before the variable names it, and the
// variable must be set before the state is built. Destruction runs in reverse, so the state goes
// first, while both are still in place.
class AppStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv data_dir{"RVLT_ESP_DATA_DIR", dir.path().string()};
  std::unique_ptr<AppState> state = std::make_unique<AppState>();

  // A first successful analysis under a recognisable name.
  void analyze_first() {
    // An ASSERT inside a helper leaves only the helper, not the calling test, so a test goes on
    // even if this check fails.
    state->analyze(object_of(R"({"asset": {"asset_name": "FIRST"}, "demo": true})"));
    ASSERT_TRUE((state->snapshot().result != nullptr));
  }
};

TEST_F(AppStateTest, StartsWithDefaultsTheDemoAndNoResult) {
  EXPECT_EQ(state->snapshot().asset, AssetConfig{});
  EXPECT_EQ(state->snapshot().limits, Thresholds{});
  EXPECT_EQ(state->snapshot().history->timestamps.size(), 720u);
  EXPECT_FALSE((state->snapshot().result != nullptr));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "assets.db"));
}

TEST_F(AppStateTest, EveryConstructionMakesANewUrlSafeToken) {
  // A second state alongside the fixture's own gives two tokens that are alive at once and must
  // differ.
  const AppState other;
  for (const std::string* token : {&state->token(), &other.token()}) {
    EXPECT_EQ(token->size(), 32u);
    // The cast is needed because isalnum has undefined behaviour for a negative char. Letters,
    // digits, '-' and '_' can stand in a URL without escaping.
    for (const char c : *token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *token;
  }
  EXPECT_NE(state->token(), other.token());
}

// The payload has no CSV, so a flag that does not count ends in the request for telemetry. Numbers
// count unless zero, and texts, lists and objects count unless empty: "no" and [0] therefore load
// the demo, whatever they hold.
TEST_F(AppStateTest, DemoFlagCountsWhenTruthy) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"1", true},   {"-0.5", true},  {"\"no\"", true}, {"[0]", true}, {"{\"a\": 0}", true},
      {"false", false}, {"0", false},  {"0.0", false},  {"\"\"", false},  {"[]", false}, {"{}", false},
      {"null", false},
  };
  for (const auto& [demo, set] : cases) {
    const Json payload = object_of(std::string(R"({"demo": )") + demo + "}");
    EXPECT_EQ(failure_of(*state, payload), set ? "no failure" : "Select a telemetry CSV or load the demo.") << demo;
  }
}

TEST_F(AppStateTest, DemoWinsOverACsvText) {
  // The text is no telemetry, so the analysis could not succeed if it were read. The 720 samples
  // are those of the demo.
  state->analyze(object_of(R"({"demo": true, "csv": "not a telemetry file"})"));
  EXPECT_EQ(state->snapshot().result->sample_count, 720);
}

TEST_F(AppStateTest, AnalyzesACsvTextAndStoresAssetAndAssessment) {
  Json payload = Json::make_object();
  payload.set("asset", object_of(R"({"asset_name": "CSV-1", "rated_current_a": 95})"));
  payload.set("thresholds", object_of(R"({"high_vibration_g": 0.4})"));
  payload.set("demo", Json::from_bool(false));
  payload.set("csv", Json::from_string(csv_of(100)));
  const AnalysisResult result = state->analyze(payload);
  EXPECT_EQ(result.sample_count, 100);
  EXPECT_EQ(result.asset_name, "CSV-1");
  EXPECT_EQ(state->snapshot().asset.rated_current_a, 95.0);
  EXPECT_EQ(state->snapshot().limits.high_vibration_g, 0.4);
  EXPECT_EQ(state->snapshot().history->timestamps.size(), 100u);
  // The library is opened anew from its path, so these checks read what was stored and not what
  // the session remembers.
  EXPECT_EQ(AssetLibrary(state->library_path()).list_assets(), std::vector<std::string>{"CSV-1"});
  ASSERT_EQ(AssetLibrary(state->library_path()).list_assessments().size(), 1u);
  EXPECT_EQ(AssetLibrary(state->library_path()).list_assessments()[0].asset_name, "CSV-1");
}

// What each failing step leaves: the steps before it keep their changes.
TEST_F(AppStateTest, AFailingStepKeepsTheChangesOfTheStepsBeforeIt) {
  analyze_first();
  // Copied by value, because each round of the loop below runs another analysis that replaces the
  // session's result.
  const AnalysisResult first = *state->snapshot().result;
  const std::string seven_rows = csv_of(7);

  struct Case {
    const char* name;
    Json payload;
    const char* message;  // nullptr: any message
    // Whether the request got far enough to replace the session's asset and its limits. An asset
    // fault leaves both flags false, a thresholds fault only the second, and a telemetry fault
    // neither.
    bool asset_new, limits_new;
  };
  // The CSV goes in as a Json text instead of being pasted into the literal, so its line breaks
  // need no escaping.
  auto with_csv = [](const char* prefix, const std::string& csv) {
    Json payload = parse_json(prefix);
    payload.set("csv", Json::from_string(csv));
    return payload;
  };
  // Ordered by how far each request gets. With bad thresholds the asset is already STEP2 while the
  // limits stay as they were; with seven rows both are new, but the history and result are still
  // the old ones.
  const Case cases[] = {
      {"body not an object", object_of("[1]"), nullptr, false, false},
      {"unknown asset key", object_of(R"({"asset": {"asset_name": "X", "colour": 1}, "demo": true})"), nullptr,
       false, false},
      {"asset not an object", object_of(R"({"asset": null, "demo": true})"), nullptr, false, false},
      {"text for a number", object_of(R"({"asset": {"rated_current_a": "95"}, "demo": true})"), nullptr, false,
       false},
      {"bad thresholds", object_of(R"({"asset": {"asset_name": "STEP2"}, "thresholds": {"nope": 1}, "demo": true})"),
       nullptr, true, false},
      {"no telemetry", object_of(R"({"asset": {"asset_name": "STEP3"}, "thresholds": {"high_gvf_pct": 25}})"),
       "Select a telemetry CSV or load the demo.", true, true},
      {"csv not a text", object_of(R"({"asset": {"asset_name": "STEP3"}, "thresholds": {"high_gvf_pct": 25}, "csv": 5})"),
       nullptr, true, true},
      {"seven rows", with_csv(R"({"asset": {"asset_name": "STEP3"}, "thresholds": {"high_gvf_pct": 25}})", seven_rows),
       "At least 8 time-ordered telemetry rows are required.", true, true},
  };
  for (const Case& c : cases) {
    // Start each case from the first analysis' records and a marked history.
    state->analyze(object_of(R"({"asset": {"asset_name": "FIRST"}, "demo": true})"));
    SessionSnapshot session = state->snapshot();
    session.result = std::make_shared<const AnalysisResult>(first);
    // The snapshot shares its history through a pointer, so the mark is set on a copy and the
    // session then receives that copy. An unchanged source after the failure proves that the
    // history was not replaced.
    auto marked = std::make_shared<TelemetryHistory>(*session.history);
    marked->source = "marked";
    session.history = std::move(marked);
    testing::restore_session(*state, std::move(session));
    const AssetConfig asset_before = state->snapshot().asset;
    const Thresholds limits_before = state->snapshot().limits;
    // Counted after the reset analysis, which stores an assessment itself, so that only a row
    // added by the failing request could change the number.
    const auto assessments_before = AssetLibrary(state->library_path()).list_assessments(std::nullopt, -1).size();

    const std::string message = failure_of(*state, c.payload);
    EXPECT_NE(message, "no failure") << c.name;
    if (c.message) {
      EXPECT_EQ(message, c.message) << c.name;
    }

    if (c.asset_new) {
      EXPECT_NE(state->snapshot().asset, asset_before) << c.name;
    } else {
      EXPECT_EQ(state->snapshot().asset, asset_before) << c.name;
    }
    if (c.limits_new) {
      EXPECT_EQ(state->snapshot().limits.high_gvf_pct, 25.0) << c.name;
    } else {
      EXPECT_EQ(state->snapshot().limits, limits_before) << c.name;
    }
    EXPECT_EQ(state->snapshot().history->source, "marked") << c.name;
    // The time of generation tells the first result from a later one, even where the asset's name
    // would be the same.
    EXPECT_EQ(state->snapshot().result->generated_at, first.generated_at) << c.name;
    EXPECT_EQ(AssetLibrary(state->library_path()).list_assessments(std::nullopt, -1).size(), assessments_before) << c.name;
  }
}

// Missing asset and thresholds mean defaults, not "leave as they are", and they are applied before
// the missing telemetry is noticed. The session then holds a default asset beside the result of
// FIRST.
TEST_F(AppStateTest, AnEmptyRequestResetsTheRecordsToDefaults) {
  analyze_first();
  EXPECT_EQ(failure_of(*state, Json::make_object()), "Select a telemetry CSV or load the demo.");
  EXPECT_EQ(state->snapshot().asset, AssetConfig{});
  EXPECT_EQ(state->snapshot().limits, Thresholds{});
  EXPECT_EQ(state->snapshot().result->asset_name, "FIRST");
}

TEST_F(AppStateTest, AFailedAssetSaveKeepsTheNewResultButStoresNothing) {
  analyze_first();
  const std::string db_path = state->library_path();
  const auto assessments = count_rows(db_path, "assessments");
  {
    // The asset table's writes now fail; the assessments table is untouched.
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    // Both writes are refused, so the save fails whether it inserts a row or updates one.
    // RAISE(ABORT) makes the given text the error message, which is what the test expects to reach
    // the caller. The enclosing block closes this connection before the analysis runs.
    db.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'assets refused'); END");
    db.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'assets refused'); END");
  }
  Json payload = object_of(R"({"asset": {"asset_name": "STEP5"}})");
  payload.set("csv", Json::from_string(csv_of(50)));
  EXPECT_EQ(failure_of(*state, payload), "assets refused");
  // Result and history are replaced before anything is saved, so the session shows STEP5 although
  // the file still knows only FIRST. The unchanged count shows that no assessment is stored once
  // the asset save has failed.
  EXPECT_EQ(state->snapshot().result->asset_name, "STEP5");
  EXPECT_EQ(state->snapshot().history->timestamps.size(), 50u);
  EXPECT_EQ(count_rows(db_path, "assessments"), assessments);
  EXPECT_EQ(AssetLibrary(state->library_path()).list_assets(), std::vector<std::string>{"FIRST"});
}

TEST_F(AppStateTest, AFailedAssessmentSaveStillWritesTheAssetRow) {
  analyze_first();
  const std::string db_path = state->library_path();
  const auto assessments = count_rows(db_path, "assessments");
  {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON assessments BEGIN SELECT RAISE(ABORT, 'assessments refused'); END");
  }
  // The asset row is written before the assessment and is not rolled back when the assessment is
  // refused: STEP6 is listed without an assessment of its own.
  EXPECT_EQ(failure_of(*state, object_of(R"({"asset": {"asset_name": "STEP6"}, "demo": 1})")), "assessments refused");
  EXPECT_EQ(state->snapshot().result->asset_name, "STEP6");
  EXPECT_EQ(AssetLibrary(state->library_path()).list_assets(), (std::vector<std::string>{"FIRST", "STEP6"}));
  EXPECT_EQ(count_rows(db_path, "assessments"), assessments);
}

TEST_F(AppStateTest, AnswerCarriesResultPreviewAndSortedColumns) {
  analyze_first();
  const Json answer = testing::analysis_answer(*state);
  // The object keeps its members in order, so the checks by position also fix the order in which
  // they are written out.
  ASSERT_EQ(answer.object.size(), 3u);
  EXPECT_EQ(answer.object[0].first, "result");
  EXPECT_EQ(answer.object[1].first, "preview");
  EXPECT_EQ(answer.object[2].first, "columns");
  EXPECT_EQ(answer.object[0].second, to_dict(*state->snapshot().result));
  // The demo has 720 rows; the preview holds at most 80 of them.
  EXPECT_EQ(answer.object[1].second.array.size(), 80u);
  std::vector<std::string> columns;
  for (const Json& name : answer.object[2].second.array) columns.push_back(name.text);
  const std::vector<std::string> expected = {
      "current_leakage_ma", "discharge_pressure_psi", "frequency_hz",   "gas_volume_fraction_pct",
      "intake_pressure_psi", "intake_temp_c",         "liquid_rate_bpd", "motor_current_a",
      "motor_temp_c",        "motor_voltage_v",       "sand_ppm",        "vibration_g",
  };
  EXPECT_EQ(columns, expected);
}

// A history of `n` rows one hour apart (plus 59.9 s, which the preview drops),
// with row i's motor current equal to i.
TelemetryHistory hourly(std::size_t n) {
  TelemetryHistory history;
  const Instant start = _parse_timestamp("2026-03-01T00:00:59.900000+00:00", 0);
  Series current;
  // Since the current equals the row number, a preview row can be traced back to the row it came
  // from.
  for (std::size_t i = 0; i < n; ++i) {
    history.timestamps.push_back(start + std::chrono::hours(i));
    current.push_back(static_cast<double>(i));
  }
  history.data.set("motor_current_a", current);
  return history;
}

std::vector<std::size_t> preview_indices(std::size_t n) {
  std::vector<std::size_t> indices;
  // Cell 1 is the motor current as text, so "46.00" reads back as row 46. This works only for
  // histories whose current counts the rows, as hourly makes them.
  for (const auto& row : _preview(hourly(n))) indices.push_back(static_cast<std::size_t>(std::stod(row[1])));
  return indices;
}

TEST(Preview, PicksEvenlySpacedRowsRoundingHalfToEven) {
  const std::vector<std::size_t> of720 = preview_indices(720);
  ASSERT_EQ(of720.size(), 80u);
  // The picks match i * (n - 1) / 79, rounded. For 720 rows the step is 719 / 79, about 9.10: i =
  // 4 gives 36.41 and row 36, i = 5 gives 45.51 and row 46. The first and last rows are both kept.
  EXPECT_EQ(std::vector<std::size_t>(of720.begin(), of720.begin() + 7), (std::vector<std::size_t>{0, 9, 18, 27, 36, 46, 55}));
  EXPECT_EQ(std::vector<std::size_t>(of720.end() - 3, of720.end()), (std::vector<std::size_t>{701, 710, 719}));

  const std::vector<std::size_t> of240 = preview_indices(240);
  ASSERT_EQ(of240.size(), 80u);
  EXPECT_EQ(std::vector<std::size_t>(of240.begin(), of240.begin() + 3), (std::vector<std::size_t>{0, 3, 6}));
  EXPECT_EQ(std::vector<std::size_t>(of240.end() - 2, of240.end()), (std::vector<std::size_t>{236, 239}));

  const std::vector<std::size_t> of81 = preview_indices(81);
  ASSERT_EQ(of81.size(), 80u);
  // One of 81 rows has to go. The step is 80 / 79, so i = 39 gives 39.49 and row 39, while i = 40
  // gives 40.51 and row 41, which passes over row 40.
  EXPECT_EQ(std::count(of81.begin(), of81.end(), 40u), 0);
  EXPECT_TRUE(std::is_sorted(of81.begin(), of81.end()));

  // From 80 rows downwards nothing is left out, and a shorter history is not padded.
  std::vector<std::size_t> all80(80);
  for (std::size_t i = 0; i < 80; ++i) all80[i] = i;
  EXPECT_EQ(preview_indices(80), all80);
  EXPECT_EQ(preview_indices(8).size(), 8u);
}

TEST(Preview, WritesMinutesAndTwoDecimalTexts) {
  TelemetryHistory history = hourly(3);
  // A tiny negative value keeps its sign when rounded, giving "-0.00", and a missing number is
  // written as "nan". The 0.125 below is exact in binary, hence a true tie, and goes to the even
  // digit as "0.12".
  history.data.set("motor_temp_c", {4.1, -0.001, std::numeric_limits<double>::quiet_NaN()});
  history.data.set("vibration_g", {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.125});
  const auto rows = _preview(history);
  ASSERT_EQ(rows.size(), 3u);
  // Each row has eight cells: the time, then seven fixed channel places. Channels the history
  // lacks leave an empty cell, so the others keep their position. The 59.9 seconds are cut off,
  // not rounded up to the next minute.
  const std::vector<std::string> first = {"2026-03-01 00:00", "0.00", "4.10", "", "", "inf", "", ""};
  const std::vector<std::string> second = {"2026-03-01 01:00", "1.00", "-0.00", "", "", "-inf", "", ""};
  const std::vector<std::string> third = {"2026-03-01 02:00", "2.00", "nan", "", "", "0.12", "", ""};
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1], second);
  EXPECT_EQ(rows[2], third);
}

// A history the caller holds is analysed as its CSV text would be, byte for
// byte, whether it is told as read or takes the text's way.
TEST_F(AppStateTest, AHistorysRowsAnswerAsItsCsvTextDoes) {
  // Blanks the values that differ between any two runs, the time of generation and the
  // assessment's number. For "assessment": 12, it erases the 12 up to the comma; the key itself
  // stays, so the search resumes one character further on to avoid finding it again.
  const auto masked = [](std::string text) {
    for (const std::string key : {"\"generated_at\": \"", "\"assessment\": "}) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        text.erase(from, text.find_first_of("\",}", from) - from);
      }
    }
    return text;
  };
  for (const char* extra : {"casing_psi", "Casing PSI"}) {
    TelemetryHistory history = generate_demo_history(720);
    Series values(history.timestamps.size());
    // Sevenths have no short decimal form, so the answers can agree only if the CSV text carries
    // the values without losing digits that matter.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 500.0 + static_cast<double>(i) / 7.0;
    // Out of code-point order, as a store may hold its channels.
    history.data.items.insert(history.data.items.begin(), {extra, std::move(values)});
    const std::vector<std::string> others = {extra};
    for (const std::optional<int> width : {std::optional<int>(), std::optional<int>(300)}) {
      const Json payload = object_of(R"({"asset": {"asset_name": "W"}, "csv": ""})");
      const std::vector<std::pair<std::string, Json>> live = {{"live", Json::from_string("W")}};
      // Both calls run on the same state and each makes its own analysis, which is why the texts
      // are masked before they are compared. The width is tried unset and as 300, so the answer is
      // compared both without a view and with one.
      const std::string rows = state->analyze_rows_and_answer(payload, history, live, width, &others, true);
      const std::string text = state->analyze_and_answer(payload, history_csv_text(history), live, {}, width, {},
                                                         &others, true);
      EXPECT_EQ(masked(rows), masked(text)) << extra << (width ? " with a view" : "");
    }
  }
}

}  // namespace
}  // namespace rvlt
