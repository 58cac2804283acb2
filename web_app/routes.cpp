#include "web_app/routes.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <exception>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/analysis/demo.h"
#include "core/model/alarm_calibration.h"
#include "core/model/calibration.h"
#include "core/model/channels.h"
#include "core/model/errors.h"
#include "core/model/palette.h"
#include "core/analysis/failure_modes.h"
#include "core/io/numbers.h"
#include "core/io/records_json.h"
#include "core/analysis/sensitivity.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "web_app/export_route.h"
#include "web_app/import_route.h"
#include "web_app/alarm_routes.h"
#include "web_app/history_routes.h"
#include "web_app/live_routes.h"
#include "web_app/page.h"
#include "core/runtime/platform.h"
#include "web_app/result_view.h"

namespace rvlt {

namespace {

constexpr std::string_view SAMPLE_NAME = "Ravolith-Sample-ESP-Telemetry.csv";

// The multipliers a sensitivity run spans when the request names none, and
// the steps it may take; the page's fields start from and keep to the same.
constexpr double SENSITIVITY_FROM = 0.7, SENSITIVITY_TO = 1.4;
constexpr long long SENSITIVITY_STEPS_MIN = 3, SENSITIVITY_STEPS_MAX = 30;


// Gives -1 for a character that is no hex digit, so form_decode can test both digits with ">= 0"
// before it uses either.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" first becomes a blank, then valid %XX escapes become
// bytes; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%4a" this is 4 * 16 + 10 = 74, the letter "J". Each input character is looked at
      // once, so a "+" that comes from "%2B" stays a plus and is not turned into a blank.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) throw InputError("The request body must be a JSON object.");
  return body.find(key);
}

const std::string& sample_csv() {
  // Every request gets the same bytes, so they are made once.
  static const std::string text = history_csv_text(generate_demo_history(240));
  return text;
}

Response sample() {
  Response answer;
  answer.content_type = "text/csv";
  answer.body = sample_csv();
  answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(SAMPLE_NAME) + "\"");
  return answer;
}

// JSON text that can be put inside a script element: without the escape, a string holding
// "</script>" would end the element early. A JSON or JavaScript reader turns the escape back into
// "<", so the values do not change.
std::string script_safe_json(const Json& value) {
  // "<" occurs only inside strings in JSON text, so escaping every one of
  // them is exactly escaping those inside strings.
  const std::string text = to_json_compact(value);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '<')
      out += "\\u003c";
    else
      out.push_back(c);
  }
  return out;
}

// Every alarm parameter an asset may override, with its default, written as
// an asset writes its overrides.
Json alarm_parameters_json() {
  AssetConfig asset;
  const AlarmParameters defaults;
  for (const AlarmParameterField& field : ALARM_PARAMETER_FIELDS)
    asset.alarm_parameters.set(std::string(field.name), alarm_parameter_value(defaults, field));
  return *to_json(asset).find("alarm_parameters");
}

