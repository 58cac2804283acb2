// core/io/import_reader.cpp
//
// The reader by import plan scans the text once, as the canonical reader
// does: cells are views into the text and go straight into the series of
// their column, so the plan costs a per-column factor and, for a decimal
// comma, a copy of the short cell.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/io/import_common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/io/units.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/runtime/huge_pages.h"
#include "core/runtime/parallel.h"

namespace rvlt {

using namespace import_detail;

namespace {

constexpr int kUnused = -1, kTime = -2, kClock = -3;

// Where each column goes: a series slot, the time, or nowhere.
struct ColumnRoutes {
  std::vector<int> slot;                  // per column: a series index, kTime or kUnused
  std::vector<UnitConversion> conversion;  // per column
  std::vector<std::string> channels;       // per series
  std::optional<std::size_t> time_col;
  std::optional<std::size_t> clock_col;  // the time of day, when the date is in time_col
  ImportReport report;
};

std::vector<std::vector<std::string>> read_header_rows(Scanner& scanner, int header_rows) {
  std::vector<std::vector<std::string>> header;
  bool ended = false;
  for (int r = 0; r < header_rows && !ended; ++r) {
    std::vector<std::string> record = read_record(scanner, ended);
    if (!ended || !record.empty()) header.push_back(std::move(record));
  }
  if (header.empty()) throw ValueError("CSV has no header row.");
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
  if (!col) col = find_column(layout, std::vector<bool>(layout.names.size(), true), name);
  if (!col)
    throw ValueError("import.time_column: column " + quoted(name) + " is not in the file" + device_note + ".");
  return col;
}

ColumnRoutes route_columns(const std::vector<std::vector<std::string>>& header, const ImportPlan& plan) {
  ColumnRoutes routes;
  const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
  const std::size_t width = layout.names.size();
  const std::vector<bool> chosen = device_columns(layout, plan.device);
  if (!plan.device.empty() && std::find(layout.devices.begin(), layout.devices.end(), plan.device) == layout.devices.end())
    throw ValueError("import.device: no column of the file belongs to device " + quoted(plan.device) + ".");
  const std::string device_note = plan.device.empty() ? "" : " for device " + quoted(plan.device);
  routes.slot.assign(width, kUnused);
  routes.conversion.assign(width, UnitConversion{});
  routes.time_col = time_column_of(layout, chosen, plan.time_column, device_note);
  if (routes.time_col) routes.slot[*routes.time_col] = kTime;
  if (!plan.clock_column.empty()) {
    routes.clock_col = time_column_of(layout, chosen, plan.clock_column, device_note);
    routes.slot[*routes.clock_col] = kClock;
  }

  std::map<std::string, std::size_t> channel_col;  // ordered by name: code-point order
  std::set<std::string> mapped_channels;
  for (const auto& [column_name, mapping] : plan.columns) {
    const auto col = find_column(layout, chosen, column_name);
    if (!col)
      throw ValueError("import.columns: column " + quoted(column_name) + " is not in the file" + device_note + ".");
    if (*col == routes.time_col || *col == routes.clock_col) throw ValueError("import.columns." + column_name + ": is the time column.");
    std::string reason;
    const auto factor = unit_conversion(mapping.channel, mapping.unit, &reason);
    if (!factor) throw ValueError("import.columns." + column_name + ".unit: " + reason + ".");
    routes.conversion[*col] = *factor;
    channel_col[mapping.channel] = *col;
    mapped_channels.insert(mapping.channel);
    routes.report.recognised.emplace_back(mapping.channel, column_name);
    if (!factor->identity()) routes.report.converted.emplace_back(mapping.channel, mapping.unit);
  }
  // The rest as the canonical reader keeps them; a later column of the
  // same name overwrites an earlier one, and a mapped channel wins.
  for (std::size_t c = 0; c < width; ++c) {
    if (!chosen[c] || routes.slot[c] == kTime || routes.slot[c] == kClock) continue;
    bool is_mapped = false;
    for (const auto& [name, col] : channel_col) is_mapped |= col == c && mapped_channels.contains(name);
    if (is_mapped) continue;
    std::string name = _canonical_header(layout.names[c]);
    if (name == "timestamp" || mapped_channels.contains(name)) continue;
    channel_col[name] = c;
  }
  for (const auto& [name, col] : channel_col) {
    routes.slot[col] = static_cast<int>(routes.channels.size());
    routes.channels.push_back(name);
  }
  return routes;
}

struct Rows {
  std::vector<Instant> timestamps;
  std::vector<Series> columns;  // per series of the routes
  std::size_t count = 0;
  std::optional<std::string> time_failure;
};

// The data records into the routed series; a time that does not read stops
// the conversion (the rows are still counted, for the canonical messages).
Rows read_rows(Scanner& scanner, std::string_view rest, const ColumnRoutes& routes, const ImportPlan& plan) {
  Rows out;
  const std::size_t width = routes.slot.size();
  out.columns.resize(routes.channels.size());
  // Records as far as line ends tell, to reserve the series once.
  const std::size_t capacity = estimated_records(rest);
  if (routes.time_col) {
    reserve_large(out.timestamps, capacity);
    for (Series& column : out.columns) reserve_large(column, capacity);
  }
  bool converting = routes.time_col.has_value();
  std::size_t& rows = out.count;
  std::optional<Instant> instant;
  std::string buffer;
  const bool iso = plan.time_format == "iso";
  // A date and a time of day in two columns are read together once the
  // record has given both, in the plan's order whatever the file's.
  const bool split = routes.clock_col.has_value();
  std::string date_part, clock_part, joined;
  const auto on_cell = [&](std::size_t col, std::string_view field) __attribute__((always_inline)) {
    if (!converting || col >= width) return;
    const int s = routes.slot[col];
    if (s == kUnused) return;
    const std::string_view cell = trim_cell(field);
    if (s >= 0) {
      double value = cell_number(cell, plan.decimal, buffer);
      const UnitConversion& k = routes.conversion[col];
      if (!k.identity()) value = value * k.factor + k.offset;
      out.columns[static_cast<std::size_t>(s)].push_back(value);
      return;
    }
    if (split) {
      (s == kTime ? date_part : clock_part).assign(cell);
      return;
    }
    if (iso) {
      try {
        instant = _parse_timestamp(cell, rows);
      } catch (const ValueError&) {
        instant.reset();
      }
    } else {
      instant = cell.empty() ? std::nullopt : read_time(cell, plan.time_format, plan.decimal, buffer);
    }
    if (!instant) {
      out.time_failure = "import.time_format: the time " + quoted(cell) + " in column " + quoted(plan.time_column.empty() ? "timestamp" : plan.time_column) +
                         ", data row " + std::to_string(rows + 1) + ", does not read as " + plan.time_format + ".";
      converting = false;
    }
  };
  while (true) {
    const auto count = scanner.next_record(on_cell);
    if (!count) break;
    if (*count == 0) continue;
    if (converting && split) {
      joined.assign(trim_space(date_part + " " + clock_part));
      if (iso) {
        try {
          instant = _parse_timestamp(joined, rows);
        } catch (const ValueError&) {
          instant.reset();
        }
      } else if (!joined.empty()) {
        instant = read_time(joined, plan.time_format, plan.decimal, buffer);
      }
      if (!instant && !joined.empty()) {
        out.time_failure = "import.time_format: the time " + quoted(joined) + " in columns " +
                           quoted(plan.time_column) + " and " + quoted(plan.clock_column) + ", data row " +
                           std::to_string(rows + 1) + ", does not read as " + plan.time_format + ".";
        converting = false;
      }
      date_part.clear();
      clock_part.clear();
    }
    if (converting) {
      if (!instant) {
        if (iso) {
          instant = _parse_timestamp({}, rows);
        } else {
          out.time_failure = "import.time_format: column " + quoted(plan.time_column) + ", data row " +
                             std::to_string(rows + 1) + ", has no time.";
          converting = false;
        }
      }
      if (converting) {
        out.timestamps.push_back(*instant);
        for (std::size_t col = *count; col < width; ++col)
          if (routes.slot[col] >= 0) out.columns[static_cast<std::size_t>(routes.slot[col])].push_back(kNaN);
      }
    }
    instant.reset();
    ++rows;
  }
  return out;
}

// Rows in time order; rows of one instant keep their order in the file.
void sort_by_time(std::vector<Instant>& timestamps, std::vector<Series>& columns) {
  if (std::is_sorted(timestamps.begin(), timestamps.end())) return;
  std::vector<std::size_t> order(timestamps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });
  std::vector<Instant> sorted(timestamps.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = timestamps[order[i]];
  timestamps.swap(sorted);
  Series scratch(order.size());
  for (Series& column : columns) {
    for (std::size_t i = 0; i < order.size(); ++i) scratch[i] = column[order[i]];
    column.swap(scratch);
  }
}

// ------------------------------------------------------------ long layout

// Quality words that make a gap; a number is a status code, good only at 0.
bool bad_quality(std::string_view cell, const std::vector<std::string>& words) {
  if (cell.empty()) return false;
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
  double status;
  return read_plain_decimal(cell, '.', status) && status != 0.0;
}

struct TaggedValue {
  Instant time;
  std::uint32_t slot;
  double value;
};

struct LongRoutes {
  std::size_t tag, value;
  std::optional<std::size_t> time, clock, quality, device;
  std::vector<std::pair<std::string, std::uint32_t>> tags;  // tag text to series
  std::vector<UnitConversion> conversion;                    // per series
  std::vector<std::string> channels;                         // per series
};

LongRoutes route_long(const std::vector<std::vector<std::string>>& header, const ImportPlan& plan, ImportReport& report) {
  const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
  const std::vector<bool> all(layout.names.size(), true);
  const auto column = [&](const std::string& name, std::string_view member) -> std::optional<std::size_t> {
    if (name.empty()) return std::nullopt;
    if (auto col = find_column(layout, all, name)) return col;
    throw ValueError("import." + std::string(member) + ": column " + quoted(name) + " is not in the file.");
  };
  LongRoutes routes{*column(plan.tag_column, "tag_column"), *column(plan.value_column, "value_column"), {}, {}, {}, {}, {}, {}, {}};
  routes.time = time_column_of(layout, all, plan.time_column, "");
  routes.clock = column(plan.clock_column, "time_column");
  routes.quality = column(plan.quality_column, "quality_column");
  routes.device = column(plan.device_column, "device_column");
  // Series in channel order, as the wide reader keeps them.
  std::map<std::string, std::pair<std::string, UnitConversion>> by_channel;
  for (const auto& [tag, mapping] : plan.columns) {
    std::string reason;
    const auto factor = unit_conversion(mapping.channel, mapping.unit, &reason);
    if (!factor) throw ValueError("import.columns." + tag + ".unit: " + reason + ".");
    by_channel[mapping.channel] = {tag, *factor};
    report.recognised.emplace_back(mapping.channel, tag);
    if (!factor->identity()) report.converted.emplace_back(mapping.channel, mapping.unit);
  }
  for (const auto& [channel, source] : by_channel) {
    routes.tags.emplace_back(source.first, static_cast<std::uint32_t>(routes.channels.size()));
    routes.conversion.push_back(source.second);
    routes.channels.push_back(channel);
  }
  return routes;
}

// One row per instant as the values come. Rows sorted by time (the usual
// export) pivot here in one pass with nothing in between; the first value
// earlier than the last instant refuses, and the reader starts over through
// TaggedValues, which take any order.
struct PivotInPlace {
  std::vector<Instant> timestamps;
  std::vector<Series> columns;
  std::vector<std::size_t> filled_at;
  std::size_t duplicates = 0;

