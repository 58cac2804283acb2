// core/io/import/inspect_long.cpp
//
// The sample's rows tell what each tag's values are, but a historian writes
// its export sorted by tag or by well as often as by time, and then the first
// rows hold a few tags of the first well only. So the tag column of the whole
// file is scanned as well: its cells are found by the shared scanner, which
// decodes nothing it is not asked for, and only a row whose tag is new (or
// still short of values) has its other cells read.
#include "core/io/import/inspect_long.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/io/csv_scanner.h"
#include "core/io/import/inspect_columns.h"
#include "core/io/import/inspect_names.h"
#include "core/io/text.h"

namespace rvlt::import_detail {

namespace {

// A file whose tag column is not a historian's (a "Name" column of a table
// of anything, a tag per row) would list a tag per row: past the sample, no
// more than this many tags, or devices, are listed.
constexpr std::size_t MAX_LISTED = 20000;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The distinct tags of the file, as the columns of a wide table: name the
// tag, device the part before its last separator ("ESP07" of
// "ESP07.MotorAmps") or the device column's, unit the unit column's, both of
// the row the tag first occurs in.
struct TagTable {
  Layout layout;
  std::vector<std::string> spoken;  // the tag's last name part, for the synonyms
  std::vector<std::vector<std::string_view>> samples;
  std::vector<std::string> devices;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index;
  std::deque<std::string> held;  // values past the sample that are not views of the text

  std::optional<std::size_t> find(std::string_view tag) const {
    const auto at = index.find(tag);
    return at == index.end() ? std::nullopt : std::optional<std::size_t>(at->second);
  }

