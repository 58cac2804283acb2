// The live routes through the request pipeline with a real library file:
// every refusal changing nothing, a well added, paused, resumed, removed with
// its readings kept and deleted, a password never answered; and a folder well
// of the real server, whose files arrive while it runs and reach the well's
// figures and analysis, watched again after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/io/json.h"
#include "core/io/telemetry_csv.h"
#include "core/io/timestamps.h"
#include "storage/alarm_store.h"
#include "storage/asset_library.h"
#include "tests/support/faulty_well.h"
#include "tests/web_app/route_fixture.h"
#include "core/runtime/platform.h"
#include "live/watch_lease.h"
#include "web_app/live_watch.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string folder_well(const std::string& id, const fs::path& folder, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "asset": "North 7", "sources": [{"kind": "folder", "path": )" +
         to_json_compact(Json::from_string(folder.string())) + R"(, "settle_seconds": 0)" + extra + "}]}";
}

// A file that appears whole, as an export tool's rename makes it appear.
void drop(const fs::path& folder, const std::string& name, const std::string& text) {
  testing::write_file(folder / (name + ".part"), text);
  fs::rename(folder / (name + ".part"), folder / name);
}

class LiveRoutes : public testing::RouteFixture {
 protected:
  fs::path folder = dir.path() / "in";
  void SetUp() override { fs::create_directories(folder); }

