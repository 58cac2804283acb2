// core/analysis/derived_series.cpp
#include "core/analysis/derived_series.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <numbers>
#include <string_view>
#include <vector>

#include "core/model/calibration.h"
#include "core/model/channels.h"
#include "core/runtime/parallel.h"
#include "core/analysis/primitives.h"
#include "core/analysis/series_memo.h"

namespace rvlt {
namespace {

}  // namespace

std::size_t variability_window(std::size_t n) {
  using namespace calibration;
  if (n < VARIABILITY_WINDOW_SHORT_HISTORY_ROWS) return VARIABILITY_WINDOW_MIN_ROWS;
  return std::min(VARIABILITY_WINDOW_MAX_ROWS, std::max(VARIABILITY_WINDOW_MIN_ROWS, n / VARIABILITY_WINDOW_DIVISOR));
}

namespace {

// 100 * rolling std / rolling mean magnitude, floored so every entry divides.
// The same prefix-sum arithmetic as _rolling_std and _rolling_mean, fused into
// one pass.
Series coefficient_of_variation_pct(const Series& values, double window, bool clamp_at_zero) {
  const std::size_t n = values.size();
  const std::size_t w = std::max<std::size_t>(2, std::min(static_cast<std::size_t>(window), n));
  struct Prefix {
    double sum = 0.0, squares = 0.0, magnitude = 0.0;
  };
  Series out(n);
  trailing_windows<Prefix>(
      n, w,
      [&](Prefix& prefix, std::size_t i) {
        const double v = clamp_at_zero ? std::max(values[i], 0.0) : values[i];
        prefix.sum += v;
        prefix.squares += v * v;
        prefix.magnitude += std::abs(v);
      },
      [&](std::size_t i, const Prefix& prefix, const Prefix& start, std::size_t rows) {
        const double count = static_cast<double>(rows);
        const double m1 = (prefix.sum - start.sum) / count;
        const double m2 = (prefix.squares - start.squares) / count;
        const double mean_abs = (prefix.magnitude - start.magnitude) / count;
        out[i] = 100.0 * std::sqrt(std::max(0.0, m2 - m1 * m1)) / std::max(mean_abs, 1e-9);
      });
  return out;
}

// The channels the formulas read, as working copies only, never a raw column
// that happens to carry a derived series' name. A channel the history lacks
// reads as a constant series; a deque keeps the references handed out valid
// as more are added.
class WorkingInputs {
 public:
  WorkingInputs(const SeriesMap& filled, std::size_t n) : filled_(filled), n_(n) {}
  const Series& get(std::string_view name, double fallback) {
    if (const Series* found = filled_.find(name)) return *found;
    return fallbacks_.emplace_back(n_, fallback);
  }

