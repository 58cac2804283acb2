// The live store: readings upserted in the library's own file, a locked
// library refusing without loss, and the library's own tables untouched.
#include "storage/live_store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "storage/asset_library.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// These tests send batches of readings to a live store and compare what it gives back as history,
// figures, wells and errors, at times through a second connection or a store opened anew on the
// same file. Readings are named by minutes after T0, which is midnight UTC, so minute 1440 begins
// the next day; the count of a day's rows relies on that.
const Instant T0 = Instant(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});

Instant at(int minute) { return T0 + std::chrono::minutes(minute); }

// The well comes last with a default, because most batches concern W1 alone; W2 serves to show
// that wells stay apart.
LiveReading reading(int minute, const std::string& channel, double value, const std::string& well = "W1") {
  return {well, channel, at(minute), value};
}

// The history as (minute, channel, value) triples, gaps left out.
struct Value {
  int minute;
  std::string channel;
  double value;
  // Compares the doubles exactly, so a value must come back from the file bit for bit.
  bool operator==(const Value&) const = default;
};

// The history is a table with one series per channel, all along the same timestamps, and NaN where
// a channel has no value at an instant. The triples come out by time first and then in the
// history's channel order, so comparing two lists checks both orders too.
std::vector<Value> values_of(const TelemetryHistory& h) {
  std::vector<Value> out;
  for (std::size_t r = 0; r < h.timestamps.size(); ++r)
    for (const auto& [channel, series] : h.data)
      if (!std::isnan(series[r]))
        out.push_back({static_cast<int>((h.timestamps[r] - T0) / std::chrono::minutes(1)), channel, series[r]});
  return out;
}

