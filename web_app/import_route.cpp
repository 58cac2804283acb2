#include "web_app/import_route.h"

#include <cmath>
#include <mutex>

#include "core/model/errors.h"
#include "core/io/import/telemetry_import.h"
#include "storage/import_memory.h"

namespace rvlt {

Response inspect_route(AppState& state, const Json& body, std::optional<std::string_view> uploaded) {
  if (!body.is_object()) throw InputError("The request body must be a JSON object.");
  const Json* csv = body.find("csv");
  // Of several files of one well, the first tells their shape.
  if (csv != nullptr && csv->is_array() && !csv->array.empty()) csv = &csv->array.front();
  if (!uploaded && (csv == nullptr || !csv->is_string() || csv->text.empty()))
    throw InputError("Select a telemetry CSV to inspect.");
  const std::string_view text = uploaded ? *uploaded : std::string_view(csv->text);
  if (text.empty()) throw InputError("Select a telemetry CSV to inspect.");
  const AssetConfig session_asset = state.snapshot().asset;
  // The rate the page's asset form holds tells a rate column's unit; without
  // it, the session's asset's.
  double expected_rate = session_asset.expected_bep_rate_bpd;
  if (const Json* rate = body.find("expected_bep_rate_bpd"); rate != nullptr && rate->is_number() &&
      std::isfinite(rate->as_double()) && rate->as_double() > 0.0)
    expected_rate = rate->as_double();
  Json inspection = inspect_csv(text, 2000, expected_rate);
  std::string asset_name;
  if (const Json* name = body.find("asset_name"); name != nullptr && name->is_string()) {
    asset_name = name->text;
  } else {
    asset_name = session_asset.asset_name;
  }
  // A mapping is remembered under the header rows it read; each count of
  // header rows is tried, since the user may have read the file otherwise.
  Json remembered = Json::null();
  ImportMemory memory(state.library_path());
  for (int rows = 1; rows <= 3 && remembered.is_null(); ++rows)
    if (auto found = memory.remembered(asset_name, import_header_key(text, rows)))
      if (const Json* h = found->find("header_rows"); h != nullptr && h->kind == Json::Kind::Int && h->integer == rows)
        remembered = std::move(*found);
  // The notes are an addition to the answer: they follow every member it had.
  Json notes = Json::make_array();
  if (const Json* found = inspection.find("notes")) notes = *found;
  std::erase_if(inspection.object, [](const auto& member) { return member.first == "notes"; });
  inspection.set("remembered", std::move(remembered));
  inspection.set("notes", std::move(notes));
  return json_answer(to_json_compact(inspection));
}

}  // namespace rvlt
