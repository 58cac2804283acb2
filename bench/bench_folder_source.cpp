// A 100 MB export dropped into a watched folder, the whole path a user waits
// for: the file found settled, read through the import, its readings stored
// in the library in batches and the file moved into done/. Each iteration
// appends a new file of later instants to the same well's history.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/io/file_output.h"
#include "core/io/json.h"
#include "live/folder_source.h"
#include "storage/live_store.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t TARGET_BYTES = 100u << 20;

// One-minute rows of eight channels, as a historian's wide export writes them.
std::string export_text(long long first_minute, std::size_t& rows) {
  std::string text =
      "timestamp,motor_current_a,motor_voltage_v,motor_temp_c,intake_pressure_psi,discharge_pressure_psi,"
      "intake_temp_c,vibration_g,frequency_hz\n";
  text.reserve(TARGET_BYTES + 200);
  rows = 0;
  char line[256];
  for (long long m = first_minute; text.size() < TARGET_BYTES; ++m, ++rows) {
    const int n = std::snprintf(line, sizeof line, "%lld,%.2f,%.1f,%.2f,%.1f,%.1f,%.2f,%.4f,%.2f\n",
                                1735689600LL + 60 * m, 40 + (m % 97) * 0.01, 2300 + (m % 13) * 0.1,
                                110 + (m % 31) * 0.01, 900 + (m % 53) * 0.1, 2900 + (m % 41) * 0.1,
                                90 + (m % 17) * 0.01, 0.1 + (m % 7) * 0.0001, 55 + (m % 11) * 0.01);
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

void BM_AppendExport(benchmark::State& state) {
  rvlt::testing::TempDir dir;
  const fs::path folder = dir.path() / "in";
  fs::create_directories(folder);
  rvlt::LiveStore store((dir.path() / "assets.db").string());
  const rvlt::Json settings = rvlt::parse_json(
      R"({"kind":"folder","settle_seconds":0,"import":{"time_column":"timestamp","time_format":"epoch_s"},"path":)" +
      rvlt::json_quote(folder.string()) + "}");
  auto source = rvlt::make_folder_source(rvlt::SourceContext{"W-07", dir.path()}, settings);
  const rvlt::ReadingSink sink = [&](const rvlt::LiveBatch& b) { return store.store(b.readings); };
  long long minute = 0;
  int k = 0;
  std::size_t readings = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t rows = 0;
    const std::string text = export_text(minute, rows);
    minute += static_cast<long long>(rows);
    rvlt::write_file((folder / ("export-" + std::to_string(k++) + ".csv")).string(), text);
    state.ResumeTiming();
    const std::size_t stored = source->poll(sink, std::chrono::milliseconds(0));
    if (stored != rows * 8) state.SkipWithError("not every reading was stored");
    readings += stored;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(readings));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(TARGET_BYTES));
}
BENCHMARK(BM_AppendExport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a watched folder costs while nothing arrives: one poll of an empty
// folder (with its done/ and error/), which the watcher repeats five times a
// second for each folder well.
void BM_IdleFolderPoll(benchmark::State& state) {
  rvlt::testing::TempDir dir;
  const fs::path folder = dir.path() / "in";
  fs::create_directories(folder / "done");
  fs::create_directories(folder / "error");
  const rvlt::Json settings = rvlt::parse_json(R"({"kind":"folder","path":)" + rvlt::json_quote(folder.string()) + "}");
  auto source = rvlt::make_folder_source(rvlt::SourceContext{"W-07", dir.path()}, settings);
  const rvlt::ReadingSink sink = [](const rvlt::LiveBatch&) { return true; };
  for (auto _ : state) benchmark::DoNotOptimize(source->poll(sink, std::chrono::milliseconds(0)));
}
BENCHMARK(BM_IdleFolderPoll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
