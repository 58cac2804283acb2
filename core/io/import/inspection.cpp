// core/io/import/inspection.cpp
//
// Inspection reads only the start of the text, so a file of hundreds of
// megabytes is judged on its first rows; of a long export, the tag column is
// also scanned to its end, as its first rows may hold only some of its tags.
#include <algorithm>

#include "core/io/import/common.h"
#include "core/io/import/inspect_columns.h"
#include "core/io/import/inspect_dialect.h"
#include "core/io/import/inspect_long.h"
#include "core/io/import/inspect_time.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/io/units.h"
#include "core/model/errors.h"

namespace rvlt {

using namespace import_detail;

namespace {

// Builds the JSON answer that proposes how a CSV should be imported. inspect_csv fills one
// ImportPlan in steps, and each step uses what the earlier ones set: the records need the
// delimiter, the layout needs the header rows, and the columns need the layout and the time. A
// long table and a wide one part ways only for the columns, then the helpers turn the plan into
// members of the answer.
Json dialect_json(const ImportPlan& plan) {
  Json dialect = Json::make_object();
  set_dialect_members(dialect, plan);
  dialect.set("encoding", Json::from_string(plan.encoding));
  dialect.set("layout", Json::from_string(plan.layout));
  return dialect;
}

// A time column whose format was not recognised is still reported, with ambiguous false and first
// null. Only a missing column makes the whole member null.
Json time_json(const ImportPlan& plan, const TimeChoice& time) {
  if (!time.col) return Json::null();
  Json t = Json::make_object();
  t.set("column", Json::from_string(plan.time_column));
  t.set("format", Json::from_string(plan.time_format));
  t.set("ambiguous", Json::from_bool(time.guess && time.guess->ambiguous));
  t.set("first", time.guess && time.guess->first ? Json::from_string(iso_text(*time.guess->first)) : Json::null());
  if (time.clock) t.set("clock_column", Json::from_string(plan.clock_column));
  return t;
}

// What each channel accepts, so a page can offer the units and show a
// converted sample without a conversion table of its own. The same for
// every inspection: made once, on first use (a static's initialisation is
// safe from any thread).
const Json& units_json() {
  static const Json table = [] {
    Json units = Json::make_object();
    for (const auto channel : import_channels()) {
      Json choices = Json::make_array();
      for (const std::string& unit : unit_choices(channel)) {
        const UnitConversion k = *unit_conversion(channel, unit);
        Json choice = Json::make_object();
        choice.set("unit", Json::from_string(unit));
        choice.set("factor", Json::from_real(k.factor));
        choice.set("offset", Json::from_real(k.offset));
        choices.push(std::move(choice));
      }
      units.set(std::string(channel), std::move(choices));
    }
    return units;
  }();
  return table;
}

}  // namespace

Json inspect_csv(std::string_view full_text, std::size_t max_rows, double expected_rate_bpd) {
  ImportPlan plan;
  std::string decoded;
  const std::string_view text = decoded_head(full_text, max_rows, plan, decoded);
  plan.delimiter = sniff_delimiter(text);
  const Records records = records_of(text, plan.delimiter, max_rows + 3);
  if (records.empty() || records.front().empty() ||
      (records.front().size() == 1 && trim_space(records.front()[0]).empty()))
    throw InputError("CSV has no header row.");
  detect_dialect(records, plan);
  // A long table's tag cells are words: its one header row is by name.
  const auto long_cols = long_columns(records.front());
  if (long_cols) {
    plan.layout = "long";
    plan.header_rows = 1;
    plan.device_row.reset();
    plan.unit_row.reset();
  }

  const Records header(records.begin(), records.begin() + plan.header_rows);
  const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
  std::vector<std::string> devices;
  for (const auto& d : layout.devices)
    if (!d.empty() && std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);

  const TimeChoice time = find_time(records, layout, plan);
  if (time.col) plan.time_column = layout.names[*time.col];
  if (time.clock) plan.clock_column = layout.names[*time.clock];
  if (time.guess) plan.time_format = time.guess->format;

  Json columns;
  std::vector<std::string> unit_notes;
  if (long_cols) {
    columns = long_table_columns(records, whole_text(full_text, text, max_rows, plan, decoded), *long_cols, layout, devices,
                                 plan, unit_notes, expected_rate_bpd, max_rows);
  } else {
    if (!devices.empty()) plan.device = devices.front();
    std::vector<std::vector<std::string_view>> samples;
    for (std::size_t c = 0; c < layout.names.size(); ++c) samples.push_back(samples_of(records, plan.header_rows, c));
    const std::vector<Entry> entries = suggest_columns(layout, time, devices, layout.names);
    columns = columns_json(entries, samples, layout, plan, unit_notes, expected_rate_bpd);
  }

  Json answer = Json::make_object();
  answer.set("dialect", dialect_json(plan));
  Json device_list = Json::make_array();
  for (const auto& d : devices) device_list.push(Json::from_string(d));
  answer.set("devices", std::move(device_list));
  answer.set("time", time_json(plan, time));
  answer.set("columns", std::move(columns));
  answer.set("import", import_plan_to_json(plan));
  answer.set("units", units_json());
  Json notes = Json::make_array();
  if (plan.encoding == "windows-1252")
    notes.push(Json::from_string("The file is not UTF-8 text; it was read as Windows-1252, the code page Excel "
                                 "writes CSV files in. Check the names and units shown."));
  for (const std::string& note : unit_notes) notes.push(Json::from_string(note));
  answer.set("notes", std::move(notes));
  return answer;
}

}  // namespace rvlt
