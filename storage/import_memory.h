// storage/import_memory.h
//
// Import objects remembered per asset, keyed by the header rows of the file
// they read, so that the next file of the same shape is read the same way.
// They live in a table of their own, `import_mappings`, in the asset
// library's database, created when missing; the library's own tables are
// not touched. One connection per operation; any thread may call.
#pragma once

#include <optional>
#include <string>

#include "core/io/json.h"

namespace rvlt {

// Stores (or replaces) the import object for the asset and header key.
void remember_import(const std::string& db_path, const std::string& asset_name, const std::string& header_key,
                     const Json& import);

// The import object stored for the asset and header key, if any.
std::optional<Json> remembered_import(const std::string& db_path, const std::string& asset_name,
                                      const std::string& header_key);

}  // namespace rvlt
