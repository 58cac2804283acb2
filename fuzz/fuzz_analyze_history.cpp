// Small histories of any values (NaN and the infinities included), with any
// asset and threshold values and, when the asset pins one, any alarm
// baseline of its rows with any overrides of the alarm parameters, into the
// analysis pipeline. Whatever the readings, the pipeline must not crash, and
// every risk, anomaly and probability it reports must be a number from 0
// to 1.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/model/alarm_calibration.h"
#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/analysis/pipeline.h"
#include "core/io/records_json.h"
#include "core/runtime/parallel.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// The trailing underscore keeps the name clear of the NAN macro that <cmath> defines.
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// Readings that stress guards: zeros of both signs, values at the divisor
// floor, huge and tiny magnitudes, and everyday field values.
constexpr std::array<double, 24> PALETTE = {
    0.0,    -0.0,   1.0,    -1.0,   1e-12,  1e-9,   1e300, -1e300,
    NAN_,   INF,    -INF,   std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
    110.0,  2200.0, 95.0,   1800.0, 2600.0, 0.3,    60.0,  4200.0,
    20.0,   150.0,  1e9,
};

// A channel's position is its bit in channel_mask, so reordering the names changes what a saved
// input means.
constexpr std::array<std::string_view, 19> CHANNELS = {
    "motor_current_a",   "motor_voltage_v",        "motor_temp_c",      "intake_temp_c",
    "intake_pressure_psi", "discharge_pressure_psi", "vibration_g",       "frequency_hz",
    "liquid_rate_bpd",   "gas_volume_fraction_pct", "sand_ppm",          "current_leakage_ma",
    "phase_a_current_a", "phase_b_current_a",      "phase_c_current_a", "phase_a_voltage_v",
    "phase_b_voltage_v", "phase_c_voltage_v",      "unknown_extra",
};

// The top two bits of the first byte choose the source. With 0x80 set, eight more bytes become a
// double of any bit pattern; otherwise 0x40 gives a whole number from 100 to 163, so 0x45 is 105.
// Once the input has run out, the byte is 0 and the result is PALETTE[0], 0.0.
double value(rvlt::fuzz::Bytes& bytes) {
  const std::uint8_t pick = bytes.byte();
  if (pick & 0x80) return bytes.raw<double>();
  // A slowly varying everyday value, so that the palette's extremes stand out.
  if (pick & 0x40) return 100.0 + (pick & 0x3f);
  // Here pick is 0 to 63, so the remainder wraps round the 24 entries: 26 selects entry 2, which
  // is 1.0.
  return PALETTE[pick % PALETTE.size()];
}

bool fraction(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

void check_fraction_series(const rvlt::AnalysisResult& result, std::string_view name, std::size_t n) {
  const rvlt::Series* series = result.series.find(name);
  // The null test comes first because the size test and the loop below both dereference the
  // pointer.
  require(series != nullptr && series->size() == n, "every export series has one value per row");
  for (const double v : *series) require(fraction(v), "risk, anomaly and engineering risk stay within 0 to 1");
}

}  // namespace

