/*
 * Turns the text of a watch configuration into a WatchConfig, or throws an InputError at the first
 * thing it cannot accept. parse_watch_config reads the top level and hands each entry of wells to
 * read_well together with the path built so far, such as wells[1], so that the small checkers can
 * name the exact place. A caller gets a whole configuration or an exception, not a partly read
 * one.
 */
#include "live/watch_config.h"

#include <set>

#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "live/sources.h"

namespace rvlt {

namespace {

// Refuses unknown members, so that a misspelt optional one is reported instead of ignored. With
// path wells[0] and key asest the message begins wells[0].asest; at the root, where path is empty,
// the key stands without a leading dot.
void only_members(const Json& object, const std::string& path, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.object) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || key == k;
    if (!ok) throw InputError((path.empty() ? "" : path + ".") + key + ": is not a member of " +
                              (path.empty() ? "a watch configuration." : "this object."));
  }
}

// The reference returned points into value and lives only as long as that Json does.
const std::string& text_of(const Json& value, const std::string& path) {
  if (!value.is_string() || value.text.empty()) throw InputError(path + ": must be a text that is not empty.");
  return value.text;
}

Instant time_of(const Json& value, const std::string& path) {
  // Read outside the try: text_of already puts the path in its message, and the catch below would
  // add it a second time.
  const std::string& text = text_of(value, path);
  try {
    return _parse_timestamp(text, 0);
  } catch (const InputError& e) {
    throw InputError(path + ": " + e.what());
  }
}

WatchedWellConfig read_well(const Json& value, const std::string& path) {
  if (!value.is_object()) throw InputError(path + ": must be an object.");
  only_members(value, path, {"id", "asset", "baseline", "sources"});
  WatchedWellConfig well;
  well.settings = value;
  const Json* id = value.find("id");
  if (id == nullptr) throw InputError(path + ".id: is missing.");
  well.id = text_of(*id, path + ".id");
  if (const Json* asset = value.find("asset")) well.asset_name = text_of(*asset, path + ".asset");
  // A null baseline counts as none given, while a null asset is refused by text_of.
  if (const Json* baseline = value.find("baseline"); baseline != nullptr && !baseline->is_null()) {
    const std::string b = path + ".baseline";
    if (!baseline->is_object()) throw InputError(b + ": must be an object with start and end.");
    only_members(*baseline, b, {"start", "end"});
    const Json* start = baseline->find("start");
    const Json* end = baseline->find("end");
    if (start == nullptr || end == nullptr) throw InputError(b + ": needs both start and end.");
    well.baseline_start = time_of(*start, b + ".start");
    well.baseline_end = time_of(*end, b + ".end");
    // An end equal to the start is refused too, as the period would have no length.
    if (*well.baseline_end <= *well.baseline_start) throw InputError(b + ".end: must come after start.");
  }
  const Json* sources = value.find("sources");
  if (sources == nullptr || !sources->is_array() || sources->array.empty())
    throw InputError(path + ".sources: must be an array of at least one source.");
  for (std::size_t k = 0; k < sources->array.size(); ++k) {
    const std::string s = path + ".sources[" + std::to_string(k) + "]";
    const Json& source = sources->array[k];
    if (!source.is_object()) throw InputError(s + ": must be an object.");
    const Json* kind = source.find("kind");
    if (kind == nullptr) throw InputError(s + ".kind: is missing; choose " + source_kind_names() + ".");
    const std::string& name = text_of(*kind, s + ".kind");
    // The watcher's constructor reads the kind and calls its factory without testing either again,
    // so it depends on both checks here.
    if (source_factory(name) == nullptr)
      throw InputError(s + ".kind: '" + name + "' is not a kind of source; choose " + source_kind_names() + ".");
    well.sources.push_back(source);
  }
  return well;
}

}  // namespace

WatchConfig parse_watch_config(std::string_view text) {
  Json root;
  try {
    root = parse_json(text);
  } catch (const InputError& e) {
    throw InputError(std::string("The watch configuration is not JSON: ") + e.what());
  }
  if (!root.is_object()) throw InputError("The watch configuration must be a JSON object.");
  only_members(root, "", {"data_dir", "assessment_minutes", "wells"});
  WatchConfig config;
  if (const Json* dir = root.find("data_dir"); dir != nullptr && !dir->is_null())
    config.data_dir = platform::text_path(text_of(*dir, "data_dir"));
  if (const Json* every = root.find("assessment_minutes"); every != nullptr && !every->is_null()) {
    // Both ends are allowed: 0 and 525600 pass, -1 and 525601 do not.
    if (every->kind != Json::Kind::Int || every->integer < 0 || every->integer > 525'600)
      throw InputError("assessment_minutes: must be a whole number of minutes from 0 (never) to 525600.");
    config.assessment_every = std::chrono::minutes(every->integer);
  }
  const Json* wells = root.find("wells");
  if (wells == nullptr || !wells->is_array() || wells->array.empty())
    throw InputError("wells: must be an array of at least one well.");
  std::set<std::string> ids;
  for (std::size_t k = 0; k < wells->array.size(); ++k) {
    const std::string path = "wells[" + std::to_string(k) + "]";
    WatchedWellConfig well = read_well(wells->array[k], path);
    // Ids are compared exactly, so N-07 and n-07 are two wells. The later of two equal ids is the
    // one named: if the first and third well share one, the message says wells[2].id.
    if (!ids.insert(well.id).second) throw InputError(path + ".id: '" + well.id + "' is named twice.");
    config.wells.push_back(std::move(well));
  }
  return config;
}

}  // namespace rvlt
