// The live assessment behind the watcher's hook, over a real library file:
// - a new minute of readings (one row of nine channels) on a well with five
//   years of one-minute history (2,628,000 stored rows): the time from the
//   hook to the status and the alarm list updated, against 20 ms;
// - 1,000 wells, each with a month of one-minute history (four channels),
//   each storing one new row and calling the hook: the CPU of a round (the
//   store's writes and the hooks), which at one row a minute a well must
//   stay under 5 % of a core (3 s a round), and the process's memory, under
//   1 GB;
// - one full assessment of a month of one-minute rows, which the schedule
//   runs once every 15 minutes of readings a well.
// The histories are written to the library once, before the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/policy_main.h"
#include "core/analysis/demo.h"
#include "core/io/timestamps.h"
#include "live/assessor.h"
#include "storage/asset_library.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

constexpr std::size_t kFiveYears = 2'628'000;
constexpr std::size_t kMonth = 43'200;
constexpr std::size_t kWells = 1'000;
constexpr std::size_t kChunk = 50'000;

const char* const WELL_CHANNELS[] = {"motor_current_a",     "motor_voltage_v",        "motor_temp_c",
                                     "intake_temp_c",       "intake_pressure_psi",    "discharge_pressure_psi",
                                     "vibration_g",         "frequency_hz",           "liquid_rate_bpd"};
const char* const FLEET_CHANNELS[] = {"motor_current_a", "motor_temp_c", "intake_pressure_psi", "liquid_rate_bpd"};

// The demo's readings at one row a minute.
TelemetryHistory minute_rows(std::size_t rows) {
  TelemetryHistory h = generate_demo_history(rows);
  const Instant start = h.timestamps.front();
  for (std::size_t i = 0; i < rows; ++i) h.timestamps[i] = start + std::chrono::minutes(static_cast<long long>(i));
  return h;
}

template <std::size_t N>
std::vector<LiveReading> readings(const TelemetryHistory& h, const std::string& well, const char* const (&channels)[N],
                                  std::size_t from, std::size_t to, Instant shift = {}) {
  std::vector<LiveReading> out;
  out.reserve((to - from) * N);
  for (std::size_t i = from; i < to; ++i)
    for (const char* c : channels) {
      const Series& values = *h.data.find(c);
      const double v = values[i % values.size()];
      out.push_back({well, c, h.timestamps[i % h.timestamps.size()] + (shift - Instant{}), std::isfinite(v) ? v : 0.0});
    }
  return out;
}

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

WatchConfig config_of(std::size_t wells, Instant baseline_start, Instant baseline_end) {
  WatchConfig config;
  for (std::size_t w = 0; w < wells; ++w) {
    WatchedWellConfig well;
    well.id = "W-" + std::to_string(w);
    well.baseline_start = baseline_start;
    well.baseline_end = baseline_end;
    config.wells.push_back(std::move(well));
  }
  return config;
}

// Five years of rows of one well, written once; the first month is the
// pinned baseline.
struct FiveYears {
  static constexpr std::size_t extra = 100'000;
  testing::TempDir dir;
  AssetLibrary library{dir / "assets.db"};
  LiveStore store{dir / "assets.db"};
  TelemetryHistory h = minute_rows(kFiveYears + extra);
  WatchConfig config = config_of(1, h.timestamps[0], h.timestamps[kMonth - 1]);
  std::size_t next = kFiveYears;
  FiveYears() {
    for (std::size_t at = 0; at < kFiveYears; at += kChunk)
      store.store(readings(h, "W-0", WELL_CHANNELS, at, std::min(at + kChunk, kFiveYears)));
  }
};

FiveYears& five_years() {
  static FiveYears well;
  return well;
}

AssessorOptions unscheduled() {
  AssessorOptions options;
  options.assessment_every = std::chrono::minutes(0);
  return options;
}

void BM_HookFiveYears(benchmark::State& state) {
  FiveYears& w = five_years();
  Assessor assessor(w.config, w.store, unscheduled());
  assessor.stored("W-0", {w.h.timestamps[w.next - 1]});  // starts on the stored rows
  for (auto _ : state) {
    w.store.store(readings(w.h, "W-0", WELL_CHANNELS, w.next, w.next + 1));
    const auto t0 = std::chrono::steady_clock::now();
    assessor.stored("W-0", {w.h.timestamps[w.next]});
    benchmark::DoNotOptimize(assessor.status("W-0"));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (++w.next == kFiveYears + FiveYears::extra) state.SkipWithError("out of rows");
  }
  state.counters["rows"] = static_cast<double>(w.store.figures("W-0", now_utc()).rows);
}
BENCHMARK(BM_HookFiveYears)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2000);

// A late row on the same well: the state rebuilt from every stored row.
void BM_LateRowFiveYears(benchmark::State& state) {
  FiveYears& w = five_years();
  Assessor assessor(w.config, w.store, unscheduled());
  assessor.stored("W-0", {w.h.timestamps[w.next - 1]});
  const std::size_t late = w.next - 100;
  for (auto _ : state) {
    w.store.store(readings(w.h, "W-0", WELL_CHANNELS, late, late + 1));
    const auto t0 = std::chrono::steady_clock::now();
    assessor.stored("W-0", {w.h.timestamps[late]});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_LateRowFiveYears)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A round: each of the wells stores one new row and calls the hook.
void BM_FleetRound(benchmark::State& state) {
  testing::TempDir dir;
  AssetLibrary library(dir / "assets.db");
  LiveStore store(dir / "assets.db");
  const TelemetryHistory h = minute_rows(kMonth + 2'000);
  for (std::size_t w = 0; w < kWells; ++w)
    store.store(readings(h, "W-" + std::to_string(w), FLEET_CHANNELS, 0, kMonth));
  const std::int64_t before = resident_bytes();
  const WatchConfig config = config_of(kWells, h.timestamps[0], h.timestamps[10'079]);  // the first week
  AssessorOptions options;
  options.assessment_every = std::chrono::minutes(0);
  Assessor assessor(config, store, options);
  for (std::size_t w = 0; w < kWells; ++w) assessor.stored("W-" + std::to_string(w), {h.timestamps[kMonth - 1]});
  std::size_t next = kMonth;
  for (auto _ : state) {
    for (std::size_t w = 0; w < kWells; ++w) {
      const std::string id = "W-" + std::to_string(w);
      store.store(readings(h, id, FLEET_CHANNELS, next, next + 1));
      assessor.stored(id, {h.timestamps[next]});
    }
    ++next;
  }
  state.counters["rss_MB"] = static_cast<double>(resident_bytes()) / 1e6;
  state.counters["assessor_MB"] = static_cast<double>(resident_bytes() - before) / 1e6;
}
BENCHMARK(BM_FleetRound)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The scheduled full assessment of one month of one-minute rows.
void BM_FullAssessmentMonth(benchmark::State& state) {
  testing::TempDir dir;
  AssetLibrary library(dir / "assets.db");
  LiveStore store(dir / "assets.db");
  const TelemetryHistory h = minute_rows(kMonth);
  store.store(readings(h, "W-0", WELL_CHANNELS, 0, kMonth));
  const WatchConfig config = config_of(1, h.timestamps[0], h.timestamps[10'079]);
  Assessor assessor(config, store, {});
  for (auto _ : state) benchmark::DoNotOptimize(assessor.assess("W-0"));
}
BENCHMARK(BM_FullAssessmentMonth)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace rvlt

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
