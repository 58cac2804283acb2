// core/io/records_json.cpp
#include "core/io/records_json.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <string>
#include <variant>

#include "core/io/numbers.h"
#include "core/io/timestamps.h"
#include "core/model/alarm_calibration.h"
#include "core/model/errors.h"

namespace rvlt {
namespace {

// One settable field of a record: its JSON key and where it lives.
template <class Record>
struct Field {
  const char* name;
  // Which alternative is held decides both the JSON type demanded on reading and the one written.
  // The readers and writers of the table treat whatever is not text as a double, so a third type
  // needs a branch in record_from_json and in record_to_json.
  std::variant<std::string Record::*, double Record::*> member;
};

// Serves both directions: a key is accepted because it stands here, and the order here is the
// order written. The alarm baseline and alarm parameters are neither text nor double, so
// asset_extension reads them and to_json appends them.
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
  // Reached only by a value outside the listed kinds; the function still has to return something
  // then.
  return "a value";
}

// Takes a member that is no field of the table, or answers false.
template <class Record>
using ExtensionReader = bool (*)(Record&, const std::string& key, const Json& value);

// Starts from a default record and walks the members of the JSON object, not the table. A key that
// is absent therefore keeps its default, while an unknown key or a wrong type throws. An object
// holding only pump_stages changes that one field.
template <class Record, std::size_t N>
Record record_from_json(const Json& object, const char* record_name, const Field<Record> (&fields)[N],
                        ExtensionReader<Record> extension = nullptr) {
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
    // The table comes first, then the extension, and only a key that both decline is an error. An
    // extension that answers true has already stored the value, so nothing is left to do for that
    // key.
    if (field == nullptr && extension != nullptr && extension(record, key, value)) continue;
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
      // The variant has two alternatives and text was ruled out above, so this get cannot throw.
      // Integers are accepted as well as reals, since is_number is the only test.
      record.*std::get<double Record::*>(field->member) = value.as_double();
    }
  }
  return record;
}

// Writes each field of the table, defaults included, so a saved record keeps its values even if
// the defaults of the record change later.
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

// The keys for_each_field lists for a record, in its order.
template <class Record>
const std::vector<std::string_view>& field_names() {
  // Built once per record type, on the first call, by visiting a blank record; the language makes
  // that first call thread-safe. The list keeps views and not copies, so the keys that
  // for_each_field hands out must outlive the call.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    const Record blank{};
    for_each_field(blank, [&](std::string_view key, const auto&) { out.push_back(key); });
    return out;
  }();
  return names;
}

// Declared ahead because field_json and record_json call each other: a record is written member by
// member, and a member may itself be a record or a list of records.
template <class Record>
Json record_json(const Record& record);

