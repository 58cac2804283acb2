// web_app/live_routes.h
//
// Watched wells through the API (web_app/live_watch.h watches them):
//   GET  /api/live/wells                    {"wells": [...]}: every stored well, by id
//   GET  /api/live/wells/{id}               one well
//   GET  /api/live/wells/{id}/history?from=&to=&width=
//                                           its stored rows from T1 to T2 (both optional),
//                                           with `width` only the M4 view's rows (result_view.h)
//   POST /api/live/wells                    a new well, as a watch configuration's well:
//                                           {"id", "asset", "baseline", "sources": [...]}
//   POST /api/live/wells/{id}/pause         its sources are not polled until resumed
//   POST /api/live/wells/{id}/resume
//   POST /api/live/wells/{id}/remove        {"delete_readings": true} deletes its stored
//                                           readings too; without it they are kept
//   POST /api/live/wells/{id}/analyze       {"asset", "thresholds", "view"}: an analysis of
//                                           the stored history, answered as /api/analyze
//                                           answers, with a `live` member after the others
// A well's answer is the watcher's status of it (live/watcher.h's
// well_status_json: sources, last reading and lag, rows of the UTC day and in
// all, newest errors), each source with its settings without any password
// (only `password_set`), then `watched`, `state`, its asset's last `status`,
// `open_alarms` and the pinned `baseline`. While another program (a watch
// command) watches the library, a watched well's `state` is "elsewhere"
// when that program watches it and "waiting" when it does not, and the
// listing ends with `watched_elsewhere`: {"process", "wells"}, that
// program's process id and the wells it watches. `{id}` is form-decoded. An
// unknown id is a 404 answer with its message; a bad id, time, width or body
// is refused (400) with its message before anything is changed.
#pragma once

#include <string_view>

#include "core/io/json.h"
#include "web_app/app_state.h"
#include "web_app/response.h"

namespace rvlt {

bool is_live_path(std::string_view path);

// `target` is the whole request target, query included.
Response live_get(AppState& state, std::string_view target);

Response live_post(AppState& state, std::string_view path, const Json& body);

}  // namespace rvlt
