// Load and resource bounds against the real program: several clients sending
// a mix of requests at once; an analysis during a long export; a flood of
// connections for which no thread can be started; and request heads that
// announce more than anyone should hold in memory.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/io/json.h"
#include "tests/support/harness.h"
#include "tests/support/real_program_test.h"

namespace rvlt::testing {
namespace {

std::string analysis_body(const std::string& asset_name, const std::string& csv) {
  Json body = Json::make_object();
  Json asset = Json::make_object();
  asset.set("asset_name", Json::from_string(asset_name));
  body.set("asset", std::move(asset));
  body.set("thresholds", Json::make_object());
  body.set("demo", Json::from_bool(csv.empty()));
  body.set("csv", Json::from_string(csv));
  return to_json_compact(body);
}

std::vector<std::string> stored_assessments(const fs::path& db) {
  SQLite::Database connection(db.string(), SQLite::OPEN_READONLY, 10000);
  SQLite::Statement rows(connection, "SELECT asset_name FROM assessments ORDER BY id");
  std::vector<std::string> names;
  while (rows.executeStep()) names.push_back(rows.getColumn(0).getString());
  return names;
}

using Load = RealProgramTest;
using ResourceBounds = RealProgramTest;

// Several clients at once, each going round the table of requests below from
// its own starting row: analyses of the demo and of CSV texts under its own
// asset names, sensitivity runs, every export kind, samples, page loads and
// requests that must fail. Every answer must be one a lone client could have
// had, and the library must hold exactly one assessment per successful
// analysis.
TEST_F(Load, MixedRequestsFromConcurrentClientsGetConsistentAnswers) {
  start();
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("LOAD-0", "")).status, 200);
  const std::string sample = program_->get("/api/sample").body;

  constexpr int CLIENTS = 6;
  constexpr int ROUNDS = 24;
  std::mutex lock;
  std::vector<std::string> failures;
  std::multiset<std::string> analysed = {"LOAD-0"};
  std::set<std::string> exported_names;

