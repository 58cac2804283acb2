// core/io/import/plan.cpp
//
// The import object: its members checked one by one, so that a wrong one is
// named in the message, and written back in the same form.
#include <algorithm>
#include <set>

#include "core/io/import/common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/units.h"
#include "core/model/errors.h"

namespace rvlt {

using namespace import_detail;

// Turns the JSON import object into a checked ImportPlan and back, and derives a key from the
// header lines of a text. Reading goes through small helpers that give a default for a missing or
// null member and throw an InputError carrying the member's path for a wrong one. The order of
// reading matters, since later checks use earlier results: the header row count bounds the device
// and unit rows, and the layout decides which columns must be named. Writing leaves out members
// that the reader would fill with the same defaults, so both directions have to agree on them.
const std::vector<std::string_view> TIME_FORMATS = {
    "iso",
    "epoch_s",
    "epoch_ms",
    "excel_days",
    "%Y/%m/%d %H:%M[:%S]",
    "%d.%m.%Y %H:%M[:%S]",
    "%m/%d/%Y %I:%M[:%S] %p",
    "%m/%d/%Y %H:%M[:%S]",
    "%d/%m/%Y %H:%M[:%S]",
};


// Leaves out the first canonical column and keeps the rest in the table's order.
std::vector<std::string_view> import_channels() {
  return {CANONICAL_COLUMNS.begin() + 1, CANONICAL_COLUMNS.end()};
}

namespace {

const Json* find_member(const Json& object, std::string_view key) { return object.find(key); }

// The fallback stands in for a missing or null member, not for an empty text: that is returned as
// it is, so an empty time_format fails the later check instead of becoming 'iso'.
std::string text_member(const Json& object, std::string_view key, std::string_view path, std::string fallback) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_string()) throw InputError(std::string(path) + ": must be a text.");
  return value->text;
}

// Rows count from 0, so with two header rows 0 and 1 are accepted and 2 is not. The range is
// checked on the JSON integer before it is narrowed to int.
std::optional<int> row_member(const Json& object, std::string_view key, std::string_view path, int rows) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->kind != Json::Kind::Int || value->integer < 0 || value->integer >= rows)
    throw InputError(std::string(path) + ": must be a header row from 0 to " + std::to_string(rows - 1) +
                     " or null.");
  return static_cast<int>(value->integer);
}

char mark_member(const Json& object, std::string_view key, std::string_view path, char fallback,
                 std::string_view allowed) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return fallback;
  // The size is in bytes, so a mark that takes several bytes in UTF-8 is refused as well.
  if (!value->is_string() || value->text.size() != 1 || allowed.find(value->text[0]) == std::string_view::npos) {
    std::string list;
    for (char c : allowed) list += std::string(list.empty() ? "" : ", ") + (c == '\t' ? "tab" : quoted(std::string(1, c)));
    throw InputError(std::string(path) + ": must be one of " + list + ".");
  }
  return value->text[0];
}

}  // namespace

