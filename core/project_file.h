// core/project_file.h
//
// One working set (asset, thresholds, optionally a history) in one JSON file,
// indented layout. Safe to call from any thread for different paths.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"

namespace rvlt {

struct ProjectContents {
  AssetConfig asset;
  Thresholds limits;
  std::optional<TelemetryHistory> history;
};

// Writes the file (parents created, existing file replaced); returns the path.
std::string save_project(const std::string& path, const AssetConfig& asset, const Thresholds& limits,
                         const std::optional<TelemetryHistory>& history = std::nullopt);

// Reads a project file; throws on any failure and returns nothing in part.
ProjectContents load_project(const std::string& path);

}  // namespace rvlt
