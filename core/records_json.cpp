// core/records_json.cpp
#include "core/records_json.h"

#include <cmath>
#include <string>
#include <variant>

#include "core/errors.h"

namespace rvlt {
namespace {

// One settable field of a record: its JSON key and where it lives.
template <class Record>
struct Field {
  const char* name;
  // The alternative held decides the JSON kind accepted on reading and produced on writing: a
  // string member pointer pairs with a JSON string, a double one with a number.
  std::variant<std::string Record::*, double Record::*> member;
};

// Drives both directions: record_from_json accepts just these keys, and record_to_json writes them
// in this order. A member left out of the table is refused as an unknown key on reading and absent
// from the output.
const Field<AssetConfig> kAssetFields[] = {
    {"asset_name", &AssetConfig::asset_name},
    {"well_name", &AssetConfig::well_name},
    {"install_date", &AssetConfig::install_date},
    {"rated_current_a", &AssetConfig::rated_current_a},
    {"rated_voltage_v", &AssetConfig::rated_voltage_v},
    {"rated_power_factor", &AssetConfig::rated_power_factor},
    {"rated_motor_efficiency", &AssetConfig::rated_motor_efficiency},
    {"motor_temp_limit_c", &AssetConfig::motor_temp_limit_c},
    {"insulation_class_temp_c", &AssetConfig::insulation_class_temp_c},
    {"pump_stages", &AssetConfig::pump_stages},
    {"pump_od_in", &AssetConfig::pump_od_in},
    {"casing_id_in", &AssetConfig::casing_id_in},
    {"fluid_specific_gravity", &AssetConfig::fluid_specific_gravity},
    {"baseline_mtbf_days", &AssetConfig::baseline_mtbf_days},
    {"expected_bep_rate_bpd", &AssetConfig::expected_bep_rate_bpd},
    {"minimum_cooling_velocity_ft_s", &AssetConfig::minimum_cooling_velocity_ft_s},
    {"alert_threshold", &AssetConfig::alert_threshold},
    {"critical_threshold", &AssetConfig::critical_threshold},
    {"notes", &AssetConfig::notes},
};

// Same contract as kAssetFields: the row order is the key order of the written object, and
// renaming a key here makes objects that carry the old name fail to load.
const Field<Thresholds> kThresholdFields[] = {
    {"high_motor_temp_c", &Thresholds::high_motor_temp_c},
    {"high_vibration_g", &Thresholds::high_vibration_g},
    {"high_current_pct", &Thresholds::high_current_pct},
    {"low_current_pct", &Thresholds::low_current_pct},
    {"high_phase_imbalance_pct", &Thresholds::high_phase_imbalance_pct},
    {"high_leakage_ma", &Thresholds::high_leakage_ma},
    {"high_gvf_pct", &Thresholds::high_gvf_pct},
    {"high_sand_ppm", &Thresholds::high_sand_ppm},
    {"low_intake_pressure_psi", &Thresholds::low_intake_pressure_psi},
    {"low_efficiency_proxy_pct", &Thresholds::low_efficiency_proxy_pct},
    {"minimum_head_retention_pct", &Thresholds::minimum_head_retention_pct},
};

// The article is part of the text so that it completes "must be a string, not ...". Int and Real
// share one name because a numeric field's error message makes no distinction between them.
const char* kind_name(Json::Kind kind) {
  switch (kind) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return "a boolean";
    case Json::Kind::Int:
    case Json::Kind::Real: return "a number";
    case Json::Kind::String: return "a string";
    case Json::Kind::Array: return "an array";
    case Json::Kind::Object: return "an object";
  }
  // Reached just when the kind matches none of the cases above, so the function still returns a
  // usable string.
  return "a value";
}

// Starts from a default-constructed record and overwrites the fields whose keys are present, so an
// empty object yields the defaults. Any unknown key or wrong kind throws, and the caller gets no
// half-filled record. Taking the table by array reference lets N be deduced, so the search covers
// the whole table.
template <class Record, std::size_t N>
Record record_from_json(const Json& object, const char* record_name, const Field<Record> (&fields)[N]) {
  if (!object.is_object())
    throw ConstructionError(std::string(record_name) + " must be built from a JSON object, not " +
                            kind_name(object.kind));
  Record record;
  // Pairs are applied in the order they are held: if a key occurs twice, both values must have the
  // right kind and the later one stays.
  for (const auto& [key, value] : object.object) {
    const Field<Record>* field = nullptr;
    for (const auto& f : fields)
      if (key == f.name) {
        field = &f;
        break;
      }
    // An unknown key is an error, so a misspelt name cannot quietly leave its field at the
    // default.
    if (field == nullptr) throw ConstructionError(std::string(record_name) + " has no field '" + key + "'");
    // get_if gives null when the entry points to a double member, which is why the std::get in the
    // other branch cannot throw.
    if (const auto* text = std::get_if<std::string Record::*>(&field->member)) {
      if (!value.is_string())
        throw ConstructionError(std::string(record_name) + " field '" + key + "' must be a string, not " +
                                kind_name(value.kind));
      record.*(*text) = value.text;
    } else {
      // Nothing is converted between kinds: the string "12" is refused for a numeric field, not
      // parsed.
      if (!value.is_number())
        throw ConstructionError(std::string(record_name) + " field '" + key + "' must be a number, not " +
                                kind_name(value.kind));
      record.*std::get<double Record::*>(field->member) = value.as_double();
    }
  }
  return record;
}

// Writes a pair for each table entry, defaults included, so the object names the full set of keys
// that record_from_json accepts with the same table.
template <class Record, std::size_t N>
Json record_to_json(const Record& record, const Field<Record> (&fields)[N]) {
  Json out = Json::make_object();
  out.object.reserve(N);
  for (const auto& f : fields) {
    if (const auto* text = std::get_if<std::string Record::*>(&f.member))
      out.object.emplace_back(f.name, Json::from_string(record.*(*text)));
    else
      out.object.emplace_back(f.name, Json::from_real(record.*std::get<double Record::*>(f.member)));
  }
  return out;
}

Json string_array(const std::vector<std::string>& texts) {
  Json out = Json::make_array();
  out.array.reserve(texts.size());
  for (const auto& t : texts) out.array.push_back(Json::from_string(t));
  return out;
}

Json real_array(const std::vector<double>& values) {
  Json out = Json::make_array();
  out.array.reserve(values.size());
  for (double v : values) out.array.push_back(Json::from_real(v));
  return out;
}

// An absent value becomes a default Json and its key stays in the object; append_optional_real in
// core/result_writer.cpp writes null for the same case.
Json optional_real(const std::optional<double>& v) { return v ? Json::from_real(*v) : Json(); }

}  // namespace

