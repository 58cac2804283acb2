// The watch configuration's refusals, and the watcher storing a folder's
// readings, calling its hook, pausing while the library is locked or full.
#include "live/watcher.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "storage/live_store_for_tests.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// Each case pairs a configuration with the start of the message that must refuse it. Messages
// about a member open with its path, counted from 0, so the second well's repeated id is reported
// as wells[1].id.
TEST(WatchConfig, RefusesBadConfigurationsNamingTheMember) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "The watch configuration is not JSON: "},
      {"[]", "The watch configuration must be a JSON object."},
      {R"({"wells":[],"x":1})", "x: is not a member of a watch configuration."},
      {R"({"wells":[]})", "wells: must be an array of at least one well."},
      {R"({"wells":[{"sources":[{"kind":"folder"}]}]})", "wells[0].id: is missing."},
      {R"({"wells":[{"id":"A","sources":[]}]})", "wells[0].sources: must be an array of at least one source."},
      {R"({"wells":[{"id":"A","sources":[{"path":"x"}]}]})", "wells[0].sources[0].kind: is missing; choose folder"},
      {R"({"wells":[{"id":"A","sources":[{"kind":"ftp"}]}]})",
       "wells[0].sources[0].kind: 'ftp' is not a kind of source; choose folder"},
      {R"({"wells":[{"id":"A","sources":[{"kind":"folder"}]},{"id":"A","sources":[{"kind":"folder"}]}]})",
       "wells[1].id: 'A' is named twice."},
      {R"({"wells":[{"id":"A","baseline":{"start":"2026-01-02","end":"2026-01-01"},"sources":[{"kind":"folder"}]}]})",
       "wells[0].baseline.end: must come after start."},
      {R"({"wells":[{"id":"A","baseline":{"start":"soon","end":"2026-01-01"},"sources":[{"kind":"folder"}]}]})",
       "wells[0].baseline.start: Timestamp 'soon' is not recognized."},
      {R"({"wells":[{"id":"A","colour":1,"sources":[{"kind":"folder"}]}]})", "wells[0].colour: is not a member"},
      {R"({"data_dir":3,"wells":[{"id":"A","sources":[{"kind":"folder"}]}]})", "data_dir: must be a text"},
      {R"({"assessment_minutes":-1,"wells":[{"id":"A","sources":[{"kind":"folder"}]}]})",
       "assessment_minutes: must be a whole number of minutes from 0 (never)"},
      {R"({"assessment_minutes":1.5,"wells":[{"id":"A","sources":[{"kind":"folder"}]}]})",
       "assessment_minutes: must be a whole number"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_watch_config(text);
      // A text that parses without an exception is recorded as a failure, and the loop still goes
      // on to the remaining cases; SCOPED_TRACE puts the text beside whatever fails.
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      // Only the first message.size() characters are compared, so an entry may stop before details
      // such as the JSON parser's own explanation. A message shorter than the entry fails too.
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
    }
  }
  const WatchConfig c = parse_watch_config(
      R"({"data_dir":"/d","wells":[{"id":"A","asset":"North 7","baseline":{"start":"2026-01-01","end":"2026-01-08"},)"
      R"("sources":[{"kind":"folder","path":"x"}]}]})");
  ASSERT_EQ(c.wells.size(), 1u);
  EXPECT_EQ(c.wells[0].asset_name, "North 7");
  EXPECT_EQ(c.wells[0].baseline_end, _parse_timestamp("2026-01-08", 0));
  EXPECT_EQ(c.wells[0].sources[0].find("path")->text, "x");
  // The text above names no assessment_minutes, so 60 minutes is the default; the next text sets
  // 15 and must get 15.
  EXPECT_EQ(c.assessment_every, std::chrono::minutes(60));
  EXPECT_EQ(parse_watch_config(R"({"assessment_minutes":15,"wells":[{"id":"A","sources":[{"kind":"folder"}]}]})")
                .assessment_every,
            std::chrono::minutes(15));
}

