// Costs of the analytics engine: one analysis of the 720-row demo, analyses
// of long demo-like histories (to see that the cost grows linearly), and a
// 30-scenario sensitivity run. Peak memory is reported as the process's
// maximum resident set, so the row-count benchmark runs in ascending order
// and its last entry shows the peak of the largest history. The process takes
// memory as the serving program does, whose requests run these analyses.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstddef>
#include <vector>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/analysis/sensitivity.h"
#include "bench/policy_main.h"

namespace rvlt {
namespace {

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_AnalyzeDemo(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(720);
  for (auto _ : state) benchmark::DoNotOptimize(analyze_history(history));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_AnalyzeDemo)->Unit(benchmark::kMillisecond);

void BM_AnalyzeRows(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(analyze_history(history));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
// Long histories are analysed on both cores: the CPU column counts every
// thread of the process, and the real time is what a caller waits for.
BENCHMARK(BM_AnalyzeRows)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Sensitivity30(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(720);
  std::vector<double> multipliers;
  for (int k = 0; k < 30; ++k) multipliers.push_back(0.5 + k / 29.0);
  for (auto _ : state)
    benchmark::DoNotOptimize(sensitivity_run(history, {}, {}, "gas_volume_fraction_pct", multipliers));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Sensitivity30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rvlt

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
