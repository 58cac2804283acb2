/*
 * Calls export_download directly on an in-process AppState and checks either the text of the
 * exception it throws or the status, headers and body of the Response it returns. Tests put a
 * finished analysis into the state through restore_session, so no server or analysis request is
 * involved. The fixture points the temporary directory at a folder of its own, which lets a test
 * see whether an export left something there. A separate table checks how content_disposition
 * escapes awkward names.
 */
#include "web_app/export_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/analysis/pipeline.h"
#include "reports/analysis_csv.h"
#include "tests/support/harness.h"
#include "web_app/app_state_for_tests.h"

namespace rvlt {
namespace {

using namespace rvlt::testing;

// Each test gets its own data directory for the library and its own TMPDIR,
// so that what the route leaves behind can be seen.
class ExportRoute : public ::testing::Test {
 protected:
  ExportRoute() {
    fs::create_directories(root_.path() / "data");
    fs::create_directories(root_.path() / "tmp");
  }
  bool temp_dir_empty() const { return fs::is_empty(root_.path() / "tmp"); }
  // A successful export yields "no error", so comparing with an expected message also fails when
  // nothing was thrown.
  std::string error_of(std::string_view path) {
    try {
      export_download(*state_, path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  static const AnalysisResult& demo() {
    // Computed on the first call and shared by later tests in the same process; tests that need a
    // variation change their own copy.
    static const AnalysisResult result = analyze_history(generate_demo_history(240));
    return result;
  }

  // Starts from a snapshot so that only the result changes and the rest of the session is put back
  // as it was.
  void set_result(AnalysisResult result) {
    SessionSnapshot session = state_->snapshot();
    session.result = std::make_shared<const AnalysisResult>(std::move(result));
    testing::restore_session(*state_, std::move(session));
  }

  // Declaration order matters: root_ must exist before the two variables take paths from it, and
  // both must be set before AppState is constructed. Destruction runs the other way, so the state
  // goes first and the directory last.
  TempDir root_;
  ScopedEnv data_dir_{"RVLT_ESP_DATA_DIR", (root_.path() / "data").string()};
  ScopedEnv tmp_dir_{TEMPORARY_DIRECTORY_VARIABLE, (root_.path() / "tmp").string()};
  std::unique_ptr<AppState> state_ = std::make_unique<AppState>();
};

TEST_F(ExportRoute, BeforeAnyAnalysisEveryKindAsksForOne) {
  // The unknown kinds get the same message as pdf, which pins the order of checks: a missing
  // result is reported before the kind is looked at.
  for (const char* path : {"/api/export/pdf", "/api/export/xyz", "/api/export/"})
    EXPECT_EQ(error_of(path), "Run an analysis before exporting.") << path;
}

TEST_F(ExportRoute, UnknownKindsAreRefused) {
  set_result(demo());
  // Kinds are case-sensitive, and a trailing slash after a valid kind is not ignored.
  for (const char* path : {"/api/export/xyz", "/api/export/", "/api/export/PDF", "/api/export/pdf/"})
    EXPECT_EQ(error_of(path), "Unknown export type.") << path;
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(ExportRoute, ServesEachKindNamedAfterTheResultsAsset) {
  AnalysisResult result = demo();
  result.asset_name = "ESP-001";
  SessionSnapshot session = state_->snapshot();
  session.result = std::make_shared<const AnalysisResult>(std::move(result));
  session.asset.asset_name = "Renamed-Later";  // the download follows the result, not the current asset
  testing::restore_session(*state_, std::move(session));
  struct Case {
    const char* path;
    const char* type;
    const char* disposition;
    std::string_view magic;
  };
  // The a/pdf row shows that an extra segment before the kind is accepted. A .docx is a zip
  // archive, hence the PK signature.
  const Case cases[] = {
      {"/api/export/pdf", "application/pdf", "attachment; filename=\"ESP-001-ESP-Health-Report.pdf\"", "%PDF-"},
      {"/api/export/a/pdf", "application/pdf", "attachment; filename=\"ESP-001-ESP-Health-Report.pdf\"", "%PDF-"},
      {"/api/export/word", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "attachment; filename=\"ESP-001-ESP-Health-Report.docx\"", "PK\x03\x04"},
      {"/api/export/csv", "text/csv", "attachment; filename=\"ESP-001-ESP-Analysis.csv\"", "timestamp,risk,"},
  };
  for (const Case& c : cases) {
    const Response response = export_download(*state_, c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.content_type, c.type) << c.path;
    // Must be an ASSERT, because the next lines index headers[0] and an empty list would be read
    // out of bounds.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Disposition");
    EXPECT_EQ(response.headers[0].second, c.disposition);
    EXPECT_EQ(response.body.substr(0, c.magic.size()), c.magic) << c.path;
    EXPECT_TRUE(temp_dir_empty()) << c.path;
  }
  // Beyond the prefix checked above, the whole CSV body must equal the text built straight from
  // the stored result.
  EXPECT_EQ(export_download(*state_, "/api/export/csv").body, analysis_csv_text(*state_->snapshot().result));
}

TEST_F(ExportRoute, AFailingExporterLeavesNoFileBehind) {
  AnalysisResult broken = demo();
  broken.series.items.erase(broken.series.items.begin());  // no risk series: the figure cannot be drawn
  set_result(broken);
  for (const char* path : {"/api/export/pdf", "/api/export/word"}) {
    EXPECT_EQ(error_of(path), "The result has no 'risk' series.") << path;
    EXPECT_TRUE(temp_dir_empty()) << path;
  }
}

TEST_F(ExportRoute, AMissingTemporaryDirectoryIsReported) {
  set_result(demo());
  // Overrides the fixture's variable for this test with a path that is never created.
  ScopedEnv gone(TEMPORARY_DIRECTORY_VARIABLE, (root_.path() / "gone").string());
  // The CSV export needs the temporary directory too. Only the fact of an error is checked, not
  // its wording.
  EXPECT_NE(error_of("/api/export/csv"), "no error");
}

#if defined(RVLT_NO_REPORTS)
// A build without Cairo and libzip refuses both reports with one message,
// leaves no temporary file behind, and still exports the CSV.
TEST_F(ExportRoute, ABuildWithoutReportsRefusesPdfAndWordOnly) {
  set_result(demo());
  for (const char* path : {"/api/export/pdf", "/api/export/word"}) {
    EXPECT_EQ(error_of(path), "PDF and Word reports are not available in this build.") << path;
    EXPECT_TRUE(temp_dir_empty()) << path;
  }
  EXPECT_EQ(export_download(*state_, "/api/export/csv").status, 200);
}
#endif

TEST(ContentDisposition, StaysOneWellFormedHeaderLineForAnyName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ESP-001-ESP-Analysis.csv", "attachment; filename=\"ESP-001-ESP-Analysis.csv\""},
      {"a\"b\\c.pdf", "attachment; filename=\"a_b_c.pdf\"; filename*=UTF-8''a%22b%5Cc.pdf"},
      {"line\r\nbreak.pdf", "attachment; filename=\"line__break.pdf\"; filename*=UTF-8''line%0D%0Abreak.pdf"},
      {"Br\u00fccke \u2192 1.pdf", "attachment; filename=\"Br_cke _ 1.pdf\"; filename*=UTF-8''Br%C3%BCcke%20%E2%86%92%201.pdf"},
      {"<b>x</b> & q.csv", "attachment; filename=\"<b>x</b> & q.csv\""},
  };
  for (auto [name, want] : cases) EXPECT_EQ(content_disposition(name), want) << name;
}

}  // namespace
}  // namespace rvlt