 private:
  const SeriesMap& filled_;
  std::size_t n_;
  std::deque<Series> fallbacks_;
};

struct Readings {
  const Series& current;
  const Series& voltage;
  const Series& frequency;
  const Series& intake;
  const Series& discharge;
  const Series& measured_rate;
  const Series& motor_temp;
};

// The series each row gives by itself, in the order they are stored.
struct RowSeries {
  Series delta_p, hydraulic_hp, shaft_hp, efficiency, load, head, head_per_stage, normalized_head, normalized_rate,
      cooling, thermal_margin;
};

RowSeries row_series(const Readings& in, const AssetConfig& asset, std::size_t n) {
  const DerivedRowConstants constants(asset);
  RowSeries out{Series(n), Series(n), Series(n), Series(n), Series(n), Series(n),
                Series(n), Series(n), Series(n), Series(n), Series(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const DerivedRow row = derive_row(constants, {in.current[i], in.voltage[i], in.frequency[i], in.intake[i],
                                                   in.discharge[i], in.measured_rate[i], in.motor_temp[i]});
    out.delta_p[i] = row.delta_p;
    out.hydraulic_hp[i] = row.hydraulic_hp;
    out.shaft_hp[i] = row.shaft_hp;
    out.efficiency[i] = row.efficiency;
    out.load[i] = row.load;
    out.head[i] = row.head;
    out.head_per_stage[i] = row.head_per_stage;
    out.normalized_head[i] = row.normalized_head;
    out.normalized_rate[i] = row.normalized_rate;
    out.cooling[i] = row.cooling;
    out.thermal_margin[i] = row.thermal_margin;
  }
  return out;
}

struct WindowedSeries {
  Series current_imbalance, voltage_imbalance, current_cv, pressure_cv, flow_cv;
};

// The windowed series are the costly ones; a memo gives back those whose
// inputs a previous call had bit for bit.
WindowedSeries windowed_series(const TelemetryHistory& history, const SeriesMap& filled, const Series& current,
                               const Series& delta_p, const Series& measured_rate, Split split, SeriesMemo* memo) {
  const std::size_t n = history.timestamps.size();
  enum Slot : std::size_t { kCurrentImbalance, kVoltageImbalance, kCurrentCv, kPressureCv, kFlowCv };
  const auto imbalance = [&](Slot slot, std::string_view a, std::string_view b, std::string_view c) {
    if (!history.data.contains(a) || !history.data.contains(b) || !history.data.contains(c)) return Series(n, 0.0);
    const Series& pa = *filled.find(a);
    const Series& pb = *filled.find(b);
    const Series& pc = *filled.find(c);
    return memoised(memo, slot, {&pa, &pb, &pc}, {}, [&] { return _phase_imbalance(pa, pb, pc); });
  };
  const auto variation = [&](Slot slot, const Series& values, double window, bool clamp_at_zero) {
    return memoised(memo, slot, {&values}, {window, clamp_at_zero ? 1.0 : 0.0},
                    [&] { return coefficient_of_variation_pct(values, window, clamp_at_zero); });
  };
  const double w = static_cast<double>(variability_window(n));
  WindowedSeries out;
  run_both(
      split,
      [&] {
        out.current_imbalance =
            imbalance(kCurrentImbalance, "phase_a_current_a", "phase_b_current_a", "phase_c_current_a");
        out.voltage_imbalance =
            imbalance(kVoltageImbalance, "phase_a_voltage_v", "phase_b_voltage_v", "phase_c_voltage_v");
        out.current_cv = variation(kCurrentCv, current, w, false);
      },
      [&] {
        out.pressure_cv = variation(kPressureCv, delta_p, w, false);
        out.flow_cv = variation(kFlowCv, measured_rate, w, true);
      });
  return out;
}

}  // namespace

SeriesMap derive_series(const TelemetryHistory& history, const AssetConfig& asset, SeriesMemo* memo) {
  const std::size_t n = history.timestamps.size();

  SeriesMap result;
  // Room for the derived series set at the end, so the map is allocated
  // once. The readings below refer into it, but only until those sets begin.
  result.items.reserve(history.data.size() + DERIVED_SERIES.size());
  // Past PARALLEL_ROWS the columns are filled, and the windowed series below
  // computed, on both cores; each one is computed exactly as in one pass.
  const Split split = n >= PARALLEL_ROWS ? Split::Always : Split::Never;
  const std::size_t columns = history.data.items.size();
  for (const auto& [name, values] : history.data) result.items.emplace_back(name, Series());
  const auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t j = from; j < to; ++j) result.items[j].second = _interpolate(history.data.items[j].second);
  };
  run_both(split, [&] { fill(0, columns / 2); }, [&] { fill(columns / 2, columns); });

  WorkingInputs inputs(result, n);
  const Readings readings{
      inputs.get("motor_current_a", 0.0),
      inputs.get("motor_voltage_v", asset.rated_voltage_v),
      inputs.get("frequency_hz", calibration::REFERENCE_FREQUENCY_HZ),
      inputs.get("intake_pressure_psi", 0.0),
      inputs.get("discharge_pressure_psi", 0.0),
      inputs.get("liquid_rate_bpd", 0.0),
      inputs.get("motor_temp_c", 0.0),
  };
  RowSeries rows = row_series(readings, asset, n);
  WindowedSeries windowed =
      windowed_series(history, result, readings.current, rows.delta_p, readings.measured_rate, split, memo);

  // Each formula's series under its name; they are stored in the channel
  // table's order, which the map keeps.
  const std::pair<std::string_view, Series*> computed[] = {
      {"delta_pressure_psi", &rows.delta_p},
      {"hydraulic_hp", &rows.hydraulic_hp},
      {"estimated_shaft_hp", &rows.shaft_hp},
      {"efficiency_proxy_pct", &rows.efficiency},
      {"motor_load_pct", &rows.load},
      {"total_head_ft", &rows.head},
      {"head_per_stage_ft", &rows.head_per_stage},
      {"normalized_head_ft", &rows.normalized_head},
      {"normalized_rate_bpd", &rows.normalized_rate},
      {"cooling_velocity_ft_s", &rows.cooling},
      {"thermal_margin_c", &rows.thermal_margin},
      {"current_imbalance_pct", &windowed.current_imbalance},
      {"voltage_imbalance_pct", &windowed.voltage_imbalance},
      {"current_cv_pct", &windowed.current_cv},
      {"pressure_cv_pct", &windowed.pressure_cv},
      {"flow_cv_pct", &windowed.flow_cv},
  };
  static_assert(std::size(computed) == DERIVED_SERIES.size(), "one formula per derived row of the channel table");
  for (const std::string_view name : DERIVED_SERIES)
    for (const auto& [computed_name, values] : computed)
      if (computed_name == name) result.set(std::string(name), std::move(*values));
  return result;
}

}  // namespace rvlt
