// web_app/export_route.h
//
// GET "/api/export/{kind}": the latest result as the analysis CSV ("csv"), the
// PDF report ("pdf") or the Word report ("word"), as an attachment named after
// the result's asset. Draws from a snapshot of the session, so the state's
// lock is held only while the snapshot is taken, not while the report is
// drawn; every temporary file it causes (the export and its
// "{stem}-dashboard.png") is removed on every path, failures included. Safe
// from any number of request threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web_app/app_state.h"
#include "web_app/response.h"

namespace rvlt {

// Throws InputError "Run an analysis before exporting." before any result,
// "Unknown export type." for another kind (the empty one included); an
// exporter's or the file system's failure passes through with its message.
// The caller answers any of them with 400.
Response export_download(AppState& state, std::string_view path);

// One result exported as `kind` ("pdf", "word" or "csv"), answered as
// export_download answers; the arguments must not change while it runs (a
// snapshot's never do), and it takes no lock. `coverage` holds the data-coverage sentences a report shows
// (none: no such section). Throws InputError "Unknown export type." for
// another kind.
Response export_result(const AnalysisResult& result, const AssetConfig& asset, const Thresholds& limits,
                       std::string_view kind, const std::vector<std::string>& coverage = {});

// The Content-Disposition value for a download name, always one well-formed
// header line: attachment; filename="{name}" when the name is printable ASCII
// without quote or backslash; otherwise the quoted name is an ASCII stand-in
// ("_" for each such character) followed by ; filename*=UTF-8''{the name,
// percent-encoded}.
std::string content_disposition(std::string_view filename);

}  // namespace rvlt
