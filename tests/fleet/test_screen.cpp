/*
 * Checks the screening of many wells at once: reading manifests and defaults, analysing wells on
 * several threads, ranking, and writing, reading and merging the results. WellInput lists go into
 * screen_wells, which gives one row per well in input order; rank_rows then sorts these rows in
 * place and numbers them. A well that cannot be read must become a row with its message and leave
 * the others alone. The last tests run the real program and compare its exit codes, merged shards,
 * stored assessments and reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/records_json.h"
#include "core/io/telemetry_csv.h"
#include "fleet/inputs.h"
#include "fleet/screen.h"
#include "storage/asset_library.h"
#include "tests/fleet/fleet_fixture.h"

namespace rvlt::fleet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The asset name is the file name without folder and extension, so "fleet/zeta.csv" becomes
// "zeta". The fields left empty mean no import file, no overrides and no list of parts.
WellInput well_of(const std::string& file) { return WellInput{file, fs::path(file).stem().string(), {}, {}, {}}; }

ScreenSettings settings_with(unsigned jobs) {
  ScreenSettings settings;
  // The defaults are the records' own values in JSON form, the same form that a defaults file is
  // read into.
  settings.asset_defaults = to_json(AssetConfig{});
  settings.threshold_defaults = to_json(Thresholds{});
  settings.jobs = jobs;
  return settings;
}

// A small fleet: steady wells, worn wells of different ages, two identical
// files under different names and a broken file in the middle.
class SmallFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: zeta stands before its copy alpha, so a sort that merely kept the input
    // order of equal risks would fail the ranking test.
    files = {
        testing::write_well(dir, "fleet/zeta.csv", testing::shape(240, std::nullopt, 0, 5)),
        testing::write_well(dir, "fleet/worn-late.csv", testing::shape(240, 200)),
        testing::write_well(dir, "fleet/worn-early.csv", testing::shape(240, 120)),
    };
    // One of the two rows has no readable time, and two would be too few anyway, so the file fails
    // on the minimum of eight rows.
    testing::write_file(dir / "fleet/broken.csv", "timestamp,motor_current_a\n2026-01-01,80\nnot a time,81\n");
    files.push_back(dir / "fleet/broken.csv");
    // A copy of the file, not a second synthetic well, makes the two risks exactly equal.
    fs::copy_file(files[0], dir / "fleet/alpha.csv");
    files.push_back(dir / "fleet/alpha.csv");
  }

  std::vector<WellInput> wells() const {
    std::vector<WellInput> list;
    for (const std::string& file : files) list.push_back(well_of(file));
    return list;
  }

  TempDir dir;
  std::vector<std::string> files;
};

TEST_F(SmallFleet, RanksByRiskWithTiesByAssetNameAndFailuresLast) {
  // The rows arrive in input order with the broken well fourth; rank_rows has to move it to the
  // end.
  std::vector<ScreenRow> rows = screen_wells(wells(), settings_with(3));
  rank_rows(rows);
  std::vector<std::string> order;
  for (const ScreenRow& row : rows) order.push_back(row.asset);
  // Both worn wells above the steady pair, whichever of the two wears faster.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
            (std::set<std::string>{"worn-early", "worn-late"}));
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"alpha", "zeta", "broken"}));
  EXPECT_EQ(rows[2].risk, rows[3].risk);  // the same file: a true tie
  EXPECT_EQ(rows[0].rank, 1u);
  EXPECT_EQ(rows[3].rank, 4u);
  // Rank 0 means not ranked. The four analysed wells take 1 to 4, and equal risks still get
  // different ranks.
  EXPECT_EQ(rows[4].rank, 0u);
  EXPECT_GT(rows[0].risk, rows[1].risk);
  EXPECT_EQ(rows[4].error, "At least 8 time-ordered telemetry rows are required.");
  // The row count is empty, not zero, for a well that was not analysed.
  EXPECT_FALSE(rows[4].rows);
  EXPECT_EQ(rows[0].rows, 240);
  EXPECT_EQ(rows[0].required_missing, "");
}

TEST_F(SmallFleet, ResultsComeInInputOrderWhateverTheThreads) {
  // Many wells of very different lengths, so that threads finish out of order.
  std::vector<WellInput> list;
  // Every third well has 2000 rows, the others from 47 to 285, so short wells can overtake long
  // ones. The missing file is put in after well 17 and makes the list 37 long.
  for (int i = 0; i < 36; ++i) {
    const std::size_t rows = i % 3 == 0 ? 2000 : 40 + 7 * static_cast<std::size_t>(i);
    list.push_back(well_of(testing::write_well(dir, "many/w" + std::to_string(i) + ".csv",
                                               testing::shape(rows, rows / 2, 0, static_cast<std::uint64_t>(i)))));
    if (i == 17) list.push_back(well_of(dir / "many/missing.csv"));
  }
  OutputFile lines_one(dir / "one.jsonl"), lines_many(dir / "many.jsonl");
  ScreenSettings one = settings_with(1);
  // The settings hold only a pointer, so the output file has to outlive the screening call.
  one.jsonl = &lines_one;
  ScreenSettings many = settings_with(16);
  many.jsonl = &lines_many;
  std::vector<ScreenRow> serial = screen_wells(list, one);
  std::vector<ScreenRow> parallel = screen_wells(list, many);
  // Closed before the file is read back, so that no line is still waiting in a buffer.
  lines_one.close();
  lines_many.close();
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(parallel[i].file, list[i].file);

  std::istringstream lines(testing::read_file(dir / "many.jsonl"));
  std::string line;
  // Declared outside the loop because its final value is the number of lines, which must equal the
  // number of wells.
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    const Json object = parse_json(line);
    // Stops the test before a surplus line could index past the end of the list.
    ASSERT_LT(i, list.size());
    EXPECT_EQ(object.find("file")->text, list[i].file);
    const Json* result = object.find("result");
    if (list[i].file.ends_with("missing.csv")) {
      // A failed well keeps its line, with a null result and its message, so line numbers go on
      // matching the input.
      EXPECT_TRUE(result->is_null());
      EXPECT_EQ(object.find("error")->text, "File not found: " + list[i].file + ".");
    } else {
      // The sixteen members of every result, its alarm episodes and its version.
      EXPECT_EQ(result->object.size(), 18u);
      EXPECT_EQ(result->find("asset_name")->text, list[i].asset_name);
    }
  }
  EXPECT_EQ(i, list.size());

  // Ranking both lists and comparing the texts shows that the thread count changes no figure, not
  // even in its last digit.
  rank_rows(serial);
  rank_rows(parallel);
  EXPECT_EQ(screen_csv(serial), screen_csv(parallel));
  EXPECT_EQ(screen_table(serial), screen_table(parallel));
}

TEST(ScreenWells, FailingFilesBecomeRowsWithTheirMessages) {
  TempDir dir;
  const std::string good = testing::write_well(dir, "good.csv", testing::shape(48));
  // Seven good rows, one below the minimum of eight, to test the limit itself.
  std::string seven = "timestamp,motor_current_a\n";
  for (int i = 1; i <= 7; ++i) seven += "2026-01-0" + std::to_string(i) + ",80\n";
  // The third file has eight rows, so only its missing time column can be at fault. The last one
  // is built with an explicit length of 16 because it contains zero bytes, which would end a plain
  // string early.
  const std::pair<std::string, std::string> cases[] = {
      {"", "CSV has no header row."},
      {seven, "At least 8 time-ordered telemetry rows are required."},
      {"when,amps\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n", "CSV must include a timestamp/date/time column."},
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), ""},  // not a CSV: any message, but one
  };
  std::vector<WellInput> list = {well_of(good)};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    testing::write_file(dir / ("bad" + std::to_string(i) + ".csv"), cases[i].first);
    list.push_back(well_of(dir / ("bad" + std::to_string(i) + ".csv")));
  }
  // Good wells stand at both ends, so a failure that spoiled the wells before or after it would
  // show.
  list.push_back(well_of(good));
  const std::vector<ScreenRow> rows = screen_wells(list, settings_with(4));
  EXPECT_EQ(rows.front().error, "");
  EXPECT_EQ(rows.back().error, "");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The good well in front shifts the bad ones by one row.
    const ScreenRow& row = rows[i + 1];
    EXPECT_FALSE(row.analysed()) << i;
    if (cases[i].second.empty()) {
      EXPECT_NE(row.error, "") << i;
    } else {
      EXPECT_EQ(row.error, cases[i].second) << i;
    }
  }
}

TEST(ScreenWells, MissingRequiredChannelsAreNamed) {
  TempDir dir;
  TelemetryHistory history = testing::synthetic_well(testing::shape(48));
  // Two ways to be missing: the vibration column is removed, and the frequency column exists but
  // holds no number. Both must be named, joined by a semicolon, while the well is still analysed.
  std::erase_if(history.data.items, [](const auto& item) { return item.first == "vibration_g"; });
  std::fill(history.data.find("frequency_hz")->begin(), history.data.find("frequency_hz")->end(), std::nan(""));
  save_history_csv(history, dir / "gaps.csv");
  const std::vector<ScreenRow> rows = screen_wells({well_of(dir / "gaps.csv")}, settings_with(1));
  EXPECT_EQ(rows[0].required_missing, "vibration_g;frequency_hz");
  EXPECT_LT(rows[0].data_quality_pct, 100.0);
}

TEST(Manifest, AssetNamesFieldsAndRelativePaths) {
  // The second path is absolute and stays as it is, while relative ones are joined to the folder
  // given as the second argument. The row of empty cells is skipped. The second well has no asset
  // cell and takes its name from the file.
  const auto wells = read_manifest(
      "file,asset,import,rated_current_a,critical_threshold,well_name,high_gvf_pct\r\n"
      "a.csv,North-7,,95,0.7,Pad 3,\r\n"
      "/data/b.csv,,b-import.json,,,,25\r\n"
      ",,,,,,\r\n",
      "/fleet");
  ASSERT_EQ(wells.size(), 2u);
  // As paths: Windows joins them with its own separator.
  EXPECT_EQ(fs::path(wells[0].file), fs::path("/fleet/a.csv"));
  EXPECT_EQ(wells[0].asset_name, "North-7");
  EXPECT_EQ(wells[1].file, "/data/b.csv");
  EXPECT_EQ(wells[1].asset_name, "b");
  EXPECT_EQ(fs::path(wells[1].import_file), fs::path("/fleet/b-import.json"));

  // Sets up three layers for each field: the record's own default, the defaults file over it, and
  // the manifest cell over both.
  Json defaults = to_json(AssetConfig{});
  defaults.set("rated_current_a", Json::from_real(120.0));
  defaults.set("alert_threshold", Json::from_real(0.6));
  const auto [asset, limits] = well_records(wells[0], defaults, to_json(Thresholds{}));
  EXPECT_EQ(asset.asset_name, "North-7");
  EXPECT_EQ(asset.well_name, "Pad 3");
  EXPECT_EQ(asset.rated_current_a, 95.0);  // the manifest over the defaults file
  EXPECT_EQ(asset.alert_threshold, 0.6);   // the defaults file over the record's default
  EXPECT_EQ(asset.critical_threshold, 0.7);
  // The cell is empty in the first row, so the threshold keeps its default of 20; an empty cell is
  // not a zero. The second row's 25 shows that manifest columns reach the threshold record as well
  // as the asset record.
  EXPECT_EQ(limits.high_gvf_pct, 20.0);
  EXPECT_EQ(well_records(wells[1], defaults, to_json(Thresholds{})).second.high_gvf_pct, 25.0);
}

TEST(Defaults, FilesInTheirJsonFormsFeedEveryWell) {
  TempDir dir;
  testing::write_file(dir / "asset.json", "{\"rated_current_a\": 120, \"asset_name\": \"ignored\"}");
  testing::write_file(dir / "limits.json", "{\"high_gvf_pct\": 30.0}");
  testing::write_file(dir / "typo.json", "{\"high_gvf\": 30.0}");
  const Json asset = asset_defaults_from_file(dir / "asset.json");
  const Json limits = threshold_defaults_from_file(dir / "limits.json");
  const auto [record, thresholds] = well_records(WellInput{"w.csv", "W-9", {}, {}, {}}, asset, limits);
  EXPECT_EQ(record.rated_current_a, 120.0);
  EXPECT_EQ(record.asset_name, "W-9");  // the well's own name, never the defaults'
  EXPECT_EQ(thresholds.high_gvf_pct, 30.0);
  // An empty path means that no file was given, and yields the built-in thresholds.
  EXPECT_EQ(threshold_defaults_from_file(""), to_json(Thresholds{}));
  // An unknown field is an error. If it were ignored, the misspelt limit would silently keep its
  // default.
  EXPECT_THROW(threshold_defaults_from_file(dir / "typo.json"), InputError);
  EXPECT_THROW(asset_defaults_from_file(dir / "none.json"), InputError);
}

TEST(Manifest, RefusesWhatItCannotRead) {
  // The last case has an asset but no file and is refused, unlike a row that is empty throughout,
  // which is skipped. Its number counts the header as row 1.
  const std::pair<const char*, const char*> cases[] = {
      {"", "The manifest has no header row."},
      {"asset\nA\n", "The manifest has no 'file' column."},
      {"file,pump_depth_ft\na.csv,9000\n", "The manifest column 'pump_depth_ft' names no asset or threshold field."},
      {"file,asset\na.csv,A\n,B\n", "The manifest row 3 names no file."},
  };
  for (auto [text, message] : cases) {
    try {
      read_manifest(text, "");
      ADD_FAILURE() << "no failure for " << text;
    } catch (const InputError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(Manifest, BadCellOrImportFailsOnlyItsRow) {
  TempDir dir;
  testing::write_well(dir, "a.csv", testing::shape(48));
  // The second row's current ends in two letters O instead of zeros, and the third names an import
  // file that does not exist.
  testing::write_file(dir / "fleet.csv",
                      "file,asset,import,rated_current_a\na.csv,ok,,100\na.csv,typo,,1OO\na.csv,imported,a.json,\n");
  // Collecting succeeds in spite of both faults, since cells and import files are first put to use
  // when a well is screened. That is what keeps the damage to one row.
  const auto wells = collect_inputs({}, {dir / "fleet.csv"});
  const auto rows = screen_wells(wells, settings_with(2));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].error, "");
  EXPECT_EQ(rows[1].error, "The manifest value '1OO' for rated_current_a is not a number.");
  EXPECT_EQ(rows[2].error, "The import file " + (dir / "a.json") + " cannot be used: Cannot read " + (dir / "a.json") + ".");
}

TEST(Manifest, ImportFileReadsAForeignExport) {
  // The same well once as the reader's own CSV and once as a field export:
  // semicolons, decimal commas and the intake pressure in kPa.
  TempDir dir;
  const std::string plain = testing::write_well(dir, "plain.csv", testing::shape(48));
  std::string text = history_csv_text(load_history_csv(plain));
  // Both replacements happen in one pass over the characters. Done one after the other, with
  // points first, the new decimal commas would be turned into semicolons too.
  for (char& c : text) c = c == ',' ? ';' : c == '.' ? ',' : c;
  testing::write_file(dir / "rig.csv", text);
  // The pressure numbers in the file are unchanged, but this import declares them to be kPa. A
  // reading of 560 must therefore come back as about 81.2 psi.
  testing::write_file(dir / "rig-import.json",
                      R"({"delimiter": ";", "decimal": ",", "time_column": "timestamp",)"
                      R"( "columns": {"intake_pressure_psi": {"channel": "intake_pressure_psi", "unit": "kPa"}}})");
  testing::write_file(dir / "fleet.csv", "file,import\nrig.csv,rig-import.json\nplain.csv,\n");

  const TelemetryHistory want = load_history_csv(plain);
  const TelemetryHistory got = load_well_history(dir / "rig.csv", dir / "rig-import.json");
  ASSERT_EQ(got.timestamps, want.timestamps);
  const Series& kpa = *want.data.find("intake_pressure_psi");
  const Series& psi = *got.data.find("intake_pressure_psi");
  ASSERT_EQ(psi.size(), kpa.size());
  // The tolerance is relative, one part in a billion, to allow for rounding in the unit
  // conversion. Channels without a conversion are compared exactly below.
  for (std::size_t i = 0; i < psi.size(); ++i) EXPECT_NEAR(psi[i], kpa[i] / 6.894757293168361, 1e-9 * std::abs(psi[i]));
  EXPECT_EQ(*got.data.find("motor_current_a"), *want.data.find("motor_current_a"));

  const auto rows = screen_wells(collect_inputs({}, {dir / "fleet.csv"}), settings_with(2));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].error, "");
  EXPECT_EQ(rows[0].rows.value_or(0), 48);
}

// A well's history in parts: a folder of files, a `;` list and a list read
// through an import object each screen as the whole file does, from a
// manifest saved as UTF-16 (what Excel's "Unicode Text" writes).
TEST(Manifest, FilesCellJoinsTheWellsPartsInTimeOrder) {
  TempDir dir;
  const std::string whole = testing::write_well(dir, "whole.csv", testing::shape(96));
  const std::string text = history_csv_text(load_history_csv(whole));
  std::vector<std::size_t> starts;  // where each line begins
  // Needs a text that ends with a line break: the last step then lands on the text's size and the
  // loop ends. Without it, find would give npos, and adding 1 would start again at 0. Entry 0 is
  // the header, so data row r begins at entry r + 1.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) starts.push_back(at);
  const std::string header = text.substr(0, starts[1]);
  // Rows 0-49 and 48-95: two instants in both files.
  const std::string first = text.substr(0, starts[51]), second = header + text.substr(starts[49]);
  testing::write_file(dir / "parts/2026-01.csv", first);
  testing::write_file(dir / "parts/2026-02.csv", second);
  const auto semicolons = [](std::string csv) {
    for (char& c : csv) c = c == ',' ? ';' : c == '.' ? ',' : c;
    return csv;
  };
  testing::write_file(dir / "rig/jan.csv", semicolons(first));
  testing::write_file(dir / "rig/feb.csv", semicolons(second));
  testing::write_file(dir / "rig.json", R"({"delimiter": ";", "decimal": ",", "time_column": "timestamp"})");
  fs::create_directories(dir / "empty");
  const std::string manifest =
      "files,asset,import\r\n"
      "parts,Folder,\r\n"
      "parts/2026-02.csv ; parts/2026-01.csv,Listed,\r\n"
      "rig/jan.csv;rig/feb.csv,Imported,rig.json\r\n"
      "empty,,\r\n"
      "parts/2026-01.csv;parts/missing.csv,Missing,\r\n";
  // Little-endian UTF-16: the byte order mark, then each character followed by a zero byte. This
  // works because the manifest text is plain ASCII.
  std::string utf16 = "\xFF\xFE";
  for (const char c : manifest) utf16 += std::string{c, '\0'};
  testing::write_file(dir / "fleet.csv", utf16);

  const std::vector<WellInput> wells = collect_inputs({}, {dir / "fleet.csv"});
  ASSERT_EQ(wells.size(), 5u);
  // The file field keeps the cell as it was written, for display, while the parts hold the
  // resolved paths.
  EXPECT_EQ(wells[0].file, "parts");
  EXPECT_EQ(wells[0].parts, std::vector<std::string>{dir / "parts"});
  // The parts keep the order of the cell, here February before January. Putting the rows in time
  // order is left to the loading of the history.
  EXPECT_EQ(wells[1].parts, (std::vector<std::string>{dir / "parts/2026-02.csv", dir / "parts/2026-01.csv"}));
  EXPECT_EQ(wells[3].asset_name, "empty");

  const std::vector<ScreenRow> rows = screen_wells(wells, settings_with(2));
  const ScreenRow reference = screen_wells({well_of(whole)}, settings_with(1)).front();
  ASSERT_EQ(reference.rows.value_or(0), 96);
  // The two parts hold 50 and 48 rows, but the wells must report 96: the two shared instants count
  // once. Equal risks show that the joined rows are also in the right order.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].error, "") << i;
    EXPECT_EQ(rows[i].rows, reference.rows) << i;
    EXPECT_EQ(rows[i].status, reference.status) << i;
    EXPECT_EQ(rows[i].risk, reference.risk) << i;
  }
  EXPECT_EQ(rows[0].file, "parts");
  // An empty folder and a missing part each fail their own row, and a well with a missing part is
  // not analysed on the parts that remain.
  EXPECT_EQ(rows[3].error, "The folder " + (dir / "empty") + " holds no CSV file.");
  EXPECT_EQ(rows[4].error, "File not found: " + (dir / "parts/missing.csv") + ".");

  try {
    // A manifest may have both columns, but a row may fill only one of them, since it would
    // otherwise be unclear which files make up the well.
    read_manifest("file,files\na.csv,b.csv\n", "");
    ADD_FAILURE() << "a row with both cells";
  } catch (const InputError& error) {
    EXPECT_STREQ(error.what(), "The manifest row 2 names both a file and files.");
  }
}

TEST(Shard, EveryFileExactlyOnceOverAllShards) {
  std::vector<WellInput> wells;
  for (int i = 0; i < 11; ++i) wells.push_back(well_of("w" + std::to_string(i) + ".csv"));
  // Eleven shards leave one well to each, and with fifteen some shards must be empty.
  for (std::size_t n : {1u, 2u, 3u, 4u, 11u, 15u}) {
    std::multiset<std::string> seen;
    for (std::size_t i = 0; i < n; ++i)
      for (const WellInput& well : shard_of(wells, i, n)) seen.insert(well.file);
    EXPECT_EQ(seen.size(), wells.size()) << n;
    for (const WellInput& well : wells) EXPECT_EQ(seen.count(well.file), 1u) << n;
  }
  // The index starts at 0 and must be below the count, so 3/4 is the last shard of four and 4/4 is
  // refused. Signs, blanks and missing or extra parts are refused too.
  const std::pair<const char*, std::optional<std::pair<std::size_t, std::size_t>>> cases[] = {
      {"0/1", std::make_pair(0, 1)}, {"3/4", std::make_pair(3, 4)}, {"4/4", std::nullopt},
      {"0/0", std::nullopt},         {"-1/2", std::nullopt},        {"1", std::nullopt},
      {"1/2/3", std::nullopt},       {" 1/2", std::nullopt},        {"1/", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_shard(text), want) << text;
}

TEST(ScreenCsv, ReadsBackWhatItWrites) {
  std::vector<ScreenRow> rows(3);
  // The name has a comma and quotes, and the risk is a double that needs 17 digits, so quoting and
  // number format are both put to the test. The other two rows leave different optional cells
  // empty.
  rows[0] = {0, "A, \"quoted\"", "a.csv", 720, "ALERT", 0.1 + 0.2, "Pump wear / erosion", 0.7, 12.25, 96.5, "", "", 2,
             "motor_temp_c"};
  rows[1] = {0, "B", "b.csv", 48, "NORMAL", 0.2, "Underload / pump-off", 0.1, std::nullopt, 50, "vibration_g;sand", "",
             0, ""};
  rows[2] = {0, "C", "c.csv", std::nullopt, "", 0, "", 0, std::nullopt, 0, "", "File not found: c.csv."};
  rank_rows(rows);
  const std::string text = screen_csv(rows);
  std::vector<ScreenRow> again = read_screen_csv(text);
  // Ranked again after reading, as a merge does, and the text must still come out the same.
  rank_rows(again);
  EXPECT_EQ(screen_csv(again), text);
  EXPECT_NE(text.find("\r\n1,\"A, \"\"quoted\"\"\",a.csv,720,ALERT,0.30000000000000004,"), std::string::npos);
  EXPECT_NE(text.find(",2,motor_temp_c\r\n"), std::string::npos) << text;

  // A shard written before the alarm columns merges, its wells without them.
  const std::string before_alarms =
      "rank,asset,file,rows,status,risk,leading_mode,leading_probability,days_to_critical,data_quality_pct,"
      "required_missing,error\r\n1,A,a.csv,720,ALERT,0.5,,0,,100,,\r\n";
  const std::vector<ScreenRow> old = read_screen_csv(before_alarms);
  ASSERT_EQ(old.size(), 1u);
  // Absent columns read as unknown, not as zero open alarms.
  EXPECT_FALSE(old[0].open_alarms.has_value());

  const std::pair<const char*, const char*> errors[] = {
      {"rank,asset\r\n",
       "The screening CSV does not have the columns rank,asset,file,rows,status,risk,leading_mode,"
       "leading_probability,days_to_critical,data_quality_pct,required_missing,error,open_alarms,alarm_channel."},
      {"rank,asset,file,rows,status,risk,leading_mode,leading_probability,days_to_critical,data_quality_pct,"
       "required_missing,error\r\n1,A,a.csv,720,ALERT,high,,,,,,\r\n",
       "Row 2: risk 'high' is not a number."},
  };
  for (auto [bad, message] : errors) {
    try {
      read_screen_csv(bad);
      ADD_FAILURE() << bad;
    } catch (const InputError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST_F(SmallFleet, CommandExitCodes) {
  // The field name is not one of the asset record, so the defaults file is refused before any well
  // is screened.
  testing::write_file(dir / "bad-asset.json", "{\"pump_depth_ft\": 1}");
  struct Case {
    const char* arguments;
    int status;
  };
  const Case cases[] = {
      {"screen --quiet fleet/zeta.csv fleet/alpha.csv", 0},
      {"screen --quiet fleet", 3},  // the broken file
      {"screen --quiet fleet/zeta.csv missing.csv", 3},
      {"screen --quiet", 2},
      {"screen --quiet --shard 2/2 fleet", 2},
      {"screen --quiet --jobs 0 fleet", 2},
      {"screen --quiet --colour fleet", 2},
      {"screen --quiet --asset bad-asset.json fleet", 1},
      {"screen --quiet --manifest nowhere.csv", 1},
      {"screen --quiet empty", 3},
      {"screen --merge merged.csv nowhere.csv", 1},
      {"screen --help", 0},
  };
  // Two cases look alike but differ: "empty" does not exist and becomes a failed row with status
  // 3, while "empty-dir" exists without any CSV, leaves nothing to screen and gives 1.
  fs::create_directories(dir.path() / "empty-dir");
  for (const Case& c : cases) EXPECT_EQ(testing::run_program(dir, c.arguments).status, c.status) << c.arguments;
  EXPECT_EQ(testing::run_program(dir, "screen --quiet empty-dir").status, 1);  // nothing to screen
}

TEST_F(SmallFleet, ShardsMergedEqualOneRun) {
  const testing::Run whole = testing::run_program(dir, "screen --quiet --jobs 2 --out whole.csv fleet");
  ASSERT_EQ(whole.status, 3) << whole.err;
  for (int i = 0; i < 3; ++i) {
    const std::string arguments =
        "screen --quiet --shard " + std::to_string(i) + "/3 --out s" + std::to_string(i) + ".csv fleet";
    // Only the shard with the broken file ends with 3, so the check rules out no more than a
    // refused command line.
    EXPECT_NE(testing::run_program(dir, arguments).status, 2) << arguments;
  }
  const testing::Run merged = testing::run_program(dir, "screen --merge merged.csv s0.csv s1.csv s2.csv");
  EXPECT_EQ(merged.status, 3);  // the broken file's row travels through the merge
  // Ranks within a shard say nothing about the fleet, so equal files show that the merge ranks all
  // rows anew.
  EXPECT_EQ(testing::read_file(dir / "merged.csv"), testing::read_file(dir / "whole.csv"));
  EXPECT_EQ(merged.out, whole.out);
}

TEST_F(SmallFleet, StoresReportsAndProgressLikeThePage) {
  const testing::Run run = testing::run_program(
      dir, "screen --store --report-dir reports --jsonl wells.jsonl fleet/zeta.csv fleet/alpha.csv");
  ASSERT_EQ(run.status, 0) << run.err;
  // Standard error is a file here: one line per finished file.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);
  // The search starts after the counter, because either of the two files may finish first.
  EXPECT_NE(run.err.find("/2] fleet/zeta.csv: NORMAL, risk "), std::string::npos) << run.err;

  const AssetLibrary library(dir / "library/assets.db");
  EXPECT_EQ(library.list_assets(), (std::vector<std::string>{"alpha", "zeta"}));
  const auto assessments = library.list_assessments();
  ASSERT_EQ(assessments.size(), 2u);
  // The list gives the latest assessment first, so zeta, which was stored first, comes last.
  EXPECT_EQ(assessments[1].asset_name, "zeta");  // stored in input order: zeta first
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "reports"))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"alpha-ESP-Health-Report.pdf", "zeta-ESP-Health-Report.pdf"}));
  // These five bytes open a PDF file and show that the report is more than an empty file with the
  // right name.
  EXPECT_EQ(testing::read_file(dir / "reports/zeta-ESP-Health-Report.pdf").substr(0, 5), "%PDF-");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);  // header and two wells

  const testing::Run quiet = testing::run_program(dir, "screen --quiet fleet/zeta.csv");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace rvlt::fleet
