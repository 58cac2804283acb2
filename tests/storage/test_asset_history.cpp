// The library's history operations against a real SQLite file: summaries of
// the assets, one stored assessment as its exact text, deleting an asset with
// a count, and the (asset_name, id) index.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/records_json.h"
#include "storage/asset_library.h"
#include "storage/import_memory.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;

// Supplies a database path in a directory of its own but opens nothing, so a test can first write
// an older schema by hand and only then construct the library on it.
class AssetHistory : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "assets.db").string(); }

  // The day of generated_at follows from the risk: 0.7 * 9 = 6.3 is cut to 6 and gives 2026-01-06.
  // The same arguments always give the same result, so a test can call this again to get the
  // expected time.
  static AnalysisResult result_for(const std::string& name, double risk, const std::string& status) {
    AnalysisResult r;
    r.asset_name = name;
    r.generated_at = "2026-01-0" + std::to_string(static_cast<int>(risk * 9)) + "T00:00:00+00:00";
    r.status = status;
    r.latest_risk = risk;
    // NaN has no JSON number, so each stored result also takes the writer through a missing value.
    r.series.set("risk", {std::numeric_limits<double>::quiet_NaN(), risk});
    return r;
  }
  // Writes the time past the library, over a connection of its own. Saves made in quick succession
  // could share a timestamp, which would leave the expected order to chance.
  void set_updated_at(const std::string& name, const std::string& when) const {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE assets SET updated_at = ? WHERE asset_name = ?");
    update.bind(1, when);
    update.bind(2, name);
    update.exec();
  }

  testing::TempDir dir_;
};

// Opens the file read-only, SQLiteCpp's default, so it must exist already. The filter leaves out
// the indexes SQLite makes itself, such as the one behind the text primary key of assets.
std::vector<std::string> index_names(const std::string& path) {
  SQLite::Database db(path);
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY name");
  std::vector<std::string> names;
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

TEST_F(AssetHistory, IndexIsAddedToAnOlderDatabaseThatLacksItAndItsRowsStay) {
  {
    // The braces close this connection before the library opens the file.
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE assets (asset_name TEXT PRIMARY KEY, asset_json TEXT NOT NULL, "
            "thresholds_json TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    db.exec("CREATE TABLE assessments (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_name TEXT NOT NULL, "
            "generated_at TEXT NOT NULL, status TEXT NOT NULL, risk REAL NOT NULL, result_json TEXT NOT NULL)");
    db.exec("INSERT INTO assessments (asset_name, generated_at, status, risk, result_json) "
            "VALUES ('old', 't', 'NORMAL', 0.1, '{}')");
  }
  ASSERT_TRUE(index_names(db_path()).empty());
  AssetLibrary library(db_path());
  // The whole list is compared, so a further index in the schema has to be added here as well.
  EXPECT_EQ(index_names(db_path()), (std::vector<std::string>{"assessments_by_asset", "assessments_listing"}));
  EXPECT_EQ(library.list_assessments("old").size(), 1u);
  AssetLibrary again(db_path());  // opening once more leaves the one index
  EXPECT_EQ(index_names(db_path()).size(), 2u);
}

TEST_F(AssetHistory, SummariesCountAssessmentsAndCarryTheLatestNewestUpdateFirst) {
  AssetLibrary library(db_path());
  AssetConfig a, b, c;
  a.asset_name = "ESP-A";
  b.asset_name = "ESP-B";
  c.asset_name = "esp-a";  // names compare exactly
  for (const auto* asset : {&a, &b, &c}) library.save_asset(*asset, {});
  library.save_assessment(result_for("ESP-A", 0.2, "NORMAL"));
  library.save_assessment(result_for("ESP-B", 0.5, "WATCH"));
  library.save_assessment(result_for("ESP-A", 0.7, "ALERT"));
  // Set after all saves so that these times stand. ESP-A and esp-a get the same one on purpose, to
  // bring about a tie.
  set_updated_at("ESP-A", "2026-03-01 10:00:00");
  set_updated_at("ESP-B", "2026-03-02 10:00:00");
  set_updated_at("esp-a", "2026-03-01 10:00:00");

  const std::vector<AssetSummary> assets = library.list_asset_summaries();
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].name, "ESP-B");
  EXPECT_EQ(assets[0].assessments, 1);
  EXPECT_EQ(assets[1].name, "ESP-A");  // same update time as esp-a, but it has assessments
  EXPECT_EQ(assets[1].updated_at, "2026-03-01 10:00:00");
  EXPECT_EQ(assets[1].assessments, 2);
  EXPECT_EQ(assets[1].last_status, "ALERT");
  EXPECT_EQ(assets[1].last_risk, 0.7);
  EXPECT_EQ(assets[1].last_generated_at, result_for("ESP-A", 0.7, "ALERT").generated_at);
  EXPECT_EQ(assets[2].name, "esp-a");
  EXPECT_EQ(assets[2].assessments, 0);
  // An asset without assessments has empty optionals rather than zero or an empty text. The
  // negated "or" holds only if all three are empty, since an optional holding 0.0 would count as
  // true.
  EXPECT_FALSE(assets[2].last_status || assets[2].last_risk || assets[2].last_generated_at);
}