  // `instants` is a guess that saves growing the series; more may come.
  PivotInPlace(std::size_t series, std::size_t instants)
      : columns(series), filled_at(series, std::numeric_limits<std::size_t>::max()), filled_first(series, false) {
    reserve_large(timestamps, instants);
    for (Series& column : columns) reserve_large(column, instants);
  }

  std::vector<bool> filled_first;  // per series: a value at the first instant

  bool add(Instant time, std::uint32_t slot, double value) {
    if (timestamps.empty() || timestamps.back() < time) {
      timestamps.push_back(time);
      for (Series& column : columns) column.push_back(kNaN);
    } else if (time < timestamps.back()) {
      return false;
    }
    const std::size_t row = timestamps.size() - 1;
    duplicates += filled_at[slot] == row ? 1 : 0;
    filled_at[slot] = row;
    if (row == 0) filled_first[slot] = true;
    columns[slot][row] = value;
    return true;
  }

  // Appends the pivot of the rows that follow these in the file; false,
  // and nothing changed, when they begin before the last instant here.
  bool append(PivotInPlace&& later) {
    if (later.timestamps.empty()) return true;
    if (timestamps.empty()) {
      *this = std::move(later);
      return true;
    }
    if (later.timestamps.front() < timestamps.back()) return false;
    std::size_t from = 0;
    if (later.timestamps.front() == timestamps.back()) {  // an instant the two share
      const std::size_t row = timestamps.size() - 1;
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (!later.filled_first[k]) continue;
        duplicates += filled_at[k] == row ? 1 : 0;
        columns[k][row] = later.columns[k][0];
      }
      from = 1;
    }
    const auto tail = [from](auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(from); };
    timestamps.insert(timestamps.end(), tail(later.timestamps), later.timestamps.end());
    for (std::size_t k = 0; k < columns.size(); ++k)
      columns[k].insert(columns[k].end(), tail(later.columns[k]), later.columns[k].end());
    duplicates += later.duplicates;
    return true;
  }
};

struct CollectTagged {
  std::vector<TaggedValue> values;
  bool add(Instant time, std::uint32_t slot, double value) {
    values.push_back({time, slot, value});
    return true;
  }
};

// A time that does not read: its data row, counted from the start of the
// scanned range, and its text.
struct TimeFailure {
  std::size_t row;
  std::string text;
};

// The cells of one record that the long layout reads, as found in the text;
// decoded only when quoted.
struct LongCells {
  CsvField tag, value, time, clock, quality, device;
};

// The first delimiter, line end or quote at or after p, or end.
inline const char* next_special(const char* p, const char* end, char delimiter) {
#if defined(__SSE2__)
  const __m128i d = _mm_set1_epi8(delimiter), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                quote = _mm_set1_epi8('"');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, d), _mm_cmpeq_epi8(x, lf)),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, quote)));
    if (const int mask = _mm_movemask_epi8(hits)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != delimiter && *p != '\n' && *p != '\r' && *p != '"') ++p;
  return p;
}