// Stops at the first wrong member, so a caller gets either a complete plan or one message. No file
// is looked at here: whether the named columns exist is found out when a text is read.
ImportPlan import_plan_from_json(const Json& value) {
  if (!value.is_object()) throw InputError("import: must be an object.");
  static const std::set<std::string, std::less<>> known = {
      "encoding", "delimiter", "decimal", "header_rows", "layout", "tag_column", "value_column",
      "quality_column", "device_column", "bad_quality", "device_row", "unit_row", "device", "time_column", "time_format", "columns"};
  // An unknown key is an error rather than ignored; otherwise a misspelt member would silently
  // leave its default in force.
  for (const auto& [key, member] : value.object)
    if (!known.contains(key)) throw InputError("import." + key + ": is not a member of an import.");
  ImportPlan plan;
  plan.encoding = text_member(value, "encoding", "import.encoding", "utf-8");
  if (!is_text_encoding(plan.encoding))
    throw InputError("import.encoding: must be one of 'utf-8', 'utf-16le', 'utf-16be', 'windows-1252'.");
  plan.delimiter = mark_member(value, "delimiter", "import.delimiter", ',', ",;\t|");
  plan.decimal = mark_member(value, "decimal", "import.decimal", '.', ".,");
  // This also catches a default: an object that sets just the decimal to ',' is refused, because
  // the delimiter falls back to ',' too.
  if (plan.decimal == plan.delimiter) throw InputError("import.decimal: must differ from the delimiter.");
  if (const Json* rows = value.find("header_rows"); rows != nullptr && !rows->is_null()) {
    if (rows->kind != Json::Kind::Int || rows->integer < 1 || rows->integer > 3)
      throw InputError("import.header_rows: must be 1, 2 or 3.");
    plan.header_rows = static_cast<int>(rows->integer);
  }
  // Both rows are bounded by plan.header_rows, so that member has to be settled first.
  plan.device_row = row_member(value, "device_row", "import.device_row", plan.header_rows);
  plan.unit_row = row_member(value, "unit_row", "import.unit_row", plan.header_rows);
  // The first test is needed because two empty optionals compare equal, and a plan with neither
  // row is valid.
  if (plan.device_row && plan.device_row == plan.unit_row)
    throw InputError("import.unit_row: must differ from the device row.");
  // At least one row must remain for names: two header rows with both a device and a unit row
  // leave 0 and are refused, three leave 1.
  const int named = plan.header_rows - (plan.device_row ? 1 : 0) - (plan.unit_row ? 1 : 0);
  if (named < 1) throw InputError("import.header_rows: no header row is left for the column names.");
  plan.device = text_member(value, "device", "import.device", "");
  // An array names a date column and a clock column, which must be two different, non-empty names.
  // With a single text clock_column is not set here, and import_plan_to_json goes by that to
  // choose the form it writes.
  if (const Json* time = value.find("time_column"); time != nullptr && time->is_array()) {
    if (time->array.size() != 2 || !time->array[0].is_string() || !time->array[1].is_string() ||
        time->array[0].text.empty() || time->array[1].text.empty() || time->array[0].text == time->array[1].text)
      throw InputError("import.time_column: must be a column name or the names of a date and a time column.");
    plan.time_column = time->array[0].text;
    plan.clock_column = time->array[1].text;
  } else {
    plan.time_column = text_member(value, "time_column", "import.time_column", "");
  }
  plan.time_format = text_member(value, "time_format", "import.time_format", "iso");
  if (std::find(TIME_FORMATS.begin(), TIME_FORMATS.end(), plan.time_format) == TIME_FORMATS.end())
    throw InputError("import.time_format: " + quoted(plan.time_format) + " is not a known time format.");
  plan.layout = text_member(value, "layout", "import.layout", "wide");
  if (plan.layout != "wide" && plan.layout != "long") throw InputError("import.layout: must be 'wide' or 'long'.");
  plan.tag_column = text_member(value, "tag_column", "import.tag_column", "");
  plan.value_column = text_member(value, "value_column", "import.value_column", "");
  plan.quality_column = text_member(value, "quality_column", "import.quality_column", "");
  plan.device_column = text_member(value, "device_column", "import.device_column", "");
  if (const Json* words = value.find("bad_quality"); words != nullptr && !words->is_null()) {
    if (!words->is_array()) throw InputError("import.bad_quality: must be an array of texts.");
    for (const Json& word : words->array) {
      if (!word.is_string()) throw InputError("import.bad_quality: must be an array of texts.");
      plan.bad_quality.push_back(word.text);
    }
  }
  // The quality and device columns may stay empty, as a long table can do without them. In a wide
  // plan the long members are still read, but import_plan_to_json does not write them.
  if (plan.layout == "long" && (plan.tag_column.empty() || plan.value_column.empty()))
    throw InputError("import.layout: a long layout needs its tag_column and value_column.");
  if (const Json* columns = value.find("columns"); columns != nullptr && !columns->is_null()) {
    if (!columns->is_object()) throw InputError("import.columns: must be an object.");
    std::set<std::string> channels;
    for (const auto& [source, mapping] : columns->object) {
      const std::string path = "import.columns." + source;
      if (!mapping.is_object()) throw InputError(path + ": must be an object.");
      for (const auto& [key, member] : mapping.object)
        if (key != "channel" && key != "unit") throw InputError(path + "." + key + ": is not a member of a column.");
      ColumnMapping column;
      column.channel = text_member(mapping, "channel", path + ".channel", "");
      column.unit = text_member(mapping, "unit", path + ".unit", "");
      if (column.channel.empty()) continue;  // left unmapped on purpose
      if (!is_channel(column.channel))
        throw InputError(path + ".channel: " + quoted(column.channel) + " is not a telemetry channel.");
      // A channel takes its values from one source column at most. Unmapped columns were skipped
      // above, so several of them do not clash over the empty name.
      if (!channels.insert(column.channel).second)
        throw InputError(path + ".channel: " + quoted(column.channel) + " is already taken by another column.");
      std::string reason;
      // The conversion is looked up just to check that the unit fits the channel; the factor is
      // not stored in the plan, and route_long asks for it again when a long file is read.
      if (!unit_conversion(column.channel, column.unit, &reason))
        throw InputError(path + ".unit: " + reason + ".");
      plan.columns.emplace_back(source, std::move(column));
    }
  }
  return plan;
}

