#include "web_app/history_routes.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/model/errors.h"
#include "core/io/numbers.h"
#include "core/io/project_file.h"
#include "core/io/records_json.h"
#include "core/io/result_writer.h"
#include "web_app/export_route.h"
#include "web_app/result_view.h"
#include "web_app/routes.h"

namespace rvlt {
namespace {

// Without a trailing slash, so the same text serves as the listing's exact path and as the prefix
// of the paths below it.
constexpr std::string_view ASSESSMENTS = "/api/assessments";
constexpr std::int64_t DEFAULT_LIMIT = 100;
// The refusal in _listing_limit spells this number out, so the two must change together.
constexpr std::int64_t MAX_LIMIT = 10000;

// An absent text becomes a default Json value, so the member stays in the answer instead of
// dropping out.
Json optional_text(const std::optional<std::string>& text) { return text ? Json::from_string(*text) : Json(); }

// The member order here is part of the answer's layout; append_row writes the same five members by
// hand, so a change to one must be made in the other.
Json row_json(const AssessmentRow& row) {
  Json out = Json::make_object();
  out.object.reserve(5);
  out.object.emplace_back("id", Json::from_int(row.id));
  out.object.emplace_back("asset_name", Json::from_string(row.asset_name));
  out.object.emplace_back("generated_at", Json::from_string(row.generated_at));
  out.object.emplace_back("status", Json::from_string(row.status));
  out.object.emplace_back("risk", Json::from_real(row.risk));
  return out;
}

// Must give the text to_json_compact(row_json(row)) gives, including the space after each comma
// and colon. Only the texts need quoting; the id is written as plain digits.
void append_row(std::string& out, const AssessmentRow& row) {
  out += "{\"id\": ";
  out += std::to_string(row.id);
  out += ", \"asset_name\": ";
  out += json_quote(row.asset_name);
  out += ", \"generated_at\": ";
  out += json_quote(row.generated_at);
  out += ", \"status\": ";
  out += json_quote(row.status);
  out += ", \"risk\": ";
  // The fast writer gets finite numbers only; NaN and the infinities go through the Json writer,
  // so they come out as they do in row_json.
  if (std::isfinite(row.risk))
    append_shortest_real(out, row.risk);
  else
    out += to_json_compact(Json::from_real(row.risk));
  out += '}';
}

// The stored configuration's two risk lines, for the page's chart of risk
// across assessments; a row whose text no longer builds a record gives the
// defaults rather than hiding the asset.
std::pair<double, double> risk_lines(const std::string& asset_json) {
  try {
    const AssetConfig asset = asset_from_json(parse_json(asset_json));
    return {asset.alert_threshold, asset.critical_threshold};
  } catch (const std::exception&) {
    const AssetConfig defaults;
    return {defaults.alert_threshold, defaults.critical_threshold};
  }
}

// The lambda returns the summaries by value, so the lock is free again before the stored
// configurations are parsed, one for each asset, in risk_lines.
Response assets(AppState& state) {
  const std::vector<AssetSummary> summaries =
      state.with_library([](AssetLibrary& library, auto&&...) { return library.list_asset_summaries(); });
  Json out = Json::make_array();
  out.array.reserve(summaries.size());
  for (const AssetSummary& s : summaries) {
    Json item = Json::make_object();
    item.object.emplace_back("name", Json::from_string(s.name));
    item.object.emplace_back("updated_at", Json::from_string(s.updated_at));
    item.object.emplace_back("assessments", Json::from_int(s.assessments));
    item.object.emplace_back("last_status", optional_text(s.last_status));
    item.object.emplace_back("last_risk", s.last_risk ? Json::from_real(*s.last_risk) : Json());
    item.object.emplace_back("last_generated_at", optional_text(s.last_generated_at));
    const auto [alert, critical] = risk_lines(s.asset_json);
    item.object.emplace_back("alert_threshold", Json::from_real(alert));
    item.object.emplace_back("critical_threshold", Json::from_real(critical));
    // For the fleet view: what the latest assessment leads with, and how the
    // risk went over the latest ones (oldest first).
    item.object.emplace_back("leading_mode", optional_text(s.last_leading_mode));
    item.object.emplace_back("days_to_critical",
                             s.last_days_to_critical ? Json::from_real(*s.last_days_to_critical) : Json());
    Json trend = Json::make_array();
    trend.array.reserve(s.risk_trend.size());
    for (const double risk : s.risk_trend) trend.array.push_back(Json::from_real(risk));
    item.object.emplace_back("risk_trend", std::move(trend));
    out.array.push_back(std::move(item));
  }
  return json_answer(to_json_compact(out));
}

Response assessment_list(AppState& state, std::string_view query) {
  const std::int64_t limit = listing_limit(query_parameter(query, "limit"));
  const std::optional<std::string> asset = query_parameter(query, "asset");
  const std::vector<AssessmentRow> rows = state.with_library(
      [&](AssetLibrary& library, auto&&...) { return library.list_assessments(asset, limit); });
  // Written straight into the text, in the compact layout row_json would
  // give: at ten thousand rows a tree of values costs more than the query.
  std::string body = "[";
  body.reserve(rows.size() * 140 + 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += ", ";
    append_row(body, rows[i]);
  }
  body += "]";
  return json_answer(std::move(body));
}

Response one_assessment(AppState& state, std::int64_t id) {
  const StoredAssessment stored =
      state.with_library([id](AssetLibrary& library, auto&&...) { return library.load_stored_assessment(id); });
  // The stored text goes out verbatim, so the page sees exactly what the
  // library holds, not a re-rendering of it.
  std::string body = to_json_compact(row_json(stored.row));
  // Drops the row object's closing brace so that the result can follow as one more member: {"id":
  // 7, ..., "risk": 12.5} becomes {"id": 7, ..., "risk": 12.5, "result": ...}, and the brace is
  // put back at the end.
  body.pop_back();
  body += ", \"result\": ";
  body += stored.result_json;
  body += "}";
  return json_answer(std::move(body));
}

// The stored result the last view was made of, kept read: the page asks for
// a view at every zoom of a stored assessment's charts, and reading the
// whole stored text again cost more than making the view. An id's stored
// text never changes, but a library file may be replaced under the same
// path, so the text's length and hash must match as well.
class LastViewed {
 public:
  // `text` is the caller's own and is read in place, then freed.
  std::shared_ptr<const AnalysisResult> result_of(const std::string& library, std::int64_t id, std::string& text) {
    const std::size_t length = text.size();
    const std::size_t hash = std::hash<std::string_view>{}(text);
    {
      std::lock_guard hold(lock_);
      if (result_ && id_ == id && length_ == length && hash_ == hash && library_ == library) return result_;
    }
    text.append(JSON_IN_PLACE_PADDING, '\0');
    std::optional<std::string_view> unused;
    auto result = std::make_shared<const AnalysisResult>(
        result_from_dict(parse_json_in_place(std::span<char>(text.data(), length), "", unused)));
    std::string().swap(text);
    std::lock_guard hold(lock_);
    library_ = library;
    id_ = id;
    length_ = length;
    hash_ = hash;
    result_ = result;
    return result;
  }

