// Requests per second of the local API over real loopback sockets: the full
// path of POST /api/analyze with the demo (transport, state, pipeline, two
// SQLite writes, the answer JSON), and GET /api/sample for the transport alone.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/loopback_server.h"

namespace {

using rvlt::bench::LoopbackServer;
using rvlt::bench::request_text;
using rvlt::bench::round_trip;

// One server for the whole run.
LoopbackServer& server() {
  static LoopbackServer instance("server");
  return instance;
}

void BM_AnalyzeDemo(benchmark::State& bench) {
  LoopbackServer& s = server();
  const std::string text = request_text("POST", "/api/analyze", s.token(), R"({"demo": true})");
  for (auto _ : bench) benchmark::DoNotOptimize(round_trip(s.port(), text));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_AnalyzeDemo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sample(benchmark::State& bench) {
  LoopbackServer& s = server();
  const std::string text = request_text("GET", "/api/sample", s.token());
  for (auto _ : bench) benchmark::DoNotOptimize(round_trip(s.port(), text));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
