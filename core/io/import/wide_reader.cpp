// core/io/import/wide_reader.cpp
//
// The reader by import plan scans the text once, as the canonical reader
// does: cells are views into the text and go straight into the series of
// their column, so the plan costs a per-column factor and, for a decimal
// comma, a copy of the short cell.
#include <algorithm>
#include <map>
#include <set>

#include "core/io/import/common.h"
#include "core/io/import/long_reader.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/io/units.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/runtime/huge_pages.h"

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

ColumnRoutes route_columns(const std::vector<std::vector<std::string>>& header, const ImportPlan& plan) {
  ColumnRoutes routes;
  const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
  const std::size_t width = layout.names.size();
  const std::vector<bool> chosen = device_columns(layout, plan.device);
  if (!plan.device.empty() && std::find(layout.devices.begin(), layout.devices.end(), plan.device) == layout.devices.end())
    throw InputError("import.device: no column of the file belongs to device " + quoted(plan.device) + ".");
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
      throw InputError("import.columns: column " + quoted(column_name) + " is not in the file" + device_note + ".");
    if (*col == routes.time_col || *col == routes.clock_col) throw InputError("import.columns." + column_name + ": is the time column.");
    std::string reason;
    const auto factor = unit_conversion(mapping.channel, mapping.unit, &reason);
    if (!factor) throw InputError("import.columns." + column_name + ".unit: " + reason + ".");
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
    instant = read_instant(cell, plan, rows, buffer);
    if (!instant) {
      out.time_failure = unreadable_time(cell, "column " + quoted(plan.time_column.empty() ? "timestamp" : plan.time_column), rows, plan);
      converting = false;
    }
  };
  while (true) {
    const auto count = scanner.next_record(on_cell);
    if (!count) break;
    if (*count == 0) continue;
    if (converting && split) {
      joined.assign(trim_space(date_part + " " + clock_part));
      instant = read_instant(joined, plan, rows, buffer);
      if (!instant && !joined.empty()) {
        out.time_failure = unreadable_time(
            joined, "columns " + quoted(plan.time_column) + " and " + quoted(plan.clock_column), rows, plan);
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

}  // namespace

namespace import_detail {

TelemetryHistory read_import(std::string_view text, const ImportPlan& plan, std::string source, ImportReport* report,
                             std::size_t min_rows) {
  std::string decoded;
  if (plan.encoding == "utf-8" && !text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF")) {
    text = checked_text(text);
  } else {
    decoded = decode_text(text, plan.encoding);
    text = decoded;
  }
  if (plan.layout == "long") return read_long_import(text, plan, std::move(source), report, min_rows);
  Scanner scanner(text, plan.delimiter);
  const auto header = read_header_rows(scanner, plan.header_rows);
  const bool header_complete = static_cast<int>(header.size()) == plan.header_rows;
  ColumnRoutes routes;
  Rows rows;
  if (header_complete) {
    routes = route_columns(header, plan);
    rows = read_rows(scanner, text.substr(scanner.position()), routes, plan);
  }
  if (rows.count < min_rows) throw InputError(calibration::too_few_rows_message(true));
  if (!header_complete)
    throw InputError(min_rows > 0 ? calibration::too_few_rows_message(true) : "The file ends before its header rows.");
  if (!routes.time_col) throw InputError("CSV must include a timestamp/date/time column.");
  if (rows.time_failure) throw InputError(*rows.time_failure);

  sort_rows(rows.timestamps, rows.columns);
  TelemetryHistory history;
  history.timestamps = std::move(rows.timestamps);
  for (std::size_t k = 0; k < routes.channels.size(); ++k)
    history.data.items.emplace_back(routes.channels[k], std::move(rows.columns[k]));
  history.source = std::move(source);
  check_history(history);
  if (report) *report = std::move(routes.report);
  return history;
}

}  // namespace import_detail

TelemetryHistory read_history_import(std::string_view text, const ImportPlan& plan, std::string source,
                                     ImportReport* report) {
  return import_detail::read_import(text, plan, std::move(source), report, calibration::MIN_HISTORY_ROWS);
}

TelemetryHistory read_readings_import(std::string_view text, const ImportPlan& plan, std::string source,
                                      ImportReport* report) {
  return import_detail::read_import(text, plan, std::move(source), report, 0);
}

}  // namespace rvlt
