// The live monitor against detect_alarms: started on a prefix and fed the
// rest in chunks of every kind, it hands out the episodes, index and risk
// detect_alarms gives each longer prefix, bit for bit; a silent well raises
// the no-data alarm and the next row clears it; a late row is refused.
#include "core/analysis/monitor.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/analysis/alarms.h"
#include "core/model/errors.h"
#include "tests/support/history_rows.h"
#include "tests/support/pump_well.h"
#include "tests/support/same_bits.h"

namespace rvlt {
namespace {

using std::chrono::minutes;
using testing::PumpWell;
using testing::rows_of;
using testing::same_bits;

constexpr std::size_t kRows = 1500;
constexpr std::size_t kBaselineStart = 20;  // rows before the baseline are only counted
constexpr std::size_t kBaselineEnd = 220;

// A minute-by-minute well with the channels every screen reads: a
// restriction (rate down, current and temperature up) over rows 450-560, a
// 40-minute gap at row 640, a short vibration burst at 700-730 and, from row
// 800, the rate and intake settled at a new level. Readings go missing now
// and then; the frequency is only read from row 100 (before it the rows
// take its first reading).
TelemetryHistory well() {
  PumpWell w(777);
  Instant t{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
  for (std::size_t i = 0; i < kRows; ++i) {
    t += minutes(i == 640 ? 41 : 1);
    const bool settled = i >= 800;
    w.add(t, {.restricted = i >= 450 && i < 560,
              .rate_drop = settled ? 400.0 : 0.0,
              .intake_drop = settled ? 120.0 : 0.0,
              .vibration_rise = i >= 700 && i < 730 ? 0.2 : 0.0,
              .rate_lost = i % 97 == 5,
              .voltage_unread = i % 131 == 7,
              .frequency_unread = i < 100});
  }
  return w.history();
}

AlarmBaseline pinned(const TelemetryHistory& h) {
  AlarmBaseline b;
  b.pinned = std::make_pair(h.timestamps[kBaselineStart], h.timestamps[kBaselineEnd - 1]);
  return b;
}

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every member, doubles bit for bit.
bool same_episode(const AlarmEpisode& a, const AlarmEpisode& b) {
  return a.source == b.source && a.start_row == b.start_row && a.raised_row == b.raised_row &&
         a.end_row == b.end_row && a.cleared_row == b.cleared_row && a.start_time == b.start_time &&
         a.end_time == b.end_time && a.peak_row == b.peak_row && a.peak_time == b.peak_time &&
         same(a.peak_value, b.peak_value) && a.severity == b.severity && same(a.peak_risk, b.peak_risk) &&
         a.leading_channel == b.leading_channel && a.leading_mode == b.leading_mode &&
         same(a.leading_mode_probability, b.leading_mode_probability) && a.settled == b.settled && a.rows == b.rows;
}

std::string describe(const AlarmEpisode& e) {
  return e.source + " start " + std::to_string(e.start_row) + " raised " + std::to_string(e.raised_row) + " end " +
         (e.end_row ? std::to_string(*e.end_row) : "-") + " rows " + std::to_string(e.rows) + " peak " +
         std::to_string(e.peak_row) + (e.settled ? " settled" : "");
}

// What a caller keeps: the latest form of each episode it was handed.
using Kept = std::map<std::pair<std::string, std::size_t>, AlarmEpisode>;

void keep(Kept& kept, const MonitorUpdate& update) {
  if (update.complete) kept.clear();
  for (const AlarmEpisode& e : update.changed) kept[{e.source, e.start_row}] = e;
}

// detect_alarms of each prefix, computed once.
class Prefixes {
 public:
  Prefixes(const TelemetryHistory& h, AlarmBaseline baseline, AlarmParameters p)
      : h_(h), baseline_(std::move(baseline)), p_(p), results_(h.timestamps.size() + 1) {}
  const AlarmResult& at(std::size_t rows) {
    if (!results_[rows]) results_[rows] = std::make_unique<AlarmResult>(detect_alarms(rows_of(h_, 0, rows), baseline_, p_));
    return *results_[rows];
  }
  const AlarmBaseline& baseline() const { return baseline_; }
  const AlarmParameters& parameters() const { return p_; }

 private:
  const TelemetryHistory& h_;
  AlarmBaseline baseline_;
  AlarmParameters p_;
  std::vector<std::unique_ptr<AlarmResult>> results_;
};

// The monitor's view after `rows` rows against detect_alarms of them.
void expect_as_detected(Prefixes& prefixes, const MonitorState& state, const Kept& kept, const MonitorUpdate& update,
                        std::size_t rows) {
  SCOPED_TRACE("after " + std::to_string(rows) + " rows");
  const AlarmResult& r = prefixes.at(rows);
  ASSERT_EQ(state.rows, rows);
  ASSERT_EQ(update.first_row + update.index.size(), rows);
  const Series index(r.index.begin() + static_cast<std::ptrdiff_t>(update.first_row), r.index.end());
  const Series risk(r.risk.begin() + static_cast<std::ptrdiff_t>(update.first_row), r.risk.end());
  EXPECT_TRUE(same_bits(update.index, index));
  EXPECT_TRUE(same_bits(update.risk, risk));
  ASSERT_TRUE(state.latest_risk.has_value());
  EXPECT_TRUE(same(*state.latest_risk, r.risk.back()));
  EXPECT_TRUE(same(state.latest_index, r.index.back()));
  EXPECT_EQ(state.latest_status, alarm_detail::band_of(r.risk.back()));
  ASSERT_EQ(kept.size(), r.episodes.size());
  for (const AlarmEpisode& e : r.episodes) {
    const auto found = kept.find({e.source, e.start_row});
    ASSERT_NE(found, kept.end()) << describe(e);
    EXPECT_TRUE(same_episode(found->second, e)) << describe(found->second) << " for " << describe(e);
  }
  // The state's own episodes are the latest of them.
  for (const AlarmEpisode& e : monitor_episodes(state)) {
    const auto found = kept.find({e.source, e.start_row});
    ASSERT_NE(found, kept.end());
    EXPECT_TRUE(same_episode(found->second, e)) << describe(e);
  }
}

// Chunk sizes, repeated to the end of the history.
using Chunking = std::vector<std::size_t>;

void run_case(Prefixes& prefixes, const TelemetryHistory& h, std::size_t start, const Chunking& chunks,
              std::size_t check_from) {
  SCOPED_TRACE("start " + std::to_string(start));
  MonitorUpdate first;
  MonitorState state =
      start_monitor(rows_of(h, 0, start), prefixes.baseline(), prefixes.parameters(), {}, {}, &first);
  Kept kept;
  keep(kept, first);
  if (start >= check_from) expect_as_detected(prefixes, state, kept, first, start);
  std::size_t at = start, k = 0;
  while (at < kRows) {
    const std::size_t size = std::min(chunks[k++ % chunks.size()], kRows - at);
    const MonitorUpdate update = extend_monitor(state, rows_of(h, at, at + size));
    at += size;
    keep(kept, update);
    if (at >= check_from) expect_as_detected(prefixes, state, kept, update, at);
    if (::testing::Test::HasFailure()) return;
  }
}

// The rows from which detect_alarms keeps its prefix rule here.
constexpr std::size_t kSteadyFrom = kBaselineStart + 288;

TEST(Monitor, EveryChunkingGivesWhatDetectAlarmsGivesEachPrefix) {
  const TelemetryHistory h = well();
  AlarmParameters settle;  // settles within the history, and scores the anomaly too
  settle.settle_rows = 150;
  settle.use_anomaly_score = true;
  for (const AlarmParameters& p : {AlarmParameters{}, settle}) {
    SCOPED_TRACE(p.settle_rows);
    Prefixes prefixes(h, pinned(h), p);
    const AlarmResult& whole = prefixes.at(kRows);
    // The fixture shows what it is for: a gap, a closed and a settled episode.
    bool gap = false, closed = false, settled = false;
    for (const AlarmEpisode& e : whole.episodes) {
      gap |= e.source == "no_data";
      closed |= e.source == "score" && e.end_row && !e.settled;
      settled |= e.settled;
    }
    EXPECT_TRUE(gap);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(settled);

    const std::vector<std::tuple<std::size_t, Chunking>> cases = {
        {kSteadyFrom, {1}},           // one row at a time from the first steady row
        {kSteadyFrom + 150, {60}},    // an hour of minute rows at a time
        {455, {7, 1, 13, 2}},         // odd sizes, from inside the fault
        {639, {1, 2}},                // across the gap
        {kRows - 1, {1}},             // the last row alone
        {30, {50, 3, 97}},            // started while the baseline is learned
        {kBaselineEnd + 5, {1, 200}}, // between the baseline's end and the full reach
    };
    for (const auto& [start, chunks] : cases) run_case(prefixes, h, start, chunks, kSteadyFrom);
    // Every cut of one row, so each open, close, settle and gap falls at a
    // call's end once.
    for (std::size_t start = kSteadyFrom; start < kRows; start += 37) run_case(prefixes, h, start, {1}, kSteadyFrom);
  }
}

// Rows that lack a channel read it as missing, as NaN readings do; a channel
// the state never knew is ignored.
TEST(Monitor, AChannelTheRowsLackReadsAsMissing) {
  TelemetryHistory h = well();
  for (std::size_t i = 900; i < 960; ++i) h.data.find("vibration_g")->at(i) = std::nan("");
  Prefixes prefixes(h, pinned(h), {});
  MonitorUpdate started;
  MonitorState state = start_monitor(rows_of(h, 0, 850), pinned(h), {}, {}, {}, &started);
  Kept kept;
  keep(kept, started);
  for (std::size_t at = 850; at < 1000; at += 10) {
    TelemetryHistory chunk = rows_of(h, at, at + 10);
    if (at >= 900 && at < 960) {
      OrderedMap<Series> without;
      for (auto& [name, values] : chunk.data)
        if (name != "vibration_g") without.set(name, values);
      without.set("spare_channel", Series(10, 1.0));
      chunk.data = std::move(without);
    }
    const MonitorUpdate update = extend_monitor(state, chunk);
    keep(kept, update);
    expect_as_detected(prefixes, state, kept, update, at + 10);
  }
}

TEST(Monitor, LearnsWhileTheBaselineFills) {
  const TelemetryHistory h = well();
  MonitorUpdate update;
  MonitorState state = start_monitor(rows_of(h, 0, 100), pinned(h), {}, {}, {}, &update);
  EXPECT_FALSE(state.steady);
  EXPECT_EQ(state.first, kBaselineStart);
  EXPECT_FALSE(state.latest_risk.has_value());
  EXPECT_EQ(state.latest_status, "");
  ASSERT_EQ(update.index.size(), 100u);
  EXPECT_EQ(update.index, Series(100, 0.0));
  EXPECT_EQ(update.risk[0], 0.0);  // before the baseline: as detect_alarms gives it
  EXPECT_TRUE(std::isnan(update.risk[99]));
  EXPECT_TRUE(update.changed.empty());
  extend_monitor(state, rows_of(h, 100, 250));  // the baseline complete, short of the full reach
  EXPECT_FALSE(state.steady);
  EXPECT_TRUE(state.latest_risk.has_value());
  extend_monitor(state, rows_of(h, 250, kSteadyFrom));
  EXPECT_TRUE(state.steady);
  EXPECT_TRUE(state.pending.timestamps.empty());
}

TEST(Monitor, SilenceRaisesTheNoDataAlarmAndTheNextRowClearsIt) {
  const TelemetryHistory h = well();
  Prefixes prefixes(h, pinned(h), {});
  MonitorState state = start_monitor(rows_of(h, 0, 640), pinned(h));
  const Instant last = h.timestamps[639];
  EXPECT_TRUE(monitor_silence(state, last + minutes(5)).changed.empty());  // five steps: not yet
  const MonitorUpdate silent = monitor_silence(state, last + minutes(6));
  ASSERT_EQ(silent.changed.size(), 1u);
  const AlarmEpisode alarm = silent.changed[0];
  EXPECT_EQ(alarm.source, "no_data");
  EXPECT_FALSE(alarm.end_row.has_value());
  EXPECT_EQ(alarm.start_row, 640u);
  EXPECT_TRUE(monitor_silence(state, last + minutes(30)).changed.empty());  // raised once
  EXPECT_EQ(monitor_episodes(state).back().source, "no_data");

  // The row after the gap: the gap's episode replaces the alarm, starting
  // where it started.
  const MonitorUpdate resumed = extend_monitor(state, rows_of(h, 640, 641));
  EXPECT_FALSE(state.silence.has_value());
  const AlarmResult& r = prefixes.at(641);
  const AlarmEpisode& gap = r.episodes.back();
  ASSERT_EQ(gap.source, "no_data");
  std::size_t gaps = 0;
  for (const AlarmEpisode& e : resumed.changed)
    if (e.source == "no_data") {
      ++gaps;
      EXPECT_TRUE(same_episode(e, gap));
      EXPECT_EQ(e.start_row, alarm.start_row);
      EXPECT_EQ(e.start_time, alarm.start_time);
      EXPECT_TRUE(same(e.peak_risk, alarm.peak_risk));
    }
  EXPECT_EQ(gaps, 1u);

  // A well the clock found silent whose next row shows no gap (its own
  // clock ran behind): the alarm closes at that row.
  MonitorState other = start_monitor(rows_of(h, 0, 400), pinned(h));
  ASSERT_EQ(monitor_silence(other, h.timestamps[399] + minutes(10)).changed.size(), 1u);
  const MonitorUpdate next = extend_monitor(other, rows_of(h, 400, 401));
  std::size_t closed = 0;
  for (const AlarmEpisode& e : next.changed)
    if (e.source == "no_data") {
      ++closed;
      EXPECT_EQ(e.end_row, std::optional<std::size_t>(400));
      EXPECT_EQ(e.end_time, std::optional<Instant>(h.timestamps[400]));
    }
  EXPECT_EQ(closed, 1u);
  EXPECT_FALSE(other.silence.has_value());
}

TEST(Monitor, ALateRowIsRefusedAndTheStoredRowsRebuildTheState) {
  const TelemetryHistory h = well();
  MonitorState state = start_monitor(rows_of(h, 0, 500), pinned(h));
  const std::size_t rows = state.rows;
  const double risk = *state.latest_risk;
  for (const std::size_t late : {499u, 300u}) {
    EXPECT_THROW(extend_monitor(state, rows_of(h, late, late + 1)), InputError);
    EXPECT_EQ(state.rows, rows);
    EXPECT_TRUE(same(*state.latest_risk, risk));
  }
  // Out of order within the rows given.
  TelemetryHistory swapped = rows_of(h, 500, 502);
  std::swap(swapped.timestamps[0], swapped.timestamps[1]);
  EXPECT_THROW(extend_monitor(state, swapped), InputError);
  EXPECT_EQ(state.rows, rows);

  // Rebuilt from the stored rows, then fed on, it is the state fed on.
  extend_monitor(state, rows_of(h, 500, 600));
  MonitorState rebuilt = rebuild_monitor(state, rows_of(h, 0, 550));
  extend_monitor(rebuilt, rows_of(h, 550, 600));
  EXPECT_EQ(rebuilt.rows, state.rows);
  EXPECT_TRUE(same(*rebuilt.latest_risk, *state.latest_risk));
  ASSERT_EQ(monitor_episodes(rebuilt).size(), monitor_episodes(state).size());
  for (std::size_t k = 0; k < monitor_episodes(state).size(); ++k)
    EXPECT_TRUE(same_episode(monitor_episodes(rebuilt)[k], monitor_episodes(state)[k]));
}

TEST(Monitor, RefusesWhatItCannotWatch) {
  const TelemetryHistory h = well();
  EXPECT_THROW(start_monitor(rows_of(h, 0, 400), AlarmBaseline{}), InputError);
  AlarmParameters eager;
  eager.on_hold_rows = 0;
  EXPECT_THROW(start_monitor(rows_of(h, 0, 400), pinned(h), eager), InputError);
  // A baseline of five rows, refused once it is complete.
  AlarmBaseline tiny;
  tiny.pinned = std::make_pair(h.timestamps[10], h.timestamps[14]);
  MonitorState state = start_monitor(rows_of(h, 0, 12), tiny);
  EXPECT_THROW(extend_monitor(state, rows_of(h, 12, 20)), InputError);
  EXPECT_EQ(state.rows, 12u);
}

}  // namespace
}  // namespace rvlt