TEST_F(AssetHistory, StoredAssessmentIsTheRowAndTheTextAsWritten) {
  AssetLibrary library(db_path());
  const AnalysisResult result = result_for("ESP-A", 0.25, "NORMAL");
  const std::int64_t id = library.save_assessment(result);
  const StoredAssessment stored = library.load_stored_assessment(id);
  EXPECT_EQ(stored.row.id, id);
  EXPECT_EQ(stored.row.asset_name, "ESP-A");
  EXPECT_EQ(stored.row.status, "NORMAL");
  EXPECT_EQ(stored.row.risk, 0.25);
  // Compared as text, so storing and loading must not change the spacing, the order of the keys or
  // the form of the numbers.
  EXPECT_EQ(stored.result_json, to_json_compact(to_dict(result)));
  EXPECT_THROW(library.load_stored_assessment(id + 1), NotFoundError);
}

TEST_F(AssetHistory, DeletingCountsTheAssessmentsAndLeavesOtherAssetsAlone) {
  AssetLibrary library(db_path());
  AssetConfig a;
  a.asset_name = "ESP-A";
  library.save_asset(a, {});
  library.save_assessment(result_for("ESP-A", 0.2, "NORMAL"));
  library.save_assessment(result_for("ESP-B", 0.3, "NORMAL"));
  const std::int64_t last = library.save_assessment(result_for("ESP-A", 0.4, "NORMAL"));

  // The count tells three cases apart: a number of assessments removed, 0 for an asset that had
  // none, and nullopt when neither an asset nor an assessment of that name exists.
  EXPECT_EQ(library.delete_asset_counted("ESP-A"), 2);
  EXPECT_EQ(library.list_assets(), std::vector<std::string>{});
  EXPECT_EQ(library.list_assessments().size(), 1u);
  EXPECT_EQ(library.delete_asset_counted("ESP-A"), std::nullopt);  // nothing of that name is left
  // Names are matched with their case, so esp-b doesn't reach the assessment of ESP-B, which the
  // next call still finds.
  EXPECT_EQ(library.delete_asset_counted("esp-b"), std::nullopt);
  EXPECT_EQ(library.delete_asset_counted("ESP-B"), 1);               // assessments without an asset row
  // All three assessments are gone by now, ids 1 to 3. SQLite would start again at 1 for an
  // emptied table, but AUTOINCREMENT remembers the highest id ever given, so the new one is 4.
  EXPECT_EQ(library.save_assessment(result_for("ESP-A", 0.5, "NORMAL")), last + 1);  // ids never reused
}

