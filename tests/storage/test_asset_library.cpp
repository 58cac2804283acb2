// The asset library against a real SQLite file in a fresh temporary directory.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/io/records_json.h"
#include "core/model/errors.h"
#include "storage/asset_library.h"
#include "core/runtime/platform.h"
#include "tests/common/environment.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Sets an environment variable for one test and puts the old value back;
// nullopt unsets it.
class ScopedEnv {
 public:
  // The old value is read in the initialiser list, before the body overwrites the variable. Read
  // any later, it would be the new value, and nothing could be put back.
  ScopedEnv(const char* name, const std::optional<fs::path>& value)
      : name_(name), old_(testing::environment_value(name)) {
    testing::set_environment(name, value);
  }
  // A variable that was unset before is held as nullopt and so becomes unset again. Several of
  // these in one scope undo themselves in reverse order. The environment belongs to the whole
  // process, so two tests in parallel threads would disturb each other.
  ~ScopedEnv() { testing::set_environment(name_, old_); }

 private:
  // The pointer is kept, not the text, so the name must outlive the object. The callers pass
  // string literals or HOME_VARIABLE.
  const char* name_;
  std::optional<fs::path> old_;
};

#if defined(_WIN32)
// The home directory has a different variable on Windows than elsewhere, and a test that redirects
// it must set the one in use on its platform.
constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
constexpr const char* HOME_VARIABLE = "HOME";
#endif

// Each result carries the same generated_at, so a list in the right order cannot owe that order to
// the timestamps.
AnalysisResult result_for(const std::string& asset_name, double risk, const std::string& status = "WATCH") {
  AnalysisResult result;
  result.asset_name = asset_name;
  result.generated_at = "2026-01-01T00:00:00+00:00";
  result.status = status;
  result.latest_risk = risk;
  result.sample_count = 12;
  return result;
}

// The members are built in this order and destroyed in reverse: the folder is there before the
// library opens, and the library closes its file before the folder is removed.
class AssetLibraryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The folder "nested" does not exist yet, so opening the library has to create it.
  AssetLibrary library{(dir.path() / "nested" / "assets.db").string()};
};

