// Every exporter refuses a target it cannot write, with a message the user
// can read: the HTTP layer answers that message as it stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "report_fixture.h"
#include "reports/analysis_csv.h"
#include "reports/dashboard.h"
#include "reports/pdf_report.h"
#include "reports/word_report.h"

namespace rvlt {
namespace {

TEST(UnwritableTarget, EveryExporterRaisesAReadableError) {
  testing::ScratchDir dir;
  { std::ofstream(dir.file("plain-file")) << "x"; }
  std::filesystem::create_directories(dir.file("taken"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  const Case exporters[] = {
      {"analysis csv", [](const std::string& path) { export_analysis_csv(testing::tiny_result(), path); }},
      {"dashboard", [](const std::string& path) { create_dashboard(testing::tiny_result(), path); }},
      {"pdf", [](const std::string& path) { export_pdf_report(testing::tiny_result(), {}, {}, path); }},
      {"word", [](const std::string& path) { export_word_report(testing::tiny_result(), {}, {}, path); }},
  };
  // A directory where the file should go, and a file where a directory should.
  for (const std::string& target : {dir.file("taken"), dir.file("plain-file/out")}) {
    for (const Case& c : exporters) {
      try {
        c.write(target);
        ADD_FAILURE() << c.name << " wrote " << target;
      } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()), "") << c.name << " " << target;
      }
    }
  }
}

}  // namespace
}  // namespace rvlt