AssetConfig asset_from_json(const Json& object) { return record_from_json(object, "AssetConfig", kAssetFields); }

Thresholds thresholds_from_json(const Json& object) {
  return record_from_json(object, "Thresholds", kThresholdFields);
}

// pump_stages is stored as a double but written as an integer when it is whole: 120.0 becomes 120,
// while 120.5 stays a real.
Json to_json(const AssetConfig& asset) {
  Json out = record_to_json(asset, kAssetFields);
  // 2^63 is the first whole double outside int64.
  const double stages = asset.pump_stages;
  // The magnitude test must come before the cast, since converting a double outside the int64
  // range is undefined. Values that fail any test keep the real already in the object.
  if (std::isfinite(stages) && stages == std::trunc(stages) && std::fabs(stages) < 9223372036854775808.0) {
    // Replaces the value in place, so the key order stays that of kAssetFields. The literal must
    // match the table's key, or the value stays a real.
    for (auto& [key, value] : out.object)
      if (key == "pump_stages") value = Json::from_int(static_cast<std::int64_t>(stages));
  }
  return out;
}

Json to_json(const Thresholds& limits) { return record_to_json(limits, kThresholdFields); }

// Key order must stay the same as in append_mode in core/result_writer.cpp, which writes this
// object directly as text.
Json to_json(const FailureModeResult& mode) {
  Json out = Json::make_object();
  out.object.reserve(5);
  out.object.emplace_back("mode", Json::from_string(mode.mode));
  out.object.emplace_back("probability", Json::from_real(mode.probability));
  out.object.emplace_back("confidence", Json::from_real(mode.confidence));
  out.object.emplace_back("evidence", string_array(mode.evidence));
  out.object.emplace_back("actions", string_array(mode.actions));
  return out;
}

