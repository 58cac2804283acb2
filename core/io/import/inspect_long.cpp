// core/io/import/inspect_long.cpp
#include "core/io/import/inspect_long.h"

#include <algorithm>

#include "core/io/import/inspect_columns.h"
#include "core/io/import/inspect_names.h"
#include "core/io/text.h"

namespace rvlt::import_detail {

namespace {

// The distinct tags of the sampled rows, as the columns of a wide table:
// name the tag, device the part before its last separator ("ESP07" of
// "ESP07.MotorAmps") or the device column, unit the unit column's.
struct TagTable {
  // The layout's names, devices and units run parallel to `spoken` and `samples`: index i is the
  // i-th distinct tag in order of first appearance.
  Layout layout;
  std::vector<std::string> spoken;  // the tag's last name part, for the synonyms
  // Views into the records given to tag_table, which must outlive this table.
  std::vector<std::vector<std::string_view>> samples;
  std::vector<std::string> devices;
};

TagTable tag_table(const Records& records, const LongColumns& cols) {
  TagTable t;
  // A column that is absent, or lies beyond the end of a short row, reads as an empty cell, so
  // callers need no checks of their own.
  const auto cell = [](const std::vector<std::string>& row, std::optional<std::size_t> col) {
    return col && *col < row.size() ? trim_space(row[*col]) : std::string_view();
  };
  // Record 0 is the header; every later record is read as data.
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::string_view tag = cell(records[r], cols.tag);
    if (tag.empty()) continue;
    auto at = std::find(t.layout.names.begin(), t.layout.names.end(), tag);
    // The index is taken before the lists grow, as adding a name may invalidate `at`. For a new
    // tag it equals the old size, which is the position the tag is about to get.
    const auto i = static_cast<std::size_t>(at - t.layout.names.begin());
    if (at == t.layout.names.end()) {
      // "ESP07.MotorAmps" is cut at 5, giving the spoken name "MotorAmps" and the device "ESP07".
      // A tag without a separator is spoken whole and has no device prefix.
      const std::size_t cut = tag.find_last_of(".:/\\");
      t.layout.names.emplace_back(tag);
      t.spoken.emplace_back(cut == std::string_view::npos ? tag : tag.substr(cut + 1));
      // Device and unit come from the first row that carries the tag; later rows add only values.
      t.layout.devices.emplace_back(cols.device ? cell(records[r], cols.device)
                                    : cut == std::string_view::npos ? std::string_view() : tag.substr(0, cut));
      t.layout.units.emplace_back(cell(records[r], cols.unit));
      t.samples.emplace_back();
    }
    // A tag whose values are all blank keeps its place with an empty sample list.
    if (const std::string_view v = cell(records[r], cols.value); !v.empty()) t.samples[i].push_back(v);
  }
  for (const auto& d : t.layout.devices)
    if (!d.empty() && std::find(t.devices.begin(), t.devices.end(), d) == t.devices.end()) t.devices.push_back(d);
  // One well's tags: the prefix names no choice. A device column filters
  // rows, so every tag stays in the map whatever well it was first seen in.
  if (t.devices.size() < 2) t.devices.clear();
  // With blank devices all tags compete for channels together in suggest_columns, and columns_json
  // accepts them whatever plan.device is.
  if (t.devices.empty() || cols.device) std::fill(t.layout.devices.begin(), t.layout.devices.end(), std::string());
  return t;
}

}  // namespace

std::optional<LongColumns> long_columns(const std::vector<std::string>& header) {
  std::optional<std::size_t> tag, value, quality, unit, device;
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::string_view name = trim_space(header[c]);
    // Each column fills at most one role, and the first match for a role keeps it. is_named
    // ignores case, spaces and punctuation, so "Tag_Name" matches "tagname".
    if (!tag && is_named(name, {"tag", "tagname", "point", "pointname", "signal", "variable", "name"})) tag = c;
    else if (!value && is_named(name, {"value", "val", "pv", "reading", "measurement"})) value = c;
    else if (!quality && is_named(name, {"quality", "status", "q", "flag", "qualitycode"})) quality = c;
    else if (!unit && is_named(name, {"unit", "units", "eu", "engunits", "engineeringunits", "uom"})) unit = c;
    else if (!device && is_named(name, {"device", "well", "asset", "equipment"})) device = c;
  }
  // Quality, unit and device may be missing, but without both a tag and a value column the table
  // is not treated as long.
  if (!tag || !value) return std::nullopt;
  return LongColumns{*tag, *value, quality, unit, device};
}

Json long_table_columns(const Records& records, const LongColumns& long_cols, const Layout& layout,
                        std::vector<std::string>& devices, ImportPlan& plan, std::vector<std::string>& unit_notes,
                        double expected_rate_bpd) {
  const TagTable tags = tag_table(records, long_cols);
  devices = tags.devices;
  if (long_cols.device) {
    // tag_table sees only the device of each tag's first row, so all rows are searched here. If
    // "Amps" appears first for W1 and later for W2, this loop is what finds W2.
    for (std::size_t r = 1; r < records.size(); ++r)
      if (*long_cols.device < records[r].size()) {
        const std::string d(trim_space(records[r][*long_cols.device]));
        if (!d.empty() && std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
      }
    plan.device_column = layout.names[*long_cols.device];
  }
  // The first device in order of appearance becomes the plan's choice. It must be set before
  // columns_json, which filters mappings by it.
  if (!devices.empty()) plan.device = devices.front();
  plan.tag_column = layout.names[long_cols.tag];
  plan.value_column = layout.names[long_cols.value];
  if (long_cols.quality) plan.quality_column = layout.names[*long_cols.quality];
  const std::vector<Entry> entries = suggest_columns(tags.layout, TimeChoice{}, tags.devices, tags.spoken, true);
  // The entries' column numbers count tags here, so they go with the tag table's samples and
  // layout; the `layout` parameter describes the file's real columns.
  return columns_json(entries, tags.samples, tags.layout, plan, unit_notes, expected_rate_bpd);
}

}  // namespace rvlt::import_detail
