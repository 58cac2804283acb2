// Alarm episodes and their lifecycle against a real SQLite file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "storage/alarm_store.h"
#include "storage/asset_library.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;

// These tests record alarm episodes in a fresh SQLite file, acknowledge, shelve or end them
// through calls that take the file's path, and compare what loading, listing and counting then
// give. Each alarm call receives the present moment as an argument, so T0 and offsets from it
// replace the clock and a shelving can run out without any waiting. An episode's start and end are
// texts of their own: an end of 31 December, later than T0, still makes the episode an ended one.
const Instant T0 = _parse_timestamp("2026-12-18T08:00:00+00:00", 0);

// A missing end means the episode is still open. The parameters are the values the tests vary; a
// test that needs another source changes the record afterwards.
AlarmEpisodeRecord episode(std::string start, std::optional<std::string> end, double peak = 0.7) {
  AlarmEpisodeRecord e;
  e.source = "score";
  e.start = std::move(start);
  e.end = std::move(end);
  // Taken from e.start, because the parameter start was moved from above and no longer holds the
  // text.
  e.peak_at = e.start;
  e.peak = peak;
  e.severity = "ALERT";
  e.leading_channel = "motor_temp_c";
  e.leading_mode = "Motor overheating";
  e.mode_probability = 0.6;
  e.rows = 12;
  return e;
}

// GoogleTest builds a new fixture for each test, so ids and episodes never carry over. dir_ is
// declared before library_, which makes the folder exist when the library opens and the library
// close before the folder goes.
class AlarmStore : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  AssetLibrary library_{dir_ / "assets.db"};
  // The alarm functions take a path instead of the library object, so what they share with
  // library_ is the file.
  const std::string& db() const { return library_.path; }

  // Records a batch of one without an assessment id and returns its alarm id. at(0) throws if no
  // id came back, so a test cannot go on with a made-up one.
  std::int64_t record_one(AlarmEpisodeRecord e, const std::string& asset = "W-1") {
    return record_alarm_episodes(db(), asset, {std::move(e)}, std::nullopt, T0).at(0);
  }
};

TEST_F(AlarmStore, RecordingTheSameRowsAgainUpdatesAndNeverDuplicates) {
  // Ids come back in the order of the episodes passed in: first[0] is the December episode, which
  // is still open. The other one has an end from the beginning, so the second recording gives it
  // nothing new.
  const auto first = record_alarm_episodes(
      db(), "W-1", {episode("2026-12-01T00:00:00+00:00", std::nullopt), episode("2026-11-01T00:00:00+00:00", "x")},
      7, T0);
  // Acknowledged between the two recordings, so that the second has a person's entry it could
  // wrongly overwrite.
  acknowledge_alarm(db(), first[0], "ana", "seen", T0);
  // The open episode has ended meanwhile and peaked higher.
  const auto again = record_alarm_episodes(
      db(), "W-1",
      {episode("2026-12-01T00:00:00+00:00", "2026-12-02T00:00:00+00:00", 0.9),
       episode("2026-11-01T00:00:00+00:00", "x")},
      8, T0 + 1h);
  // Equal ids in equal order show that both rows were found again although end, peak and
  // assessment had changed. Asset, source and start identify an episode, as the last two checks of
  // this test show.
  EXPECT_EQ(again, first);
  const std::vector<StoredAlarm> all = list_alarms(db(), {}, T0 + 1h);
  ASSERT_EQ(all.size(), 2u);
  const StoredAlarm updated = load_alarm(db(), first[0], T0 + 1h);
  EXPECT_EQ(updated.episode.end, "2026-12-02T00:00:00+00:00");
  EXPECT_EQ(updated.episode.peak, 0.9);
  // The assessment id follows the latest recording, 7 becoming 8, whereas the time of first
  // recording below stays at T0 and does not move to T0 + 1h.
  EXPECT_EQ(updated.assessment_id, 8);
  EXPECT_EQ(updated.acknowledged_by, "ana");  // what a person did survives
  EXPECT_EQ(updated.first_recorded_at, iso_text(T0));
  // Cleared takes both halves: the acknowledgement from before and the end that came with the
  // second recording.
  EXPECT_EQ(updated.state, ALARM_CLEARED);
  // Another source or another asset with the same start is another episode.
  AlarmEpisodeRecord silent = episode("2026-12-01T00:00:00+00:00", std::nullopt);
  // One part of the identity differs at a time: here the source under the same asset, below the
  // asset under the same source.
  silent.source = "no_data";
  EXPECT_NE(record_one(silent), first[0]);
  EXPECT_NE(record_one(episode("2026-12-01T00:00:00+00:00", std::nullopt), "W-2"), first[0]);
}

