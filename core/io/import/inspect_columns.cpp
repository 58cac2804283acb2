// core/io/import/inspect_columns.cpp
#include "core/io/import/inspect_columns.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "core/io/import/inspect_units.h"

namespace rvlt::import_detail {

// Works in three passes: each column gets a suggestion and a conversion on its own, then the
// columns of one device compete for each channel, and last a phase A current may stand in for a
// missing motor current. `spoken` is indexed by the same column number as the layout's lists, so
// it must be at least as long as layout.names.
std::vector<Entry> suggest_columns(const Layout& layout, const TimeChoice& time,
                                   const std::vector<std::string>& devices, const std::vector<std::string>& spoken,
                                   bool tags) {
  std::vector<Entry> entries;
  for (std::size_t c = 0; c < layout.names.size(); ++c) {
    // Every device's time column is a time column, not a channel.
    if (c == time.col || c == time.clock || is_time_header(layout.names[c])) continue;
    // The entry keeps its column number because skipped time columns shift positions: index 0 of
    // `entries` may be column 1 of the layout. Lookups in the layout must therefore go through
    // e.col.
    Entry e{c, tags ? suggest_tag(spoken[c]) : suggest_channel(spoken[c]), {}, {}, {}};
    const HeaderWords words = header_words(spoken[c]);
    // A unit written in the header wins over the unit row. For tags only the unit column counts,
    // even if the tag's name ends in a unit word.
    e.unit = tags ? layout.units[c] : !words.unit.empty() ? words.unit : layout.units[c];
    if (!e.suggestion.channel.empty()) {
      std::string reason;
      if (const auto k = unit_conversion(e.suggestion.channel, e.unit, &reason)) {
        e.conversion = *k;
      } else {
        // A column whose unit does not convert gives up its channel before the contest below, so
        // it cannot keep a usable column from it. The warning is built first because it needs the
        // channel name that the next line clears.
        e.warning = "not mapped to " + e.suggestion.channel + ": " + reason;
        e.suggestion = {};
      }
    }
    entries.push_back(std::move(e));
  }
  std::map<std::pair<std::string, std::string>, std::size_t> taken;  // (device, channel) -> entry
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices leaves `entries` in column order for the answer. The sort is stable, so of two
  // columns with equal confidence the one further left comes first and wins.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].suggestion.confidence > entries[b].suggestion.confidence;
  });
  for (const std::size_t i : order) {
    Entry& e = entries[i];
    if (e.suggestion.channel.empty()) continue;
    const auto key = std::make_pair(layout.devices[e.col], e.suggestion.channel);
    // emplace does not replace an existing key, so the first and most confident column keeps the
    // channel. With confidences 0.9 and 0.7 on one device, the second loses its suggestion and its
    // warning names the first; on two devices both stay.
    const auto [it, fresh] = taken.emplace(key, i);
    if (!fresh) {
      e.warning = e.suggestion.channel + " is taken from " + quoted(layout.names[entries[it->second].col]);
      e.suggestion = {};
    }
  }
  // Without a device list the loop still runs once, with the empty name that columns without a
  // device are keyed under.
  for (const std::string& device : devices.empty() ? std::vector<std::string>{""} : devices) {
    if (taken.contains({device, "motor_current_a"})) continue;
    const auto phase_a = taken.find({device, "phase_a_current_a"});
    if (phase_a == taken.end()) continue;
    Entry& e = entries[phase_a->second];
    std::string others;
    for (const char* p : {"phase_b_current_a", "phase_c_current_a"})
      if (const auto o = taken.find({device, p}); o != taken.end())
        others += (others.empty() ? "" : ", ") + quoted(layout.names[entries[o->second].col]);
    // Only the channel name changes; unit, conversion and confidence stay those worked out for
    // phase A. The warning set next also makes columns_json skip its unit and value checks for
    // this entry.
    e.suggestion.channel = "motor_current_a";
    e.warning = "phase A current taken as the motor current" + (others.empty() ? "" : "; the other phases: " + others);
    // The new key is added before the erase because it reads the entry's index through `phase_a`,
    // which the erase invalidates. Adding to a map leaves that iterator valid.
    taken.emplace(std::make_pair(device, std::string("motor_current_a")), phase_a->second);
    taken.erase(phase_a);
  }
  return entries;
}

