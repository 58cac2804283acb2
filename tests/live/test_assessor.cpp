// The live assessment over a real library: a well's rows fed in batches
// through the store leave in the alarm list exactly the episodes a pinned
// analysis of the stored rows finds, late rows included; the no-data alarm;
// what a person did to an episode; the default baseline kept over a restart;
// the scheduled full assessments.
#include "live/assessor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/analysis/alarms.h"
#include "core/analysis/pipeline.h"
#include "core/model/errors.h"
#include "storage/alarm_store.h"
#include "storage/asset_library.h"
#include "tests/support/faulty_well.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using std::chrono::minutes;
using testing::TempDir;

// Each test gets its own temporary directory and database. The store, the assessor and the direct
// list_alarms calls work on that one path, so the tests compare what was really written. Members
// are destroyed in reverse order: the assessor goes before the store it was built on, and the
// directory goes after both.
struct Fixture {
  explicit Fixture(bool pinned = true, AssessorOptions options = {}) : options(std::move(options)) {
    WatchedWellConfig well;
    well.id = "W1";
    well.asset_name = "North 7";
    if (pinned) {
      // Both ends belong to the period, so indexes 20 to 219 make 200 rows. configured() must name
      // the same two instants, or the comparison runs against another baseline.
      well.baseline_start = rows.timestamps[20];
      well.baseline_end = rows.timestamps[219];
    }
    config.wells.push_back(well);
    AssetLibrary library(path);
    store = std::make_unique<LiveStore>(path);
    // The parameter of the same name has been moved from by now, so the member has to be named
    // through this.
    assessor = std::make_unique<Assessor>(config, *store, this->options);
  }
  // Stores rows [from, to) and tells the assessor, as the watcher does.
  void feed(std::size_t from, std::size_t to) {
    // A failed ASSERT leaves only this function: the assessor is then not told of rows that were
    // not stored, but the calling test goes on.
    ASSERT_TRUE(store->store(testing::readings_of(rows, "W1", from, to)));
    std::vector<Instant> instants(rows.timestamps.begin() + static_cast<std::ptrdiff_t>(from),
                                  rows.timestamps.begin() + static_cast<std::ptrdiff_t>(to));
    assessor->stored("W1", instants);
  }
  // The live episodes, by start.
  std::vector<StoredAlarm> alarms() const {
    std::vector<StoredAlarm> out;
    // Episodes recorded under other sources, such as the page's "score", share the asset and are
    // left out here.
    for (StoredAlarm& a : list_alarms(path, {.asset_name = "North 7", .limit = -1}, now_utc()))
      if (a.episode.source.starts_with("live_")) out.push_back(std::move(a));
    // expected() sorts by the same two keys, so both lists can be compared index by index. The
    // source decides between two episodes that start together.
    std::sort(out.begin(), out.end(), [](const StoredAlarm& a, const StoredAlarm& b) {
      return std::tie(a.episode.start, a.episode.source) < std::tie(b.episode.start, b.episode.source);
    });
    return out;
  }
  // What a pinned analysis of every stored row gives, as the list keeps it.
  std::vector<AlarmEpisodeRecord> expected(const AlarmBaseline& baseline) const {
    std::vector<AlarmEpisodeRecord> out;
    // Runs over the whole stored history at once, whatever batches the rows came in, which is what
    // makes it a reference for the batch by batch result.
    for (const AlarmEpisode& e : detect_alarms(store->history("W1"), baseline).episodes) {
      AlarmEpisodeRecord r;
      r.source = e.source == "no_data" ? "live_no_data" : "live_score";
      r.start = iso_text(e.start_time);
      // An episode still open at the last row has no end row, and its record keeps an empty end.
      if (e.end_row) r.end = iso_text(*e.end_time);
      r.peak_at = iso_text(e.peak_time);
      r.peak = e.peak_value;
      r.severity = e.severity;
      r.leading_channel = e.leading_channel;
      r.leading_mode = e.leading_mode;
      r.mode_probability = e.leading_mode.empty() ? 0.0 : e.leading_mode_probability;
      r.rows = static_cast<long long>(e.rows);
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return std::tie(a.start, a.source) < std::tie(b.start, b.source); });
    return out;
  }
  void expect_the_analysis(const AlarmBaseline& baseline) const {
    const std::vector<AlarmEpisodeRecord> want = expected(baseline);
    const std::vector<StoredAlarm> got = alarms();
    // Stops before the loop when the counts differ, since the loop indexes both lists by the size
    // of one.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].episode, want[k]) << k;
  }
  AlarmBaseline configured() const {
    AlarmBaseline b;
    b.pinned = std::make_pair(rows.timestamps[20], rows.timestamps[219]);
    return b;
  }

  TempDir dir;
  std::string path = (dir.path() / "assets.db").string();
  TelemetryHistory rows = testing::faulty_well(900);
  WatchConfig config;
  AssessorOptions options;
  std::unique_ptr<LiveStore> store;
  std::unique_ptr<Assessor> assessor;
};