// The JSON value of one member of a result record, by the member's type.
template <class T>
Json field_json(const T& value) {
  // The branch is picked at compile time, and field_from_dict has to read back what is written
  // here, so a new member type needs a branch in both. A type without one is taken for a record
  // and goes to record_json.
  if constexpr (std::is_same_v<T, std::string>) {
    return Json::from_string(value);
  } else if constexpr (std::is_same_v<T, long long>) {
    return Json::from_int(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return Json::from_real(value);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    // The key stays in the object even when there is no value, because record_from_dict refuses a
    // text that lacks a member belonging to its version.
    return value ? Json::from_real(*value) : Json();
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value ? Json::from_string(*value) : Json();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return string_array(value);
  } else if constexpr (std::is_same_v<T, OrderedMap<Series>> || std::is_same_v<T, OrderedMap<double>>) {
    Json out = Json::make_object();
    out.object.reserve(value.size());
    for (const auto& [name, item] : value) {
      if constexpr (std::is_same_v<T, OrderedMap<Series>>)
        out.object.emplace_back(name, real_array(item));
      else
        out.object.emplace_back(name, Json::from_real(item));
    }
    return out;
  } else if constexpr (is_record_list_v<T>) {
    Json out = Json::make_array();
    out.array.reserve(value.size());
    for (const auto& mode : value) out.array.push_back(record_json(mode));
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, double>>>) {
    // Written as an array of two-element arrays, such as [["a", 0.5], ["b", 0.2]], which keeps the
    // order and would keep a repeated name as well. The reader insists on exactly two elements.
    Json out = Json::make_array();
    out.array.reserve(value.size());
    for (const auto& [name, score] : value) {
      Json pair = Json::make_array();
      pair.array.reserve(2);
      pair.array.push_back(Json::from_string(name));
      pair.array.push_back(Json::from_real(score));
      out.array.push_back(std::move(pair));
    }
    return out;
  } else {
    return record_json(value);
  }
}

template <class Record>
Json record_json(const Record& record) {
  Json out = Json::make_object();
  out.object.reserve(field_names<Record>().size());
  for_each_field(record, [&](std::string_view key, const auto& value) {
    out.object.emplace_back(std::string(key), field_json(value));
  });
  return out;
}

// Shared by asset_extension and to_json so that the keys read and written agree. The error
// messages in asset_from_json and alarm_overrides spell the same keys out, so a renamed key has to
// be changed there too.
constexpr std::string_view kBaselineStart = "alarm_baseline_start";
constexpr std::string_view kBaselineEnd = "alarm_baseline_end";
constexpr std::string_view kAlarmParameters = "alarm_parameters";

// Being noreturn, it lets callers go on after a failed check as if the value were good, and lets
// baseline_instant end in its catch block without a return.
[[noreturn]] void asset_failure(const std::string& message) { throw ConstructionError("AssetConfig " + message); }

Instant baseline_instant(const std::string& key, const Json& value) {
  if (!value.is_string()) asset_failure("field '" + key + "' must be a string, not " + kind_name(value.kind));
  // The shared reader takes an empty text for a row's place, which names no time here.
  if (value.text.find_first_not_of(" \t\r\n") == std::string::npos)
    asset_failure("field '" + key + "' must name a time, such as 2026-01-01T00:00:00+00:00");
  // The shared reader reports bad text as InputError, but a faulty asset member must surface as
  // ConstructionError, which is what load_project promises its callers. The new message also names
  // the key and quotes the text.
  try {
    return _parse_timestamp(value.text, 0);
  } catch (const InputError&) {
    asset_failure("field '" + key + "' is not a time: '" + value.text + "'");
  }
}

std::string parameter_names() {
  std::string names;
  for (const AlarmParameterField& field : ALARM_PARAMETER_FIELDS) {
    if (!names.empty()) names += ", ";
    names += field.name;
  }
  return names;
}

// Puts into words the test that alarm_overrides makes, so the two must change together. With a
// least of 0 and a most of 1 it gives "above 0 and at most 1" when above_least is set, else "from
// 0 to 1".
std::string range_text(const AlarmParameterField& field) {
  // As a user would write the bound: 1 and 1000000, not 1.0 and 1e+06.
  const auto number = [](double v) {
    // A whole bound such as 2.0 is printed as 2, and 0.5 goes to shortest_real. The cast needs
    // whole bounds to fit a long long, since converting a larger double is undefined.
    if (v == std::trunc(v)) return std::to_string(static_cast<long long>(v));
    return shortest_real(v);
  };
  const std::string whole = field.kind == AlarmParameterKind::Rows ? "a whole number " : "";
  if (field.above_least) return whole + "above " + number(field.least) + " and at most " + number(field.most);
  return whole + "from " + number(field.least) + " to " + number(field.most);
}

// The overrides in the parameters' own order, whatever order they came in.
OrderedMap<double> alarm_overrides(const Json& value) {
  if (!value.is_object())
    asset_failure("field 'alarm_parameters' must be an object, not " + std::string(kind_name(value.kind)));
  // Two passes: the first checks each override and collects it as given, the second copies them
  // out in table order. Nothing reaches the asset unless the whole object is valid, because a
  // failure throws before the return.
  OrderedMap<double> given;
  for (const auto& [name, item] : value.object) {
    const AlarmParameterField* field = alarm_parameter_field(name);
    if (field == nullptr)
      asset_failure("alarm parameter '" + name + "' is none of " + parameter_names());
    const std::string what = "alarm parameter '" + name + "'";
    double number = 0.0;
    // A flag must be a JSON boolean; the number 1 is refused. It is kept as 1.0 or 0.0 because the
    // map holds doubles, and to_json turns it back into a boolean.
    if (field->kind == AlarmParameterKind::Flag) {
      if (item.kind != Json::Kind::Bool) asset_failure(what + " must be true or false, not " + kind_name(item.kind));
      number = item.boolean ? 1.0 : 0.0;
    } else {
      if (!item.is_number()) asset_failure(what + " must be a number, not " + kind_name(item.kind));
      number = item.as_double();
      // Only row counts have to be whole: 12.0 passes and 12.5 does not. For the other kinds this
      // is true at once.
      const bool whole = field->kind != AlarmParameterKind::Rows || number == std::trunc(number);
      // above_least shuts out the lower bound itself, while the upper bound is always allowed.
      // With a least of 0, the value 0 passes only if above_least is unset. A NaN fails because
      // its comparisons are false.
      const bool within = (field->above_least ? number > field->least : number >= field->least) &&
                          number <= field->most;
      if (!whole || !within) asset_failure(what + " must be " + range_text(*field));
    }
    given.set(name, number);
  }
  // OrderedMap compares its entries in order, so without this pass two assets with the same
  // overrides, typed in a different order, would not be equal and would be written differently.
  OrderedMap<double> ordered;
  for (const AlarmParameterField& field : ALARM_PARAMETER_FIELDS)
    if (const double* number = given.find(field.name)) ordered.set(std::string(field.name), *number);
  return ordered;
}

// Answers false without touching the asset when the key is not one of its three, and
// record_from_json then reports an unknown field. Members arrive one at a time and in any order,
// so the rule that ties start to end has to wait for asset_from_json.
bool asset_extension(AssetConfig& asset, const std::string& key, const Json& value) {
  if (key == kBaselineStart)
    asset.alarm_baseline_start = baseline_instant(key, value);
  else if (key == kBaselineEnd)
    asset.alarm_baseline_end = baseline_instant(key, value);
  else if (key == kAlarmParameters)
    asset.alarm_parameters = alarm_overrides(value);
  else
    return false;
  return true;
}

}  // namespace