// Reads the record at pos when it holds no quote, as the general scanner
// would: on_field(column, field) for each field, then pos past its line end;
// the number of fields, 0 for an empty line. Nothing, and pos unchanged,
// when a quote is in it: quoting is left to the general scanner. Long
// exports are millions of short unquoted records, where this is most of the
// reading.
template <class OnField>
[[gnu::always_inline]] inline std::optional<std::size_t> plain_record(std::string_view text, std::size_t& pos,
                                                                      char delimiter, OnField&& on_field) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos;
  std::size_t count = 0;
  if (*p != '\n' && *p != '\r') {
    while (true) {
      const char* const stop = next_special(p, end, delimiter);
      if (stop != end && *stop == '"') return std::nullopt;
      on_field(count++, CsvField{std::string_view(p, static_cast<std::size_t>(stop - p)), false});
      if (stop == end) {
        pos = text.size();
        return count;
      }
      if (*stop != delimiter) {
        p = stop;
        break;
      }
      p = stop + 1;
      if (p == end) {  // a delimiter at the very end still opens one empty field
        on_field(count++, CsvField{});
        pos = text.size();
        return count;
      }
    }
  }
  pos = static_cast<std::size_t>(p - begin) + 1;
  if (*p == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  return count;
}

// Scans data rows, handing each good value to sink.add(time, slot, value).
// Every cell is a view into the text unless quoted; the repeated texts of a
// long export (the tag, the time shared by the tags of one instant, the
// quality) are compared with the last row's before they are read again.
class LongScanner {
 public:
  LongScanner(const LongRoutes& routes, const ImportPlan& plan)
      : routes_(routes),
        plan_(plan),
        last_slot_(routes.tags.size()),
        next_slot_(routes.tags.size() + 1, routes.tags.size()) {
    widest_ = std::max({routes.tag, routes.value, routes.time.value_or(0), routes.clock.value_or(0),
                        routes.quality.value_or(0), routes.device.value_or(0)});
    by_column_.resize(widest_ + 1);
    for (std::size_t c = 0; c <= widest_; ++c) by_column_[c] = role(c);
  }
  LongScanner(const LongScanner&) = delete;
  LongScanner& operator=(const LongScanner&) = delete;

