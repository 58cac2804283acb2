// Arbitrary bytes as a fleet manifest. Besides not crashing, the reader must
// either refuse the text with a InputError or give wells that each name a
// file and an asset, and whose cells all name a record field, so that
// building the well's records can only fail on a cell's value.
#include <string>

#include "core/model/errors.h"
#include "core/io/records_json.h"
#include "fleet/inputs.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<rvlt::fleet::WellInput> wells;
  try {
    wells = rvlt::fleet::read_manifest(text, "base");
  } catch (const rvlt::InputError&) {
    return 0;
  }
  static const rvlt::Json asset_defaults = rvlt::to_json(rvlt::AssetConfig{});
  static const rvlt::Json threshold_defaults = rvlt::to_json(rvlt::Thresholds{});
  for (const auto& well : wells) {
    require(!well.file.empty(), "every well names a file");
    for (const std::string& part : well.parts) require(!part.empty(), "every part of a well names a path");
    for (const auto& [name, cell] : well.fields) {
      require(asset_defaults.find(name) != nullptr || threshold_defaults.find(name) != nullptr,
              "every field cell names a record field");
      require(!cell.empty(), "only non-empty cells are kept");
    }
    try {
      const auto records = rvlt::fleet::well_records(well, asset_defaults, threshold_defaults);
      require(records.first.asset_name == well.asset_name, "the asset name is the manifest's");
    } catch (const rvlt::InputError&) {
    } catch (const rvlt::ConstructionError&) {
    }
  }
  return 0;
}