TEST(Assessor, TheAlarmListHoldsWhatAPinnedAnalysisOfTheStoredRowsFinds) {
  Fixture f;
  // The fault's first rows come late, after the rows that follow them: the
  // well's state is rebuilt from the stored rows.
  f.feed(0, 150);
  // Batches of 37 rows from 150 on; the ninth starts at 446 and is cut by the min to its last four
  // rows.
  for (std::size_t at = 150; at < 450; at += 37) f.feed(at, std::min<std::size_t>(at + 37, 450));
  // Rows 470 to 519 are stored while 450 to 469 are still absent, so the next call delivers rows
  // older than the newest one already assessed.
  f.feed(470, 520);
  f.feed(450, 470);
  f.expect_the_analysis(f.configured());
  ASSERT_FALSE(f.alarms().empty());
  // The step depends on the position, and the upper bound repeats it so that no row is skipped or
  // fed twice. From 520 the batches hold 1, 2, 4 and 3 rows, reaching 530, where the pattern
  // starts again.
  for (std::size_t at = 520; at < 900; at += 1 + at % 5) f.feed(at, std::min<std::size_t>(at + 1 + at % 5, 900));
  f.expect_the_analysis(f.configured());
  const std::vector<StoredAlarm> alarms = f.alarms();
  ASSERT_FALSE(alarms.empty());
  EXPECT_TRUE(std::all_of(alarms.begin(), alarms.end(), [](const StoredAlarm& a) { return a.episode.end; }));
  const LiveAssessment s = f.assessor->status("W1");
  EXPECT_TRUE(s.watching);
  ASSERT_TRUE(s.risk.has_value());
  EXPECT_FALSE(s.status.empty());
  EXPECT_EQ(s.open_alarms, 0u);
  EXPECT_EQ(s.last_row, f.rows.timestamps[899]);

  // The page's episodes of the same asset are their own.
  AlarmEpisodeRecord page = alarms[0].episode;
  // Without the "live_" prefix the copy falls outside what alarms() returns, though its start and
  // figures equal those of a live episode.
  page.source = "score";
  record_alarm_episodes(f.path, "North 7", {page}, std::nullopt, now_utc());
  f.feed(0, 1);  // a row stored again: rebuilt, the live episodes replaced
  f.expect_the_analysis(f.configured());
  // The one extra entry is the page's copy: replacing the live episodes must neither delete it nor
  // leave old live ones beside the new.
  EXPECT_EQ(list_alarms(f.path, {.asset_name = "North 7", .limit = -1}, now_utc()).size(), alarms.size() + 1);
}

TEST(Assessor, AnAcknowledgedEpisodeStaysAcknowledgedAsItGrowsAndCloses) {
  Fixture f;
  f.feed(0, 480);
  std::vector<StoredAlarm> alarms = f.alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_FALSE(alarms[0].episode.end);
  EXPECT_EQ(f.assessor->status("W1").open_alarms, 1u);
  acknowledge_alarm(f.path, alarms[0].id, "ana", "seen", now_utc());
  f.feed(480, 500);
  // Row 490 was already part of the batch before. The rebuild must find the open episode again and
  // carry the acknowledgement over to it.
  f.feed(490, 491);  // rebuilt
  f.feed(500, 700);
  alarms = f.alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_TRUE(alarms[0].episode.end);
  // Clearing changes the state but keeps who acknowledged the episode, so both are checked on the
  // one remaining entry.
  EXPECT_EQ(alarms[0].state, ALARM_CLEARED);
  EXPECT_EQ(alarms[0].acknowledged_by, "ana");
}

TEST(Assessor, ASilentWellRaisesItsNoDataAlarmAndClearsItWhenRowsResume) {
  AssessorOptions options;
  // Zero turns the scheduled assessments off, so the ticks below can only concern the silence.
  options.assessment_every = minutes(0);
  Fixture f(true, options);
  f.feed(0, 400);
  // The time is handed to tick, so no real waiting is needed. Three minutes after the last row is
  // too short a silence for the alarm; twenty minutes is enough.
  f.assessor->tick(f.rows.timestamps[399] + minutes(3));
  EXPECT_TRUE(f.alarms().empty());
  f.assessor->tick(f.rows.timestamps[399] + minutes(20));
  std::vector<StoredAlarm> alarms = f.alarms();
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].episode.source, LIVE_NO_DATA_SOURCE);
  EXPECT_FALSE(alarms[0].episode.end);
  EXPECT_EQ(f.assessor->status("W1").open_alarms, 1u);
  f.feed(400, 410);
  alarms = f.alarms();
  ASSERT_EQ(alarms.size(), 1u);
  // The alarm ends at the time of the first row that came back, not at a tick or at the last row
  // of the batch.
  EXPECT_EQ(alarms[0].episode.end, iso_text(f.rows.timestamps[400]));
  EXPECT_EQ(f.assessor->status("W1").open_alarms, 0u);
  EXPECT_TRUE(AssetLibrary(f.path).list_assessments("North 7").empty());  // none scheduled
}