  std::size_t rows = 0;  // data rows read
  std::size_t bad = 0;   // values of a quality that is not good
  bool refused = false;  // the sink refused a value
  std::optional<TimeFailure> time_failure;

  // Reads the records that begin in [from, until) of rest, and the record
  // that begins before `until` and runs past it; returns where it stopped:
  // at or after `until`, or at a failure or refusal.
  template <class Sink>
  std::size_t scan(std::string_view rest, std::size_t from, std::size_t until, Sink& sink) {
    const auto on_field = [this](std::size_t col, const CsvField& field) __attribute__((always_inline)) {
      if (col <= widest_ && by_column_[col]) *by_column_[col] = field;
    };
    const auto cell = [](const CsvField& field, std::string& scratch) {
      return trim_cell(decode_field(field, scratch));
    };
    std::size_t pos = from;
    until = std::min(until, rest.size());
    while (pos < until) {
      cells_ = LongCells{};
      auto count = plain_record(rest, pos, plan_.delimiter, on_field);
      if (!count) {
        CsvScanner<> scanner(rest.substr(pos), plan_.delimiter);
        count = scanner.next_record(on_field);
        pos += scanner.position();
      }
      if (*count == 0) continue;
      const std::size_t row = rows++;
      const std::string_view tag = cell(cells_.tag, tag_scratch_);
      // Tags usually come round in the same order: the one after the last
      // tag last time is tried first.
      std::size_t slot = next_slot_[last_slot_];
      if (slot >= routes_.tags.size() || routes_.tags[slot].first != tag) {
        slot = static_cast<std::size_t>(
            std::find_if(routes_.tags.begin(), routes_.tags.end(), [&](const auto& t) { return t.first == tag; }) -
            routes_.tags.begin());
        next_slot_[last_slot_] = slot;
      }
      last_slot_ = slot;
      if (slot == routes_.tags.size()) continue;
      if (routes_.device && *routes_.device < *count && !plan_.device.empty() &&
          cell(cells_.device, device_scratch_) != plan_.device)
        continue;
      std::string_view time_text = cell(cells_.time, time_scratch_);
      if (routes_.clock) {
        joined_.assign(time_text);
        joined_ += ' ';
        joined_ += cell(cells_.clock, clock_scratch_);
        time_text = joined_;
      }
      // Rows sorted by time repeat one time for every tag: read it once.
      if (!have_time_ || time_text != last_time_) {
        last_time_.assign(time_text);
        const std::string_view text = trim_space(time_text);
        std::optional<Instant> instant;
        if (plan_.time_format == "iso") {
          try {
            instant = _parse_timestamp(text, row);
          } catch (const ValueError&) {
          }
        } else if (!text.empty()) {
          instant = read_time(text, plan_.time_format, plan_.decimal, buffer_);
        }
        if (!instant) {
          time_failure = TimeFailure{row, std::string(text)};
          return pos;
        }
        last_instant_ = *instant;
        have_time_ = true;
      }
      bool is_bad = false;
      if (routes_.quality) {
        const std::string_view quality = cell(cells_.quality, quality_scratch_);
        if (!have_quality_ || quality != last_quality_) {
          last_quality_.assign(quality);
          last_bad_ = bad_quality(quality, plan_.bad_quality);
          have_quality_ = true;
        }
        is_bad = last_bad_;
      }
      const UnitConversion& k = routes_.conversion[routes_.tags[slot].second];
      const double value =
          is_bad ? kNaN : cell_number(cell(cells_.value, value_scratch_), plan_.decimal, buffer_) * k.factor + k.offset;
      bad += is_bad ? 1 : 0;
      if (!sink.add(last_instant_, routes_.tags[slot].second, value)) {
        refused = true;
        return pos;
      }
    }
    return pos;
  }

