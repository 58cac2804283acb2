// core/io/result_writer.h
//
// Streams the JSON texts of an analysis straight from the records into one
// buffer, with exactly the bytes that to_json_compact(to_dict(result)) and the
// compact writer give for the whole analysis answer, but without building a
// JSON value tree: for a long history the tree costs more than the analysis.
// The tree path (records_json.h) stays the reference the tests compare with.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

// The compact JSON text of to_dict(result), appended to `out`.
void append_result_json(std::string& out, const AnalysisResult& result);
std::string result_json_text(const AnalysisResult& result);

// The analysis answer is {"result": <result JSON>, "preview": ..., "columns":
// ..., <extra members>...}. Its opening up to the result's text is this:
constexpr std::string_view ANSWER_OPENING = "{\"result\": ";

// The rest of the answer after the result's text: the preview rows, the
// column names (in the order given) and any further members in order, each
// written with the compact writer, then the closing brace.
void append_answer_rest(std::string& out, const std::vector<std::vector<std::string>>& preview,
                        const std::vector<std::string>& columns,
                        const std::vector<std::pair<std::string, Json>>& extra = {});

}  // namespace rvlt
