// core/records_json.cpp
#include "core/io/records_json.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <string>
#include <variant>

#include "core/model/errors.h"

namespace rvlt {
namespace {

// One settable field of a record: its JSON key and where it lives.
template <class Record>
struct Field {
  const char* name;
  std::variant<std::string Record::*, double Record::*> member;
};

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
  return "a value";
}

template <class Record, std::size_t N>
Record record_from_json(const Json& object, const char* record_name, const Field<Record> (&fields)[N]) {
  if (!object.is_object())
    throw ConstructionError(std::string(record_name) + " must be built from a JSON object, not " +
                            kind_name(object.kind));
  Record record;
  for (const auto& [key, value] : object.object) {
    const Field<Record>* field = nullptr;
    for (const auto& f : fields)
      if (key == f.name) {
        field = &f;
        break;
      }
    if (field == nullptr) throw ConstructionError(std::string(record_name) + " has no field '" + key + "'");
    if (const auto* text = std::get_if<std::string Record::*>(&field->member)) {
      if (!value.is_string())
        throw ConstructionError(std::string(record_name) + " field '" + key + "' must be a string, not " +
                                kind_name(value.kind));
      record.*(*text) = value.text;
    } else {
      if (!value.is_number())
        throw ConstructionError(std::string(record_name) + " field '" + key + "' must be a number, not " +
                                kind_name(value.kind));
      record.*std::get<double Record::*>(field->member) = value.as_double();
    }
  }
  return record;
}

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

Json optional_real(const std::optional<double>& v) { return v ? Json::from_real(*v) : Json(); }

}  // namespace

AssetConfig asset_from_json(const Json& object) { return record_from_json(object, "AssetConfig", kAssetFields); }

Thresholds thresholds_from_json(const Json& object) {
  return record_from_json(object, "Thresholds", kThresholdFields);
}

Json to_json(const AssetConfig& asset) {
  Json out = record_to_json(asset, kAssetFields);
  // 2^63 is the first whole double outside int64.
  const double stages = asset.pump_stages;
  if (std::isfinite(stages) && stages == std::trunc(stages) && std::fabs(stages) < 9223372036854775808.0) {
    for (auto& [key, value] : out.object)
      if (key == "pump_stages") value = Json::from_int(static_cast<std::int64_t>(stages));
  }
  return out;
}

Json to_json(const Thresholds& limits) { return record_to_json(limits, kThresholdFields); }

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

Json to_dict(const AnalysisResult& result) {
  Json series = Json::make_object();
  series.object.reserve(result.series.size());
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
  out.object.emplace_back("sample_count", Json::from_int(result.sample_count));
  out.object.emplace_back("data_quality_pct", Json::from_real(result.data_quality_pct));
  out.object.emplace_back("latest_risk", Json::from_real(result.latest_risk));
  out.object.emplace_back("latest_anomaly", Json::from_real(result.latest_anomaly));
  out.object.emplace_back("latest_engineering_risk", Json::from_real(result.latest_engineering_risk));
  out.object.emplace_back("status", Json::from_string(result.status));
  out.object.emplace_back("timestamps", string_array(result.timestamps));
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

namespace rvlt {
namespace {

// Reads one stored result, naming the offending member by its path so that a
// damaged database row says where it is damaged.
class DictReader {
 public:
  [[noreturn]] static void fail(const std::string& path, const char* wanted, const Json& value) {
    throw ConstructionError("AnalysisResult member '" + path + "' must be " + wanted + ", not " +
                            kind_name(value.kind));
  }

  static const Json& member(const Json& object, const std::string& path, std::string_view key) {
    const Json* value = object.find(key);
    if (value == nullptr) throw ConstructionError("AnalysisResult has no member '" + path + std::string(key) + "'");
    return *value;
  }

  // Every key of `object` must be one of `keys`; a stray member means the text
  // was not written by to_dict, and dropping it silently would break the
  // round trip.
  template <std::size_t N>
  static void only(const Json& object, const std::string& path, const char* const (&keys)[N]) {
    if (!object.is_object()) fail(path.empty() ? "(result)" : path.substr(0, path.size() - 1), "an object", object);
    for (const auto& [key, value] : object.object) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) throw ConstructionError("AnalysisResult has no field '" + path + key + "'");
    }
  }

  static double real(const Json& value, const std::string& path) {
    if (!value.is_number()) fail(path, "a number", value);
    return value.as_double();
  }

  static std::optional<double> optional_real(const Json& value, const std::string& path) {
    if (value.is_null()) return std::nullopt;
    return real(value, path);
  }

  static std::string text(const Json& value, const std::string& path) {
    if (!value.is_string()) fail(path, "a string", value);
    return value.text;
  }

  static const std::vector<Json>& array(const Json& value, const std::string& path) {
    if (!value.is_array()) fail(path, "an array", value);
    return value.array;
  }

  static std::vector<std::string> texts(const Json& value, const std::string& path) {
    const auto& items = array(value, path);
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(text(items[i], indexed(path, i)));
    return out;
  }

  static Series reals(const Json& value, const std::string& path) {
    const auto& items = array(value, path);
    Series out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(real(items[i], indexed(path, i)));
    return out;
  }

  static std::string indexed(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
  }
};

constexpr const char* RESULT_KEYS[] = {
    "asset_name", "generated_at", "sample_count", "data_quality_pct", "latest_risk", "latest_anomaly",
    "latest_engineering_risk", "status", "timestamps", "series", "kpis", "failure_modes",
    "forecast", "top_drivers", "alerts", "limitations"};
constexpr const char* MODE_KEYS[] = {"mode", "probability", "confidence", "evidence", "actions"};
constexpr const char* FORECAST_KEYS[] = {"predicted_days_to_critical", "earliest_days", "latest_days",
                                         "predicted_date", "method", "trend_per_day", "trend_r2", "confidence"};

FailureModeResult mode_from_dict(const Json& object, const std::string& path) {
  using R = DictReader;
  R::only(object, path + ".", MODE_KEYS);
  FailureModeResult mode;
  mode.mode = R::text(R::member(object, path + ".", "mode"), path + ".mode");
  mode.probability = R::real(R::member(object, path + ".", "probability"), path + ".probability");
  mode.confidence = R::real(R::member(object, path + ".", "confidence"), path + ".confidence");
  mode.evidence = R::texts(R::member(object, path + ".", "evidence"), path + ".evidence");
  mode.actions = R::texts(R::member(object, path + ".", "actions"), path + ".actions");
  return mode;
}

ForecastResult forecast_from_dict(const Json& object) {
  using R = DictReader;
  const std::string p = "forecast.";
  R::only(object, p, FORECAST_KEYS);
  ForecastResult f;
  f.predicted_days_to_critical =
      R::optional_real(R::member(object, p, "predicted_days_to_critical"), p + "predicted_days_to_critical");
  f.earliest_days = R::optional_real(R::member(object, p, "earliest_days"), p + "earliest_days");
  f.latest_days = R::optional_real(R::member(object, p, "latest_days"), p + "latest_days");
  const Json& date = R::member(object, p, "predicted_date");
  if (!date.is_null()) f.predicted_date = R::text(date, p + "predicted_date");
  f.method = R::text(R::member(object, p, "method"), p + "method");
  f.trend_per_day = R::real(R::member(object, p, "trend_per_day"), p + "trend_per_day");
  f.trend_r2 = R::real(R::member(object, p, "trend_r2"), p + "trend_r2");
  f.confidence = R::real(R::member(object, p, "confidence"), p + "confidence");
  return f;
}

}  // namespace

