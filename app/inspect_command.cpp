/*
 * Shows how a field export would be read, before any analysis is run on it. The command reads the
 * whole file, has it inspected, and prints the answer twice: as a readable table and as the import
 * object in JSON. The table builder only walks that answer, relying on its dialect, devices, time
 * and columns entries being there and testing for the optional ones.
 */
#include "app/inspect_command.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <ostream>

#include "core/io/numbers.h"
#include "core/io/file_output.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/text_table.h"

namespace rvlt {

namespace {

// An absent key, a null and an empty string all become "-", so that a table cell is never blank.
// Values that are neither text nor numbers are shown as compact JSON.
std::string text_of(const Json* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (value->is_string()) return value->text.empty() ? "-" : value->text;
  if (value->is_number()) return shortest_real(value->as_double());
  return to_json_compact(*value);
}

// A tab in quotes would look like blank space, so it is spelled out.
std::string mark_name(const std::string& mark) { return mark == "\t" ? "tab" : "'" + mark + "'"; }

}  // namespace

std::string inspection_table(const Json& inspection) {
  std::string out;
  const Json& d = *inspection.find("dialect");
  out += "Dialect: delimiter " + mark_name(d.find("delimiter")->text) + ", decimal " + mark_name(d.find("decimal")->text) +
         ", " + std::to_string(d.find("header_rows")->integer) + " header row(s)";
  // Row indexes count from 0 in the answer and from 1 in the text, so index 0 prints as row 1. The
  // key is expected even when there is no such row, with null as its value.
  if (!d.find("device_row")->is_null()) out += ", devices in row " + std::to_string(d.find("device_row")->integer + 1);
  if (!d.find("unit_row")->is_null()) out += ", units in row " + std::to_string(d.find("unit_row")->integer + 1);
  // A file that is not plain UTF-8 says so; the usual file reads as before.
  if (const Json* e = d.find("encoding"); e != nullptr && e->text != "utf-8") out += ", encoding " + e->text;
  out += "\n";
  const Json& devices = *inspection.find("devices");
  if (!devices.array.empty()) {
    out += "Devices:";
    for (const Json& device : devices.array) out += " " + device.text;
    out += "\n";
  }
  const Json& time = *inspection.find("time");
  if (time.is_null()) {
    out += "Time: no time column found\n";
  } else {
    const Json* clock = time.find("clock_column");
    // The clock column is there only when date and time of day stand in separate columns; both
    // names are then shown.
    out += "Time: column '" + time.find("column")->text + (clock ? "' and '" + clock->text : "") + "', format " + time.find("format")->text + ", first " +
           text_of(time.find("first"));
    if (time.find("ambiguous")->boolean) out += " (day and month both fit: check the format)";
    out += "\n";
  }
  out += "\n";

  std::vector<std::vector<std::string>> rows = {
      {"SOURCE", "DEVICE", "CHANNEL", "UNIT", "FACTOR", "OFFSET", "SAMPLES", "CONFIDENCE", "NOTE"}};
  for (const Json& c : inspection.find("columns")->array) {
    std::string samples;
    // A missing sample prints as "-", so the samples keep their positions.
    for (const Json& s : c.find("samples")->array) samples += (samples.empty() ? "" : " ") + text_of(&s);
    // There is one cell for each of the nine headings. A warning takes the place of a note, so a
    // column with both shows just the warning.
    rows.push_back({c.find("source")->text, text_of(c.find("device")), text_of(c.find("channel")),
                    text_of(c.find("unit")), text_of(c.find("factor")), text_of(c.find("offset")),
                    samples.empty() ? "-" : samples, text_of(c.find("confidence")),
                    c.find("warning") ? c.find("warning")->text : c.find("note") ? c.find("note")->text : ""});
  }
  out += text_table(rows);
  // Guesses to check (an encoding, a unit the values tell) follow the table.
  if (const Json* notes = inspection.find("notes"); notes != nullptr && !notes->array.empty()) {
    out += "\n";
    for (const Json& note : notes->array) out += "Note: " + note.text + "\n";
  }
  return out;
}

int run_inspect_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  // Anything starting with "-" is refused, so -h also ends here with status 2. A file with such a
  // name can be given as ./-name.
  if (arguments.size() != 1 || arguments[0].empty() || arguments[0].starts_with("-")) {
    err << "usage: ravolith-welvantis inspect FILE\n";
    return 2;
  }
  const std::string& path = arguments[0];
  const std::optional<std::string> read = read_file(path);
  if (!read) {
    err << "ravolith-welvantis: cannot read '" << path << "'.\n";
    return 1;
  }
  const std::string& text = *read;
  try {
    // The inspection finishes before anything is printed, so a file it rejects leaves standard
    // output empty.
    const Json inspection = inspect_csv(text, 2000, AssetConfig{}.expected_bep_rate_bpd);
    out << inspection_table(inspection) << "\nImport:\n" << to_json_indented(*inspection.find("import")) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& error) {
    err << "ravolith-welvantis: " << path << ": " << error.what() << "\n";
    return 1;
  }
}

}  // namespace rvlt
