// tests/support/pump_well.h
//
// The eleven channels every screen reads, built row by row around one healthy
// operating point from one noise sequence. A row's noise is drawn channel by
// channel in the order the channels are stored, so a well built from the same
// seed and the same rows is the same well, bit for bit. The fixtures built on
// it (faulty_well.h, the monitor's tests) add their faults through PumpRow.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/model/records.h"
#include "tests/support/noise.h"

namespace rvlt::testing {

// What sets one row apart from the healthy point.
struct PumpRow {
  // A restriction: rate down 700, discharge up 150, current up 9 (each phase
  // with it, phase C 3 more), motor temperature up 14.
  bool restricted = false;
  double rate_drop = 0.0;
  double intake_drop = 0.0;
  double vibration_rise = 0.0;
  // A lost rate reading is missing, yet its noise is drawn; an unread voltage
  // or frequency is missing and draws none.
  bool rate_lost = false;
  bool voltage_unread = false;
  bool frequency_unread = false;
};

class PumpWell {
 public:
  explicit PumpWell(std::uint64_t seed) : noise_(seed) {}

  void add(Instant t, const PumpRow& row) {
    const bool f = row.restricted;
    h_.timestamps.push_back(t);
    const double r = 3000.0 + 25.0 * noise_() - (f ? 700.0 : 0.0) - row.rate_drop;
    rate_.push_back(row.rate_lost ? std::nan("") : r);
    intake_.push_back(900.0 + 6.0 * noise_() - row.intake_drop);
    discharge_.push_back(2600.0 + 8.0 * noise_() + (f ? 150.0 : 0.0));
    const double amps = 70.0 + 0.8 * noise_() + (f ? 9.0 : 0.0);
    current_.push_back(amps);
    voltage_.push_back(row.voltage_unread ? std::nan("") : 2150.0 + 4.0 * noise_());
    frequency_.push_back(row.frequency_unread ? std::nan("") : 58.0 + 0.05 * noise_());
    temp_.push_back(95.0 + 0.6 * noise_() + (f ? 14.0 : 0.0));
    vibration_.push_back(0.12 + 0.01 * noise_() + row.vibration_rise);
    a_.push_back(amps + 0.3 * noise_());
    b_.push_back(amps + 0.3 * noise_());
    c_.push_back(amps + 0.3 * noise_() + (f ? 3.0 : 0.0));
  }

  // The rows added so far, the channels in their stored order.
  TelemetryHistory history() const {
    TelemetryHistory h = h_;
    h.data.set("liquid_rate_bpd", rate_);
    h.data.set("intake_pressure_psi", intake_);
    h.data.set("discharge_pressure_psi", discharge_);
    h.data.set("motor_current_a", current_);
    h.data.set("motor_voltage_v", voltage_);
    h.data.set("frequency_hz", frequency_);
    h.data.set("motor_temp_c", temp_);
    h.data.set("vibration_g", vibration_);
    h.data.set("phase_a_current_a", a_);
    h.data.set("phase_b_current_a", b_);
    h.data.set("phase_c_current_a", c_);
    return h;
  }

 private:
  Noise noise_;
  TelemetryHistory h_;
  Series rate_, intake_, discharge_, current_, voltage_, frequency_, temp_, vibration_, a_, b_, c_;
};

}  // namespace rvlt::testing
