// core/io/import/long_reader.cpp
#include "core/io/import/long_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>

#include "core/io/import/common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/units.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/runtime/huge_pages.h"
#include "core/runtime/parallel.h"

namespace rvlt::import_detail {

namespace {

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
    throw InputError("import." + std::string(member) + ": column " + quoted(name) + " is not in the file.");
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
    if (!factor) throw InputError("import.columns." + tag + ".unit: " + reason + ".");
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

// A cell of the long table no value has reached yet: a NaN of its own, told
// apart from the NaN of a value that was bad or did not read, which still
// makes its instant a row and counts as that tag's value there.
constexpr std::uint64_t kUnfilledBits = 0x7ff8'0000'00ed'0fffULL;
const double kUnfilled = std::bit_cast<double>(kUnfilledBits);
bool unfilled(double cell) { return std::bit_cast<std::uint64_t>(cell) == kUnfilledBits; }

// One row per instant; an instant without a value of a tag is a gap, and of
// several values of a tag at one instant the last in the file counts.
//
// Historians write by time, so values go straight into their row while the
// file runs forward in time; the first step back turns the rows so far into
// tagged values, and those are sorted and pivoted once the file is read.
class LongTable {
 public:
  LongTable(std::size_t series, std::size_t records) : columns_(series) {
    const std::size_t instants = records / std::max<std::size_t>(series, 1) + 1;
    reserve_large(timestamps_, instants);
    for (Series& column : columns_) reserve_large(column, instants);
  }

  [[gnu::always_inline]] void add(Instant time, std::uint32_t slot, double value) {
    if (unfilled(value)) value = kNaN;
    if (spilled_ || (!timestamps_.empty() && time < timestamps_.back())) {
      if (!spilled_) spill();
      tagged_.push_back({time, slot, value});
      return;
    }
    if (timestamps_.empty() || timestamps_.back() != time) {
      timestamps_.push_back(time);
      if (timestamps_.size() > columns_[slot].size()) grow();
    }
    double& cell = columns_[slot][timestamps_.size() - 1];
    duplicates_ += unfilled(cell) ? 0 : 1;
    cell = value;
  }

  // The values of the text that follows this table's, read into `later`.
  void append(LongTable&& later) {
    duplicates_ += later.duplicates_;
    const bool in_order = !spilled_ && !later.spilled_ &&
                          (timestamps_.empty() || later.timestamps_.empty() ||
                           later.timestamps_.front() >= timestamps_.back());
    if (!in_order) {
      if (!spilled_) spill();
      if (!later.spilled_) later.spill();
      tagged_.insert(tagged_.end(), later.tagged_.begin(), later.tagged_.end());
      return;
    }
    std::size_t from = 0;
    const std::size_t rows = timestamps_.size();
    if (rows > 0 && !later.timestamps_.empty() && later.timestamps_.front() == timestamps_.back()) {
      // The instant at which one text ended and the other began.
      for (std::size_t slot = 0; slot < columns_.size(); ++slot) {
        const double value = later.columns_[slot][0];
        if (unfilled(value)) continue;
        duplicates_ += unfilled(columns_[slot][rows - 1]) ? 0 : 1;
        columns_[slot][rows - 1] = value;
      }
      from = 1;
    }
    const std::size_t added = later.timestamps_.size() - std::min(from, later.timestamps_.size());
    timestamps_.insert(timestamps_.end(), later.timestamps_.begin() + static_cast<std::ptrdiff_t>(from),
                       later.timestamps_.end());
    for (std::size_t slot = 0; slot < columns_.size(); ++slot) {
      Series& column = columns_[slot];
      column.resize(rows, kUnfilled);
      const auto begin = later.columns_[slot].begin() + static_cast<std::ptrdiff_t>(from);
      if (added > 0) column.insert(column.end(), begin, begin + static_cast<std::ptrdiff_t>(added));
    }
  }

  // The pivoted history, and how many values repeated a tag at an instant.
  std::size_t finish(std::vector<Instant>& timestamps, std::vector<Series>& columns) {
    if (spilled_) {
      duplicates_ += pivot(tagged_, timestamps_, columns_);
    } else {
      for (Series& column : columns_) {
        column.resize(timestamps_.size());
        for (double& cell : column)
          if (unfilled(cell)) cell = kNaN;
      }
    }
    timestamps = std::move(timestamps_);
    columns = std::move(columns_);
    return duplicates_;
  }

 private:
  struct TaggedValue {
    Instant time;
    std::uint32_t slot;
    double value;
  };