 private:
  CsvField* role(std::size_t col) {
    if (col == routes_.tag) return &cells_.tag;
    if (col == routes_.value) return &cells_.value;
    if (col == routes_.time) return &cells_.time;
    if (col == routes_.clock) return &cells_.clock;
    if (col == routes_.quality) return &cells_.quality;
    if (col == routes_.device) return &cells_.device;
    return nullptr;
  }

  const LongRoutes& routes_;
  const ImportPlan& plan_;
  LongCells cells_;
  std::size_t widest_ = 0;
  std::vector<CsvField*> by_column_;
  std::string tag_scratch_, value_scratch_, time_scratch_, clock_scratch_, quality_scratch_, device_scratch_, joined_,
      buffer_, last_time_, last_quality_;
  Instant last_instant_{};
  bool have_time_ = false, last_bad_ = false, have_quality_ = false;
  std::size_t last_slot_;
  std::vector<std::size_t> next_slot_;  // per tag slot (and none): the slot that came after it last
};

// One row per instant; an instant without a value of a tag is a gap, and of
// several values of a tag at one instant the last in the file counts.
std::size_t pivot(std::vector<TaggedValue>& values, std::vector<Instant>& timestamps, std::vector<Series>& columns) {
  const auto earlier = [](const TaggedValue& a, const TaggedValue& b) { return a.time < b.time; };
  if (!std::is_sorted(values.begin(), values.end(), earlier)) std::stable_sort(values.begin(), values.end(), earlier);
  // The instants are counted first, so that every column is made once at
  // its length rather than grown (and copied) value by value.
  std::size_t instants = 0;
  for (std::size_t i = 0; i < values.size(); ++i) instants += i == 0 || values[i].time != values[i - 1].time ? 1 : 0;
  reserve_large(timestamps, instants);
  for (Series& column : columns) {
    reserve_large(column, instants);
    column.resize(instants, kNaN);
  }
  std::size_t duplicates = 0;
  std::vector<std::size_t> filled_at(columns.size(), std::numeric_limits<std::size_t>::max());
  for (const TaggedValue& v : values) {
    if (timestamps.empty() || timestamps.back() != v.time) timestamps.push_back(v.time);
    const std::size_t row = timestamps.size() - 1;
    duplicates += filled_at[v.slot] == row ? 1 : 0;
    filled_at[v.slot] = row;
    columns[v.slot][row] = v.value;
  }
  return duplicates;
}

