/*
 * Checks the back-test of alarms against known failures, from the choice of replay instants up to
 * the program's exit codes and CSV files. Several tests feed hand-made replays, event texts and
 * alarm figures to single functions, so that the expected numbers can be worked out on paper.
 * Others write synthetic wells into a temporary directory and run the whole chain, through
 * backtest_wells or through the real program. Generated wells have one row an hour from START, so
 * row i lies at hour i. The shard tests merge the CSV files of partial runs and require the bytes
 * of one whole run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "core/model/errors.h"
#include "core/analysis/pipeline.h"
#include "core/io/timestamps.h"
#include "fleet/backtest.h"
#include "tests/fleet/fleet_fixture.h"

namespace rvlt::fleet {
namespace {

using namespace std::chrono_literals;
using testing::START;
using testing::TempDir;
using testing::WellShape;

// Row i lies i hours after START, so n rows end at hour n - 1: 48 rows end at 47h, which a second
// step of 24 hours already overshoots.
std::vector<Instant> hourly(std::size_t rows) {
  std::vector<Instant> timestamps;
  for (std::size_t i = 0; i < rows; ++i) timestamps.push_back(START + std::chrono::hours(i));
  return timestamps;
}

// A replay at hour h sees h + 1 hourly rows, so the minimum of eight rows is first met at 7h. With
// 10 rows and a step of 1h this leaves 7h, 8h and 9h; the last instant is a step end there and
// must not appear twice.
TEST(ReplayInstants, StepEndsThatSeeEightRowsThenTheLastInstant) {
  struct Case {
    std::size_t rows;
    std::chrono::hours step;
    std::vector<std::chrono::hours> want;  // after START
  };
  const Case cases[] = {
      {48, 24h, {24h, 47h}},   // the second step would end after the last row
      {49, 24h, {24h, 48h}},   // a step ending on the last row is replayed once
      {10, 1h, {7h, 8h, 9h}},  // the first seven step ends see fewer than 8 rows
      {8, 24h, {7h}},          // a history of 8 rows: one replay of all of it
      {7, 24h, {}},            // too short to analyse at all
  };
  for (const Case& c : cases) {
    std::vector<Instant> want;
    for (auto h : c.want) want.push_back(START + h);
    EXPECT_EQ(replay_instants(hourly(c.rows), c.step), want) << c.rows << " rows";
  }
}

TEST(ReplayAt, SeesNothingAfterItsInstant) {
  const TelemetryHistory history = testing::synthetic_well(testing::shape(240, 120));
  const Instant at = START + 100h;
  // Whatever comes after the instant, the replay must not change.
  TelemetryHistory poisoned = history;
  // Only the values are overwritten and the timestamps stay, so both histories have the same rows
  // at the same times. Row 100 lies on the instant and belongs to the replay; row 101 is the first
  // one it must not see.
  for (auto& [name, series] : poisoned.data)
    for (std::size_t i = 101; i < series.size(); ++i) series[i] = 1e9;
  const Replay clean = replay_at(history, at, {}, {});
  const Replay dirty = replay_at(poisoned, at, {}, {});
  // Rows 0 to 100 make 101, because the row on the instant itself counts.
  EXPECT_EQ(clean.rows, 101u);
  // Exact equality is meant: both replays must compute on the same numbers, and a tolerance could
  // hide a small influence of later rows.
  EXPECT_EQ(clean.risk, dirty.risk);
  EXPECT_EQ(clean.status, dirty.status);
  // Ties the replay to the ordinary analysis of the first 101 rows. Two replays that agreed with
  // each other but gave another risk than that analysis would still fail here.
  EXPECT_EQ(clean.risk, analyze_history(history_prefix(history, 101)).latest_risk);
}

// Rows and risk are left at zero, so the figures expected below follow from the instant and the
// status alone. Day 0 is START.
Replay on_day(int day, const char* status) { return Replay{START + std::chrono::hours(day * 24), 0, 0.0, status}; }

TEST(ScoreReplays, EpisodesLeadTimesAndHorizon) {
  // One replay a day; the failure on day 10; a horizon of 3 days covers days 7 to 10.
  const std::vector<Replay> replays = {on_day(1, "NORMAL"), on_day(2, "ALERT"),    on_day(3, "CRITICAL"),
                                       on_day(4, "WATCH"),  on_day(5, "NORMAL"),   on_day(6, "NORMAL"),
                                       on_day(7, "WATCH"),  on_day(8, "ALERT"),    on_day(9, "CRITICAL"),
                                       on_day(10, "ALERT"), on_day(11, "CRITICAL")};
  // Hour 240 is day 10, the day of the failure.
  const WellBacktest failed = score_replays(replays, START + 240h, 3.0);
  EXPECT_EQ(failed.replays, 10u);  // day 11 lies after the failure
  // The first status of WATCH or worse is the ALERT of day 2; the first plain WATCH comes only on
  // day 4. So a higher status also sets the lower marks.
  EXPECT_EQ(failed.first_watch_at, START + 48h);
  EXPECT_EQ(failed.first_alert_at, START + 48h);
  EXPECT_EQ(failed.first_critical_at, START + 72h);
  // The lead counts from the first alert inside the horizon, not from first_alert_at: day 10 minus
  // day 8 gives 2, while the alert of day 2 is a false alarm. The WATCH of day 7 is too weak to
  // count. In the same way the CRITICAL of day 9 gives a lead of 1.
  EXPECT_EQ(failed.lead_days_alert, 2.0);
  EXPECT_EQ(failed.lead_days_critical, 1.0);
  EXPECT_EQ(failed.false_alarm_episodes, 1u);  // days 2-3; days 8-10 are the warning
  EXPECT_EQ(failed.exposure_days, 6.0);        // day 1 to the horizon's start on day 7

  // Without a failure nothing is cut off and nothing is excused: days 2-3 and days 8-11 are two
  // false episodes, and the exposure runs from day 1 to day 11, which is 10 days.
  const WellBacktest healthy = score_replays(replays, std::nullopt, 3.0);
  EXPECT_EQ(healthy.replays, 11u);
  EXPECT_EQ(healthy.false_alarm_episodes, 2u);
  EXPECT_FALSE(healthy.lead_days_alert);
  EXPECT_EQ(healthy.exposure_days, 10.0);

  // Half a day of horizon starts at day 9.5. The CRITICAL of day 9 falls outside it and day 10 is
  // only an ALERT, so there is no critical lead, while the alert lead is present and zero. A lead
  // of zero days is a detection and differs from an empty one.
  const WellBacktest missed = score_replays(replays, START + 240h, 0.5);
  EXPECT_EQ(missed.lead_days_alert, 0.0);  // only the replay on the failure's instant is within
  EXPECT_FALSE(missed.lead_days_critical);
  EXPECT_EQ(missed.false_alarm_episodes, 2u);  // days 2-3 and the run from day 8, begun before the horizon
}

// A scored row falls into exactly one of the four counts, so their sum tells how many rows were
// scored and thereby where the baseline ended.
std::size_t scored_rows(const AlarmScore& a) {
  return a.true_positive + a.false_positive + a.false_negative + a.true_negative;
}

TEST(BacktestAlarms, TheEpisodesScoredAgainstTheHorizonBeforeTheFailure) {
  // 60 days hourly, wear from day 40 on, the failure at the last reading.
  const TelemetryHistory worn = testing::synthetic_well(testing::shape(1440, 960));
  // Row 1439 is the last of the 1440 hourly rows.
  const Instant failure = START + 1439h;
  struct Case {
    const char* what;
    std::optional<Instant> failure_at;
    double horizon_days;
    std::size_t scored;  // rows after the baseline up to the failure
    std::size_t faults, detected;
  };
  // The scored rows are what the baseline leaves: 1440 - 503 = 937. With a horizon of 55 days, or
  // 1320 hours, the horizon begins at hour 1439 - 1320 = 119; the baseline then keeps rows 0 to
  // 118, and 1440 - 119 = 1321 rows are scored.
  const Case cases[] = {
      // The baseline is the analysis's share of the span: 503 of 1440 rows
      // (1440 x 0.35 falls just below 504).
      {"the wear within the horizon", failure, 30.0, 937, 1, 1},
      // A horizon reaching back into the share ends the baseline where it
      // begins, at hour 119.
      {"a horizon beyond the share", failure, 55.0, 1321, 1, 1},
      // A failure after the last reading: every row is in the span.
      {"a failure after the readings", START + 2000h, 30.0, 937, 1, 1},
      // Without a failure every alarm is false; the wear raises some.
      {"no failure", std::nullopt, 30.0, 937, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<WellAlarms> a = backtest_alarms(worn, c.failure_at, c.horizon_days);
    // The result is optional and is dereferenced below, so the test has to stop here if it is
    // empty.
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(scored_rows(a->score), c.scored) << c.what;
    EXPECT_EQ(a->score.events, c.faults) << c.what;
    EXPECT_EQ(a->score.events_detected, c.detected) << c.what;
    EXPECT_EQ(a->lead_days.has_value(), c.detected > 0) << c.what;
    // The failure at hour 2000 is left out on purpose. Its horizon of 720 hours begins at hour
    // 1280, long after the wear began at hour 960, so an alarm raised by the wear may come too
    // early to count as its warning.
    if (c.failure_at == failure) {
      EXPECT_EQ(a->score.false_episodes, 0u) << c.what;
      // Raised after the wear began, before the failure.
      EXPECT_GT(*a->lead_days, 0.0) << c.what;
      // The wear begins at hour 960, which is 479 hours or 19.96 days before the failure. An alarm
      // at hour 959 or earlier would lead by 20 days or more and fail here.
      EXPECT_LT(*a->lead_days, 20.0) << c.what;
    }
  }
  EXPECT_GT(backtest_alarms(worn, std::nullopt, 30.0)->score.false_episodes, 0u);

  // Rows after the failure are the next run's: whatever they hold, the
  // figures stay. A failure before the eighth reading leaves nothing to score.
  TelemetryHistory poisoned = testing::synthetic_well(testing::shape(1440, 960));
  // The failure below is at hour 1199, so row 1200 is the first one after it and the first to be
  // overwritten.
  for (auto& [name, series] : poisoned.data)
    for (std::size_t i = 1200; i < series.size(); ++i) series[i] = 1e9;
  const Instant early = START + 1199h;
  // Compares the whole score, counts and delays together, so that a change in any of its figures
  // shows.
  EXPECT_EQ(backtest_alarms(poisoned, early, 10.0)->score, backtest_alarms(worn, early, 10.0)->score);
  // Up to hour 6 there are seven rows, one fewer than the analysis needs, and the result is empty
  // instead of a score of zeros.
  EXPECT_FALSE(backtest_alarms(worn, START + 6h, 10.0));
}

TEST(Summarise, QuartilesOfDetectedLeadTimesAndFalseAlarmRate) {
  std::vector<WellBacktest> wells(6);
  // Unsorted on purpose: the quartiles come out right only if summarise orders the leads itself.
  const double leads[] = {4, 1, 3, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    wells[i].failure_at = START;
    wells[i].lead_days_alert = leads[i];
    // Four failed wells of half a year each and the control well's full year make the 3 well-years
    // expected below.
    wells[i].exposure_days = 365.25 / 2;
  }
  wells[4].false_alarm_episodes = 3;  // a control well, a year long
  wells[4].exposure_days = 365.25;
  wells[5].error = "File not found: x.csv.";
  wells[5].false_alarm_episodes = 7;  // ignored: the well was not replayed
  // Alarm figures of two failed wells and the control, pooled.
  for (std::size_t i : {0u, 1u, 4u, 5u}) {
    // The index decides the part a well plays: 0 and 1 have one detected event each, 4 is the
    // control with two false episodes, and 5 has figures that must be dropped because its error is
    // set. Wells 2 and 3 keep no alarm figures, which the pooling must allow.
    AlarmScore a;
    a.files = 1;
    a.true_positive = i;
    a.true_negative = 10;
    a.normal_hours = 10.0;
    a.false_episodes = i == 4 ? 2 : 0;
    a.events = i < 4 ? 1 : 0;
    a.events_detected = i < 4 ? 1 : 0;
    if (i < 4) a.delays_seconds = {3600.0 * static_cast<double>(i + 1)};
    wells[i].alarms = a;
    if (i < 4) wells[i].alarm_lead_days = static_cast<double>(i + 1);
  }
  const BacktestSummary summary = summarise(wells);
  EXPECT_EQ(summary.alarms.files, 3u);  // not the well that was not replayed
  EXPECT_EQ(summary.alarms.events_detected, 2u);
  // Pooled means summed before dividing: two false episodes over three wells of 10 normal hours
  // each, not a mean of the rates of single wells.
  EXPECT_DOUBLE_EQ(summary.alarms.false_episodes_per_hour(), 2.0 / 30.0);
  // The delays are 3600 and 7200 seconds, and an even count takes the middle of the two. The leads
  // of 1 and 2 days give 1.5 in the same way.
  EXPECT_DOUBLE_EQ(summary.alarms.median_delay_seconds(), 5400.0);
  EXPECT_EQ(summary.alarm_lead_median, 1.5);
  EXPECT_EQ(summary.wells, 6u);
  EXPECT_EQ(summary.replayed, 5u);
  EXPECT_EQ(summary.failures, 4u);
  EXPECT_EQ(summary.detected, 4u);
  // The quartiles interpolate between the sorted leads 1, 2, 3, 4. A quarter of the way through
  // three gaps is position 0.75, hence 1.75; position 2.25 gives 3.25.
  EXPECT_DOUBLE_EQ(*summary.lead_q1, 1.75);
  EXPECT_DOUBLE_EQ(*summary.lead_median, 2.5);
  EXPECT_DOUBLE_EQ(*summary.lead_q3, 3.25);
  EXPECT_DOUBLE_EQ(summary.well_years, 3.0);
  // The control well's three false alarms over 3 well-years. Counting the seven of the well with
  // an error would give 10/3.
  EXPECT_DOUBLE_EQ(*summary.false_alarms_per_well_year, 1.0);
}

TEST(ReadEventsCsv, ReadsAssetsTimesAndKinds) {
  // The text gathers what a spreadsheet may add: a byte order mark, blanks around header names,
  // mixed line ends, an empty line, a column of no interest, a quoted comma and a last row that
  // stops before its kind.
  const auto events = read_events_csv(
      "\xEF\xBB\xBF"
      "asset, failure_at ,kind,notes\r\n"
      "W-1,2026-02-01T06:00:00+02:00,gas lock,x\r\n"
      "\r\n"
      "\"W,2\",01/13/2026 10:00\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].asset, "W-1");
  // Times are brought to UTC: 06:00 at +02:00 becomes 04:00. The second row has no offset and is
  // read as UTC, with the month before the day.
  EXPECT_EQ(iso_text(events[0].failure_at), "2026-02-01T04:00:00+00:00");
  EXPECT_EQ(events[0].kind, "gas lock");
  EXPECT_EQ(events[1].asset, "W,2");
  EXPECT_EQ(iso_text(events[1].failure_at), "2026-01-13T10:00:00+00:00");
  EXPECT_EQ(events[1].kind, "");
}

TEST(ReadEventsCsv, RefusesWhatCannotBeScored) {
  // Row numbers in the messages count the header as row 1, so the first event is row 2. A second
  // event for an asset is refused, not taken in place of the first.
  const std::pair<const char*, const char*> cases[] = {
      {"", "The events CSV has no header row."},
      {"asset,kind\nW-1,x\n", "The events CSV needs the columns asset and failure_at."},
      {"asset,failure_at\nW-1,\n", "Events row 2: failure_at is empty."},
      {"asset,failure_at\n,2026-01-01\n", "Events row 2: the asset is empty."},
      {"asset,failure_at\nW-1,soon\n", "Events row 2: Timestamp 'soon' is not recognized."},
      {"asset,failure_at\nW-1,2026-01-01\nW-1,2026-02-01\n", "Events row 3: the asset W-1 already has an event."},
  };
  for (auto [text, message] : cases) {
    try {
      read_events_csv(text);
      // Reached only when no exception was thrown; without it, a text that is wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "no failure for " << text;
    } catch (const InputError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

// Wells with a known answer, run through the whole backtest.
class KnownWells : public ::testing::Test {
 protected:
  // Only the number of jobs is set, so the step and the horizon are the defaults. The replay
  // counts expected in these tests rest on the default step of one day.
  std::vector<WellBacktest> run(const std::vector<WellInput>& wells, const std::vector<FailureEvent>& events) {
    BacktestSettings settings;
    settings.jobs = 4;
    return backtest_wells(wells, events, settings);
  }
  // googletest constructs the fixture anew for each test, so each one has its own TempDir object.
  TempDir dir;
};

TEST_F(KnownWells, DegradationWarnsAfterItStartsAndBeforeTheFailure) {
  // 60 days hourly; wear from day 30 on; the pump fails at the last reading.
  const std::string file = testing::write_well(dir, "worn.csv", testing::shape(1440, 720));
  const Instant onset = START + 720h;
  const Instant failure = START + 1439h;
  // The event finds its well by the asset name "worn", not by the file name.
  const auto wells = run({{file, "worn", {}, {}, {}}}, {{"worn", failure, "bearing"}});
  ASSERT_EQ(wells.size(), 1u);
  const WellBacktest& well = wells[0];
  ASSERT_EQ(well.error, "");
  ASSERT_TRUE(well.first_alert_at);
  EXPECT_GT(*well.first_alert_at, onset);
  EXPECT_LE(*well.first_alert_at, failure);
  ASSERT_TRUE(well.lead_days_alert);
  EXPECT_GT(*well.lead_days_alert, 0.0);
  EXPECT_EQ(well.false_alarm_episodes, 0u);
  // Step ends at hours 24 to 1416 make 59 replays, and the last reading at hour 1439 adds one.
  EXPECT_EQ(well.replays, 60u);
}

TEST_F(KnownWells, HealthyWellRaisesNoFalseAlarm) {
  const std::string file = testing::write_well(dir, "steady.csv", testing::shape(1440, std::nullopt, 0, 7));
  // With no events the well is a control, and an alert at any replay would count as a false alarm.
  const auto wells = run({{file, "steady", {}, {}, {}}}, {});
  ASSERT_EQ(wells[0].error, "");
  EXPECT_FALSE(wells[0].first_alert_at);
  EXPECT_EQ(wells[0].false_alarm_episodes, 0u);
  EXPECT_FALSE(wells[0].failure_at);
}

TEST_F(KnownWells, SpikeInTheLastRowsIsSeenOnlyByTheLastReplay) {
  // 30 days hourly; the last 12 readings are far out of range. A replay that
  // read one row past its instant would alarm before the last one.
  const std::string file = testing::write_well(dir, "spike.csv", testing::shape(720, std::nullopt, 12, 3));
  // The spike begins at row 720 - 12 = 708. The last step end before it is hour 696, so only the
  // closing replay at hour 719 has spiked rows in its past.
  const Instant last = START + 719h;
  const auto wells = run({{file, "spike", {}, {}, {}}}, {});
  ASSERT_EQ(wells[0].error, "");
  EXPECT_EQ(wells[0].replays, 30u);
  ASSERT_TRUE(wells[0].first_alert_at);
  EXPECT_EQ(*wells[0].first_alert_at, last);
}

TEST_F(KnownWells, BrokenWellBecomesARowAndTheOthersGoOn) {
  const std::string good = testing::write_well(dir, "good.csv", testing::shape(96));
  // The only data row has a time that cannot be read, so too few rows remain. The message is
  // therefore about the row count and not about the word "yesterday".
  testing::write_file(dir / "bad.csv", "timestamp,motor_current_a\nyesterday,1\n");
  const auto wells = run({{good, "good", {}, {}, {}}, {dir / "bad.csv", "bad", {}, {}, {}}, {good, "again", {}, {}, {}}}, {});
  ASSERT_EQ(wells.size(), 3u);
  EXPECT_EQ(wells[0].error, "");
  EXPECT_EQ(wells[1].error, "At least 8 time-ordered telemetry rows are required.");
  EXPECT_EQ(wells[2].asset, "again");
  // The well after the broken one is replayed in full: 96 rows give hours 24, 48, 72 and 95.
  EXPECT_EQ(wells[2].replays, 4u);
}

TEST(BacktestCommand, ExitCodesAndPerWellCsv) {
  TempDir dir;
  testing::write_well(dir, "fleet/a.csv", testing::shape(96));
  testing::write_well(dir, "fleet/b.csv", testing::shape(96, 48));
  // The failure is hour 95, the last row of b.csv. Well a has no event and takes part as a
  // control.
  testing::write_file(dir / "events.csv", "asset,failure_at,kind\nb,2026-01-04T23:00:00Z,cable\n");
  testing::write_file(dir / "bad-events.csv", "asset\nb\n");

  const testing::Run ok = testing::run_program(dir, "backtest --quiet --events events.csv --out bt.csv fleet");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  const std::string csv = testing::read_file(dir / "bt.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "asset,failure_at,first_watch_at,first_alert_at,first_critical_at,lead_days_alert,lead_days_critical,"
            "false_alarm_episodes,replays,error,position,file,kind,exposure_days,horizon_days,"
            "alarm_f1,alarm_false_alarm_rate,alarm_miss_rate,alarm_faults,alarm_faults_detected,alarm_false_episodes,"
            "alarm_false_episodes_per_hour,alarm_delay_s,alarm_lead_days,alarm_true_positive_rows,"
            "alarm_false_positive_rows,alarm_false_negative_rows,alarm_true_negative_rows,alarm_normal_hours");
  // What the table showed before the alarm episodes comes first, as it was.
  EXPECT_LT(ok.out.find("false-alarm episodes: "), ok.out.find("alarm episodes, pooled: "));
  // The output writes UTC as +00:00 even though the events file wrote Z.
  EXPECT_NE(csv.find("\r\nb,2026-01-04T23:00:00+00:00,"), std::string::npos);
  EXPECT_NE(ok.out.find("failures: 1"), std::string::npos);

  struct Case {
    const char* arguments;
    int status;
  };
  // The statuses differ by cause: 2 for a command line that does not make sense, 1 for an events
  // or merge file that cannot be used, and 3 for a run that finished although some wells failed.
  // Scripts can tell these apart only while the numbers stay as they are.
  const Case cases[] = {
      {"backtest --quiet --events events.csv fleet missing.csv", 3},
      {"backtest --quiet fleet", 2},  // no events
      {"backtest --quiet --events events.csv --step-hours 0 fleet", 2},
      {"backtest --quiet --events events.csv", 2},  // no wells
      {"backtest --quiet --events nowhere.csv fleet", 1},
      {"backtest --quiet --events bad-events.csv fleet", 1},
      {"backtest --quiet --events events.csv empty-dir", 3},  // not a directory: a missing file
      {"backtest --quiet --events events.csv --shard 2/2 fleet", 2},
      {"backtest --merge merged.csv", 2},
      {"backtest --merge merged.csv nowhere.csv", 1},
      {"backtest --merge merged.csv bad-events.csv", 1},  // not a backtest CSV
  };
  for (const Case& c : cases) EXPECT_EQ(testing::run_program(dir, c.arguments).status, c.status) << c.arguments;
}

TEST(BacktestCsv, ReadsBackWhatItWritesAndRefusesWhatDoesNotFit) {
  std::vector<WellBacktest> wells(3);
  wells[0].asset = "A, \"quoted\"";
  wells[0].file = "fleet/a.csv";
  // The extra 1500 microseconds are one and a half milliseconds, so a writer that stops at seconds
  // or milliseconds would lose part of them.
  wells[0].failure_at = START + 1439h + 1500us;
  wells[0].kind = "bearing";
  wells[0].first_watch_at = START + 24h;
  wells[0].first_alert_at = START + 48h;
  wells[0].first_critical_at = START + 72h;
  // 0.1 + 0.2 is not the double nearest to 0.3, and 1/3 has no finite decimal form. Both survive
  // only if enough digits are written to restore the same double.
  wells[0].lead_days_alert = 0.1 + 0.2;
  wells[0].lead_days_critical = 1.0 / 3.0;
  wells[0].false_alarm_episodes = 2;
  wells[0].replays = 60;
  wells[0].exposure_days = 29.958333333333332;
  // The positions 4, 1 and 7 have gaps and are out of order, as in a shard, and must be kept
  // instead of counted anew.
  wells[0].position = 4;
  wells[1].asset = "Насос-7";
  wells[1].file = "b.csv";
  wells[1].replays = 3;
  wells[1].exposure_days = 2.0;
  wells[1].position = 1;
  wells[2].asset = "c";
  wells[2].error = "File not found: c.csv.";
  wells[2].position = 7;
  AlarmScore found;
  found.files = 1;
  found.true_positive = 227;
  found.false_negative = 14;
  found.true_negative = 71;
  found.false_positive = 3;
  found.events = found.events_detected = 1;
  found.false_episodes = 1;
  found.normal_hours = 74.0 / 3.0;
  found.delays_seconds = {64800.5};
  wells[0].alarms = found;
  wells[0].alarm_lead_days = 0.1 + 0.7;
  // This well has no failure but does have alarm figures, while the third has none at all. Reading
  // must keep the two cases apart.
  wells[1].alarms = AlarmScore{1, 0, 0, 0, 48, 0, 0, 0, 48.0, {}};
  const std::string text = backtest_csv(wells, 45.5);
  const BacktestRows again = read_backtest_csv(text);
  EXPECT_EQ(again.horizon_days, 45.5);
  // Writing what was read and comparing the texts covers all columns at once.
  EXPECT_EQ(backtest_csv(again.wells, again.horizon_days), text);
  EXPECT_EQ(backtest_table(again.wells, summarise(again.wells), 45.5),
            backtest_table(wells, summarise(wells), 45.5));
  ASSERT_TRUE(again.wells[0].alarms);
  EXPECT_EQ(*again.wells[0].alarms, found);
  EXPECT_EQ(again.wells[0].alarm_lead_days, 0.1 + 0.7);
  EXPECT_FALSE(again.wells[2].alarms);

  // A shard written before the alarm columns: its rows, without figures.
  const std::string header =
      "asset,failure_at,first_watch_at,first_alert_at,first_critical_at,lead_days_alert,lead_days_critical,"
      "false_alarm_episodes,replays,error,position,file,kind,exposure_days,horizon_days\r\n";
  const BacktestRows before = read_backtest_csv(header + "a,,,,,,,2,1,,0,a.csv,,1,90\r\n");
  ASSERT_EQ(before.wells.size(), 1u);
  EXPECT_EQ(before.wells[0].false_alarm_episodes, 2u);
  EXPECT_FALSE(before.wells[0].alarms);
  // The comma in the search text matters: the table also has a line "false-alarm episodes:", which
  // a search without it would find.
  EXPECT_EQ(backtest_table(before.wells, summarise(before.wells), 90).find("alarm episodes,"), std::string::npos);

  const std::string with_alarms = text.substr(0, text.find("\r\n") + 2);
  // Fills the fifteen older columns with valid cells, so that the alarm cells appended to it in
  // the cases below are the sole cause of an error.
  const std::string old_columns = "a,,,,,,,0,1,,0,a.csv,,1,90,";
  // Covers checks between cells as well as single ones. Two detected faults out of one cannot be,
  // and one detected fault needs a delay, so both rows are refused.
  const std::pair<std::string, std::string> errors[] = {
      {"asset,failure_at\r\n", "The backtest CSV does not have the columns " + with_alarms.substr(0, with_alarms.size() - 2) + "."},
      {with_alarms + old_columns + ",,,1,2,0,,1,,0,0,0,1,1\r\n",
       "Row 2: alarm_faults_detected does not fit alarm_faults and alarm_delay_s."},
      {with_alarms + old_columns + ",,,1,1,0,,,,0,0,0,1,1\r\n",
       "Row 2: alarm_faults_detected does not fit alarm_faults and alarm_delay_s."},
      {with_alarms + old_columns + ",,,1,0,0,,,,x,0,0,1,1\r\n", "Row 2: alarm_true_positive_rows 'x' is not a number."},
      {with_alarms + old_columns + ",,,1,0,0,,,,0,0,0,,1\r\n", "Row 2: alarm_true_negative_rows is not a whole number."},
      {header + "a,,,,,,,0,1,,0,a.csv,,1,90\r\nb,,,,,,,0,1,,1,b.csv,,1,30\r\n",
       "Row 3: horizon_days differs from the rows above it."},
      {header + "a,yesterday,,,,,,0,1,,0,a.csv,,1,90\r\n", "Row 2: failure_at 'yesterday' is not a timestamp."},
      {header + "a,,,,,,,0,1.5,,0,a.csv,,1,90\r\n", "Row 2: replays is not a whole number."},
      {header + "a,,,,,,,0,1,,,a.csv,,1,90\r\n", "Row 2: position is not a whole number."},
      {header + "a,,,,,soon,,0,1,,0,a.csv,,1,90\r\n", "Row 2: lead_days_alert 'soon' is not a number."},
  };
  for (const auto& [bad, message] : errors) {
    try {
      read_backtest_csv(bad);
      ADD_FAILURE() << bad;
    } catch (const InputError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }

  // Shards of one run: one position twice is two runs mixed up.
  std::vector<BacktestRows> shards(2);
  shards[0].wells = {wells[0]};
  shards[1].wells = {wells[0]};
  EXPECT_THROW(merge_backtest_rows(shards), InputError);
  // The positions differ now, so the different horizon is the only reason left to refuse: figures
  // scored against different horizons must not be pooled.
  shards[1].wells = {wells[1]};
  shards[1].horizon_days = 30.0;
  EXPECT_THROW(merge_backtest_rows(shards), InputError);
}

// A fleet whose wells differ in length, events and failures, so that the
// summary's quartiles, false alarms and exposure all come from several shards.
TEST(BacktestShards, EveryWellOnceAndTheMergeEqualsOneRun) {
  TempDir dir;
  std::string events = "asset,failure_at,kind\n";
  for (int i = 0; i < 7; ++i) {
    const std::size_t rows = 96 + 24 * static_cast<std::size_t>(i);
    // Wells 0, 2, 4 and 6 fail, which gives the four failures expected at the end. Well 5 has no
    // failure but a spike in its last six rows, as a source of false alarms.
    const bool fails = i % 2 == 0;
    const std::string name = (i == 3 ? std::string("Насос-7") : "w" + std::to_string(i));
    testing::write_well(dir, "fleet/" + name + ".csv",
                        testing::shape(rows, fails ? std::optional<std::size_t>(rows / 2) : std::nullopt, i == 5 ? 6 : 0,
                                       static_cast<std::uint64_t>(i + 1)));
    // The failure is put on the well's last row: row count minus one, in hours.
    if (fails) events += name + "," + iso_text(START + std::chrono::hours(rows - 1)) + ",wear\n";
  }
  testing::write_file(dir / "fleet/broken.csv", "timestamp,motor_current_a\nyesterday,1\n");
  testing::write_file(dir / "events.csv", events);

  const testing::Run whole =
      testing::run_program(dir, "backtest --quiet --jobs 2 --horizon-days 3 --events events.csv --out whole.csv fleet");
  ASSERT_EQ(whole.status, 3) << whole.err;  // the broken file
  // The fleet has seven wells and the broken file. One shard is the whole run, three split it
  // unevenly, and eight leave one file to each.
  for (const std::size_t n : {1u, 3u, 8u}) {
    std::string merge = "backtest --merge merged.csv";
    std::multiset<std::string> seen;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string shard = "s" + std::to_string(i) + ".csv";
      const testing::Run part = testing::run_program(
          dir, "backtest --quiet --horizon-days 3 --events events.csv --shard " + std::to_string(i) + "/" +
                   std::to_string(n) + " --out " + shard + " fleet");
      // A shard ends with 3 if it holds the broken file and with 0 otherwise, so only a refused
      // command line is ruled out here.
      EXPECT_NE(part.status, 2) << part.err;
      // A multiset keeps duplicates, so a file screened by two shards shows as a count of two, and
      // a lost one as a total below eight.
      for (const WellBacktest& well : read_backtest_csv(testing::read_file(dir / shard)).wells) seen.insert(well.file);
      merge += " " + shard;
    }
    EXPECT_EQ(seen.size(), 8u) << n;
    for (const std::string& file : seen) EXPECT_EQ(seen.count(file), 1u) << file;
    const testing::Run merged = testing::run_program(dir, merge);
    EXPECT_EQ(merged.status, 3) << merged.err;
    // Besides the CSV, the printed table must match, so the summary has to be computed again from
    // the merged rows and not from the summaries of the shards.
    EXPECT_EQ(testing::read_file(dir / "merged.csv"), testing::read_file(dir / "whole.csv")) << n;
    EXPECT_EQ(merged.out, whole.out) << n;
  }
  EXPECT_NE(whole.out.find("failures: 4"), std::string::npos) << whole.out;
}

TEST(BacktestShards, AutoTakesTheTaskFromTheEnvironment) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) testing::write_well(dir, "fleet/w" + std::to_string(i) + ".csv", testing::shape(96));
  // A header without rows is a valid events file: the command requires the option, but all three
  // wells may be controls.
  testing::write_file(dir / "events.csv", "asset,failure_at\n");
  const testing::Run whole = testing::run_program(dir, "backtest --quiet --events events.csv --out whole.csv fleet");
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::string merge = "backtest --merge merged.csv";
  for (int task = 1; task <= 2; ++task) {
    // The array is numbered from 1, so the shard index is the task number less the minimum. The
    // variables are set anew on each turn, before the program is started.
    const rvlt::testing::ScopedEnv id("SLURM_ARRAY_TASK_ID", std::to_string(task));
    const rvlt::testing::ScopedEnv min("SLURM_ARRAY_TASK_MIN", "1");
    const rvlt::testing::ScopedEnv max("SLURM_ARRAY_TASK_MAX", "2");
    const std::string shard = "task" + std::to_string(task) + ".csv";
    ASSERT_EQ(testing::run_program(dir, "backtest --quiet --events events.csv --shard auto --out " + shard + " fleet")
                  .status,
              0);
    merge += " " + shard;
  }
  std::vector<std::size_t> positions;
  for (const WellBacktest& well : read_backtest_csv(testing::read_file(dir / "task1.csv")).wells)
    positions.push_back(well.position);
  // Shards deal the wells out in turn, so shard 0 of 2 gets positions 0 and 2 of the three.
  // Without subtracting the minimum, task 1 would get position 1.
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 2}));  // the array's first task is shard 0
  ASSERT_EQ(testing::run_program(dir, merge).status, 0);
  EXPECT_EQ(testing::read_file(dir / "merged.csv"), testing::read_file(dir / "whole.csv"));
}

}  // namespace
}  // namespace rvlt::fleet
