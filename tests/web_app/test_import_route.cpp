// Inspection and analysis by import object through the request handler.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <memory>
#include <string>

#include "core/io/json.h"
#include "tests/web_app/route_fixture.h"
#include "web_app/app_state_for_tests.h"
#include "web_app/routes.h"
#include "web_app/request_pipeline.h"

namespace rvlt {
namespace {


// Sends CSV text in a foreign notation through the inspect and analyze routes. Inspection answers
// a suggested import object, which the tests pass on to the analysis, unchanged or with one member
// altered, and they then check the converted history, the coverage report and the stored rows.
// State and library carry over from one request to the next, which is how a refused import can be
// shown to leave no trace and how a mapping is found again later. This constant is the number of
// pascals in one psi.
constexpr double PSI_PA = 6894.757293168361;

// Semicolons, decimal commas, a unit row, pressures in kPa and temperatures
// in K: nothing of it reads canonically.
std::string field_export(int rows) {
  std::string text =
      "Time Stamp;Motor Current;PIP;PDP;Motor Temp;Drive Frequency;Vibration;BFPD\n"
      "s;A;kPa;kPa;K;Hz;g;m3/d\n";
  // Rows are one minute apart and the motor temperature rises by 1 K a row. The first row reads
  // 1700000000;41,5;8000,5;16000;360,15;55;0,5;150, so the comma is a decimal sign and only the
  // semicolon separates.
  for (int r = 0; r < rows; ++r)
    text += std::to_string(1700000000 + 60 * r) + ";41,5;8000,5;16000;" + std::to_string(360 + r) +
            ",15;55;0,5;150\n";
  return text;
}

std::string request_json(const std::string& csv, const Json& import) {
  Json body = Json::make_object();
  body.set("asset", parse_json(R"({"asset_name": "FIELD-1"})"));
  body.set("thresholds", Json::make_object());
  body.set("demo", Json::from_bool(false));
  body.set("csv", Json::from_string(csv));
  // The import object goes in as it was given, so a caller can pass a damaged one and see how the
  // route answers it.
  body.set("import", import);
  return to_json_compact(body);
}

class ImportRouteTest : public testing::RouteFixture {
 protected:
  Json suggested_import(const std::string& csv) {
    Json body = Json::make_object();
    body.set("csv", Json::from_string(csv));
    const Response answer = post("/api/inspect", to_json_compact(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The member is copied into the return value before the temporary parsed answer is destroyed.
    return *parse_json(answer.body).find("import");
  }
  std::int64_t assessments() {
    // A read-only connection cannot create the file, so the library must already exist when this
    // is called.
    SQLite::Database db(state->library_path(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM assessments").getInt64();
  }
};

TEST_F(ImportRouteTest, InspectIsGatedAndAnswersTheSuggestion) {
  // Passing false leaves the token out. The body itself is well formed, so the 403 comes from the
  // gate.
  EXPECT_EQ(post("/api/inspect", R"({"csv": "a,b\n"})", false).status, 403);
  const struct {
    const char* body;
    // A csv member of the wrong type gets the same message as a missing one.
    const char* message;
  } failures[] = {
      {R"([1])", "The request body must be a JSON object."},
      {R"({})", "Select a telemetry CSV to inspect."},
      {R"({"csv": 5})", "Select a telemetry CSV to inspect."},
  };
  for (const auto& f : failures) {
    const Response answer = post("/api/inspect", f.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, f.message);
  }
  const Json import = suggested_import(field_export(10));
  EXPECT_EQ(import.find("delimiter")->text, ";");
  EXPECT_EQ(import.find("decimal")->text, ",");
  EXPECT_EQ(import.find("unit_row")->integer, 1);
  EXPECT_EQ(import.find("time_format")->text, "epoch_s");
  // The header has eight columns. The time column is named separately, which leaves seven to be
  // mapped.
  EXPECT_EQ(import.find("columns")->object.size(), 7u);
}

TEST_F(ImportRouteTest, AnalyzeByTheSuggestionConvertsAndReportsCoverage) {
  const std::string csv = field_export(24);
  const Response answer = post("/api/analyze", request_json(csv, suggested_import(csv)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json got = parse_json(answer.body);
  ASSERT_EQ(got.object.size(), 4u);
  // Coverage is the fourth and last member, and is present only when the analysis went through an
  // import object.
  EXPECT_EQ(got.object[3].first, "coverage");
  const Json& coverage = got.object[3].second;
  EXPECT_TRUE(coverage.find("required_missing")->array.empty());
  EXPECT_EQ(coverage.find("recognised")->array.size(), 7u);
  EXPECT_EQ(coverage.find("converted")->find("intake_pressure_psi")->text, "kPa");
  EXPECT_TRUE(coverage.find("warnings")->array.empty()) << to_json_compact(coverage);
  const double pip = state->snapshot().history->data.find("intake_pressure_psi")->at(0);
  // The first row holds 8000,5 kPa, which is 8000500 Pa or about 1160.37 psi. The tolerance is
  // relative, so it allows for rounding but not for a coarser conversion factor.
  EXPECT_LE(std::abs(pip - 8000.5e3 / PSI_PA), 1e-9 * pip);
  EXPECT_EQ(state->snapshot().result->asset_name, "FIELD-1");
  EXPECT_EQ(state->snapshot().result->sample_count, 24);

  // The canonical path afterwards answers without coverage again.
  ASSERT_EQ(post("/api/analyze", R"({"demo": true})").status, 200);
  // The demo analysis must also clear the import report of the one before, or the answer would
  // still have four members.
  EXPECT_EQ(testing::analysis_answer(*state).object.size(), 3u);
}

TEST_F(ImportRouteTest, AFileWithNoKnownChannelListsTheSevenMissing) {
  std::string csv = "when,alpha,beta\n";
  // Ten rows keep the hour at one digit, 0 to 9, and are enough for the minimum of 8 rows that an
  // analysis requires.
  for (int r = 0; r < 10; ++r) csv += "2026-01-01T0" + std::to_string(r % 10) + ":00:00,1,2\n";
  const Response answer = post("/api/analyze", request_json(csv, suggested_import(csv)));
  // Missing channels do not refuse the file: the analysis succeeds, and the gaps are reported as
  // coverage with a warning.
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json got = parse_json(answer.body);
  const Json& coverage = *got.find("coverage");
  EXPECT_EQ(coverage.find("required_missing")->array.size(), 7u);
  EXPECT_EQ(coverage.find("unrecognised")->array.size(), 2u);
  EXPECT_TRUE(coverage.find("warnings")->array.at(0).text.starts_with("7 of 7 required channels are missing: "));
}

TEST_F(ImportRouteTest, ABadImportObjectChangesNothing) {
  // Sets up a state with its own name and the 720 rows of the demo, so that it cannot be confused
  // with the 12 rows sent below.
  ASSERT_EQ(post("/api/analyze", R"({"asset": {"asset_name": "BEFORE"}, "demo": true})").status, 200);
  const std::string csv = field_export(12);
  const Json good = suggested_import(csv);
  const auto before_rows = assessments();
  const auto before_time = state->snapshot().result->generated_at;
  struct Case {
    const char* member;
    const char* value;
    const char* message;
  };
  // Each case replaces one member of an import object that otherwise works. The messages name the
  // path to the faulty member, down to the column and its field, as in import.columns.PIP.unit.
  const Case cases[] = {
      {"time_format", R"("%d.%m.%Y %H:%M[:%S]")",
       "import.time_format: the time '1700000000' in column 'Time Stamp', data row 1, does not read as "
       "%d.%m.%Y %H:%M[:%S]."},
      {"time_column", R"("Zeit")", "import.time_column: column 'Zeit' is not in the file."},
      {"columns", R"({"PIP": {"channel": "intake_pressure_psi", "unit": "kelvin"}})",
       "import.columns.PIP.unit: 'kelvin' does not convert to psi."},
      {"columns", R"({"PIP": {"channel": "pip_psi", "unit": ""}})",
       "import.columns.PIP.channel: 'pip_psi' is not a telemetry channel."},
      {"columns", R"({"Intake": {"channel": "intake_pressure_psi"}})",
       "import.columns: column 'Intake' is not in the file."},
      {"decimal", R"(";")", "import.decimal: must be one of '.', ','."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the fault of one does not carry over into the next.
    Json import = good;
    import.set(c.member, parse_json(c.value));
    Json body = parse_json(request_json(csv, import));
    // With another asset name in the request, a state that was only partly replaced would show at
    // once.
    body.set("asset", parse_json(R"({"asset_name": "AFTER"})"));
    const Response answer = post("/api/analyze", to_json_compact(body));
    EXPECT_EQ(answer.status, 400) << c.member;
    EXPECT_EQ(answer.body, c.message);
    EXPECT_EQ(state->snapshot().asset.asset_name, "BEFORE");
    EXPECT_EQ(state->snapshot().result->generated_at, before_time);
    EXPECT_EQ(state->snapshot().history->timestamps.size(), 720u);
    EXPECT_FALSE(state->snapshot().import_report.has_value());
    // The row count shows that a refused import is not stored either.
    EXPECT_EQ(assessments(), before_rows);
  }
}

TEST_F(ImportRouteTest, TheMappingOfAnAnalysisIsOfferedAgainForTheSameAssetAndHeaders) {
  const std::string csv = field_export(12);
  Json import = suggested_import(csv);
  Json columns = import.find("columns")->object.empty() ? Json::make_object() : *import.find("columns");
  // The file states kPa for this column. Choosing bar instead makes the mapping differ from what
  // inspection would suggest, so finding it again proves that it was remembered.
  columns.set("PIP", parse_json(R"({"channel": "intake_pressure_psi", "unit": "bar"})"));
  import.set("columns", columns);
  ASSERT_EQ(post("/api/analyze", request_json(csv, import)).status, 200);

  // Returns the "remembered" member of an inspection. With a null asset the name is left out of
  // the request, and the asset of the current state counts, here FIELD-1 from the analysis above.
  const auto remembered = [&](const std::string& text, const char* asset) {
    Json body = Json::make_object();
    body.set("csv", Json::from_string(text));
    if (asset != nullptr) body.set("asset_name", Json::from_string(asset));
    const Response answer = post("/api/inspect", to_json_compact(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return *parse_json(answer.body).find("remembered");
  };
  // Same asset (named, or the state's), same header rows, other data: offered.
  EXPECT_EQ(remembered(field_export(30), "FIELD-1"), import_plan_to_json(import_plan_from_json(import)));
  EXPECT_FALSE(remembered(field_export(30), nullptr).is_null());
  EXPECT_TRUE(remembered(field_export(30), "OTHER").is_null());
  std::string renamed = field_export(30);
  // The ten characters replaced are "Time Stamp", the first header. One renamed column is enough
  // for the mapping not to be offered.
  renamed.replace(0, 10, "Zeitstempel");
  EXPECT_TRUE(remembered(renamed, "FIELD-1").is_null());
  // The library's own two tables are untouched.
  SQLite::Database db(state->library_path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'import_mappings'")
                .getInt(), 1);
}

TEST_F(ImportRouteTest, SeveralFilesOfOneWellAreJoined) {
  // The second file starts where the first ends: one instant in both.
  std::string second = field_export(20);
  // Cuts out the data rows 0 to 8, from behind the second line end up to the time of row 9. Rows 9
  // to 19 remain, and the first file holds 0 to 9, so just row 9 is in both.
  second.erase(second.find('\n', second.find('\n') + 1) + 1, second.find(std::to_string(1700000000 + 60 * 9)) -
                                                                 second.find('\n', second.find('\n') + 1) - 1);
  Json files = Json::make_array();
  files.push(Json::from_string(field_export(10)));
  files.push(Json::from_string(second));
  // The import object is suggested from the first file alone and then applied to both. The empty
  // csv is only a placeholder, replaced by the array on the next line.
  Json body = parse_json(request_json("", suggested_import(field_export(10))));
  body.set("csv", files);
  const Response answer = post("/api/analyze", to_json_compact(body));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json got = parse_json(answer.body);
  const Json& warnings = *got.find("coverage")->find("warnings");
  ASSERT_FALSE(warnings.array.empty());
  EXPECT_EQ(warnings.array.back().text,
            "1 rows are at an instant an earlier file also holds; the later file's values are kept.");

  Json inspect = Json::make_object();
  inspect.set("csv", files);
  // Inspection takes an array of files as well as a single text.
  EXPECT_EQ(post("/api/inspect", to_json_compact(inspect)).status, 200);

  // Three rows are fewer than the required 8. The message counts files from 1, so index 1 in the
  // array is reported as file 2, and one short file refuses the whole request.
  files.array[1] = Json::from_string(field_export(3));
  body.set("csv", files);
  const Response failed = post("/api/analyze", to_json_compact(body));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "file 2: At least 8 time-ordered telemetry rows are required.");
}

}  // namespace
}  // namespace rvlt
