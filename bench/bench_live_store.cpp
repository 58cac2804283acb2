// The live store on this machine's disk, as the watcher uses it: batches of
// readings of realistic size (an export file's minutes of ten channels, an
// MQTT message's one instant) appended to a well's history, the same batch
// sent again (the upsert's conflict path), and a month of one-minute history
// read back for an assessment.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "storage/live_store.h"
#include "tests/common/temp_dir.h"

namespace {

using rvlt::Instant;
using rvlt::LiveReading;

constexpr const char* CHANNELS[] = {"motor_current_a",  "motor_voltage_v",   "motor_temp_c", "intake_pressure_psi",
                                    "discharge_pressure_psi", "intake_temp_c", "vibration_g",  "frequency_hz",
                                    "liquid_rate_bpd",   "Casing Gas"};
constexpr int CHANNEL_COUNT = 10;

const Instant T0 = Instant(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});

std::vector<LiveReading> batch(int first_minute, int minutes) {
  std::vector<LiveReading> readings;
  readings.reserve(static_cast<std::size_t>(minutes * CHANNEL_COUNT));
  for (int m = first_minute; m < first_minute + minutes; ++m)
    for (int c = 0; c < CHANNEL_COUNT; ++c)
      readings.push_back({"W-07", CHANNELS[c], T0 + std::chrono::minutes(m), 100.0 + m * 0.01 + c});
  return readings;
}

// Appends batches of `minutes` rows; items are readings.
void BM_AppendBatches(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  rvlt::testing::TempDir dir;
  rvlt::LiveStore store(dir / "assets.db");
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto readings = batch(next, minutes);
    next += minutes;
    state.ResumeTiming();
    if (!store.store(readings)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations() * minutes * CHANNEL_COUNT);
}
BENCHMARK(BM_AppendBatches)->Arg(1)->Arg(60)->Arg(1440)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same batch sent again: every row conflicts and is merged.
void BM_ResendBatch(benchmark::State& state) {
  rvlt::testing::TempDir dir;
  rvlt::LiveStore store(dir / "assets.db");
  const auto readings = batch(0, 1440);
  store.store(readings);
  for (auto _ : state)
    if (!store.store(readings)) state.SkipWithError("refused");
  state.SetItemsProcessed(state.iterations() * 1440 * CHANNEL_COUNT);
}
BENCHMARK(BM_ResendBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// A month of one-minute rows of one well (43,200 rows of ten channels) read
// back as a history, among two other wells' months.
void BM_ReadMonth(benchmark::State& state) {
  rvlt::testing::TempDir dir;
  rvlt::LiveStore store(dir / "assets.db");
  for (const char* well : {"W-01", "W-07", "W-12"})
    for (int day = 0; day < 30; ++day) {
      auto readings = batch(day * 1440, 1440);
      for (auto& r : readings) r.well = well;
      store.store(readings);
    }
  for (auto _ : state) {
    const rvlt::TelemetryHistory h = store.history("W-07");
    if (h.timestamps.size() != 30 * 1440) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations() * 30 * 1440);
}
BENCHMARK(BM_ReadMonth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Figures(benchmark::State& state) {
  rvlt::testing::TempDir dir;
  rvlt::LiveStore store(dir / "assets.db");
  for (int day = 0; day < 30; ++day) store.store(batch(day * 1440, 1440));
  for (auto _ : state) benchmark::DoNotOptimize(store.figures("W-07", T0 + std::chrono::days(29)));
}
BENCHMARK(BM_Figures)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
