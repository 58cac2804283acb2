// Arbitrary bytes into the import reader. An input whose first line is a JSON
// object sends that object as the import and the rest as the CSV, or, when
// the rest holds form feeds, as several files of one well split at them; any
// other input is inspected and read back by its own suggestion. Besides not
// crashing: failures are InputErrors, inspection's suggestion is an import
// object that reads back to itself, and a history keeps its invariants.
#include <algorithm>
#include <string>
#include <vector>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/import/telemetry_import.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

namespace {

void check_history(std::string_view text, const rvlt::ImportPlan& plan) {
  rvlt::ImportReport report;
  rvlt::TelemetryHistory history;
  try {
    if (text.find('\f') == std::string_view::npos) {
      history = rvlt::read_history_import(text, plan, "fuzz.csv", &report);
    } else {
      std::vector<rvlt::ImportFile> files;
      for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\f', at), text.size());
        files.push_back({text.substr(at, end - at), "part" + std::to_string(files.size())});
        at = end + 1;
      }
      history = rvlt::read_history_import_files(files, plan, "fuzz", &report);
    }
  } catch (const rvlt::InputError&) {
    return;
  }
  const std::size_t n = history.timestamps.size();
  require(n >= 8, "a history has at least 8 rows");
  require(std::is_sorted(history.timestamps.begin(), history.timestamps.end()), "instants ascend");
  require(!history.data.contains("timestamp"), "timestamp is never a channel");
  for (const auto& [name, series] : history.data) require(series.size() == n, "every series has one value per row");
  for (const auto& [channel, source] : report.recognised)
    require(history.data.contains(channel), "a recognised channel is in the history");
  const rvlt::Json coverage = rvlt::coverage_json(history, &report, 110.0);
  require(coverage.find("warnings") != nullptr, "coverage has warnings");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text.front() == '{') {
    const std::size_t end = std::min(text.find('\n'), text.size());
    rvlt::ImportPlan plan;
    try {
      plan = rvlt::import_plan_from_json(rvlt::parse_json(text.substr(0, end)));
    } catch (const rvlt::InputError&) {
      return 0;
    }
    check_history(text.substr(std::min(end + 1, text.size())), plan);
    return 0;
  }
  rvlt::Json inspection;
  try {
    inspection = rvlt::inspect_csv(text, 200);
  } catch (const rvlt::InputError&) {
    return 0;
  }
  const rvlt::Json* import = inspection.find("import");
  require(import != nullptr, "an inspection suggests an import");
  const rvlt::ImportPlan plan = rvlt::import_plan_from_json(*import);  // must not throw
  require(rvlt::import_plan_to_json(plan) == *import, "the suggestion reads back to itself");
  check_history(text, plan);
  return 0;
}
