// Export speed on the 720-row demo result: the dashboard PNG, the PDF and
// Word reports (figure included) and the analysis CSV.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "reports/analysis_csv.h"
#include "reports/dashboard.h"
#include "reports/pdf_report.h"
#include "reports/word_report.h"

namespace {

namespace fs = std::filesystem;

// The analysis runs on the first call and is kept for the whole process, so the four benchmarks
// export the same result and later calls cost only a reference.
const rvlt::AnalysisResult& demo() {
  static const rvlt::AnalysisResult result = rvlt::analyze_history(rvlt::generate_demo_history(720));
  return result;
}

// The directory is made once, on the first call; the random number in its name keeps separate runs
// from writing into each other's files.
fs::path scratch() {
  static const fs::path dir = [] {
    std::random_device seed;
    fs::path p = fs::temp_directory_path() / ("rvlt-bench-" + std::to_string(seed()));
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

// The path is built before the timed loop, and each iteration reuses it, so the files do not pile
// up however many iterations run.
void BM_DashboardPng(benchmark::State& state) {
  const std::string path = (scratch() / "d-dashboard.png").string();
  for (auto _ : state) benchmark::DoNotOptimize(rvlt::create_dashboard(demo(), path));
}
BENCHMARK(BM_DashboardPng)->Unit(benchmark::kMillisecond);

void BM_PdfReport(benchmark::State& state) {
  const std::string path = (scratch() / "r.pdf").string();
  for (auto _ : state) benchmark::DoNotOptimize(rvlt::export_pdf_report(demo(), {}, {}, path));
}
BENCHMARK(BM_PdfReport)->Unit(benchmark::kMillisecond);

void BM_WordReport(benchmark::State& state) {
  const std::string path = (scratch() / "r.docx").string();
  for (auto _ : state) benchmark::DoNotOptimize(rvlt::export_word_report(demo(), {}, {}, path));
}
BENCHMARK(BM_WordReport)->Unit(benchmark::kMillisecond);

void BM_AnalysisCsv(benchmark::State& state) {
  const std::string path = (scratch() / "a.csv").string();
  for (auto _ : state) benchmark::DoNotOptimize(rvlt::export_analysis_csv(demo(), path));
}
BENCHMARK(BM_AnalysisCsv)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN() because the scratch directory has to be removed after
// the last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ignored;
  // With the error_code overload, a failed removal neither throws nor changes the exit status.
  fs::remove_all(scratch(), ignored);
  return 0;
}
