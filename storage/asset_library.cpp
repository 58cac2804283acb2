#include "storage/asset_library.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/model/errors.h"
#include "core/io/records_json.h"
#include "core/runtime/platform.h"

namespace rvlt {

namespace {

namespace fs = std::filesystem;

// How long a statement waits for a lock held by another connection (another
// request thread, or a second process on the same file) before it fails.
constexpr int BUSY_TIMEOUT_MS = 5000;

const char* const CREATE_ASSETS =
    "CREATE TABLE IF NOT EXISTS assets ("
    "asset_name TEXT PRIMARY KEY, "
    "asset_json TEXT NOT NULL, "
    "thresholds_json TEXT NOT NULL, "
    "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

const char* const CREATE_ASSESSMENTS =
    "CREATE TABLE IF NOT EXISTS assessments ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "asset_name TEXT NOT NULL, "
    "generated_at TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "risk REAL NOT NULL, "
    "result_json TEXT NOT NULL)";

// Beside the two tables, never part of them. Every row carries its whole
// result text, so a listing that reads the table touches one page or more per
// row; these indexes hold the listed columns themselves, which makes a
// listing of one asset, or of all of them newest first, a walk of a small
// index that never opens a result.
const char* const CREATE_ASSESSMENT_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS assessments_by_asset ON assessments (asset_name, id, generated_at, status, risk)",
    "CREATE INDEX IF NOT EXISTS assessments_listing ON assessments (id, asset_name, generated_at, status, risk)",
};

// Beside the two tables: the leading mode and days to critical of each
// assessment, which a fleet listing shows for every asset without opening
// its result text. Filled with each stored assessment, and once from the
// stored texts when the table is first made.
const char* const CREATE_OUTLOOK =
    "CREATE TABLE IF NOT EXISTS assessment_outlook ("
    "assessment_id INTEGER PRIMARY KEY, "
    "asset_name TEXT NOT NULL, "
    "leading_mode TEXT NOT NULL, "
    "days_to_critical REAL)";

// The connection of one operation; closed when it goes out of scope, on every path.
SQLite::Database _connect(const std::string& path) {
  return SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
}

void _insert_outlook(SQLite::Database& db, std::int64_t id, const std::string& asset_name,
                     const std::string& leading_mode, std::optional<double> days_to_critical) {
  SQLite::Statement insert(db,
                           "INSERT OR REPLACE INTO assessment_outlook (assessment_id, asset_name, leading_mode, "
                           "days_to_critical) VALUES (?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, asset_name);
  insert.bind(3, leading_mode);
  if (days_to_critical && std::isfinite(*days_to_critical)) {
    insert.bind(4, *days_to_critical);
  } else {
    insert.bind(4);
  }
  insert.exec();
}

// The stored results' own leading mode (the first ranked) and forecast. A
// text that cannot be read leaves its row out rather than failing the open.
void _backfill_outlook(SQLite::Database& db) {
  SQLite::Statement query(db, "SELECT id, asset_name, result_json FROM assessments ORDER BY id");
  while (query.executeStep()) {
    try {
      const Json result = parse_json(query.getColumn(2).getString());
      std::string mode;
      if (const Json* modes = result.find("failure_modes"); modes && modes->is_array() && !modes->array.empty())
        if (const Json* name = modes->array.front().find("mode"); name && name->is_string()) mode = name->text;
      std::optional<double> days;
      if (const Json* forecast = result.find("forecast"); forecast && forecast->is_object())
        if (const Json* value = forecast->find("predicted_days_to_critical"); value && value->is_number())
          days = value->as_double();
      _insert_outlook(db, query.getColumn(0).getInt64(), query.getColumn(1).getString(), mode, days);
    } catch (const std::exception&) {
    }
  }
}

void _initialize(const std::string& path) {
  SQLite::Database db = _connect(path);
  SQLite::Transaction transaction(db);
  db.exec(CREATE_ASSETS);
  db.exec(CREATE_ASSESSMENTS);
  for (const char* index : CREATE_ASSESSMENT_INDEXES) db.exec(index);
  if (!db.tableExists("assessment_outlook")) {
    db.exec(CREATE_OUTLOOK);
    _backfill_outlook(db);
  }
  transaction.commit();
}

AssessmentRow read_row(SQLite::Statement& query) {
  AssessmentRow row;
  row.id = query.getColumn("id").getInt64();
  row.asset_name = query.getColumn("asset_name").getString();
  row.generated_at = query.getColumn("generated_at").getString();
  row.status = query.getColumn("status").getString();
  row.risk = query.getColumn("risk").getDouble();
  return row;
}

std::string resolve_path(std::string path) {
  if (path.empty()) return default_db_path();
  const fs::path parent = platform::text_path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  return path;
}

}  // namespace

std::string default_db_path() {
  fs::path directory;
  if (const auto data_dir = platform::environment_path("RVLT_ESP_DATA_DIR"); data_dir && !data_dir->empty()) {
    directory = *data_dir;
  } else {
    // An empty LOCALAPPDATA still counts as set: the base is then the working directory.
    const auto local = platform::environment_path("LOCALAPPDATA");
    const fs::path base = local ? *local : platform::home_directory();
    directory = base / "Ravolith" / "Welvantis";
  }
  if (!directory.empty()) fs::create_directories(directory);
  return platform::path_text(directory / "assets.db");
}

AssetLibrary::AssetLibrary(std::string path) : path(resolve_path(std::move(path))) { _initialize(this->path); }

void AssetLibrary::save_asset(const AssetConfig& asset, const Thresholds& limits) const {
  SQLite::Database db = _connect(path);
  SQLite::Transaction transaction(db);
  SQLite::Statement upsert(db,
                           "INSERT INTO assets (asset_name, asset_json, thresholds_json, updated_at) "
                           "VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
                           "ON CONFLICT(asset_name) DO UPDATE SET "
                           "asset_json = excluded.asset_json, "
                           "thresholds_json = excluded.thresholds_json, "
                           "updated_at = CURRENT_TIMESTAMP");
  upsert.bind(1, asset.asset_name);
  upsert.bind(2, to_json_compact(to_json(asset)));
  upsert.bind(3, to_json_compact(to_json(limits)));
  upsert.exec();
  transaction.commit();
}

std::pair<AssetConfig, Thresholds> AssetLibrary::load_asset(const std::string& asset_name) const {
  SQLite::Database db = _connect(path);
  SQLite::Statement query(db, "SELECT asset_json, thresholds_json FROM assets WHERE asset_name = ?");
  query.bind(1, asset_name);
  if (!query.executeStep()) throw NotFoundError(asset_name);
  const std::string asset_json = query.getColumn("asset_json").getString();
  const std::string thresholds_json = query.getColumn("thresholds_json").getString();
  return {asset_from_json(parse_json(asset_json)), thresholds_from_json(parse_json(thresholds_json))};
}

std::vector<std::string> AssetLibrary::list_assets() const {
  SQLite::Database db = _connect(path);
  SQLite::Statement query(db, "SELECT asset_name FROM assets ORDER BY asset_name ASC");
  std::vector<std::string> names;
  while (query.executeStep()) names.push_back(query.getColumn("asset_name").getString());
  return names;
}

void AssetLibrary::delete_asset(const std::string& asset_name) const { delete_asset_counted(asset_name); }

std::int64_t AssetLibrary::save_assessment(const AnalysisResult& result) const {
  return save_assessment(result, to_json_compact(to_dict(result)));
}

std::int64_t AssetLibrary::save_assessment(const AnalysisResult& result, std::string_view result_json) const {
  SQLite::Database db = _connect(path);
  SQLite::Transaction transaction(db);
  // A long history's text runs to hundreds of megabytes. SQLiteCpp binds a
  // text without a copy only from a whole std::string, so this one statement
  // is driven through SQLite's own interface, where SQLITE_STATIC lets SQLite
  // read the text where it lies for the life of the statement.
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db.getHandle(),
                                          "INSERT INTO assessments (asset_name, generated_at, status, risk, "
                                          "result_json) VALUES (?, ?, ?, ?, ?)",
                                          -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(raw, sqlite3_finalize);
  if (prepared != SQLITE_OK) throw SQLite::Exception(db.getHandle(), prepared);
  const auto bind_text = [&](int index, std::string_view text) {
    // (A null pointer would bind NULL, not the empty text.)
    const int bound = sqlite3_bind_text64(raw, index, text.data() != nullptr ? text.data() : "",
                                          static_cast<sqlite3_uint64>(text.size()), SQLITE_STATIC, SQLITE_UTF8);
    if (bound != SQLITE_OK) throw SQLite::Exception(db.getHandle(), bound);
  };
  bind_text(1, result.asset_name);
  bind_text(2, result.generated_at);
  bind_text(3, result.status);
  if (const int bound = sqlite3_bind_double(raw, 4, result.latest_risk); bound != SQLITE_OK)
    throw SQLite::Exception(db.getHandle(), bound);
  bind_text(5, result_json);
  if (const int stepped = sqlite3_step(raw); stepped != SQLITE_DONE) throw SQLite::Exception(db.getHandle(), stepped);
  const std::int64_t id = db.getLastInsertRowid();
  _insert_outlook(db, id, result.asset_name, result.failure_modes.empty() ? "" : result.failure_modes.front().mode,
                  result.forecast.predicted_days_to_critical);
  transaction.commit();
  return id;
}

std::vector<AssessmentRow> AssetLibrary::list_assessments(const std::optional<std::string>& asset_name,
                                                          std::int64_t limit) const {
  SQLite::Database db = _connect(path);
  const bool by_name = asset_name.has_value() && !asset_name->empty();
  SQLite::Statement query(db, by_name ? "SELECT id, asset_name, generated_at, status, risk FROM assessments "
                                        "WHERE asset_name = ? ORDER BY id DESC LIMIT ?"
                                      : "SELECT id, asset_name, generated_at, status, risk FROM assessments "
                                        "ORDER BY id DESC LIMIT ?");
  int index = 1;
  if (by_name) query.bind(index++, *asset_name);
  // SQLite reads a negative LIMIT as no limit at all.
  query.bind(index, limit);
  std::vector<AssessmentRow> rows;
  while (query.executeStep()) {
    rows.push_back(read_row(query));
  }
  return rows;
}

Json AssetLibrary::load_assessment(std::int64_t assessment_id) const {
  SQLite::Database db = _connect(path);
  SQLite::Statement query(db, "SELECT result_json FROM assessments WHERE id = ?");
  query.bind(1, assessment_id);
  if (!query.executeStep()) throw NotFoundError(std::to_string(assessment_id));
  return parse_json(query.getColumn("result_json").getString());
}

std::map<std::string, AssetFigures> AssetLibrary::asset_figures() const {
  SQLite::Database db = _connect(path);
  std::map<std::string, AssetFigures> figures;
  SQLite::Statement statuses(db,
                             "SELECT a.asset_name, l.status FROM assets a JOIN assessments l ON l.id = "
                             "(SELECT MAX(m.id) FROM assessments m WHERE m.asset_name = a.asset_name)");
  while (statuses.executeStep()) figures[statuses.getColumn(0).getString()].status = statuses.getColumn(1).getString();
  // The alarm store's table exists once an episode was kept.
  if (db.tableExists("alarm_episodes")) {
    SQLite::Statement open(db,
                           "SELECT asset_name, count(*) FROM alarm_episodes WHERE ended IS NULL GROUP BY asset_name");
    while (open.executeStep()) figures[open.getColumn(0).getString()].open_alarms = open.getColumn(1).getInt64();
  }
  return figures;
}

std::vector<AssetSummary> AssetLibrary::list_asset_summaries() const {
  SQLite::Database db = _connect(path);
  // Both sub-selects are walks of the (asset_name, id) index.
  SQLite::Statement query(db,
                          "SELECT a.asset_name AS name, a.updated_at AS updated_at, a.asset_json AS asset_json, "
                          "(SELECT COUNT(*) FROM assessments c WHERE c.asset_name = a.asset_name) AS n, "
                          "l.id AS last_id, l.status AS status, l.risk AS risk, l.generated_at AS generated_at, "
                          "o.leading_mode AS leading_mode, o.days_to_critical AS days_to_critical "
                          "FROM assets a LEFT JOIN assessments l ON l.id = "
                          "(SELECT MAX(m.id) FROM assessments m WHERE m.asset_name = a.asset_name) "
                          "LEFT JOIN assessment_outlook o ON o.assessment_id = l.id "
                          "ORDER BY a.updated_at DESC, l.id IS NULL, l.id DESC, a.asset_name ASC");
  std::vector<AssetSummary> assets;
  while (query.executeStep()) {
    AssetSummary summary;
    summary.name = query.getColumn("name").getString();
    summary.updated_at = query.getColumn("updated_at").getString();
    summary.assessments = query.getColumn("n").getInt64();
    summary.asset_json = query.getColumn("asset_json").getString();
    if (!query.getColumn("last_id").isNull()) {
      summary.last_status = query.getColumn("status").getString();
      summary.last_risk = query.getColumn("risk").getDouble();
      summary.last_generated_at = query.getColumn("generated_at").getString();
      if (!query.getColumn("leading_mode").isNull())
        summary.last_leading_mode = query.getColumn("leading_mode").getString();
      if (!query.getColumn("days_to_critical").isNull())
        summary.last_days_to_critical = query.getColumn("days_to_critical").getDouble();
    }
    assets.push_back(std::move(summary));
  }
  // A walk of the (asset_name, id) index per asset, newest first.
  SQLite::Statement trend(db, "SELECT risk FROM assessments WHERE asset_name = ? ORDER BY id DESC LIMIT ?");
  for (AssetSummary& summary : assets) {
    if (summary.assessments == 0) continue;
    trend.bind(1, summary.name);
    trend.bind(2, static_cast<std::int64_t>(RISK_TREND_POINTS));
    while (trend.executeStep()) summary.risk_trend.push_back(trend.getColumn(0).getDouble());
    trend.reset();
    std::reverse(summary.risk_trend.begin(), summary.risk_trend.end());
  }
  return assets;
}

StoredAssessment AssetLibrary::load_stored_assessment(std::int64_t assessment_id) const {
  SQLite::Database db = _connect(path);
  SQLite::Statement query(db,
                          "SELECT id, asset_name, generated_at, status, risk, result_json FROM assessments "
                          "WHERE id = ?");
  query.bind(1, assessment_id);
  if (!query.executeStep()) throw NotFoundError(std::to_string(assessment_id));
  StoredAssessment stored;
  stored.row = read_row(query);
  stored.result_json = query.getColumn("result_json").getString();
  return stored;
}

std::optional<std::int64_t> AssetLibrary::delete_asset_counted(const std::string& asset_name) const {
  SQLite::Database db = _connect(path);
  SQLite::Transaction transaction(db);
  SQLite::Statement assessments(db, "DELETE FROM assessments WHERE asset_name = ?");
  assessments.bind(1, asset_name);
  const std::int64_t removed = assessments.exec();
  SQLite::Statement asset(db, "DELETE FROM assets WHERE asset_name = ?");
  asset.bind(1, asset_name);
  const int asset_rows = asset.exec();
  // The import objects remembered for the asset and its alarm episodes go
  // with it; otherwise a new asset of the same name would be offered the old
  // one's mapping and inherit its alarms.
  SQLite::Statement outlook(db, "DELETE FROM assessment_outlook WHERE asset_name = ?");
  outlook.bind(1, asset_name);
  outlook.exec();
  // The tables beside the library's own exist only once something was kept in them.
  for (const char* table : {"import_mappings", "alarm_episodes"}) {
    if (!db.tableExists(table)) continue;
    SQLite::Statement kept(db, std::string("DELETE FROM ") + table + " WHERE asset_name = ?");
    kept.bind(1, asset_name);
    kept.exec();
  }
  transaction.commit();
  if (removed == 0 && asset_rows == 0) return std::nullopt;
  return removed;
}

}  // namespace rvlt
