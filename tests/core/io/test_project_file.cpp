// The project file: saving, loading, and the loader's rules.
#include "core/io/project_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>


#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "tests/common/line_end.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Runs save_project and load_project on real files in a temporary directory. Some tests save and
// look at the raw text, some save and load again, and others write a text by hand and load it to
// see which defaults or errors come out. Files are written and read in binary mode, so no line end
// is translated on the way, and expected text of several lines goes through with_line_ends before
// it is compared. The error tests tell apart faults in the text or history, faults in the asset or
// thresholds, and a missing file.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// sys_days counts from 1970 in UTC, so the result does not depend on the machine's time zone. The
// last argument adds a part below the second: at(2026y / 1 / 1, 0h, 500us) is written as
// 2026-01-01T00:00:00.000500+00:00.
Instant at(year_month_day day, hours h, microseconds extra = microseconds{0}) {
  return Instant{sys_days{day}} + h + extra;
}

using rvlt::testing::with_line_ends;

// GoogleTest builds a new fixture for every test, so each one has its own TempDir object and tests
// can use the same file names.
class ProjectFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const std::string& name, const std::string& text) const {
    fs::create_directories(dir_);
    // The stream is a temporary that closes at the end of this statement, so the text has been
    // handed over to the file before the path is returned and loaded.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  static std::string read(const std::string& file) {
    // Binary mode keeps a carriage return visible, which text mode on Windows would drop.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Must stay above dir_: members are initialized in the order they are declared, and dir_ takes
  // its value from temp_.
  rvlt::testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

TEST_F(ProjectFileTest, SavingWithoutHistoryWritesOnlyAssetAndThresholds) {
  AssetConfig asset;
  asset.notes = "120 \xc2\xb0" "C";
  // Neither sub nor dir exists yet, so saving has to make the parent directories itself.
  const std::string file = path("sub/dir/plain.json");
  EXPECT_EQ(save_project(file, asset, Thresholds{}), file);

  const std::string text = read(file);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix
  // without scanning the whole text.
  EXPECT_EQ(text.rfind(with_line_ends("{\n  \"asset\": {\n    \"asset_name\": \"ESP-001\",\n    \"well_name\": \"Well-01\",\n"), 0), 0u);
  // pump_stages can hold a fraction, as 97.5 in a later test shows, yet a whole number of stages
  // is written without a point.
  EXPECT_NE(text.find(with_line_ends("\n    \"pump_stages\": 180,\n")), std::string::npos);
  EXPECT_NE(text.find(with_line_ends("\"notes\": \"120 \\u00b0C\"\n  },\n  \"thresholds\": {\n")), std::string::npos);
  const std::string tail = with_line_ends("\n  }\n}");  // no line break after the last brace
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const Json root = parse_json(text);
  // Without a history the member is left out altogether, not written as null.
  ASSERT_EQ(root.object.size(), 2u);
  EXPECT_EQ(root.object[0].first, "asset");
  EXPECT_EQ(root.object[1].first, "thresholds");

  const ProjectContents loaded = load_project(file);
  EXPECT_EQ(loaded.asset, asset);
  EXPECT_EQ(loaded.limits, Thresholds{});
  EXPECT_FALSE(loaded.history.has_value());
}

TEST_F(ProjectFileTest, HistoryIsWrittenInTheIndentedLayout) {
  TelemetryHistory history;
  history.timestamps = {at(2026y / 1 / 1, 0h), at(2026y / 1 / 1, 0h, 500us)};
  history.data.set("motor_current_a", {kNaN, 1.5});
  // The empty channel is here for its one-line layout. Saving takes it beside two timestamps, but
  // the loader would refuse the mismatch, so this test reads the text and does not load the file.
  history.data.set("vibration_g", {});
  const std::string file = save_project(path("h.json"), AssetConfig{}, Thresholds{}, history);
  const std::string text = read(file);
  const std::string want_tail = with_line_ends(
      "  \"history\": {\n"
      "    \"timestamps\": [\n"
      "      \"2026-01-01T00:00:00+00:00\",\n"
      "      \"2026-01-01T00:00:00.000500+00:00\"\n"
      "    ],\n"
      "    \"data\": {\n"
      "      \"motor_current_a\": [\n"
      "        NaN,\n"
      "        1.5\n"
      "      ],\n"
      "      \"vibration_g\": []\n"
      "    },\n"
      "    \"source\": \"project\"\n"  // a history without a source is saved as "project"
      "  }\n"
      "}");
  // Stops the test before the subtraction below could wrap around and make substr throw.
  ASSERT_GE(text.size(), want_tail.size());
  EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail);
}