TEST_F(AssetLibraryTest, CreatesParentDirectoryAndBothTablesAsDeclared) {
  ASSERT_TRUE(fs::exists(dir.path() / "nested" / "assets.db"));
  // A second connection reads the schema straight from the file. sqlite_master keeps the text of
  // each CREATE statement, and the name pattern leaves out SQLite's own tables, such as
  // sqlite_sequence, which AUTOINCREMENT brings along.
  SQLite::Database db(library.path);
  // The side table of the fleet listing (assessment_outlook) is not one of them.
  SQLite::Statement query(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "AND name <> 'assessment_outlook' ORDER BY name");
  std::vector<std::pair<std::string, std::string>> tables;
  while (query.executeStep()) tables.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
  // Must hold before tables[0] and tables[1] are read. Sorted by name, "assessments" comes before
  // "assets", since 's' precedes 't' at the sixth letter.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].first, "assessments");
  // AUTOINCREMENT is what keeps the id of a deleted assessment from being given out again.
  EXPECT_NE(tables[0].second.find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(tables[0].second.find("risk REAL NOT NULL"), std::string::npos);
  EXPECT_EQ(tables[1].first, "assets");
  EXPECT_NE(tables[1].second.find("asset_name TEXT PRIMARY KEY"), std::string::npos);
  EXPECT_NE(tables[1].second.find("updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"), std::string::npos);
}

TEST_F(AssetLibraryTest, SavingAnAssetTwiceKeepsOneRowWithTheSecondConfiguration) {
  AssetConfig first;
  first.rated_current_a = 95.0;
  Thresholds limits;
  library.save_asset(first, limits);

  // The copy keeps the asset name, which is the key, so this save meets the row of the first one.
  // The notes hold angle brackets, which must come back unchanged.
  AssetConfig second = first;
  second.rated_current_a = 120.5;
  second.notes = "re-rated after workover <b>";
  limits.high_vibration_g = 0.5;
  library.save_asset(second, limits);

  EXPECT_EQ(library.list_assets(), std::vector<std::string>{"ESP-001"});
  // Whole objects are compared, so a field lost or altered on its way through JSON shows even
  // where the test does not name it.
  const auto [asset, loaded_limits] = library.load_asset("ESP-001");
  EXPECT_EQ(asset, second);
  EXPECT_EQ(loaded_limits, limits);

  SQLite::Database db(library.path);
  SQLite::Statement query(db, "SELECT updated_at, asset_json FROM assets");
  ASSERT_TRUE(query.executeStep());
  EXPECT_EQ(query.getColumn(0).getString().size(), 19u);  // YYYY-MM-DD HH:MM:SS
  const std::string json = query.getColumn(1).getString();
  EXPECT_EQ(json.find('\n'), std::string::npos) << "stored JSON is compact";
  // Compact means a single line, yet with a space after the colon. A change in that spacing would
  // fail here.
  EXPECT_NE(json.find("\"rated_current_a\": 120.5"), std::string::npos) << json;
}

TEST_F(AssetLibraryTest, NamesCompareExactly) {
  library.save_asset(AssetConfig{}, Thresholds{});
  AssetConfig lower;
  // Differs from the default name ESP-001 in letter case alone.
  lower.asset_name = "esp-001";
  library.save_asset(lower, Thresholds{});
  // This is the order of plain byte comparison, where 'E' (69) comes before 'e' (101).
  EXPECT_EQ(library.list_assets(), (std::vector<std::string>{"ESP-001", "esp-001"}));

  // A comparison that ignored case would take both rows.
  library.delete_asset("ESP-001");
  EXPECT_EQ(library.list_assets(), std::vector<std::string>{"esp-001"});
  try {
    library.load_asset("ESP-001");
    // Reached only if nothing was thrown. The try block is there because the message is checked
    // too: it has to name the asset.
    FAIL() << "no NotFoundError";
  } catch (const NotFoundError& error) {
    EXPECT_NE(std::string(error.what()).find("ESP-001"), std::string::npos);
  }
}

TEST_F(AssetLibraryTest, AssessmentIdsGrowAndAreNeverReused) {
  // Assessments can be saved before their asset exists; the asset itself follows three lines down.
  EXPECT_EQ(library.save_assessment(result_for("ESP-001", 0.1)), 1);
  EXPECT_EQ(library.save_assessment(result_for("ESP-001", 0.2)), 2);
  EXPECT_EQ(library.save_assessment(result_for("ESP-001", 0.3)), 3);
  library.save_asset(AssetConfig{}, Thresholds{});
  library.delete_asset("ESP-001");
  EXPECT_TRUE(library.list_assessments().empty());
  EXPECT_TRUE(library.list_assets().empty());
  // The table is empty at this point, and a plain integer key would start again at 1. The id 4
  // shows that the highest number ever given is remembered.
  EXPECT_EQ(library.save_assessment(result_for("ESP-001", 0.4)), 4);
}

TEST_F(AssetLibraryTest, ListsAssessmentsNewestFirstWithinTheLimit) {
  // The id is i + 1. Even i go to A and odd ones to B, which gives 52 and 51 rows. The last row is
  // i = 102: id 103, asset A, risk 0.51.
  for (int i = 0; i < 103; ++i) library.save_assessment(result_for(i % 2 == 0 ? "A" : "B", i / 200.0, "NORMAL"));

  const std::vector<AssessmentRow> all = library.list_assessments();
  // Without arguments the list stops at 100 rows, so 103 rows reach back from id 103 to id 4 and
  // the three oldest stay out.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().id, 103);
  EXPECT_EQ(all.back().id, 4);
  EXPECT_EQ(all.front().asset_name, "A");
  EXPECT_EQ(all.front().status, "NORMAL");
  EXPECT_EQ(all.front().generated_at, "2026-01-01T00:00:00+00:00");
  EXPECT_DOUBLE_EQ(all.front().risk, 102 / 200.0);

  EXPECT_EQ(library.list_assessments(std::string{}, -1).size(), 103u) << "empty name: every asset; negative: no limit";
  // The limit counts rows of the chosen asset, not rows looked at: five rows of B come back
  // although A's lie between them. The newest of B is i = 101, id 102.
  const std::vector<AssessmentRow> only_b = library.list_assessments(std::string("B"), 5);
  ASSERT_EQ(only_b.size(), 5u);
  for (const AssessmentRow& row : only_b) EXPECT_EQ(row.asset_name, "B");
  EXPECT_EQ(only_b.front().id, 102);
  EXPECT_EQ(library.list_assessments(std::string("B"), -1).size(), 51u);
  // The filter respects letter case as well, so "b" finds none of B's rows.
  EXPECT_TRUE(library.list_assessments(std::string("b")).empty());
}

TEST_F(AssetLibraryTest, LoadsTheStoredResultObject) {
  const std::int64_t id = library.save_assessment(result_for("ESP-001", 0.25, "ALERT"));
  // The result comes back as a JSON tree and not as an AnalysisResult, so fields are looked up by
  // key.
  const Json stored = library.load_assessment(id);
  ASSERT_TRUE(stored.is_object());
  // find gives a null pointer for a missing key, so this has to hold before the next line
  // dereferences it.
  ASSERT_NE(stored.find("status"), nullptr);
  EXPECT_EQ(stored.find("status")->text, "ALERT");
  // 0.25 has an exact binary form, so plain equality is enough here.
  EXPECT_EQ(stored.find("latest_risk")->as_double(), 0.25);
  try {
    library.load_assessment(99);
    FAIL() << "no NotFoundError";
  } catch (const NotFoundError& error) {
    EXPECT_NE(std::string(error.what()).find("99"), std::string::npos);
  }
}

TEST_F(AssetLibraryTest, DeletingAnUnknownNameChangesNothing) {
  library.save_asset(AssetConfig{}, Thresholds{});
  library.save_assessment(result_for("ESP-001", 0.5));
  // Deleting is quiet about a missing name, while loading one throws NotFoundError.
  EXPECT_NO_THROW(library.delete_asset("never-stored"));
  EXPECT_EQ(library.list_assets().size(), 1u);
  EXPECT_EQ(library.list_assessments().size(), 1u);
}

TEST_F(AssetLibraryTest, ReopeningKeepsEveryRow) {
  library.save_asset(AssetConfig{}, Thresholds{});
  library.save_assessment(result_for("ESP-001", 0.5));
  // Opened while the first library is still open on the same file, so both objects must work side
  // by side.
  const AssetLibrary again(library.path);
  EXPECT_EQ(again.list_assets().size(), 1u);
  EXPECT_EQ(again.list_assessments().size(), 1u);
  // The numbering lives in the file: a new object goes on with 2.
  EXPECT_EQ(again.save_assessment(result_for("ESP-001", 0.6)), 2);
}

TEST_F(AssetLibraryTest, StoredJsonWithAnUnknownKeyFailsToLoad) {
  library.save_asset(AssetConfig{}, Thresholds{});
  {
    // Writes the row behind the library's back, in a block of its own so that the connection is
    // closed before the library reads. The name in the JSON is valid; the key "colour" is the one
    // thing that does not belong.
    SQLite::Database db(library.path, SQLite::OPEN_READWRITE);
    db.exec("UPDATE assets SET asset_json = '{\"asset_name\": \"ESP-001\", \"colour\": \"red\"}'");
  }
  // An unknown key is refused instead of being dropped, so a setting the program does not
  // understand cannot vanish unnoticed.
  EXPECT_THROW(library.load_asset("ESP-001"), ConstructionError);
}

// An asset's alarm baseline and overrides live in its stored JSON, so a
// library written before them opens as it is, its rows read as they did, and
// its tables keep their schema.
TEST(AssetLibraryAlarmMembers, AnOlderLibraryOpensAndKeepsTheMembersOfANewAsset) {
  TempDir dir;
  const std::string path = (dir.path() / "assets.db").string();
  // Kept in a constant because the end of the test compares it with the schema in the file. Any
  // ALTER TABLE or rebuild on opening would change that text.
  const char* const assets_schema =
      "CREATE TABLE assets (asset_name TEXT PRIMARY KEY, asset_json TEXT NOT NULL, "
      "thresholds_json TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";
  AssetConfig old_asset;
  old_asset.asset_name = "OLD";
  // Held on to for the last checks: opening the library and saving other assets must leave this
  // row's text exactly as it was.
  const std::string old_text = to_json_compact(to_json(old_asset));
  {
    // The file does not exist yet, hence OPEN_CREATE. The block closes this connection before the
    // library opens the file.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(assets_schema);
    // The side table assessment_outlook is not created here, so the library has to cope with a
    // file that lacks it.
    db.exec("CREATE TABLE assessments (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_name TEXT NOT NULL, "
            "generated_at TEXT NOT NULL, status TEXT NOT NULL, risk REAL NOT NULL, result_json TEXT NOT NULL)");
    SQLite::Statement insert(db, "INSERT INTO assets (asset_name, asset_json, thresholds_json) VALUES ('OLD', ?, ?)");
    insert.bind(1, old_text);
    insert.bind(2, to_json_compact(to_json(Thresholds{})));
    insert.exec();
  }
  const AssetLibrary library(path);
  EXPECT_EQ(library.load_asset("OLD").first, old_asset);
  AssetConfig pinned;
  pinned.asset_name = "PINNED";
  // 20454 days after 1 January 1970 is 1 January 2026: 56 years of 365 days make 20440, and 14
  // leap days complete it. The end, 72 hours later, is 4 January. Both dates appear in the stored
  // text checked below.
  pinned.alarm_baseline_start = Instant{} + std::chrono::hours(24 * 20454);
  pinned.alarm_baseline_end = *pinned.alarm_baseline_start + std::chrono::hours(72);
  pinned.alarm_parameters.set("on_level", 6.0);
  library.save_asset(pinned, {});
  EXPECT_EQ(library.load_asset("PINNED").first, pinned);
  // Saved again without them, the asset loses them.
  AssetConfig cleared = pinned;
  // Saving replaces the whole JSON and does not merge into it, so members reset here must be gone
  // on loading.
  cleared.alarm_baseline_start.reset();
  cleared.alarm_baseline_end.reset();
  cleared.alarm_parameters = {};
  library.save_asset(cleared, {});
  EXPECT_EQ(library.load_asset("PINNED").first, cleared);
  // Stored with its members once more, since the checks on the raw text below need them.
  library.save_asset(pinned, {});
  EXPECT_EQ(library.list_asset_summaries().size(), 2u);

  SQLite::Database db(path);
  EXPECT_EQ(db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'assets'").getString(), assets_schema);
  EXPECT_EQ(db.execAndGet("SELECT asset_json FROM assets WHERE asset_name = 'OLD'").getString(), old_text);
  const std::string stored = db.execAndGet("SELECT asset_json FROM assets WHERE asset_name = 'PINNED'").getString();
  // Fixes the spelling as well as the values: the three members come last, directly after notes,
  // and 6.0 keeps its decimal place.
  EXPECT_TRUE(stored.ends_with(R"("notes": "", "alarm_baseline_start": "2026-01-01T00:00:00+00:00", )"
                               R"("alarm_baseline_end": "2026-01-04T00:00:00+00:00", "alarm_parameters": {"on_level": 6.0}})"))
      << stored;
}

TEST_F(AssetLibraryTest, AFailingWriteLeavesNoPartialChange) {
  library.save_asset(AssetConfig{}, Thresholds{});
  library.save_assessment(result_for("ESP-001", 0.5));
  {
    // The second statement of delete_asset fails, after the first has run.
    SQLite::Database db(library.path, SQLite::OPEN_READWRITE);
    // RAISE(ABORT) undoes just the statement that fired it and leaves the transaction open with
    // its earlier changes. The assessments therefore come back only because delete_asset rolls the
    // whole transaction back.
    db.exec("CREATE TRIGGER refuse BEFORE DELETE ON assets BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(library.delete_asset("ESP-001"), SQLite::Exception);
  EXPECT_EQ(library.list_assessments().size(), 1u) << "the assessments' delete was rolled back";
  EXPECT_EQ(library.list_assets().size(), 1u);
}

TEST_F(AssetLibraryTest, ConcurrentWritersAllLand) {
  std::vector<std::thread> writers;
  // t is captured by value because the loop goes on changing it while the threads run. The library
  // is captured by reference, which holds because the threads are joined before the test ends.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // The four threads share one library object. An exception leaving a thread would end the
      // whole test program, so a write refused for a busy file could not pass unnoticed.
      for (int i = 0; i < 10; ++i) library.save_assessment(result_for("W" + std::to_string(t), 0.1));
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(library.list_assessments(std::nullopt, -1).size(), 40u);
}

TEST(DefaultDbPath, FollowsTheEnvironment) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path local = dir.path() / "local";
  const fs::path home = dir.path() / "home";
  const fs::path pump = dir.path() / fs::path(u8"Насос");
  // nullopt leaves the variable unset, an empty path sets it to nothing. The cases need both,
  // because the two are not treated alike.
  struct Case {
    std::optional<fs::path> data_dir;
    std::optional<fs::path> local_app_data;
    fs::path expected;
  };
  // The data directory comes first and is used without subfolders, then LOCALAPPDATA, then the
  // home directory. An empty data directory counts as unset, but an empty LOCALAPPDATA is taken at
  // its word: the result is a relative path, not one under home.
  const Case cases[] = {
      {data, local, data / "assets.db"},                                         // taken as it is
      {fs::path(), local, local / "Ravolith" / "Welvantis" / "assets.db"},       // empty: not set
      {std::nullopt, std::nullopt, home / "Ravolith" / "Welvantis" / "assets.db"},
      {std::nullopt, fs::path(), fs::path("Ravolith") / "Welvantis" / "assets.db"},  // working directory
      {std::nullopt, pump, pump / "Ravolith" / "Welvantis" / "assets.db"},       // beyond the code page
  };
  // Points home into the temporary directory, so the third case creates its folders there and not
  // in the user's real home.
  const ScopedEnv keep_home(HOME_VARIABLE, home);
  const fs::path working = fs::current_path();
  // The relative path of the fourth case is created under the working directory, so that is moved
  // into the temporary one as well.
  fs::current_path(dir.path());
  for (const Case& c : cases) {
#if defined(_WIN32)
    if (c.local_app_data && c.local_app_data->empty()) continue;  // Windows has no empty variables
#endif
    // Both objects live for one round of the loop, so a case starts from the original environment
    // and not from the previous case's.
    const ScopedEnv data_env("RVLT_ESP_DATA_DIR", c.data_dir);
    const ScopedEnv local_env("LOCALAPPDATA", c.local_app_data);
    const std::string path = default_db_path();
    // The path comes as text and is turned into a filesystem path before comparing, so that the
    // Cyrillic case is compared by its real name.
    EXPECT_EQ(platform::text_path(path), c.expected);
    // No library is opened here: working out the default path already creates its folder.
    EXPECT_TRUE(fs::is_directory(platform::text_path(path).parent_path())) << path;
  }
  // The working directory has to leave the temporary folder before dir removes it, since Windows
  // does not delete a folder that is in use as the current one.
  fs::current_path(working);
}

TEST(DefaultDbPath, LibraryWithoutPathLandsInTheDataDirectory) {
  TempDir dir;
  // Neither "a" nor "b" exists, so more than one level has to be created.
  const ScopedEnv data_env("RVLT_ESP_DATA_DIR", dir.path() / "a" / "b");
  const AssetLibrary library;
  EXPECT_EQ(platform::text_path(library.path), dir.path() / "a" / "b" / "assets.db");
  EXPECT_TRUE(fs::exists(platform::text_path(library.path)));
}

// A data folder whose name lies outside the narrow code page must still hold
// a working library: the name reaches SQLite whole, not as question marks.
TEST(DefaultDbPath, LibraryInAFolderNamedInAnyScript) {
  TempDir dir;
  const fs::path pump = dir.path() / fs::path(u8"Насос");
  // The data directory would take precedence, so it is unset to let LOCALAPPDATA decide.
  const ScopedEnv data_env("RVLT_ESP_DATA_DIR", std::nullopt);
  const ScopedEnv local_env("LOCALAPPDATA", pump);
  const AssetLibrary library;
  AssetConfig asset;
  asset.asset_name = "ESP-7";
  library.save_asset(asset, Thresholds{});
  EXPECT_EQ(library.load_asset("ESP-7").first.asset_name, "ESP-7");
  // Saving and loading would also succeed in a folder with a garbled name. Only looking for the
  // file under the real name shows that the name arrived whole.
  EXPECT_TRUE(fs::exists(pump / "Ravolith" / "Welvantis" / "assets.db"));
}

}  // namespace
}  // namespace rvlt