AssetConfig asset_from_json(const Json& object) {
  AssetConfig asset = record_from_json(object, "AssetConfig", kAssetFields, &asset_extension);
  // Both ends or neither: a single one fails here. This check must come first, because the next
  // one reads the end as soon as a start is present.
  if (asset.alarm_baseline_start.has_value() != asset.alarm_baseline_end.has_value())
    asset_failure("alarm baseline needs both 'alarm_baseline_start' and 'alarm_baseline_end'");
  // Only an end before the start is refused; a baseline that starts and ends at the same instant
  // passes.
  if (asset.alarm_baseline_start && *asset.alarm_baseline_end < *asset.alarm_baseline_start)
    asset_failure("alarm baseline ends (" + iso_text(*asset.alarm_baseline_end) + ") before it starts (" +
                  iso_text(*asset.alarm_baseline_start) + ")");
  return asset;
}

// No extension reader is passed, so a key outside kThresholdFields ends in ConstructionError.
Thresholds thresholds_from_json(const Json& object) {
  return record_from_json(object, "Thresholds", kThresholdFields);
}

Json to_json(const AssetConfig& asset) {
  Json out = record_to_json(asset, kAssetFields);
  // 2^63 is the first whole double outside int64.
  const double stages = asset.pump_stages;
  // Writes a whole stage count as an integer, 120 for 120.0, while 120.5 stays a real. Infinity
  // equals its own truncation, so it needs the separate finite test, and the size limit keeps the
  // cast to int64 defined.
  if (std::isfinite(stages) && stages == std::trunc(stages) && std::fabs(stages) < 9223372036854775808.0) {
    for (auto& [key, value] : out.object)
      if (key == "pump_stages") value = Json::from_int(static_cast<std::int64_t>(stages));
  }
  // The alarm members are written only when they are set, so an asset without them yields just the
  // keys of kAssetFields.
  if (asset.alarm_baseline_start)
    out.object.emplace_back(std::string(kBaselineStart), Json::from_string(iso_text(*asset.alarm_baseline_start)));
  if (asset.alarm_baseline_end)
    out.object.emplace_back(std::string(kBaselineEnd), Json::from_string(iso_text(*asset.alarm_baseline_end)));
  if (!asset.alarm_parameters.empty()) {
    Json overrides = Json::make_object();
    for (const auto& [name, number] : asset.alarm_parameters) {
      // The map holds plain doubles, so the kind has to be looked up again by name. A name the
      // lookup does not know is written as a real rather than dropped.
      const AlarmParameterField* field = alarm_parameter_field(name);
      const AlarmParameterKind kind = field ? field->kind : AlarmParameterKind::Real;
      // Gives each value the JSON type that alarm_overrides demands on reading: a flag of 1.0
      // becomes true, since a number would be refused there, and a row count of 12.0 becomes 12.
      overrides.object.emplace_back(name, kind == AlarmParameterKind::Flag   ? Json::from_bool(number != 0.0)
                                          : kind == AlarmParameterKind::Rows ? Json::from_int(static_cast<std::int64_t>(number))
                                                                             : Json::from_real(number));
    }
    out.object.emplace_back(std::string(kAlarmParameters), std::move(overrides));
  }
  return out;
}