TEST_F(AssetHistory, SummariesCarryTheLatestLeadingModeDaysToCriticalAndRiskTrend) {
  // Puts the named mode first and an empty one after it, so the leading mode has to be taken from
  // the front of the list. The days may be absent.
  const auto with_outlook = [](const std::string& name, double risk, const char* mode, std::optional<double> days) {
    AnalysisResult r = result_for(name, risk, "NORMAL");
    FailureModeResult first;
    first.mode = mode;
    r.failure_modes = {first, FailureModeResult{}};
    r.forecast.predicted_days_to_critical = days;
    return r;
  };
  // An older database: the two tables with results stored before the side
  // table existed, which is filled once from their texts when it is made.
  {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE assets (asset_name TEXT PRIMARY KEY, asset_json TEXT NOT NULL, "
            "thresholds_json TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    db.exec("CREATE TABLE assessments (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_name TEXT NOT NULL, "
            "generated_at TEXT NOT NULL, status TEXT NOT NULL, risk REAL NOT NULL, result_json TEXT NOT NULL)");
    SQLite::Statement insert(db,
                             "INSERT INTO assessments (asset_name, generated_at, status, risk, result_json) "
                             "VALUES (?, 't', 'NORMAL', ?, ?)");
    // The table is new, so these rows get ids 1 and 2, which the queries near the end rely on. The
    // second result has no days to critical.
    for (const auto& r : {with_outlook("OLD", 0.1, "Gas interference", 40.5), with_outlook("OLD", 0.3, "Pump wear", {})}) {
      insert.bind(1, r.asset_name);
      insert.bind(2, r.latest_risk);
      insert.bind(3, to_json_compact(to_dict(r)));
      insert.exec();
      // SQLite refuses to bind values to a statement that has run and hasn't been reset, so the
      // second round would fail without this.
      insert.reset();
    }
    // Row 3 is the latest of OLD and isn't JSON. Opening the library must get past it and still
    // fill the side table from the readable rows.
    db.exec("INSERT INTO assessments (asset_name, generated_at, status, risk, result_json) "
            "VALUES ('OLD', 't', 'NORMAL', 0.35, 'not json')");
  }
  AssetLibrary library(db_path());
  AssetConfig old_asset, new_asset;
  old_asset.asset_name = "OLD";
  new_asset.asset_name = "NEW";
  library.save_asset(old_asset, {});
  library.save_asset(new_asset, {});
  // These forty and the one after them make 41 results. The latest 30 leave out the first 11, i =
  // 0 to 10, so the trend begins with the risk of i = 11, which is 0.11.
  for (int i = 0; i < 40; ++i) library.save_assessment(with_outlook("NEW", i / 100.0, "Scale / restriction", 300 - i));
  library.save_assessment(with_outlook("NEW", 0.9, "Electrical insulation / cable", 2.25));

  std::map<std::string, AssetSummary> by_name;
  // std::move is only a cast here; the contents move in the assignment, after the map has read
  // summary.name for its key.
  for (AssetSummary& summary : library.list_asset_summaries()) by_name[summary.name] = std::move(summary);
  const AssetSummary& fresh = by_name.at("NEW");
  EXPECT_EQ(fresh.last_leading_mode, "Electrical insulation / cable");
  EXPECT_EQ(fresh.last_days_to_critical, 2.25);
  ASSERT_EQ(fresh.risk_trend.size(), RISK_TREND_POINTS);
  EXPECT_EQ(fresh.risk_trend.front(), 11 / 100.0);  // the oldest of the latest 30
  EXPECT_EQ(fresh.risk_trend.back(), 0.9);
  // The unreadable latest text leaves its row without an outlook; the one
  // before it was backfilled.
  const AssetSummary& old = by_name.at("OLD");
  // The summary describes the latest assessment only. It doesn't fall back on "Pump wear" from the
  // row before.
  EXPECT_EQ(old.last_leading_mode, std::nullopt);
  // The trend includes 0.35 although that row's text is unreadable, so it rests on the risk column
  // and not on the stored JSON.
  EXPECT_EQ(old.risk_trend, (std::vector<double>{0.1, 0.3, 0.35}));
  SQLite::Database db(db_path());
  EXPECT_EQ(db.execAndGet("SELECT leading_mode FROM assessment_outlook WHERE assessment_id = 2").getString(),
            "Pump wear");
  // Days missing from the result are stored as NULL, so they can't be mistaken for zero days left.
  EXPECT_TRUE(db.execAndGet("SELECT days_to_critical FROM assessment_outlook WHERE assessment_id = 2").isNull());
  EXPECT_EQ(db.execAndGet("SELECT days_to_critical FROM assessment_outlook WHERE assessment_id = 1").getDouble(), 40.5);

  library.delete_asset("NEW");
  // The connection opened above sees the deletion, because each query reads the state committed by
  // then. Rows of the side table must go with their asset.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assessment_outlook WHERE asset_name = 'NEW'").getInt(), 0);
}

TEST_F(AssetHistory, DeletingAnAssetForgetsItsImportMappings) {
  AssetLibrary library(db_path());
  // Before any mapping was remembered the table does not exist yet.
  library.save_asset(AssetConfig{}, {});
  // A default AssetConfig bears the name ESP-001. The answer is 0 and not nullopt, because the
  // asset row existed without assessments.
  EXPECT_EQ(library.delete_asset_counted("ESP-001"), 0);

  AssetConfig a;
  a.asset_name = "ESP-A";
  library.save_asset(a, {});
  Json plan = Json::make_object();
  plan.set("delimiter", Json::from_string(";"));
  // A mapping is kept under asset name and header text together. ESP-B shares a header with ESP-A,
  // which shows that the deletion goes by asset; it has no asset row yet, and remembering doesn't
  // need one.
  remember_import(db_path(), "ESP-A", "time;amps", plan);
  remember_import(db_path(), "ESP-A", "time;volts", plan);
  remember_import(db_path(), "ESP-B", "time;amps", plan);

  library.delete_asset("ESP-A");
  EXPECT_EQ(remembered_import(db_path(), "ESP-A", "time;amps"), std::nullopt);
  EXPECT_EQ(remembered_import(db_path(), "ESP-A", "time;volts"), std::nullopt);
  EXPECT_NE(remembered_import(db_path(), "ESP-B", "time;amps"), std::nullopt);

  // A failed deletion keeps the mappings with everything else.
  remember_import(db_path(), "ESP-B", "time;amps", plan);
  library.save_asset([] { AssetConfig b; b.asset_name = "ESP-B"; return b; }(), {});
  {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    // The trigger is stored in the file, so it also stops the library's own connection. It fires
    // for each row about to be deleted, which is why ESP-B needs a remembered mapping for the
    // deletion to fail.
    db.exec("CREATE TRIGGER refuse BEFORE DELETE ON import_mappings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(library.delete_asset_counted("ESP-B"), SQLite::Exception);
  EXPECT_NE(remembered_import(db_path(), "ESP-B", "time;amps"), std::nullopt);
  // The asset is still listed after the mapping's deletion was refused, so both belong to one
  // transaction that is rolled back as a whole.
  EXPECT_EQ(library.list_assets(), std::vector<std::string>{"ESP-B"});
}

}  // namespace
}  // namespace rvlt
