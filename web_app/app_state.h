// web_app/app_state.h
//
// The one session of the process: token, current records, history, latest
// result and the asset library. The state is private; every method takes the
// one lock itself, so callers never hold it and no caller can forget it.
// Safe to use from any number of request threads.
//
// Requests that change the session are serialised: an analysis (reading the
// file, analysing, storing in the library and writing the answer) runs whole
// under the lock, so the stored assessment, the session's result and the
// answer always belong to one another, and a second analysis waits rather
// than interleaving its steps with the first's. For a single-user workbench
// that costs nothing a user would notice. A sensitivity study works on a
// snapshot, outside the lock, so it holds no one up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "core/io/project_file.h"
#include "core/model/records.h"
#include "core/analysis/sensitivity.h"
#include "core/io/import/telemetry_import.h"
#include "storage/asset_library.h"
#include "web_app/upload_store.h"

namespace rvlt {

// What the session holds at one moment, taken whole under the lock. The
// history and the result are shared and never changed in place (the state
// replaces them whole), so a snapshot stays valid and unchanged however long
// its holder works on it, without the lock.
struct SessionSnapshot {
  AssetConfig asset;
  Thresholds limits;
  std::shared_ptr<const TelemetryHistory> history;
  std::shared_ptr<const AnalysisResult> result;  // null until the first analysis succeeds
  // What the import object recognised and converted in `history`; absent when
  // the history came from the canonical reader or the demo.
  std::optional<ImportReport> import_report;
};

// The inputs of one sensitivity study, read from a request once a result
// exists.
struct SensitivityRequest {
  std::string parameter;
  std::vector<double> multipliers;
};

class AppState;
class LiveWatch;

namespace testing {
void restore_session(AppState& state, SessionSnapshot session);  // app_state_for_tests.h
}  // namespace testing

class AppState {
 public:
  // A fresh token, default records, the 720-row demo history, no result, and
  // the library at its default location (created when missing). Throws when
  // the library cannot be opened.
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Never changes after construction, so it is read without the lock.
  const std::string& token() const { return token_; }

  // The library's file; fixed at construction, read without the lock.
  const std::string& library_path() const { return library_.path; }

  // The files the page uploaded; the store has its own lock, so an upload
  // streams in while an analysis holds the state's.
  UploadStore& uploads() { return uploads_; }

  // The wells watched in the library (web_app/live_watch.h), with a lock of
  // their own; the same object for the state's whole life.
  LiveWatch& live() { return *live_; }

  // Every method below takes the lock itself, at most once, and releases it
  // before it returns; none calls another while holding it. Two take the
  // caller's code under it: with_library's `use`, and analyze_and_answer's
  // `done_with_csv`; neither may call back into the state.

  // A copy of the session as it stands.
  SessionSnapshot snapshot() const;

  // Runs one analysis request. Each step's change takes effect at once, so a
  // failure leaves the earlier steps' changes.
  AnalysisResult analyze(const Json& payload);

  // {result, preview, columns} of the current state, and `coverage` after
  // them when the history was read by an import object, as compact JSON text
  // (testing::analysis_answer's value tree, byte for byte), followed by the
  // `extra` members after `coverage`, written without a value tree.
  std::string analysis_answer_text(const std::vector<std::pair<std::string, Json>>& extra = {}) const;

  // analyze, then analysis_answer_text under the same hold of the lock, with
  // the result's JSON text written once for both the library and the answer.
  // `csv_text` is the text of the payload's `csv` member when
  // parse_json_in_place lifted it out (the member itself then holds an empty
  // string); without it the member's own text counts. Failures leave what
  // analyze leaves. `done_with_csv`, when given, is called once the CSV text
  // is no longer needed (read or refused), so that a long text can be freed
  // early; it runs under the lock and must not call back into the state.
  //
  // When the payload has an `upload` member, `csv_text` is the uploaded
  // file's text (the caller has looked the ID up). With `view_width`, the
  // answer's result holds only the rows of the M4 view of that width
  // (result_view.h) and a `view` member follows the others; the library
  // stores the full result all the same.
  //
  // `files`, when not empty, are the texts of several uploaded files of one
  // well (an `upload` array), read with the payload's import object as a
  // `csv` array is; without an import object they are refused.
  //
  // `row_channels`, when given, are channels of the analysed history the
  // result does not carry: their values at the answer's rows (the view's,
  // with `view_width`) follow every other member as `extra_series`, a
  // channel the history lacks as none, a row it lacks as NaN.
  //
  // `stored` false keeps the library's assessments and asset records as they
  // are: the session takes the result all the same, the alarm list its
  // episodes (an episode keeps the assessment that recorded it before), and
  // the `view` member has no `assessment`.
  std::string analyze_and_answer(const Json& payload, std::optional<std::string_view> csv_text,
                                 const std::vector<std::pair<std::string, Json>>& extra = {},
                                 const std::function<void()>& done_with_csv = {},
                                 std::optional<int> view_width = std::nullopt,
                                 const std::vector<std::string_view>& files = {},
                                 const std::vector<std::string>* row_channels = nullptr, bool stored = true);