// One watcher goes through a whole life here: a source that cannot start, a locked library, a
// stored file, and a well that is paused and resumed. Later checks rely on what the earlier steps
// left in the library and the folder.
TEST(Watcher, StoresAFoldersReadingsCallsTheHookAndWaitsOutALockedLibrary) {
  TempDir dir;
  const fs::path folder = dir.path() / "in";
  fs::create_directories(folder);
  // The folder's path goes through json_quote so that a backslash or quote in it cannot break the
  // JSON. The second source has no path on purpose: parsing accepts it, and the refusal comes only
  // when the watcher starts it.
  const WatchConfig config = parse_watch_config(
      R"({"wells":[{"id":"W1","asset":"North 7","sources":[{"kind":"folder","settle_seconds":0,"path":)" +
      json_quote(folder.string()) + R"(},{"kind":"folder"}]}]})");
  LiveStore store((dir.path() / "assets.db").string(), LiveStoreOptions{50ms});
  std::vector<std::vector<Instant>> hooked;
  std::ostringstream progress;
  // The hook holds hooked by reference and the watcher is handed a pointer to progress, so both
  // are declared before the watcher and outlive it.
  Watcher watcher(config, store, [&](const std::string& well, const std::vector<Instant>& instants) {
    EXPECT_EQ(well, "W1");
    hooked.push_back(instants);
  }, &progress);
  ASSERT_EQ(watcher.start_failures().size(), 1u);  // the second source has no path
  EXPECT_EQ(watcher.start_failures()[0], "W1: folder: path: the folder to watch must be given as a text.");

  // The rows are written newest first, while the hook is expected to get its instants in ascending
  // order.
  testing::write_file(folder / "a.csv", "timestamp,motor_current_a\n2026-03-01T00:01:00Z,41\n2026-03-01T00:00:00Z,40\n");
  {
    // A second connection in an exclusive transaction keeps the store from writing. The inner
    // scope closes that connection again before the watcher is expected to succeed.
    SQLite::Database other(dir.path() / "assets.db", SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    // Two polls meet the lock, so the same refusal arises twice; the count of error texts further
    // down depends on this. The file has to stay in the folder meanwhile, as its readings are not
    // stored yet.
    EXPECT_EQ(watcher.poll_all(0ms), 0u);
    EXPECT_EQ(watcher.poll_all(0ms), 0u);
    EXPECT_TRUE(fs::exists(folder / "a.csv"));
    other.exec("ROLLBACK");
  }
  // The count is of readings: two rows with one channel give 2. Only now does the file move to the
  // done folder.
  EXPECT_EQ(watcher.run_once(5s), 2u);
  EXPECT_TRUE(fs::exists(folder / "done" / "a.csv"));
  // One call carries both instants of the file, and the polls that stored nothing made no call.
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], (std::vector<Instant>{_parse_timestamp("2026-03-01T00:00:00Z", 0),
                                             _parse_timestamp("2026-03-01T00:01:00Z", 0)}));
  // The time passed in serves as the present: 00:11 less the newest reading at 00:01 gives the lag
  // of 600 s, and both rows fall on that same day.
  const auto status = watcher.status(_parse_timestamp("2026-03-01T00:11:00Z", 0));
  ASSERT_EQ(status.size(), 1u);
  const WellStatus& s = status[0];
  EXPECT_EQ(s.asset_name, "North 7");
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_EQ(s.sources[0].status.state, "idle");
  // A source that failed to start keeps its place in the list, so the indexes follow the
  // configuration's order.
  EXPECT_EQ(s.sources[1].status.state, "error");
  EXPECT_EQ(s.rows, 2);
  EXPECT_EQ(s.rows_today, 2);
  EXPECT_EQ(s.lag, 600s);
  // The refusal is in the list once, however often it was offered.
  std::vector<std::string> texts;
  for (const LiveError& e : s.errors) texts.push_back(e.text);
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "The asset library is locked by another program; the readings wait until it is free."),
            1) << progress.str();
  EXPECT_NE(progress.str().find("W1: stored 2 readings up to 2026-03-01T00:01:00+00:00\n"), std::string::npos);
  // The test never registers the well itself, so the name in the library must have come from the
  // configuration through the watcher.
  EXPECT_EQ(store.load_well("W1")->asset_name, "North 7");
  const Json json = well_status_json(s);
  // The comparison ends where the first error's time begins, so it fixes the members' order and
  // spacing without depending on when the error arose.
  EXPECT_TRUE(to_json_compact(json).starts_with(
      R"({"id": "W1", "asset": "North 7", "paused": false, "sources": [{"kind": "folder", "state": "idle", )"
      R"("last_reading": "2026-03-01T00:01:00+00:00", "last_error": null}, {"kind": "folder", "state": "error", )"
      R"("last_reading": null, "last_error": "The folder source did not start: path: the folder to watch must be )"
      R"(given as a text."}], "last_reading": "2026-03-01T00:01:00+00:00", "lag_seconds": 600, "rows_today": 2, )"
      R"("rows": 2, "errors": [{"time": ")"))
      << to_json_compact(json);

  // A well the user paused is not read until resumed.
  ASSERT_TRUE(store.set_paused("W1", true));
  // The pause is set through the store, not the watcher, and takes effect on the running watcher.
  // The waiting file is left untouched, and the same file yields its single reading after the
  // pause is lifted.
  testing::write_file(folder / "b.csv", "timestamp,motor_current_a\n2026-03-01T00:02:00Z,42\n");
  EXPECT_EQ(watcher.run_once(5s), 0u);
  EXPECT_TRUE(fs::exists(folder / "b.csv"));
  EXPECT_TRUE(watcher.status(_parse_timestamp("2026-03-01T00:11:00Z", 0))[0].paused);
  ASSERT_TRUE(store.set_paused("W1", false));
  EXPECT_EQ(watcher.run_once(5s), 1u);
}

