// web_app/alarm_routes.h
//
// Alarm episodes through the API (storage/alarm_store.h keeps them):
//   GET  /api/alarms?asset=&state=&from=&to=&limit=
//                                     {"alarms": [...], "kpis": {...}}: open
//                                     episodes first, then the ended ones, and
//                                     the alarm-system figures of the period
//                                     (core/analysis/alarm_kpis.h)
//   GET  /api/alarms/count?asset=&state=&from=&to=
//                                     {"count": N}: how many episodes of the
//                                     period are in the states named (one or
//                                     more, comma-separated; any when none)
//   GET  /api/alarms/export/csv?…     the same list as a CSV download
//   GET  /api/alarms/export/pdf?…     the figures and the list as PDF pages
//   GET  /api/alarms/{id}             one episode
//   POST /api/alarms/{id}/acknowledge {"note": optional text}
//   POST /api/alarms/{id}/shelve      {"until": time or "hours": number, "note": text}
//   POST /api/alarms/{id}/unshelve
// `from` and `to` are times in any form the telemetry reader accepts and
// compare with the episodes' own times. An unknown id is a 404 answer with
// its message; a bad id, time, state or body is refused (400) with its
// message before anything is changed. The library is read and written
// through its own connections, so these routes do not take the state's lock.
#pragma once

#include <string_view>

#include "core/io/json.h"
#include "web_app/app_state.h"
#include "web_app/response.h"

namespace rvlt {

bool is_alarm_path(std::string_view path);

// `target` is the whole request target, query included.
Response alarm_get(AppState& state, std::string_view target);

Response alarm_post(AppState& state, std::string_view path, const Json& body);

}  // namespace rvlt
