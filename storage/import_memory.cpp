/*
 * Keeps one JSON import object per asset name and header key in SQLite. Writes and look-ups both
 * start from connect, which creates the table, so a look-up in a new database finds no row instead
 * of failing.
 */
#include "storage/import_memory.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace rvlt {

namespace {

// A statement waits up to about five seconds for another connection's lock, then throws.
constexpr int BUSY_TIMEOUT_MS = 5000;

SQLite::Database connect(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
  db.exec(
      "CREATE TABLE IF NOT EXISTS import_mappings ("
      "asset_name TEXT NOT NULL, header_key TEXT NOT NULL, import_json TEXT NOT NULL, "
      "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (asset_name, header_key))");
  return db;
}

}  // namespace

void remember_import(const std::string& db_path, const std::string& asset_name, const std::string& header_key,
                     const Json& import) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  // Storing the same pair twice leaves one row with the later JSON; updated_at is set explicitly
  // because a column default applies only to inserts.
  SQLite::Statement upsert(db,
                           "INSERT INTO import_mappings (asset_name, header_key, import_json) VALUES (?, ?, ?) "
                           "ON CONFLICT (asset_name, header_key) DO UPDATE SET import_json = excluded.import_json, "
                           "updated_at = CURRENT_TIMESTAMP");
  upsert.bind(1, asset_name);
  upsert.bind(2, header_key);
  upsert.bind(3, to_json_compact(import));
  upsert.exec();
  transaction.commit();
}

ImportMemory::ImportMemory(const std::string& db_path)
    : db_(std::make_unique<SQLite::Database>(connect(db_path))) {}

// Defined here because unique_ptr needs the complete SQLite::Database to delete it, and the header
// only forward-declares that.
ImportMemory::~ImportMemory() = default;

std::optional<Json> ImportMemory::remembered(const std::string& asset_name, const std::string& header_key) {
  SQLite::Statement query(*db_, "SELECT import_json FROM import_mappings WHERE asset_name = ? AND header_key = ?");
  query.bind(1, asset_name);
  query.bind(2, header_key);
  // The primary key allows one match at most, so one step suffices.
  if (!query.executeStep()) return std::nullopt;
  return parse_json(query.getColumn("import_json").getString());
}

std::optional<Json> remembered_import(const std::string& db_path, const std::string& asset_name,
                                      const std::string& header_key) {
  return ImportMemory(db_path).remembered(asset_name, header_key);
}

}  // namespace rvlt
