#include "web_app/export_route.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "core/demo.h"
#include "core/errors.h"
#include "core/pipeline.h"
#include "reports/analysis_csv.h"
#include "tests/common/environment.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data directory for the library and its own TMPDIR,
// so that what the route leaves behind can be seen.
class ExportRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    root_ = fs::temp_directory_path() / ("rvlt-export-route-" + std::to_string(seed()));
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "tmp");
    old_tmpdir_ = testing::environment_value(testing::TEMPORARY_DIRECTORY_VARIABLE);
    testing::set_environment("RVLT_ESP_DATA_DIR", root_ / "data");
    testing::set_environment(testing::TEMPORARY_DIRECTORY_VARIABLE, root_ / "tmp");
    state_ = std::make_unique<AppState>();
  }
  void TearDown() override {
    state_.reset();
    testing::set_environment(testing::TEMPORARY_DIRECTORY_VARIABLE, old_tmpdir_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool temp_dir_empty() const { return fs::is_empty(root_ / "tmp"); }
  std::string error_of(std::string_view path) {
    try {
      export_download(*state_, path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  static const AnalysisResult& demo() {
    static const AnalysisResult result = analyze_history(generate_demo_history(240));
    return result;
  }

  fs::path root_;
  std::optional<fs::path> old_tmpdir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(ExportRoute, BeforeAnyAnalysisEveryKindAsksForOne) {
  for (const char* path : {"/api/export/pdf", "/api/export/xyz", "/api/export/"})
    EXPECT_EQ(error_of(path), "Run an analysis before exporting.") << path;
}

TEST_F(ExportRoute, UnknownKindsAreRefused) {
  state_->result = demo();
  for (const char* path : {"/api/export/xyz", "/api/export/", "/api/export/PDF", "/api/export/pdf/"})
    EXPECT_EQ(error_of(path), "Unknown export type.") << path;
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(ExportRoute, ServesEachKindNamedAfterTheResultsAsset) {
  state_->result = demo();
  state_->result->asset_name = "ESP-001";
  state_->asset.asset_name = "Renamed-Later";  // the download follows the result, not the current asset
  struct Case {
    const char* path;
    const char* type;
    const char* disposition;
    std::string_view magic;
  };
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
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Disposition");
    EXPECT_EQ(response.headers[0].second, c.disposition);
    EXPECT_EQ(response.body.substr(0, c.magic.size()), c.magic) << c.path;
    EXPECT_TRUE(temp_dir_empty()) << c.path;
  }
  EXPECT_EQ(export_download(*state_, "/api/export/csv").body, analysis_csv_text(*state_->result));
}

TEST_F(ExportRoute, AFailingExporterLeavesNoFileBehind) {
  AnalysisResult broken = demo();
  broken.series.items.erase(broken.series.items.begin());  // no risk series: the figure cannot be drawn
  state_->result = broken;
  for (const char* path : {"/api/export/pdf", "/api/export/word"}) {
    EXPECT_EQ(error_of(path), "The result has no 'risk' series.") << path;
    EXPECT_TRUE(temp_dir_empty()) << path;
  }
  EXPECT_TRUE(state_->lock.try_lock());  // released on the failure path too
  state_->lock.unlock();
}

TEST_F(ExportRoute, AMissingTemporaryDirectoryIsReported) {
  state_->result = demo();
  testing::set_environment(testing::TEMPORARY_DIRECTORY_VARIABLE, root_ / "gone");
  EXPECT_NE(error_of("/api/export/csv"), "no error");
}

#if defined(RVLT_NO_REPORTS)
// A build without Cairo and libzip refuses both reports with one message,
// leaves no temporary file behind, and still exports the CSV.
TEST_F(ExportRoute, ABuildWithoutReportsRefusesPdfAndWordOnly) {
  state_->result = demo();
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
