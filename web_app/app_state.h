// web_app/app_state.h
//
// The one session of the process: token, current records, history, latest
// result and the asset library. `lock` serialises every read and write of the
// members below it; `token` never changes and is read without it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/project_file.h"
#include "core/records.h"
#include "core/telemetry_import.h"
#include "storage/asset_library.h"

namespace rvlt {

class AppState {
 public:
  // A fresh token, default records, the 720-row demo history, no result, and
  // the library at its default location (created when missing). Throws when
  // the library cannot be opened.
  AppState();

  // Runs one analysis request; the caller holds `lock`. Each step's change
  // takes effect at once, so a failure leaves the earlier steps' changes.
  AnalysisResult analyze(const Json& payload);

  // Takes a loaded project's asset, thresholds and history (the current
  // history stays when the project has none), then analyses and stores as
  // `analyze` does from its step 4 on; the caller holds `lock`.
  AnalysisResult open_project(const ProjectContents& project);

  // {result, preview, columns} of the current state, and `coverage` after
  // them when the history was read by an import object; the caller holds
  // `lock`.
  Json analysis_answer() const;

  const std::string token;
  AssetConfig asset;
  Thresholds limits;
  TelemetryHistory history;
  // What the import object recognised and converted in `history`; absent when
  // the history came from the canonical reader or the demo.
  std::optional<ImportReport> import_report;
  std::optional<AnalysisResult> result;
  AssetLibrary library;
  std::mutex lock;

 private:
  AnalysisResult _analyze_current();
};

// Up to `limit` evenly spaced rows of eight texts for the telemetry preview.
std::vector<std::vector<std::string>> _preview(const TelemetryHistory& history, std::size_t limit = 80);

}  // namespace rvlt
