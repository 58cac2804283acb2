// reports/pdf_report.h
//
// The PDF engineering report: A4, summary table, dashboard, failure modes,
// KPIs, alerts, limitations and model basis. Safe from any thread.
#pragma once

#include <string>

#include "core/records.h"

namespace rvlt {

// Writes the report to `path` and the figure beside it as
// "{stem}-dashboard.png"; returns the path.
std::string export_pdf_report(const AnalysisResult& result, const AssetConfig& asset, const Thresholds& limits,
                              const std::string& path);

}  // namespace rvlt