// The values are ones that a careless writer would change: 0.1 + 0.2 needs 17 digits, -0.0 can
// lose its sign, and 5e-324 is the smallest double above zero.
TEST_F(ProjectFileTest, HistoryRoundTripsBitForBit) {
  AssetConfig asset;
  asset.asset_name = "P\xc3\xbcmp 7";
  asset.pump_stages = 97.5;
  Thresholds limits;
  limits.high_gvf_pct = 0.1 + 0.2;

  TelemetryHistory history;
  // Not ascending: the file keeps the history's order.
  history.timestamps = {at(2026y / 3 / 2, 5h), at(2026y / 1 / 1, 0h, 123456us), at(1999y / 12 / 31, 23h)};
  history.data.set("motor_temp_c", {0.1 + 0.2, kNaN, -0.0});
  history.data.set("a_custom channel \xc2\xb0", {kInf, -kInf, 5e-324});
  history.data.set("intake_pressure_psi", {1e16, 1e-05, 123456789.123456789});
  // The backslashes have to be escaped in the file, or the loader would see invalid escapes.
  history.source = "C:\\data\\well 7.csv";

  const std::string file = save_project(path("round.json"), asset, limits, history);
  const ProjectContents loaded = load_project(file);
  EXPECT_EQ(loaded.asset, asset);
  EXPECT_EQ(loaded.limits, limits);
  ASSERT_TRUE(loaded.history.has_value());
  EXPECT_EQ(loaded.history->timestamps, history.timestamps);
  EXPECT_EQ(loaded.history->source, history.source);
  ASSERT_EQ(loaded.history->data.size(), history.data.size());
  for (std::size_t c = 0; c < history.data.size(); ++c) {
    // Channels are matched by position and not looked up by name, so the loop also proves that
    // their order survives.
    const auto& [name, values] = history.data.items[c];
    EXPECT_EQ(loaded.history->data.items[c].first, name);
    const Series& got = loaded.history->data.items[c].second;
    ASSERT_EQ(got.size(), values.size()) << name;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The NaN token carries no payload bits, so a NaN only has to come back as some NaN; other
      // values must match bit for bit.
      if (std::isnan(values[i]))
        EXPECT_TRUE(std::isnan(got[i])) << name << " " << i;
      else
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(values[i])) << name << " " << i;
    }
  }
}

TEST_F(ProjectFileTest, SavingReplacesAnExistingFile) {
  // The old content is far longer than a default project, so anything left of it after the new
  // text would make the load fail.
  const std::string file = write("old.json", std::string(100000, 'x'));
  save_project(file, AssetConfig{}, Thresholds{});
  EXPECT_EQ(load_project(file).asset, AssetConfig{});
}

// The parent path runs through a regular file, so no directory can be made there. The next test
// catches FileError for the same target, so that type has to remain a kind of InputError.
TEST_F(ProjectFileTest, SavingWhereNoFileCanBeMadeFails) {
  const std::string blocker = write("blocker", "a file, not a directory");
  EXPECT_THROW(save_project(blocker + "/inner/p.json", AssetConfig{}, Thresholds{}), InputError);
}

TEST_F(ProjectFileTest, WriteFailuresNameThePathAndTheFileSystemsReason) {
  const std::string blocker = write("blocker", "a file, not a directory");
  fs::create_directories(dir_ / "taken.json");
  // When the parent cannot be made, the message names that directory and not the target file. The
  // reason after the colon is worded by the system, so the test only asks that something follows
  // the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {blocker + "/inner/p.json", blocker + "/inner: "},  // the parent cannot be made
      {path("taken.json"), path("taken.json") + ": "},     // a directory stands in the way
  };
  for (const auto& [target, prefix] : cases) {
    try {
      save_project(target, AssetConfig{}, Thresholds{});
      ADD_FAILURE() << target;
    } catch (const FileError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size()) << message;
    }
  }
}