  struct Step {
    const char* what;
    // The problem with the answer of client `c` in round `r`, or "".
    std::function<std::string(int c, int r)> run;
  };
  const auto status_of = [](const HttpAnswer& answer) {
    return std::to_string(answer.status) + " " + answer.body.substr(0, 200);
  };
  const Step steps[] = {
      {"analysis",
       [&](int c, int r) -> std::string {
         const std::string name = "LOAD-" + std::to_string(c) + "-" + std::to_string(r);
         const int rows = 24 + 8 * c + r;
         const bool demo = (c + r) % 4 == 0;
         const HttpAnswer answer = program_->post("/api/analyze", analysis_body(name, demo ? "" : small_csv(rows)));
         if (answer.status != 200) return status_of(answer);
         const Json parsed = parse_json(answer.body);
         const Json& result = *parsed.find("result");
         if (result.find("asset_name")->text != name) return "answer names " + result.find("asset_name")->text;
         if (result.find("sample_count")->integer != (demo ? 720 : rows)) return "wrong sample count";
         // The preview and columns describe the history of the same request.
         const std::size_t columns = parsed.find("columns")->array.size();
         if (columns != (demo ? 12u : 3u)) return std::to_string(columns) + " columns";
         std::lock_guard hold(lock);
         analysed.insert(name);
         return "";
       }},
      {"sensitivity",
       [&](int, int) -> std::string {
         const HttpAnswer answer = program_->post("/api/sensitivity", R"({"steps": 3, "parameter": "motor_current_a"})");
         return answer.status == 200 && parse_json(answer.body).array.size() == 3 ? "" : status_of(answer);
       }},
      {"export",
       [&](int c, int r) -> std::string {
         const char* kinds[] = {"csv", "pdf", "word"};
         const HttpAnswer answer = program_->get(std::string("/api/export/") + kinds[(c + r) % 3]);
         const std::string disposition = answer.header("Content-Disposition").value_or("");
         const auto start = disposition.find("filename=\"");
         const auto end = disposition.find("-ESP-", start);
         if (answer.status != 200 || answer.body.empty() || start == std::string::npos || end == std::string::npos)
           return status_of(answer);
         std::lock_guard hold(lock);
         exported_names.insert(disposition.substr(start + 10, end - start - 10));
         return "";
       }},
      {"sample",
       [&](int, int) -> std::string {
         const HttpAnswer answer = program_->get("/api/sample");
         return answer.status == 200 && answer.body == sample ? "" : status_of(answer);
       }},
      {"page",
       [&](int, int) -> std::string {
         const HttpAnswer answer = program_->page();
         return answer.status == 200 && answer.body.find(program_->token()) != std::string::npos ? "" : status_of(answer);
       }},
      {"bad JSON",
       [&](int, int) -> std::string {
         const HttpAnswer answer = program_->post("/api/analyze", "{not json");
         return answer.status == 400 && !answer.body.empty() ? "" : status_of(answer);
       }},
      {"wrong token",
       [&](int, int) -> std::string {
         const HttpAnswer answer = get(program_->port(), "/api/sample", "wrong");
         return answer.status == 403 && answer.body == "Forbidden" ? "" : status_of(answer);
       }},
      {"PUT",
       [&](int, int) -> std::string {
         const HttpAnswer answer = http_exchange(program_->port(), request_text("PUT", "/", program_->token()));
         return answer.status == 501 ? "" : status_of(answer);
       }},
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < ROUNDS; ++r) {
        const Step& step = steps[(c + r) % std::size(steps)];
        std::string problem;
        try {
          problem = step.run(c, r);
        } catch (const std::exception& error) {
          // A program that died refuses every connection from then on: that
          // is reported below with its exit status, not as an abort here.
          problem = error.what();
        }
        if (problem.empty()) continue;
        std::lock_guard hold(lock);
        failures.push_back("client " + std::to_string(c) + " round " + std::to_string(r) + " " + step.what + ": " +
                           problem);
      }
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_TRUE(program_->alive()) << "the program ended with status " << program_->wait_exit(1s).value_or(-1) << ": "
                                 << program_->program().rest_of_stderr() << ::testing::PrintToString(failures);

  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  const std::vector<std::string> stored = stored_assessments(data_dir() / "assets.db");
  EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()), analysed);
  for (const std::string& name : exported_names) EXPECT_EQ(analysed.count(name), 1u) << name;
  EXPECT_TRUE(entries_of(tmp_dir()).empty()) << ::testing::PrintToString(entries_of(tmp_dir()));
  EXPECT_TRUE(program_->alive());
  EXPECT_EQ(program_->post("/api/sensitivity", R"({"steps": 3, "parameter": "motor_temp_c"})").status, 200);
}

// A telemetry CSV of `rows` rows a minute apart, long enough that drawing its
// PDF report takes far longer than a small analysis.
std::string long_csv(int rows) {
  std::string text = "timestamp,motor_current_a,motor_temp_c,vibration_g,intake_pressure_psi\n";
  text.reserve(static_cast<std::size_t>(rows) * 48);
  const std::time_t start = 1767225600;  // 2026-01-01T00:00:00Z
  for (int i = 0; i < rows; ++i) {
    const std::time_t at = start + std::time_t{60} * i;
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char line[128];
    const std::size_t n = std::strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::snprintf(line + n, sizeof line - n, ",%.1f,%.1f,%.3f,%d\n", 80.0 + i % 7, 100.0 + i % 5, 0.1 + 0.01 * (i % 3),
                  900 + i % 11);
    text += line;
  }
  return text;
}