  Json well(const std::string& id) {
    const Response r = get("/api/live/wells/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  }
  // Waits for the well's stored rows to reach `rows`.
  Json well_with_rows(const std::string& id, std::int64_t rows) {
    for (int i = 0; i < 300; ++i) {
      Json w = well(id);
      if (w.find("rows")->integer >= rows) return w;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the well never held " << rows << " rows";
    return well(id);
  }
};

TEST_F(LiveRoutes, RefusesUnknownIdsAndBadSettingsChangingNothing) {
  ASSERT_EQ(post("/api/live/wells", folder_well("W-1", folder)).status, 200);
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    std::string message;  // a refusal that names a list of kinds is compared up to it
  };
  const Case cases[] = {
      {"GET", "/api/live/wells/W-9", "", 404, "No watched well is called 'W-9'."},
      {"GET", "/api/live/wells/W-9/history", "", 404, "No watched well is called 'W-9'."},
      {"POST", "/api/live/wells/W-9/pause", "{}", 404, "No watched well is called 'W-9'."},
      {"POST", "/api/live/wells/W-9/remove", "{}", 404, "No watched well is called 'W-9'."},
      {"POST", "/api/live/wells/W-1/silence", "{}", 404, "Not found"},
      {"GET", "/api/live/wells/W-1/errors", "", 404, "Not found"},
      {"POST", "/api/live/wells", "[]", 400, "The well must be sent as a JSON object."},
      {"POST", "/api/live/wells", "{}", 400, "id: is missing."},
      {"POST", "/api/live/wells", R"({"id": "W-2"})", 400, "sources: must be an array of at least one source."},
      {"POST", "/api/live/wells", R"({"id": "W-2", "sources": [{"kind": "modbus"}]})", 400,
       "sources[0].kind: 'modbus' is not a kind of source; choose "},
      {"POST", "/api/live/wells", R"({"id": "W-2", "pump": 1, "sources": [{"kind": "folder"}]})", 400,
       "pump: is not a member of this object."},
      {"POST", "/api/live/wells", R"({"id": "W-2", "sources": [{"kind": "folder", "path": "in"}]})", 400,
       "sources[0].path: give the folder's full path."},
      {"POST", "/api/live/wells", folder_well("W-2", folder / "missing"), 400,
       "sources[0].path: '" + (folder / "missing").string() + "' is not a folder."},
      {"POST", "/api/live/wells", folder_well("W-2", folder, R"(, "settle_seconds": -1)"), 400,
       "sources[0].settle_seconds: must be a number of seconds from 0 to 86400."},
      {"POST", "/api/live/wells", folder_well("W/2", folder), 400,
       "id: must not hold a slash, a backslash or a control character."},
      {"POST", "/api/live/wells", folder_well("W-1", folder), 400,
       "The well 'W-1' is already watched; remove it first to change its sources."},
      {"POST", "/api/live/wells/W-1/remove", R"({"delete_readings": "yes"})", 400,
       "delete_readings: must be true or false."},
      {"POST", "/api/live/wells/W-1/pause", "[1]", 400, "The request body must be a JSON object."},
      {"GET", "/api/live/wells/W-1/history?from=soon", "", 400, "The time 'soon' given as 'from' could not be read."},
      {"GET", "/api/live/wells/W-1/history?from=2026-02-01&to=2026-01-01", "", 400,
       "The period's end comes before its start."},
      {"GET", "/api/live/wells/W-1/history?width=5", "", 400, "The view width must be a whole number from 100 to 10000."},
      {"POST", "/api/live/wells/W-1/analyze", "{}", 400, "The well 'W-1' has no stored readings yet."},
  };
  const std::string before = get("/api/live/wells").body;
  for (const Case& c : cases) {
    const Response r = std::string(c.method) == "GET" ? get(c.target) : post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body.substr(0, c.message.size()), c.message) << c.target << " " << c.body;
  }
  EXPECT_EQ(get("/api/live/wells").body, before);
  EXPECT_EQ(get("/api/live/wells/W-1", false).status, 403);
}

// The list reads the library's statuses and open alarms once for all its
// wells: each well must still show its own asset's, and none another's.
TEST_F(LiveRoutes, EachWellShowsTheOpenAlarmsAndStatusOfItsOwnAsset) {
  ASSERT_EQ(post("/api/live/wells", folder_well("N-07", folder)).status, 200);  // asset "North 7"
  const std::string alone = R"({"id": "S-2", "sources": [{"kind": "folder", "path": )" +
                            to_json_compact(Json::from_string(folder.string())) + "}]}";
  ASSERT_EQ(post("/api/live/wells", alone).status, 200);  // its own id as asset
  const auto episode = [](const char* start, std::optional<std::string> end) {
    AlarmEpisodeRecord e;
    e.source = "live_score";
    e.start = e.peak_at = start;
    e.end = std::move(end);
    e.severity = "ALERT";
    return e;
  };
  const std::vector<std::int64_t> north = record_alarm_episodes(
      state->library_path(), "North 7",
      {episode("2026-12-01T00:00:00+00:00", std::nullopt), episode("2026-12-02T00:00:00+00:00", std::nullopt),
       episode("2026-11-01T00:00:00+00:00", "2026-11-01T06:00:00+00:00")},
      std::nullopt, now_utc());
  record_alarm_episodes(state->library_path(), "Elsewhere", {episode("2026-12-01T00:00:00+00:00", std::nullopt)},
                        std::nullopt, now_utc());
  // A shelved episode is still open.
  shelve_alarm(state->library_path(), north[0], now_utc() + std::chrono::hours(1), "pump change", "me", now_utc());
  AssetConfig asset;
  asset.asset_name = "North 7";
  AnalysisResult older, latest;
  older.asset_name = latest.asset_name = "North 7";
  older.status = "NORMAL";
  latest.status = "WATCH";
  const AssetLibrary library(state->library_path());
  library.save_asset(asset, Thresholds{});
  library.save_assessment(older);
  library.save_assessment(latest);

  const Json list = parse_json(get("/api/live/wells").body);
  const std::vector<Json>& wells = list.find("wells")->array;
  ASSERT_EQ(wells.size(), 2u);
  EXPECT_EQ(wells[0].find("id")->text, "N-07");
  EXPECT_EQ(wells[0].find("open_alarms")->integer, 2);
  EXPECT_EQ(wells[0].find("status")->text, "WATCH");
  EXPECT_EQ(wells[1].find("id")->text, "S-2");
  EXPECT_EQ(wells[1].find("open_alarms")->integer, 0);
  EXPECT_TRUE(wells[1].find("status")->is_null());
  const Json one = well("N-07");
  EXPECT_EQ(one.find("open_alarms")->integer, 2);
  EXPECT_EQ(one.find("status")->text, "WATCH");
}

TEST_F(LiveRoutes, AddsPausesResumesAndRemovesKeepingOrDeletingTheReadings) {
  state->live().start();
  Response r = post("/api/live/wells", folder_well("N 07", folder));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body).find("state")->text, "watching");
  drop(folder, "a.csv", testing::small_csv(60));
  EXPECT_EQ(well_with_rows("N%2007", 60).find("last_reading")->text, "2026-01-03T11:00:00+00:00");

  r = post("/api/live/wells/N%2007/pause", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body).find("state")->text, "paused");
  r = post("/api/live/wells/N%2007/resume", "");
  EXPECT_FALSE(parse_json(r.body).find("paused")->boolean);

  // Removed, it is no longer watched, and keeps what it had; added again, it
  // goes on with its history.
  ASSERT_EQ(post("/api/live/wells/N%2007/remove", "{}").status, 200);
  Json w = well("N%2007");
  EXPECT_FALSE(w.find("watched")->boolean);
  EXPECT_EQ(w.find("state")->text, "removed");
  EXPECT_EQ(w.find("rows")->integer, 60);
  drop(folder, "b.csv", testing::small_csv(80));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fs::exists(folder / "b.csv")) << "a removed well's folder is not read";
  ASSERT_EQ(post("/api/live/wells", folder_well("N 07", folder)).status, 200);
  well_with_rows("N%2007", 80);

  r = post("/api/live/wells/N%2007/remove", R"({"delete_readings": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"removed": "N 07", "readings_deleted": true})");
  EXPECT_EQ(get("/api/live/wells").body, R"({"wells": []})");
  state->live().stop();
}