  // The columns grow by doubling blocks, each filled in one sweep rather than
  // row by row, inside the room reserved while there is some.
  [[gnu::noinline]] void grow() {
    const std::size_t size = columns_.front().size(), room = columns_.front().capacity();
    const std::size_t wanted = std::max<std::size_t>(2 * size, 65536);
    const std::size_t next = size < room ? std::min(wanted, room) : wanted;
    for (Series& column : columns_) column.resize(next, kUnfilled);
  }

  [[gnu::noinline]] void spill() {
    spilled_ = true;
    std::size_t filled = 0;
    for (const Series& column : columns_)
      filled += static_cast<std::size_t>(std::count_if(column.begin(), column.end(), [](double c) { return !unfilled(c); }));
    tagged_.reserve(std::max<std::size_t>(filled * 2, 1024));
    for (Series& column : columns_) column.resize(timestamps_.size());
    for (std::size_t row = 0; row < timestamps_.size(); ++row)
      for (std::size_t slot = 0; slot < columns_.size(); ++slot)
        if (!unfilled(columns_[slot][row]))
          tagged_.push_back({timestamps_[row], static_cast<std::uint32_t>(slot), columns_[slot][row]});
    timestamps_ = {};
    for (Series& column : columns_) column = {};
  }

  static std::size_t pivot(std::vector<TaggedValue>& values, std::vector<Instant>& timestamps,
                           std::vector<Series>& columns) {
    const auto earlier = [](const TaggedValue& a, const TaggedValue& b) { return a.time < b.time; };
    std::stable_sort(values.begin(), values.end(), earlier);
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

  std::vector<Instant> timestamps_;
  std::vector<Series> columns_;
  std::vector<TaggedValue> tagged_;
  bool spilled_ = false;  // values go to tagged_ since the file stepped back in time
  std::size_t duplicates_ = 0;
};

// What one stretch of the records gave: a time that did not read stops it,
// and is named once the rows before the stretch are known.
struct LongPart {
  explicit LongPart(LongTable made) : table(std::move(made)) {}
  LongTable table;
  std::size_t count = 0;
  std::size_t bad = 0;
  std::optional<std::size_t> failed_row;  // counted from the stretch's first record
  std::string failed_time;
  // A record without a time stands at as many hours past 1970 as records
  // precede it in the file, which a later stretch cannot tell: it stops there.
  bool needs_the_rows_before = false;
};

// Records as far as the line ends of the first part of the text tell: the
// long table grows when it must, so a guess that saves a pass over a long
// file is enough.
std::size_t sampled_records(std::string_view text) {
  constexpr std::size_t SAMPLE = 1 << 16;
  if (text.size() <= SAMPLE) return estimated_records(text);
  const std::size_t lines = estimated_records(text.substr(0, SAMPLE));
  return static_cast<std::size_t>(static_cast<double>(lines) * static_cast<double>(text.size()) / SAMPLE) + 1;
}

// A cell kept until its record has been read: a view of the text, or a copy
// when the scanner decoded it into room that the next cell reuses.
class HeldCell {
 public:
  explicit HeldCell(std::string_view text) : text_(text) {}
  void hold(std::string_view cell) {
    const std::less<const char*> before;
    if (!before(cell.data(), text_.data()) && !before(text_.data() + text_.size(), cell.data() + cell.size())) {
      view_ = cell;
    } else {
      copy_.assign(cell);
      view_ = copy_;
    }
  }
  std::string_view view() const { return view_; }
  void clear() { view_ = {}; }