// The first test, where these members are unset, finds the closing brace right after the notes, so
// they appear only once they have a value. The end time shows the microseconds padded to six
// digits, .000005, and the parameter 20.0 is written as 20.
TEST_F(ProjectFileTest, AnAssetsAlarmMembersAreWrittenAfterItsNotesAndReadBack) {
  AssetConfig asset;
  asset.alarm_baseline_start = at(2026y / 1 / 1, 0h);
  asset.alarm_baseline_end = at(2026y / 1 / 3, 12h, microseconds{5});
  asset.alarm_parameters.set("off_hold_rows", 20.0);
  const std::string file = path("pinned.json");
  save_project(file, asset, Thresholds{});
  EXPECT_NE(read(file).find(with_line_ends("    \"notes\": \"\",\n"
                                           "    \"alarm_baseline_start\": \"2026-01-01T00:00:00+00:00\",\n"
                                           "    \"alarm_baseline_end\": \"2026-01-03T12:00:00.000005+00:00\",\n"
                                           "    \"alarm_parameters\": {\n      \"off_hold_rows\": 20\n    }\n  },\n")),
            std::string::npos)
      << read(file);
  EXPECT_EQ(load_project(file).asset, asset);
  // A refused member fails the load as any asset member does.
  const std::string bad = write("bad.json", R"({"asset": {"alarm_parameters": {"on_hold_rows": -1}}})");
  EXPECT_THROW(load_project(bad), ConstructionError);
}

TEST_F(ProjectFileTest, LoaderFillsAbsentPartsWithDefaults) {
  // A whole number in the file is accepted for a limit that is a real, and a limit left out keeps
  // its default even though its object is present.
  const std::string file = write("partial.json", R"({"thresholds": {"high_gvf_pct": 25}})");
  const ProjectContents loaded = load_project(file);
  EXPECT_EQ(loaded.asset, AssetConfig{});
  EXPECT_EQ(loaded.limits.high_gvf_pct, 25.0);
  EXPECT_EQ(loaded.limits.high_sand_ppm, 100.0);
  EXPECT_FALSE(loaded.history.has_value());
}

// Only these two forms stand for no history; an empty array in the same place is an error, as a
// later test shows.
TEST_F(ProjectFileTest, EmptyOrNullHistoryMeansNoHistory) {
  for (std::string_view history : {"{}", "null"}) {
    const std::string file = write("empty.json", "{\"history\": " + std::string(history) + "}");
    EXPECT_FALSE(load_project(file).history.has_value()) << history;
  }
}

TEST_F(ProjectFileTest, LoaderReadsTimestampsAndCellsLikeTheCsvReader) {
  // Cells may be numbers, null or text that reads as a number: blanks around it are dropped,
  // "1_000" is 1000 and "+.5" is 0.5. The number -1e400 is beyond the double range and becomes
  // minus infinity, the same as the text "-inf".
  const std::string file = write("loose.json", R"({
    "history": {
      "timestamps": ["05/01/2026 10:00", null, "", "2026-01-05T12:00:00Z", "2026-01-05 13:00:00"],
      "data": {"b": [1, null, " 12.5 ", "1_000", "nan"], "a": [2.5, -1e400, "-inf", 7, "+.5"]}
    }
  })");
  const ProjectContents loaded = load_project(file);
  ASSERT_TRUE(loaded.history.has_value());
  const TelemetryHistory& h = *loaded.history;
  ASSERT_EQ(h.timestamps.size(), 5u);
  EXPECT_EQ(iso_text(h.timestamps[0]), "2026-01-05T10:00:00+00:00");  // day first
  EXPECT_EQ(iso_text(h.timestamps[1]), "1970-01-01T01:00:00+00:00");  // null: index hours after 1970
  // An empty text counts as a missing timestamp just as null does, and index 2 gives 02:00 on the
  // first day of 1970.
  EXPECT_EQ(iso_text(h.timestamps[2]), "1970-01-01T02:00:00+00:00");
  EXPECT_EQ(iso_text(h.timestamps[3]), "2026-01-05T12:00:00+00:00");
  EXPECT_EQ(iso_text(h.timestamps[4]), "2026-01-05T13:00:00+00:00");
  ASSERT_EQ(h.data.size(), 2u);
  EXPECT_EQ(h.data.items[0].first, "b");  // the file's channel order
  const Series& b = h.data.items[0].second;
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], 1.0);
  EXPECT_TRUE(std::isnan(b[1]));
  EXPECT_EQ(b[2], 12.5);
  EXPECT_EQ(b[3], 1000.0);
  EXPECT_TRUE(std::isnan(b[4]));
  EXPECT_EQ(h.data.items[1].second, (Series{2.5, -kInf, -kInf, 7.0, 0.5}));
  // The file names no source, so the loader fills in this one.
  EXPECT_EQ(h.source, "project");
}

