// core/io/import/common.h
//
// What the import's plan, readers and inspection share: the scanner with the
// export's delimiter, numbers under the file's decimal mark, time cells by
// a format of TIME_FORMATS, the layout of the header rows, and what both
// readers begin with (the header rows, the time column, the instant of a
// time cell and the message when it does not read). Internal to
// the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/csv_scanner.h"
#include "core/io/json.h"
#include "core/io/numbers.h"
#include "core/io/import/telemetry_import.h"
#include "core/model/records.h"

namespace rvlt::import_detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A name of import_channels().
bool is_channel(std::string_view name);

std::string quoted(std::string_view text);

// The text after its UTF-8 check (InputError as the canonical reader's) and
// without a byte-order mark.
std::string_view checked_text(std::string_view text);

// Sets the dialect's members, in this order, on `out`: delimiter, decimal,
// header_rows, device_row and unit_row (null when none). Both the import
// object and inspect's dialect begin with them.
void set_dialect_members(Json& out, const ImportPlan& plan);

// -------------------------------------------------------------- scanning

// The shared scanner with the delimiter of the export, handing on each field
// decoded: the import reads every cell it keeps as text.
class Scanner {
 public:
  Scanner(std::string_view text, char delimiter) : scanner_(text, delimiter) {}

  template <class OnField>
  [[gnu::always_inline]] std::optional<std::size_t> next_record(OnField&& on_field) {
    return scanner_.next_record(
        [&](std::size_t column, const CsvField& field) __attribute__((always_inline)) {
          on_field(column, decode_field(field, scratch_));
        });
  }

  std::size_t position() const { return scanner_.position(); }

 private:
  CsvScanner<> scanner_;
  std::string scratch_;
};


[[gnu::always_inline]] inline double plain_value(std::string_view cell) {
  double value;
  return read_plain_decimal(cell, '.', value) ? value : parse_number_cell(cell);
}

// A trimmed cell as a number under the file's decimal mark. With a decimal
// comma, points are thousands separators ("1.234,5").
[[gnu::always_inline]] inline double cell_number(std::string_view cell, char decimal, std::string& buffer) {
  if (decimal != ',') return plain_value(cell);
  double value;
  if (read_plain_decimal(cell, ',', value)) return value;
  buffer.clear();
  for (char c : cell) {
    if (c == '.') continue;
    buffer.push_back(c == ',' ? '.' : c);
  }
  return plain_value(buffer);
}


// One time cell (trimmed, not empty) by a format of TIME_FORMATS.
std::optional<Instant> read_time(std::string_view text, std::string_view format, char decimal,
                                 std::string& buffer);

// A quality cell (trimmed) that makes a gap: Bad, Questionable, Uncertain or
// one of `words`, in any case; a number is a status code, good only at 0.
bool bad_quality(std::string_view cell, const std::vector<std::string>& words);

// The median of the finite values; NaN for none.
double finite_median(std::vector<double> values);

// ------------------------------------------------------- reading the rows

struct Layout {
  std::vector<std::string> names;    // the name row, trimmed
  std::vector<std::string> devices;  // per column, carried right over empty cells
  std::vector<std::string> units;    // per column, from the unit row
};

std::string cell_text(const std::vector<std::string>& row, std::size_t col);

Layout layout_of(const std::vector<std::vector<std::string>>& header, std::optional<int> device_row,
                 std::optional<int> unit_row);

// The next record with at least one field; `ended` once the text is. Room
// is made for `width_hint` fields at once (the width of the record before).
std::vector<std::string> read_record(Scanner& scanner, bool& ended, std::size_t width_hint = 0);

// Columns of the chosen device: its own, and those that belong to no device.
std::vector<bool> device_columns(const Layout& layout, const std::string& device);

std::optional<std::size_t> find_column(const Layout& layout, const std::vector<bool>& chosen, std::string_view name);

// The header rows of a read, as many as the text holds up to `header_rows`;
// InputError when it holds none.
std::vector<std::vector<std::string>> read_header_rows(Scanner& scanner, int header_rows);

// The time column: `name` among the chosen columns, else among all; with no
// name, the first chosen column the canonical reader takes for its time, or
// nothing. Throws InputError naming import.time_column when `name` is not in
// the file (`device_note` says for which device).
std::optional<std::size_t> time_column_of(const Layout& layout, const std::vector<bool>& chosen,
                                          const std::string& name, const std::string& device_note);

// The instant a time cell gives by the plan's format; nothing when it does
// not read, which an empty cell never does.
std::optional<Instant> read_instant(std::string_view text, const ImportPlan& plan, std::size_t row,
                                    std::string& buffer);

// The message of a time that does not read; `where` names the column or
// columns the time came from.
std::string unreadable_time(std::string_view text, const std::string& where, std::size_t row, const ImportPlan& plan);

}  // namespace rvlt::import_detail
