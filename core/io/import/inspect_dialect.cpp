// core/io/import/inspect_dialect.cpp
#include "core/io/import/inspect_dialect.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/io/import/common.h"
#include "core/io/text.h"
#include "core/io/units.h"

namespace rvlt::import_detail {

namespace {

// The start of the text: header rows and up to `rows` more records by line
// ends (a quoted line break only shortens the sample).
std::string_view head_of(std::string_view text, std::size_t rows) {
  std::size_t pos = 0;
  // The three extra lines leave room for the most header rows detect_dialect accepts.
  for (std::size_t line = 0; line < rows + 3 && pos < text.size(); ++line) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return text;
    pos = end + 1;
    // CR LF is stepped over as one line end; otherwise each such line would count twice and halve
    // the sample.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return text.substr(0, pos);
}

// Needs a character on both sides of the first comma and allows points as thousands separators:
// "1.234,5" passes, while "5,", ",5" and "1,2,3" do not.
bool is_comma_decimal(std::string_view cell) {
  const std::size_t comma = cell.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 >= cell.size()) return false;
  for (std::size_t i = 0; i < cell.size(); ++i)
    if (i != comma && !is_digit(cell[i]) && !(i == 0 && cell[i] == '-') && cell[i] != '.') return false;
  return true;
}

// Stricter than the comma test, as no other separator may occur: "1234.5" and ".5" pass,
// "1.234.567" and "1,234.5" do not.
bool is_point_decimal(std::string_view cell) {
  const std::size_t point = cell.find('.');
  if (point == std::string_view::npos || point + 1 >= cell.size()) return false;
  for (std::size_t i = 0; i < cell.size(); ++i)
    if (i != point && !is_digit(cell[i]) && !(i == 0 && cell[i] == '-')) return false;
  return true;
}

// Only filled cells count. A row without any gives 0, which detect_dialect takes as a sign of a
// header row.
double numeric_share(const std::vector<std::string>& row, char decimal) {
  std::size_t filled = 0, numbers = 0;
  for (const auto& cell : row) {
    if (trim_space(cell).empty()) continue;
    ++filled;
    numbers += reads_as_number(cell, decimal) ? 1 : 0;
  }
  return filled == 0 ? 0.0 : static_cast<double>(numbers) / static_cast<double>(filled);
}

bool looks_like_unit_row(const std::vector<std::string>& row) {
  std::size_t filled = 0, units = 0;
  for (const auto& cell : row) {
    const std::string_view t = trim_space(cell);
    if (t.empty()) continue;
    ++filled;
    units += is_known_unit(t) ? 1 : 0;
  }
  // Half the filled cells are enough, so two known units among four cells make a unit row.
  return filled > 0 && units * 2 >= filled;
}

// A device name covers several columns, either written again or followed by empty cells. "P1,,P2,"
// has two names and two repeats and passes; a row of distinct names has no repeats and fails.
// Empty cells before the first name do not count.
bool looks_like_device_row(const std::vector<std::string>& row) {
  std::size_t repeats = 0;
  std::set<std::string_view> distinct;
  std::string_view previous;
  for (const auto& cell : row) {
    const std::string_view t = trim_space(cell);
    if (t.empty()) {
      if (!previous.empty()) ++repeats;
      continue;
    }
    if (t == previous) ++repeats;
    distinct.insert(t);
    previous = t;
  }
  return !distinct.empty() && repeats >= distinct.size();
}

}  // namespace

// The result points into `full_text` for UTF-8 and into `decoded` otherwise, so both must outlive
// it.
std::string_view decoded_head(std::string_view full_text, std::size_t max_rows, ImportPlan& plan,
                              std::string& decoded) {
  std::string_view text = head_of(full_text, max_rows);
  plan.encoding = std::string(detect_text_encoding(text));
  if (plan.encoding == "utf-8") return checked_text(text);
  // UTF-16 is decoded whole, because head_of looks for single bytes and may cut its two-byte units
  // apart. The decoded text is then cut to the sample.
  decoded = decode_text(plan.encoding.starts_with("utf-16") ? full_text : text, plan.encoding);
  return head_of(decoded, max_rows);
}

// An empty view means that the head already covers everything. For UTF-16 the result is decoded
// text; for the other encodings besides UTF-8 it is still the file's own bytes.
std::string_view whole_text(std::string_view full_text, std::string_view head, std::size_t max_rows,
                            const ImportPlan& plan, const std::string& decoded) {
  if (plan.encoding.starts_with("utf-16")) return head.size() == decoded.size() ? std::string_view() : decoded;
  if (plan.encoding == "utf-8") {
    // Ends are compared rather than sizes, since the head may have lost its byte-order mark.
    if (head.data() + head.size() == full_text.data() + full_text.size()) return {};
    if (full_text.starts_with("\xEF\xBB\xBF")) full_text.remove_prefix(3);
    return full_text;
  }
  // The head is decoded here and its size may differ from the bytes it came from, so the cut is
  // made again on the original.
  return head_of(full_text, max_rows).size() == full_text.size() ? std::string_view() : full_text;
}