// Each row: what is done, in order, to one episode, and the state after it.
TEST_F(AlarmStore, TheLifecycleMovesThroughItsStates) {
  // The time counts from T0, not from the previous step, and want is the state the action itself
  // reports.
  struct Step {
    const char* action;  // "ack", "shelve", "unshelve", "end", "read"
    std::chrono::minutes at;
    std::string_view want;
  };
  // While a shelving lasts it hides the state beneath, but acknowledgements and ends are still
  // taken in. In the fourth path the alarm is acknowledged at minute 5 and still reads shelved;
  // unshelving at minute 6 uncovers active_acknowledged. In the fifth the end at minute 5 shows up
  // only once the shelving has run out at minute 60.
  const std::vector<std::vector<Step>> paths = {
      {{"read", 0min, ALARM_ACTIVE_UNACKNOWLEDGED},
       {"ack", 1min, ALARM_ACTIVE_ACKNOWLEDGED},
       {"end", 2min, ALARM_CLEARED}},
      {{"end", 0min, ALARM_RETURNED_UNACKNOWLEDGED}, {"ack", 1min, ALARM_CLEARED}},
      // A shelving ends by itself at its expiry (60 minutes after it began).
      {{"shelve", 0min, ALARM_SHELVED},
       {"read", 59min, ALARM_SHELVED},
       {"read", 61min, ALARM_ACTIVE_UNACKNOWLEDGED}},
      {{"shelve", 0min, ALARM_SHELVED}, {"ack", 5min, ALARM_SHELVED}, {"unshelve", 6min, ALARM_ACTIVE_ACKNOWLEDGED}},
      {{"shelve", 0min, ALARM_SHELVED}, {"end", 5min, ALARM_SHELVED}, {"read", 70min, ALARM_RETURNED_UNACKNOWLEDGED}},
  };
  int n = 0;
  for (const auto& path : paths) {
    // The counter gives each path its own start, 2026-12-01, 2026-12-02 and so on. With a shared
    // start the next path would pick up the previous path's alarm, acknowledgement included. The
    // text has room for one digit, so for nine paths at most.
    const std::string start = "2026-12-0" + std::to_string(++n) + "T00:00:00+00:00";
    const std::int64_t id = record_one(episode(start, std::nullopt));
    for (const Step& step : path) {
      const Instant at = T0 + step.at;
      const std::string action = step.action;
      StoredAlarm got;
      if (action == "ack") got = acknowledge_alarm(db(), id, "ana", "", at);
      // The expiry is reckoned from the step's own moment, so a shelving begun at minute 0 ends at
      // minute 60.
      if (action == "shelve") got = shelve_alarm(db(), id, at + 60min, "pump swap tomorrow", "ana", at);
      if (action == "unshelve") got = unshelve_alarm(db(), id, at);
      if (action == "end") {
        // An episode ends by being recorded again with the same start and an end. That call
        // returns ids, so the alarm is loaded separately to see its state.
        record_alarm_episodes(db(), "W-1", {episode(start, "2026-12-31T00:00:00+00:00")}, std::nullopt, at);
        got = load_alarm(db(), id, at);
      }
      if (action == "read") got = load_alarm(db(), id, at);
      EXPECT_EQ(got.state, step.want) << "path " << n << ", " << action << " at " << step.at.count() << " min";
    }
  }
}