// The channel table's charted rows by chart, each line as the page's line
// chart takes it; a scale of one is left to the chart's default.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The report palette in the page's lower-case spelling, by name.
std::string page_hex(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

Json palette_json() {
  Json colors = Json::make_object();
  for (const PaletteColor& color : PALETTE) colors.set(color.name, Json::from_string(page_hex(color.hex)));
  return colors;
}

// The style sheet's custom properties of the same colours.
std::string palette_css() {
  std::string css;
  for (const PaletteColor& color : PALETTE) {
    if (!css.empty()) css += "\n  ";
    std::string name = color.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    css += "--" + name + ": " + page_hex(color.hex) + ";";
  }
  return css;
}

// A card with its canvas for each channel chart, in the chart grid.
std::string channel_chart_cards() {
  std::string cards;
  for (const ChannelChart& chart : CHANNEL_CHARTS) {
    if (!cards.empty()) cards += "\n        ";
    cards += "<div class=\"card\"><h3>" + html_escape(chart.title) + "</h3><canvas id=\"" + html_escape(chart.id) +
             "\"></canvas></div>";
  }
  return cards;
}

// The schema note's readings of one kind, each group named once; the
// optional ones end with "and".
std::string advised_columns(Advice advice) {
  std::vector<std::string_view> names;
  if (advice == Advice::Recommended) names.push_back(TIME_COLUMN);
  for (const Channel& c : CHANNELS) {
    if (c.advice != advice) continue;
    const std::string_view name = c.advice_group.empty() ? c.name : c.advice_group;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += advice == Advice::Optional && i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return html_escape(text);
}

Json channel_charts_json() {
  Json charts = Json::make_object();
  for (const Channel& c : CHANNELS) {
    if (c.chart.empty()) continue;
    Json line = Json::make_object();
    line.set("series", Json::from_string(std::string(c.name)));
    line.set("name", Json::from_string(std::string(c.chart_name)));
    line.set("color", Json::from_string(page_hex(palette_hex(c.chart_color))));
    if (c.chart_scale != 1.0) line.set("scale", Json::from_real(c.chart_scale));
    Json* lines = nullptr;
    for (auto& [id, drawn] : charts.object)
      if (id == c.chart) lines = &drawn;
    if (lines == nullptr) lines = &charts.set(std::string(c.chart), Json::make_array());
    lines->push(std::move(line));
  }
  return charts;
}

template <class F>
Response guarded(F&& route) {
  try {
    return route();
  } catch (...) {
    return bad_request_for(std::current_exception());
  }
}

}  // namespace

UploadedText::UploadedText(UploadStore& store, const Json& id) {
  if (!id.is_string()) throw InputError("Upload ID was not found.");
  file_ = find_upload(store, id.text);
  mapped_ = std::make_unique<platform::MappedFile>(file_->path);
}

UploadedText::~UploadedText() = default;

// The view points into the mapping, so it must not be used after this object is destroyed.
std::string_view UploadedText::text() const { return mapped_->text(); }

std::string form_decoded(std::string_view text) { return form_decode(text); }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

std::vector<QueryPair> query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      pairs.push_back({pair, std::nullopt});
    else
      pairs.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
    if (end == std::string_view::npos) return pairs;
    query.remove_prefix(end + 1);
  }
}

std::optional<std::string> session_parameter(std::string_view query) {
  for (const QueryPair& pair : query_pairs(query))
    if (pair.value && !pair.value->empty() && form_decode(pair.name) == "session") return form_decode(*pair.value);
  return std::nullopt;
}

bool same_secret(std::string_view candidate, std::string_view token) {
  bool ascii = true;
  for (const char c : candidate) ascii &= static_cast<unsigned char>(c) < 0x80;
  const bool same_length = candidate.size() == token.size();
  // A text of another length is compared as the token against itself, so the
  // work done never depends on the candidate's content.
  const std::string_view compared = same_length ? candidate : token;
  const bool equal = sodium_memcmp(compared.data(), token.data(), token.size()) == 0;
  return ascii && same_length && equal;
}

Response bad_request(std::string message) {
  Response answer;
  answer.status = 400;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = std::move(message);
  return answer;
}

Response bad_request_for(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // The program's own messages, and an internal fault's (out of memory, a
    // database that cannot be written), go out as they are: the user reads
    // them, and a fault's own words are what tells it apart.
    return bad_request(error.what());
  } catch (...) {
    return bad_request("The request failed with an error that carries no message.");
  }
}

Response forbidden() {
  Response answer;
  answer.status = 403;
  answer.content_type = "text/plain";
  answer.body = "Forbidden";
  return answer;
}

Response not_found() {
  Response answer;
  answer.status = 404;
  answer.content_type = "text/plain";
  answer.body = "Not found";
  return answer;
}

Response not_found_with(std::string message) {
  Response answer;
  answer.status = 404;
  answer.body = std::move(message);
  return answer;
}