struct LongRead {
  std::vector<Instant> timestamps;
  std::vector<Series> columns;
  std::size_t duplicates = 0;
  std::size_t bad = 0;
};

std::string time_failure_message(const TimeFailure& failure, std::size_t rows_before, const ImportPlan& plan) {
  return "import.time_format: the time " + quoted(failure.text) + " in column " + quoted(plan.time_column) +
         ", data row " + std::to_string(rows_before + failure.row + 1) + ", does not read as " + plan.time_format + ".";
}

// Records as the first 64 KiB tell, to reserve without a pass over the whole
// text for it.
std::size_t guessed_records(std::string_view rest) {
  const std::string_view head = rest.substr(0, std::size_t{1} << 16);
  if (head.empty()) return 1;
  return std::max<std::size_t>(count_byte(head, '\n'), 1) * (rest.size() / head.size()) + 1;
}

// From this size on, a time-sorted export is read in two halves at once.
constexpr std::size_t kHalvesFrom = std::size_t{1} << 20;

// The pivot straight from a time-sorted export, read in two halves on two
// cores when long, split after a line end: when a quoted line break in the
// first half's last record runs past it, the second half's reading is
// dropped and the first goes on. Nothing when a value comes earlier than an
// instant before it: the export is not sorted by time.
std::optional<LongRead> read_time_sorted(std::string_view rest, const LongRoutes& routes, const ImportPlan& plan) {
  // A time-sorted export usually holds every tag at every instant.
  const std::size_t instants = guessed_records(rest) / std::max<std::size_t>(routes.tags.size(), 1) + 1;
  std::size_t split = rest.size();
  if (rest.size() >= kHalvesFrom) {
    const std::size_t line_end = rest.find('\n', rest.size() / 2);
    if (line_end != std::string_view::npos) split = line_end + 1;
  }
  const bool halves = split < rest.size();
  // The first half's series hold the second's too once appended.
  PivotInPlace first(routes.channels.size(), instants);
  PivotInPlace second(routes.channels.size(), halves ? instants / 2 + 1 : 0);
  LongScanner first_scan(routes, plan), second_scan(routes, plan);
  std::size_t first_end = 0;
  run_both(
      halves ? Split::WhenHelperIdle : Split::Never, [&] { first_end = first_scan.scan(rest, 0, split, first); },
      [&] {
        if (halves) second_scan.scan(rest, split, rest.size(), second);
      });
  if (!first_scan.time_failure && !first_scan.refused && halves) {
    if (first_end != split) {
      first_scan.scan(rest, first_end, rest.size(), first);
    } else if (second_scan.time_failure) {
      if (!second_scan.refused) throw ValueError(time_failure_message(*second_scan.time_failure, first_scan.rows, plan));
    } else if (second_scan.refused || !first.append(std::move(second))) {
      return std::nullopt;
    } else {
      first_scan.bad += second_scan.bad;
    }
  }
  if (first_scan.time_failure) throw ValueError(time_failure_message(*first_scan.time_failure, 0, plan));
  if (first_scan.refused) return std::nullopt;
  return LongRead{std::move(first.timestamps), std::move(first.columns), first.duplicates, first_scan.bad};
}

