// core/model/records.h
//
// The records every module speaks: the installation's configuration, the
// diagnostic limits, the three result records and the telemetry history.
// Plain values with defaults; their JSON forms live in core/records_json.h.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/io/ordered_map.h"
#include "core/model/calibration.h"
#include "core/model/channels.h"

namespace rvlt {

// One UTC instant at microsecond resolution.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// One double per telemetry row, in time order.
using Series = std::vector<double>;

// Series name to series; keeps insertion order. A name that a reader looks up
// and the map lacks reads as zeros (see SeriesOrZeros in core/primitives.h).
using SeriesMap = OrderedMap<Series>;

struct AssetConfig {
  std::string asset_name = "ESP-001";
  std::string well_name = "Well-01";
  std::string install_date;
  double rated_current_a = 110.0;
  double rated_voltage_v = 2200.0;
  double rated_power_factor = 0.86;
  double rated_motor_efficiency = 0.86;
  double motor_temp_limit_c = 150.0;
  double insulation_class_temp_c = 180.0;
  double pump_stages = 180;  // whole by default; a fraction received in JSON is kept
  double pump_od_in = 5.62;
  double casing_id_in = 7.0;
  double fluid_specific_gravity = 0.92;
  double baseline_mtbf_days = 730.0;
  double expected_bep_rate_bpd = 4200.0;
  double minimum_cooling_velocity_ft_s = 1.0;
  double alert_threshold = calibration::DEFAULT_ALERT_RISK;
  double critical_threshold = calibration::DEFAULT_CRITICAL_RISK;
  std::string notes;

  bool operator==(const AssetConfig&) const = default;
};

struct Thresholds {
  double high_motor_temp_c = 135.0;
  double high_vibration_g = 0.35;
  double high_current_pct = 110.0;
  double low_current_pct = 45.0;
  double high_phase_imbalance_pct = 5.0;
  double high_leakage_ma = 10.0;
  double high_gvf_pct = 20.0;
  double high_sand_ppm = 100.0;
  double low_intake_pressure_psi = 150.0;
  double low_efficiency_proxy_pct = 35.0;
  double minimum_head_retention_pct = 80.0;

  bool operator==(const Thresholds&) const = default;
};

struct FailureModeResult {
  std::string mode;
  double probability = 0.0;
  double confidence = 0.0;
  std::vector<std::string> evidence;
  std::vector<std::string> actions;

  bool operator==(const FailureModeResult&) const = default;
};

struct ForecastResult {
  std::optional<double> predicted_days_to_critical;
  std::optional<double> earliest_days;
  std::optional<double> latest_days;
  std::optional<std::string> predicted_date;
  std::string method;
  double trend_per_day = 0.0;
  double trend_r2 = 0.0;
  double confidence = 0.0;

  bool operator==(const ForecastResult&) const = default;
};

struct AnalysisResult {
  std::string asset_name;
  std::string generated_at;
  long long sample_count = 0;
  double data_quality_pct = 0.0;
  double latest_risk = 0.0;
  double latest_anomaly = 0.0;
  double latest_engineering_risk = 0.0;
  std::string status;
  std::vector<std::string> timestamps;
  OrderedMap<Series> series;
  OrderedMap<double> kpis;
  std::vector<FailureModeResult> failure_modes;
  ForecastResult forecast;
  std::vector<std::pair<std::string, double>> top_drivers;
  std::vector<std::string> alerts;
  std::vector<std::string> limitations;
};

// The members of the three result records, each named once with its JSON key,
// in declaration order. Every JSON form of a result (to_dict, result_from_dict
// and the streaming writer) walks these lists, so a new field is one line
// here; a member of a type none of them knows yet fails to compile in each.
// `visit(key, member)` is called once per member; the record may be const.
template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, FailureModeResult>
void for_each_field(R& mode, Visit&& visit) {
  visit("mode", mode.mode);
  visit("probability", mode.probability);
  visit("confidence", mode.confidence);
  visit("evidence", mode.evidence);
  visit("actions", mode.actions);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, ForecastResult>
void for_each_field(R& forecast, Visit&& visit) {
  visit("predicted_days_to_critical", forecast.predicted_days_to_critical);
  visit("earliest_days", forecast.earliest_days);
  visit("latest_days", forecast.latest_days);
  visit("predicted_date", forecast.predicted_date);
  visit("method", forecast.method);
  visit("trend_per_day", forecast.trend_per_day);
  visit("trend_r2", forecast.trend_r2);
  visit("confidence", forecast.confidence);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, AnalysisResult>
void for_each_field(R& result, Visit&& visit) {
  visit("asset_name", result.asset_name);
  visit("generated_at", result.generated_at);
  visit("sample_count", result.sample_count);
  visit("data_quality_pct", result.data_quality_pct);
  visit("latest_risk", result.latest_risk);
  visit("latest_anomaly", result.latest_anomaly);
  visit("latest_engineering_risk", result.latest_engineering_risk);
  visit("status", result.status);
  visit("timestamps", result.timestamps);
  visit("series", result.series);
  visit("kpis", result.kpis);
  visit("failure_modes", result.failure_modes);
  visit("forecast", result.forecast);
  visit("top_drivers", result.top_drivers);
  visit("alerts", result.alerts);
  visit("limitations", result.limitations);
}

// Invariant: every channel holds exactly one value per timestamp. Every
// producer of a history (the CSV readers, the import, the demo, the project
// loader, the fleet's replays, the sensitivity scenarios) passes it through
// check_history before handing it out, so the engine relies on it unchecked.
struct TelemetryHistory {
  std::vector<Instant> timestamps;
  OrderedMap<Series> data;  // channel name to readings; NaN marks a missing one
  std::string source;
};

// Throws ValueError "{kind} channel '{name}' has {k} values for {n}
// timestamps." for the first channel whose length differs.
void check_history(const TelemetryHistory& history, std::string_view kind = "Telemetry");

}  // namespace rvlt