TEST_F(LiveRoutes, AnotherProgramsWatchIsListedAndTakenOverOnceItEnds) {
  const std::string db = state->library_path();
  state->live().start();
  // A library nobody watches gains no lock file, and its answer stays as it was.
  EXPECT_EQ(get("/api/live/wells").body, R"({"wells": []})");
  EXPECT_FALSE(fs::exists(watch_lock_path(db)));

  // Another watcher of W-1 holds the library: a lease of this process's own,
  // as a watch command's would be.
  std::unique_ptr<WatchLease> other = WatchLease::try_take(db, {"W-1"});
  ASSERT_NE(other, nullptr);
  const fs::path second = dir.path() / "in2";
  fs::create_directories(second);
  ASSERT_EQ(post("/api/live/wells", folder_well("W-1", folder)).status, 200);
  Response r = post("/api/live/wells", folder_well("W-2", second));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body).find("state")->text, "waiting");
  r = post("/api/live/wells/W-2/pause", "");
  EXPECT_EQ(parse_json(r.body).find("state")->text, "paused");
  r = post("/api/live/wells/W-2/resume", "");
  EXPECT_EQ(parse_json(r.body).find("state")->text, "waiting");
  EXPECT_EQ(well("W-1").find("state")->text, "elsewhere");
  drop(folder, "a.csv", testing::small_csv(10));
  const Json list = parse_json(get("/api/live/wells").body);
  ASSERT_EQ(list.object.size(), 2u);
  EXPECT_EQ(list.object[1].first, "watched_elsewhere");
  EXPECT_EQ(to_json_compact(list.object[1].second),
            R"({"process": )" + std::to_string(platform::process_id()) + R"(, "wells": ["W-1"]})");
  EXPECT_EQ(list.find("wells")->array.at(0).find("rows")->integer, 0);
  EXPECT_TRUE(fs::exists(folder / "a.csv"));

  // Once it ends, the server's own retry watches both, with nothing asked.
  other.reset();
  well_with_rows("W-1", 10);
  const Json after = parse_json(get("/api/live/wells").body);
  EXPECT_EQ(after.find("watched_elsewhere"), nullptr);
  for (const Json& w : after.find("wells")->array) EXPECT_EQ(w.find("state")->text, "watching");
  // This program holds the library now.
  EXPECT_EQ(WatchLease::try_take(db, {"W-1"}), nullptr);
  EXPECT_EQ(read_lease_holder(db), (WatchLeaseHolder{platform::process_id(), {"W-1", "W-2"}}));
  state->live().stop();
  EXPECT_NE(WatchLease::try_take(db, {"W-1"}), nullptr);
}

