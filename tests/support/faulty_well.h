// tests/support/faulty_well.h
//
// A minute-by-minute well with the channels every screen reads and one clear
// fault: a restriction (rate down, current, discharge and temperature up)
// over rows 450-560, after a healthy start. Deterministic.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/io/timestamps.h"
#include "core/model/live_reading.h"
#include "core/model/records.h"

namespace rvlt::testing {

inline constexpr std::size_t FAULT_START_ROW = 450;
inline constexpr std::size_t FAULT_END_ROW = 560;

inline TelemetryHistory faulty_well(std::size_t rows = 900) {
  std::uint64_t state = 777;
  auto noise = [&state] {
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      sum += static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    return (sum - 2.0) * std::sqrt(3.0);
  };
  TelemetryHistory h;
  Instant t{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  Series rate, intake, discharge, current, voltage, frequency, temp, vibration, a, b, c;
  for (std::size_t i = 0; i < rows; ++i) {
    h.timestamps.push_back(t);
    t += std::chrono::minutes(1);
    const bool fault = i >= FAULT_START_ROW && i < FAULT_END_ROW;
    rate.push_back(3000.0 + 25.0 * noise() - (fault ? 700.0 : 0.0));
    intake.push_back(900.0 + 6.0 * noise());
    discharge.push_back(2600.0 + 8.0 * noise() + (fault ? 150.0 : 0.0));
    const double amps = 70.0 + 0.8 * noise() + (fault ? 9.0 : 0.0);
    current.push_back(amps);
    voltage.push_back(2150.0 + 4.0 * noise());
    frequency.push_back(58.0 + 0.05 * noise());
    temp.push_back(95.0 + 0.6 * noise() + (fault ? 14.0 : 0.0));
    vibration.push_back(0.12 + 0.01 * noise());
    a.push_back(amps + 0.3 * noise());
    b.push_back(amps + 0.3 * noise());
    c.push_back(amps + 0.3 * noise() + (fault ? 3.0 : 0.0));
  }
  h.data.set("liquid_rate_bpd", rate);
  h.data.set("intake_pressure_psi", intake);
  h.data.set("discharge_pressure_psi", discharge);
  h.data.set("motor_current_a", current);
  h.data.set("motor_voltage_v", voltage);
  h.data.set("frequency_hz", frequency);
  h.data.set("motor_temp_c", temp);
  h.data.set("vibration_g", vibration);
  h.data.set("phase_a_current_a", a);
  h.data.set("phase_b_current_a", b);
  h.data.set("phase_c_current_a", c);
  return h;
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
