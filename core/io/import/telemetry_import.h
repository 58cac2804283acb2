// core/io/import/telemetry_import.h
//
// Telemetry exported by field systems rather than written in the canonical
// form: another delimiter or a decimal comma, up to three header rows (a
// device row over groups of columns, a tag row, a unit row), time as epoch
// numbers, Excel serial days or local date patterns, channel names of every
// vendor and values in other units.
//
// `inspect_csv` looks at the start of a text and suggests how to read it, as
// an `ImportPlan`; `read_history_import` reads a whole text by such a plan
// into the history the analytics expect (channels under their canonical
// names, values in the channels' units) and reports what it recognised and
// converted. `coverage_json` says what an analysed history stood on.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

// The time formats a plan may name. "iso" is the reader of the canonical
// format (ISO-8601 and its four fixed patterns); the others read exactly
// what their name says ("[:%S]" marks optional seconds).
extern const std::vector<std::string_view> TIME_FORMATS;

// The channels an import may map a column onto: the canonical vocabulary
// without the timestamp.
std::vector<std::string_view> import_channels();

// REQUIRED_CHANNELS (core/records.h): the channels the analysis needs.

struct ColumnMapping {
  std::string channel;  // a name of import_channels()
  std::string unit;     // empty: the channel's own unit
};

struct ImportPlan {
  std::string encoding = "utf-8";    // of the file's bytes: a name is_text_encoding knows
  char delimiter = ',';
  char decimal = '.';
  int header_rows = 1;               // 1 to 3
  std::optional<int> device_row;     // index among the header rows
  std::optional<int> unit_row;
  std::string device;                // empty: every column, whatever its device
  std::string time_column;           // a header text of the name row
  std::string clock_column;          // not empty: time_column holds the date, this the time of day
  std::string time_format = "iso";   // one of TIME_FORMATS
  std::vector<std::pair<std::string, ColumnMapping>> columns;  // source header text to mapping
  // A long (tag-per-row) export: one value per row, named by its tag. Then
  // `columns` maps tag texts (not header texts) onto channels, and rows of
  // tags it does not name are skipped.
  std::string layout = "wide";       // "wide" or "long"
  std::string tag_column;            // long: header texts of the name row
  std::string value_column;
  std::string quality_column;        // optional: a quality that is not good makes a gap
  std::string device_column;         // optional: rows of other devices are skipped
  std::vector<std::string> bad_quality;  // quality words beyond Bad, Questionable, Uncertain
};

// What a read by import did to the columns.
struct ImportReport {
  std::vector<std::pair<std::string, std::string>> recognised;  // channel, source column
  std::vector<std::pair<std::string, std::string>> converted;   // channel, source unit (not the identity)
  std::vector<std::string> warnings;  // what the read changed: dropped duplicates, gaps made
};

// The plan of an `import` JSON object; `time_column` is a text or, for a
// date and a time of day in two columns, an array of the two texts (the
// date's first). Throws InputError naming the member
// ("import.columns.PIP.unit: ...") for a wrong kind, an unknown channel,
// unit or format, or a dialect out of range. Does not look at any file.
ImportPlan import_plan_from_json(const Json& value);
Json import_plan_to_json(const ImportPlan& plan);

// Reads the whole text by `plan`, its bytes decoded by the plan's encoding
// (or as UTF-16 when they start with its byte-order mark). Throws InputError
// for bytes not of the encoding, a missing header, fewer than
// calibration::MIN_HISTORY_ROWS rows (the canonical reader's messages), and,
// naming member, column and row, for a plan that does not
// fit the file: a mapped or time column that is not in it (for the chosen
// device), a unit that does not convert, a time that does not read. Unmapped
// columns are kept under their canonical header names as the canonical
// reader keeps them; a mapped column's channel wins over an unmapped one.
TelemetryHistory read_history_import(std::string_view text, const ImportPlan& plan, std::string source,
                                     ImportReport* report = nullptr);

// The same for a file of live readings, a few rows that extend a history kept
// elsewhere: any number of rows, none included, is accepted.
TelemetryHistory read_readings_import(std::string_view text, const ImportPlan& plan, std::string source,
                                      ImportReport* report = nullptr);

// One file of several that hold one well's history.
struct ImportFile {
  std::string_view text;
  std::string name;  // named in its errors
};

// Reads each file by `plan` (read_history_import) and joins them in time
// order on the union of their channels (a channel a file lacks is a gap in
// its rows). Where two files hold the same instant, the later file's row is
// kept and the earlier dropped, counted in the report's warnings. Throws the
// InputError of the first file that fails, its message after the file's
// name ("march.csv: ...").
TelemetryHistory read_history_import_files(const std::vector<ImportFile>& files, const ImportPlan& plan,
                                           std::string source, ImportReport* report = nullptr);

// Histories of one well, read from several files, joined as
// read_history_import_files joins them; the replaced rows are counted in
// `warnings` when given. Throws InputError as check_history does.
TelemetryHistory join_histories(std::vector<TelemetryHistory> parts, std::string source,
                                std::vector<std::string>* warnings = nullptr);

// The first `header_rows` lines of the text (after a byte-order mark), each
// ended by "\n": what tells two files of the same shape.
std::string import_header_key(std::string_view text, int header_rows);

// The inspection answer for the first `max_rows` data rows: dialect (with
// the encoding detect_text_encoding chose for the bytes), devices, time
// column and format, one entry per source column with its suggestion, the
// suggested `import` object, per channel the units it accepts with their
// factor and offset, and notes on guesses the user should check (a
// Windows-1252 guess). Of a long export, every tag and device of the whole
// text is listed, however its rows are ordered; a tag first found past the
// first rows is judged on its own first `max_rows` values.
// `expected_rate_bpd` is the pump's expected liquid rate, which tells a rate
// column in m³/h or L/s from one in bpd; 0 when unknown. Throws InputError for UTF-16 bytes that do not decode or a text
// with no header row.
Json inspect_csv(std::string_view text, std::size_t max_rows = 2000, double expected_rate_bpd = 0.0);

// {required_missing, recognised, unrecognised, converted, warnings} of an
// analysed history. `report` (may be null) tells the converted units;
// `rated_current_a` gives the motor load for its plausibility check.
Json coverage_json(const TelemetryHistory& history, const ImportReport* report, double rated_current_a);

// The warning sentences of coverage_json alone, for the reports.
std::vector<std::string> coverage_warnings(const TelemetryHistory& history, double rated_current_a);

}  // namespace rvlt
