/*
 * Answers the alarm requests by turning a path, query or JSON body into calls on the alarm store
 * and its records back into JSON or CSV. The list and the CSV download share one query reader and
 * one store call, so the same query selects by the same rules in both. A request that changes an
 * alarm answers with the alarm's JSON in the shape the list uses. Malformed input leaves as a
 * ValueError for the caller to answer, while an alarm the store does not find becomes a 404 here.
 */
#include "web_app/alarm_routes.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/analysis/alarm_kpis.h"
#include "core/io/csv_field.h"
#include "core/io/numbers.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "storage/alarm_store.h"
#include "web_app/export_route.h"
#include "web_app/history_routes.h"
#include "web_app/routes.h"

namespace rvlt {
namespace {

constexpr std::string_view ALARMS = "/api/alarms";
constexpr std::string_view CSV_EXPORT = "/api/alarms/export/csv";
constexpr std::string_view ALARMS_CSV_NAME = "Ravolith-Alarms.csv";
// A shelving longer than this is no longer setting an alarm aside but
// switching it off, which the alarm list should not make easy.
constexpr double MAX_SHELVE_HOURS = 24.0 * 30.0;

Instant now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

Response not_found_with(std::string message) {
  Response answer;
  answer.status = 404;
  answer.body = std::move(message);
  return answer;
}

// The bound handed to the digit reader is the largest signed 64-bit number, so the cast at the end
// cannot produce a negative id.
std::int64_t alarm_id(std::string_view text) {
  const Digits id = read_digits(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!id.within) throw ValueError("Alarm id '" + std::string(text) + "' is not a whole number.");
  return static_cast<std::int64_t>(id.value);
}

// The parser's own error is replaced by one that names the parameter, so a client that sent both
// 'from' and 'to' learns which one failed.
Instant time_of(const std::string& text, std::string_view what) {
  try {
    return _parse_timestamp(text, 0);
  } catch (const ValueError&) {
    throw ValueError("The time '" + text + "' given as '" + std::string(what) + "' could not be read.");
  }
}

// The period is held twice: as text inside the filter for the store's query, and as instants for
// the order check and the alarm figures. Both forms must come from the same parsed value.
struct Listing {
  AlarmFilter filter;
  std::optional<Instant> from, to;
};

Listing listing_of(std::string_view query) {
  Listing out;
  out.filter.asset_name = _query_parameter(query, "asset");
  out.filter.state = _query_parameter(query, "state");
  // An empty parameter counts as not given, so "?from=&to=" leaves the period open at both ends
  // instead of failing to parse.
  if (const auto from = _query_parameter(query, "from"); from && !from->empty()) {
    out.from = time_of(*from, "from");
    // The filter gets the parsed time written out again, not the client's spelling, so different
    // accepted forms of one time select the same episodes.
    out.filter.from = iso_text(*out.from);
  }
  if (const auto to = _query_parameter(query, "to"); to && !to->empty()) {
    out.to = time_of(*to, "to");
    out.filter.to = iso_text(*out.to);
  }
  // Checked only when both ends are given. Equal ends pass; only an end strictly before the start
  // is refused.
  if (out.from && out.to && *out.to < *out.from) throw ValueError("The period's end comes before its start.");
  out.filter.limit = _listing_limit(_query_parameter(query, "limit"));
  return out;
}

// A missing text still yields a value, so the key stays in the object and a client finds the same
// keys on each alarm.
Json optional_text(const std::optional<std::string>& text) { return text ? Json::from_string(*text) : Json(); }

Json alarm_json(const StoredAlarm& a) {
  const AlarmEpisodeRecord& e = a.episode;
  Json out = Json::make_object();
  out.set("id", Json::from_int(a.id));
  out.set("asset_name", Json::from_string(a.asset_name));
  out.set("state", Json::from_string(a.state));
  out.set("source", Json::from_string(e.source));
  out.set("severity", Json::from_string(e.severity));
  out.set("start", Json::from_string(e.start));
  out.set("end", optional_text(e.end));
  out.set("peak_at", Json::from_string(e.peak_at));
  out.set("peak", Json::from_real(e.peak));
  out.set("leading_channel", Json::from_string(e.leading_channel));
  out.set("leading_mode", Json::from_string(e.leading_mode));
  out.set("mode_probability", Json::from_real(e.mode_probability));
  out.set("rows", Json::from_int(e.rows));
  out.set("assessment_id", a.assessment_id ? Json::from_int(*a.assessment_id) : Json());
  out.set("first_recorded_at", Json::from_string(a.first_recorded_at));
  out.set("acknowledged_at", optional_text(a.acknowledged_at));
  out.set("acknowledged_by", optional_text(a.acknowledged_by));
  out.set("acknowledgement_note", optional_text(a.acknowledgement_note));
  out.set("shelved_at", optional_text(a.shelved_at));
  out.set("shelved_until", optional_text(a.shelved_until));
  out.set("shelved_by", optional_text(a.shelved_by));
  out.set("shelve_note", optional_text(a.shelve_note));
  return out;
}

// The figures over the listed episodes; an episode time that cannot be read
// (none the program writes) leaves that episode out of them.
Json kpis_json(const std::vector<StoredAlarm>& alarms, const Listing& listing) {
  std::vector<AlarmOccurrence> occurrences;
  for (const StoredAlarm& a : alarms) {
    try {
      // The joined name is the same for episodes that share asset, source and leading channel,
      // which marks them as repeats of one alarm.
      AlarmOccurrence o{a.asset_name + "/" + a.episode.source + "/" + a.episode.leading_channel,
                        _parse_timestamp(a.episode.start, 0), std::nullopt};
      // An episode still open keeps an empty end. The push comes after this parse, so an
      // unreadable end drops the whole episode instead of passing it on as open.
      if (a.episode.end) o.end = _parse_timestamp(*a.episode.end, 0);
      occurrences.push_back(std::move(o));
    } catch (const ValueError&) {
    }
  }
  // Either end of the period may be missing here, so the answer below reports the period that the
  // calculation returns, not the one requested.
  const AlarmKpis k = alarm_kpis(occurrences, listing.from, listing.to);
  Json out = Json::make_object();
  out.set("from", Json::from_string(iso_text(k.from)));
  out.set("to", Json::from_string(iso_text(k.to)));
  out.set("alarms", Json::from_int(k.alarms));
  out.set("alarms_per_day", Json::from_real(k.alarms_per_day));
  out.set("peak_per_10_minutes", Json::from_int(k.peak_per_10_minutes));
  out.set("flood_share", Json::from_real(k.flood_share));
  out.set("chattering", Json::from_int(k.chattering));
  out.set("stale", Json::from_int(k.stale));
  out.set("top_10_share", Json::from_real(k.top_10_share));
  // Counted over the listed alarms themselves, not the parsed occurrences, so an episode skipped
  // above for its time still counts here.
  std::int64_t unacknowledged = 0;
  for (const StoredAlarm& a : alarms)
    unacknowledged += a.state == ALARM_ACTIVE_UNACKNOWLEDGED || a.state == ALARM_RETURNED_UNACKNOWLEDGED;
  out.set("unacknowledged", Json::from_int(unacknowledged));
  return out;
}

Response alarm_list(AppState& state, std::string_view query) {
  const Listing listing = listing_of(query);
  const std::vector<StoredAlarm> alarms = list_alarms(state.library_path(), listing.filter, now());
  Json list = Json::make_array();
  for (const StoredAlarm& a : alarms) list.array.push_back(alarm_json(a));
  Json out = Json::make_object();
  out.set("alarms", std::move(list));
  out.set("kpis", kpis_json(alarms, listing));
  return _json(out);
}

// Values that are not finite take the text the JSON writer gives them, so both exports spell them
// alike.
std::string real_text(double value) {
  return std::isfinite(value) ? shortest_real(value) : to_json_compact(Json::from_real(value));
}

Response alarm_csv(AppState& state, std::string_view query) {
  const Listing listing = listing_of(query);
  const std::vector<StoredAlarm> alarms = list_alarms(state.library_path(), listing.filter, now());
  std::string text =
      "id,asset_name,state,severity,source,start,end,peak_at,peak,leading_channel,leading_mode,mode_probability,"
      "rows,acknowledged_at,acknowledged_by,acknowledgement_note,shelved_until,shelved_by,shelve_note\r\n";
  for (const StoredAlarm& a : alarms) {
    const AlarmEpisodeRecord& e = a.episode;
    // The order must match the header line above column for column: nothing else ties a value to
    // its name. Texts that are absent become empty fields.
    const std::string fields[] = {std::to_string(a.id),
                                  a.asset_name,
                                  a.state,
                                  e.severity,
                                  e.source,
                                  e.start,
                                  e.end.value_or(""),
                                  e.peak_at,
                                  real_text(e.peak),
                                  e.leading_channel,
                                  e.leading_mode,
                                  real_text(e.mode_probability),
                                  std::to_string(e.rows),
                                  a.acknowledged_at.value_or(""),
                                  a.acknowledged_by.value_or(""),
                                  a.acknowledgement_note.value_or(""),
                                  a.shelved_until.value_or(""),
                                  a.shelved_by.value_or(""),
                                  a.shelve_note.value_or("")};
    bool first = true;
    for (const std::string& field : fields) {
      if (!first) text += ',';
      first = false;
      append_csv_field(text, field);
    }
    text += "\r\n";
  }
  Response answer;
  answer.content_type = "text/csv; charset=utf-8";
  answer.body = std::move(text);
  answer.headers.emplace_back("Content-Disposition", content_disposition(ALARMS_CSV_NAME));
  return answer;
}

const Json* member(const Json& body, std::string_view key) { return body.is_object() ? body.find(key) : nullptr; }

// A missing note and a JSON null both mean an empty note; another kind of value, such as a number,
// is refused.
std::string note_of(const Json& body) {
  const Json* note = member(body, "note");
  if (note == nullptr || note->is_null()) return {};
  if (!note->is_string()) throw ValueError("The note must be a text.");
  return note->text;
}

// The shelving's expiry: a time ("until"), or a number of hours from now.
Instant expiry_of(const Json& body, Instant at) {
  const Json* until = member(body, "until");
  const Json* hours = member(body, "hours");
  // True when both members are present or both are missing. Presence alone counts, so {"until":
  // null, "hours": 8} is refused as giving two expiries.
  if ((until == nullptr) == (hours == nullptr))
    throw ValueError("Give the shelving's expiry as a time 'until' or as a number of 'hours'.");
  if (until != nullptr) {
    if (!until->is_string()) throw ValueError("The expiry 'until' must be a time.");
    return time_of(until->text, "until");
  }
  // The kind is tested first, before the value is read as a number. The finite test is needed
  // because NaN would pass both comparisons; exactly 720 is accepted, 0 is not.
  if (!hours->is_number() || !std::isfinite(hours->as_double()) || hours->as_double() <= 0 ||
      hours->as_double() > MAX_SHELVE_HOURS)
    throw ValueError("The hours of a shelving must be a number above 0 and at most 720.");
  // An hour is 3.6e9 microseconds, so 1.5 hours adds 5,400,000,000. The cap of 720 hours gives
  // about 2.6e12, far within 64 bits.
  return at + std::chrono::microseconds(static_cast<std::int64_t>(std::llround(hours->as_double() * 3.6e9)));
}

}  // namespace

// The character after the prefix must be a slash, so "/api/alarmsx" does not match. Reading it
// stays in range because the equality test has already taken the path that ends there.
bool is_alarm_path(std::string_view path) {
  return path == ALARMS || (path.starts_with(ALARMS) && path[ALARMS.size()] == '/');
}

// Expects a target whose path is_alarm_path accepts: the cut after the prefix relies on a slash
// being there, and a shorter path would make substr throw.
Response alarm_get(AppState& state, std::string_view target) {
  const std::string_view path = _path_of(target);
  if (path == ALARMS) return alarm_list(state, _query_of(target));
  // Must be matched before the id is read, since "export/csv" contains a slash and would be
  // answered as not found below.
  if (path == CSV_EXPORT) return alarm_csv(state, _query_of(target));
  const std::string_view rest = path.substr(ALARMS.size() + 1);
  if (rest.find('/') != std::string_view::npos) return _not_found();
  const std::int64_t id = alarm_id(rest);
  try {
    return _json(alarm_json(load_alarm(state.library_path(), id, now())));
  } catch (const NotFoundError& e) {
    return not_found_with(e.what());
  }
}

// Checks the prefix itself, unlike alarm_get. "/api/alarms/7/shelve" leaves "7/shelve", split at
// the first slash into id 7 and action "shelve"; a further segment becomes part of the action and
// matches none.
Response alarm_post(AppState& state, std::string_view path, const Json& body) {
  if (!path.starts_with(ALARMS) || path.size() <= ALARMS.size() || path[ALARMS.size()] != '/') return _not_found();
  const std::string_view rest = path.substr(ALARMS.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return _not_found();
  const std::string_view action = rest.substr(slash + 1);
  if (action != "acknowledge" && action != "shelve" && action != "unshelve") return _not_found();
  const std::int64_t id = alarm_id(rest.substr(0, slash));
  if (!body.is_object()) throw ValueError("The request body must be a JSON object.");
  // Read once, so an expiry given in hours counts from the same moment the store receives as the
  // time of the change.
  const Instant at = now();
  try {
    const std::string& db = state.library_path();
    // The name recorded comes from the platform the program runs on; the request body cannot set
    // it.
    if (action == "acknowledge") return _json(alarm_json(acknowledge_alarm(db, id, platform::user_name(), note_of(body), at)));
    if (action == "shelve") {
      // The expiry and the note are both read before the store is called, so a bad body changes
      // nothing.
      const Instant until = expiry_of(body, at);
      return _json(alarm_json(shelve_alarm(db, id, until, note_of(body), platform::user_name(), at)));
    }
    return _json(alarm_json(unshelve_alarm(db, id, at)));
  } catch (const NotFoundError& e) {
    return not_found_with(e.what());
  }
}

}  // namespace rvlt