AnalysisResult result_from_dict(const Json& object) {
  using R = DictReader;
  R::only(object, "", RESULT_KEYS);
  AnalysisResult r;
  r.asset_name = R::text(R::member(object, "", "asset_name"), "asset_name");
  r.generated_at = R::text(R::member(object, "", "generated_at"), "generated_at");
  const Json& count = R::member(object, "", "sample_count");
  // to_dict writes an integer; anything else would not be written back alike.
  if (count.kind != Json::Kind::Int) R::fail("sample_count", "an integer", count);
  r.sample_count = count.integer;
  r.data_quality_pct = R::real(R::member(object, "", "data_quality_pct"), "data_quality_pct");
  r.latest_risk = R::real(R::member(object, "", "latest_risk"), "latest_risk");
  r.latest_anomaly = R::real(R::member(object, "", "latest_anomaly"), "latest_anomaly");
  r.latest_engineering_risk = R::real(R::member(object, "", "latest_engineering_risk"), "latest_engineering_risk");
  r.status = R::text(R::member(object, "", "status"), "status");
  r.timestamps = R::texts(R::member(object, "", "timestamps"), "timestamps");

  const Json& series = R::member(object, "", "series");
  if (!series.is_object()) R::fail("series", "an object", series);
  r.series.items.reserve(series.object.size());
  for (const auto& [name, values] : series.object) r.series.items.emplace_back(name, R::reals(values, "series." + name));

  const Json& kpis = R::member(object, "", "kpis");
  if (!kpis.is_object()) R::fail("kpis", "an object", kpis);
  r.kpis.items.reserve(kpis.object.size());
  for (const auto& [label, value] : kpis.object) r.kpis.items.emplace_back(label, R::real(value, "kpis." + label));

  const auto& modes = R::array(R::member(object, "", "failure_modes"), "failure_modes");
  r.failure_modes.reserve(modes.size());
  for (std::size_t i = 0; i < modes.size(); ++i)
    r.failure_modes.push_back(mode_from_dict(modes[i], R::indexed("failure_modes", i)));

  r.forecast = forecast_from_dict(R::member(object, "", "forecast"));

  const auto& drivers = R::array(R::member(object, "", "top_drivers"), "top_drivers");
  r.top_drivers.reserve(drivers.size());
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    const std::string path = R::indexed("top_drivers", i);
    const auto& pair = R::array(drivers[i], path);
    if (pair.size() != 2)
      throw ConstructionError("AnalysisResult member '" + path + "' must be a pair of a name and a score");
    r.top_drivers.emplace_back(R::text(pair[0], path + "[0]"), R::real(pair[1], path + "[1]"));
  }

  r.alerts = R::texts(R::member(object, "", "alerts"), "alerts");
  r.limitations = R::texts(R::member(object, "", "limitations"), "limitations");
  return r;
}

}  // namespace rvlt
