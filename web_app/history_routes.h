// web_app/history_routes.h
//
// The library's history and the project file through the API:
//   GET  /api/assets                         every asset with its latest assessment, its
//                                            leading mode, days to critical and risk trend
//   GET  /api/assessments?asset=&limit=      stored assessment rows, newest first
//   GET  /api/assessments/{id}               one row with its stored result text, verbatim
//   GET  /api/assessments/{id}?width=W[&from=T1][&to=T2]
//                                            the same with the result's M4 view (result_view.h)
//                                            of the rows from T1 to T2, and a `view` member
//   GET  /api/assessments/{id}/export/{kind} a stored result as pdf, word or csv
//   GET  /api/project                        the working set as a project file download
//   POST /api/assets/delete                  an asset and its assessments, one transaction
// (POST /api/project is Handler::open_project, which answers as the analysis
// route does.) Each takes the state's lock itself, once, and releases it
// before answering; the slow part of a stored export runs without it. Safe
// from any number of request threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/io/json.h"
#include "web_app/app_state.h"
#include "web_app/response.h"

namespace rvlt {

// Paths that history_get serves (or answers 404 for).
bool is_history_path(std::string_view path);

// The GET routes above; `target` is the whole request target, query included.
// A failure throws with its message (400); an unknown id or name is a 404
// answer carrying the message.
Response history_get(AppState& state, std::string_view target);

Response delete_asset_route(AppState& state, const Json& body);

// A route's id text as an assessment id: decimal digits only, within int64.
// Throws InputError naming the text otherwise.
std::int64_t assessment_id_of(std::string_view text);

// The `limit` query value: absent gives 100; otherwise a whole number from 1
// to 10000, or InputError.
std::int64_t listing_limit(const std::optional<std::string>& text);

// The first value of `name` in an x-www-form-urlencoded query, decoded.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

}  // namespace rvlt
