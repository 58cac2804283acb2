// What a user waits for: POST /api/analyze through the real program on a
// loopback port, from the first byte of {"csv": text} sent to the last byte of
// the answer read, at 720, 200,000 and 1,000,000 rows of a telemetry export
// with 5 to 7 significant digits per value (the "full" variants carry every
// digit of the doubles, which makes the text about twice as long). Each size
// gets a program of its own, so that its peak resident memory (VmHWM) is the
// peak of that size alone. The two SQLite commits, the floor of a small
// request, are timed apart in-process. A 30-scenario sensitivity run goes
// through the program too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/analysis/demo.h"
#include "core/io/json.h"
#include "core/analysis/pipeline.h"
#include "core/io/timestamps.h"
#include "storage/asset_library.h"
#include "core/io/telemetry_csv.h"
#include "core/io/result_writer.h"

#include <optional>
#include <span>
#include <string_view>

#include "tests/support/harness.h"

namespace {

using rvlt::testing::Server;
using rvlt::testing::TempDir;

// The demo's channels written as a field export would be: 6 significant
// digits, ISO instants.
std::string short_csv(std::size_t rows) {
  const rvlt::TelemetryHistory history = rvlt::generate_demo_history(rows);
  std::string text = "timestamp";
  for (const auto& [name, values] : history.data) text += "," + name;
  text += "\r\n";
  text.reserve(rows * (26 + 10 * history.data.size()));
  char cell[40];
  for (std::size_t i = 0; i < rows; ++i) {
    text += rvlt::iso_text(history.timestamps[i]);
    for (const auto& [name, values] : history.data) {
      const int n = std::snprintf(cell, sizeof cell, ",%.6g", values[i]);
      text.append(cell, static_cast<std::size_t>(n));
    }
    text += "\r\n";
  }
  return text;
}

std::string full_csv(std::size_t rows) { return rvlt::history_csv_text(rvlt::generate_demo_history(rows)); }

// The client's side: send everything, count what comes back.
std::size_t post_and_drain(int port, const std::string& request) {
  rvlt::testing::Socket connection(port);
  connection.send_all(request);
  std::size_t received = 0;
  for (;;) {
    const std::string chunk = connection.read_to_end(std::chrono::seconds(300), std::size_t{1} << 20);
    if (chunk.empty()) break;
    received += chunk.size();
  }
  return received;
}

// The real program, started in directories of its own for one benchmark.
void with_program(benchmark::State& bench, const std::function<void(Server&)>& run) {
  TempDir data;
  TempDir tmp;
  Server program(data.path(), tmp.path());
  if (!program.started()) {
    bench.SkipWithError("the program did not start");
    return;
  }
  run(program);
}

void run_request(benchmark::State& bench, const std::string& csv) {
  with_program(bench, [&](Server& program) {
    const std::string body = "{\"csv\": " + rvlt::json_quote(csv) + "}";
    const std::string request = program.post_text("/api/analyze", body);
    std::size_t answer = 0;
    for (auto _ : bench) answer = post_and_drain(program.port(), request);
    bench.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
    bench.counters["answer_mb"] = static_cast<double>(answer) / 1e6;
    bench.counters["peak_rss_mb"] = static_cast<double>(program.status_value("VmHWM")) / 1024.0;
  });
}

void BM_AnalyzeCsv(benchmark::State& bench) { run_request(bench, short_csv(static_cast<std::size_t>(bench.range(0)))); }
BENCHMARK(BM_AnalyzeCsv)->Arg(720)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeCsvFullDigits(benchmark::State& bench) {
  run_request(bench, full_csv(static_cast<std::size_t>(bench.range(0))));
}
BENCHMARK(BM_AnalyzeCsvFullDigits)->Arg(720)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// POST /api/sensitivity through the real program: 30 scenarios of the demo
// with its gas fraction scaled from 0.5 to 1.5, after one demo analysis.
void BM_Sensitivity30(benchmark::State& bench) {
  with_program(bench, [&](Server& program) {
    post_and_drain(program.port(), program.post_text("/api/analyze", R"({"demo": true})"));
    const std::string request = program.post_text(
        "/api/sensitivity", R"({"parameter": "gas_volume_fraction_pct", "steps": 30, "min": 0.5, "max": 1.5})");
    std::size_t answer = 0;
    for (auto _ : bench) answer = post_and_drain(program.port(), request);
    bench.counters["answer_kb"] = static_cast<double>(answer) / 1e3;
  });
}
BENCHMARK(BM_Sensitivity30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two commits of every analysis, on a library of their own.
void BM_SaveAssetAndAssessment720(benchmark::State& bench) {
  TempDir dir;
  const rvlt::AssetLibrary library((dir.path() / "assets.db").string());
  const rvlt::AnalysisResult result = rvlt::analyze_history(rvlt::generate_demo_history(720));
  for (auto _ : bench) {
    library.save_asset({}, {});
    benchmark::DoNotOptimize(library.save_assessment(result));
  }
}
BENCHMARK(BM_SaveAssetAndAssessment720)->Unit(benchmark::kMillisecond)->UseRealTime();

// The request's steps one by one, in-process, on the same text the program is
// sent, to tell where a long request's time goes: the body's parse (the CSV
// unescaped where it lies), the CSV read, the engine, the result's text, and
// the two commits that store it. Each step runs on the previous step's output,
// prepared outside the timed loop.
struct Steps {
  std::string body;
  rvlt::TelemetryHistory history;
  rvlt::AnalysisResult result;
  std::string text;
  explicit Steps(std::size_t rows)
      : body("{\"csv\": " + rvlt::json_quote(short_csv(rows)) + "}"),
        history(rvlt::read_history_csv(csv_of(body), "upload.csv")),
        result(rvlt::analyze_history(history)),
        text(rvlt::result_json_text(result)) {}
  static std::string csv_of(const std::string& body) {
    std::string copy = body + std::string(rvlt::JSON_IN_PLACE_PADDING, '\0');
    std::optional<std::string_view> csv;
    rvlt::parse_json_in_place(std::span<char>(copy.data(), body.size()), "csv", csv);
    return std::string(*csv);
  }
};

void BM_StepParseBody(benchmark::State& bench) {
  const Steps steps(static_cast<std::size_t>(bench.range(0)));
  std::string copy;
  for (auto _ : bench) {
    bench.PauseTiming();
    copy = steps.body + std::string(rvlt::JSON_IN_PLACE_PADDING, '\0');
    bench.ResumeTiming();
    std::optional<std::string_view> csv;
    benchmark::DoNotOptimize(rvlt::parse_json_in_place(std::span<char>(copy.data(), steps.body.size()), "csv", csv));
  }
}

void BM_StepReadCsv(benchmark::State& bench) {
  const std::string csv = short_csv(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) benchmark::DoNotOptimize(rvlt::read_history_csv(csv, "upload.csv"));
}

void BM_StepEngine(benchmark::State& bench) {
  const Steps steps(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) benchmark::DoNotOptimize(rvlt::analyze_history(steps.history));
}

void BM_StepWriteResult(benchmark::State& bench) {
  const Steps steps(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) benchmark::DoNotOptimize(rvlt::result_json_text(steps.result));
  bench.counters["result_mb"] = static_cast<double>(steps.text.size()) / 1e6;
}

void BM_StepStore(benchmark::State& bench) {
  const Steps steps(static_cast<std::size_t>(bench.range(0)));
  TempDir dir;
  const rvlt::AssetLibrary library((dir.path() / "assets.db").string());
  for (auto _ : bench) {
    library.save_asset({}, {});
    benchmark::DoNotOptimize(library.save_assessment(steps.result, steps.text));
  }
}

BENCHMARK(BM_StepParseBody)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepReadCsv)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepEngine)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepWriteResult)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepStore)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