std::string_view page_template() {
  static const std::string page = [] {
    std::string text(INDEX_HTML);
    Json bands = Json::make_object();
    for (const calibration::RiskBand& band : calibration::RISK_BANDS)
      bands.set(std::string(band.status), Json::from_real(band.from));
    const std::pair<std::string_view, std::string> tables[] = {
        {"__PALETTE_CSS__", palette_css()},
        {"__RECOMMENDED_COLUMNS__", advised_columns(Advice::Recommended)},
        {"__OPTIONAL_COLUMNS__", advised_columns(Advice::Optional)},
        {"__SENSITIVITY_FROM__", fixed_text(SENSITIVITY_FROM, 2)},
        {"__SENSITIVITY_TO__", fixed_text(SENSITIVITY_TO, 2)},
        {"__SENSITIVITY_STEPS_MIN__", std::to_string(SENSITIVITY_STEPS_MIN)},
        {"__SENSITIVITY_STEPS_MAX__", std::to_string(SENSITIVITY_STEPS_MAX)},
        {"__CHANNEL_CHART_CARDS__", channel_chart_cards()},
        {"__MODE_TABLE__", script_safe_json(modes_json())},
        {"__RISK_BANDS__", script_safe_json(bands)},
        {"__PALETTE__", script_safe_json(palette_json())},
        {"__CHANNEL_CHARTS__", script_safe_json(channel_charts_json())},
        {"__ALARM_PARAMETERS__", script_safe_json(alarm_parameters_json())},
    };
    for (const auto& [placeholder, json] : tables) {
      const std::size_t at = text.find(placeholder);
      if (at != std::string::npos) text.replace(at, placeholder.size(), json);
    }
    return text;
  }();
  return page;
}

// Fills the placeholders in one pass over the template: find each one's position, sort by
// position, then copy the stretches between them. With the page "a__TOKEN__b" and the token "xy",
// the slot is at 1 and 9 characters long, so copying goes on at 10 and gives "axyb".
std::string render_page(std::string_view page, const std::string& token, const AssetConfig& asset,
                        const Thresholds& limits) {
  struct Slot {
    std::size_t at;
    std::string_view placeholder;
    std::string text;
  };
  std::vector<Slot> slots;
  const std::pair<std::string_view, std::string> fills[] = {
      {"__TOKEN__", token},
      {"__ASSET_DEFAULTS__", script_safe_json(to_json(asset))},
      {"__LIMIT_DEFAULTS__", script_safe_json(to_json(limits))},
  };
  // Every placeholder is found in the template itself, never in text put in
  // for another, so a field holding "__TOKEN__" stays as the user wrote it.
  for (const auto& [placeholder, text] : fills) {
    const std::size_t at = page.find(placeholder);
    if (at != std::string_view::npos) slots.push_back({at, placeholder, text});
  }
  // The fills are listed in no particular page order, while the copying below only moves forward.
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.at < b.at; });

  std::string out;
  out.reserve(page.size() + 4096);
  std::size_t copied = 0;
  for (const Slot& slot : slots) {
    if (slot.at < copied) continue;  // overlapping placeholders cannot occur in a sane template
    out.append(page.substr(copied, slot.at - copied));
    out += slot.text;
    copied = slot.at + slot.placeholder.size();
  }
  // The rest after the last slot, or the whole page when no placeholder was found.
  out.append(page.substr(copied));
  return out;
}

long long sensitivity_steps(const Json* steps) {
  if (steps == nullptr) return 8;
  switch (steps->kind) {
    case Json::Kind::Int:
      return steps->integer;
    case Json::Kind::Real: {
      if (!std::isfinite(steps->real)) throw InputError("Sensitivity steps must be a whole number.");
      const double whole = std::trunc(steps->real);
      // Anything this large fails the range check anyway.
      if (whole >= 1e18) return std::numeric_limits<long long>::max();
      if (whole <= -1e18) return std::numeric_limits<long long>::min();
      return static_cast<long long>(whole);
    }
    case Json::Kind::String:
      if (auto value = read_whole_number(steps->text)) return *value;
      [[fallthrough]];
    default:
      throw InputError("Sensitivity steps must be a whole number.");
  }
}

double sensitivity_bound(const Json* bound, double fallback) {
  if (bound == nullptr) return fallback;
  if (bound->is_number()) return bound->as_double();
  if (bound->is_string()) {
    if (auto value = read_number_cell(trim_chars(bound->text, " \t\n\r\f\v"))) return *value;
  }
  throw InputError("Sensitivity range values must be numbers.");
}