Json columns_json(const std::vector<Entry>& entries, const std::vector<std::vector<std::string_view>>& samples_by_col,
                  const Layout& layout, ImportPlan& plan, std::vector<std::string>& notes, double expected_rate_bpd) {
  Json columns = Json::make_array();
  // Each entry is copied, so the unit and confidence changes below show in the answer and the plan
  // but not in the caller's list.
  for (Entry e : entries) {
    std::vector<double> values;
    std::string buffer;
    // A cell that does not read as a number gives NaN and keeps its place; it appears as null if
    // it is among the reported samples.
    for (const auto cell : samples_by_col[e.col])
      values.push_back(cell_number(cell, plan.decimal, buffer));
    // The values may tell a unit the header gets wrong or leaves out; the
    // suggestion then takes it, less sure than of a header, and says so.
    std::string note;
    if (!e.suggestion.channel.empty() && e.warning.empty())
      if (const auto better = plausible_unit(e.suggestion.channel, e.unit, finite_median(values), expected_rate_bpd)) {
        note = (e.unit.empty() ? "no unit given" : "unit row says " + e.unit) + "; the values fit " + *better;
        notes.push_back(quoted(layout.names[e.col]) + ": " + note + ".");
        e.unit = *better;
        // The suggestion must now convert from the new unit. The result is used unchecked, so
        // plausible_unit has to name only units that convert to this channel.
        e.conversion = *unit_conversion(e.suggestion.channel, e.unit);
        // Cuts the confidence to 60 percent, rounded to two decimals: 0.63 becomes 0.378, then
        // 0.38.
        e.suggestion.confidence = std::round(e.suggestion.confidence * 0.6 * 100.0) / 100.0;
      }
    std::string warning = e.warning;
    if (warning.empty() && !e.suggestion.channel.empty()) {
      // The conversion is applied to a copy, since the samples reported below are the numbers as
      // the file has them.
      std::vector<double> converted = values;
      for (double& v : converted) v = v * e.conversion.factor + e.conversion.offset;
      warning = value_warning(e.suggestion.channel, e.unit, finite_median(converted));
    }
    Json samples = Json::make_array();
    for (std::size_t k = 0; k < values.size() && k < 3; ++k)
      samples.push(std::isfinite(values[k]) ? Json::from_real(values[k]) : Json::null());
    Json column = Json::make_object();
    column.set("source", Json::from_string(layout.names[e.col]));
    column.set("device", Json::from_string(layout.devices[e.col]));
    column.set("channel", e.suggestion.channel.empty() ? Json::null() : Json::from_string(e.suggestion.channel));
    column.set("unit", Json::from_string(e.unit));
    column.set("factor", Json::from_real(e.conversion.factor));
    column.set("offset", Json::from_real(e.conversion.offset));
    column.set("samples", std::move(samples));
    column.set("confidence", Json::from_real(e.suggestion.confidence));
    if (!warning.empty()) column.set("warning", Json::from_string(warning));
    if (!note.empty()) column.set("note", Json::from_string(note));
    columns.push(std::move(column));
    // A column without a device is shared and fits whichever device was chosen; an empty
    // plan.device accepts every column.
    const bool in_device = plan.device.empty() || layout.devices[e.col].empty() || layout.devices[e.col] == plan.device;
    // The plan maps a channel at most once, and the earliest column wins. Mappings already in the
    // plan when the call starts count too.
    const bool channel_free = std::none_of(plan.columns.begin(), plan.columns.end(),
                                           [&](const auto& m) { return m.second.channel == e.suggestion.channel; });
    // Mappings refer to columns by header name, so of two columns with the same header only one
    // can be mapped. A column refused here still has its entry in the answer.
    const bool source_free = std::none_of(plan.columns.begin(), plan.columns.end(),
                                          [&](const auto& m) { return m.first == layout.names[e.col]; });
    if (!e.suggestion.channel.empty() && in_device && channel_free && source_free)
      plan.columns.emplace_back(layout.names[e.col], ColumnMapping{e.suggestion.channel, e.unit});
  }
  return columns;
}

}  // namespace rvlt::import_detail