 private:
  std::string_view text_, view_;
  std::string copy_;
};

void read_long_part(std::string_view rest, const LongRoutes& routes, const ImportPlan& plan, bool from_the_start,
                    LongPart& out) {
  Scanner scanner(rest, plan.delimiter);
  LongTable& table = out.table;
  HeldCell tag(rest), date_part(rest), clock_part(rest);
  std::string joined, last_time, buffer, last_quality;
  std::optional<Instant> last_instant;
  double value = kNaN;
  bool bad = false, last_bad = false, other_device = false, converting = true;
  const auto on_cell = [&](std::size_t col, std::string_view field) __attribute__((always_inline)) {
    if (!converting) return;
    const std::string_view cell = trim_cell(field);
    if (col == routes.tag) {
      tag.hold(cell);
    } else if (col == routes.value) {
      value = cell_number(cell, plan.decimal, buffer);
    } else if (col == routes.time) {
      date_part.hold(cell);
    } else if (col == routes.clock) {
      clock_part.hold(cell);
    } else if (col == routes.quality) {
      // Nearly every row repeats the quality of the one before.
      if (cell != last_quality) {
        last_quality.assign(cell);
        last_bad = bad_quality(cell, plan.bad_quality);
      }
      bad = last_bad;
    } else if (col == routes.device) {
      other_device = !plan.device.empty() && cell != plan.device;
    }
  };
  // Tags of a time-sorted file come round in one order: the next is tried first.
  std::size_t expected = 0;
  const auto slot_of = [&]() -> std::optional<std::uint32_t> {
    const std::size_t n = routes.tags.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = expected + i < n ? expected + i : expected + i - n;
      if (routes.tags[at].first == tag.view()) {
        expected = at + 1 < n ? at + 1 : 0;
        return routes.tags[at].second;
      }
    }
    return std::nullopt;
  };
  while (true) {
    const auto count = scanner.next_record(on_cell);
    if (!count) break;
    if (*count == 0) continue;
    const std::size_t row = out.count++;
    if (!converting) continue;
    const auto slot = slot_of();
    if (slot && !other_device) {
      std::string_view time = date_part.view();
      if (routes.clock) {
        joined.assign(time);
        joined.push_back(' ');
        joined += clock_part.view();
        time = joined;
      }
      // Rows sorted by time repeat one time for every tag: read it once.
      if (!last_instant || time != last_time) {
        last_time.assign(time);
        const std::string_view text = trim_space(time);
        if (text.empty() && !from_the_start && plan.time_format == "iso") {
          out.needs_the_rows_before = true;
          return;
        }
        last_instant = read_instant(text, plan, row, buffer);
        if (!last_instant) {
          out.failed_row = row;
          out.failed_time.assign(text);
          converting = false;
          continue;
        }
      }
      const UnitConversion& k = routes.conversion[*slot];
      out.bad += bad ? 1 : 0;
      table.add(*last_instant, *slot, bad ? kNaN : value * k.factor + k.offset);
    }
    tag.clear(), date_part.clear(), clock_part.clear();
    value = kNaN, bad = false, other_device = false;
  }
}

}  // namespace

TelemetryHistory read_long_import(std::string_view text, const ImportPlan& plan, std::string source,
                                  ImportReport* report, std::size_t min_rows) {
  Scanner scanner(text, plan.delimiter);
  const auto header = read_header_rows(scanner, plan.header_rows);
  ImportReport made;
  const LongRoutes routes = route_long(header, plan, made);
  const std::string_view records = text.substr(scanner.position());
  // A long file is read in two stretches, one per core.
  const std::size_t split = split_between_records(records, PARALLEL_CSV_BYTES);
  const std::size_t series = routes.channels.size();
  LongPart first(LongTable(series, sampled_records(records)));
  if (split < records.size()) {
    LongPart second(LongTable(series, sampled_records(records.substr(split))));
    run_both(
        Split::Always, [&] { read_long_part(records.substr(0, split), routes, plan, true, first); },
        [&] { read_long_part(records.substr(split), routes, plan, false, second); });
    if (second.needs_the_rows_before && !first.failed_row) {
      first = LongPart(LongTable(series, sampled_records(records)));
      read_long_part(records, routes, plan, true, first);
    } else if (!first.failed_row && second.failed_row) {
      first.failed_row = first.count + *second.failed_row;
      first.failed_time = std::move(second.failed_time);
    } else if (!first.failed_row) {
      first.bad += second.bad;
      first.table.append(std::move(second.table));
    }
  } else {
    read_long_part(records, routes, plan, true, first);
  }
  if (first.failed_row)
    throw InputError(unreadable_time(first.failed_time, "column " + quoted(plan.time_column), *first.failed_row, plan));
  std::vector<Instant> timestamps;
  std::vector<Series> columns;
  const std::size_t duplicates = first.table.finish(timestamps, columns);
  if (timestamps.size() < min_rows) throw InputError(calibration::too_few_rows_message(true));
  if (duplicates > 0)
    made.warnings.push_back(std::to_string(duplicates) + " values repeat a tag at an instant it already had a value "
                            "for; the last of each is kept.");
  if (first.bad > 0)
    made.warnings.push_back(std::to_string(first.bad) + " values have a quality that is not good and were left as gaps.");
  TelemetryHistory history;
  history.timestamps = std::move(timestamps);
  for (std::size_t k = 0; k < series; ++k) history.data.items.emplace_back(routes.channels[k], std::move(columns[k]));
  history.source = std::move(source);
  check_history(history);
  if (report) *report = std::move(made);
  return history;
}

}  // namespace rvlt::import_detail