Json to_json(const Thresholds& limits) { return record_to_json(limits, kThresholdFields); }

Json to_json(const FailureModeResult& mode) { return record_json(mode); }

Json to_json(const ForecastResult& forecast) { return record_json(forecast); }

Json to_dict(const AnalysisResult& result) {
  Json out = record_json(result);
  // Version 1 is never named in the text. DictReader::version takes a missing key as 1 and refuses
  // an explicit 1, so the two must keep to the same rule.
  if constexpr (RESULT_VERSION > 1) out.set(std::string(RESULT_VERSION_KEY), Json::from_int(RESULT_VERSION));
  return out;
}

}  // namespace rvlt

namespace rvlt {
namespace {

// Reads one stored result, naming the offending member by its path so that a
// damaged database row says where it is damaged.
class DictReader {
 public:
  // The wanted text brings its own article, as kind_name does, so that the message reads "must be
  // a string, not null".
  [[noreturn]] static void fail(const std::string& path, const char* wanted, const Json& value) {
    throw ConstructionError("AnalysisResult member '" + path + "' must be " + wanted + ", not " +
                            kind_name(value.kind));
  }

  // Here path is a prefix that is empty or already ends in a dot: "a." and the key "b" are
  // reported as a.b. The value readers below take the full path of the value instead.
  static const Json& member(const Json& object, const std::string& path, std::string_view key) {
    const Json* value = object.find(key);
    if (value == nullptr) throw ConstructionError("AnalysisResult has no member '" + path + std::string(key) + "'");
    return *value;
  }

  // Every key of `object` must be a field of the record (or, on the result
  // itself, its version); a stray member means the text was not written by
  // to_dict, and dropping it silently would break the round trip.
  template <class Record>
  static void only(const Json& object, const std::string& path) {
    const std::vector<std::string_view>& keys = field_names<Record>();
    // The prefix ends in a dot, which is cut off to name the record itself: "a." becomes a. The
    // outermost result has an empty prefix and so gets a fixed name.
    if (!object.is_object()) fail(path.empty() ? "(result)" : path.substr(0, path.size() - 1), "an object", object);
    for (const auto& [key, value] : object.object) {
      // The version key is accepted only at the top, where the prefix is empty; inside a nested
      // record it counts as a stray member.
      bool known = path.empty() && key == RESULT_VERSION_KEY;
      for (std::string_view k : keys) known = known || key == k;
      if (!known) throw ConstructionError("AnalysisResult has no field '" + path + key + "'");
    }
  }

  // The text's version: 1 when it names none, as every text written before
  // versions were named.
  static int version(const Json& object) {
    // Something that is no object is given version 1 here instead of an error, so that the check
    // in only can report the wrong type.
    const Json* value = object.is_object() ? object.find(RESULT_VERSION_KEY) : nullptr;
    if (value == nullptr) return 1;
    // If RESULT_VERSION were 3, then 2 and 3 would pass while 1 and 4 would not. Refusing higher
    // numbers keeps this program from reading a layout it does not know.
    if (value->kind != Json::Kind::Int || value->integer < 2 || value->integer > RESULT_VERSION)
      throw ConstructionError("AnalysisResult member '" + std::string(RESULT_VERSION_KEY) +
                              "' must name a result version this program reads, up to " +
                              std::to_string(RESULT_VERSION) + " (a newer program may have written it)");
    return static_cast<int>(value->integer);
  }

  static double real(const Json& value, const std::string& path) {
    if (!value.is_number()) fail(path, "a number", value);
    return value.as_double();
  }

  // Null is the one way to say that there is no value; a value of another wrong kind still throws,
  // so damage is not taken for a gap.
  static std::optional<double> optional_real(const Json& value, const std::string& path) {
    if (value.is_null()) return std::nullopt;
    return real(value, path);
  }

  static std::string text(const Json& value, const std::string& path) {
    if (!value.is_string()) fail(path, "a string", value);
    return value.text;
  }

  // Returns a reference into value, not a copy, so it must not be used after value is gone.
  static const std::vector<Json>& array(const Json& value, const std::string& path) {
    if (!value.is_array()) fail(path, "an array", value);
    return value.array;
  }

