// tests/fleet/fleet_fixture.h
//
// Small generated fleets for the batch commands: synthetic wells written with
// the project's own CSV writer into a temporary directory, and a way to run
// the real program on them (through the shared harness).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/records.h"
#include "core/io/telemetry_csv.h"
#include "tests/support/harness.h"

namespace rvlt::fleet::testing {

namespace fs = std::filesystem;

using rvlt::testing::read_file;
using rvlt::testing::TempDir;
using rvlt::testing::write_file;

inline const Instant START{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};

struct WellShape {
  std::size_t rows = 720;
  std::chrono::minutes step{60};
  std::optional<std::size_t> degradation_from;  // row where wear starts, reaching full at the last row
  std::size_t spike_rows = 0;                   // the last rows read far out of range
  std::uint64_t seed = 1;
};

inline WellShape shape(std::size_t rows, std::optional<std::size_t> degradation_from = std::nullopt,
                       std::size_t spike_rows = 0, std::uint64_t seed = 1) {
  WellShape well;
  well.rows = rows;
  well.degradation_from = degradation_from;
  well.spike_rows = spike_rows;
  well.seed = seed;
  return well;
}

// An ESP running steadily around its operating point, with small noise; wear
// raises temperature, current and vibration and lowers pressures and rate.
inline TelemetryHistory synthetic_well(const WellShape& shape) {
  std::mt19937_64 engine(shape.seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  TelemetryHistory history;
  for (std::size_t i = 0; i < shape.rows; ++i)
    history.timestamps.push_back(START + shape.step * static_cast<long long>(i));
  auto wear = [&](std::size_t i) {
    if (!shape.degradation_from || i < *shape.degradation_from) return 0.0;
    const double span = static_cast<double>(shape.rows - 1 - *shape.degradation_from);
    return span > 0 ? static_cast<double>(i - *shape.degradation_from) / span : 1.0;
  };
  auto spike = [&](std::size_t i) { return i + shape.spike_rows >= shape.rows ? 1.0 : 0.0; };
  struct Channel {
    const char* name;
    double base, sigma, per_wear, per_spike;
  };
  const Channel channels[] = {
      {"motor_current_a", 82, 1.2, 30, 90},        {"motor_voltage_v", 2180, 6, 0, 0},
      {"motor_temp_c", 91, 0.8, 60, 120},          {"intake_temp_c", 71, 0.4, 6, 40},
      {"intake_pressure_psi", 560, 5, -330, -500}, {"discharge_pressure_psi", 2280, 10, -400, -1500},
      {"vibration_g", 0.08, 0.006, 0.5, 2.5},      {"frequency_hz", 56, 0.05, 0, 0},
      {"liquid_rate_bpd", 4100, 30, -2200, -3800},
  };
  for (const Channel& channel : channels) {
    Series values(shape.rows);
    for (std::size_t i = 0; i < shape.rows; ++i)
      values[i] =
          channel.base + channel.sigma * noise(engine) + channel.per_wear * wear(i) + channel.per_spike * spike(i);
    history.data.set(channel.name, std::move(values));
  }
  return history;
}

inline std::string write_well(const TempDir& dir, const std::string& name, const WellShape& shape) {
  const std::string path = dir / name;
  save_history_csv(synthetic_well(shape), path);
  return path;
}

using Run = rvlt::testing::Finished;

// The real program with `arguments` (words separated by blanks), run in `dir`
// with its asset library there.
inline Run run_program(const TempDir& dir, const std::string& arguments) {
  std::vector<std::string> words;
  std::istringstream split(arguments);
  for (std::string word; split >> word;) words.push_back(word);
  return rvlt::testing::run_to_end(rvlt::testing::ProgramSetup{words, dir.path() / "library", std::nullopt, dir.path(), {}});
}

}  // namespace rvlt::fleet::testing