// The pipeline's stages hand half their work to a helper thread when one is
// idle; here both threads would update the same coverage counters at once,
// and on a shared machine the second core is seldom free. Each stage's
// pieces are the same functions either way (the threads' own hand-over is
// tested in tests/core/runtime).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rvlt::keep_to_one_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rvlt::fuzz::Bytes bytes(data, size);
  const std::size_t n = 6 + bytes.byte() % 42;  // 6 and 7 rows must fail cleanly
  const std::uint32_t channel_mask = bytes.raw<std::uint32_t>();
  const std::uint8_t record_flags = bytes.byte();

  rvlt::AssetConfig asset;
  rvlt::Thresholds limits;
  if (record_flags & 1) {
    for (double* field : {&asset.rated_current_a, &asset.rated_voltage_v, &asset.rated_power_factor,
                          &asset.rated_motor_efficiency, &asset.insulation_class_temp_c, &asset.pump_stages,
                          &asset.pump_od_in, &asset.casing_id_in, &asset.fluid_specific_gravity,
                          &asset.baseline_mtbf_days, &asset.minimum_cooling_velocity_ft_s,
                          &asset.alert_threshold, &asset.critical_threshold})
      *field = value(bytes);
  }
  if (record_flags & 2) {
    for (double* field : {&limits.high_motor_temp_c, &limits.high_vibration_g, &limits.high_current_pct,
                          &limits.low_current_pct, &limits.high_phase_imbalance_pct, &limits.high_leakage_ma,
                          &limits.high_gvf_pct, &limits.high_sand_ppm, &limits.low_intake_pressure_psi,
                          &limits.low_efficiency_proxy_pct, &limits.minimum_head_retention_pct})
      *field = value(bytes);
  }
  static constexpr std::array<std::string_view, 5> INSTALL_DATES = {"", "2025-06-01", "2030-01-01", "0001-01-01",
                                                                    "not a date"};
  asset.install_date = std::string(INSTALL_DATES[(record_flags >> 2) % INSTALL_DATES.size()]);

  rvlt::TelemetryHistory history;
  history.source = "fuzz";
  // Ascending instants with steps from none (equal instants) to years.
  auto t = rvlt::Instant(std::chrono::seconds(1767225600));  // 2026-01-01
  static constexpr std::array<long long, 8> STEPS_S = {0, 1, 60, 3600, 3600, 86400, 365LL * 86400, 7};
  for (std::size_t i = 0; i < n; ++i) {
    history.timestamps.push_back(t);
    t += std::chrono::seconds(STEPS_S[bytes.byte() % STEPS_S.size()]);
  }
  for (std::size_t c = 0; c < CHANNELS.size(); ++c) {
    if (!(channel_mask & (1u << c))) continue;
    rvlt::Series series(n);
    for (double& v : series) v = value(bytes);
    history.data.set(std::string(CHANNELS[c]), std::move(series));
  }

  // After the readings, so that an input written before these bytes pins
  // nothing: an alarm baseline over some of the rows, and overrides of the
  // alarm parameters at values their ranges admit, the bounds among them.
  const std::uint8_t alarm_flags = bytes.byte();
  if (alarm_flags & 1) {
    const std::size_t from = bytes.byte() % n;
    const std::size_t to = std::min(n - 1, from + bytes.byte() % n);
    asset.alarm_baseline_start = history.timestamps[from];
    asset.alarm_baseline_end = history.timestamps[to];
  }
  if (alarm_flags & 2) {
    for (const rvlt::AlarmParameterField& field : rvlt::ALARM_PARAMETER_FIELDS) {
      const std::uint8_t pick = bytes.byte();
      if (!(pick & 1)) continue;
      const double least = field.above_least ? field.least + 1e-9 : field.least;
      const std::array<double, 6> values = {least, field.most, least + 1.0, 0.5 * (least + field.most), 2.0, 10.0};
      double v = std::min(values[(pick >> 1) % values.size()], field.most);
      if (field.kind == rvlt::AlarmParameterKind::Rows) v = std::trunc(v);
      if (field.kind == rvlt::AlarmParameterKind::Flag) v = pick & 2 ? 1.0 : 0.0;
      asset.alarm_parameters.set(std::string(field.name), v);
    }
  }

  rvlt::AnalysisResult result;
  try {
    result = rvlt::analyze_history(history, asset, limits);
  } catch (const rvlt::InputError& error) {
    const std::string_view message = error.what();
    if (asset.alarm_baseline_start && n >= 8) {
      require(message.starts_with("The alarm baseline period (") && message.ends_with("it needs at least 8."),
              "a pinned baseline of the history fails only for holding too few rows");
      return 0;
    }
    require(n < 8 && message == "At least 8 telemetry rows are required.",
            "only a short history fails, with the user's message");
    return 0;
  }
  require(n >= 8, "a short history fails");
  require(result.sample_count == static_cast<long long>(n), "sample_count is the row count");
  require(fraction(result.latest_risk), "latest risk is a number from 0 to 1");
  require(fraction(result.latest_anomaly), "latest anomaly is a number from 0 to 1");
  require(fraction(result.latest_engineering_risk), "latest engineering risk is a number from 0 to 1");
  require(result.data_quality_pct >= 0.0 && result.data_quality_pct <= 100.0, "data quality is a percentage");
  for (const std::string_view name : {"risk", "anomaly", "engineering_risk"}) check_fraction_series(result, name, n);
  require(result.failure_modes.size() == 8, "eight failure modes");
  for (const auto& mode : result.failure_modes)
    require(fraction(mode.probability) && fraction(mode.confidence), "mode probabilities are numbers from 0 to 1");
  require(result.failure_modes.front().probability == result.latest_engineering_risk,
          "the leading mode carries the engineering risk");
  require(fraction(result.forecast.confidence), "forecast confidence is a number from 0 to 1");
  const std::string status = result.status;
  require(status == "NORMAL" || status == "WATCH" || status == "ALERT" || status == "CRITICAL", "a known status");
  for (const rvlt::AlarmEpisodeResult& alarm : result.alarms)
    require((alarm.source == "score" || alarm.source == "no_data") && alarm.rows >= 0, "alarm episodes are whole");
  (void)rvlt::to_json_compact(rvlt::to_dict(result));
  return 0;
}