TEST_F(AlarmStore, RefusesWhatTheLifecycleDoesNotAllowAndChangesNothing) {
  const std::int64_t open = record_one(episode("2026-12-01T00:00:00+00:00", std::nullopt));
  // An end alone leaves this alarm returned_unacknowledged; the acknowledgement on the next line
  // is what clears it.
  const std::int64_t cleared = record_one(episode("2026-12-02T00:00:00+00:00", "2026-12-03T00:00:00+00:00"));
  acknowledge_alarm(db(), cleared, "ana", "", T0);
  // Runs a call that must throw, checks the exact message and compares the list before and after,
  // so a refusal that had already written something would show up.
  const auto refused = [&](auto&& call, const std::string& message) {
    const std::vector<StoredAlarm> before = list_alarms(db(), {}, T0);
    try {
      call();
      // Records the failure without leaving the lambda, so the comparison below still runs for a
      // call that was wrongly accepted.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    const std::vector<StoredAlarm> after = list_alarms(db(), {}, T0);
    // Stops before the loop could index past the shorter list. The return leaves just this lambda,
    // and the refusals after it are still tried.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].state, before[i].state) << message;
      EXPECT_EQ(after[i].shelved_until, before[i].shelved_until) << message;
      EXPECT_EQ(after[i].acknowledged_at, before[i].acknowledged_at) << message;
    }
  };
  refused([&] { acknowledge_alarm(db(), cleared, "ana", "", T0); }, "The alarm is already acknowledged.");
  // An expiry equal to the present moment is already too late: it must lie after it.
  refused([&] { shelve_alarm(db(), open, T0, "why", "ana", T0); },
          "A shelved alarm needs an expiry after the present moment.");
  // A note made of a space and a tab counts as no note.
  refused([&] { shelve_alarm(db(), open, T0 + 1h, " \t", "ana", T0); }, "A shelved alarm needs a note saying why.");
  refused([&] { shelve_alarm(db(), cleared, T0 + 1h, "why", "ana", T0); }, "A cleared alarm needs no shelving.");
  refused([&] { unshelve_alarm(db(), open, T0); }, "The alarm is not shelved.");
  refused([&] { acknowledge_alarm(db(), 999, "ana", "", T0); }, "No alarm with id 999.");
  refused([&] { load_alarm(db(), -1, T0); }, "No alarm with id -1.");
  refused([&] { list_alarms(db(), {.state = "open"}, T0); },
          "Unknown alarm state 'open': choose active_unacknowledged, active_acknowledged, returned_unacknowledged, "
          "cleared or shelved.");
}

TEST_F(AlarmStore, ListsOpenEpisodesFirstAndFilters) {
  record_one(episode("2026-12-01T00:00:00+00:00", "2026-12-01T06:00:00+00:00"));
  record_one(episode("2026-12-05T00:00:00+00:00", std::nullopt));
  record_one(episode("2026-12-03T00:00:00+00:00", "2026-12-04T00:00:00+00:00"));
  record_one(episode("2026-12-06T00:00:00+00:00", std::nullopt), "W-2");
  // Cuts an alarm down to asset name and start date, the first 10 characters of the timestamp, so
  // that order and content compare in one step.
  const auto starts = [](const std::vector<StoredAlarm>& alarms) {
    std::vector<std::string> out;
    for (const auto& a : alarms) out.push_back(a.asset_name + " " + a.episode.start.substr(0, 10));
    return out;
  };
  using V = std::vector<std::string>;
  // Recorded as 1, 5, 3 and 6 December, and expected back as 6, 5, 3, 1.
  EXPECT_EQ(starts(list_alarms(db(), {}, T0)),
            (V{"W-2 2026-12-06", "W-1 2026-12-05", "W-1 2026-12-03", "W-1 2026-12-01"}));
  EXPECT_EQ(starts(list_alarms(db(), {.asset_name = "W-1", .state = std::string(ALARM_RETURNED_UNACKNOWLEDGED)}, T0)),
            (V{"W-1 2026-12-03", "W-1 2026-12-01"}));
  // The upper bound is inclusive: the episode starting exactly at 5 December 00:00 is listed.
  EXPECT_EQ(starts(list_alarms(db(), {.from = "2026-12-02T00:00:00+00:00", .to = "2026-12-05T00:00:00+00:00"}, T0)),
            (V{"W-1 2026-12-05", "W-1 2026-12-03"}));
  EXPECT_EQ(starts(list_alarms(db(), {.limit = 1}, T0)), (V{"W-2 2026-12-06"}));
}