  // analyze_and_answer of the rows of a history the caller holds, as if
  // history_csv_text(history) had come as the payload's CSV text (whose own
  // `csv`, `upload`, `import` and `demo` members are not read): the same
  // answer, without writing and reading the text where history_as_read
  // (core/io/telemetry_csv.h) can tell what the reader would make of it.
  //
  // `alarm_baseline`, a period the rows' source pins (a watched well's), is
  // the alarm baseline of this analysis when the payload's asset pins none.
  // It is the rows' and not the asset's: the session's asset and the
  // library's record of it stay without it, so that the next analysis of
  // other rows under that asset is not held to a period they may not span.
  std::string analyze_rows_and_answer(const Json& payload, TelemetryHistory history,
                                      const std::vector<std::pair<std::string, Json>>& extra,
                                      std::optional<int> view_width, const std::vector<std::string>* row_channels,
                                      bool stored,
                                      std::optional<std::pair<Instant, Instant>> alarm_baseline = std::nullopt);

  // Takes a loaded project's asset, thresholds and history (the current
  // history stays when the project has none), then analyses, stores and
  // answers as analyze_and_answer does from its step 4 on.
  std::string open_project(const ProjectContents& project);

  // A sensitivity study of a snapshot of the session, run without the lock.
  // Throws InputError "Run an analysis first." before any result; `request`
  // is called after that test, also without the lock, and may refuse the
  // request by throwing.
  std::vector<SensitivityOutcome> sensitivity(const std::function<SensitivityRequest()>& request);

  // Calls `use` with the library under the lock, with the session's records
  // at hand for a caller that falls back on them. `use` must not call back
  // into the state: the lock is not recursive.
  template <class F>
  decltype(auto) with_library(F&& use) {
    std::lock_guard hold(lock_);
    return use(library_, static_cast<const AssetConfig&>(asset_), static_cast<const Thresholds&>(limits_));
  }

 private:
  friend void testing::restore_session(AppState& state, SessionSnapshot session);

  // The steps of analyze up to the new result; returns ANSWER_OPENING
  // followed by the result's JSON text, as stored in the library. `rows`,
  // when given, is the history as read (analyze_rows_and_answer), taken in
  // place of the payload's; `alarm_baseline` is analyze_rows_and_answer's.
  // The functions below run with the lock held.
  std::string run_analysis(const Json& payload, std::optional<std::string_view> csv_text,
                           const std::function<void()>& done_with_csv,
                           const std::vector<std::string_view>& files = {}, TelemetryHistory* rows = nullptr,
                           const std::optional<std::pair<Instant, Instant>>& alarm_baseline = std::nullopt);
  // analyze_and_answer's steps after run_analysis's, on its `answer`.
  std::string finish_answer(std::string answer, const std::vector<std::pair<std::string, Json>>& extra,
                            std::optional<int> view_width, const std::vector<std::string>* row_channels,
                            bool stored);
  // Analyses the current history with the current records, and with
  // `alarm_baseline` where the asset pins none; returns as run_analysis does.
  std::string analyze_current(const std::optional<std::pair<Instant, Instant>>& alarm_baseline = std::nullopt);
  // Stores the asset and the assessment whose answer opening and result text
  // `answer` holds, then the import mapping that read the file, if any.
  void store_answer(const std::string& answer);
  // `coverage` when the history was imported, then `extra`.
  std::vector<std::pair<std::string, Json>> extra_members(const std::vector<std::pair<std::string, Json>>& extra) const;

  // The mapping of the analysis under way, remembered once it is stored.
  struct PendingImport {
    std::string header_key;
    Json plan;
  };

  const std::string token_;
  UploadStore uploads_;
  // Serialises every read and write of the members below and every use of
  // the library by a request.
  mutable std::mutex lock_;
  AssetConfig asset_;
  Thresholds limits_;
  std::shared_ptr<const TelemetryHistory> history_;
  std::optional<ImportReport> import_report_;
  std::shared_ptr<const AnalysisResult> result_;
  AssetLibrary library_;
  std::optional<PendingImport> pending_import_;
  std::int64_t stored_id_ = 0;  // the library's id of the assessment stored last
  bool cancellable_ = false;    // the analysis under way stops when its client leaves (cancellation.h)
  std::unique_ptr<LiveWatch> live_;
};

// SQLite refuses a text longer than its SQLITE_LIMIT_LENGTH, 1,000,000,000
// bytes unless the library was built otherwise; the library stores an
// assessment's whole result text in one value.
inline constexpr std::size_t STORED_TEXT_LIMIT = 1'000'000'000;

// The longest history the library can store an assessment of. A result's
// text takes about 179 bytes a row (ten series of shortest reals and the
// timestamp text; measured on minute telemetry of twelve channels, 200,000
// and 1,000,000 rows alike), which puts SQLite's limit at 5,590,000 rows;
// the bound keeps 1.6 % of room for histories whose values write longer.
inline constexpr std::size_t MAX_HISTORY_ROWS = 5'500'000;

// The refusal of a history the library cannot store: names its rows and the bound.
std::string too_long_message(std::size_t rows);

// Up to `limit` evenly spaced rows of eight texts for the telemetry preview.
std::vector<std::vector<std::string>> _preview(const TelemetryHistory& history, std::size_t limit = 80);

}  // namespace rvlt
