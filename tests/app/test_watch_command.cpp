// `ravolith-welvantis watch CONFIG.json`: the real program over a real
// folder and library, killed in the middle of a stream of files and started
// again, and stopped by SIGTERM; and one watcher per library, the server's
// watching of the same library refusing it, and taking it over once the
// command is killed.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/io/json.h"
#include "storage/alarm_store.h"
#include "storage/asset_library.h"
#include "storage/live_store.h"
#include "tests/support/faulty_well.h"
#include "tests/support/harness.h"
#include "web_app/live_watch.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// File k holds `rows` one-minute rows starting at minute k * rows, so no two
// files share an instant and every stored row is one file's.
std::string stream_file(int k, int rows) {
  std::string text = "timestamp,motor_current_a,intake_pressure_psi\n";
  for (int r = 0; r < rows; ++r) {
    // Minutes run on from file to file, so stream_file(2, 3) starts at minute 6; its row r = 1 is
    // minute 7, stamped 1772323200 + 420 = 1772323620, with current 41.25 and pressure 902. The
    // pressure therefore tells which file a stored row came from, and the current its place within
    // that file.
    const long long minute = static_cast<long long>(k) * rows + r;
    text += std::to_string(1772323200 + 60 * minute) + "," + std::to_string(40 + r % 7) + ".25," +
            std::to_string(900 + k) + "\n";
  }
  return text;
}

// Each test gets a fresh directory with an inbox folder and a configuration that watches it as
// well W1. `dir` must stay declared before `folder` and `config`, because members are initialised
// in that order and both paths are built from it.
class WatchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    testing::write_file(config, R"({"data_dir":)" + json_quote((dir.path() / "data").string()) +
                                    R"(,"wells":[{"id":"W1","sources":[{"kind":"folder","settle_seconds":0.2,)"
                                    R"("import":{"time_format":"epoch_s","time_column":"timestamp"},"path":)" +
                                    json_quote(folder.string()) + "}]}]}");
  }
  // Reads through a store of its own on the library file, so it sees what was committed there and
  // not what a watcher still holds in memory. The tests call it once the watching has ended.
  TelemetryHistory stored() { return LiveStore((dir.path() / "data" / "assets.db").string()).history("W1"); }
  TempDir dir;
  fs::path folder = dir.path() / "in";
  fs::path config = dir.path() / "watch.json";
};

