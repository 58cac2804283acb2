// The export downloads through the real program on a loopback socket, with
// faults put in the exporter's way from outside (inotify: Linux only).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/real_program_test.h"

namespace rvlt {
namespace {

using namespace rvlt::testing;

// The same downloads through the real program: the transport carries the
// headers and bytes the route gives, and a failure midway answers 400.
class ExportOverSocket : public RealProgramTest {
 protected:
  ExportOverSocket() { start(); }
};

TEST_F(ExportOverSocket, DownloadsTheThreeFilesAndLeavesNothingBehind) {
  const HttpAnswer early = program_->get("/api/export/pdf");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "Run an analysis before exporting.");

  const std::string body = R"({"demo": true, "asset": {"asset_name": "<b>x</b> & \"q\" \u00fc"}})";
  ASSERT_EQ(program_->post("/api/analyze", body).status, 200);
  const std::string name = "<b>x</b> & _q_ _";
  const std::string encoded = "%3Cb%3Ex%3C%2Fb%3E%20&%20%22q%22%20%C3%BC";
  struct Case {
    const char* target;
    const char* type;
    const char* tail;
    std::string_view magic;
  };
  const Case cases[] = {
      {"/api/export/pdf", "application/pdf", "-ESP-Health-Report.pdf", "%PDF-"},
      {"/api/export/word", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "-ESP-Health-Report.docx", "PK\x03\x04"},
      {"/api/export/csv", "text/csv", "-ESP-Analysis.csv", "timestamp,risk,anomaly,"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = program_->get(c.target);
    EXPECT_EQ(answer.status, 200) << c.target << " " << answer.body.substr(0, 200);
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("Content-Disposition"),
              "attachment; filename=\"" + name + c.tail + "\"; filename*=UTF-8''" + encoded + c.tail);
    EXPECT_EQ(answer.body.substr(0, c.magic.size()), c.magic) << c.target;
    EXPECT_TRUE(entries_of(tmp_dir()).empty()) << c.target;
  }
  const HttpAnswer csv = program_->get("/api/export/csv");
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 721);
}

TEST_F(ExportOverSocket, AFailedExportAnswers400AndRemovesItsFiles) {
  ASSERT_EQ(program_->post("/api/analyze", R"({"demo": true})").status, 200);
  // As soon as the report's temporary file appears, a directory takes the
  // name its dashboard figure is about to be written under, so the exporter
  // fails part-way through.
  const fs::path tmp = tmp_dir();
  const int watch = inotify_init1(0);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_CREATE), 0);
  std::thread saboteur([&] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len ? event->name : "";
        if (name.ends_with(".pdf")) {
          fs::create_directory(tmp / (name.substr(0, name.size() - 4) + "-dashboard.png"));
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  const HttpAnswer answer = program_->get("/api/export/pdf");
  saboteur.join();
  close(watch);
  EXPECT_EQ(answer.status, 400);
  EXPECT_FALSE(answer.body.empty());
  EXPECT_TRUE(entries_of(tmp).empty());
  // The server keeps serving exports afterwards.
  EXPECT_EQ(program_->get("/api/export/csv").status, 200);
}

}  // namespace
}  // namespace rvlt
