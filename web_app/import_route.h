// web_app/import_route.h
//
// POST "/api/inspect": how a telemetry CSV would be read by import (dialect,
// devices, time column and format, a suggested channel and unit per column,
// and the suggested import object). Needs no state, so it takes no lock;
// safe from any number of request threads.
#pragma once

#include <optional>
#include <string_view>

#include "core/io/json.h"
#include "web_app/app_state.h"
#include "web_app/response.h"

namespace rvlt {

// Body {"csv": text, "asset_name": text (optional; the state's asset
// otherwise)}. The answer is the inspection with `remembered` after its
// members: the import object last used for this asset on a file with the same
// header rows, or null. Takes the state's lock only to read the asset name.
// Throws InputError for a body that is not an object, a missing or non-text
// `csv`, and the inspection's own failures; the caller answers them with 400.
// `uploaded`, when given, is the text of the file the body's `upload` member
// names, read in place of `csv`.
Response inspect_route(AppState& state, const Json& body, std::optional<std::string_view> uploaded = std::nullopt);

}  // namespace rvlt