TEST(Assessor, TheDefaultBaselineIsPinnedOnceAndKeptOverARestart) {
  AssessorOptions options;
  // The first 200 rows fall short of this and leave the well unwatched without a baseline; with
  // 400 stored the period is chosen.
  options.baseline_min_rows = 300;
  auto f = std::make_unique<Fixture>(false, options);
  f->feed(0, 200);
  EXPECT_FALSE(f->assessor->status("W1").watching);
  EXPECT_FALSE(f->store->load_well("W1")->baseline_start);
  f->feed(200, 400);
  // The length comes from the 400 rows stored when the minimum was first met, not from the 300
  // required. The period then runs from index 0 to b - 1, and rows fed later must not stretch it.
  const std::size_t b = baseline_length(400, DEFAULT_BASELINE_FRACTION);
  AlarmBaseline pinned;
  pinned.pinned = std::make_pair(f->rows.timestamps[0], f->rows.timestamps[b - 1]);
  EXPECT_TRUE(f->assessor->status("W1").watching);
  EXPECT_EQ(f->store->load_well("W1")->baseline_start, pinned.pinned->first);
  EXPECT_EQ(f->store->load_well("W1")->baseline_end, pinned.pinned->second);
  f->feed(400, 500);

  // Started again: the watcher registers the well as configured (no
  // period), a new assessor reads it.
  f->assessor.reset();
  // The assessor was dropped first because it was built on the store replaced here. The path is
  // the same, so the pinned period can come back only from the database.
  f->store = std::make_unique<LiveStore>(f->path);
  Watcher watcher(f->config, *f->store);
  f->assessor = std::make_unique<Assessor>(f->config, *f->store, options);
  f->feed(500, 700);
  EXPECT_EQ(f->store->load_well("W1")->baseline_start, pinned.pinned->first);
  EXPECT_EQ(f->store->load_well("W1")->baseline_end, pinned.pinned->second);
  f->expect_the_analysis(pinned);
  EXPECT_FALSE(f->alarms().empty());
}

TEST(Assessor, AWellItCannotWatchSaysWhyOnce) {
  Fixture f;
  f.config.wells[0].baseline_end = f.rows.timestamps[24];  // five rows
  // The changed period reaches only an assessor built after the change, so the one from the
  // fixture is replaced.
  f.assessor = std::make_unique<Assessor>(f.config, *f.store, f.options);
  f.feed(0, 300);
  f.assessor->tick(f.rows.timestamps[299]);
  f.feed(300, 310);
  const std::vector<LiveError> errors = f.store->errors("W1");
  // Two batches and a tick each give the assessor an occasion to report the same failure, yet one
  // error is stored.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.starts_with("The live assessment did not start: ")) << errors[0].text;
  EXPECT_FALSE(f.assessor->status("W1").watching);
  EXPECT_TRUE(f.alarms().empty());
}

TEST(Assessor, AssessesTheStoredHistoryEveryFifteenMinutesOfReadingsAndOnDemand) {
  AssessorOptions every_quarter_hour;
  every_quarter_hour.assessment_every = minutes(15);
  Fixture f(true, every_quarter_hour);
  f.feed(0, 300);
  // The same instant serves all three ticks, so only the progress of the readings can make an
  // assessment due.
  const Instant now = f.rows.timestamps[299] + minutes(1);
  f.assessor->tick(now);
  AssetLibrary library(f.path);
  ASSERT_EQ(library.list_assessments("North 7").size(), 1u);
  // The newest row moves from index 299 to 313, 14 rows on, and nothing is due. One more row makes
  // it 15 and brings the second assessment.
  f.feed(300, 314);
  f.assessor->tick(now);
  EXPECT_EQ(library.list_assessments("North 7").size(), 1u);
  f.feed(314, 315);
  f.assessor->tick(now);
  ASSERT_EQ(library.list_assessments("North 7").size(), 2u);
  // Entry 0 is the newest assessment: it counts 315 samples, the whole history and not just the
  // rows added since the one before.
  EXPECT_EQ(library.load_assessment(library.list_assessments("North 7")[0].id).find("sample_count")->as_double(), 315.0);

  // An assessment on demand is made although no row has arrived since the last one.
  const std::int64_t id = f.assessor->assess("W1");
  EXPECT_EQ(f.assessor->status("W1").last_assessment_id, id);
  EXPECT_EQ(library.list_assessments("North 7").size(), 3u);
  EXPECT_THROW(f.assessor->assess("W9"), NotFoundError);
}

}  // namespace
}  // namespace rvlt
