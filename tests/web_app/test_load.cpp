// The real program under a bounded, mixed load: several clients at once, each
// sending analyses, samples, page loads and bad requests; every answer is
// checked and the process must still be healthy afterwards.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <thread>

#include "core/demo.h"
#include "core/json.h"
#include "core/telemetry_csv.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace rvlt::testing;

// Runs the server once and lets eight threads send it 25 requests each, with the kind of request
// chosen from the client number and the loop index. The threads note their failures in their own
// lists, and the main thread reports them after joining. It then asks the server for two more
// answers and compares the rows in the database with the successful analyses counted on the way.
constexpr int CLIENTS = 8;
constexpr int REQUESTS_PER_CLIENT = 25;

TEST(Load, MixedRequestsFromConcurrentClientsAllGetTheirAnswer) {
  TempDir dir;
  Server server(dir.path());
  const std::string sample = history_csv_text(generate_demo_history(240));
  std::atomic<int> analyses{0};
  // One list per client, sized before a thread starts: each thread appends only to its own entry,
  // so no lock is needed.
  std::vector<std::vector<std::string>> problems(CLIENTS);

  auto client = [&](int id) {
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) problems[id].push_back(what);
    };
    for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
      // Adding the id shifts the cycle, so clients start on different kinds. In 25 requests each
      // kind comes up at least four times; client 1 analyses at i = 5, 11, 17 and 23.
      switch ((id + i) % 6) {
        case 0: {
          const HttpAnswer answer = server.post("/api/analyze", R"({"asset": {"asset_name": "LOAD-)" + std::to_string(id) + R"("}, "demo": true})");
          check(answer.status == 200 && answer.body.rfind("{\"result\": {\"asset_name\": \"LOAD-", 0) == 0,
                "analysis: " + answer.status_line);
          if (answer.status == 200) ++analyses;
          break;
        }
        case 1: {
          const HttpAnswer answer = server.get("/api/sample");
          check(answer.status == 200 && answer.body == sample, "sample: " + answer.status_line);
          break;
        }
        case 2: {
          const HttpAnswer answer = server.page();
          check(answer.status == 200 && answer.body.find(server.token()) != std::string::npos, "page: " + answer.status_line);
          break;
        }
        case 3: {
          const HttpAnswer answer = server.post("/api/analyze", "{not json");
          check(answer.status == 400 && !answer.body.empty(), "bad JSON: " + answer.status_line);
          break;
        }
        case 4: {
          const HttpAnswer answer = get(server.port(), "/api/sample", "wrong");
          check(answer.status == 403 && answer.body == "Forbidden", "bad token: " + answer.status_line);
          break;
        }
        default: {
          const HttpAnswer answer = http_exchange(server.port(), request_text("PUT", "/", server.token()));
          check(answer.status == 501, "PUT: " + answer.status_line);
          break;
        }
      }
    }
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < CLIENTS; ++id) threads.emplace_back(client, id);
  // The closures hold references to locals of this test, and the lists may be read only once their
  // writers have ended.
  for (auto& thread : threads) thread.join();

  for (int id = 0; id < CLIENTS; ++id)
    for (const std::string& problem : problems[id]) ADD_FAILURE() << "client " << id << ": " << problem;

  EXPECT_TRUE(server.program().running());
  EXPECT_EQ(server.get("/api/sample").status, 200);
  EXPECT_EQ(server.post("/api/sensitivity", R"({"steps": 3, "parameter": "motor_temp_c"})").status, 200);

  SQLite::Database db((dir.path() / "assets.db").string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assessments").getInt(), analyses.load());
  // Each client reuses one asset name for all its analyses, so repeats must not add assets.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assets").getInt(), CLIENTS);
}

}  // namespace
}  // namespace rvlt
