// The whole `evaluate` command over a folder of labelled runs, as a user
// waits for it: every file read through the import, its episodes found and
// scored, the table formed. The goal is under 5 s for the pump-rig
// development runs (seventeen files, about 21,000 rows at one a second).
// The folder is not part of the project: name it in RVLT_EVALUATE_DIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/evaluate_command.h"
#include "bench/policy_main.h"

namespace rvlt {
namespace {

void BM_EvaluateCommand(benchmark::State& state) {
  const char* folder = std::getenv("RVLT_EVALUATE_DIR");
  if (folder == nullptr || *folder == '\0') {
    state.SkipWithError("RVLT_EVALUATE_DIR names no folder of labelled runs");
    return;
  }
  // The channels of the pump-rig runs, as the README's command names them.
  const std::vector<std::string> arguments = {"--map", "Volume Flow RateRMS=liquid_rate_bpd:L/min",
                                              "--map", "Pressure=discharge_pressure_psi:bar",
                                              "--map", "Temperature=motor_temp_c",
                                              "--map", "Accelerometer1RMS=vibration_g",
                                              "--map", "Current=motor_current_a",
                                              "--map", "Voltage=motor_voltage_v",
                                              folder};
  for (auto _ : state) {
    std::ostringstream out, err;
    if (run_evaluate_command(arguments, out, err) != 0) {
      state.SkipWithError(("evaluate failed: " + err.str()).c_str());
      return;
    }
    benchmark::DoNotOptimize(out.str());
  }
}
BENCHMARK(BM_EvaluateCommand)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace rvlt

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
