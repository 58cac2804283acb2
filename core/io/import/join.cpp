// core/io/import/join.cpp
//
// Several files of one well read by one plan and joined into one history.
#include <algorithm>
#include <set>

#include "core/io/import/common.h"
#include "core/io/import/telemetry_import.h"
#include "core/model/errors.h"

namespace rvlt {

using namespace import_detail;

// Reads each file with the same plan, then merges the parts by instant. The rows of the parts are
// listed as (time, file, index), sorted by time and thinned where two files meet at one instant;
// the surviving references then pick the cells out of the parts. The order of the files matters,
// as it decides which row survives. check_history sees the joined history before it is returned.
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
  // The sort must be stable: rows were listed file by file, so at equal times a later file stays
  // behind an earlier one and can replace it below.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
  std::vector<Row> kept;
  std::size_t replaced = 0;
  for (const Row& row : rows) {
    // Rows of one file at the same instant do not replace each other here. Three files with one
    // row each at an instant leave one row and count two replacements.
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
      // The surviving row wins as a whole: a channel its file lacks becomes NaN, even where the
      // replaced row held a value.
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
  if (files.empty()) throw InputError("Select a telemetry CSV or load the demo.");
  std::vector<TelemetryHistory> parts;
  ImportReport joined_report;
  for (const ImportFile& file : files) {
    ImportReport part_report;
    try {
      parts.push_back(read_history_import(file.text, plan, file.name, &part_report));
    } catch (const InputError& error) {
      throw InputError(file.name + ": " + error.what());
    }
    // Files read by one plan can report the same pairs, so each pair is listed once; warnings are
    // all kept, under their file's name.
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

}  // namespace rvlt