 private:
  std::mutex lock_;
  std::string library_;
  std::int64_t id_ = 0;
  std::size_t length_ = 0;
  std::size_t hash_ = 0;
  std::shared_ptr<const AnalysisResult> result_;
};

LastViewed& last_viewed() {
  static LastViewed last;
  return last;
}

// The stored assessment with its result reduced to the M4 view of `width`
// pixels over the rows from `from` to `to`, and the `view` member after it.
Response assessment_view(AppState& state, std::int64_t id, std::string_view query) {
  const int width = view_width_text(query_parameter(query, "width").value_or(std::string()));
  const std::optional<std::string> from = query_parameter(query, "from");
  const std::optional<std::string> to = query_parameter(query, "to");
  StoredAssessment stored =
      state.with_library([id](AssetLibrary& library, auto&&...) { return library.load_stored_assessment(id); });
  const std::shared_ptr<const AnalysisResult> kept =
      last_viewed().result_of(state.library_path(), id, stored.result_json);
  const AnalysisResult& full = *kept;
  const RowSpan span = view_span(full, from, to);
  const std::vector<std::size_t> rows = m4_rows(full.series, span, width);
  std::string body = to_json_compact(row_json(stored.row));
  body.pop_back();
  body += ", \"result\": ";
  append_result_json(body, result_rows(full, rows));
  body += ", \"view\": ";
  Json view = view_json(width, span, rows);
  view.set("assessment", Json::from_int(id));
  body += to_json_compact(view);
  body += "}";
  return json_answer(std::move(body));
}

// Both lookups share one hold of the lock, so no deletion or new analysis can come between the
// assessment and its asset's records. The session's records are references guarded by that lock,
// hence the copies.
Response stored_export(AppState& state, std::int64_t id, std::string_view kind) {
  StoredAssessment stored;
  AssetConfig asset;
  Thresholds limits;
  state.with_library([&](AssetLibrary& library, const AssetConfig& session_asset, const Thresholds& session_limits) {
    stored = library.load_stored_assessment(id);
    // The report describes the asset as the library remembers it; without a
    // stored row the session's records stand in, as for the current export.
    try {
      std::tie(asset, limits) = library.load_asset(stored.row.asset_name);
    } catch (const NotFoundError&) {
      // Only a failed asset lookup ends here. An unknown assessment id is thrown outside the inner
      // try and reaches assessment_path, which answers 404.
      asset = session_asset;
      limits = session_limits;
    }
  });
  const AnalysisResult result = result_from_dict(parse_json(stored.result_json));
  // No coverage sentences are passed, so a report on a stored assessment has no such section.
  return export_result(result, asset, limits, kind);
}

Response project_download(AppState& state) {
  // The history is shared and never changed in place, so the file is
  // written from the snapshot without holding up other requests.
  const SessionSnapshot session = state.snapshot();
  const std::string text = project_text(session.asset, session.limits, *session.history);
  const std::string name = session.asset.asset_name + "-project.json";
  Response answer;
  answer.content_type = "application/json";
  answer.body = std::move(text);
  answer.headers.emplace_back("Content-Disposition", content_disposition(name));
  return answer;
}

// "/api/assessments/{id}" (with "?width=" its view) or
// "/api/assessments/{id}/export/{kind}".
Response assessment_path(AppState& state, std::string_view rest, std::string_view query) {
  const std::size_t slash = rest.find('/');
  const std::string_view id_text = rest.substr(0, slash);
  const std::int64_t id = assessment_id_of(id_text);
  try {
    if (slash == std::string_view::npos)
      return query_parameter(query, "width") ? assessment_view(state, id, query) : one_assessment(state, id);
    const std::string_view tail = rest.substr(slash);
    constexpr std::string_view EXPORT = "/export/";
    if (tail.starts_with(EXPORT) && tail.find('/', EXPORT.size()) == std::string_view::npos)
      return stored_export(state, id, tail.substr(EXPORT.size()));
    return not_found();
  } catch (const NotFoundError&) {
    return not_found_with("Assessment " + std::to_string(id) + " was not found.");
  }
}

}  // namespace

// The prefix test also claims paths such as "/api/assessmentsx"; history_get answers those with
// _not_found().
bool is_history_path(std::string_view path) {
  return path == "/api/assets" || path == "/api/project" || path.starts_with(ASSESSMENTS);
}

std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  for (const QueryPair& pair : query_pairs(query))
    if (!pair.name.empty() && form_decoded(pair.name) == name)
      return pair.value ? form_decoded(*pair.value) : std::string();
  return std::nullopt;
}

