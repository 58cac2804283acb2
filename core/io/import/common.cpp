// core/io/import/common.cpp
#include "core/io/import/common.h"

#include <algorithm>
#include <chrono>

#include "core/analysis/primitives.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt::import_detail {

// The timestamp is a canonical column as well but carries the time, not a reading, so it is ruled
// out before the lookup. The match is exact, case included.
bool is_channel(std::string_view name) {
  return name != "timestamp" &&
         std::find(CANONICAL_COLUMNS.begin(), CANONICAL_COLUMNS.end(), name) != CANONICAL_COLUMNS.end();
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

void set_dialect_members(Json& out, const ImportPlan& plan) {
  out.set("delimiter", Json::from_string(std::string(1, plan.delimiter)));
  out.set("decimal", Json::from_string(std::string(1, plan.decimal)));
  out.set("header_rows", Json::from_int(plan.header_rows));
  out.set("device_row", plan.device_row ? Json::from_int(*plan.device_row) : Json::null());
  out.set("unit_row", plan.unit_row ? Json::from_int(*plan.unit_row) : Json::null());
}

// The result is a view into the caller's text, which must outlive it. Dropping the byte-order mark
// moves its start by three bytes but not its end, and whole_text relies on that.
std::string_view checked_text(std::string_view text) {
  check_utf8_text(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

namespace {

// The origin is subtracted in the value's own units before scaling to microseconds, so 1.5 with
// 1e6 per unit and origin 0 gives 1500000. A cell that did not read arrives here as NaN and leaves
// as nothing.
std::optional<Instant> number_instant(double value, double micros_per_unit, double origin_units) {
  if (!std::isfinite(value)) return std::nullopt;
  const double micros = std::round((value - origin_units) * micros_per_unit);
  // Years 1 to 9999, as the canonical reader allows.
  if (micros < -62135596800e6 || micros > 253402300799e6) return std::nullopt;
  // The cast is defined only for values that fit the integer, so it must stay behind the finite
  // and range checks.
  return Instant{std::chrono::microseconds{static_cast<long long>(micros)}};
}

}  // namespace

// The numeric formats share number_instant and differ only in scale and origin; a name that
// matches none of them is taken as a time pattern. `buffer` is scratch space for cell_number, so
// that a caller reading many cells can reuse it.
std::optional<Instant> read_time(std::string_view text, std::string_view format, char decimal,
                                 std::string& buffer) {
  if (format == "iso") return read_timestamp(text, 0);
  if (format == "epoch_s") return number_instant(cell_number(text, decimal, buffer), 1e6, 0.0);
  if (format == "epoch_ms") return number_instant(cell_number(text, decimal, buffer), 1e3, 0.0);
  if (format == "excel_days") {
    // The comparison below is negated so that NaN, for which it is false, is refused together with
    // old serials.
    const double days = cell_number(text, decimal, buffer);
    // Serial 60 is Excel's fictitious 29 February 1900; nothing that old is telemetry.
    if (!(days > 61.0)) return std::nullopt;
    // Serial 25569 is 1 January 1970, so 25569.5 leaves half a day, 43200000000 microseconds,
    // which is noon of that day.
    return number_instant(days, 86400e6, 25569.0);
  }
  return read_time_pattern(text, format, {.seconds_fraction = true});
}

bool bad_quality(std::string_view cell, const std::vector<std::string>& words) {
  // An empty cell makes no gap, which also keeps a blank entry in `words` from matching anything.
  if (cell.empty()) return false;
  // Folds ASCII letters only and needs equal lengths, so "BAD" matches "bad" but "bad value" does
  // not.
  const auto equal_folded = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
  };
  static constexpr std::string_view BAD_WORDS[] = {"bad", "questionable", "uncertain"};
  for (const std::string_view word : BAD_WORDS)
    if (equal_folded(cell, word)) return true;
  for (const std::string& word : words)
    if (equal_folded(cell, trim_space(word))) return true;
  // Reached only by cells that match no word. The status is read with a point whatever the file's
  // decimal mark, and text that is no number, such as "Good", makes no gap.
  double status;
  return read_plain_decimal(cell, '.', status) && status != 0.0;
}

// Takes its own copy, since values are erased from it and the median works in place. Infinities
// are dropped along with NaN.
double finite_median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  std::vector<double> scratch;
  return median_in_place(values, scratch);
}

// Records may be shorter than the header, so a column beyond the row's end reads as empty.
std::string cell_text(const std::vector<std::string>& row, std::size_t col) {
  return col < row.size() ? std::string(trim_space(row[col])) : std::string();
}

namespace {

// An unset row compares unequal to every index. With three header rows, devices in 0 and units in
// 2, the names are in 1; when every row is claimed, the last one serves as names too.
int name_row_of(int header_rows, std::optional<int> device_row, std::optional<int> unit_row) {
  for (int r = 0; r < header_rows; ++r)
    if (r != device_row && r != unit_row) return r;
  return header_rows - 1;
}

}  // namespace

// Needs at least one header row, and row indexes that lie within `header`.
Layout layout_of(const std::vector<std::vector<std::string>>& header, std::optional<int> device_row,
                 std::optional<int> unit_row) {
  Layout layout;
  const int name_row = name_row_of(static_cast<int>(header.size()), device_row, unit_row);
  const auto& names = header[static_cast<std::size_t>(name_row)];
  for (std::size_t c = 0; c < names.size(); ++c) layout.names.push_back(cell_text(names, c));
  // The name row sets the width for all three lists, so the column functions below can index any
  // of them by the same column. Device or unit cells beyond it are ignored.
  const std::size_t width = layout.names.size();
  layout.devices.assign(width, std::string());
  layout.units.assign(width, std::string());
  if (device_row) {
    // Exports often name a device only over its first column: "P1,,P2," becomes P1, P1, P2, P2.
    // Columns before the first name stay empty and so count for every device.
    std::string carried;
    for (std::size_t c = 0; c < width; ++c) {
      std::string cell = cell_text(header[static_cast<std::size_t>(*device_row)], c);
      if (!cell.empty()) carried = cell;
      layout.devices[c] = carried;
    }
  }
  if (unit_row)
    for (std::size_t c = 0; c < width; ++c) layout.units[c] = cell_text(header[static_cast<std::size_t>(*unit_row)], c);
  return layout;
}

std::vector<std::string> read_record(Scanner& scanner, bool& ended, std::size_t width_hint) {
  std::vector<std::string> record;
  record.reserve(width_hint);
  while (true) {
    // Each field is copied at once, because a decoded one lies in the scanner's scratch string,
    // which the next escaped field overwrites.
    const auto count = scanner.next_record(
        [&](std::size_t, std::string_view field) { record.emplace_back(field); });
    // Only empty lines can have come before this point, so `ended` is set together with an empty
    // record. The last real record still returns with `ended` false.
    if (!count) {
      ended = true;
      return record;
    }
    // A count of zero is an empty line, which is skipped.
    if (*count != 0) return record;
  }
}

std::vector<bool> device_columns(const Layout& layout, const std::string& device) {
  std::vector<bool> chosen(layout.names.size(), true);
  if (device.empty()) return chosen;
  for (std::size_t c = 0; c < chosen.size(); ++c)
    chosen[c] = layout.devices[c].empty() || layout.devices[c] == device;
  return chosen;
}

std::optional<std::size_t> find_column(const Layout& layout, const std::vector<bool>& chosen, std::string_view name) {
  // When a name occurs twice among the chosen columns, the leftmost wins.
  for (std::size_t c = 0; c < layout.names.size(); ++c)
    if (chosen[c] && layout.names[c] == name) return c;
  return std::nullopt;
}

std::vector<std::vector<std::string>> read_header_rows(Scanner& scanner, int header_rows) {
  std::vector<std::vector<std::string>> header;
  bool ended = false;
  for (int r = 0; r < header_rows && !ended; ++r) {
    std::vector<std::string> record = read_record(scanner, ended);
    if (!ended || !record.empty()) header.push_back(std::move(record));
  }
  // Reached when the text is empty or holds nothing but empty lines.
  if (header.empty()) throw InputError("CSV has no header row.");
  return header;
}

std::optional<std::size_t> time_column_of(const Layout& layout, const std::vector<bool>& chosen,
                                          const std::string& name, const std::string& device_note) {
  if (name.empty()) {
    for (std::size_t c = 0; c < layout.names.size(); ++c)
      if (chosen[c] && _canonical_header(layout.names[c]) == "timestamp") return c;
    return std::nullopt;
  }
  auto col = find_column(layout, chosen, name);
  // The second search covers a time column that stands under another device's heading but was
  // named explicitly.
  if (!col) col = find_column(layout, std::vector<bool>(layout.names.size(), true), name);
  if (!col)
    throw InputError("import.time_column: column " + quoted(name) + " is not in the file" + device_note + ".");
  return col;
}

std::optional<Instant> read_instant(std::string_view text, const ImportPlan& plan, std::size_t row,
                                    std::string& buffer) {
  // ISO cells go straight to read_timestamp with their real row, where read_time would pass 0.
  if (plan.time_format == "iso") return read_timestamp(text, row);
  return text.empty() ? std::nullopt : read_time(text, plan.time_format, plan.decimal, buffer);
}

// `row` counts from 0 and the message from 1, so row 0 is reported as data row 1.
std::string unreadable_time(std::string_view text, const std::string& where, std::size_t row, const ImportPlan& plan) {
  return "import.time_format: the time " + quoted(text) + " in " + where + ", data row " + std::to_string(row + 1) +
         ", does not read as " + plan.time_format + ".";
}

}  // namespace rvlt::import_detail