TEST_F(LiveRoutes, APasswordIsKeptApartAndNeverAnswered) {
  const Response r = post("/api/live/wells", folder_well("W-3", folder, R"(, "password": "s3cret-Pw")"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json added = parse_json(r.body);
  const Json& source = added.find("sources")->array.at(0);
  EXPECT_TRUE(source.find("password_set")->boolean);
  EXPECT_EQ(source.find("password_file"), nullptr);
  for (const std::string& answer : {r.body, get("/api/live/wells").body})
    EXPECT_EQ(answer.find("s3cret-Pw"), std::string::npos) << answer;
  // Neither the library's file nor its log holds it; the file beside it does,
  // for this user alone.
  for (const char* name : {"assets.db", "assets.db-wal"})
    EXPECT_EQ(testing::read_file(dir.path() / name).find("s3cret-Pw"), std::string::npos) << name;
  const fs::path secrets = dir.path() / "live-secrets";
  ASSERT_EQ(testing::entries_of(secrets).size(), 1u);
  const fs::path file = secrets / testing::entries_of(secrets)[0];
  EXPECT_EQ(testing::read_file(file), "s3cret-Pw");
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
  ASSERT_EQ(post("/api/live/wells/W-3/remove", "{}").status, 200);
  EXPECT_TRUE(testing::entries_of(secrets).empty()) << "a removed source's password goes with it";
}

TEST_F(LiveRoutes, AWellOfAKindThisBuildLacksIsListedWithTheReasonAndCanBeRemoved) {
  ASSERT_EQ(post("/api/live/wells", folder_well("W-1", folder)).status, 200);
  {
    LiveStore store(state->library_path());
    ASSERT_TRUE(store.save_well({"W-4", "", false, R"({"id": "W-4", "sources": [{"kind": "opcua"}]})", {}, {}}));
  }
  const Json w = well("W-4");
  EXPECT_TRUE(w.find("watched")->boolean);
  EXPECT_EQ(w.find("state")->text, "error");
  EXPECT_EQ(w.find("settings_error")->text.rfind("wells[0].sources[0].kind: 'opcua' is not a kind of source", 0), 0u);
  EXPECT_EQ(well("W-1").find("state")->text, "watching") << "the other wells are watched all the same";
  ASSERT_EQ(post("/api/live/wells/W-4/remove", R"({"delete_readings": true})").status, 200);
  EXPECT_EQ(get("/api/live/wells/W-4").status, 404);
}

// A column outside the channel table is stored with the well and answered
// with its analysis, row by row of the answer's rows, for the charts: all of
// them, or the view's picks when a view is asked; a well without one answers
// none.
TEST_F(LiveRoutes, AWellsExtraChannelsComeWithItsAnalysis) {
  state->live().start();
  ASSERT_EQ(post("/api/live/wells", folder_well("W-5", folder)).status, 200);
  // Minute rows, with the extra column or without it.
  const auto csv_of = [](bool extra) {
    std::string csv = extra ? "timestamp,motor_current_a,motor_temp_c,casing_psi\n"
                            : "timestamp,motor_current_a,motor_temp_c\n";
    for (int i = 0; i < 1000; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "2026-01-01T%02d:%02d:00Z,%d,100", i / 60, i % 60, 80 + i % 7);
      csv += line + (extra ? "," + std::to_string(500 + i) : std::string()) + "\n";
    }
    return csv;
  };
  drop(folder, "a.csv", csv_of(true));
  well_with_rows("W-5", 1000);

  const auto extras = [&](const std::string& body) {
    const Response r = post("/api/live/wells/W-5/analyze", body);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json answer = parse_json(r.body);
    EXPECT_EQ(answer.object.back().first, "extra_series") << "it follows the answer's other members";
    return std::pair<Json, Json>(*answer.find("extra_series"), *answer.find("result")->find("timestamps"));
  };
  const auto [every, times] = extras("{}");
  ASSERT_EQ(every.object.size(), 1u) << to_json_compact(every);
  const Json& psi = *every.find("casing_psi");
  ASSERT_EQ(psi.array.size(), 1000u);
  EXPECT_EQ(psi.array.front().real, 500.0);
  EXPECT_EQ(psi.array.back().real, 1499.0);

  const auto [picked, picked_times] = extras(R"({"view": {"width": 100}})");
  const Json& some = *picked.find("casing_psi");
  ASSERT_EQ(some.array.size(), picked_times.array.size());
  ASSERT_LT(some.array.size(), 1000u);
  for (std::size_t i = 0; i < some.array.size(); ++i) {
    // Each pick is the reading of its own instant.
    const std::size_t row = static_cast<std::size_t>(
        std::find(times.array.begin(), times.array.end(), picked_times.array[i]) - times.array.begin());
    ASSERT_LT(row, 1000u);
    EXPECT_EQ(some.array[i].real, 500.0 + static_cast<double>(row));
  }

  fs::create_directories(folder / "plain");
  ASSERT_EQ(post("/api/live/wells", folder_well("W-6", folder / "plain")).status, 200);
  drop(folder / "plain", "b.csv", csv_of(false));
  well_with_rows("W-6", 1000);
  const Response plain = post("/api/live/wells/W-6/analyze", "{}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(to_json_compact(*parse_json(plain.body).find("extra_series")), "{}");
  state->live().stop();
}

// A watched well's pinned baseline is its rows', not its asset's: after
// the well is opened, the asset the session and the library keep pins no
// period, so the demo or a file of another time analyses under that asset.
TEST_F(LiveRoutes, AWellsPinnedBaselineStaysWithTheWellNotItsAsset) {
  state->live().start();
  ASSERT_EQ(post("/api/live/wells", folder_well("W-7", folder)).status, 200);
  drop(folder, "fault.csv", testing::csv_of(testing::faulty_well()));
  well_with_rows("W-7", 900);
  state->live().stop();
  const WatchedWell stored = state->live().history("W-7").first;
  ASSERT_TRUE(stored.baseline_start.has_value());

  const Response opened = post("/api/live/wells/W-7/analyze", "{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_FALSE(state->snapshot().asset.alarm_baseline_start.has_value());
  const Response assets = get("/api/assets");
  ASSERT_EQ(assets.status, 200);
  EXPECT_NE(assets.body.find("North 7"), std::string::npos) << assets.body;
  EXPECT_EQ(assets.body.find("alarm_baseline"), std::string::npos) << assets.body;
  const Response demo = post("/api/analyze", R"({"demo": true, "asset": {"asset_name": "North 7"}})");
  EXPECT_EQ(demo.status, 200) << demo.body;

  // The well's analysis still finds its episodes against the pinned period:
  // the same as an analysis whose asset pins it.
  const Json pinned_asset = parse_json(R"({"asset_name": "North 7", "alarm_baseline_start": ")" +
                                       iso_text(*stored.baseline_start) + R"(", "alarm_baseline_end": ")" +
                                       iso_text(*stored.baseline_end) + "\"}");
  Json payload = Json::make_object();
  payload.set("asset", pinned_asset);
  payload.set("csv", Json::from_string(history_csv_text(state->live().history("W-7").second)));
  const Response by_asset = post("/api/analyze", to_json_compact(payload));
  ASSERT_EQ(by_asset.status, 200) << by_asset.body;
  EXPECT_EQ(to_json_compact(*parse_json(by_asset.body).find("result")->find("alarms")),
            to_json_compact(*parse_json(opened.body).find("result")->find("alarms")));
}

// A well's open alarms are its asset's episodes not yet ended, whether
// anybody has seen or shelved them; another asset's do not count.
TEST_F(LiveRoutes, AWellCountsItsAssetsOpenEpisodes) {
  ASSERT_EQ(post("/api/live/wells", folder_well("W-8", folder)).status, 200);
  const auto episode = [](const std::string& start, std::optional<std::string> end) {
    AlarmEpisodeRecord e;
    e.source = "risk";
    e.start = start;
    e.end = std::move(end);
    e.peak_at = start;
    e.peak = 0.8;
    e.severity = "ALERT";
    e.leading_channel = "motor_temp_c";
    e.leading_mode = "overheating";
    e.rows = 3;
    return e;
  };
  const Instant now = now_utc();
  const std::vector<std::int64_t> ids = record_alarm_episodes(
      state->library_path(), "North 7",
      {episode("2026-12-01T00:00:00+00:00", std::nullopt), episode("2026-12-02T00:00:00+00:00", std::nullopt),
       episode("2026-12-03T00:00:00+00:00", std::nullopt),
       episode("2026-12-04T00:00:00+00:00", "2026-12-04T01:00:00+00:00")},
      std::nullopt, now);
  record_alarm_episodes(state->library_path(), "South 2", {episode("2026-12-01T00:00:00+00:00", std::nullopt)},
                        std::nullopt, now);
  acknowledge_alarm(state->library_path(), ids[1], "ana", "", now);
  shelve_alarm(state->library_path(), ids[2], now + std::chrono::hours(1), "crew on site", "ana", now);
  EXPECT_EQ(well("W-8").find("open_alarms")->integer, 3);
  const Json list = parse_json(get("/api/live/wells").body);
  ASSERT_EQ(list.find("wells")->array.size(), 1u);
  EXPECT_EQ(list.find("wells")->array[0].find("open_alarms")->integer, 3);
}

// Opening a well stores its assessment; the refreshes of a followed well
// store none, their episodes still join the alarm list, and their zoom reads
// the session's result for as long as it is the current one.
TEST_F(LiveRoutes, AFollowedWellsRefreshesAreKeptOutOfHistory) {
  const auto form_encoded = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '+' ? "%2B" : c == ':' ? "%3A" : std::string(1, c);
    return out;
  };
  state->live().start();
  ASSERT_EQ(post("/api/live/wells", folder_well("W-9", folder)).status, 200);
  drop(folder, "fault.csv", testing::csv_of(testing::faulty_well()));
  well_with_rows("W-9", 900);
  state->live().stop();
  const auto assessments = [&] { return parse_json(get("/api/assessments?asset=North%207").body).array.size(); };
  const auto analysis_episodes = [&] {
    std::vector<Json> out;
    const Response r = get("/api/alarms?asset=North%207");
    EXPECT_EQ(r.status, 200) << r.body;
    const Json list = parse_json(r.body);
    if (list.find("alarms") == nullptr) return out;
    for (const Json& a : list.find("alarms")->array)
      if (!a.find("source")->text.starts_with("live_")) out.push_back(a);
    return out;
  };

  // The watcher may have stored its own assessment of the rows by now.
  const std::size_t before = assessments();
  const Response refresh = post("/api/live/wells/W-9/analyze", R"({"follow": true, "view": {"width": 100}})");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  const Json answer = parse_json(refresh.body);
  EXPECT_EQ(answer.find("view")->find("assessment"), nullptr);
  EXPECT_EQ(assessments(), before);
  const std::vector<Json> episodes = analysis_episodes();
  ASSERT_FALSE(episodes.empty()) << "the faulty well raises an analysis episode";
  EXPECT_TRUE(episodes.front().find("assessment_id")->is_null());

  const Response opened = post("/api/live/wells/W-9/analyze", R"({"view": {"width": 100}})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::int64_t id = parse_json(opened.body).find("view")->find("assessment")->integer;
  EXPECT_EQ(assessments(), before + 1);
  ASSERT_EQ(post("/api/live/wells/W-9/analyze", R"({"follow": true, "view": {"width": 100}})").status, 200);
  EXPECT_EQ(assessments(), before + 1);
  EXPECT_EQ(analysis_episodes().front().find("assessment_id")->integer, id) << "a refresh keeps the episode's assessment";

  // The zoom of the last refresh, as the stored assessment's zoom answers it.
  const Response last = post("/api/live/wells/W-9/analyze", R"({"follow": true, "view": {"width": 100}})");
  const Json last_answer = parse_json(last.body);
  const Json& times = *last_answer.find("result")->find("timestamps");
  const std::string generated = last_answer.find("result")->find("generated_at")->text;
  const std::string from = times.array[10].text, to = times.array[40].text;
  const auto view_of = [&](const std::string& analysis) {
    return get("/api/live/wells/W-9/view?width=100&analysis=" + form_encoded(analysis) + "&from=" +
               form_encoded(from) + "&to=" + form_encoded(to));
  };
  const Response zoom = view_of(generated);
  ASSERT_EQ(zoom.status, 200) << zoom.body;
  const Json zoomed = parse_json(zoom.body);
  EXPECT_EQ(zoomed.find("result")->find("timestamps")->array.front().text, from);
  EXPECT_EQ(zoomed.find("result")->find("timestamps")->array.back().text, to);
  EXPECT_EQ(zoomed.find("result")->find("generated_at")->text, generated);
  EXPECT_EQ(zoomed.find("view")->find("assessment"), nullptr);
  const Response stored = get("/api/assessments/" + std::to_string(id) + "?width=100&from=" + form_encoded(from) +
                              "&to=" + form_encoded(to));
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Json stored_view = *parse_json(stored.body).find("view");
  for (const char* key : {"rows", "index", "start"})
    EXPECT_EQ(to_json_compact(*zoomed.find("view")->find(key)), to_json_compact(*stored_view.find(key)))
        << key << ": the same rows as the stored assessment's zoom";

  struct Case {
    std::string target;
    int status;
  };
  const Case refusals[] = {
      {"/api/live/wells/W-9/view?width=100", 400},
      {"/api/live/wells/W-9/view?analysis=" + form_encoded(generated), 400},
      {"/api/live/wells/W-9/view?width=100&analysis=2026-01-01T00%3A00%3A00Z", 404},
      {"/api/live/wells/W-0/view?width=100&analysis=" + form_encoded(generated), 404},
  };
  for (const Case& c : refusals) EXPECT_EQ(get(c.target).status, c.status) << c.target;
  EXPECT_EQ(post("/api/live/wells/W-9/analyze", R"({"follow": "yes"})").status, 400);
  // Another analysis is current now: the refresh's zoom is gone with it.
  ASSERT_EQ(post("/api/analyze", R"({"demo": true})").status, 200);
  EXPECT_EQ(view_of(generated).status, 404);
}

// The real program: a folder well added through the routes is read while the
// server runs, its figures and its analysis show the file's rows, and the
// next start watches it again.
TEST(LiveServer, AFolderWellsFilesArriveWhileTheServerRuns) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "exports";
  fs::create_directories(folder);
  const auto rows_of = [](const testing::Server& server, std::int64_t rows) {
    for (int i = 0; i < 300; ++i) {
      const testing::HttpAnswer a = server.get("/api/live/wells/N-07");
      if (a.status == 200 && parse_json(a.body).find("rows")->integer >= rows) return parse_json(a.body);
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the well never held " << rows << " rows";
    return Json::make_object();
  };
  {
    testing::Server server(dir.path() / "data");
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.post("/api/live/wells", folder_well("N-07", folder)).status, 200);
    drop(folder, "jan.csv", testing::small_csv(120));
    const Json w = rows_of(server, 120);
    EXPECT_EQ(w.find("asset")->text, "North 7");
    // Moved once its readings are stored.
    for (int i = 0; i < 100 && !fs::exists(folder / "done" / "jan.csv"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(folder / "done" / "jan.csv"));

    const testing::HttpAnswer analysis = server.post("/api/live/wells/N-07/analyze", R"({"view": {"width": 400}})");
    ASSERT_EQ(analysis.status, 200) << analysis.body;
    const Json answer = parse_json(analysis.body);
    EXPECT_EQ(answer.find("result")->find("sample_count")->integer, 120);
    EXPECT_EQ(answer.find("result")->find("asset_name")->text, "North 7");
    EXPECT_EQ(answer.find("live")->find("rows")->integer, 120);
    const Json w2 = rows_of(server, 120);
    EXPECT_FALSE(w2.find("status")->is_null()) << "the well's asset now has an assessment";
    server.stop();
    const auto [out, err] = server.program().rest_of_output();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
  testing::Server again(dir.path() / "data");
  ASSERT_TRUE(again.started());
  drop(folder, "feb.csv", testing::small_csv(140));
  rows_of(again, 140);
}

// The server assesses what its watcher stores: a file holding a fault
// raises a live alarm under the well's asset, and the well is listed with
// its live risk and status, before anyone opens it.
TEST(LiveServer, AStoredFaultRaisesALiveAlarmWhileTheServerRuns) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "exports";
  fs::create_directories(folder);
  testing::Server server(dir.path() / "data");
  ASSERT_TRUE(server.started());
  ASSERT_EQ(server.post("/api/live/wells", folder_well("N-07", folder)).status, 200);
  drop(folder, "fault.csv", testing::csv_of(testing::faulty_well()));
  Json well;
  for (int i = 0; i < 300; ++i) {
    const testing::HttpAnswer a = server.get("/api/live/wells/N-07");
    if (a.status == 200) {
      well = parse_json(a.body);
      if (!well.find("risk")->is_null() && well.find("rows")->integer == 900) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(well.is_object());
  EXPECT_EQ(well.find("rows")->integer, 900);
  EXPECT_FALSE(well.find("risk")->is_null());
  EXPECT_FALSE(well.find("status")->is_null());
  const Json alarms = parse_json(server.get("/api/alarms?asset=North%207").body);
  bool live = false;
  for (const Json& a : alarms.find("alarms")->array) live = live || a.find("source")->text == "live_score";
  EXPECT_TRUE(live) << to_json_compact(alarms);
  server.stop();
  const auto [out, err] = server.program().rest_of_output();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace rvlt