TelemetryHistory read_long_import(std::string_view text, const ImportPlan& plan, std::string source,
                                  ImportReport* report) {
  Scanner scanner(text, plan.delimiter);
  const auto header = read_header_rows(scanner, plan.header_rows);
  ImportReport made;
  const LongRoutes routes = route_long(header, plan, made);
  const std::string_view rest = text.substr(scanner.position());
  LongRead read;
  if (auto sorted = read_time_sorted(rest, routes, plan)) {
    read = std::move(*sorted);
  } else {
    LongScanner scan(routes, plan);
    CollectTagged tagged;
    reserve_large(tagged.values, guessed_records(rest));
    scan.scan(rest, 0, rest.size(), tagged);
    if (scan.time_failure) throw ValueError(time_failure_message(*scan.time_failure, 0, plan));
    read.columns.resize(routes.channels.size());
    read.duplicates = pivot(tagged.values, read.timestamps, read.columns);
    read.bad = scan.bad;
  }
  std::vector<Instant>& timestamps = read.timestamps;
  std::vector<Series>& columns = read.columns;
  const std::size_t duplicates = read.duplicates;
  if (timestamps.size() < calibration::MIN_HISTORY_ROWS) throw ValueError(calibration::too_few_rows_message(true));
  if (duplicates > 0)
    made.warnings.push_back(std::to_string(duplicates) + " values repeat a tag at an instant it already had a value "
                            "for; the last of each is kept.");
  if (read.bad > 0)
    made.warnings.push_back(std::to_string(read.bad) + " values have a quality that is not good and were left as gaps.");
  TelemetryHistory history;
  history.timestamps = std::move(timestamps);
  for (std::size_t k = 0; k < routes.channels.size(); ++k)
    history.data.items.emplace_back(routes.channels[k], std::move(columns[k]));
  history.source = std::move(source);
  check_history(history);
  if (report) *report = std::move(made);
  return history;
}

}  // namespace

