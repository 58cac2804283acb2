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
  // Extensions, written only when set, so that an asset without them has
  // the form it always had. A pinned alarm baseline: the instants its first
  // and last healthy rows may lie at, both or neither.
  std::optional<Instant> alarm_baseline_start;
  std::optional<Instant> alarm_baseline_end;
  // Overrides of the alarm parameters (core/model/alarm_calibration.h), by
  // member name in declaration order, a flag as 0 or 1.
  OrderedMap<double> alarm_parameters;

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

// One alarm episode of an analysis, as the answer and the stored result carry
// it: its times are the history's own timestamp texts, as in `timestamps`.
struct AlarmEpisodeResult {
  std::string source;               // "score" or "no_data"
  std::string start;
  std::optional<std::string> end;   // absent while the episode is open
  std::string peak_at;
  double peak = 0.0;                // the smoothed deviation at the peak, in robust spreads
  std::string severity;             // the status band of the risk at the peak
  std::string leading_channel;
  std::string leading_mode;         // empty when no mode leads
  double mode_probability = 0.0;
  long long rows = 0;

  bool operator==(const AlarmEpisodeResult&) const = default;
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
  std::vector<AlarmEpisodeResult> alarms;
};

// How the field lists below name a member: its JSON key; whether it holds
// one entry per history row (a drawn view keeps only the rows it draws);
// and the result version that added it. A stored text of an earlier version
// lacks the members added after it, and its reader gives them their
// defaults, so that every assessment ever stored still opens. Converts to
// the key, so a visitor that only wants the key takes a std::string_view.
struct FieldKey {
  std::string_view name;
  bool per_row = false;
  int since = 1;
  constexpr operator std::string_view() const { return name; }
};

// The version of the result text this program writes. A text names its
// version in a last member "result_version" only from version 2 on, so a
// text without one is version 1, the form every earlier program stored.
inline constexpr int RESULT_VERSION = 2;
inline constexpr std::string_view RESULT_VERSION_KEY = "result_version";

// The members of the three result records, each named once, in declaration
// order. Every form of a result (the JSON tree, its reader, the streaming
// writer and the drawn view) walks these lists, so a new member is one line
// here, with the version that added it; a member of a type none of them
// knows yet fails to compile in each. `visit(key, member)` is called once per
// member, `key` a FieldKey; the record may be const.
template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, FailureModeResult>
void for_each_field(R& mode, Visit&& visit) {
  visit(FieldKey{"mode"}, mode.mode);
  visit(FieldKey{"probability"}, mode.probability);
  visit(FieldKey{"confidence"}, mode.confidence);
  visit(FieldKey{"evidence"}, mode.evidence);
  visit(FieldKey{"actions"}, mode.actions);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, ForecastResult>
void for_each_field(R& forecast, Visit&& visit) {
  visit(FieldKey{"predicted_days_to_critical"}, forecast.predicted_days_to_critical);
  visit(FieldKey{"earliest_days"}, forecast.earliest_days);
  visit(FieldKey{"latest_days"}, forecast.latest_days);
  visit(FieldKey{"predicted_date"}, forecast.predicted_date);
  visit(FieldKey{"method"}, forecast.method);
  visit(FieldKey{"trend_per_day"}, forecast.trend_per_day);
  visit(FieldKey{"trend_r2"}, forecast.trend_r2);
  visit(FieldKey{"confidence"}, forecast.confidence);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, AlarmEpisodeResult>
void for_each_field(R& alarm, Visit&& visit) {
  visit(FieldKey{"source", false, 2}, alarm.source);
  visit(FieldKey{"start", false, 2}, alarm.start);
  visit(FieldKey{"end", false, 2}, alarm.end);
  visit(FieldKey{"peak_at", false, 2}, alarm.peak_at);
  visit(FieldKey{"peak", false, 2}, alarm.peak);
  visit(FieldKey{"severity", false, 2}, alarm.severity);
  visit(FieldKey{"leading_channel", false, 2}, alarm.leading_channel);
  visit(FieldKey{"leading_mode", false, 2}, alarm.leading_mode);
  visit(FieldKey{"mode_probability", false, 2}, alarm.mode_probability);
  visit(FieldKey{"rows", false, 2}, alarm.rows);
}

template <class R, class Visit>
  requires std::same_as<std::remove_const_t<R>, AnalysisResult>
void for_each_field(R& result, Visit&& visit) {
  visit(FieldKey{"asset_name"}, result.asset_name);
  visit(FieldKey{"generated_at"}, result.generated_at);
  visit(FieldKey{"sample_count"}, result.sample_count);
  visit(FieldKey{"data_quality_pct"}, result.data_quality_pct);
  visit(FieldKey{"latest_risk"}, result.latest_risk);
  visit(FieldKey{"latest_anomaly"}, result.latest_anomaly);
  visit(FieldKey{"latest_engineering_risk"}, result.latest_engineering_risk);
  visit(FieldKey{"status"}, result.status);
  visit(FieldKey{"timestamps", true}, result.timestamps);
  visit(FieldKey{"series", true}, result.series);
  visit(FieldKey{"kpis"}, result.kpis);
  visit(FieldKey{"failure_modes"}, result.failure_modes);
  visit(FieldKey{"forecast"}, result.forecast);
  visit(FieldKey{"top_drivers"}, result.top_drivers);
  visit(FieldKey{"alerts"}, result.alerts);
  visit(FieldKey{"limitations"}, result.limitations);
  // Version 2: the alarm episodes, after every member of version 1.
  visit(FieldKey{"alarms", false, 2}, result.alarms);
}

// A record with a field list: its JSON forms are written and read member by
// member, also inside a list of such records.
template <class T>
concept FieldRecord = requires(T& record) { for_each_field(record, [](FieldKey, auto&) {}); };

template <class T>
inline constexpr bool is_record_list_v = false;
template <FieldRecord T>
inline constexpr bool is_record_list_v<std::vector<T>> = true;

// Invariant: every channel holds exactly one value per timestamp. Every
// producer of a history (the CSV readers, the import, the demo, the project
// loader, the fleet's replays, the sensitivity scenarios) passes it through
// check_history before handing it out, so the engine relies on it unchecked.
struct TelemetryHistory {
  std::vector<Instant> timestamps;
  OrderedMap<Series> data;  // channel name to readings; NaN marks a missing one
  std::string source;
};

// Throws InputError "{kind} channel '{name}' has {k} values for {n}
// timestamps." for the first channel whose length differs.
void check_history(const TelemetryHistory& history, std::string_view kind = "Telemetry");

}  // namespace rvlt
