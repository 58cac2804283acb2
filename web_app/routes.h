// web_app/routes.h
//
// Request handling apart from the transport: the access gate, the body rules
// and the routes of the local API. Nothing here knows sockets, so every route
// can be exercised by calling it directly; http_server.cpp only reads the
// request head and body off the socket and writes the Response back.
//
// The routes reach the state only through AppState's methods, which take its
// lock themselves; a request takes it at most once. The gate and the sample
// route need no lock. Safe to call from any number of request threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/json.h"
#include "web_app/app_state.h"
#include "web_app/response.h"
#include "web_app/upload_store.h"

namespace rvlt {

// The route that stores a file as it arrives (upload_store.h).
inline constexpr std::string_view UPLOADS_PATH = "/api/uploads";

// A request body above this size is refused before any of it is read; the
// largest telemetry files a workbench session sees are far below it.
constexpr std::size_t MAX_BODY_BYTES = std::size_t{256} << 20;

// What the transport has read before the body: the handler decides from it
// whether the body is read at all.
struct RequestHead {
  std::string method;                          // "GET" or "POST"; the pipeline answers others itself
  std::string target;                          // as sent: path, then "?" and the query if any
  std::optional<std::string> token_header;     // X-RVLT-Token
  std::optional<std::string> content_length;   // Content-Length as sent
};

// The part of the target before its first "?", and the part after it.
std::string_view path_of(std::string_view target);
std::string_view query_of(std::string_view target);

// One name=value pair of an x-www-form-urlencoded query as it stands (not
// decoded); `value` is absent for a pair without "=".
struct QueryPair {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The pairs of a query in order, split at every "&" (empty pairs included).
std::vector<QueryPair> query_pairs(std::string_view query);

// The first `session` value of an x-www-form-urlencoded query ("+" is a blank,
// %XX escapes decoded); pairs without "=" or with an empty value are skipped.
std::optional<std::string> session_parameter(std::string_view query);

// x-www-form-urlencoded decoding of one name or value: "+" is a blank, valid
// %XX escapes become bytes, anything else stays as it is.
std::string form_decoded(std::string_view text);

// Equality of a client's text with the token in a time that does not depend on
// where they first differ; a text that is not plain ASCII never matches.
bool same_secret(std::string_view candidate, std::string_view token);

// The answer every failure of an admitted request gets: 400 with the message.
Response bad_request(std::string message);

// The one mapping from a failure to its answer: an exception keeps its own
// message (an empty one stays empty); anything else thrown gets a fixed,
// non-empty message.
Response bad_request_for(std::exception_ptr failure);

// The page with the token and the two records put in place of its
// placeholders, each replaced where it stands; "<" in the inserted JSON is
// written \u003c so no field text can end the script element.
// The page template with the program's constant tables in place of their
// placeholders (the failure modes, the risk bands, the palette, the channel
// charts and their cards, the schema note's columns, the sensitivity
// defaults); built once, on first use.
std::string_view page_template();

std::string render_page(std::string_view page, const std::string& token, const AssetConfig& asset,
                        const Thresholds& limits);

// The sensitivity request's values; each throws InputError on a bad member.
long long sensitivity_steps(const Json* steps);            // 8 when absent
double sensitivity_bound(const Json* bound, double fallback);
std::vector<double> sensitivity_multipliers(long long steps, double lo, double hi);
// The channel a sensitivity request names: a string as it is, any other
// value by a text of its own (see routes.cpp).
std::string sensitivity_parameter_name(const Json& parameter);

namespace platform {
class MappedFile;
}

// The text of an uploaded file, mapped from disk for as long as this lives;
// the file stays until then even if its upload expires. Throws InputError
// "Upload ID was not found." for an `upload` member that names no live upload.
class UploadedText {
 public:
  UploadedText(UploadStore& store, const Json& id);
  ~UploadedText();
  UploadedText(const UploadedText&) = delete;
  UploadedText& operator=(const UploadedText&) = delete;
  std::string_view text() const;

 private:
  std::shared_ptr<const UploadFile> file_;
  std::unique_ptr<platform::MappedFile> mapped_;
};

// The request handler of one server, bound to its one state.
class Handler {
 public:
  explicit Handler(AppState& state) : state_(state) {}

  // The access gate; reads only the token, so it takes no lock.
  bool _authorized(const RequestHead& head) const;

  // Content-Length as a byte count (absent means 0). Throws InputError for a
  // value that is not a non-negative decimal whole number or is above
  // MAX_BODY_BYTES.
  std::size_t content_length(const RequestHead& head) const;

  // The body as JSON: empty bytes give an empty object. Throws InputError for
  // invalid UTF-8 or JSON. A value that is not an object fails only when a
  // route reads a member of it.
  Json _body(std::string_view bytes) const;

  // Routes of an admitted request. Never throw: a failure becomes bad_request.
  Response answer_get(const RequestHead& head);
  // The POST routes on a body handed over: `bytes` holds `size` bytes followed
  // by JSON_IN_PLACE_PADDING NUL bytes. The JSON is parsed where it lies, the analysis reads its CSV
  // text there without a copy, and the bytes are freed as soon as the
  // telemetry has been read from them.
  Response answer_post(const RequestHead& head, std::unique_ptr<char[]> bytes, std::size_t size);
  // POST "/api/uploads": Content-Length is checked against the upload limit
  // before `stream` is asked for a byte, then the bytes go straight to a
  // temporary file. Answers {"upload": ID, "bytes": N}.
  Response answer_upload(const RequestHead& head, const BodyStreamer& stream);

 private:
  Response page();
  Response analyze(const Json& body, std::optional<std::string_view> csv_text, std::unique_ptr<char[]>& csv_storage);
  Response sensitivity(const Json& body);
  // POST "/api/project" (web_app/history_routes.cpp).
  Response open_project(const Json& body);

  AppState& state_;
};

Handler make_handler(AppState& state);

// The answers that are no failure: 403 "Forbidden" and 404 "Not found".
Response forbidden();
Response not_found();

// A 404 that says in the route's own words what was not there: an id or name
// that names nothing stored.
Response not_found_with(std::string message);

}  // namespace rvlt
