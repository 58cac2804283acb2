// The live monitor on a well with five years of one-minute history
// (2,628,000 rows): what one more minute of readings costs, as one row at
// one-minute sampling and as 60 rows at 1 Hz, against a budget of 20 ms;
// what starting the monitor on the whole history costs; and the bytes of a
// state after a month of one-minute rows (and after the five years), which
// a thousand watched wells multiply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "bench/policy_main.h"
#include "core/analysis/demo.h"
#include "core/analysis/monitor.h"
#include "tests/support/history_rows.h"

namespace rvlt {
namespace {

using testing::rows_of;

constexpr std::size_t kFiveYears = 2'628'000;
constexpr std::size_t kMonth = 43'200;
constexpr std::size_t kStreamRows = 60 * 2'000;

// Demo readings at one row a minute: the history, then the rows that follow.
struct Well {
  TelemetryHistory history;
  TelemetryHistory stream;
  AlarmBaseline baseline;
};

const Well& well() {
  static const Well w = [] {
    Well out;
    TelemetryHistory all = generate_demo_history(kFiveYears + kStreamRows);
    const Instant start = all.timestamps.front();
    for (std::size_t i = 0; i < all.timestamps.size(); ++i)
      all.timestamps[i] = start + std::chrono::minutes(static_cast<long long>(i));
    out.stream = rows_of(all, kFiveYears, kFiveYears + kStreamRows);
    all.timestamps.resize(kFiveYears);
    for (auto& [name, values] : all.data) values.resize(kFiveYears);
    out.history = std::move(all);
    // The first month is the healthy baseline.
    out.baseline.pinned = std::make_pair(start, start + std::chrono::minutes(kMonth - 1));
    return out;
  }();
  return w;
}

// The new rows, `rows` a call, `step` apart, after the history.
std::vector<TelemetryHistory> chunks(std::size_t rows, std::chrono::seconds step, std::size_t count) {
  const Well& w = well();
  std::vector<TelemetryHistory> out;
  const Instant last = w.history.timestamps.back();
  for (std::size_t c = 0; c < count; ++c) {
    TelemetryHistory chunk = rows_of(w.stream, c * rows, (c + 1) * rows);
    for (std::size_t r = 0; r < rows; ++r)
      chunk.timestamps[r] = last + step * static_cast<long long>(c * rows + r + 1);
    out.push_back(std::move(chunk));
  }
  return out;
}

void extend(benchmark::State& state, std::size_t rows, std::chrono::seconds step) {
  const Well& w = well();
  MonitorState monitor = start_monitor(w.history, w.baseline);
  const std::vector<TelemetryHistory> calls = chunks(rows, step, kStreamRows / rows);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(extend_monitor(monitor, calls[next++ % calls.size()]));
    if (next == calls.size()) {
      // Past the rows made ready: start again from the history, untimed.
      state.PauseTiming();
      monitor = start_monitor(w.history, w.baseline);
      next = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(rows));
  state.counters["state_bytes"] = static_cast<double>(monitor_state_bytes(monitor));
}

// A new minute: one row at one-minute sampling.
void BM_ExtendOneMinuteRow(benchmark::State& state) { extend(state, 1, std::chrono::seconds(60)); }
// A new minute: 60 rows at 1 Hz.
void BM_ExtendSixtyRowsAt1Hz(benchmark::State& state) { extend(state, 60, std::chrono::seconds(1)); }

void BM_StartMonitor(benchmark::State& state) {
  const Well& w = well();
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const TelemetryHistory history = rows == kFiveYears ? w.history : rows_of(w.history, 0, rows);
  std::size_t bytes = 0;
  for (auto _ : state) {
    MonitorState monitor = start_monitor(history, w.baseline);
    bytes = monitor_state_bytes(monitor);
    benchmark::DoNotOptimize(monitor);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["state_bytes"] = static_cast<double>(bytes);
  state.counters["wells_1000_MB"] = static_cast<double>(bytes) * 1000.0 / 1e6;
}

BENCHMARK(BM_ExtendOneMinuteRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtendSixtyRowsAt1Hz)->Unit(benchmark::kMillisecond)->UseRealTime();
// A month of one-minute rows, and the five years.
BENCHMARK(BM_StartMonitor)->Arg(kMonth)->Arg(kFiveYears)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rvlt

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
