// reports/pdf_report.h
//
// The PDF engineering report: A4, summary table, dashboard, failure modes,
// KPIs, alerts, limitations and model basis. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

// Writes the report to `path` and the figure beside it as
// "{stem}-dashboard.png"; returns the path. `coverage` holds the data
// coverage warnings of an imported history; when there are any, a "Data
// coverage" section lists them after the alerts and limitations.
std::string export_pdf_report(const AnalysisResult& result, const AssetConfig& asset, const Thresholds& limits,
                              const std::string& path, const std::vector<std::string>& coverage = {});

}  // namespace rvlt