TelemetryHistory read_history_import(std::string_view text, const ImportPlan& plan, std::string source,
                                     ImportReport* report) {
  std::string decoded;
  if (plan.encoding == "utf-8" && !text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
    text = checked_text(text);
  } else {
    decoded = decode_text(text, plan.encoding);
    text = decoded;
  }
  if (plan.layout == "long") return read_long_import(text, plan, std::move(source), report);
  Scanner scanner(text, plan.delimiter);
  const auto header = read_header_rows(scanner, plan.header_rows);
  const bool header_complete = static_cast<int>(header.size()) == plan.header_rows;
  ColumnRoutes routes;
  Rows rows;
  if (header_complete) {
    routes = route_columns(header, plan);
    rows = read_rows(scanner, text.substr(scanner.position()), routes, plan);
  }
  if (rows.count < calibration::MIN_HISTORY_ROWS) throw ValueError(calibration::too_few_rows_message(true));
  if (!routes.time_col) throw ValueError("CSV must include a timestamp/date/time column.");
  if (rows.time_failure) throw ValueError(*rows.time_failure);

  sort_by_time(rows.timestamps, rows.columns);
  TelemetryHistory history;
  history.timestamps = std::move(rows.timestamps);
  for (std::size_t k = 0; k < routes.channels.size(); ++k)
    history.data.items.emplace_back(routes.channels[k], std::move(rows.columns[k]));
  history.source = std::move(source);
  check_history(history);
  if (report) *report = std::move(routes.report);
  return history;
}

TelemetryHistory join_histories(std::vector<TelemetryHistory> parts, std::string source,
                                std::vector<std::string>* warnings) {
  // Every row once, by (time, file); of one instant the last file's row wins.
  struct Row {
    Instant time;
    std::size_t file, index;
  };
  std::vector<Row> rows;
  std::set<std::string> names;
  for (std::size_t f = 0; f < parts.size(); ++f) {
    for (std::size_t i = 0; i < parts[f].timestamps.size(); ++i) rows.push_back({parts[f].timestamps[i], f, i});
    for (const auto& [name, series] : parts[f].data) names.insert(name);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
  std::vector<Row> kept;
  std::size_t replaced = 0;
  for (const Row& row : rows) {
    if (!kept.empty() && kept.back().time == row.time && kept.back().file != row.file) {
      kept.back() = row;
      ++replaced;
    } else {
      kept.push_back(row);
    }
  }
  TelemetryHistory history;
  history.source = std::move(source);
  for (const Row& row : kept) history.timestamps.push_back(row.time);
  for (const std::string& name : names) {
    Series series;
    series.reserve(kept.size());
    for (const Row& row : kept) {
      const Series* from = parts[row.file].data.find(name);
      series.push_back(from ? (*from)[row.index] : kNaN);
    }
    history.data.items.emplace_back(name, std::move(series));
  }
  if (replaced > 0 && warnings != nullptr)
    warnings->push_back(std::to_string(replaced) +
                        " rows are at an instant an earlier file also holds; the later file's values are kept.");
  check_history(history);
  return history;
}

TelemetryHistory read_history_import_files(const std::vector<ImportFile>& files, const ImportPlan& plan,
                                           std::string source, ImportReport* report) {
  if (files.empty()) throw ValueError("Select a telemetry CSV or load the demo.");
  std::vector<TelemetryHistory> parts;
  ImportReport joined_report;
  for (const ImportFile& file : files) {
    ImportReport part_report;
    try {
      parts.push_back(read_history_import(file.text, plan, file.name, &part_report));
    } catch (const ValueError& error) {
      throw ValueError(file.name + ": " + error.what());
    }
    for (auto& item : part_report.recognised)
      if (std::find(joined_report.recognised.begin(), joined_report.recognised.end(), item) == joined_report.recognised.end())
        joined_report.recognised.push_back(std::move(item));
    for (auto& item : part_report.converted)
      if (std::find(joined_report.converted.begin(), joined_report.converted.end(), item) == joined_report.converted.end())
        joined_report.converted.push_back(std::move(item));
    for (auto& w : part_report.warnings) joined_report.warnings.push_back(file.name + ": " + w);
  }
  TelemetryHistory history = join_histories(std::move(parts), std::move(source), &joined_report.warnings);
  if (report) *report = std::move(joined_report);
  return history;
}

std::string import_header_key(std::string_view text, int header_rows) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string key;
  for (int r = 0; r < header_rows && !text.empty(); ++r) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    key.append(text.substr(0, end)).push_back('\n');
    text.remove_prefix(end);
    if (text.starts_with("\r\n")) text.remove_prefix(2);
    else if (!text.empty()) text.remove_prefix(1);
  }
  return key;
}

}  // namespace rvlt
