// reports/word_report.h
//
// The Word engineering report, an Office Open XML package. Safe from any thread.
#pragma once

#include <string>

#include "core/records.h"

namespace rvlt {

// Writes the report to `path` and the figure beside it as
// "{stem}-dashboard.png"; returns the path.
std::string export_word_report(const AnalysisResult& result, const AssetConfig& asset, const Thresholds& limits,
                               const std::string& path);

}  // namespace rvlt
