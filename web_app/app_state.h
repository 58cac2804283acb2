// web_app/app_state.h
//
// The one session of the process: token, current records, history, latest
// result and the asset library. `lock` serialises every read and write of the
// members below it; `token` never changes and is read without it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

  // {result, preview, columns} of the current state, and `coverage` after
  // them when the history was read by an import object; the caller holds
  // `lock`. The value tree, kept as the reference of analysis_answer_text.
  Json analysis_answer() const;

  // The compact JSON text of analysis_answer(), byte for byte, followed by
  // the `extra` members after `coverage`, written without a value tree. The
  // caller holds `lock`.
  std::string analysis_answer_text(const std::vector<std::pair<std::string, Json>>& extra = {}) const;

  // analyze, then analysis_answer_text, with the result's JSON text written
  // once for both the library and the answer. `csv_text` is the text of the
  // payload's `csv` member when parse_json_in_place lifted it out (the member
  // itself then holds an empty string); without it the member's own text
  // counts. The caller holds `lock`; failures leave what analyze leaves.
  // `done_with_csv`, when given, is called once the CSV text is no longer
  // needed (read or refused), so that a long text can be freed early.
  std::string analyze_and_answer(const Json& payload, std::optional<std::string_view> csv_text,
                                 const std::vector<std::pair<std::string, Json>>& extra = {},
                                 const std::function<void()>& done_with_csv = {});

  // Takes a loaded project's asset, thresholds and history (the current
  // history stays when the project has none), then analyses, stores and
  // answers as analyze_and_answer does from its step 4 on; the caller holds
  // `lock`.
  std::string open_project(const ProjectContents& project);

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
  // The steps of analyze up to the new result; returns ANSWER_OPENING
  // followed by the result's JSON text, as stored in the library.
  std::string run_analysis(const Json& payload, std::optional<std::string_view> csv_text,
                           const std::function<void()>& done_with_csv);
  // Analyses the current history with the current records; returns as
  // run_analysis does.
  std::string _analyze_current();
  // Stores the asset and the assessment whose answer opening and result text
  // `answer` holds, then the import mapping that read the file, if any.
  void _store(const std::string& answer);
  // `coverage` when the history was imported, then `extra`.
  std::vector<std::pair<std::string, Json>> _extra_members(const std::vector<std::pair<std::string, Json>>& extra) const;

  // The mapping of the analysis under way, remembered once it is stored.
  struct PendingImport {
    std::string header_key;
    Json plan;
  };
  std::optional<PendingImport> pending_import_;
};

// Up to `limit` evenly spaced rows of eight texts for the telemetry preview.
std::vector<std::vector<std::string>> _preview(const TelemetryHistory& history, std::size_t limit = 80);

}  // namespace rvlt
