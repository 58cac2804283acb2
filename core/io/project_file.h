// core/io/project_file.h
//
// One working set (asset, thresholds, optionally a history) in one JSON file,
// indented layout. Safe to call from any thread for different paths.
#pragma once

#include <optional>
#include <string>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

struct ProjectContents {
  AssetConfig asset;
  Thresholds limits;
  std::optional<TelemetryHistory> history;
};

// Writes the file (parents created, existing file replaced; line ends of the
// platform, no final line break); returns the path. Throws FileError when the
// file cannot be written.
std::string save_project(const std::string& path, const AssetConfig& asset, const Thresholds& limits,
                         const std::optional<TelemetryHistory>& history = std::nullopt);

// Reads a project file; throws on any failure and returns nothing in part:
// NotFoundError (message: the path) when nothing exists there, InputError for
// text that is not UTF-8 JSON (a byte-order mark included) or a malformed
// history, ConstructionError for an asset or thresholds member that does not
// build its record.
ProjectContents load_project(const std::string& path);

// The text save_project writes, without touching any file.
std::string project_text(const AssetConfig& asset, const Thresholds& limits,
                         const std::optional<TelemetryHistory>& history = std::nullopt);

// load_project's rules applied to an already parsed document; throws as
// load_project does for everything after the parse.
ProjectContents project_from_json(const Json& root);

// The check load_project leaves out, for a history about to be analysed: no
// instant is earlier than the one before it (one value per timestamp the
// loader has checked already, as every producer of a history does). Throws
// InputError naming the channel or the row.
void check_project_history(const TelemetryHistory& history);

}  // namespace rvlt
