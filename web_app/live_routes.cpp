#include "web_app/live_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/io/records_json.h"
#include "core/io/result_writer.h"
#include "core/io/timestamps.h"
#include "core/model/channels.h"
#include "core/model/errors.h"
#include "storage/alarm_store.h"
#include "web_app/history_routes.h"
#include "web_app/live_watch.h"
#include "web_app/result_view.h"
#include "web_app/routes.h"

namespace rvlt {
namespace {

constexpr std::string_view WELLS = "/api/live/wells";

// The state a well's row shows: what the user chose first, then what its
// sources report.
std::string well_state(const LiveWellView& w) {
  if (!w.watched) return "removed";
  if (!w.settings_error.empty()) return "error";
  if (w.stored.paused) return "paused";
  // Another program watches the library: its wells are its own to report,
  // and the rest wait for it to end.
  if (w.elsewhere) return *w.elsewhere ? "elsewhere" : "waiting";
  if (w.status.sources.empty()) return "error";
  bool reading = false, connected = false, error = false;
  for (const SourceView& s : w.status.sources) {
    reading = reading || s.status.state == "reading";
    connected = connected || s.status.state == "connected" || s.status.state == "idle";
    error = error || s.status.state == "error" || s.status.state == "offline";
  }
  if (reading) return "reading";
  if (error && !connected) return "error";
  return "watching";
}

// The asset's figures from AssetLibrary::asset_figures, read once for a
// whole list. A watched well's live episodes are recorded under its asset
// before any assessment of it is, so they count for an asset without one too.
AssetFigures figures_of(const std::string& asset_name, const std::map<std::string, AssetFigures>& figures) {
  const auto found = figures.find(asset_name);
  return found == figures.end() ? AssetFigures{} : found->second;
}

// A well's JSON: the watcher's status of it (well_status_json), each source
// with its settings after its state, then what the page adds to it.
Json live_well_json(const LiveWellView& w, const AssetFigures& figures) {
  Json out = well_status_json(w.status);
  const std::vector<Json> states = out.find("sources")->array;
  std::vector<bool> taken(states.size(), false);
  Json sources = Json::make_array();
  for (const Json& settings : w.sources) {
    const Json* kind = settings.find("kind");
    Json source = Json::make_object();
    // The watcher lists a well's sources in the order they started; each
    // setting takes the first state of its kind not yet taken.
    for (std::size_t k = 0; k < states.size(); ++k) {
      if (taken[k] || kind == nullptr || *states[k].find("kind") != *kind) continue;
      taken[k] = true;
      source = states[k];
      break;
    }
    for (const auto& [key, value] : settings.object) source.set(key, value);
    sources.push(std::move(source));
  }
  out.set("sources", std::move(sources));
  out.set("watched", Json::from_bool(w.watched));
  out.set("settings_error", w.settings_error.empty() ? Json() : Json::from_string(w.settings_error));
  out.set("state", Json::from_string(well_state(w)));
  // The live status while the well is assessed as it grows; else the last
  // stored assessment's.
  if (!w.status.risk_status.empty())
    out.set("status", Json::from_string(w.status.risk_status));
  else
    out.set("status", figures.status ? Json::from_string(*figures.status) : Json());
  out.set("open_alarms", Json::from_int(figures.open_alarms));
  Json baseline;
  if (w.stored.baseline_start && w.stored.baseline_end) {
    baseline = Json::make_object();
    baseline.set("start", Json::from_string(iso_text(*w.stored.baseline_start)));
    baseline.set("end", Json::from_string(iso_text(*w.stored.baseline_end)));
  }
  out.set("baseline", std::move(baseline));
  return out;
}

std::map<std::string, AssetFigures> asset_figures_of(AppState& state) {
  return state.with_library([](AssetLibrary& library, auto&&...) { return library.asset_figures(); });
}

Response well_answer(AppState& state, const LiveWellView& w) {
  return json_answer(to_json_compact(live_well_json(w, figures_of(w.status.asset_name, asset_figures_of(state)))));
}

Response well_list(AppState& state) {
  const Instant now = now_utc();
  const std::vector<LiveWellView> wells = state.live().wells(now);
  const std::map<std::string, AssetFigures> figures =
      wells.empty() ? std::map<std::string, AssetFigures>{} : asset_figures_of(state);
  Json list = Json::make_array();
  for (const LiveWellView& w : wells) list.push(live_well_json(w, figures_of(w.status.asset_name, figures)));
  Json out = Json::make_object();
  out.set("wells", std::move(list));
  if (const std::optional<WatchLeaseHolder> other = state.live().watched_elsewhere()) {
    Json holder = Json::make_object();
    holder.set("process", other->process ? Json::from_int(*other->process) : Json());
    Json ids = Json::make_array();
    for (const std::string& id : other->wells) ids.push(Json::from_string(id));
    holder.set("wells", std::move(ids));
    out.set("watched_elsewhere", std::move(holder));
  }
  return json_answer(to_json_compact(out));
}

Instant time_of(const std::string& text, std::string_view what) {
  try {
    return _parse_timestamp(text, 0);
  } catch (const InputError&) {
    throw InputError("The time '" + text + "' given as '" + std::string(what) + "' could not be read.");
  }
}

// The stored rows from `from` to `to`, both included, or the M4 view of them.
Response well_history(AppState& state, const std::string& id, std::string_view query) {
  std::optional<Instant> from, to;
  if (const auto text = query_parameter(query, "from"); text && !text->empty()) from = time_of(*text, "from");
  if (const auto text = query_parameter(query, "to"); text && !text->empty()) to = time_of(*text, "to");
  if (from && to && *to < *from) throw InputError("The period's end comes before its start.");
  std::optional<int> width;
  if (const auto text = query_parameter(query, "width")) width = view_width_text(*text);
  const TelemetryHistory history = state.live().history(id).second;
  const auto& times = history.timestamps;
  RowSpan span{0, times.size()};
  if (from) span.start = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), *from) - times.begin());
  if (to) span.stop = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), *to) - times.begin());
  span.stop = std::max(span.start, span.stop);
  std::vector<std::size_t> rows;
  if (width) {
    rows = m4_rows(history.data, span, *width);
  } else {
    for (std::size_t i = span.start; i < span.stop; ++i) rows.push_back(i);
  }
  Json timestamps = Json::make_array();
  for (const std::size_t i : rows) timestamps.push(Json::from_string(iso_text(times[i])));
  Json series = Json::make_object();
  for (const auto& [name, values] : history.data) {
    Json column = Json::make_array();
    for (const std::size_t i : rows) column.push(Json::from_real(values[i]));
    series.set(name, std::move(column));
  }
  Json out = Json::make_object();
  out.set("id", Json::from_string(id));
  out.set("rows", Json::from_int(static_cast<std::int64_t>(span.stop - span.start)));
  out.set("timestamps", std::move(timestamps));
  out.set("series", std::move(series));
  if (width) out.set("view", view_json(*width, span, rows));
  return json_answer(to_json_compact(out));
}