// The report of a long result draws for a long time (about a minute); an
// analysis that comes in meanwhile is answered while the drawing goes on.
TEST_F(Load, AnAnalysisCompletesWhileALongPdfExportIsDrawing) {
  start();
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("LONG", long_csv(200000))).status, 200);

  std::atomic<bool> answered{false};
  std::thread exporting([&] {
    program_->get("/api/export/pdf");
    answered = true;
  });
  // The report's temporary file exists from before the drawing starts until
  // its bytes have been read.
  const auto drawing = [&] {
    for (const std::string& name : entries_of(tmp_dir()))
      if (name.ends_with(".pdf")) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + 600s;
  while (!drawing() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(drawing()) << "the export never started";

  const auto asked = std::chrono::steady_clock::now();
  const HttpAnswer analysis = program_->post("/api/analyze", analysis_body("DURING", ""));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  const bool still_drawing = drawing() && !answered;
  EXPECT_EQ(analysis.status, 200) << analysis.body;
  EXPECT_EQ(parse_json(analysis.body).find("result")->find("asset_name")->text, "DURING");
  EXPECT_TRUE(still_drawing) << "the analysis took " << latency.count() << " ms, until the export was done";
  RecordProperty("analysis_during_export_ms", static_cast<int>(latency.count()));

  // The rest of the drawing proves nothing more; ending the program ends it.
  program_->stop();
  exporting.join();
}

// With the address space capped, the server soon cannot start a thread for a
// new connection: that connection is closed at once, and serving goes on
// once threads can be started again.
TEST_F(ResourceBounds, AConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  start();
  ASSERT_EQ(program_->get("/api/sample").status, 200);
  const long vm_kb = program_->status_value("VmSize");
  // The sanitizers reserve terabytes of shadow memory; a cap cannot be placed there.
  if (vm_kb > (64L << 20)) GTEST_SKIP() << "address space too large to cap under a sanitizer";

  const rlim_t cap = (static_cast<rlim_t>(vm_kb) << 10) + (48u << 20);  // room for a few 8 MB stacks
  rlimit capped{cap, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_AS, &capped, nullptr), 0);

  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Socket>(program_->port()));
  int refused = 0;
  for (auto& connection : idle) {
    // A connection without a thread ends at once, with no answer; one with a
    // thread waits for its request head.
    const std::string got = connection->read_to_end(2s);
    if (connection->closed_by_peer() && got.empty()) ++refused;
  }
  EXPECT_GT(refused, 0) << "the cap never stopped a thread from starting";
  EXPECT_TRUE(program_->alive());

  idle.clear();
  rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_AS, &lifted, nullptr), 0);
  const HttpAnswer after = program_->get("/api/sample");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(program_->alive());
}

// A flood of connections beyond the open-file limit: accepting fails for a
// while, and every client is served once the flood has gone.
TEST_F(ResourceBounds, AFloodBeyondTheOpenFileLimitNeverEndsTheServer) {
  Limits limits;
  limits.open_files = 64;
  start(limits);
  {
    std::vector<std::unique_ptr<Socket>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Socket>(program_->port(), false));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program_->alive());
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(program_->get("/api/sample").status, 200) << i;
  EXPECT_EQ(program_->post("/api/analyze", analysis_body("AFTER-FLOOD", "")).status, 200);
  EXPECT_TRUE(program_->alive());
}

// Memory follows the bytes that arrive, never the length a head announces.
TEST_F(ResourceBounds, AnnouncedSizesNeverGrowMemory) {
  start();
  ASSERT_EQ(program_->get("/api/sample").status, 200);
  const long rss_before_kb = program_->status_value("VmRSS");

  // Above the body limit: refused before a byte of it is read.
  const std::string post_head = "POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + program_->token() + "\r\nContent-Length: ";
  const HttpAnswer too_large = program_->request(post_head + "99999999999999999999999\r\n\r\n{}");
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, "The request body is too large.");

  // At the body limit (256 MiB announced) with one MiB sent: the server holds
  // what came, not what was announced.
  Socket big(program_->port());
  ASSERT_TRUE(big.send_all(post_head + std::to_string(std::size_t{256} << 20) + "\r\n\r\n"));
  ASSERT_TRUE(big.send_all(std::string(std::size_t{1} << 20, ' ')));
  std::this_thread::sleep_for(500ms);
  const long rss_during_kb = program_->status_value("VmRSS");
  EXPECT_LT(rss_during_kb - rss_before_kb, 32 * 1024) << "kB grown while 1 MiB of 256 MiB arrived";

  // A head beyond its limit is refused without being held either.
  const HttpAnswer huge_head = program_->request("GET /api/sample HTTP/1.0\r\nX-Padding: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge_head.status, 431);
  EXPECT_LT(program_->status_value("VmRSS") - rss_before_kb, 32 * 1024);

  big.abort();
  EXPECT_EQ(program_->get("/api/sample").status, 200);
  EXPECT_TRUE(program_->alive());
}

}  // namespace
}  // namespace rvlt::testing
