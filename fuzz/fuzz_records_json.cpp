// Arbitrary JSON into AssetConfig and Thresholds. Construction either fails
// with a ConstructionError (or the reader's InputError), or gives a record
// whose JSON form builds an equal record.
#include <string>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/records_json.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

namespace {

template <class Record, class Build>
void check(const rvlt::Json& object, Build build) {
  Record record;
  try {
    record = build(object);
  } catch (const rvlt::ConstructionError&) {
    return;
  }
  // NaN fields make == false, so the written texts are compared instead.
  const std::string text = rvlt::to_json_compact(rvlt::to_json(record));
  require(rvlt::to_json_compact(rvlt::to_json(build(rvlt::parse_json(text)))) == text,
          "a record built from its JSON form is equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rvlt::Json object;
  try {
    object = rvlt::parse_json(text);
  } catch (const rvlt::InputError&) {
    return 0;
  }
  check<rvlt::AssetConfig>(object, rvlt::asset_from_json);
  check<rvlt::Thresholds>(object, rvlt::thresholds_from_json);
  return 0;
}