  static std::vector<std::string> texts(const Json& value, const std::string& path) {
    const auto& items = array(value, path);
    std::vector<std::string> out;
    out.reserve(items.size());
    // Each element gets its own path, counted from 0, so a bad third entry of a is reported as
    // a[2].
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

// Declared ahead because field_from_dict calls it for nested records and is in turn called by it.
template <class Record>
Record record_from_dict(const Json& object, const std::string& path, int version);

// One member of a result record from its JSON value, by the member's type.
template <class T>
void field_from_dict(T& into, const Json& value, const std::string& path, int version) {
  using R = DictReader;
  // The lists and maps below are appended to, not cleared first, so into must be the empty member
  // of a fresh record, as record_from_dict provides. The type tests mirror those of field_json.
  if constexpr (std::is_same_v<T, std::string>) {
    into = R::text(value, path);
  } else if constexpr (std::is_same_v<T, long long>) {
    // to_dict writes an integer; anything else would not be written back alike.
    if (value.kind != Json::Kind::Int) R::fail(path, "an integer", value);
    into = value.integer;
  } else if constexpr (std::is_same_v<T, double>) {
    into = R::real(value, path);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    into = R::optional_real(value, path);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // A null leaves the member untouched, which relies on its starting out empty.
    if (!value.is_null()) into = R::text(value, path);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    into = R::texts(value, path);
  } else if constexpr (std::is_same_v<T, OrderedMap<Series>> || std::is_same_v<T, OrderedMap<double>>) {
    if (!value.is_object()) R::fail(path, "an object", value);
    into.items.reserve(value.object.size());
    // Entries are appended without a search for duplicates, so the keys of the object must be
    // distinct. Their order is kept, and it counts when two maps are compared.
    for (const auto& [name, item] : value.object) {
      if constexpr (std::is_same_v<T, OrderedMap<Series>>)
        into.items.emplace_back(name, R::reals(item, path + "." + name));
      else
        into.items.emplace_back(name, R::real(item, path + "." + name));
    }
  } else if constexpr (is_record_list_v<T>) {
    const auto& items = R::array(value, path);
    into.reserve(items.size());
    // Nested records name no version of their own, so the version of the whole text is handed down
    // to them.
    for (std::size_t i = 0; i < items.size(); ++i)
      into.push_back(record_from_dict<typename T::value_type>(items[i], R::indexed(path, i), version));
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, double>>>) {
    const auto& items = R::array(value, path);
    into.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string item_path = R::indexed(path, i);
      const auto& pair = R::array(items[i], item_path);
      // The length has to be checked before pair[0] and pair[1] are read, since indexing past the
      // end of a vector is undefined.
      if (pair.size() != 2)
        throw ConstructionError("AnalysisResult member '" + item_path + "' must be a pair of a name and a score");
      into.emplace_back(R::text(pair[0], item_path + "[0]"), R::real(pair[1], item_path + "[1]"));
    }
  } else {
    into = record_from_dict<T>(value, path, version);
  }
}

// `path` is empty for the result itself, else the record's own path. A
// member added after the text's `version` keeps its default when absent.
template <class Record>
Record record_from_dict(const Json& object, const std::string& path, int version) {
  using R = DictReader;
  // Turns a record's path into the prefix that only and member expect: "a" becomes "a.", while the
  // outermost result keeps an empty prefix so that its members are reported by bare name.
  const std::string prefix = path.empty() ? path : path + ".";
  // Runs before the members are read: it makes sure that this is an object, which the lookups
  // below take for granted, and it refuses stray keys, which a walk over the record's own fields
  // would never notice.
  R::only<Record>(object, prefix);
  Record record;
  for_each_field(record, [&](FieldKey key, auto& member) {
    // Only absence is forgiven, and only for a member newer than the text. With since at 2, a
    // version 1 text may leave the member out, but a version 2 text without it fails in member. If
    // an older text does hold the member, it is read and checked as usual.
    if (key.since > version && object.find(key.name) == nullptr) return;
    field_from_dict(member, R::member(object, prefix, key), prefix + std::string(key.name), version);
  });
  return record;
}

}  // namespace

// The version is settled first, since it decides which members may be missing throughout the tree.
// The empty path marks the outermost record, the only one that may carry the version key.
AnalysisResult result_from_dict(const Json& object) {
  return record_from_dict<AnalysisResult>(object, "", DictReader::version(object));
}

}  // namespace rvlt
