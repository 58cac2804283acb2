// web_app/import_route.h
//
// POST "/api/inspect": how a telemetry CSV would be read by import (dialect,
// devices, time column and format, a suggested channel and unit per column,
// and the suggested import object). Needs no state, so it takes no lock;
// safe from any number of request threads.
#pragma once

#include "core/json.h"
#include "web_app/response.h"

namespace rvlt {

// Body {"csv": text}. Throws ValueError for a body that is not an object, a
// missing or non-text `csv`, and the inspection's own failures; the caller
// answers them with 400.
Response inspect_route(const Json& body);

}  // namespace rvlt