// A count is what the list would hold in those states, at that moment.
TEST_F(AlarmStore, CountsWhatTheListWouldHold) {
  // With the two calls below, the four alarms stand at T0 in four different states: 1 December
  // returned_unacknowledged, 5 December active_acknowledged, 3 December shelved, and W-2
  // active_unacknowledged.
  record_one(episode("2026-12-01T00:00:00+00:00", "2026-12-01T06:00:00+00:00"));
  const std::int64_t seen = record_one(episode("2026-12-05T00:00:00+00:00", std::nullopt));
  const std::int64_t shelved = record_one(episode("2026-12-03T00:00:00+00:00", "2026-12-04T00:00:00+00:00"));
  record_one(episode("2026-12-06T00:00:00+00:00", std::nullopt), "W-2");
  acknowledge_alarm(db(), seen, "ana", "", T0);
  shelve_alarm(db(), shelved, T0 + 1h, "crew on site", "ana", T0);
  const std::string unacknowledged[] = {std::string(ALARM_ACTIVE_UNACKNOWLEDGED),
                                        std::string(ALARM_RETURNED_UNACKNOWLEDGED)};
  const std::vector<std::string> waiting(std::begin(unacknowledged), std::end(unacknowledged));
  struct Case {
    AlarmFilter filter;
    std::vector<std::string> states;
    Instant at;
    std::int64_t want;
  };
  // An empty state list counts every state. The waiting states hold 1 December and W-2 at T0,
  // which makes 2; at T0 + 2h the episode of 3 December is no longer shelved and joins them as
  // returned_unacknowledged, which makes 3.
  const Case cases[] = {
      {{}, {}, T0, 4},
      {{}, waiting, T0, 2},
      {{}, waiting, T0 + 2h, 3},  // the shelving has expired
      {{}, {std::string(ALARM_SHELVED)}, T0, 1},
      {{.asset_name = "W-1"}, waiting, T0, 1},
      {{.from = "2026-12-02T00:00:00+00:00", .to = "2026-12-05T00:00:00+00:00"}, {}, T0, 2},
      {{.limit = 1}, {}, T0, 4},  // a count is not limited
      {{.open_only = true}, {}, T0, 2},
      {{.asset_name = "W-1", .open_only = true}, {}, T0, 1},
      {{.open_only = true}, {std::string(ALARM_SHELVED)}, T0, 0},  // that shelved episode has ended
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_alarms(db(), c.filter, c.states, c.at), c.want) << c.states.size() << " states";
    // A filter names one state, so the list is asked once per state and the sizes are added. The
    // sum can equal the count because an alarm is in exactly one state at a given moment.
    std::int64_t listed = 0;
    for (const std::string& state : c.states) {
      AlarmFilter one = c.filter;
      one.state = state;
      one.limit = -1;
      listed += static_cast<std::int64_t>(list_alarms(db(), one, c.at).size());
    }
    // Without states the loop above asked for nothing, and its 0 says nothing about the expected
    // count.
    if (!c.states.empty()) {
      EXPECT_EQ(listed, c.want) << c.states.front();
    }
  }
  // A misspelt state is refused; a count of 0 would look like a quiet plant.
  EXPECT_THROW(count_alarms(db(), {}, {"open"}, T0), InputError);
}

TEST_F(AlarmStore, SurviveAReopenedLibraryAndGoWithTheirAsset) {
  // Deleting by asset needs saved assets here. Recording does not: the other tests record alarms
  // under names that were never saved.
  for (const char* name : {"W-1", "W-2"}) {
    AssetConfig asset;
    asset.asset_name = name;
    library_.save_asset(asset, Thresholds{});
  }
  const std::int64_t id = record_one(episode("2026-12-01T00:00:00+00:00", std::nullopt));
  record_one(episode("2026-12-01T00:00:00+00:00", std::nullopt), "W-2");
  acknowledge_alarm(db(), id, "ana", "checked the cable", T0);
  const AssetLibrary reopened(db());
  EXPECT_EQ(load_alarm(reopened.path, id, T0).acknowledgement_note, "checked the cable");
  // Takes W-1's alarm along with the asset. W-2 has an episode with the same start, and its
  // survival shows that the deletion goes by asset.
  reopened.delete_asset("W-1");
  EXPECT_THROW(load_alarm(db(), id, T0), NotFoundError);
  EXPECT_EQ(list_alarms(db(), {}, T0).size(), 1u);
}

}  // namespace
}  // namespace rvlt