const Json* member(const Json& body, std::string_view key) { return body.is_object() ? body.find(key) : nullptr; }

bool flag(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (value == nullptr || value->is_null()) return false;
  if (value->kind != Json::Kind::Bool) throw InputError(std::string(key) + ": must be true or false.");
  return value->boolean;
}

std::string asset_of(const WatchedWell& well) { return well.asset_name.empty() ? well.id : well.asset_name; }

// An analysis of the well's stored history through the analysis route's own
// path, as if its rows had come as a CSV (analyze_rows_and_answer): the
// session then holds the well's history and result, the library stores the
// assessment under the well's asset, and the page shows it as any analysis. The asset's stored records
// are used when the library has them (its limits were set for that well),
// else the page's, under the well's asset name; a pinned baseline of the
// well stands in for an alarm baseline the asset does not pin, for this
// analysis only (the asset is not given the well's period).
//
// With `follow`, the page's refresh of the well it follows: an engineer who
// opened a well once finds that one assessment in History, not one per
// minute of watching, so the refresh stores none. The session still takes
// it (the current exports are of what the screen shows) and the alarm list
// its episodes; its zoom reads the session's result (well_view).
Response well_analysis(AppState& state, const std::string& id, const Json& body) {
  if (!body.is_object()) throw InputError("The request body must be a JSON object.");
  const bool follow = flag(body, "follow");
  auto [well, history] = state.live().history(id);
  if (history.timestamps.empty()) throw InputError("The well '" + id + "' has no stored readings yet.");
  const std::string asset_name = asset_of(well);
  std::optional<int> width;
  if (const Json* view = member(body, "view")) width = view_width(*view);
  const auto [asset, limits] =
      state.with_library([&](AssetLibrary& library, const AssetConfig&, const Thresholds&) {
        try {
          return library.load_asset(asset_name);
        } catch (const NotFoundError&) {
          const Json* a = member(body, "asset");
          const Json* l = member(body, "thresholds");
          return std::pair<AssetConfig, Thresholds>(a ? asset_from_json(*a) : AssetConfig{},
                                                    l ? thresholds_from_json(*l) : Thresholds{});
        }
      });
  AssetConfig used = asset;
  used.asset_name = asset_name;
  std::optional<std::pair<Instant, Instant>> pinned;
  if (well.baseline_start && well.baseline_end) pinned.emplace(*well.baseline_start, *well.baseline_end);
  Json payload = Json::make_object();
  payload.set("asset", to_json(used));
  payload.set("thresholds", to_json(limits));
  payload.set("csv", Json::from_string(""));
  Json live = Json::make_object();
  live.set("id", Json::from_string(id));
  live.set("rows", Json::from_int(static_cast<std::int64_t>(history.timestamps.size())));
  live.set("last_reading", Json::from_string(iso_text(history.timestamps.back())));
  // The analysis result carries only the table's channels; the well's others
  // (a tag its import does not map) come with the answer for the charts.
  std::vector<std::string> extra_channels;
  for (const auto& [name, values] : history.data)
    if (find_channel(name) == nullptr) extra_channels.push_back(name);
  std::sort(extra_channels.begin(), extra_channels.end());
  return json_answer(state.analyze_rows_and_answer(payload, std::move(history), {{"live", std::move(live)}}, width,
                                                   &extra_channels, !follow, pinned));
}