  std::size_t add(std::string_view tag, std::string_view device_cell, std::string_view unit_cell, bool device_column) {
    const std::size_t cut = tag.find_last_of(".:/\\");
    layout.names.emplace_back(tag);
    spoken.emplace_back(cut == std::string_view::npos ? tag : tag.substr(cut + 1));
    layout.devices.emplace_back(device_column ? device_cell
                                : cut == std::string_view::npos ? std::string_view() : tag.substr(0, cut));
    layout.units.emplace_back(unit_cell);
    samples.emplace_back();
    index.emplace(tag, layout.names.size() - 1);
    return layout.names.size() - 1;
  }
};

std::string_view cell_of(const std::vector<std::string>& row, std::optional<std::size_t> col) {
  return col && *col < row.size() ? trim_space(row[*col]) : std::string_view();
}

void add_sampled_tags(const Records& records, const LongColumns& cols, TagTable& t) {
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::string_view tag = cell_of(records[r], cols.tag);
    if (tag.empty()) continue;
    std::optional<std::size_t> i = t.find(tag);
    if (!i) i = t.add(tag, cell_of(records[r], cols.device), cell_of(records[r], cols.unit), cols.device.has_value());
    if (const std::string_view v = cell_of(records[r], cols.value); !v.empty()) t.samples[*i].push_back(v);
  }
}

// The cells of one row of the scan, as the scanner found them.
struct ScannedRow {
  CsvField tag, value, unit, device;
};

// A scanned cell as the sampled records hold it: unquoted, in UTF-8 and
// trimmed; nothing when its bytes are not UTF-8 (which the read refuses).
// `room` holds the text when it is not a view of the file.
std::optional<std::string_view> cell_text(const CsvField& field, bool cp1252, std::string& room) {
  std::string_view cell = decode_field(field, room);
  if (cp1252) {
    if (std::any_of(cell.begin(), cell.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      // decode_text reads bytes that begin as a UTF-16 mark does as UTF-16:
      // a cell's never are, so it is decoded behind a blank.
      std::string text = decode_text(" " + std::string(cell), "windows-1252");
      room.assign(text, 1);
      cell = room;
    }
  } else if (first_invalid_utf8(cell)) {
    return std::nullopt;
  }
  return trim_cell(cell);
}

// Adds the tags first found past the sample, with up to `keep` values each,
// and the device column's cells in the order of the file to `row_devices`;
// a note when there were more than MAX_LISTED.
void add_scanned_tags(std::string_view whole, const ImportPlan& plan, const LongColumns& cols, std::size_t keep,
                      TagTable& t, std::vector<std::string>& row_devices, std::vector<std::string>& notes) {
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  const std::size_t unit_col = cols.unit.value_or(NONE), device_col = cols.device.value_or(NONE);
  const bool cp1252 = plan.encoding == "windows-1252";
  const std::size_t sampled = t.layout.names.size();
  CsvScanner<> scanner(whole, plan.delimiter);
  ScannedRow row;
  const auto on_field = [&](std::size_t col, const CsvField& field) {
    if (col == cols.tag) row.tag = field;
    else if (col == cols.value) row.value = field;
    else if (col == unit_col) row.unit = field;
    else if (col == device_col) row.device = field;
  };
  std::string tag_room, value_room, unit_room, device_room;
  std::unordered_set<std::string, TextHash, std::equal_to<>> seen_devices(row_devices.begin(), row_devices.end());
  std::string last_tag, last_device;
  std::size_t last = NONE;
  bool header = true, more_tags = false, more_devices = false;
  while (const auto count = scanner.next_record(on_field)) {
    const ScannedRow cells = std::exchange(row, ScannedRow{});
    if (*count == 0) continue;
    if (header) {
      header = false;
      continue;
    }
    std::optional<std::string_view> device;
    if (cols.device) {
      device = cell_text(cells.device, cp1252, device_room);
      if (device && !device->empty() && *device != last_device) {
        last_device.assign(*device);
        if (!seen_devices.contains(*device)) {
          if (row_devices.size() < MAX_LISTED) {
            seen_devices.emplace(*device);
            row_devices.emplace_back(*device);
          } else {
            more_devices = true;
          }
        }
      }
    }
    const std::optional<std::string_view> tag = cell_text(cells.tag, cp1252, tag_room);
    if (!tag || tag->empty()) continue;
    std::size_t i = last;
    if (i == NONE || *tag != last_tag) {
      if (const auto found = t.find(*tag)) {
        i = *found;
      } else {
        if (t.layout.names.size() >= MAX_LISTED) {
          more_tags = true;
          continue;
        }
        const std::optional<std::string_view> unit = cell_text(cells.unit, cp1252, unit_room);
        if (!unit || (cols.device && !device)) continue;
        i = t.add(*tag, cols.device ? *device : std::string_view(), *unit, cols.device.has_value());
      }
      last_tag.assign(*tag);
      last = i;
    }
    if (i < sampled || t.samples[i].size() >= keep) continue;
    const std::optional<std::string_view> value = cell_text(cells.value, cp1252, value_room);
    if (!value || value->empty()) continue;
    const std::less<const char*> before;
    const bool in_text = !before(value->data(), whole.data()) &&
                         !before(whole.data() + whole.size(), value->data() + value->size());
    t.samples[i].push_back(in_text ? *value : std::string_view(t.held.emplace_back(*value)));
  }
  const std::string most = std::to_string(MAX_LISTED);
  if (more_tags) notes.push_back("The file names more than " + most + " tags; the first " + most + " are listed.");
  if (more_devices)
    notes.push_back("The file names more than " + most + " devices; the first " + most + " are offered.");
}

TagTable tag_table(const Records& records, std::string_view whole, const ImportPlan& plan, const LongColumns& cols,
                   std::size_t keep, std::vector<std::string>& row_devices, std::vector<std::string>& notes) {
  TagTable t;
  add_sampled_tags(records, cols, t);
  if (cols.device)
    for (std::size_t r = 1; r < records.size(); ++r) {
      const std::string_view d = cell_of(records[r], cols.device);
      if (!d.empty() && std::find(row_devices.begin(), row_devices.end(), d) == row_devices.end())
        row_devices.emplace_back(d);
    }
  if (!whole.empty()) add_scanned_tags(whole, plan, cols, keep, t, row_devices, notes);
  std::unordered_set<std::string_view> seen;
  for (const auto& d : t.layout.devices)
    if (!d.empty() && seen.insert(d).second) t.devices.push_back(d);
  // One well's tags: the prefix names no choice. A device column filters
  // rows, so every tag stays in the map whatever well it was first seen in.
  if (t.devices.size() < 2) t.devices.clear();
  if (t.devices.empty() || cols.device) std::fill(t.layout.devices.begin(), t.layout.devices.end(), std::string());
  return t;
}

}  // namespace

std::optional<LongColumns> long_columns(const std::vector<std::string>& header) {
  std::optional<std::size_t> tag, value, quality, unit, device;
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::string name = name_key(trim_space(header[c]));
    if (!tag && is_named_key(name, {"tag", "tagname", "point", "pointname", "signal", "variable", "name"})) tag = c;
    else if (!value && is_named_key(name, {"value", "val", "pv", "reading", "measurement"})) value = c;
    else if (!quality && is_named_key(name, {"quality", "status", "q", "flag", "qualitycode"})) quality = c;
    else if (!unit && is_named_key(name, {"unit", "units", "eu", "engunits", "engineeringunits", "uom"})) unit = c;
    else if (!device && is_named_key(name, {"device", "well", "asset", "equipment"})) device = c;
  }
  if (!tag || !value) return std::nullopt;
  return LongColumns{*tag, *value, quality, unit, device};
}

Json long_table_columns(const Records& records, std::string_view whole, const LongColumns& long_cols,
                        const Layout& layout, std::vector<std::string>& devices, ImportPlan& plan,
                        std::vector<std::string>& unit_notes, double expected_rate_bpd, std::size_t max_rows) {
  std::vector<std::string> row_devices;
  const TagTable tags = tag_table(records, whole, plan, long_cols, max_rows, row_devices, unit_notes);
  devices = tags.devices;
  if (long_cols.device) {
    std::unordered_set<std::string> seen(devices.begin(), devices.end());
    for (const std::string& d : row_devices)
      if (seen.insert(d).second) devices.push_back(d);
    plan.device_column = layout.names[*long_cols.device];
  }
  if (!devices.empty()) plan.device = devices.front();
  plan.tag_column = layout.names[long_cols.tag];
  plan.value_column = layout.names[long_cols.value];
  if (long_cols.quality) plan.quality_column = layout.names[*long_cols.quality];
  const std::vector<Entry> entries = suggest_columns(tags.layout, TimeChoice{}, tags.devices, tags.spoken, true);
  return columns_json(entries, tags.samples, tags.layout, plan, unit_notes, expected_rate_bpd);
}

}  // namespace rvlt::import_detail