// A write that fails for lack of room must leave neither part of the file's rows in the library
// nor the file in the done folder, so that a later poll can store it whole.
TEST(Watcher, KeepsAFilesReadingsWhileTheLibraryIsFullAndStoresThemWholeOnceItHasRoom) {
  TempDir dir;
  const fs::path folder = dir.path() / "in";
  fs::create_directories(folder);
  const WatchConfig config = parse_watch_config(
      R"({"wells":[{"id":"W1","sources":[{"kind":"folder","settle_seconds":0,"path":)" + json_quote(folder.string()) +
      R"(}]}]})");
  LiveStore store((dir.path() / "assets.db").string(), LiveStoreOptions{50ms});
  Watcher watcher(config, store);
  // More rows than the pages the new file has free can hold.
  std::string csv = "timestamp,motor_current_a,intake_pressure_psi\n";
  const Instant start = _parse_timestamp("2026-03-01T00:00:00Z", 0);
  constexpr int ROWS = 600;
  // Rows are a minute apart, from 00:00 to 09:59, so no two share a timestamp and 600 rows must
  // come back as 600 timestamps.
  for (int i = 0; i < ROWS; ++i) csv += iso_text(start + std::chrono::minutes(i)) + ",40.5,1200.25\n";
  testing::write_file(folder / "a.csv", csv);

  const std::string full = "The asset library is full (its disk or its size limit); the readings wait until it has room.";
  // The limit is lowered only after the store and the watcher have been built, so it is the
  // storing of readings that meets it.
  testing::limit_live_store_pages(store, 1);
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(watcher.poll_all(0ms), 0u);
  EXPECT_TRUE(fs::exists(folder / "a.csv"));
  EXPECT_FALSE(fs::exists(folder / "done" / "a.csv"));
  EXPECT_EQ(store.history("W1").timestamps.size(), 0u);
  // This is the source's own state, reached without a call of set_paused.
  EXPECT_EQ(watcher.status(start)[0].sources[0].status.state, "paused");

  testing::limit_live_store_pages(store, 1'073'741'823);
  // Here readings are counted, 2 × 600 = 1200, while the history and the figures below count rows,
  // 600.
  EXPECT_EQ(watcher.run_once(10s), static_cast<std::size_t>(2 * ROWS));  // two channels a row
  EXPECT_TRUE(fs::exists(folder / "done" / "a.csv"));
  EXPECT_FALSE(fs::exists(folder / "a.csv"));
  const TelemetryHistory history = store.history("W1");
  EXPECT_EQ(history.timestamps.size(), static_cast<std::size_t>(ROWS));
  EXPECT_EQ(store.figures("W1", start).rows, ROWS);
  // The refusal is in the list once, though three polls met it; the list
  // kept it even while the library had no room for it.
  std::vector<std::string> texts;
  // The status is kept in a variable because the loop refers into it; looping directly over
  // watcher.status(start)[0].errors would, before C++23, read a vector that is already destroyed.
  const std::vector<WellStatus> status = watcher.status(start);
  for (const LiveError& e : status[0].errors) texts.push_back(e.text);
  // The whole list is compared, so an additional error of another kind would fail as well.
  EXPECT_EQ(texts, std::vector<std::string>{full});
}

}  // namespace
}  // namespace rvlt
