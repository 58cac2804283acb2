// web_app/live_routes.h
//
// Watched wells through the API (web_app/live_watch.h watches them):
//   GET  /api/live/wells                    {"wells": [...]}: every stored well, by id
//   GET  /api/live/wells/{id}               one well
//   GET  /api/live/wells/{id}/history?from=&to=&width=
//                                           its stored rows from T1 to T2 (both optional),
//                                           with `width` only the M4 view's rows (result_view.h)
//   GET  /api/live/wells/{id}/view?analysis=&from=&to=&width=
//                                           {"result", "view"}: the M4 view of the rows from T1
//                                           to T2 of the session's result while it is the well's
//                                           unstored analysis whose generated_at is `analysis`
//                                           (a 404 once anything else is current)
//   POST /api/live/wells                    a new well, as a watch configuration's well:
//                                           {"id", "asset", "baseline", "sources": [...]}
//   POST /api/live/wells/{id}/pause         its sources are not polled until resumed
//   POST /api/live/wells/{id}/resume
//   POST /api/live/wells/{id}/remove        {"delete_readings": true} deletes its stored
//                                           readings too; without it they are kept
//   POST /api/live/wells/{id}/analyze       {"asset", "thresholds", "view", "follow"}: an
//                                           analysis of the stored history, answered as
//                                           /api/analyze answers, with `live` and
//                                           `extra_series` members after the others, and stored
//                                           as an assessment; with "follow": true (a followed
//                                           well's refresh) the same answer, its `view` without
//                                           `assessment`, and nothing added to the assessments
//                                           or the asset's records (its alarm episodes are
//                                           recorded all the same)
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
