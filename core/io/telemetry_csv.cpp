// core/io/telemetry_csv.cpp
//
// The reader makes one pass over the text and converts every cell straight
// into the double array of its column, so a file of a million rows costs its
// own bytes plus the finished series and nothing per row: cells are views into
// the text, and only a quoted cell with doubled quotes is copied to undo them.
//
// The header decides once which column feeds each canonical name (a header
// text that repeats reads from its rightmost column; of two texts with the same
// canonical name the later one wins), so rows need no mapping of their own.

#include "core/io/telemetry_csv.h"
#include "core/io/telemetry_csv_for_tests.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/io/csv_scanner.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/io/file_output.h"
#include "core/runtime/huge_pages.h"
#include "core/io/numbers.h"
#include "core/runtime/parallel.h"
#include "core/io/timestamps.h"
#include "core/io/csv_field.h"
#include "core/io/text.h"

namespace rvlt {

namespace {

constexpr std::string_view kTimestamp = "timestamp";

// ------------------------------------------------------------- lower case

// Lower case of the letters a header is likely to carry: ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and the full-width forms. Other
// characters are kept as they are.
char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(lower_code_point(b)));
      ++i;
      continue;
    }
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > text.size()) {  // not UTF-8: keep the bytes
      out.push_back(text[i++]);
      continue;
    }
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    append_utf8(out, lower_code_point(cp));
    i += len;
  }
  return out;
}

// -------------------------------------------------------------- scanning



double cell_value(std::string_view cell) {
  double value;
  return read_plain_decimal(cell, '.', value) ? value : parse_number_cell(cell);
}



// --------------------------------------------------------------- header

constexpr int kUnused = -1;
constexpr int kTimeColumn = -2;

struct ColumnPlan {
  std::vector<int> slot;              // per header column: channel index, time, or unused
  std::vector<std::string> channels;  // in code-point order
  bool has_time = false;
};

ColumnPlan plan_columns(const std::vector<std::string>& header) {
  // Each distinct header text in the order of its first occurrence, read from
  // its rightmost column.
  std::vector<std::pair<std::string_view, std::size_t>> texts;
  std::unordered_map<std::string_view, std::size_t> text_index;
  for (std::size_t col = 0; col < header.size(); ++col) {
    const auto [it, fresh] = text_index.emplace(header[col], texts.size());
    if (fresh) texts.emplace_back(header[col], col);
    else texts[it->second].second = col;
  }
  // Canonical name to source column; a later header text overwrites.
  std::vector<std::pair<std::string, std::size_t>> names;
  std::unordered_map<std::string, std::size_t> name_index;
  for (const auto& [text, col] : texts) {
    std::string name = _canonical_header(text);
    const auto it = name_index.find(name);
    if (it != name_index.end()) {
      names[it->second].second = col;
    } else {
      name_index.emplace(name, names.size());
      names.emplace_back(std::move(name), col);
    }
  }
  std::sort(names.begin(), names.end());  // std::string orders bytes as unsigned: code points

  ColumnPlan plan;
  plan.slot.assign(header.size(), kUnused);
  for (auto& [name, col] : names) {
    if (name == kTimestamp) {
      plan.slot[col] = kTimeColumn;
      plan.has_time = true;
    } else {
      plan.slot[col] = static_cast<int>(plan.channels.size());
      plan.channels.push_back(std::move(name));
    }
  }
  return plan;
}

// ---------------------------------------------------------------- writing

// The rows of one stretch of records, converted into series of their own.
struct RowPart {
  std::vector<Instant> timestamps;
  std::vector<Series> columns;
  std::vector<std::size_t> untimed;  // rows (from the part's first) without a time
  std::size_t rows = 0;
  std::optional<std::string> failure;  // the first timestamp that fails
};

void reserve_rows(RowPart& part, const ColumnPlan& plan, std::size_t capacity) {
  part.columns.resize(plan.channels.size());
  if (!plan.has_time) return;
  reserve_large(part.timestamps, capacity);
  for (Series& column : part.columns) reserve_large(column, capacity);
}