// The M4 view of the rows from `from` to `to` of the session's result, when
// it is the well's unstored refresh that `analysis` (its generated_at) names:
// what the zoom of a refresh reads, since no assessment holds it. Anything
// else on screen by now is a 404, which the page takes as a zoom it cannot
// read.
Response well_view(AppState& state, const std::string& id, std::string_view query) {
  const int width = view_width_text(query_parameter(query, "width").value_or(std::string()));
  const std::optional<std::string> analysis = query_parameter(query, "analysis");
  if (!analysis || analysis->empty()) throw InputError("Give the analysis's generated_at as 'analysis'.");
  const std::string asset_name = asset_of(state.live().well(id, now_utc()).stored);
  const SessionSnapshot session = state.snapshot();
  if (!session.result || session.result->generated_at != *analysis || session.asset.asset_name != asset_name)
    throw NotFoundError("The analysis of well '" + id + "' at " + *analysis +
                        " is no longer the current one: open the well again.");
  const AnalysisResult& full = *session.result;
  const RowSpan span = view_span(full, query_parameter(query, "from"), query_parameter(query, "to"));
  const std::vector<std::size_t> rows = m4_rows(full.series, span, width);
  std::string body(ANSWER_OPENING);
  append_result_json(body, result_rows(full, rows));
  body += ", \"view\": ";
  body += to_json_compact(view_json(width, span, rows));
  body += "}";
  return json_answer(std::move(body));
}

// The id of "/api/live/wells/{id}[/...]" and what follows it.
std::pair<std::string, std::string_view> split(std::string_view path) {
  std::string_view rest = path.substr(WELLS.size() + 1);
  const std::size_t slash = rest.find('/');
  const std::string id = form_decoded(rest.substr(0, slash));
  if (id.empty()) throw InputError("Give the well's id after /api/live/wells/.");
  return {id, slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1)};
}

}  // namespace

bool is_live_path(std::string_view path) {
  return path == WELLS || (path.starts_with(WELLS) && path.size() > WELLS.size() && path[WELLS.size()] == '/');
}

Response live_get(AppState& state, std::string_view target) {
  const std::string_view path = path_of(target);
  if (path == WELLS) return well_list(state);
  const auto [id, action] = split(path);
  try {
    if (action.empty()) return well_answer(state, state.live().well(id, now_utc()));
    if (action == "history") return well_history(state, id, query_of(target));
    if (action == "view") return well_view(state, id, query_of(target));
    return not_found();
  } catch (const NotFoundError& e) {
    return not_found_with(e.what());
  }
}

Response live_post(AppState& state, std::string_view path, const Json& body) {
  if (path == WELLS) return well_answer(state, state.live().add(body));
  const auto [id, action] = split(path);
  if (action != "pause" && action != "resume" && action != "remove" && action != "analyze") return not_found();
  if (!body.is_object()) throw InputError("The request body must be a JSON object.");
  try {
    if (action == "analyze") return well_analysis(state, id, body);
    if (action == "remove") {
      const bool deleted = flag(body, "delete_readings");
      state.live().remove(id, deleted);
      Json out = Json::make_object();
      out.set("removed", Json::from_string(id));
      out.set("readings_deleted", Json::from_bool(deleted));
      return json_answer(to_json_compact(out));
    }
    state.live().set_paused(id, action == "pause");
    return well_answer(state, state.live().well(id, now_utc()));
  } catch (const NotFoundError& e) {
    return not_found_with(e.what());
  }
}

}  // namespace rvlt
