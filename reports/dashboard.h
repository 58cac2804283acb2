// reports/dashboard.h
//
// The five-panel dashboard figure of one result, as PNG. Drawing state lives
// per call, so concurrent calls are safe without a lock.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"

namespace rvlt {

// Palette shared by the figure and the two reports ("#RRGGBB").
inline constexpr const char* NAVY = "#0B2545";
inline constexpr const char* CYAN = "#00A6D6";
inline constexpr const char* TEAL = "#1B998B";
inline constexpr const char* AMBER = "#F4A261";
inline constexpr const char* RED = "#D62828";
inline constexpr const char* GRAY = "#6C757D";
inline constexpr const char* LIGHT = "#F5F7FA";

// Writes the PNG (parents created); returns the path.
std::string create_dashboard(const AnalysisResult& result, const std::string& png_path);

// The result's timestamps as instants.
std::vector<Instant> _dates(const AnalysisResult& result);

}  // namespace rvlt
