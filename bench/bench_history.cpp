// The History page's listing over real loopback sockets, the whole path a user
// waits for: transport, gate, SQLite query, answer text. The library holds
// 10,000 assessments of one asset and 2,000 of another, each with a real
// stored result (a 60-row analysis, so the table carries realistic payloads
// without filling the disk), and the listing asks for all 10,000 of the first.
// The "index:0" runs drop the library's listing indexes, as a database
// without them would be, for comparison.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <string>

#include "bench/loopback_server.h"
#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/io/records_json.h"

namespace {

constexpr int ROWS_OF_ASSET = 10000;
constexpr int ROWS_OF_OTHER = 2000;

using rvlt::bench::LoopbackServer;
using rvlt::bench::request_text;
using rvlt::bench::round_trip;

// One transaction for all rows: the library's own save commits each one,
// which would make the set-up take minutes.
void fill(const std::string& library) {
  rvlt::AnalysisResult result = rvlt::analyze_history(rvlt::generate_demo_history(60));
  SQLite::Database db(library, SQLite::OPEN_READWRITE);
  SQLite::Transaction transaction(db);
  SQLite::Statement insert(db,
                           "INSERT INTO assessments (asset_name, generated_at, status, risk, result_json) "
                           "VALUES (?, ?, ?, ?, ?)");
  for (int i = 0; i < ROWS_OF_ASSET + ROWS_OF_OTHER; ++i) {
    // The other asset's rows are spread among the first one's.
    result.asset_name = i % 6 == 5 ? "ESP-002" : "ESP-001";
    insert.bind(1, result.asset_name);
    insert.bind(2, result.generated_at);
    insert.bind(3, result.status);
    insert.bind(4, result.latest_risk);
    insert.bind(5, rvlt::to_json_compact(rvlt::to_dict(result)));
    insert.exec();
    insert.reset();
  }
  db.exec("INSERT INTO assets (asset_name, asset_json, thresholds_json) VALUES ('ESP-001', '{}', '{}'), "
          "('ESP-002', '{}', '{}')");
  transaction.commit();
}

void set_index(const std::string& library, bool present) {
  SQLite::Database db(library, SQLite::OPEN_READWRITE);
  if (present) {
    rvlt::AssetLibrary reopened(library);  // creates what is missing
  } else {
    db.exec("DROP INDEX IF EXISTS assessments_by_asset");
    db.exec("DROP INDEX IF EXISTS assessments_listing");
  }
}

LoopbackServer& server() {
  static LoopbackServer instance("history", [](rvlt::AppState& state) { fill(state.library_path()); });
  return instance;
}

void run(benchmark::State& bench, const char* target, bool index) {
  LoopbackServer& s = server();
  const std::string library = s.state().library_path();
  set_index(library, index);
  const std::string text = request_text("GET", target, s.token());
  std::size_t bytes = 0;
  for (auto _ : bench) bytes = round_trip(s.port(), text);
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
  set_index(library, true);
}

void BM_ListAssetAssessments(benchmark::State& bench) {
  run(bench, "/api/assessments?asset=ESP-001&limit=10000", bench.range(0) != 0);
}
BENCHMARK(BM_ListAssetAssessments)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAllAssessments(benchmark::State& bench) {
  run(bench, "/api/assessments?limit=10000", bench.range(0) != 0);
}
BENCHMARK(BM_ListAllAssessments)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAssets(benchmark::State& bench) { run(bench, "/api/assets", bench.range(0) != 0); }
BENCHMARK(BM_ListAssets)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