TEST_F(WatchCommand, OnceReadsWhatIsWaitingAndEnds) {
  testing::write_file(folder / "a.csv", stream_file(0, 3));
  testing::write_file(folder / "b.csv", "timestamp,motor_current_a\nnot a time,1\n");
  const auto run = testing::run_to_end({"watch", config.string(), "--once"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // Readings count values, not rows: three instants with two channels each make 6, while the
  // history below has 3 timestamps.
  EXPECT_NE(run.err.find("W1: stored 6 readings up to 2026-03-01T00:02:00+00:00"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("W1: b.csv: "), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(folder / "done" / "a.csv"));
  // A file that cannot be read is set aside with a text file beside it and does not fail the run,
  // so the status above is still 0.
  EXPECT_TRUE(fs::exists(folder / "error" / "b.csv.txt"));
  EXPECT_EQ(stored().timestamps.size(), 3u);
}

TEST_F(WatchCommand, AFaultInAWatchedFileIsInTheAlarmListAndHistory) {
  testing::write_file(folder / "fault.csv", testing::csv_of(testing::faulty_well(900)));
  const auto run = testing::run_to_end({"watch", config.string(), "--once"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string db = (dir.path() / "data" / "assets.db").string();
  std::vector<StoredAlarm> score;
  // The asset can have alarms from other sources too; those of the live score alone are kept,
  // since the bounds below are about when the score noticed the fault.
  for (StoredAlarm& a : list_alarms(db, {.asset_name = "W1"}, now_utc()))
    if (a.episode.source == "live_score") score.push_back(std::move(a));
  ASSERT_FALSE(score.empty()) << run.err;
  // The fault's rows, by the pinned default baseline of the well's 900 rows.
  const TelemetryHistory rows = testing::faulty_well(900);
  // ISO texts of one format and offset sort as their instants do, so comparing the text places the
  // start between the fault's first row and 30 rows later. An earlier start would be a false
  // alarm, a later one a slow detection.
  EXPECT_GE(score[0].episode.start, iso_text(rows.timestamps[testing::FAULT_START_ROW]));
  EXPECT_LE(score[0].episode.start, iso_text(rows.timestamps[testing::FAULT_START_ROW + 30]));
  EXPECT_NE(run.err.find("W1: alarm baseline pinned from 2026-03-01T00:00:00+00:00"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("W1: assessed 900 rows"), std::string::npos) << run.err;
  EXPECT_EQ(AssetLibrary(db).list_assessments("W1").size(), 1u);
}

// The two failures have different statuses: 2 when the command line or the configuration cannot be
// accepted, with the offending value named by its JSON path, and 1 when the configuration is well
// formed but a source cannot start.
TEST_F(WatchCommand, RefusesABadConfigurationAndASourceThatDoesNotStart) {
  testing::write_file(dir.path() / "bad.json", R"({"wells":[{"id":"W1","sources":[{"kind":"ftp"}]}]})");
  auto run = testing::run_to_end({"watch", (dir.path() / "bad.json").string(), "--once"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("wells[0].sources[0].kind: 'ftp' is not a kind of source; choose folder"), std::string::npos)
      << run.err;
  testing::write_file(dir.path() / "nopath.json", R"({"wells":[{"id":"W1","sources":[{"kind":"folder"}]}]})");
  run = testing::run_to_end({"watch", (dir.path() / "nopath.json").string(), "--once"}, dir.path());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("W1: The folder source did not start: path:"), std::string::npos) << run.err;
  EXPECT_EQ(testing::run_to_end({"watch"}, dir.path()).status, 2);
}

TEST_F(WatchCommand, AKilledWatchStartedAgainStoresEveryReadingOnce) {
  constexpr int FILES = 12;
  constexpr int ROWS = 40000;  // ten batches a file, so that the kill comes inside one
  auto write = [&](int k) {
    // Counting from 100 keeps the names equally long, f100 to f111, so that order by name is also
    // order in time; f9 and f10 would sort the other way round.
    testing::write_file(folder / ("f" + std::to_string(100 + k) + ".csv"), stream_file(k, ROWS));
  };
  int written = 0;
  for (; written < FILES / 2; ++written) write(written);
  testing::Program watch(std::vector<std::string>{"watch", config.string()}, dir.path());
  // More files arrive while it reads; it is killed once a file is part
  // stored after others were (the rows are no whole number of files).
  const fs::path library = dir.path() / "data" / "assets.db";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  long long rows = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (written < FILES) write(written++);
    try {
      // Opened anew on each turn because the file may not exist yet, and read-only so that this
      // poll cannot create it before the watch does. When opening or counting throws, `rows` keeps
      // its last value.
      SQLite::Database db(library.string(), SQLite::OPEN_READONLY);
      rows = db.execAndGet("SELECT count(*) FROM live_rows").getInt64();
    } catch (const SQLite::Exception&) {  // not made yet
    }
    // For example 84000 rows end the wait, being two files and 4000 rows of a third, while 120000
    // do not, being exactly three files.
    if (rows > 2 * ROWS && rows % ROWS != 0) break;
    std::this_thread::sleep_for(1ms);
  }
  // SIGKILL cannot be caught, so the watch gets no chance to finish its batch or tidy up. Waiting
  // for it afterwards makes sure the process is gone before the next one asks for the same
  // library.
  watch.signal(SIGKILL);
  watch.wait();
  while (written < FILES) write(written++);
  const auto run = testing::run_to_end({"watch", config.string(), "--once"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // With done/ as the sole entry, no file is left waiting and none was set aside under error/.
  EXPECT_EQ(testing::entries_of(folder).size(), 1u);  // done/ alone
  ASSERT_EQ(testing::entries_of(folder / "done").size(), static_cast<std::size_t>(FILES));
  const TelemetryHistory h = stored();
  // The rows of the interrupted file must not count twice or go missing: 12 files of 40000 rows
  // give exactly 480000 instants.
  ASSERT_EQ(h.timestamps.size(), static_cast<std::size_t>(FILES * ROWS));
  const Series& current = *h.data.find("motor_current_a");
  const Series& pressure = *h.data.find("intake_pressure_psi");
  for (std::size_t r = 0; r < h.timestamps.size(); ++r) {
    ASSERT_EQ(h.timestamps[r], h.timestamps[0] + std::chrono::minutes(r)) << r;
    // The remainder by ROWS comes first because the pattern restarts with each file: row 40000 is
    // the first of file 1 and holds 40.25, whereas 40000 % 7 = 2 would expect 42.25. Exact
    // comparison is fine, as quarters are exact in binary.
    ASSERT_EQ(current[r], 40 + static_cast<double>(r % ROWS % 7) + 0.25) << r;
    ASSERT_EQ(pressure[r], 900 + static_cast<double>(r / ROWS)) << r;
  }
}

TEST_F(WatchCommand, TerminateStopsItCleanly) {
  testing::Program watch(std::vector<std::string>{"watch", config.string()}, dir.path());
  testing::write_file(folder / "a.csv", stream_file(0, 3));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The signal waits until a file has gone through, so it reaches a watch that is fully running
  // and not one still starting.
  while (!fs::exists(folder / "done" / "a.csv") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(folder / "done" / "a.csv"));
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(10s), 0);
  const std::string err = watch.rest_of_stderr();
  EXPECT_TRUE(err.ends_with("watch: stopped\n")) << err;
  EXPECT_EQ(stored().timestamps.size(), 3u);
}

// A folder well as the page adds it, read as the configuration's well is.
Json page_well(const std::string& id, const fs::path& folder) {
  // The id goes into the JSON as it stands, so it must need no escaping; the path is quoted
  // properly.
  return parse_json(R"({"id": ")" + id + R"(", "sources": [{"kind": "folder", "settle_seconds": 0.2, "path": )" +
                    json_quote(folder.string()) +
                    R"(, "import": {"time_format": "epoch_s", "time_column": "timestamp"}}]})");
}

bool appears(const fs::path& file, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Looked at once more after the loop, so a file that arrives just at the limit still counts.
  return fs::exists(file);
}

TEST_F(WatchCommand, ALibraryTheServerWatchesEndsTheWatchWithOneSentenceReadingNothing) {
  const fs::path data = dir.path() / "data";
  const fs::path page_folder = dir.path() / "page";
  fs::create_directories(data);
  fs::create_directories(page_folder);
  const std::string db = (data / "assets.db").string();
  LiveWatch live(db);
  live.start();
  // The well is what makes the server hold the library; as the next test shows, a server whose one
  // well was removed leaves it free for the command.
  live.add(page_well("P1", page_folder));
  testing::write_file(folder / "a.csv", stream_file(0, 3));

  auto run = testing::run_to_end({"watch", config.string(), "--once"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // The whole of standard error is compared, so any further line would fail the test. The process
  // named is this test's own, since the LiveWatch runs inside it.
  EXPECT_EQ(run.err, "watch: the asset library " + db + " is already watched by another program (process " +
                         std::to_string(platform::process_id()) + "), so this one ends.\n");
  EXPECT_TRUE(fs::exists(folder / "a.csv"));
  EXPECT_FALSE(fs::exists(folder / "done"));

  live.stop();
  run = testing::run_to_end({"watch", config.string(), "--once"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(folder / "done" / "a.csv"));
}

TEST_F(WatchCommand, TheServerListsTheWatchedWellsAndTakesThemOverOnceTheWatchIsKilled) {
  // The server watches nothing when the command starts: its one well was removed.
  const fs::path page_folder = dir.path() / "page";
  fs::create_directories(page_folder);
  fs::create_directories(dir.path() / "data");
  LiveWatch live((dir.path() / "data" / "assets.db").string());
  live.start();
  live.add(page_well("P1", page_folder));
  // Removed this way the well is no longer watched but stays listed, which is why P1 still appears
  // below, with no value for `elsewhere`.
  live.remove("P1", false);

  testing::Program watch(std::vector<std::string>{"watch", config.string()}, dir.path());
  testing::write_file(folder / "a.csv", stream_file(0, 3));
  ASSERT_TRUE(appears(folder / "done" / "a.csv", 20s));
  std::map<std::string, std::optional<bool>> elsewhere;
  for (const LiveWellView& w : live.wells(now_utc())) elsewhere[w.stored.id] = w.elsewhere;
  EXPECT_EQ(elsewhere, (std::map<std::string, std::optional<bool>>{{"P1", std::nullopt}, {"W1", true}}));
  live.add(page_well("P1", page_folder));
  for (const LiveWellView& w : live.wells(now_utc())) elsewhere[w.stored.id] = w.elsewhere;
  EXPECT_EQ(elsewhere, (std::map<std::string, std::optional<bool>>{{"P1", false}, {"W1", true}}));
  const std::optional<WatchLeaseHolder> other = live.watched_elsewhere();
  ASSERT_TRUE(other);
  // The holder names the wells it reads, so P1, added back at the server meanwhile, is not among
  // them.
  EXPECT_EQ(*other, (WatchLeaseHolder{static_cast<long>(watch.pid()), {"W1"}}));
  // The page's well waits: the command reads the wells of its configuration.
  testing::write_file(page_folder / "p.csv", stream_file(1, 3));
  // Ten times the folder's settling time of 0.2 s: a server that was reading P1 would have moved
  // the file by then.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(fs::exists(page_folder / "p.csv"));

  watch.signal(SIGKILL);
  watch.wait();
  // Taken over by the server's own retry: nothing is asked of it meanwhile.
  EXPECT_TRUE(appears(page_folder / "done" / "p.csv", 30s));
  EXPECT_FALSE(live.watched_elsewhere());
  // W1 was never added at the server; it comes from the command's configuration, so this file
  // being read shows that the server took over the command's well as well as its own.
  testing::write_file(folder / "b.csv", stream_file(2, 3));
  EXPECT_TRUE(appears(folder / "done" / "b.csv", 20s));
  // An optional tests true when it holds any value, even false, so this asks that `elsewhere` be
  // empty for each well, not merely that it be false as P1's was while the command ran.
  for (const LiveWellView& w : live.wells(now_utc())) EXPECT_FALSE(w.elsewhere) << w.stored.id;
  live.stop();
  // W1 has the three rows of a.csv (minutes 0 to 2) and the three of b.csv (minutes 6 to 8); p.csv
  // belongs to P1.
  EXPECT_EQ(stored().timestamps.size(), 6u);
}

}  // namespace
}  // namespace rvlt
