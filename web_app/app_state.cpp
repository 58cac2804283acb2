#include "web_app/app_state.h"
#include "web_app/app_state_for_tests.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/io/numbers.h"
#include "core/analysis/pipeline.h"
#include "core/io/records_json.h"
#include "core/io/result_writer.h"
#include "core/io/telemetry_csv.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/timestamps.h"
#include "core/model/channels.h"
#include "core/runtime/parallel.h"
#include "storage/alarm_store.h"
#include "storage/import_memory.h"
#include "web_app/cancellation.h"
#include "web_app/live_watch.h"
#include "web_app/result_view.h"

namespace rvlt {

namespace {

// 24 random bytes are exactly 32 base64url characters, so no padding is ever
// dropped in a way that would make two lengths possible.
constexpr std::size_t TOKEN_BYTES = 24;

std::string _new_token() {
  if (sodium_init() < 0) throw std::runtime_error("The secure random source is not available.");
  std::array<unsigned char, TOKEN_BYTES> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, sodium_base64_ENCODED_LEN(TOKEN_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(text.data());
}

// The page's demo flag: JSON true, a non-zero number, or a non-empty text,
// array or object. Also decides whether a `csv` member counts as given.
bool _is_set(const Json* value) {
  if (value == nullptr) return false;
  switch (value->kind) {
    case Json::Kind::Null: return false;
    case Json::Kind::Bool: return value->boolean;
    case Json::Kind::Int: return value->integer != 0;
    case Json::Kind::Real: return value->real != 0.0;  // NaN is non-zero, so set
    case Json::Kind::String: return !value->text.empty();
    case Json::Kind::Array: return !value->array.empty();
    case Json::Kind::Object: return !value->object.empty();
  }
  return false;
}

const Json& _member_or_empty_object(const Json& payload, std::string_view key) {
  static const Json empty_object = Json::make_object();
  const Json* member = payload.find(key);
  return member != nullptr ? *member : empty_object;
}

// Every series name of the history, in code-point order (byte order is
// code-point order for UTF-8).
std::vector<std::string> _column_names(const TelemetryHistory& history) {
  std::vector<std::string> names;
  names.reserve(history.data.size());
  for (const auto& [name, series] : history.data) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Each channel's values at the result's rows `rows`: the result has one row
// per row of the history it was drawn from.
Json _row_series(const TelemetryHistory& history, const std::vector<std::size_t>& rows,
                 const std::vector<std::string>& channels) {
  Json out = Json::make_object();
  for (const std::string& name : channels) {
    const Series* values = history.data.find(name);
    if (values == nullptr) continue;
    Json column = Json::make_array();
    for (const std::size_t i : rows)
      column.push(Json::from_real(i < values->size() ? (*values)[i] : std::numeric_limits<double>::quiet_NaN()));
    out.set(name, std::move(column));
  }
  return out;
}

}  // namespace

AppState::AppState()
    : token_(_new_token()),
      history_(std::make_shared<const TelemetryHistory>(generate_demo_history(720))),
      library_(),
      live_(std::make_unique<LiveWatch>(library_.path)) {}

AppState::~AppState() = default;

SessionSnapshot AppState::snapshot() const {
  std::lock_guard hold(lock_);
  return SessionSnapshot{asset_, limits_, history_, result_, import_report_};
}

void testing::restore_session(AppState& state, SessionSnapshot session) {
  std::lock_guard hold(state.lock_);
  state.asset_ = std::move(session.asset);
  state.limits_ = std::move(session.limits);
  if (session.history) state.history_ = std::move(session.history);
  state.result_ = std::move(session.result);
  state.import_report_ = std::move(session.import_report);
  state.pending_import_.reset();
}

AnalysisResult AppState::analyze(const Json& payload) {
  std::lock_guard hold(lock_);
  cancellable_ = false;
  store_answer(run_analysis(payload, std::nullopt, {}));
  return *result_;
}

std::string AppState::analyze_and_answer(const Json& payload, std::optional<std::string_view> csv_text,
                                         const std::vector<std::pair<std::string, Json>>& extra,
                                         const std::function<void()>& done_with_csv,
                                         std::optional<int> view_width,
                                         const std::vector<std::string_view>& files,
                                         const std::vector<std::string>* row_channels, bool stored) {
  std::lock_guard hold(lock_);
  // Only the page's own requests (those that ask for a view) can be
  // cancelled: any other client that closes its sending side early still
  // gets its analysis.
  cancellable_ = view_width.has_value();
  return finish_answer(run_analysis(payload, csv_text, done_with_csv, files), extra, view_width, row_channels, stored);
}

std::string AppState::analyze_rows_and_answer(const Json& payload, TelemetryHistory history,
                                              const std::vector<std::pair<std::string, Json>>& extra,
                                              std::optional<int> view_width,
                                              const std::vector<std::string>* row_channels, bool stored,
                                              std::optional<std::pair<Instant, Instant>> alarm_baseline) {
  std::optional<TelemetryHistory> read = history_as_read(history, "upload.csv");
  std::string csv;
  if (!read) {
    csv = history_csv_text(history);
    history = TelemetryHistory{};  // the text holds the rows now
  }
  std::lock_guard hold(lock_);
  cancellable_ = view_width.has_value();
  std::string answer = read ? run_analysis(payload, std::nullopt, {}, {}, &*read, alarm_baseline)
                            : run_analysis(payload, csv, [&csv] { std::string().swap(csv); }, {}, nullptr,
                                           alarm_baseline);
  return finish_answer(std::move(answer), extra, view_width, row_channels, stored);
}

std::string AppState::finish_answer(std::string answer, const std::vector<std::pair<std::string, Json>>& extra,
                                    std::optional<int> view_width, const std::vector<std::string>* row_channels,
                                    bool stored) {
  // The last step boundary before anything is stored: a page that cancelled
  // has closed its connection by now, and gets nothing stored.
  if (cancellable_) stop_if_abandoned();
  std::optional<Json> view;
  std::vector<std::size_t> kept;
  const auto keep = [&] {
    if (stored)
      store_answer(answer);
    else if (!result_->alarms.empty())
      record_alarm_episodes(library_.path, asset_.asset_name, result_->alarms, std::nullopt, now_utc());
  };
  if (!view_width) {
    keep();
    if (row_channels != nullptr)
      for (std::size_t i = 0; i < result_->timestamps.size(); ++i) kept.push_back(i);
  } else {
    // The answer is written again from the kept rows only, on another core
    // while the full text is stored (which spends its time in the library's
    // writes); the full text is freed once stored.
    const RowSpan span{0, result_->timestamps.size()};
    std::string view_answer;
    run_both(
        Split::Always, keep,
        [&] {
          const std::vector<std::size_t> rows = m4_rows(result_->series, span, *view_width);
          view_answer = ANSWER_OPENING;
          append_result_json(view_answer, result_rows(*result_, rows));
          view = view_json(*view_width, span, rows);
          kept = rows;
        });
    answer = std::move(view_answer);
    // The page asks the library for views of other ranges of this assessment.
    if (stored) view->set("assessment", Json::from_int(stored_id_));
  }
  std::vector<std::pair<std::string, Json>> members = extra_members(extra);
  if (view) members.emplace_back("view", std::move(*view));
  if (row_channels != nullptr)
    members.emplace_back("extra_series", _row_series(*history_, kept, *row_channels));
  append_answer_rest(answer, _preview(*history_), _column_names(*history_), members);
  return answer;
}

std::string AppState::open_project(const ProjectContents& project) {
  std::lock_guard hold(lock_);
  cancellable_ = false;
  pending_import_.reset();
  asset_ = project.asset;
  limits_ = project.limits;
  if (project.history) {
    history_ = std::make_shared<const TelemetryHistory>(*project.history);
    import_report_.reset();
  }
  std::string answer = analyze_current();
  store_answer(answer);
  append_answer_rest(answer, _preview(*history_), _column_names(*history_), extra_members({}));
  return answer;
}

std::vector<SensitivityOutcome> AppState::sensitivity(const std::function<SensitivityRequest()>& request) {
  const SessionSnapshot session = snapshot();
  if (!session.result) throw InputError("Run an analysis first.");
  const SensitivityRequest study = request();
  return sensitivity_run(*session.history, session.asset, session.limits, study.parameter, study.multipliers);
}

std::string AppState::run_analysis(const Json& payload, std::optional<std::string_view> csv_text,
                                   const std::function<void()>& done_with_csv,
                                   const std::vector<std::string_view>& uploaded_files, TelemetryHistory* rows,
                                   const std::optional<std::pair<Instant, Instant>>& alarm_baseline) {
  if (!payload.is_object()) throw InputError("The analysis request must be a JSON object.");
  pending_import_.reset();
  if (rows != nullptr) {
    // What the plain reader's way below does with a text that read as `rows`.
    asset_ = asset_from_json(_member_or_empty_object(payload, "asset"));
    limits_ = thresholds_from_json(_member_or_empty_object(payload, "thresholds"));
    history_ = std::make_shared<const TelemetryHistory>(std::move(*rows));
    import_report_.reset();
    return analyze_current(alarm_baseline);
  }

  const Json* csv = payload.find("csv");
  // An uploaded file's text stands in for the `csv` member, whatever that holds.
  const bool uploaded = csv_text.has_value() && payload.find("upload") != nullptr;
  const bool lifted = uploaded || (csv_text.has_value() && csv != nullptr && csv->is_string());
  const auto read_csv = [&](const auto& reader) {
    if (lifted ? csv_text->empty() : !_is_set(csv)) throw InputError("Select a telemetry CSV or load the demo.");
    if (!uploaded && !csv->is_string()) throw InputError("The telemetry CSV must be sent as text.");
    // The reader takes the text itself, which is what a temporary file holding
    // it would give back, without leaving a file behind on any path.
    const std::string_view text = lifted ? *csv_text : std::string_view(csv->text);
    try {
      auto read = reader(text);
      if (done_with_csv) done_with_csv();
      return read;
    } catch (...) {
      if (done_with_csv) done_with_csv();
      throw;
    }
  };

  // A CSV read by an import object is read before anything changes, so a
  // bad import object leaves the whole state as it was.
  std::optional<TelemetryHistory> imported;
  ImportReport report;
  const Json* import = payload.find("import");
  if (import != nullptr && !import->is_null() && !_is_set(payload.find("demo"))) {
    const ImportPlan plan = import_plan_from_json(*import);
    if (!uploaded_files.empty() || (csv != nullptr && csv->is_array())) {
      // Several files of one well: each an array item, named by its place.
      std::vector<ImportFile> files;
      for (const std::string_view text : uploaded_files) files.push_back({text, "file " + std::to_string(files.size() + 1)});
      if (uploaded_files.empty())
        for (const Json& item : csv->array) {
          if (!item.is_string() || item.text.empty()) throw InputError("The telemetry CSV must be sent as text.");
          files.push_back({item.text, "file " + std::to_string(files.size() + 1)});
        }
      if (files.empty()) throw InputError("Select a telemetry CSV or load the demo.");
      pending_import_ = PendingImport{import_header_key(files.front().text, plan.header_rows), import_plan_to_json(plan)};
      imported = read_history_import_files(files, plan, "upload.csv", &report);
      if (done_with_csv) done_with_csv();
    } else {
      imported = read_csv([&](std::string_view text) {
        // What tells the next file of the same shape is taken while the text is still here.
        pending_import_ = PendingImport{import_header_key(text, plan.header_rows), import_plan_to_json(plan)};
        return read_history_import(text, plan, "upload.csv", &report);
      });
    }
  }

  if (!imported && !uploaded_files.empty() && !_is_set(payload.find("demo")))
    throw InputError("Several files of one well are read with an import object: inspect them first.");

  // Steps 1 and 2 commit their record at once: a later failure keeps them.
  asset_ = asset_from_json(_member_or_empty_object(payload, "asset"));
  limits_ = thresholds_from_json(_member_or_empty_object(payload, "thresholds"));

  if (_is_set(payload.find("demo"))) {
    history_ = std::make_shared<const TelemetryHistory>(generate_demo_history(720));
    import_report_.reset();
  } else if (imported) {
    history_ = std::make_shared<const TelemetryHistory>(std::move(*imported));
    import_report_ = std::move(report);
  } else {
    history_ = std::make_shared<const TelemetryHistory>(
        read_csv([](std::string_view text) { return read_history_csv(text, "upload.csv"); }));
    import_report_.reset();
  }
  return analyze_current(alarm_baseline);
}

std::string AppState::analyze_current(const std::optional<std::pair<Instant, Instant>>& alarm_baseline) {
  // Refused before the analysis spends minutes on a result it cannot store.
  if (history_->timestamps.size() > MAX_HISTORY_ROWS) throw InputError(too_long_message(history_->timestamps.size()));
  if (cancellable_) stop_if_abandoned();
  // The result's text is written before the result is replaced, so a failure
  // in either leaves the previous result in place, as a failing analysis does.
  AssetConfig analysed = asset_;
  if (alarm_baseline && !analysed.alarm_baseline_start) {
    analysed.alarm_baseline_start = alarm_baseline->first;
    analysed.alarm_baseline_end = alarm_baseline->second;
  }
  auto fresh = std::make_shared<const AnalysisResult>(analyze_history(*history_, analysed, limits_));
  std::string text(ANSWER_OPENING);
  append_result_json(text, *fresh);
  // Values that write unusually long can still overrun the limit below the
  // bound; the same refusal then comes before anything is stored.
  if (text.size() - ANSWER_OPENING.size() > STORED_TEXT_LIMIT)
    throw InputError(too_long_message(history_->timestamps.size()));
  result_ = std::move(fresh);
  return text;
}

void AppState::store_answer(const std::string& answer) {
  library_.save_asset(asset_, limits_);
  stored_id_ = library_.save_assessment(*result_, std::string_view(answer).substr(ANSWER_OPENING.size()));
  // The episodes join the alarm list; the same rows analysed again update
  // them rather than raise them twice.
  if (!result_->alarms.empty())
    record_alarm_episodes(library_.path, asset_.asset_name, result_->alarms, stored_id_, now_utc());
  // The mapping that read this file is offered again for the next file of the same shape.
  if (pending_import_) {
    const PendingImport pending = std::move(*pending_import_);
    pending_import_.reset();
    remember_import(library_.path, asset_.asset_name, pending.header_key, pending.plan);
  }
}

std::vector<std::pair<std::string, Json>> AppState::extra_members(
    const std::vector<std::pair<std::string, Json>>& extra) const {
  std::vector<std::pair<std::string, Json>> members;
  if (import_report_) members.emplace_back("coverage", coverage_json(*history_, &*import_report_, asset_.rated_current_a));
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

Json testing::analysis_answer(const AppState& state) {
  const SessionSnapshot session = state.snapshot();
  if (!session.result) throw InputError("Run an analysis first.");
  Json answer = Json::make_object();
  answer.set("result", to_dict(*session.result));

  Json preview = Json::make_array();
  for (auto& row : _preview(*session.history)) {
    Json cells = Json::make_array();
    for (auto& cell : row) cells.push(Json::from_string(std::move(cell)));
    preview.push(std::move(cells));
  }
  answer.set("preview", std::move(preview));

  Json columns = Json::make_array();
  for (auto& name : _column_names(*session.history)) columns.push(Json::from_string(std::move(name)));
  answer.set("columns", std::move(columns));

  if (session.import_report)
    answer.set("coverage", coverage_json(*session.history, &*session.import_report, session.asset.rated_current_a));
  return answer;
}

std::string AppState::analysis_answer_text(const std::vector<std::pair<std::string, Json>>& extra) const {
  std::lock_guard hold(lock_);
  if (!result_) throw InputError("Run an analysis first.");
  std::string out(ANSWER_OPENING);
  append_result_json(out, *result_);
  append_answer_rest(out, _preview(*history_), _column_names(*history_), extra_members(extra));
  return out;
}

std::string too_long_message(std::size_t rows) {
  return "This history has " + std::to_string(rows) + " rows; an assessment can hold at most " +
         std::to_string(MAX_HISTORY_ROWS) +
         " rows, since its stored result must stay within SQLite's limit of 1,000,000,000 bytes. "
         "Analyse a shorter period.";
}

std::vector<std::vector<std::string>> _preview(const TelemetryHistory& history, std::size_t limit) {
  const std::size_t n = history.timestamps.size();
  std::vector<std::size_t> indices;
  if (n <= limit) {
    for (std::size_t i = 0; i < n; ++i) indices.push_back(i);
  } else if (limit > 0) {
    // The step is taken in double precision and each index rounded half to
    // even (nearbyint in the default rounding mode), as the row table of the
    // page expects; the last index is pinned to the final row.
    const double step = limit > 1 ? static_cast<double>(n - 1) / static_cast<double>(limit - 1) : 0.0;
    for (std::size_t k = 0; k + 1 < limit; ++k)
      indices.push_back(static_cast<std::size_t>(std::nearbyint(static_cast<double>(k) * step)));
    indices.push_back(n - 1);
  }

  std::array<const Series*, PREVIEW_CHANNELS.size()> channels{};
  for (std::size_t c = 0; c < PREVIEW_CHANNELS.size(); ++c) channels[c] = history.data.find(PREVIEW_CHANNELS[c]);

  std::vector<std::vector<std::string>> rows;
  rows.reserve(indices.size());
  for (const std::size_t i : indices) {
    std::vector<std::string> row;
    row.reserve(1 + channels.size());
    row.push_back(minute_text(history.timestamps[i]));
    for (const Series* series : channels) {
      if (series == nullptr) {
        row.emplace_back();
      } else {
        const double value = i < series->size() ? (*series)[i] : std::nan("");
        row.push_back(fixed_text(value, 2));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace rvlt
