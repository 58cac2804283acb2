#include "web_app/import_route.h"

#include "core/errors.h"
#include "core/telemetry_import.h"

namespace rvlt {

Response inspect_route(const Json& body) {
  if (!body.is_object()) throw ValueError("The request body must be a JSON object.");
  const Json* csv = body.find("csv");
  if (csv == nullptr || !csv->is_string() || csv->text.empty())
    throw ValueError("Select a telemetry CSV to inspect.");
  Response answer;
  answer.content_type = "application/json; charset=utf-8";
  answer.body = to_json_compact(inspect_csv(csv->text));
  return answer;
}

}  // namespace rvlt
