// Throughput and peak memory of the telemetry CSV reader and writer on a file
// of a million rows: a timestamp and twelve channels, about 110 MB, written
// the way the sample writer writes (ISO instants, shortest reals).
//
//   bench_telemetry_csv                 all benchmarks
//   bench_telemetry_csv --load-only F   (internal) loads F once; used to
//                                       measure the reader's peak memory in a
//                                       process of its own
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/channel_values.h"
#include "core/io/numbers.h"
#include "core/io/telemetry_csv.h"
#include "core/io/timestamps.h"

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kChannels = rvlt::bench::ChannelValues::CHANNELS;

// Built row by row, so that no history of the full size exists alongside it.
const std::string& big_csv() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kRows * 128);
    out += "timestamp";
    for (std::size_t k = 0; k < kChannels; ++k) out += ",channel_" + std::to_string(k) + "_psi";
    out += "\r\n";
    rvlt::bench::ChannelValues channels;
    double values[kChannels];
    const rvlt::Instant start{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
    for (std::size_t i = 0; i < kRows; ++i) {
      rvlt::append_iso_text(out, start + std::chrono::minutes{static_cast<long long>(i)});
      channels.next(values);
      for (const double value : values) {
        out.push_back(',');
        rvlt::append_shortest_real(out, value);
      }
      out += "\r\n";
    }
    return out;
  }();
  return text;
}

void BM_ReadHistoryCsv(benchmark::State& state) {
  const std::string& text = big_csv();
  for (auto _ : state) {
    rvlt::TelemetryHistory history = rvlt::read_history_csv(text, "bench");
    benchmark::DoNotOptimize(history.timestamps.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadHistoryCsv)->Unit(benchmark::kMillisecond);

void BM_HistoryCsvText(benchmark::State& state) {
  const rvlt::TelemetryHistory history = rvlt::read_history_csv(big_csv(), "bench");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = rvlt::history_csv_text(history);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HistoryCsvText)->Unit(benchmark::kMillisecond);

// The reader's peak resident memory, from a fresh process that does nothing
// but load the file, against the file's size.
void BM_LoadPeakMemory(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "rvlt_bench_telemetry.csv";
  {
    const std::string& text = big_csv();
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  double peak_mb = 0.0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", "bench_telemetry_csv", "--load-only", path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("loader failed");
    peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
  }
  std::filesystem::remove(path);
  state.counters["file_MB"] = file_mb;
  state.counters["peak_RSS_MB"] = peak_mb;
  state.counters["peak_per_file_size"] = peak_mb / file_mb;
}
BENCHMARK(BM_LoadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) {
    const rvlt::TelemetryHistory history = rvlt::load_history_csv(argv[2]);
    return history.timestamps.size() == kRows ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
