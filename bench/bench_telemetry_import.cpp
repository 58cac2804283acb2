// The import reader against the canonical reader on a file of a million
// rows (a timestamp and twelve channels, about 110 MB): the same file read by
// the import object that inspection suggests for it, a field export of the
// same rows (';' delimiter, decimal commas, epoch seconds, every channel in
// another unit) read by its suggestion, and the inspection of each, which
// looks only at the first rows however large the file.
#include <cstdio>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "bench/channel_values.h"
#include "core/io/numbers.h"
#include "core/io/telemetry_csv.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/timestamps.h"
#include "bench/policy_main.h"

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kChannels = rvlt::bench::ChannelValues::CHANNELS;

// Twelve channels that inspection recognises, with the unit each field
// export carries.
const char* const CHANNELS[kChannels][3] = {
    {"motor_current_a", "Motor Current", "A"},       {"motor_voltage_v", "Motor Voltage", "kV"},
    {"motor_temp_c", "Motor Temp", "K"},             {"intake_temp_c", "Intake Temp", "\xC2\xB0" "F"},
    {"intake_pressure_psi", "PIP", "kPa"},           {"discharge_pressure_psi", "PDP", "bar"},
    {"vibration_g", "Vibration", "m/s2"},            {"frequency_hz", "Drive Frequency", "Hz"},
    {"liquid_rate_bpd", "BFPD", "m3/d"},             {"gas_volume_fraction_pct", "GVF", "fraction"},
    {"sand_ppm", "Sand", "ppm"},                     {"current_leakage_ma", "Leakage Current", "mA"},
};

template <class Row>
std::string build(std::string header, Row&& row) {
  std::string out;
  out.reserve(kRows * 132);
  out += header;
  rvlt::bench::ChannelValues channels;
  for (std::size_t i = 0; i < kRows; ++i) {
    double values[kChannels];
    channels.next(values);
    row(out, i, values);
  }
  return out;
}

const std::string& canonical_csv() {
  static const std::string text = [] {
    std::string header = "timestamp";
    for (const auto& c : CHANNELS) header += std::string(",") + c[0];
    const rvlt::Instant start{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
    return build(header + "\r\n", [&](std::string& out, std::size_t i, const double* values) {
      rvlt::append_iso_text(out, start + std::chrono::minutes{static_cast<long long>(i)});
      for (std::size_t k = 0; k < kChannels; ++k) {
        out.push_back(',');
        rvlt::append_shortest_real(out, values[k]);
      }
      out += "\r\n";
    });
  }();
  return text;
}

const std::string& field_csv() {
  static const std::string text = [] {
    std::string header = "Time Stamp";
    for (const auto& c : CHANNELS) header += std::string(";") + c[1] + " (" + c[2] + ")";
    return build(header + "\r\n", [&](std::string& out, std::size_t i, const double* values) {
      out += std::to_string(1767225600 + 60 * i);
      for (std::size_t k = 0; k < kChannels; ++k) {
        out.push_back(';');
        std::string cell = rvlt::shortest_real(values[k]);
        for (char& ch : cell)
          if (ch == '.') ch = ',';
        out += cell;
      }
      out += "\r\n";
    });
  }();
  return text;
}

rvlt::ImportPlan suggestion(const std::string& text) {
  return rvlt::import_plan_from_json(*rvlt::inspect_csv(text).find("import"));
}

void read_by_import(benchmark::State& state, const std::string& text) {
  const rvlt::ImportPlan plan = suggestion(text);
  for (auto _ : state) {
    rvlt::TelemetryHistory history = rvlt::read_history_import(text, plan, "bench");
    benchmark::DoNotOptimize(history.timestamps.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_CanonicalReader(benchmark::State& state) {
  const std::string& text = canonical_csv();
  for (auto _ : state) {
    rvlt::TelemetryHistory history = rvlt::read_history_csv(text, "bench");
    benchmark::DoNotOptimize(history.timestamps.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CanonicalReader)->Unit(benchmark::kMillisecond);

void BM_ImportReaderCanonicalFile(benchmark::State& state) { read_by_import(state, canonical_csv()); }
BENCHMARK(BM_ImportReaderCanonicalFile)->Unit(benchmark::kMillisecond);

void BM_ImportReaderFieldExport(benchmark::State& state) { read_by_import(state, field_csv()); }
BENCHMARK(BM_ImportReaderFieldExport)->Unit(benchmark::kMillisecond);

void BM_InspectFieldExport(benchmark::State& state) {
  const std::string& text = field_csv();
  for (auto _ : state) benchmark::DoNotOptimize(rvlt::inspect_csv(text));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_InspectFieldExport)->Unit(benchmark::kMillisecond);

// The same values as a tag-per-row historian export (2,000,000 rows of 7
// tags, sorted by time as historians write them) and as a wide table.
constexpr int kLongTags = 7;
constexpr int kLongInstants = 2'000'000 / kLongTags;
const char* const LONG_TAG_NAMES[kLongTags] = {"MotorAmps",        "MotorVoltage",      "MotorTemp",     "IntakeTemp",
                                               "IntakePressure",   "DischargePressure", "DriveFrequency"};

std::string long_time(int i) {
  const int day = i / 1440, minute = i % 1440;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "2026-%02d-%02d %02d:%02d:00", 1 + day / 28, 1 + day % 28, minute / 60,
                minute % 60);
  return buffer;
}

double long_bench_value(int i, int tag) { return 50.0 + tag * 10.0 + (i % 997) * 0.01; }

// Both texts are made together, before either is read, so that where each
// lands in memory (and so how fast it reads) does not depend on which
// benchmark runs first.
struct LongTexts {
  std::string long_csv, wide_csv;
};

const LongTexts& long_texts() {
  static const LongTexts texts = [] {
    LongTexts made;
    std::string& out = made.long_csv;
    out = "Tag,Timestamp,Value,Quality\r\n";
    out.reserve(std::size_t{80} * kLongInstants * kLongTags);
    for (int i = 0; i < kLongInstants; ++i) {
      const std::string time = long_time(i);
      for (int t = 0; t < kLongTags; ++t)
        out += std::string("ESP07.") + LONG_TAG_NAMES[t] + "," + time + "," + std::to_string(long_bench_value(i, t)) +
               ",Good\r\n";
    }
    std::string& wide = made.wide_csv;
    wide = "Timestamp";
    for (const char* name : LONG_TAG_NAMES) wide += std::string(",") + name;
    wide += "\r\n";
    wide.reserve(std::size_t{100} * kLongInstants);
    for (int i = 0; i < kLongInstants; ++i) {
      wide += long_time(i);
      for (int t = 0; t < kLongTags; ++t) wide += "," + std::to_string(long_bench_value(i, t));
      wide += "\r\n";
    }
    return made;
  }();
  return texts;
}

void BM_ImportReaderLongExport(benchmark::State& state) { read_by_import(state, long_texts().long_csv); }
BENCHMARK(BM_ImportReaderLongExport)->Unit(benchmark::kMillisecond);

void BM_ImportReaderWideOfLongExport(benchmark::State& state) { read_by_import(state, long_texts().wide_csv); }
BENCHMARK(BM_ImportReaderWideOfLongExport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
