// What the history and project routes read from outside, apart from the
// transport (the http_request target drives the routes themselves): the id,
// limit and query texts of a request target, an uploaded project file, and a
// stored result text read back into the record. The first byte picks which.
#include <cstdlib>
#include <string>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/project_file.h"
#include "core/io/records_json.h"
#include "fuzz/fuzz_common.h"
#include "web_app/history_routes.h"

using rvlt::fuzz::require;

namespace {

// An id is refused, or it is the number its digits spell.
void route_values(std::string_view text) {
  try {
    const std::int64_t id = rvlt::assessment_id_of(text);
    require(id >= 0, "an accepted id is not negative");
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
    require(std::to_string(id) == digits, "an accepted id is the number its digits spell");
  } catch (const rvlt::InputError&) {
  }
  try {
    const std::int64_t limit = rvlt::listing_limit(std::string(text));
    require(limit >= 1 && limit <= 10000, "an accepted limit lies within 1 to 10000");
  } catch (const rvlt::InputError&) {
  }
  for (const char* name : {"asset", "limit"}) {
    const auto value = rvlt::query_parameter(text, name);
    require(!value || value->size() <= text.size(), "a decoded value is never longer than the query");
  }
}

// A project either fails with one of the loader's errors or, once accepted,
// is written and read back to the same text.
void project(std::string_view text) {
  rvlt::ProjectContents contents;
  try {
    contents = rvlt::project_from_json(rvlt::parse_json(text));
    if (contents.history) rvlt::check_project_history(*contents.history);
  } catch (const rvlt::InputError&) {
    return;
  } catch (const rvlt::ConstructionError&) {
    return;
  }
  const std::string written = rvlt::project_text(contents.asset, contents.limits, contents.history);
  const rvlt::ProjectContents again = rvlt::project_from_json(rvlt::parse_json(written));
  if (again.history) rvlt::check_project_history(*again.history);
  require(rvlt::project_text(again.asset, again.limits, again.history) == written,
          "a written project reads back to the same text");
}

// A stored result either fails construction or reads back to a record whose
// text form is a fixed point.
void stored_result(std::string_view text) {
  rvlt::Json object;
  try {
    object = rvlt::parse_json(text);
  } catch (const rvlt::InputError&) {
    return;
  }
  rvlt::AnalysisResult result;
  try {
    result = rvlt::result_from_dict(object);
  } catch (const rvlt::ConstructionError&) {
    return;
  }
  const std::string written = rvlt::to_json_compact(rvlt::to_dict(result));
  require(rvlt::to_json_compact(rvlt::to_dict(rvlt::result_from_dict(rvlt::parse_json(written)))) == written,
          "a result read from its own text writes the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rvlt::fuzz::Bytes bytes(data, size);
  const std::uint8_t mode = bytes.byte();
  const std::string_view rest = bytes.rest();
  switch (mode % 3) {
    case 0: route_values(rest); break;
    case 1: project(rest); break;
    default: stored_result(rest); break;
  }
  return 0;
}
