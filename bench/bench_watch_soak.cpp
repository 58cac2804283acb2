// A soak of the watch command as it runs on a user's machine: a stream of
// export files arrives in a watched folder while the program is killed at
// random moments and started again, five times per run, then a last --once
// run takes what is left. Every reading of every file must be stored exactly
// once and every file be in done/; the figure is the time from the first
// file to the last reading stored, kills and restarts included.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/io/json.h"
#include "tests/common/child_process.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int FILES = 60;
constexpr int ROWS = 20000;

void write_export(const fs::path& path, int k) {
  std::string text = "timestamp,motor_current_a,intake_pressure_psi,motor_temp_c\n";
  for (int r = 0; r < ROWS; ++r) {
    const long long minute = static_cast<long long>(k) * ROWS + r;
    text += std::to_string(1772323200 + 60 * minute) + "," + std::to_string(40 + r % 7) + ".5," +
            std::to_string(900 + k) + ",11" + std::to_string(r % 10) + "\n";
  }
  // Written beside and renamed in, as an export tool that finishes its file
  // first; the settle time covers the tools that do not.
  const fs::path part = path.string() + ".part";
  std::ofstream(part, std::ios::binary) << text;
  fs::rename(part, path);
}

long long stored_rows(const fs::path& library) {
  try {
    SQLite::Database db(library.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM live_rows").getInt64();
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

void BM_WatchSoak(benchmark::State& state) {
  std::mt19937 random(7);
  for (auto _ : state) {
    rvlt::testing::TempDir dir;
    const fs::path folder = dir.path() / "in";
    fs::create_directories(folder);
    const fs::path config = dir.path() / "watch.json";
    std::ofstream(config) << R"({"data_dir":)" << rvlt::json_quote((dir.path() / "data").string())
                          << R"(,"wells":[{"id":"W1","sources":[{"kind":"folder","settle_seconds":0.2,)"
                          << R"("import":{"time_format":"epoch_s","time_column":"timestamp"},"path":)"
                          << rvlt::json_quote(folder.string()) << "}]}]}";
    const std::vector<std::string> env = {"RVLT_ESP_DATA_DIR=" + (dir.path() / "data").string()};
    int written = 0;
    for (int kill = 0; kill < 5; ++kill) {
      rvlt::testing::ChildProcess watch(RVLT_BINARY, {"watch", config.string()}, env);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 + random() % 800);
      while (std::chrono::steady_clock::now() < until) {
        if (written < FILES) write_export(folder / ("f" + std::to_string(1000 + written) + ".csv"), written), ++written;
        std::this_thread::sleep_for(10ms);
      }
      watch.signal(SIGKILL);
      watch.wait();
    }
    while (written < FILES) write_export(folder / ("f" + std::to_string(1000 + written) + ".csv"), written), ++written;
    rvlt::testing::ChildProcess last(RVLT_BINARY, {"watch", config.string(), "--once"}, env);
    last.read_both();
    if (last.wait() != 0) state.SkipWithError("the last run failed");
    const long long rows = stored_rows(dir.path() / "data" / "assets.db");
    std::size_t done = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder / "done")) ++done;
    if (rows != static_cast<long long>(FILES) * ROWS || done != FILES) state.SkipWithError("readings lost or doubled");
  }
  state.SetItemsProcessed(state.iterations() * FILES * ROWS * 3);
}
BENCHMARK(BM_WatchSoak)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
