// core/analysis/derived_series.h
//
// From a telemetry history and an asset configuration to the SeriesMap: every
// column gap-filled, then the derived engineering series (DERIVED_SERIES,
// core/model/channels.h). Pure.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/model/calibration.h"
#include "core/model/records.h"
#include "core/analysis/series_memo.h"

namespace rvlt {

// Slots a memo for derive_series needs.
inline constexpr std::size_t DERIVED_MEMO_SLOTS = 5;

// With a memo (DERIVED_MEMO_SLOTS slots), windowed series whose inputs it
// holds come from there; the series are the same either way.
SeriesMap derive_series(const TelemetryHistory& history, const AssetConfig& asset, SeriesMemo* memo = nullptr);

// The trailing window of the variability (CV) series of an n-row history.
std::size_t variability_window(std::size_t n);

// The derived series that each row gives by itself, one row at a time: the
// same arithmetic derive_series runs over the rows, for a caller that gets
// its rows a few at a time (the live monitor).
struct DerivedRowInputs {
  double current, voltage, frequency, intake, discharge, measured_rate, motor_temp;
};

struct DerivedRow {
  double delta_p, hydraulic_hp, shaft_hp, efficiency, load, head, head_per_stage, normalized_head, normalized_rate,
      cooling, thermal_margin;
};

namespace derived_detail {
// US gallons per minute from barrels per day: 42 gal/bbl over 1440 min/day.
inline constexpr double kGallonsPerBarrel = 42.0;
inline constexpr double kMinutesPerDay = 1440.0;
// Hydraulic horsepower from psi times gallons per minute.
inline constexpr double kHydraulicHpDivisor = 1714.0;
// kW per horsepower, kept at full precision (not the rounded 0.7457).
inline constexpr double kKwPerHp = 0.745699872;
// Fresh-water gradient in psi per foot.
inline constexpr double kWaterGradientPsiPerFt = 0.433;
inline constexpr double kCubicFeetPerBarrel = 5.614583333;
inline constexpr double kSecondsPerDay = 86400.0;
// Smallest annulus (in^2) so a pump as wide as the casing still gives a finite
// velocity instead of a division by zero.
inline constexpr double kMinAnnulusSqIn = 0.05;
}  // namespace derived_detail

// What the asset fixes for every row.
struct DerivedRowConstants {
  explicit DerivedRowConstants(const AssetConfig& asset)
      : power_factor(asset.rated_power_factor),
        motor_efficiency(asset.rated_motor_efficiency),
        insulation_temp(asset.insulation_class_temp_c) {
    using namespace derived_detail;
    rated_current = std::max(asset.rated_current_a, 1e-9);
    gradient = std::max(kWaterGradientPsiPerFt * asset.fluid_specific_gravity, 1e-9);
    stages = std::max(asset.pump_stages, 1.0);
    const double annulus_sq_in =
        std::max(asset.casing_id_in * asset.casing_id_in - asset.pump_od_in * asset.pump_od_in, kMinAnnulusSqIn);
    annulus_sq_ft = std::numbers::pi / 4.0 * annulus_sq_in / 144.0;
  }
  double sqrt3 = std::sqrt(3.0);
  double power_factor, motor_efficiency, insulation_temp;
  double rated_current = 0.0, gradient = 0.0, stages = 0.0, annulus_sq_ft = 0.0;
};

inline DerivedRow derive_row(const DerivedRowConstants& c, const DerivedRowInputs& in) {
  using namespace derived_detail;
  DerivedRow out;
  const double f = std::max(in.frequency, 1.0);
  const double q = std::max(in.measured_rate, 0.0);
  const double dp = std::max(in.discharge - in.intake, 0.0);
  out.delta_p = dp;
  out.hydraulic_hp = dp * (q * kGallonsPerBarrel / kMinutesPerDay) / kHydraulicHpDivisor;
  out.shaft_hp = (c.sqrt3 * in.voltage * in.current * c.power_factor / 1000.0) * c.motor_efficiency / kKwPerHp;
  out.efficiency = 100.0 * out.hydraulic_hp / std::max(out.shaft_hp, 1e-9);
  out.load = 100.0 * in.current / c.rated_current;
  out.head = dp / c.gradient;
  out.head_per_stage = out.head / c.stages;
  // Affinity laws: head scales with speed squared, rate with speed.
  const double ratio = calibration::REFERENCE_FREQUENCY_HZ / f;
  out.normalized_head = out.head * (ratio * ratio);
  out.normalized_rate = q * ratio;
  out.cooling = (q * kCubicFeetPerBarrel / kSecondsPerDay) / c.annulus_sq_ft;
  out.thermal_margin = c.insulation_temp - in.motor_temp;
  return out;
}

}  // namespace rvlt
