// Costs of the batch commands over the whole path a user waits for, files on
// disk to the finished table: screening a fleet of 1,000 wells of 720 hourly
// rows and one of 500 wells of a year at 15 minutes (17.5 million rows), and
// backtesting one 90-day well sampled every minute (129,600 rows), one year
// of one well at one minute (525,600 rows) and at 15 minutes (35,040 rows),
// replayed daily. Each runs on one thread and on every core, so that the
// figures show what the thread pool buys (the large ones on every core only).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/analysis/demo.h"
#include "core/io/records_json.h"
#include "core/io/telemetry_csv.h"
#include "fleet/backtest.h"
#include "fleet/screen.h"

namespace rvlt::fleet {
namespace {

namespace fs = std::filesystem;

// One scratch directory for the whole run, removed at exit.
const fs::path& scratch() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "rvlt-bench-fleet-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  // Registered once the path exists, so that the removal runs before the
  // path itself is destroyed at exit (the other order left gigabytes behind).
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return path;
}

const fs::path& fleet_dir() {
  static const fs::path dir = [] {
    const fs::path path = scratch() / "fleet";
    for (int i = 0; i < 1000; ++i) {
      TelemetryHistory history = generate_demo_history(720, static_cast<std::uint64_t>(i + 1));
      save_history_csv(history, (path / ("well-" + std::to_string(1000 + i) + ".csv")).string());
    }
    return path;
  }();
  return dir;
}

const std::string& minute_well() {
  static const std::string file = [] {
    // The demo's shape over 129,600 rows, moved onto a one-minute clock.
    TelemetryHistory history = generate_demo_history(129'600);
    for (std::size_t i = 0; i < history.timestamps.size(); ++i)
      history.timestamps[i] = history.timestamps.front() + std::chrono::minutes(static_cast<long long>(i));
    return save_history_csv(history, (scratch() / "minute-well.csv").string());
  }();
  return file;
}

// One year of the demo's shape on a clock of `step`, as one file.
std::string year_well(const std::string& name, std::chrono::minutes step, std::uint64_t seed = 17) {
  const auto rows = static_cast<std::size_t>(std::chrono::minutes(std::chrono::days(365)) / step);
  TelemetryHistory history = generate_demo_history(rows, seed);
  for (std::size_t i = 0; i < history.timestamps.size(); ++i)
    history.timestamps[i] = history.timestamps.front() + step * static_cast<long long>(i);
  return save_history_csv(history, (scratch() / name).string());
}

const fs::path& quarter_hour_fleet_dir() {
  static const fs::path dir = [] {
    const fs::path path = scratch() / "fleet-15min";
    fs::create_directories(path);
    for (int i = 0; i < 500; ++i)
      year_well("fleet-15min/well-" + std::to_string(1000 + i) + ".csv", std::chrono::minutes(15),
                static_cast<std::uint64_t>(i + 1));
    return path;
  }();
  return dir;
}

unsigned jobs_of(const benchmark::State& state) {
  return state.range(0) == 0 ? all_cores() : static_cast<unsigned>(state.range(0));
}

// Screen or backtest settings with the default records, on the case's jobs.
template <class Settings>
Settings settings_for(const benchmark::State& state) {
  Settings settings;
  settings.asset_defaults = to_json(AssetConfig{});
  settings.threshold_defaults = to_json(Thresholds{});
  settings.jobs = jobs_of(state);
  return settings;
}

void BM_Screen1000Wells(benchmark::State& state) {
  const std::string dir = fleet_dir().string();
  const ScreenSettings settings = settings_for<ScreenSettings>(state);
  for (auto _ : state) {
    std::vector<ScreenRow> rows = screen_wells(collect_inputs({dir}, {}), settings);
    rank_rows(rows);
    benchmark::DoNotOptimize(screen_table(rows));
    benchmark::DoNotOptimize(screen_csv(rows));
  }
  state.counters["jobs"] = settings.jobs;
  state.counters["wells_per_s"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Screen1000Wells)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Every replay of one well's file, once per iteration.
void backtest_well(benchmark::State& state, const std::string& file, const std::string& name) {
  const std::vector<WellInput> wells = {{file, name, {}, {}, {}}};
  const BacktestSettings settings = settings_for<BacktestSettings>(state);
  std::size_t replays = 0;
  for (auto _ : state) {
    const std::vector<WellBacktest> outcomes = backtest_wells(wells, {}, settings);
    replays = outcomes.front().replays;
    benchmark::DoNotOptimize(backtest_table(outcomes, summarise(outcomes), settings.horizon_days));
  }
  state.counters["jobs"] = settings.jobs;
  state.counters["replays"] = static_cast<double>(replays);
}

void BM_Backtest90DayMinuteWell(benchmark::State& state) { backtest_well(state, minute_well(), "minute-well"); }
BENCHMARK(BM_Backtest90DayMinuteWell)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Screen500WellsQuarterHourYear(benchmark::State& state) {
  const std::string dir = quarter_hour_fleet_dir().string();
  const ScreenSettings settings = settings_for<ScreenSettings>(state);
  for (auto _ : state) {
    std::vector<ScreenRow> rows = screen_wells(collect_inputs({dir}, {}), settings);
    rank_rows(rows);
    benchmark::DoNotOptimize(screen_csv(rows));
  }
  state.counters["jobs"] = settings.jobs;
}
BENCHMARK(BM_Screen500WellsQuarterHourYear)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BacktestMinuteYear(benchmark::State& state) {
  static const std::string file = year_well("minute-year.csv", std::chrono::minutes(1));
  backtest_well(state, file, "year-well");
}
BENCHMARK(BM_BacktestMinuteYear)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BacktestQuarterHourYear(benchmark::State& state) {
  static const std::string file = year_well("quarter-hour-year.csv", std::chrono::minutes(15));
  backtest_well(state, file, "year-well");
}
BENCHMARK(BM_BacktestQuarterHourYear)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace rvlt::fleet

BENCHMARK_MAIN();