std::vector<std::vector<std::string>> records_of(std::string_view text, char delimiter, std::size_t limit) {
  Scanner scanner(text, delimiter);
  std::vector<std::vector<std::string>> records;
  bool ended = false;
  while (records.size() < limit) {
    // The width of the record before serves as the size hint, as rows of one export tend to be
    // equally wide.
    std::vector<std::string> record = read_record(scanner, ended, records.empty() ? 0 : records.back().size());
    if (ended && record.empty()) break;
    records.push_back(std::move(record));
    if (ended) break;
  }
  return records;
}

namespace {

// The field counts of the records records_of would give, without copying
// their fields: the delimiter is judged on the widths alone.
std::vector<std::size_t> record_widths(std::string_view text, char delimiter, std::size_t limit) {
  // Empty lines are skipped and the end is handled as in read_record and records_of, so that the
  // widths match the records read later.
  Scanner scanner(text, delimiter);
  std::vector<std::size_t> widths;
  while (widths.size() < limit) {
    std::size_t width = 0;
    bool ended = false;
    while (true) {
      const auto count = scanner.next_record([&](std::size_t, const auto&) { ++width; });
      if (!count) {
        ended = true;
        break;
      }
      if (*count != 0) break;
    }
    if (ended && width == 0) break;
    widths.push_back(width);
    if (ended) break;
  }
  return widths;
}

}  // namespace

char sniff_delimiter(std::string_view text) {
  char best = ',';
  double best_score = -1.0;
  for (const char d : {',', ';', '\t', '|'}) {
    const std::vector<std::size_t> widths = record_widths(text, d, 40);
    std::map<std::size_t, std::size_t> counts;
    for (const std::size_t w : widths) ++counts[w];
    std::size_t mode = 0, mode_count = 0;
    // Between widths that occur equally often, the larger wins.
    for (const auto& [width, n] : counts)
      if (n > mode_count || (n == mode_count && width > mode)) mode = width, mode_count = n;
    // A usual width below two means that this character separates nothing.
    if (mode < 2 || widths.empty()) continue;
    const double consistency = static_cast<double>(mode_count) / static_cast<double>(widths.size());
    // Consistency weighs up to 1000 and width is added to it: 40 of 40 records with 2 fields score
    // 1002, 39 of 40 with 5 fields 980. Equal scores keep the earlier candidate, and a comma is
    // the answer when none qualifies.
    const double score = consistency * 1000.0 + static_cast<double>(std::min<std::size_t>(mode, 999));
    if (score > best_score) best_score = score, best = d;
  }
  return best;
}

bool reads_as_number(std::string_view cell, char decimal) {
  std::string buffer;
  return !std::isnan(cell_number(trim_space(cell), decimal, buffer));
}

void detect_dialect(const Records& records, ImportPlan& plan) {
  std::size_t commas = 0, points = 0;
  // Starts past the most header rows there can be. With three records or fewer nothing is counted
  // and the decimal mark stays a point.
  for (std::size_t r = std::min<std::size_t>(3, records.size()); r < records.size(); ++r)
    for (const auto& cell : records[r]) {
      const std::string_view t = trim_space(cell);
      commas += is_comma_decimal(t) ? 1 : 0;
      points += is_point_decimal(t) ? 1 : 0;
    }
  // Must be settled before the header rows are counted, as numeric_share reads cells under this
  // mark. A tie goes to the point.
  plan.decimal = plan.delimiter != ',' && commas > points ? ',' : '.';

  // The first record is always a header. Up to two more join while under half their filled cells
  // are numbers, and the size check leaves at least one record as data.
  int header_rows = 1;
  while (header_rows < 3 && static_cast<std::size_t>(header_rows) + 1 < records.size() &&
         numeric_share(records[static_cast<std::size_t>(header_rows)], plan.decimal) < 0.5)
    ++header_rows;
  plan.header_rows = header_rows;
  // A single header row holds the names, so roles are sought only among several. Each role goes to
  // the first row that fits, units being tried before devices.
  for (int r = 0; r < header_rows && header_rows > 1; ++r) {
    const auto& row = records[static_cast<std::size_t>(r)];
    if (!plan.unit_row && looks_like_unit_row(row)) plan.unit_row = r;
    else if (!plan.device_row && looks_like_device_row(row)) plan.device_row = r;
  }
  // One row must remain for the names. If two header rows were taken as devices and units, the
  // unit row is given back and name_row_of picks it.
  if (header_rows - (plan.device_row ? 1 : 0) - (plan.unit_row ? 1 : 0) < 1) plan.unit_row.reset();
}

// The views point into `records`, which must stay unchanged while they are used. Short rows and
// empty cells are left out, so a sample's position does not tell its row.
std::vector<std::string_view> samples_of(const Records& records, int header_rows, std::size_t col) {
  std::vector<std::string_view> cells;
  for (std::size_t r = static_cast<std::size_t>(header_rows); r < records.size(); ++r) {
    if (col >= records[r].size()) continue;
    const std::string_view t = trim_space(records[r][col]);
    if (!t.empty()) cells.push_back(t);
  }
  return cells;
}

}  // namespace rvlt::import_detail
