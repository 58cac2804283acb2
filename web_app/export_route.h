// web_app/export_route.h
//
// GET "/api/export/{kind}": the latest result as the analysis CSV, the PDF or
// the Word report. Takes the state's lock itself, from the test for a result
// until the file's bytes are read; removes every file it caused on every path.
#pragma once

#include <string_view>

#include "web_app/app_state.h"
#include "web_app/response.h"

namespace rvlt {

// Throws ValueError with the user's message on failure (the caller answers 400).
Response export_download(AppState& state, std::string_view path);

}  // namespace rvlt
