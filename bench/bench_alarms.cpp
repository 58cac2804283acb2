// Costs of the alarm episodes beside the analysis they follow: one analysis
// of a long demo-like history, with its episodes (what a user waits for) and
// without them; the goal is that the episodes add at most 10 % to the
// analysis of five years of a row a minute. Then the episodes from an
// analysis's series alone, and the episodes with a pinned baseline, which
// fit an anomaly model and screens of their own and so cost about another
// analysis. The real time is what a caller waits for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "bench/policy_main.h"
#include "core/analysis/alarms.h"
#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/analysis/pipeline_for_tests.h"

namespace rvlt {
namespace {

void BM_AnalyzeHistory(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(analyze_history(history));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AnalyzeHistoryWithoutAlarms(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(testing::analyze_history_without_alarms(history));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AlarmEpisodesOfAnalysis(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(static_cast<std::size_t>(state.range(0)));
  const AnalysisResult analysis = analyze_history(history);
  for (auto _ : state) benchmark::DoNotOptimize(detect_alarms(history, analysis));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["episodes"] = static_cast<double>(analysis.alarms.size());
}

void BM_AlarmEpisodesPinned(benchmark::State& state) {
  const TelemetryHistory history = generate_demo_history(static_cast<std::size_t>(state.range(0)));
  AlarmBaseline baseline;
  baseline.pinned = std::make_pair(history.timestamps.front(), history.timestamps[history.timestamps.size() / 4]);
  for (auto _ : state) benchmark::DoNotOptimize(detect_alarms(history, baseline));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The least of repeated runs, beside the mean and median: on a machine that
// other work shares, the run least disturbed says most about the code.
double least(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

// Five years of hourly rows, and five years of a row a minute. Compare with
// and without alarms from the same invocation, their runs interleaved
// (--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true).
BENCHMARK(BM_AnalyzeHistory)->Arg(43'800)->Arg(2'628'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->ComputeStatistics("min", least);
BENCHMARK(BM_AnalyzeHistoryWithoutAlarms)->Arg(43'800)->Arg(2'628'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->ComputeStatistics("min", least);
BENCHMARK(BM_AlarmEpisodesOfAnalysis)->Arg(43'800)->Arg(2'628'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_AlarmEpisodesPinned)->Arg(43'800)->Arg(2'628'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace rvlt

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
