// reports/pdf_report.h
//
// The PDF engineering report: A4, summary table, dashboard, failure modes,
// KPIs, alerts, limitations and model basis. Safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

// Writes the report to `path` and the figure beside it as
// "{stem}-dashboard.png"; returns the path. `coverage` holds the data
// coverage warnings of an imported history; when there are any, a "Data
// coverage" section lists them after the alerts and limitations.
std::string export_pdf_report(const AnalysisResult& result, const AssetConfig& asset, const Thresholds& limits,
                              const std::string& path, const std::vector<std::string>& coverage = {});

// An alarm list as PDF pages: a heading naming the period, the alarm-system
// figures as a table of label and value, then the episodes, one row each
// under the header row `rows[0]`. Returns the document's bytes.
struct AlarmListPage {
  std::string period;
  std::vector<std::pair<std::string, std::string>> figures;
  std::vector<std::vector<std::string>> rows;
};
std::string alarm_list_pdf(const AlarmListPage& page);

}  // namespace rvlt
