// tests/support/faulty_well.h
//
// A minute-by-minute well with the channels every screen reads and one clear
// fault: a restriction (rate down, current, discharge and temperature up)
// over rows 450-560, after a healthy start. Deterministic.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/io/timestamps.h"
#include "core/model/live_reading.h"
#include "core/model/records.h"
#include "tests/support/pump_well.h"

namespace rvlt::testing {

inline constexpr std::size_t FAULT_START_ROW = 450;
inline constexpr std::size_t FAULT_END_ROW = 560;

inline TelemetryHistory faulty_well(std::size_t rows = 900) {
  PumpWell well(777);
  Instant t{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  for (std::size_t i = 0; i < rows; ++i) {
    well.add(t, {.restricted = i >= FAULT_START_ROW && i < FAULT_END_ROW});
    t += std::chrono::minutes(1);
  }
  return well.history();
}

// Rows [from, to) as readings of `well`.
inline std::vector<LiveReading> readings_of(const TelemetryHistory& h, const std::string& well, std::size_t from,
                                            std::size_t to) {
  std::vector<LiveReading> out;
  for (std::size_t i = from; i < to; ++i)
    for (const auto& [name, values] : h.data) out.push_back({well, name, h.timestamps[i], values[i]});
  return out;
}

// The rows as a CSV with epoch-second times.
inline std::string csv_of(const TelemetryHistory& h) {
  std::string text = "timestamp";
  for (const auto& [name, values] : h.data) text += "," + name;
  text += "\n";
  for (std::size_t i = 0; i < h.timestamps.size(); ++i) {
    text += std::to_string(std::chrono::floor<std::chrono::seconds>(h.timestamps[i]).time_since_epoch().count());
    for (const auto& [name, values] : h.data) text += "," + std::to_string(values[i]);
    text += "\n";
  }
  return text;
}

}  // namespace rvlt::testing