// Reads the records of `text` into `part`, numbering rows from the text's
// first. After a timestamp fails, rows are only counted.
void scan_rows(std::string_view text, const ColumnPlan& plan, std::size_t width, RowPart& part) {
  CsvScanner<','> scanner(text);
  std::string scratch;
  bool converting = plan.has_time;  // off once the read is sure to fail
  std::optional<Instant> instant;
  const auto timestamp = [&](std::string_view cell) {
    if (trim_space(cell).empty()) part.untimed.push_back(part.rows);
    return _parse_timestamp(cell, part.rows);
  };
  const auto on_cell = [&](std::size_t col, const CsvField& field) {
    if (!converting || col >= width) return;
    const int slot = plan.slot[col];
    if (slot == kUnused) return;
    const std::string_view cell = trim_cell(decode_field(field, scratch));
    if (slot != kTimeColumn) {
      part.columns[static_cast<std::size_t>(slot)].push_back(cell_value(cell));
      return;
    }
    try {
      instant = timestamp(cell);
    } catch (const InputError& failure) {
      part.failure = failure.what();
      converting = false;  // only the row count matters from here on
    }
  };
  while (const auto count = scanner.next_record(on_cell)) {
    if (*count == 0) continue;  // a completely empty line is not a row
    if (converting) {
      // A row that stops short of the time column has an empty timestamp.
      part.timestamps.push_back(instant ? *instant : timestamp({}));
      for (std::size_t col = *count; col < width; ++col) {
        const int slot = plan.slot[col];
        if (slot >= 0)
          part.columns[static_cast<std::size_t>(slot)].push_back(std::numeric_limits<double>::quiet_NaN());
      }
    }
    instant.reset();
    ++part.rows;
  }
}

// The second part's rows after the first's; only the count once either failed.
void join_rows(RowPart& first, RowPart&& second) {
  first.rows += second.rows;
  if (first.failure || second.failure) {
    if (!first.failure) first.failure = std::move(second.failure);
    return;
  }
  first.timestamps.insert(first.timestamps.end(), second.timestamps.begin(), second.timestamps.end());
  for (std::size_t k = 0; k < first.columns.size(); ++k)
    first.columns[k].insert(first.columns[k].end(), second.columns[k].begin(), second.columns[k].end());
}

}  // namespace

void sort_rows(std::vector<Instant>& timestamps, std::vector<Series>& columns) {
  if (std::is_sorted(timestamps.begin(), timestamps.end())) return;
  std::vector<std::size_t> order(timestamps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });
  std::vector<Instant> sorted_times(timestamps.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted_times[i] = timestamps[order[i]];
  timestamps.swap(sorted_times);
  Series buffer(order.size());
  for (Series& column : columns) {
    for (std::size_t i = 0; i < order.size(); ++i) buffer[i] = column[order[i]];
    column.swap(buffer);
  }
}

std::string _canonical_header(std::string_view cell) {
  const std::string lowered = lower_text(trim_space(cell));
  std::string replaced;
  replaced.reserve(lowered.size() + 8);
  for (char c : lowered) {
    if (c == '%') replaced += "pct";
    else if (c == '/') replaced.push_back('_');
    else replaced.push_back(c);
  }
  // Every inner run of white space becomes one underscore.
  std::string name;
  name.reserve(replaced.size());
  std::string_view rest = replaced;
  bool in_space = false;
  while (!rest.empty()) {
    if (const std::size_t len = space_length_at(rest)) {
      in_space = true;
      rest.remove_prefix(len);
      continue;
    }
    if (in_space && !name.empty()) name.push_back('_');
    in_space = false;
    name.push_back(rest.front());
    rest.remove_prefix(1);
  }
  for (const auto& [alias, canonical] : ALIASES)
    if (name == alias) return std::string(canonical);
  return name;
}

namespace {

TelemetryHistory read_rows(std::string_view text, std::string source, std::size_t parallel_bytes);

}  // namespace

TelemetryHistory read_history_csv(std::string_view text, std::string source) {
  return read_rows(text, std::move(source), PARALLEL_CSV_BYTES);
}

TelemetryHistory testing::read_history_csv(std::string_view text, std::string source, std::size_t parallel_bytes) {
  return read_rows(text, std::move(source), parallel_bytes);
}