TEST_F(ProjectFileTest, LoaderFailsWithTheReadersError) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Cases about a single cell carry one empty timestamp, so that the lengths agree and the cell is
  // the only fault. "n/a" is refused here, while the text "nan" is accepted as a missing reading.
  const Case value_errors[] = {
      {"bom", "\xef\xbb\xbf{}"},
      {"not json", "{\"asset\": }"},
      {"empty file", ""},
      {"not utf-8", "{\"asset\": {\"notes\": \"\xff\"}}"},
      {"top level array", "[]"},
      {"history array", R"({"history": []})"},
      {"no timestamps", R"({"history": {"data": {}}})"},
      {"no data", R"({"history": {"timestamps": []}})"},
      {"timestamp number", R"({"history": {"timestamps": [5], "data": {}}})"},
      {"timestamps object", R"({"history": {"timestamps": {}, "data": {}}})"},
      {"data array", R"({"history": {"timestamps": [], "data": []}})"},
      {"channel not array", R"({"history": {"timestamps": [], "data": {"a": 1}}})"},
      {"cell n/a", R"({"history": {"timestamps": [""], "data": {"a": ["n/a"]}}})"},
      {"cell bool", R"({"history": {"timestamps": [""], "data": {"a": [true]}}})"},
      {"cell array", R"({"history": {"timestamps": [""], "data": {"a": [[1]]}}})"},
      {"source number", R"({"history": {"timestamps": [], "data": {}, "source": 3}})"},
      {"channel short", R"({"history": {"timestamps": ["", ""], "data": {"a": [1, 2], "b": [1]}}})"},
      {"channel long", R"({"history": {"timestamps": [""], "data": {"a": [1, 2]}}})"},
  };
  // write truncates the file, so bad.json holds just the current case's text on each pass.
  for (const auto& c : value_errors) EXPECT_THROW(load_project(write("bad.json", c.text)), InputError) << c.name;

  // Faults inside the asset or thresholds have their own error type. A null asset is refused
  // although an absent one gets defaults, and the text "20" is refused for a limit although a
  // channel cell may be text.
  const Case construction_errors[] = {
      {"unknown asset key", R"({"asset": {"pump_depth_ft": 9000}})"},
      {"asset null", R"({"asset": null})"},
      {"thresholds wrong kind", R"({"thresholds": {"high_gvf_pct": "20"}})"},
  };
  for (const auto& c : construction_errors)
    EXPECT_THROW(load_project(write("bad.json", c.text)), ConstructionError) << c.name;

  EXPECT_THROW(load_project(path("missing.json")), NotFoundError);
}

TEST_F(ProjectFileTest, ChannelOfTheWrongLengthIsNamed) {
  // Channel "a" has the right length, so the message must pick out "b" and give both counts.
  const std::string file = write("len.json", R"({"history": {"timestamps": ["", ""], "data": {"a": [1, 2], "b": [1]}}})");
  try {
    load_project(file);
    FAIL();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "Project channel 'b' has 1 values for 2 timestamps.");
  }
}

TEST_F(ProjectFileTest, UnreadableTimestampNamesTheText) {
  const std::string file = write("ts.json", R"({"history": {"timestamps": ["  yesterday "], "data": {}}})");
  try {
    load_project(file);
    FAIL();
  } catch (const InputError& e) {
    // The text is quoted without the blanks that surround it in the file.
    EXPECT_STREQ(e.what(), "Timestamp 'yesterday' is not recognized.");
  }
}

}  // namespace
}  // namespace rvlt