TEST(LiveStore, UpsertsOneValuePerWellInstantAndChannel) {
  // Each inner list is one call to store, which lets a case tell a repeat within a batch from a
  // repeat in a later one.
  struct Case {
    const char* name;
    std::vector<std::vector<LiveReading>> batches;
    std::vector<Value> stored;
  };
  // Expected values stand in the order of the history, not of sending. Known channels keep their
  // table order and the others follow by name, so "AUX 2" comes before "Casing Gas" although it
  // was sent after it. A NaN does not spoil its batch: the call succeeds and the reading beside it
  // is stored.
  const std::vector<Case> cases = {
      {"sent twice, stored once",
       {{reading(0, "motor_current_a", 40), reading(1, "motor_current_a", 41)},
        {reading(0, "motor_current_a", 40), reading(1, "motor_current_a", 41)}},
       {{0, "motor_current_a", 40}, {1, "motor_current_a", 41}}},
      {"a later value replaces the earlier",
       {{reading(0, "motor_current_a", 40), reading(0, "intake_pressure_psi", 900)},
        {reading(0, "motor_current_a", 45)}},
       {{0, "motor_current_a", 45}, {0, "intake_pressure_psi", 900}}},
      {"the last of a batch wins", {{reading(0, "motor_current_a", 40), reading(0, "motor_current_a", 42)}},
       {{0, "motor_current_a", 42}}},
      {"late and out of order, put in place",
       {{reading(5, "motor_current_a", 45), reading(2, "motor_current_a", 42)}, {reading(1, "motor_current_a", 41)},
        {reading(3, "motor_current_a", 43), reading(0, "motor_current_a", 40)}},
       {{0, "motor_current_a", 40},
        {1, "motor_current_a", 41},
        {2, "motor_current_a", 42},
        {3, "motor_current_a", 43},
        {5, "motor_current_a", 45}}},
      {"channels outside the table kept, after the table's",
       {{reading(0, "Casing Gas", 7), reading(0, "motor_current_a", 40), reading(0, "intake_pressure_psi", 900),
         reading(0, "AUX 2", 3)}},
       {{0, "motor_current_a", 40}, {0, "intake_pressure_psi", 900}, {0, "AUX 2", 3}, {0, "Casing Gas", 7}}},
      {"another well's readings stay its own", {{reading(0, "motor_current_a", 40), reading(0, "motor_current_a", 99, "W2")}},
       {{0, "motor_current_a", 40}}},
      {"non-finite values are not stored", {{reading(0, "motor_current_a", NAN), reading(1, "motor_current_a", 1)}},
       {{1, "motor_current_a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so no case finds the rows of the one before.
    TempDir dir;
    LiveStore store(dir / "assets.db");
    for (const auto& batch : c.batches) ASSERT_TRUE(store.store(batch));
    EXPECT_EQ(values_of(store.history("W1")), c.stored);
  }
}

// A long batch is written many rows to a statement; whatever its order, it
// must store what its readings stored one at a time would.
TEST(LiveStore, ALongBatchStoresWhatItsReadingsStoredOneByOneWould) {
  // Gives three readings per minute, minute after minute, so minute m of an ascending list starts
  // at index 3 * m. Casing Gas gets half a unit more, which shows up a value that slipped between
  // its column and another.
  const auto minutes = [](std::vector<int> ms, double offset = 0) {
    std::vector<LiveReading> out;
    for (int m : ms)
      for (const char* channel : {"motor_current_a", "intake_pressure_psi", "Casing Gas"})
        out.push_back(reading(m, channel, m + offset + (channel[0] == 'C' ? 0.5 : 0)));
    return out;
  };
  std::vector<int> ascending(200), descending(200);
  for (int m = 0; m < 200; ++m) ascending[m] = m, descending[m] = 199 - m;
  // The same instants again with other values a few rows on (in the same
  // statement) and far on (in another).
  std::vector<LiveReading> again = minutes(ascending);
  const std::vector<LiveReading> three = minutes({3}, 1000), seven = minutes({7}, 2000);
  // Minute 3 comes again just before minute 40, now with 1003 for the motor current, and that must
  // replace the 3 from the start of the batch. Minute 7 comes again much later with 2007. Since
  // the later reading wins, writing many rows at once must not change which one is later.
  again.insert(again.begin() + 3 * 40, three.begin(), three.end());
  again.insert(again.begin() + 3 * 150, seven.begin(), seven.end());
  std::vector<LiveReading> one_channel_later;
  // Touches one of three channels in rows already stored. The other two must keep their values,
  // which replacing a whole row would wipe out.
  for (int m = 100; m < 200; ++m) one_channel_later.push_back(reading(m, "motor_current_a", -m));
  struct Case {
    const char* name;
    std::vector<std::vector<LiveReading>> batches;
  };
  const std::vector<Case> cases = {
      {"in time order", {minutes(ascending)}},
      {"backwards", {minutes(descending)}},
      {"instants named again later in the batch", {again}},
      {"over rows already stored, with other values", {minutes(ascending), minutes(descending, 1000)}},
      {"one channel of stored rows replaced", {minutes(ascending), one_channel_later}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The same readings go into two files: whole takes a batch in one call, single takes one
    // reading per call and so serves as the measure.
    LiveStore whole(dir / "whole.db"), single(dir / "single.db");
    for (const auto& batch : c.batches) {
      ASSERT_TRUE(whole.store(batch));
      for (const LiveReading& r : batch) ASSERT_TRUE(single.store(std::span(&r, 1)));
    }
    const std::vector<Value> stored = values_of(single.history("W1"));
    // Two empty histories would be equal as well, and the comparison would prove nothing.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(values_of(whole.history("W1")), stored);
  }
}

// A long export's batches follow each other with no pause; the log must
// still be written again from its start rather than grow by all of them,
// and every row must be in the file for another connection and after a
// restart.
TEST(LiveStore, TheLogStaysShortWhileBatchesFollowEachOtherClosely) {
  TempDir dir;
  const std::string path = dir / "assets.db";
  // 200 batches of 4096 minutes are 819,200 rows. With eight channels that makes 32,768 readings
  // per batch.
  constexpr int BATCHES = 200, ROWS = 4096;
  const char* const channels[] = {"motor_current_a", "motor_voltage_v",     "motor_temp_c",  "intake_pressure_psi",
                                  "discharge_pressure_psi", "intake_temp_c", "vibration_g", "frequency_hz"};
  std::uintmax_t longest_log = 0;
  {
    LiveStore store(path);
    std::vector<LiveReading> batch;
    for (int b = 0; b < BATCHES; ++b) {
      batch.clear();
      // The batches join without overlapping, so each of them adds new rows and the expected total
      // is simply the product.
      for (int m = b * ROWS; m < (b + 1) * ROWS; ++m)
        for (const char* channel : channels) batch.push_back(reading(m, channel, m * 0.01));
      ASSERT_TRUE(store.store(batch));
      std::error_code error;
      // SQLite keeps its write-ahead log beside the database under this suffix. It is measured
      // while the store is open, since closing the last connection normally removes the file.
      const std::uintmax_t log = std::filesystem::file_size(path + "-wal", error);
      // On an error file_size returns the largest possible number, which would otherwise become
      // the longest log.
      ASSERT_FALSE(error) << error.message();
      longest_log = std::max(longest_log, log);
    }
    SQLite::Database other(path, SQLite::OPEN_READONLY);
    // Counts one row per instant, not per reading: the eight channels of a minute share a row.
    EXPECT_EQ(other.execAndGet("SELECT count(*) FROM live_rows").getInt64(), BATCHES * ROWS);
  }
  // Measured after the block has closed the store, when the log's contents have been moved into
  // the main file.
  const std::uintmax_t stored = std::filesystem::file_size(path);
  // 80u << 20 is 83,886,080 bytes. The data has to be that large for a log under half its size to
  // mean anything.
  EXPECT_GT(stored, 80u << 20);
  EXPECT_LT(longest_log, stored / 2);
  LiveStore again(path);
  EXPECT_EQ(again.figures("W1", at(0)).rows, BATCHES * ROWS);
}

TEST(LiveStore, ReadsUpToAnInstantAndCountsRows) {
  TempDir dir;
  LiveStore store(dir / "assets.db");
  std::vector<LiveReading> batch;
  // One reading an hour for three days: 72 rows, the last at minute 4260.
  for (int m = 0; m < 3 * 1440; m += 60) batch.push_back(reading(m, "motor_current_a", m));
  ASSERT_TRUE(store.store(batch));
  // The limit is inclusive: minutes 0, 60 and 120 make three rows.
  const TelemetryHistory h = store.history("W1", at(120));
  ASSERT_EQ(h.timestamps.size(), 3u);
  EXPECT_EQ(h.timestamps.back(), at(120));
  EXPECT_EQ(h.source, "W1");
  // The moment is half past midnight on the third day. It picks the day and cuts nothing off: all
  // 72 rows count, so do the day's 24, and the last reading lies at minute 4260, later than the
  // moment asked about.
  const LiveFigures f = store.figures("W1", at(2 * 1440 + 30));
  EXPECT_EQ(f.rows, 72);
  EXPECT_EQ(f.rows_today, 24);
  EXPECT_EQ(f.last_reading, at(3 * 1440 - 60));
  EXPECT_EQ(store.figures("nobody", at(0)).rows, 0);
  EXPECT_TRUE(store.history("nobody").timestamps.empty());
}

TEST(LiveStore, DeletesAWellWithItsRowsAndErrorsAndRegistersItAfreshLater) {
  TempDir dir;
  LiveStore store(dir / "assets.db");
  ASSERT_TRUE(store.store(std::vector{reading(0, "motor_current_a", 40), reading(0, "motor_current_a", 9, "W2")}));
  ASSERT_TRUE(store.add_error("W1", at(0), "a file was refused"));
  ASSERT_TRUE(store.delete_well("W1"));
  EXPECT_FALSE(store.load_well("W1"));
  EXPECT_TRUE(store.history("W1").timestamps.empty());
  EXPECT_TRUE(store.errors("W1").empty());
  // W2 has a value at the same instant and channel, so a deletion that went by anything but the
  // well would hit it.
  EXPECT_EQ(values_of(store.history("W2")), (std::vector<Value>{{0, "motor_current_a", 9}}));
  // The id it had is not used again by the next readings under its name.
  ASSERT_TRUE(store.store(std::vector{reading(1, "motor_current_a", 41)}));
  EXPECT_EQ(values_of(store.history("W1")), (std::vector<Value>{{1, "motor_current_a", 41}}));
  // Storing a reading is enough to register its well; nobody called save_well here.
  EXPECT_TRUE(store.load_well("W1"));
  // A well that does not exist counts as deleted, so the answer is true.
  EXPECT_TRUE(store.delete_well("nobody"));
}

TEST(LiveStore, ALockedLibraryAnswersFalseStoresNothingAndThenWorksAgain) {
  TempDir dir;
  LiveStore store(dir / "assets.db", LiveStoreOptions{50ms});
  ASSERT_TRUE(store.store(std::vector{reading(0, "motor_current_a", 40)}));
  {
    SQLite::Database other(dir / "assets.db", SQLite::OPEN_READWRITE);
    // Takes the write lock from a second connection and holds it until the ROLLBACK below.
    other.exec("BEGIN EXCLUSIVE");
    std::string error;
    // The batch also brings a channel the store has not seen, so the refusal falls on a batch that
    // needs a new channel id as well as new rows.
    EXPECT_FALSE(store.store(std::vector{reading(1, "motor_current_a", 41), reading(1, "new_channel", 2)}, &error));
    EXPECT_EQ(error, "The asset library is locked by another program; the readings wait until it is free.");
    EXPECT_FALSE(store.add_error("W1", at(1), "x"));
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(values_of(store.history("W1")), (std::vector<Value>{{0, "motor_current_a", 40}}));
  // The ids the refused batch made are not trusted afterwards.
  ASSERT_TRUE(store.store(std::vector{reading(1, "motor_current_a", 41), reading(1, "new_channel", 2)}));
  // An id remembered from the refused batch would have no entry in the file behind it. That
  // new_channel comes back under its own name shows it was given a valid one.
  EXPECT_EQ(values_of(store.history("W1")),
            (std::vector<Value>{{0, "motor_current_a", 40}, {1, "motor_current_a", 41}, {1, "new_channel", 2}}));
}

TEST(LiveStore, AnOldLibraryOpensGetsItsTablesAndKeepsWorking) {
  TempDir dir;
  const std::string path = dir / "assets.db";
  // Creates the file with the library's own tables, and stays open while the live store adds its
  // tables to the same file.
  const AssetLibrary library(path);
  AssetConfig asset;
  asset.asset_name = "N-07";
  library.save_asset(asset, Thresholds{});
  {
    LiveStore store(path);
    ASSERT_TRUE(store.store(std::vector{reading(0, "motor_current_a", 40)}));
  }
  // W1 is a watched well and not an asset, so storing its readings must not add it to this list.
  EXPECT_EQ(library.list_assets(), std::vector<std::string>{"N-07"});
  LiveStore again(path);
  EXPECT_EQ(values_of(again.history("W1")).size(), 1u);
}

TEST(LiveStore, KeepsWellsAndABoundedErrorList) {
  TempDir dir;
  LiveStore store(dir / "assets.db");
  WatchedWell well{"W1", "North 7", false, R"({"kind":"folder"})", at(0), at(1440)};
  ASSERT_TRUE(store.save_well(well));
  ASSERT_TRUE(store.set_paused("W1", true));
  // Mirrors the change in the local copy, so the whole-object comparison also shows that pausing
  // altered nothing else.
  well.paused = true;
  EXPECT_EQ(store.load_well("W1"), well);
  EXPECT_EQ(store.list_wells(), std::vector<WatchedWell>{well});
  EXPECT_EQ(store.load_well("W2"), std::nullopt);
  // Five more than are kept. Errors 0 to 4 fall out as the oldest and the list reads newest first,
  // so it runs from LIVE_ERRORS_KEPT + 4 down to 5.
  for (std::size_t k = 0; k < LIVE_ERRORS_KEPT + 5; ++k)
    ASSERT_TRUE(store.add_error("W1", at(static_cast<int>(k)), "error " + std::to_string(k)));
  const auto errors = store.errors("W1");
  ASSERT_EQ(errors.size(), LIVE_ERRORS_KEPT);
  EXPECT_EQ(errors.front().text, "error " + std::to_string(LIVE_ERRORS_KEPT + 4));
  EXPECT_EQ(errors.back().text, "error 5");
  EXPECT_EQ(store.errors("W1", 2).size(), 2u);
}

}  // namespace
}  // namespace rvlt
