// reports/analysis_csv.h
//
// The analysis CSV of one result, and the ten summary rows the reports show.
// Pure apart from the file written; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

// Writes the CSV (parents created, existing file replaced); returns the path.
std::string export_analysis_csv(const AnalysisResult& result, const std::string& path);

// The CSV text itself: CR LF line ends, shortest round-trip numbers, nan/inf.
std::string analysis_csv_text(const AnalysisResult& result);

// Ten (label, value) pairs, "Asset" to "Forecast confidence".
std::vector<std::pair<std::string, std::string>> _summary_rows(const AnalysisResult& result);

}  // namespace rvlt