namespace {

TelemetryHistory read_rows(std::string_view text, std::string source, std::size_t parallel_bytes) {
  check_utf8_text(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  CsvScanner<','> scanner(text);
  std::string scratch;
  std::vector<std::string> header;
  const auto header_fields = scanner.next_record(
      [&](std::size_t, const CsvField& field) { header.emplace_back(decode_field(field, scratch)); });
  if (!header_fields || *header_fields == 0) throw InputError("CSV has no header row.");

  const ColumnPlan plan = plan_columns(header);
  const std::size_t width = header.size();
  const std::string_view records = text.substr(scanner.position());
  const std::size_t capacity = estimated_records(records);

  // A long file's rows are read in two parts, one per core.
  const std::size_t split = plan.has_time ? split_between_records(records, parallel_bytes) : records.size();
  RowPart first;
  RowPart second;
  reserve_rows(first, plan, capacity);
  if (split < records.size()) {
    run_both(
        Split::Always, [&] { scan_rows(records.substr(0, split), plan, width, first); },
        [&] {
          reserve_rows(second, plan, estimated_records(records.substr(split)));
          scan_rows(records.substr(split), plan, width, second);
        });
    // A row without a time stands at as many hours past 1970 as rows precede
    // it in the file, which the second part learns only now.
    const std::chrono::hours offset{static_cast<long long>(first.rows)};
    if (!second.failure)
      for (const std::size_t row : second.untimed) second.timestamps[row] += offset;
    join_rows(first, std::move(second));
  } else {
    scan_rows(records, plan, width, first);
  }

  if (first.rows < calibration::MIN_HISTORY_ROWS) throw InputError(calibration::too_few_rows_message(true));
  if (!plan.has_time) throw InputError("CSV must include a timestamp/date/time column.");
  if (first.failure) throw InputError(*first.failure);

  std::vector<Instant>& timestamps = first.timestamps;
  std::vector<Series>& columns = first.columns;
  sort_rows(timestamps, columns);
  TelemetryHistory history;
  history.timestamps = std::move(timestamps);
  history.data.items.reserve(plan.channels.size());
  for (std::size_t k = 0; k < plan.channels.size(); ++k)
    history.data.items.emplace_back(plan.channels[k], std::move(columns[k]));
  history.source = std::move(source);
  check_history(history);
  return history;
}

}  // namespace

TelemetryHistory load_history_csv(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) throw NotFoundError(path);
  const std::optional<FileBytes> bytes = read_file_bytes(path);
  if (!bytes) throw InputError("The file '" + path + "' cannot be read.");
  return read_history_csv(bytes->view(), path);
}

std::string history_csv_text(const TelemetryHistory& history) {
  const std::size_t rows = history.timestamps.size();
  std::vector<const std::pair<std::string, Series>*> channels;
  channels.reserve(history.data.size());
  check_history(history);
  for (const auto& item : history.data) channels.push_back(&item);
  std::stable_sort(channels.begin(), channels.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string out;
  out.reserve(64 + rows * (34 + 20 * channels.size()));
  advise_huge_pages(out.data(), out.capacity());
  out += kTimestamp;
  for (const auto* channel : channels) {
    out.push_back(',');
    append_csv_field(out, channel->first);
  }
  out += "\r\n";
  for (std::size_t i = 0; i < rows; ++i) {
    append_iso_text(out, history.timestamps[i]);
    for (const auto* channel : channels) {
      out.push_back(',');
      append_shortest_real(out, channel->second[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::optional<TelemetryHistory> history_as_read(TelemetryHistory& history, std::string source) {
  using namespace std::chrono;
  // The years a timestamp text written by iso_text is read back from.
  constexpr Instant earliest{sys_days{year{1000} / January / 1}};
  constexpr Instant latest{sys_days{year{9999} / December / 31} + days{1} - microseconds{1}};
  const std::vector<Instant>& times = history.timestamps;
  if (times.size() < calibration::MIN_HISTORY_ROWS || times.front() < earliest || times.back() > latest ||
      !std::is_sorted(times.begin(), times.end()))
    return std::nullopt;
  for (const auto& [name, values] : history.data.items) {
    if (values.size() != times.size() || name == kTimestamp) return std::nullopt;
    // A name the text would quote, or read under another name, takes the text's way.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return c > ' ' && c < 0x7f && c != ',' && c != '"';
    });
    if (!plain || _canonical_header(name) != name) return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (const auto& item : history.data.items) names.push_back(item.first);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  TelemetryHistory read;
  read.timestamps = std::move(history.timestamps);
  read.data.items = std::move(history.data.items);
  std::stable_sort(read.data.items.begin(), read.data.items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  read.source = std::move(source);
  history = TelemetryHistory{};
  return read;
}

std::string save_history_csv(const TelemetryHistory& history, const std::string& path) {
  write_file(path, history_csv_text(history));
  return path;
}

}  // namespace rvlt