std::vector<double> sensitivity_multipliers(long long steps, double lo, double hi) {
  std::vector<double> multipliers;
  if (steps <= 0) return multipliers;
  multipliers.reserve(static_cast<std::size_t>(steps));
  const double step = steps > 1 ? (hi - lo) / static_cast<double>(steps - 1) : 0.0;
  for (long long k = 0; k + 1 < steps; ++k) multipliers.push_back(static_cast<double>(k) * step + lo);
  multipliers.push_back(hi);  // the far end exactly, whatever the steps added up to
  return multipliers;
}

namespace {

// A null or boolean parameter is looked up under these texts. They reach the
// user in "Telemetry does not contain 'None'.", the answer such a request has
// always had, so they keep this spelling.
constexpr std::string_view NULL_PARAMETER_NAME = "None";
constexpr std::string_view TRUE_PARAMETER_NAME = "True";
constexpr std::string_view FALSE_PARAMETER_NAME = "False";

}  // namespace

std::string sensitivity_parameter_name(const Json& parameter) {
  switch (parameter.kind) {
    case Json::Kind::String: return parameter.text;
    case Json::Kind::Null: return std::string(NULL_PARAMETER_NAME);
    case Json::Kind::Bool: return std::string(parameter.boolean ? TRUE_PARAMETER_NAME : FALSE_PARAMETER_NAME);
    case Json::Kind::Int: return std::to_string(parameter.integer);
    case Json::Kind::Real: return shortest_real(parameter.real);
    default: return to_json_compact(parameter);
  }
}

bool Handler::_authorized(const RequestHead& head) const {
  const std::string_view path = path_of(head.target);
  if (path == "/") {
    const std::optional<std::string> session = session_parameter(query_of(head.target));
    return session.has_value() && same_secret(*session, state_.token());
  }
  if (head.target.starts_with("/favicon")) return true;
  return same_secret(head.token_header.value_or(std::string{}), state_.token());
}

std::size_t Handler::content_length(const RequestHead& head) const {
  if (!head.content_length) return 0;
  const Digits length = read_digits(*head.content_length, MAX_BODY_BYTES);
  if (!length.digits) throw InputError("Content-Length must be a non-negative whole number.");
  if (!length.within) throw InputError("The request body is too large.");
  return static_cast<std::size_t>(length.value);
}

// No bytes at all count as an empty object, so a request without a body looks like one that leaves
// out every member.
Json Handler::_body(std::string_view bytes) const {
  if (bytes.empty()) return Json::make_object();
  return parse_json(bytes);
}

Response Handler::answer_get(const RequestHead& head) {
  return guarded([&] {
    const std::string_view path = path_of(head.target);
    if (path == "/") return page();
    if (path == "/api/sample") return sample();
    if (path.starts_with("/api/export/")) return export_download(state_, path);
    if (is_history_path(path)) return history_get(state_, head.target);
    if (is_alarm_path(path)) return alarm_get(state_, head.target);
    if (is_live_path(path)) return live_get(state_, head.target);
    return not_found();
  });
}

Response Handler::answer_post(const RequestHead& head, std::unique_ptr<char[]> bytes, std::size_t size) {
  return guarded([&] {
    // The body is read before the path is looked at, so a bad body fails
    // even on a path that no route serves.
    const std::string_view path = path_of(head.target);
    const bool analysis = path == "/api/analyze";
    std::optional<std::string_view> csv_text;
    const Json body = size == 0 ? Json::make_object()
                                : parse_json_in_place(std::span<char>(bytes.get(), size), analysis ? "csv" : "", csv_text);
    if (analysis) return analyze(body, csv_text, bytes);
    if (path == "/api/sensitivity") return sensitivity(body);
    if (path == "/api/inspect") {
      if (const Json* id = member(body, "upload"); id != nullptr) {
        // Of several files of one well, the first tells their shape.
        if (id->is_array() && id->array.empty()) throw InputError("Upload ID was not found.");
        const UploadedText uploaded(state_.uploads(), id->is_array() ? id->array.front() : *id);
        return inspect_route(state_, body, uploaded.text());
      }
      return inspect_route(state_, body);
    }
    if (path == "/api/assets/delete") return delete_asset_route(state_, body);
    if (path == "/api/project") return open_project(body);
    if (is_alarm_path(path)) return alarm_post(state_, path, body);
    if (is_live_path(path)) return live_post(state_, path, body);
    return not_found();
  });
}

