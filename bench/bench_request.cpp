// What a user waits for: POST /api/analyze through the real program on a
// loopback port, from the first byte of {"csv": text} sent to the last byte of
// the answer read, at 720, 200,000 and 1,000,000 rows of a telemetry export
// with 5 to 7 significant digits per value (the "full" variants carry every
// digit of the doubles, which makes the text about twice as long). Each size
// gets a program of its own, so that its peak resident memory (VmHWM) is the
// peak of that size alone. The two SQLite commits, the floor of a small
// request, are timed apart in-process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/demo.h"
#include "core/json.h"
#include "core/pipeline.h"
#include "core/timestamps.h"
#include "storage/asset_library.h"
#include "core/telemetry_csv.h"

#include "tests/support/harness.h"

namespace {

using rvlt::testing::Server;
using rvlt::testing::TempDir;

// The demo's channels written as a field export would be: 6 significant
// digits, ISO instants.
std::string short_csv(std::size_t rows) {
  const rvlt::TelemetryHistory history = rvlt::generate_demo_history(rows);
  std::string text = "timestamp";
  for (const auto& [name, values] : history.data) text += "," + name;
  text += "\r\n";
  text.reserve(rows * (26 + 10 * history.data.size()));
  char cell[40];
  for (std::size_t i = 0; i < rows; ++i) {
    text += rvlt::iso_text(history.timestamps[i]);
    for (const auto& [name, values] : history.data) {
      const int n = std::snprintf(cell, sizeof cell, ",%.6g", values[i]);
      text.append(cell, static_cast<std::size_t>(n));
    }
    text += "\r\n";
  }
  return text;
}

std::string full_csv(std::size_t rows) { return rvlt::history_csv_text(rvlt::generate_demo_history(rows)); }

// The client's side: send everything, count what comes back.
std::size_t post_and_drain(int port, const std::string& request) {
  rvlt::testing::Socket connection(port);
  connection.send_all(request);
  std::size_t received = 0;
  for (;;) {
    const std::string chunk = connection.read_to_end(std::chrono::seconds(300), std::size_t{1} << 20);
    if (chunk.empty()) break;
    received += chunk.size();
  }
  return received;
}

void run_request(benchmark::State& bench, const std::string& csv) {
  TempDir data;
  TempDir tmp;
  Server program(data.path(), tmp.path());
  if (!program.started()) {
    bench.SkipWithError("the program did not start");
    return;
  }
  const std::string body = "{\"csv\": " + rvlt::json_quote(csv) + "}";
  const std::string request = program.post_text("/api/analyze", body);
  std::size_t answer = 0;
  for (auto _ : bench) answer = post_and_drain(program.port(), request);
  bench.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
  bench.counters["answer_mb"] = static_cast<double>(answer) / 1e6;
  bench.counters["peak_rss_mb"] = static_cast<double>(program.status_value("VmHWM")) / 1024.0;
}

void BM_AnalyzeCsv(benchmark::State& bench) { run_request(bench, short_csv(static_cast<std::size_t>(bench.range(0)))); }
BENCHMARK(BM_AnalyzeCsv)->Arg(720)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeCsvFullDigits(benchmark::State& bench) {
  run_request(bench, full_csv(static_cast<std::size_t>(bench.range(0))));
}
BENCHMARK(BM_AnalyzeCsvFullDigits)->Arg(720)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two commits of every analysis, on a library of their own.
void BM_SaveAssetAndAssessment720(benchmark::State& bench) {
  TempDir dir;
  const rvlt::AssetLibrary library((dir.path() / "assets.db").string());
  const rvlt::AnalysisResult result = rvlt::analyze_history(rvlt::generate_demo_history(720));
  for (auto _ : bench) {
    library.save_asset({}, {});
    benchmark::DoNotOptimize(library.save_assessment(result));
  }
}
BENCHMARK(BM_SaveAssetAndAssessment720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
