// storage/import_memory.h
//
// Import objects remembered per asset, keyed by the header rows of the file
// they read, so that the next file of the same shape is read the same way.
// They live in a table of their own, `import_mappings`, in the asset
// library's database, created when missing; the library's own tables are
// not touched. One connection per operation, or per ImportMemory; any thread
// may call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/io/json.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace rvlt {

// Look-ups through one connection, for a caller that tries several header
// keys in turn (each count of header rows of a file); one thread at a time.
class ImportMemory {
 public:
  explicit ImportMemory(const std::string& db_path);
  ~ImportMemory();
  ImportMemory(const ImportMemory&) = delete;
  ImportMemory& operator=(const ImportMemory&) = delete;

  // As remembered_import.
  std::optional<Json> remembered(const std::string& asset_name, const std::string& header_key);

 private:
  std::unique_ptr<SQLite::Database> db_;
};

// Stores (or replaces) the import object for the asset and header key.
void remember_import(const std::string& db_path, const std::string& asset_name, const std::string& header_key,
                     const Json& import);

// The import object stored for the asset and header key, if any.
std::optional<Json> remembered_import(const std::string& db_path, const std::string& asset_name,
                                      const std::string& header_key);

}  // namespace rvlt