Response Handler::answer_upload(const RequestHead& head, const BodyStreamer& stream) {
  return guarded([&] {
    std::uint64_t length = 0;
    if (head.content_length) {
      const std::string_view text = *head.content_length;
      const Digits number = read_digits(text, std::numeric_limits<std::uint64_t>::max());
      // Twenty digits or more, leading zeros or not, are no length at all
      // here rather than one above the upload limit: the refusal the client
      // has always had. Nineteen digits always fit.
      if (!number.digits || text.size() > 19) throw InputError("Content-Length must be a non-negative whole number.");
      length = number.value;
    }
    const std::string id = state_.uploads().receive(length, max_upload_bytes(), stream);
    return json_answer("{\"upload\": " + json_quote(id) + ", \"bytes\": " + std::to_string(length) + "}");
  });
}

// Asset and limits come from one snapshot, so the page does not mix values from two states of the
// session.
Response Handler::page() {
  const SessionSnapshot session = state_.snapshot();
  Response answer;
  answer.content_type = "text/html; charset=utf-8";
  answer.body = render_page(page_template(), state_.token(), session.asset, session.limits);
  return answer;
}

Response Handler::analyze(const Json& body, std::optional<std::string_view> csv_text,
                          std::unique_ptr<char[]>& csv_storage) {
  // Both members are judged before the state is touched, so an unknown
  // upload or a bad width changes nothing.
  std::optional<int> width;
  if (const Json* view = member(body, "view"); view != nullptr && !view->is_null()) width = view_width(*view);
  std::unique_ptr<UploadedText> uploaded;
  // Several files of one well arrive as an array of upload IDs.
  std::vector<std::unique_ptr<UploadedText>> several;
  std::vector<std::string_view> files;
  if (const Json* id = body.find("upload"); id != nullptr && id->is_array()) {
    if (id->array.empty()) throw InputError("Upload ID was not found.");
    for (const Json& item : id->array) {
      several.push_back(std::make_unique<UploadedText>(state_.uploads(), item));
      files.push_back(several.back()->text());
    }
  } else if (id != nullptr) {
    uploaded = std::make_unique<UploadedText>(state_.uploads(), *id);
    csv_text = uploaded->text();
  }
  return json_answer(state_.analyze_and_answer(body, csv_text, {}, [&csv_storage, &uploaded, &several] {
    csv_storage.reset();
    uploaded.reset();
    several.clear();
  }, width, files));
}

Response Handler::sensitivity(const Json& body) {
  // The members are read only once a result exists, so that "Run an analysis
  // first." comes before any complaint about the request.
  const std::vector<SensitivityOutcome> outcomes = state_.sensitivity([&body] {
    const long long steps = sensitivity_steps(member(body, "steps"));
    if (steps < SENSITIVITY_STEPS_MIN || steps > SENSITIVITY_STEPS_MAX)
      throw InputError("Sensitivity steps must be between " + std::to_string(SENSITIVITY_STEPS_MIN) + " and " +
                       std::to_string(SENSITIVITY_STEPS_MAX) + ".");
    const double lo = sensitivity_bound(member(body, "min"), SENSITIVITY_FROM);
    const double hi = sensitivity_bound(member(body, "max"), SENSITIVITY_TO);
    SensitivityRequest request;
    request.multipliers = sensitivity_multipliers(steps, lo, hi);
    const Json* parameter = member(body, "parameter");
    if (parameter == nullptr) throw InputError("Choose the telemetry parameter to vary.");
    request.parameter = sensitivity_parameter_name(*parameter);
    return request;
  });
  Json rows = Json::make_array();
  for (const SensitivityOutcome& outcome : outcomes) rows.push(to_json(outcome));
  return json_answer(to_json_compact(rows));
}

Handler make_handler(AppState& state) { return Handler(state); }

}  // namespace rvlt