// The result can be read back by import_plan_from_json, but columns left unmapped there do not
// return, since they never entered the plan.
Json import_plan_to_json(const ImportPlan& plan) {
  Json out = Json::make_object();
  set_dialect_members(out, plan);
  out.set("device", Json::from_string(plan.device));
  if (plan.clock_column.empty()) {
    out.set("time_column", Json::from_string(plan.time_column));
  } else {
    Json pair = Json::make_array();
    pair.push(Json::from_string(plan.time_column));
    pair.push(Json::from_string(plan.clock_column));
    out.set("time_column", std::move(pair));
  }
  out.set("time_format", Json::from_string(plan.time_format));
  Json columns = Json::make_object();
  for (const auto& [source, mapping] : plan.columns) {
    Json column = Json::make_object();
    column.set("channel", Json::from_string(mapping.channel));
    column.set("unit", Json::from_string(mapping.unit));
    columns.set(source, std::move(column));
  }
  out.set("columns", std::move(columns));
  // Written only when it says more than the default, so that the object of
  // a UTF-8 file stays as it always was.
  if (plan.encoding != "utf-8") out.set("encoding", Json::from_string(plan.encoding));
  // A wide plan omits these members, and the reader's default layout is 'wide', so leaving out the
  // layout loses nothing.
  if (plan.layout == "long") {
    out.set("layout", Json::from_string(plan.layout));
    out.set("tag_column", Json::from_string(plan.tag_column));
    out.set("value_column", Json::from_string(plan.value_column));
    out.set("quality_column", Json::from_string(plan.quality_column));
    out.set("device_column", Json::from_string(plan.device_column));
    Json words = Json::make_array();
    for (const auto& w : plan.bad_quality) words.push(Json::from_string(w));
    out.set("bad_quality", std::move(words));
  }
  return out;
}

// Builds the key from raw lines, without parsing cells, so a line break inside a quoted header
// cell ends a row here. A leading UTF-8 byte order mark is dropped and each line end becomes '\n':
// "a,b\r\n1,2" and "a,b\n1,2" both give "a,b\n" for one header row. A text with fewer lines gives
// a shorter key, and an empty text an empty one.
std::string import_header_key(std::string_view text, int header_rows) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string key;
  for (int r = 0; r < header_rows && !text.empty(); ++r) {
    // Without a further line end the search gives npos, which min turns into the rest of the text.
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    key.append(text.substr(0, end)).push_back('\n');
    text.remove_prefix(end);
    // CR LF has to go as one line end; taken singly, the LF would count as an empty header row and
    // use up one of header_rows.
    if (text.starts_with("\r\n")) text.remove_prefix(2);
    else if (!text.empty()) text.remove_prefix(1);
  }
  return key;
}

}  // namespace rvlt