std::int64_t assessment_id_of(std::string_view text) {
  const Digits id = read_digits(text, std::numeric_limits<std::int64_t>::max());
  if (!id.within) throw InputError("Assessment id '" + std::string(text) + "' is not a whole number.");
  return static_cast<std::int64_t>(id.value);
}

std::int64_t listing_limit(const std::optional<std::string>& text) {
  if (!text) return DEFAULT_LIMIT;
  const Digits limit = read_digits(*text, static_cast<std::uint64_t>(MAX_LIMIT));
  if (!limit.within || limit.value < 1)
    throw InputError("The limit must be a whole number from 1 to 10000, not '" + *text + "'.");
  return static_cast<std::int64_t>(limit.value);
}

Response history_get(AppState& state, std::string_view target) {
  const std::string_view path = path_of(target);
  if (path == "/api/assets") return assets(state);
  if (path == "/api/project") return project_download(state);
  if (path == ASSESSMENTS) return assessment_list(state, query_of(target));
  if (path.starts_with(ASSESSMENTS) && path[ASSESSMENTS.size()] == '/')
    return assessment_path(state, path.substr(ASSESSMENTS.size() + 1), query_of(target));
  return not_found();
}

Response delete_asset_route(AppState& state, const Json& body) {
  if (!body.is_object()) throw InputError("The request body must be a JSON object.");
  const Json* name = body.find("name");
  if (name == nullptr || !name->is_string()) throw InputError("Name the asset to delete as a text 'name'.");
  const std::optional<std::int64_t> removed = state.with_library(
      [&](AssetLibrary& library, auto&&...) { return library.delete_asset_counted(name->text); });
  if (!removed) return not_found_with("Asset '" + name->text + "' was not found.");
  Json out = Json::make_object();
  out.object.emplace_back("deleted", Json::from_string(name->text));
  out.object.emplace_back("assessments", Json::from_int(*removed));
  return json_answer(to_json_compact(out));
}

Response Handler::open_project(const Json& body) {
  // Everything that can refuse the file runs before the state is touched, so
  // a failed load changes nothing.
  ProjectContents project = project_from_json(body);
  // A project may come without a history; the state then keeps its current one, and there is
  // nothing to check.
  if (project.history) check_project_history(*project.history);
  return json_answer(state_.open_project(project));
}

}  // namespace rvlt
