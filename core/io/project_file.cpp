// core/io/project_file.cpp
#include "core/io/project_file.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "core/model/errors.h"
#include "core/io/file_output.h"
#include "core/io/json.h"
#include "core/io/numbers.h"
#include "core/io/records_json.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"

namespace rvlt {
namespace {

#ifdef _WIN32
// project_text puts this into the text it returns, so that text differs between platforms even for
// equal input.
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// Writes the layout that history_from_json reads back: one array of times and, under data, one
// array of values per channel, tied to the times by position alone.
Json history_to_json(const TelemetryHistory& history) {
  Json timestamps = Json::make_array();
  timestamps.array.reserve(history.timestamps.size());
  for (const Instant t : history.timestamps) timestamps.array.push_back(Json::from_string(iso_text(t)));

  Json data = Json::make_object();
  data.object.reserve(history.data.size());
  for (const auto& [channel, values] : history.data) {
    Json series = Json::make_array();
    series.array.reserve(values.size());
    for (const double v : values) series.array.push_back(Json::from_real(v));
    data.object.emplace_back(channel, std::move(series));
  }

  Json out = Json::make_object();
  out.object.emplace_back("timestamps", std::move(timestamps));
  out.object.emplace_back("data", std::move(data));
  // An empty source is saved as "project", the name history_from_json also gives when the member
  // is absent or null, so an empty source does not survive a save and a load.
  out.object.emplace_back("source", Json::from_string(history.source.empty() ? "project" : history.source));
  return out;
}

// Tests presence only. A member that is there but null passes, and the type check of the caller
// then rejects it.
const Json& required_member(const Json& history, std::string_view key) {
  const Json* member = history.find(key);
  if (member == nullptr) throw InputError("The project history has no '" + std::string(key) + "' member.");
  return *member;
}

std::vector<Instant> read_instants(const Json& timestamps) {
  if (!timestamps.is_array()) throw InputError("The project history's 'timestamps' member is not an array.");
  std::vector<Instant> instants;
  instants.reserve(timestamps.array.size());
  for (std::size_t i = 0; i < timestamps.array.size(); ++i) {
    const Json& entry = timestamps.array[i];
    // For a null the reader gets empty text and works from the row's place, so i has to be the
    // entry's position in this array.
    if (entry.is_string())
      instants.push_back(_parse_timestamp(entry.text, i));
    else if (entry.is_null())
      instants.push_back(_parse_timestamp("", i));
    else
      throw InputError("Project timestamp " + std::to_string(i) + " is neither text nor null.");
  }
  return instants;
}

Series read_series(const std::string& channel, const Json& values) {
  if (!values.is_array()) throw InputError("Project channel '" + channel + "' is not an array.");
  Series series;
  series.reserve(values.array.size());
  for (std::size_t i = 0; i < values.array.size(); ++i) {
    const Json& entry = values.array[i];
    if (entry.is_number()) {
      series.push_back(entry.as_double());
      continue;
    }
    // A gap keeps its slot: 1, null, 3 becomes 1, NaN, 3. Skipping it would pair the later values
    // with the wrong timestamps and leave the series one short.
    if (entry.is_null()) {
      series.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    // Text counts when read_number_cell accepts it without the space around it. Other text falls
    // through to the error below, as booleans, arrays and objects do.
    if (entry.is_string()) {
      if (const auto number = read_number_cell(trim_space(entry.text))) {
        series.push_back(*number);
        continue;
      }
    }
    throw InputError("Project channel '" + channel + "' value " + std::to_string(i) + " is not a number.");
  }
  return series;
}

// An empty result means that there is no history; a malformed one throws instead. The order of the
// timestamps is not checked here but in check_project_history.
std::optional<TelemetryHistory> history_from_json(const Json* history) {
  if (history == nullptr || history->is_null()) return std::nullopt;
  if (!history->is_object()) throw InputError("The project history is not a JSON object.");
  // An empty object counts as no history, but one with a member must be complete: a history
  // holding just a source fails for its missing timestamps.
  if (history->object.empty()) return std::nullopt;

  TelemetryHistory out;
  out.timestamps = read_instants(required_member(*history, "timestamps"));
  const Json& data = required_member(*history, "data");
  if (!data.is_object()) throw InputError("The project history's 'data' member is not an object.");
  // The reader has already merged repeated keys, so the channels are distinct.
  out.data.items.reserve(data.object.size());
  // Appending to items directly keeps the file's channel order and skips the search for an
  // existing key that OrderedMap::set makes on each call.
  for (const auto& [channel, values] : data.object) out.data.items.emplace_back(channel, read_series(channel, values));

  const Json* source = history->find("source");
  if (source == nullptr || source->is_null())
    out.source = "project";
  else if (source->is_string())
    out.source = source->text;
  else
    throw InputError("The project history's 'source' member is not text.");
  // A file edited by hand can hold series of any length; the engine relies
  // on one value per timestamp.
  check_history(out, "Project");
  return out;
}

// Looks for the path before reading, so that a missing file gives NotFoundError and one that
// cannot be read gives InputError. A directory exists but leaves text unset, so it ends in
// InputError too.
std::string read_project_text(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw NotFoundError(path);
  std::optional<std::string> text;
  if (!std::filesystem::is_directory(path, ec)) text = read_file(path);
  if (!text) throw InputError("The project file '" + path + "' cannot be read.");
  // Returning *text without the move would copy the whole file's text, since it names a value
  // inside the optional.
  return std::move(*text);
}

}  // namespace

std::string save_project(const std::string& path, const AssetConfig& asset, const Thresholds& limits,
                         const std::optional<TelemetryHistory>& history) {
  // The text is complete before write_file touches the path, so a failure while building it leaves
  // an existing file as it was.
  const std::string text = project_text(asset, limits, history);

  write_file(path, text);
  return path;
}

std::string project_text(const AssetConfig& asset, const Thresholds& limits,
                         const std::optional<TelemetryHistory>& history) {
  Json root = Json::make_object();
  root.object.emplace_back("asset", to_json(asset));
  root.object.emplace_back("thresholds", to_json(limits));
  if (history) root.object.emplace_back("history", history_to_json(*history));
  return to_json_indented(root, kLineEnd);
}

ProjectContents load_project(const std::string& path) { return project_from_json(parse_json(read_project_text(path))); }

void check_project_history(const TelemetryHistory& history) {
  check_history(history, "Project");
  const std::size_t rows = history.timestamps.size();
  // Starts at 1 because each row is compared with the one before it; zero rows or one row pass.
  // Equal instants pass too: 10:00, 10:00, 09:59 fails at row 2, counted from 0.
  for (std::size_t i = 1; i < rows; ++i)
    if (history.timestamps[i] < history.timestamps[i - 1])
      throw InputError("Project timestamp " + std::to_string(i) + " (" + iso_text(history.timestamps[i]) +
                       ") is earlier than the one before it; the rows must be in time order.");
}

// An absent asset or thresholds member keeps the defaults of ProjectContents, so an empty object
// loads. A null there is not the same as absent: it goes to the record's reader, which refuses it,
// while a null history means none. Other top-level keys are ignored.
ProjectContents project_from_json(const Json& root) {
  if (!root.is_object()) throw InputError("The project file does not hold a JSON object.");
  ProjectContents contents;
  if (const Json* asset = root.find("asset")) contents.asset = asset_from_json(*asset);
  if (const Json* limits = root.find("thresholds")) contents.limits = thresholds_from_json(*limits);
  contents.history = history_from_json(root.find("history"));
  return contents;
}

}  // namespace rvlt
