/*
 * Answers the web requests about stored alarm episodes. GET requests turn the query into a
 * Listing, read the matching episodes from the alarm store and write them as JSON, CSV or PDF, or
 * as a bare count. One table of field names and getters feeds both the JSON and the CSV, and one
 * function computes the figures for both the JSON and the PDF. POST requests check the path, id
 * and body before they call the store, then answer with the episode the store returns. Bad input
 * leaves as an InputError for the caller, while an unknown id becomes a not-found answer here.
 */
#include "web_app/alarm_routes.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/analysis/alarm_kpis.h"
#include "core/io/csv_field.h"
#include "core/io/numbers.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "reports/pdf_report.h"
#include "storage/alarm_store.h"
#include "web_app/export_route.h"
#include "web_app/history_routes.h"
#include "web_app/routes.h"

namespace rvlt {
namespace {

// The other paths extend this one, and the id is cut from whatever follows it, so its length is
// used as an offset in the functions below.
constexpr std::string_view ALARMS = "/api/alarms";
constexpr std::string_view COUNT = "/api/alarms/count";
constexpr std::string_view CSV_EXPORT = "/api/alarms/export/csv";
constexpr std::string_view PDF_EXPORT = "/api/alarms/export/pdf";
constexpr std::string_view ALARMS_CSV_NAME = "Ravolith-Alarms.csv";
constexpr std::string_view ALARMS_PDF_NAME = "Ravolith-Alarms.pdf";
// A shelving longer than this is no longer setting an alarm aside but
// switching it off, which the alarm list should not make easy.
constexpr double MAX_SHELVE_HOURS = 24.0 * 30.0;

// Cut to whole microseconds, the unit in which expiry_of adds the shelving time.
Instant now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The limit handed to the digit reader is the largest signed 64-bit value, so the cast at the end
// cannot turn an id negative. Anything not within it is refused with the text quoted back.
std::int64_t alarm_id(std::string_view text) {
  const Digits id = read_digits(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!id.within) throw InputError("Alarm id '" + std::string(text) + "' is not a whole number.");
  return static_cast<std::int64_t>(id.value);
}

// Rewords the parser's refusal so that the message names the parameter and repeats the text given.
// Only InputError is reworded; other exceptions pass through unchanged.
Instant time_of(const std::string& text, std::string_view what) {
  try {
    return _parse_timestamp(text, 0);
  } catch (const InputError&) {
    throw InputError("The time '" + text + "' given as '" + std::string(what) + "' could not be read.");
  }
}

// Holds the period twice: as text inside the filter for the store, and as instants for the
// figures. An unset end stays empty in both.
struct Listing {
  AlarmFilter filter;
  std::optional<Instant> from, to;
};

// Reads the query shared by the list, the count and both exports. The count passes false, because
// a limit on rows has no place in a total.
Listing listing_of(std::string_view query, bool with_limit = true) {
  Listing out;
  out.filter.asset_name = query_parameter(query, "asset");
  out.filter.state = query_parameter(query, "state");
  // An empty value such as "from=" counts as no bound, as a form with a blank field would send it.
  if (const auto from = query_parameter(query, "from"); from && !from->empty()) {
    out.from = time_of(*from, "from");
    // The filter gets the parsed time written out again rather than the text as typed, so
    // different spellings of the same time give the store one form.
    out.filter.from = iso_text(*out.from);
  }
  if (const auto to = query_parameter(query, "to"); to && !to->empty()) {
    out.to = time_of(*to, "to");
    out.filter.to = iso_text(*out.to);
  }
  // Checked only when both ends are given. Equal ends pass, since the test is strictly "before".
  if (out.from && out.to && *out.to < *out.from) throw InputError("The period's end comes before its start.");
  if (with_limit) out.filter.limit = listing_limit(query_parameter(query, "limit"));
  return out;
}

// A missing text becomes an empty Json value, which cell_text later turns into an empty cell.
Json optional_text(const std::optional<std::string>& text) { return text ? Json::from_string(*text) : Json(); }

// The one field list of a stored episode: each field's name and value. The
// JSON answer holds every field, in this order; the CSV the columns of
// CSV_COLUMNS, in theirs, each value written as a cell.
struct AlarmField {
  // The name serves as the JSON key, as the CSV heading and as the key csv_field_of searches by,
  // so renaming it changes both outputs.
  std::string_view name;
  Json (*value)(const StoredAlarm&);
};

// The getters capture nothing, so they convert to plain function pointers and the table can be
// constexpr. A field added here appears in the JSON at once, but in the CSV only when CSV_COLUMNS
// names it too.
constexpr AlarmField ALARM_FIELDS[] = {
    {"id", [](const StoredAlarm& a) { return Json::from_int(a.id); }},
    {"asset_name", [](const StoredAlarm& a) { return Json::from_string(a.asset_name); }},
    {"state", [](const StoredAlarm& a) { return Json::from_string(a.state); }},
    {"source", [](const StoredAlarm& a) { return Json::from_string(a.episode.source); }},
    {"severity", [](const StoredAlarm& a) { return Json::from_string(a.episode.severity); }},
    {"start", [](const StoredAlarm& a) { return Json::from_string(a.episode.start); }},
    {"end", [](const StoredAlarm& a) { return optional_text(a.episode.end); }},
    {"peak_at", [](const StoredAlarm& a) { return Json::from_string(a.episode.peak_at); }},
    {"peak", [](const StoredAlarm& a) { return Json::from_real(a.episode.peak); }},
    {"leading_channel", [](const StoredAlarm& a) { return Json::from_string(a.episode.leading_channel); }},
    {"leading_mode", [](const StoredAlarm& a) { return Json::from_string(a.episode.leading_mode); }},
    {"mode_probability", [](const StoredAlarm& a) { return Json::from_real(a.episode.mode_probability); }},
    {"rows", [](const StoredAlarm& a) { return Json::from_int(a.episode.rows); }},
    {"assessment_id", [](const StoredAlarm& a) { return a.assessment_id ? Json::from_int(*a.assessment_id) : Json(); }},
    {"first_recorded_at", [](const StoredAlarm& a) { return Json::from_string(a.first_recorded_at); }},
    {"acknowledged_at", [](const StoredAlarm& a) { return optional_text(a.acknowledged_at); }},
    {"acknowledged_by", [](const StoredAlarm& a) { return optional_text(a.acknowledged_by); }},
    {"acknowledgement_note", [](const StoredAlarm& a) { return optional_text(a.acknowledgement_note); }},
    {"shelved_at", [](const StoredAlarm& a) { return optional_text(a.shelved_at); }},
    {"shelved_until", [](const StoredAlarm& a) { return optional_text(a.shelved_until); }},
    {"shelved_by", [](const StoredAlarm& a) { return optional_text(a.shelved_by); }},
    {"shelve_note", [](const StoredAlarm& a) { return optional_text(a.shelve_note); }},
};

// Leaves out assessment_id, first_recorded_at and shelved_at, which only the JSON carries. Each
// name must exist in ALARM_FIELDS, or the export throws a logic_error.
constexpr std::string_view CSV_COLUMNS[] = {
    "id",           "asset_name",      "state",           "severity",        "source",
    "start",        "end",             "peak_at",         "peak",            "leading_channel",
    "leading_mode", "mode_probability", "rows",           "acknowledged_at", "acknowledged_by",
    "acknowledgement_note", "shelved_until", "shelved_by", "shelve_note"};

Json alarm_json(const StoredAlarm& a) {
  Json out = Json::make_object();
  for (const AlarmField& field : ALARM_FIELDS) out.set(std::string(field.name), field.value(a));
  return out;
}

Response alarm_answer(const StoredAlarm& a) { return json_answer(to_json_compact(alarm_json(a))); }

// The figures over the listed episodes; an episode time that cannot be read
// (none the program writes) leaves that episode out of them.
AlarmKpis kpis_of(const std::vector<StoredAlarm>& alarms, const Listing& listing) {
  std::vector<AlarmOccurrence> occurrences;
  for (const StoredAlarm& a : alarms) {
    try {
      // Asset, source and leading channel together identify an alarm, so repeats of the same alarm
      // share one key, such as "P1/s/c" for asset P1, source s and channel c.
      AlarmOccurrence o{a.asset_name + "/" + a.episode.source + "/" + a.episode.leading_channel,
                        _parse_timestamp(a.episode.start, 0), std::nullopt};
      // Parsed before the push, so an unreadable end drops the whole episode instead of leaving it
      // in as one that is still open.
      if (a.episode.end) o.end = _parse_timestamp(*a.episode.end, 0);
      occurrences.push_back(std::move(o));
    } catch (const InputError&) {
    }
  }
  return alarm_kpis(occurrences, listing.from, listing.to);
}

Json kpis_json(const std::vector<StoredAlarm>& alarms, const Listing& listing) {
  const AlarmKpis k = kpis_of(alarms, listing);
  Json out = Json::make_object();
  // Taken from the computed figures and not from the listing, whose ends may be unset.
  out.set("from", Json::from_string(iso_text(k.from)));
  out.set("to", Json::from_string(iso_text(k.to)));
  out.set("alarms", Json::from_int(k.alarms));
  out.set("alarms_per_day", Json::from_real(k.alarms_per_day));
  out.set("peak_per_10_minutes", Json::from_int(k.peak_per_10_minutes));
  out.set("flood_share", Json::from_real(k.flood_share));
  out.set("chattering", Json::from_int(k.chattering));
  out.set("stale", Json::from_int(k.stale));
  out.set("top_10_share", Json::from_real(k.top_10_share));
  // Counted over the full list, including episodes whose times kpis_of could not read.
  std::int64_t unacknowledged = 0;
  for (const StoredAlarm& a : alarms)
    unacknowledged += a.state == ALARM_ACTIVE_UNACKNOWLEDGED || a.state == ALARM_RETURNED_UNACKNOWLEDGED;
  out.set("unacknowledged", Json::from_int(unacknowledged));
  return out;
}

Response alarm_list(AppState& state, std::string_view query) {
  const Listing listing = listing_of(query);
  // The episodes are read once and used for both the list and the figures, so the two describe the
  // same set.
  const std::vector<StoredAlarm> alarms = list_alarms(state.library_path(), listing.filter, now());
  Json list = Json::make_array();
  for (const StoredAlarm& a : alarms) list.array.push_back(alarm_json(a));
  Json out = Json::make_object();
  out.set("alarms", std::move(list));
  out.set("kpis", kpis_json(alarms, listing));
  return json_answer(to_json_compact(out));
}

// How many episodes of the period are in the states asked for (any, when
// none is), without the episodes themselves: what a badge needs after
// every page change. `state` names one or more states, comma-separated.
Response alarm_count(AppState& state, std::string_view query) {
  // The state parameter arrives in the filter as one text and is moved from there into a list of
  // names.
  Listing listing = listing_of(query, false);
  std::vector<std::string> states;
  if (listing.filter.state) {
    const std::string_view names = *listing.filter.state;
    // Cuts at each comma and takes the remainder last: "a,b" gives "a" from position 0, then "b"
    // from position 2, where no further comma ends the loop.
    for (std::size_t from = 0;;) {
      const std::size_t comma = names.find(',', from);
      states.emplace_back(names.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    // Cleared because the names now travel in the separate list; left in place, the joined text
    // would also act as a single state. It must come after the loop, since the view being cut
    // points into this string.
    listing.filter.state.reset();
  }
  Json out = Json::make_object();
  out.set("count", Json::from_int(count_alarms(state.library_path(), listing.filter, states, now())));
  return json_answer(to_json_compact(out));
}

// Values that are not finite take the JSON writer's spelling, so both outputs show them alike.
std::string real_text(double value) {
  return std::isfinite(value) ? shortest_real(value) : to_json_compact(Json::from_real(value));
}

// A field's value as a CSV cell: a missing one empty.
std::string cell_text(const Json& value) {
  switch (value.kind) {
    case Json::Kind::Int: return std::to_string(value.integer);
    case Json::Kind::Real: return real_text(value.real);
    case Json::Kind::String: return value.text;
    default: return "";
  }
}

// Returns a reference into the static table, so the pointers alarm_csv keeps stay valid. A miss is
// a mistake in the two lists, not in the request, hence logic_error instead of InputError.
const AlarmField& csv_field_of(std::string_view name) {
  for (const AlarmField& field : ALARM_FIELDS)
    if (field.name == name) return field;
  throw std::logic_error("no alarm field " + std::string(name));
}

Response alarm_csv(AppState& state, std::string_view query) {
  const Listing listing = listing_of(query);
  const std::vector<StoredAlarm> alarms = list_alarms(state.library_path(), listing.filter, now());
  // The fields are looked up once while the heading is written, then reused for each row, which
  // keeps headings and cells in the same order.
  std::vector<const AlarmField*> columns;
  std::string text;
  for (const std::string_view name : CSV_COLUMNS) {
    // The column list also tells whether a heading has already been written, so the first gets no
    // comma before it.
    if (!columns.empty()) text += ',';
    text += name;
    columns.push_back(&csv_field_of(name));
  }
  text += "\r\n";
  for (const StoredAlarm& a : alarms) {
    bool first = true;
    for (const AlarmField* field : columns) {
      if (!first) text += ',';
      first = false;
      // The cell goes through the CSV field writer because notes and names are free text; the
      // headings are fixed words and are appended as they are.
      append_csv_field(text, cell_text(field->value(a)));
    }
    text += "\r\n";
  }
  Response answer;
  answer.content_type = "text/csv; charset=utf-8";
  answer.body = std::move(text);
  answer.headers.emplace_back("Content-Disposition", content_disposition(ALARMS_CSV_NAME));
  return answer;
}

Response alarm_pdf(AppState& state, std::string_view query) {
  const Listing listing = listing_of(query);
  const std::vector<StoredAlarm> alarms = list_alarms(state.library_path(), listing.filter, now());
  const AlarmKpis k = kpis_of(alarms, listing);
  AlarmListPage page;
  // Uses the period the figures were computed for, so the heading shows two dates even when the
  // query left an end out. The asset is added only when the list was filtered by one.
  page.period = date_text(k.from) + " to " + date_text(k.to) + " (UTC)" +
                (listing.filter.asset_name ? " \u00b7 " + *listing.filter.asset_name : std::string());
  // Shares are fractions and are multiplied by 100 here: a flood share of 0.125 prints as "12.5%",
  // a top 10 share of 0.8 as "80%".
  page.figures = {{"Alarms", std::to_string(k.alarms)},
                  {"Alarms per day", fixed_text(k.alarms_per_day, 1)},
                  {"Peak per 10 minutes", std::to_string(k.peak_per_10_minutes)},
                  {"Time in flood", fixed_text(k.flood_share * 100.0, 1) + "%"},
                  {"Chattering alarms", std::to_string(k.chattering)},
                  {"Stale alarms (24 h or more)", std::to_string(k.stale)},
                  {"Share of the top 10", fixed_text(k.top_10_share * 100.0, 0) + "%"}};
  // The first row holds the headings; the rows below must keep these eight columns in this order.
  page.rows.push_back({"State", "Severity", "Asset", "Start", "End", "Peak", "Leading channel", "Leading mode"});
  for (const StoredAlarm& a : alarms)
    page.rows.push_back({a.state, a.episode.severity, a.asset_name, a.episode.start, a.episode.end.value_or("open"),
                         fixed_text(a.episode.peak, 2), a.episode.leading_channel, a.episode.leading_mode});
  Response answer;
  answer.content_type = "application/pdf";
  answer.body = alarm_list_pdf(page);
  answer.headers.emplace_back("Content-Disposition", content_disposition(ALARMS_PDF_NAME));
  return answer;
}

// Gives null both for an absent key and for a body that is not an object, so callers need one test
// only.
const Json* member(const Json& body, std::string_view key) { return body.is_object() ? body.find(key) : nullptr; }

// An absent or null note gives an empty text; a value of another kind is refused.
std::string note_of(const Json& body) {
  const Json* note = member(body, "note");
  if (note == nullptr || note->is_null()) return {};
  if (!note->is_string()) throw InputError("The note must be a text.");
  return note->text;
}

// The shelving's expiry: a time ("until"), or a number of hours from now.
Instant expiry_of(const Json& body, Instant at) {
  const Json* until = member(body, "until");
  const Json* hours = member(body, "hours");
  // True when both are given or neither is, so exactly one must be present. A null member still
  // counts as present: "until" as null beside "hours" as 2 is refused.
  if ((until == nullptr) == (hours == nullptr))
    throw InputError("Give the shelving's expiry as a time 'until' or as a number of 'hours'.");
  if (until != nullptr) {
    if (!until->is_string()) throw InputError("The expiry 'until' must be a time.");
    return time_of(until->text, "until");
  }
  // The kind is tested before the value is read as a number. The upper bound is inclusive, so 720
  // passes, and the 720 in the message repeats MAX_SHELVE_HOURS and must change with it.
  if (!hours->is_number() || !std::isfinite(hours->as_double()) || hours->as_double() <= 0 ||
      hours->as_double() > MAX_SHELVE_HOURS)
    throw InputError("The hours of a shelving must be a number above 0 and at most 720.");
  // An hour is 3.6e9 microseconds, so 1.5 hours adds 5,400,000,000. The bound above keeps the
  // product far inside 64 bits.
  return at + std::chrono::microseconds(static_cast<std::int64_t>(std::llround(hours->as_double() * 3.6e9)));
}

}  // namespace

bool is_alarm_path(std::string_view path) {
  // Reading the character after the prefix is in range: the equal case is already settled, so a
  // path with this prefix must be longer. The slash keeps out neighbours such as "/api/alarmsx".
  return path == ALARMS || (path.starts_with(ALARMS) && path[ALARMS.size()] == '/');
}

// Expects a target whose path passes is_alarm_path, since the id is cut off without checking the
// prefix again.
Response alarm_get(AppState& state, std::string_view target) {
  const std::string_view path = path_of(target);
  if (path == ALARMS) return alarm_list(state, query_of(target));
  // The fixed paths are compared before the id is read; otherwise "count" would be refused as a
  // bad id.
  if (path == COUNT) return alarm_count(state, query_of(target));
  if (path == CSV_EXPORT) return alarm_csv(state, query_of(target));
  if (path == PDF_EXPORT) return alarm_pdf(state, query_of(target));
  const std::string_view rest = path.substr(ALARMS.size() + 1);
  if (rest.find('/') != std::string_view::npos) return not_found();
  const std::int64_t id = alarm_id(rest);
  try {
    // Only an id the store does not know is turned into an answer here; other errors go on to the
    // caller.
    return alarm_answer(load_alarm(state.library_path(), id, now()));
  } catch (const NotFoundError& e) {
    return not_found_with(e.what());
  }
}

Response alarm_post(AppState& state, std::string_view path, const Json& body) {
  // Repeats the prefix test, so this function does not rely on the caller having checked the path.
  if (!path.starts_with(ALARMS) || path.size() <= ALARMS.size() || path[ALARMS.size()] != '/') return not_found();
  const std::string_view rest = path.substr(ALARMS.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found();
  // Everything after the first slash is the action: "12/shelve" gives id "12" and "shelve", while
  // "12/shelve/x" gives "shelve/x" and is not found.
  const std::string_view action = rest.substr(slash + 1);
  // Tested before the id, so an unknown action is not found even when the id is malformed.
  if (action != "acknowledge" && action != "shelve" && action != "unshelve") return not_found();
  const std::int64_t id = alarm_id(rest.substr(0, slash));
  // Applies to unshelve as well, although that action reads nothing from the body.
  if (!body.is_object()) throw InputError("The request body must be a JSON object.");
  // Taken once, so a shelving given in hours is measured from the same moment that is passed to
  // the store.
  const Instant at = now();
  try {
    const std::string& db = state.library_path();
    if (action == "acknowledge")
      return alarm_answer(acknowledge_alarm(db, id, platform::user_name(), note_of(body), at));
    if (action == "shelve") {
      // The expiry and the note are both checked before the store is called, so a refused body
      // changes nothing.
      const Instant until = expiry_of(body, at);
      return alarm_answer(shelve_alarm(db, id, until, note_of(body), platform::user_name(), at));
    }
    return alarm_answer(unshelve_alarm(db, id, at));
  } catch (const NotFoundError& e) {
    return not_found_with(e.what());
  }
}

}  // namespace rvlt