// Counterpart of append_forecast: the same eight keys in the same order, with the three day counts
// and the date present even when they have no value.
Json to_json(const ForecastResult& forecast) {
  Json out = Json::make_object();
  out.object.reserve(8);
  out.object.emplace_back("predicted_days_to_critical", optional_real(forecast.predicted_days_to_critical));
  out.object.emplace_back("earliest_days", optional_real(forecast.earliest_days));
  out.object.emplace_back("latest_days", optional_real(forecast.latest_days));
  out.object.emplace_back("predicted_date",
                          forecast.predicted_date ? Json::from_string(*forecast.predicted_date) : Json());
  out.object.emplace_back("method", Json::from_string(forecast.method));
  out.object.emplace_back("trend_per_day", Json::from_real(forecast.trend_per_day));
  out.object.emplace_back("trend_r2", Json::from_real(forecast.trend_r2));
  out.object.emplace_back("confidence", Json::from_real(forecast.confidence));
  return out;
}

// Builds the nested containers first, then moves them into the outer object. A member added,
// renamed or reordered here needs the same change in append_result_json, which produces the text
// without this tree.
Json to_dict(const AnalysisResult& result) {
  Json series = Json::make_object();
  series.object.reserve(result.series.size());
  // Each sample becomes a Json element of its own, so a long history costs far more memory here
  // than its doubles do.
  for (const auto& [name, values] : result.series) series.object.emplace_back(name, real_array(values));

  Json kpis = Json::make_object();
  kpis.object.reserve(result.kpis.size());
  for (const auto& [label, value] : result.kpis) kpis.object.emplace_back(label, Json::from_real(value));

  Json modes = Json::make_array();
  modes.array.reserve(result.failure_modes.size());
  for (const auto& mode : result.failure_modes) modes.array.push_back(to_json(mode));

  Json drivers = Json::make_array();
  drivers.array.reserve(result.top_drivers.size());
  for (const auto& [name, score] : result.top_drivers) {
    // A driver is a two-element array, name then score, such as ["x", 0.4], which keeps the order
    // of top_drivers.
    Json pair = Json::make_array();
    pair.array.reserve(2);
    pair.array.push_back(Json::from_string(name));
    pair.array.push_back(Json::from_real(score));
    drivers.array.push_back(std::move(pair));
  }

  Json out = Json::make_object();
  out.object.reserve(16);
  out.object.emplace_back("asset_name", Json::from_string(result.asset_name));
  out.object.emplace_back("generated_at", Json::from_string(result.generated_at));
  // Stays an integer to agree with append_result_json, which prints the count with std::to_string.
  out.object.emplace_back("sample_count", Json::from_int(result.sample_count));
  out.object.emplace_back("data_quality_pct", Json::from_real(result.data_quality_pct));
  out.object.emplace_back("latest_risk", Json::from_real(result.latest_risk));
  out.object.emplace_back("latest_anomaly", Json::from_real(result.latest_anomaly));
  out.object.emplace_back("latest_engineering_risk", Json::from_real(result.latest_engineering_risk));
  out.object.emplace_back("status", Json::from_string(result.status));
  out.object.emplace_back("timestamps", string_array(result.timestamps));
  // Moved to avoid copying the whole tree; series, kpis, modes and drivers must not be read after
  // this.
  out.object.emplace_back("series", std::move(series));
  out.object.emplace_back("kpis", std::move(kpis));
  out.object.emplace_back("failure_modes", std::move(modes));
  out.object.emplace_back("forecast", to_json(result.forecast));
  out.object.emplace_back("top_drivers", std::move(drivers));
  out.object.emplace_back("alerts", string_array(result.alerts));
  out.object.emplace_back("limitations", string_array(result.limitations));
  return out;
}

}  // namespace rvlt
