// Alarm episodes: raised and cleared with hysteresis, gaps as no-data
// episodes, a settled process closed once, and the episodes of a prefix
// equal to those of the whole history as known at its last row.
#include "core/analysis/alarms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/analysis/pipeline.h"
#include "core/model/errors.h"
#include "core/runtime/parallel.h"
#include "tests/support/noise.h"

namespace rvlt {
namespace {

using std::chrono::seconds;

constexpr std::size_t kBaseline = 400;

// A 1 Hz history of a liquid rate around 1000 with a spread of 10 (or, when
// `square`, alternating 10 above and below it), a motor
// temperature around 80 with a spread of 0.5, and `shift(i)` added to the
// rate; `gap_at` rows (if any) come `gap_rows` steps late.
TelemetryHistory rig(std::size_t n, const std::function<double(std::size_t)>& shift, std::size_t gap_at = 0,
                     std::size_t gap_rows = 0, bool square = false) {
  TelemetryHistory h;
  testing::Noise noise(12345);
  Series rate, temp;
  Instant t{};
  for (std::size_t i = 0; i < n; ++i) {
    t += seconds(i == gap_at && gap_at > 0 ? gap_rows : 1);
    h.timestamps.push_back(t);
    rate.push_back(1000.0 + (square ? (i % 2 == 1 ? 10.0 : -10.0) : 10.0 * noise()) + shift(i));
    temp.push_back(80.0 + 0.5 * noise());
  }
  h.data.set("liquid_rate_bpd", rate);
  h.data.set("motor_temp_c", temp);
  return h;
}

AlarmBaseline pinned(const TelemetryHistory& h) {
  AlarmBaseline b;
  b.pinned = std::make_pair(h.timestamps.front(), h.timestamps[kBaseline - 1]);
  return b;
}

std::vector<AlarmEpisode> of_source(const std::vector<AlarmEpisode>& all, const std::string& source) {
  std::vector<AlarmEpisode> out;
  for (const AlarmEpisode& e : all)
    if (e.source == source) out.push_back(e);
  return out;
}

struct Case {
  const char* name;
  std::size_t rows;
  std::function<double(std::size_t)> shift;
  std::size_t gap_at = 0, gap_rows = 0;
  // Score episodes: [start, end) each, end 0 for an open one, within `slack`
  // rows (the smoothing's lag).
  std::vector<std::pair<std::size_t, std::size_t>> episodes;
  std::size_t no_data = 0;
  bool first_settled = false;
  // With the square rate and without smoothing or the anomaly score the
  // rate's deviation is exact: its spread and deadband are both
  // 1.4826 * 10, so a shift d deviates (d -+ 10 - 14.826) / 14.826
  // spreads: under 3 (quiet) below 49, 3 to 5 from 70 to 93, over 5 from 114.
  bool exact = false;
};

const auto none = [](std::size_t) { return 0.0; };
const auto between = [](std::size_t from, std::size_t to, double by) {
  return [=](std::size_t i) { return i >= from && i < to ? by : 0.0; };
};

TEST(Alarms, EpisodesOfTheCases) {
  const std::vector<Case> cases = {
      {"quiet history raises nothing", 1200, none, 0, 0, {}},
      // A step of 8 noise spreads for 200 rows: one episode, not a flicker.
      {"step raises one episode", 1200, between(600, 800, 80.0), 0, 0, {{600, 800}}},
      // A shift within the row-to-row spread is inside the deadband, however
      // quiet the smoothed baseline was.
      {"within the deadband nothing", 1200, between(600, 800, 3.0), 0, 0, {}, 0, false, true},
      // A dip to between the off and on levels neither clears nor raises
      // again.
      {"hysteresis holds through a dip", 1200,
       [](std::size_t i) { return i >= 600 && i < 900 ? (i >= 700 && i < 760 ? 80.0 : 150.0) : 0.0; }, 0, 0,
       {{600, 900}}, 0, false, true},
      // A dip below the off level for fewer rows than the off hold does not
      // clear either.
      {"a short dip holds", 1200,
       [](std::size_t i) { return i >= 600 && i < 900 ? (i >= 700 && i < 706 ? 0.0 : 150.0) : 0.0; }, 0, 0,
       {{600, 900}}, 0, false, true},
      // Faults 20 quiet rows apart (more than the off hold, less than the
      // merge gap) are one episode; 200 rows apart, two.
      {"close faults merge", 1400,
       [](std::size_t i) { return (i >= 600 && i < 700) || (i >= 720 && i < 820) ? 150.0 : 0.0; }, 0, 0,
       {{600, 820}}, 0, false, true},
      {"distant faults stay apart", 1400,
       [](std::size_t i) { return (i >= 600 && i < 700) || (i >= 900 && i < 1000) ? 150.0 : 0.0; }, 0, 0,
       {{600, 700}, {900, 1000}}, 0, false, true},
      // A process that settles at a new level closes once and is quiet
      // after, rather than holding one alarm for ever or chattering.
      {"settled level closes once", 4000, [](std::size_t i) { return i >= 600 ? 80.0 : 0.0; }, 0, 0,
       {{600, 600 + AlarmParameters{}.settle_rows}}, 0, true},
      // Thirty steps without a row: a no-data episode, and no score episode.
      {"gap raises no data", 1200, none, 700, 30, {}, 1},
      {"usual step is no gap", 1200, none, 700, 2, {}, 0},
  };
  AlarmParameters exact;
  exact.smoothing_weight = 1.0;
  exact.clear_smoothing_weight = 1.0;
  exact.use_anomaly_score = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The smoothing's lag: more at the end, where the anomaly score decays too.
    const std::size_t start_slack = c.exact ? 0 : 40, end_slack = c.exact ? 0 : 120;
    const TelemetryHistory h = rig(c.rows, c.shift, c.gap_at, c.gap_rows, c.exact);
    const AlarmResult result = detect_alarms(h, pinned(h), c.exact ? exact : AlarmParameters{});
    const std::vector<AlarmEpisode> score = of_source(result.episodes, "score");
    ASSERT_EQ(score.size(), c.episodes.size());
    for (std::size_t k = 0; k < score.size(); ++k) {
      const AlarmEpisode& e = score[k];
      EXPECT_GE(e.start_row, c.episodes[k].first);
      EXPECT_LE(e.start_row, c.episodes[k].first + start_slack);
      EXPECT_GE(e.raised_row, e.start_row);
      ASSERT_TRUE(e.end_row.has_value());
      EXPECT_GE(*e.end_row, c.episodes[k].second);
      EXPECT_LE(*e.end_row, c.episodes[k].second + end_slack);
      EXPECT_GE(*e.cleared_row + 1, *e.end_row);
      EXPECT_EQ(e.rows, *e.end_row - e.start_row);
      EXPECT_GE(e.peak_row, e.start_row);
      EXPECT_LT(e.peak_row, *e.end_row);
      EXPECT_EQ(e.leading_channel, "liquid_rate_bpd");
      EXPECT_FALSE(e.leading_mode.empty());
      EXPECT_FALSE(e.severity.empty());
      EXPECT_EQ(e.settled, k == 0 && c.first_settled);
    }
    const std::vector<AlarmEpisode> gaps = of_source(result.episodes, "no_data");
    ASSERT_EQ(gaps.size(), c.no_data);
    if (c.no_data == 1) {
      EXPECT_EQ(gaps[0].start_row, c.gap_at);
      EXPECT_EQ(gaps[0].rows, 0u);
      EXPECT_EQ(*gaps[0].end_time, h.timestamps[c.gap_at]);
      EXPECT_EQ(gaps[0].start_time, h.timestamps[c.gap_at - 1] + seconds(5));
    }
  }
}

TEST(Alarms, ShortExcursionLastsTheMinimumLength) {
  AlarmParameters p;
  p.smoothing_weight = 1.0;  // no smoothing: the rows are the excursion's own
  p.clear_smoothing_weight = 1.0;
  p.use_anomaly_score = false;
  const TelemetryHistory h = rig(1000, between(600, 607, 200.0));
  const std::vector<AlarmEpisode> score = of_source(detect_alarms(h, pinned(h), p).episodes, "score");
  ASSERT_EQ(score.size(), 1u);
  EXPECT_EQ(score[0].start_row, 600u);
  EXPECT_EQ(score[0].raised_row, 600u + p.on_hold_rows - 1);
  EXPECT_EQ(*score[0].end_row, 600u + p.min_episode_rows);
}

TEST(Alarms, AnOpenEpisodeAtTheEndIsOpen) {
  const TelemetryHistory h = rig(900, [](std::size_t i) { return i >= 800 ? 80.0 : 0.0; });
  const std::vector<AlarmEpisode> score = of_source(detect_alarms(h, pinned(h)).episodes, "score");
  ASSERT_EQ(score.size(), 1u);
  EXPECT_FALSE(score[0].end_row.has_value());
  EXPECT_FALSE(score[0].cleared_row.has_value());
  EXPECT_EQ(score[0].rows, 900u - score[0].start_row);
}

// The whole history's episodes as known at row `last`: those raised by then,
// an episode cleared after it open.
bool same_as_known_at(const AlarmEpisode& whole, const AlarmEpisode& prefix, std::size_t last,
                      const Series& whole_index) {
  if (whole.source != prefix.source || whole.start_row != prefix.start_row || whole.raised_row != prefix.raised_row ||
      whole.start_time != prefix.start_time)
    return false;
  if (whole.cleared_row && *whole.cleared_row <= last) return whole == prefix;
  return !prefix.end_row && !prefix.cleared_row && prefix.rows == last + 1 - prefix.start_row &&
         prefix.peak_row <= last && prefix.peak_value == whole_index[prefix.peak_row];
}

TEST(Alarms, PrefixSeesTheWholeHistoryCutAtItsEnd) {
  const TelemetryHistory whole = rig(
      2400,
      [](std::size_t i) {
        if (i >= 600 && i < 760) return 60.0;
        if (i >= 1000 && i < 1040) return -70.0;
        if (i >= 1300) return 0.05 * static_cast<double>(i - 1300);  // a slow drift away
        return 0.0;
      },
      1150, 40);
  const AlarmBaseline baseline = pinned(whole);
  const AlarmResult full = detect_alarms(whole, baseline);
  ASSERT_GE(full.episodes.size(), 3u);
  for (const std::size_t cut : {450u, 610u, 700u, 781u, 1010u, 1150u, 1151u, 1600u, 2399u}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    TelemetryHistory prefix;
    prefix.timestamps.assign(whole.timestamps.begin(), whole.timestamps.begin() + static_cast<std::ptrdiff_t>(cut));
    for (const auto& [name, values] : whole.data)
      prefix.data.set(name, Series(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(cut)));
    const AlarmResult part = detect_alarms(prefix, baseline);
    EXPECT_EQ(part.index, Series(full.index.begin(), full.index.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::vector<AlarmEpisode> known;
    for (const AlarmEpisode& e : full.episodes)
      if (e.raised_row < cut) known.push_back(e);
    ASSERT_EQ(part.episodes.size(), known.size());
    for (std::size_t k = 0; k < known.size(); ++k)
      EXPECT_TRUE(same_as_known_at(known[k], part.episodes[k], cut - 1, full.index)) << "episode " << k;
  }
}

// From an analysis already made, the same fault is found from the
// analysis's own series, without a leading mode.
TEST(Alarms, FromAnAnalysis) {
  const TelemetryHistory h = rig(1200, between(600, 800, 80.0));
  const AnalysisResult analysis = analyze_history(h, {}, {}, 400.5 / 1200.0);
  const AlarmResult result = detect_alarms(h, analysis, 400.5 / 1200.0);
  EXPECT_EQ(result.rows.baseline_end, 400u);
  const std::vector<AlarmEpisode> score = of_source(result.episodes, "score");
  ASSERT_EQ(score.size(), 1u);
  EXPECT_GE(score[0].start_row, 600u);
  EXPECT_LE(score[0].start_row, 640u);
  EXPECT_GE(*score[0].end_row, 800u);
  EXPECT_LE(*score[0].end_row, 920u);
  EXPECT_EQ(score[0].leading_channel, "liquid_rate_bpd");
  EXPECT_EQ(score[0].leading_mode, "");
  EXPECT_FALSE(score[0].severity.empty());
  const TelemetryHistory other = rig(1300, none);
  EXPECT_THROW(detect_alarms(other, analysis), InputError);
}

TEST(Alarms, BaselineRows) {
  const TelemetryHistory h = rig(1000, none);
  // By default the anomaly model's share of the first rows.
  EXPECT_EQ(alarm_rows(h, {}).first, 0u);
  EXPECT_EQ(alarm_rows(h, {}).baseline_end, 350u);
  // Pinned: the rows of the period, inclusive; rows before it are not scored.
  AlarmBaseline later;
  later.pinned = std::make_pair(h.timestamps[100], h.timestamps[499]);
  EXPECT_EQ(alarm_rows(h, later).first, 100u);
  EXPECT_EQ(alarm_rows(h, later).baseline_end, 500u);
  const AlarmResult result = detect_alarms(h, later);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(result.index[i], 0.0);
  // Too short a period, or one outside the history, is refused.
  AlarmBaseline short_period;
  short_period.pinned = std::make_pair(h.timestamps[10], h.timestamps[13]);
  EXPECT_THROW(alarm_rows(h, short_period), InputError);
  AlarmBaseline outside;
  outside.pinned = std::make_pair(h.timestamps.back() + seconds(10), h.timestamps.back() + seconds(100));
  EXPECT_THROW(alarm_rows(h, outside), InputError);
}

// The analysis's episodes written as `want` has them, with the history's times.
void expect_episodes(const AnalysisResult& analysis, const AlarmResult& want) {
  ASSERT_EQ(analysis.alarms.size(), want.episodes.size());
  for (std::size_t k = 0; k < want.episodes.size(); ++k) {
    SCOPED_TRACE("episode " + std::to_string(k));
    const AlarmEpisode& e = want.episodes[k];
    const AlarmEpisodeResult& got = analysis.alarms[k];
    EXPECT_EQ(got.source, e.source);
    EXPECT_EQ(got.start, analysis.timestamps[e.start_row]);
    EXPECT_EQ(got.end, e.end_row ? analysis.timestamps[*e.end_row] : "");
    EXPECT_EQ(got.peak_at, analysis.timestamps[e.peak_row]);
    EXPECT_EQ(got.peak, e.peak_value);
    EXPECT_EQ(got.severity, e.severity);
    EXPECT_EQ(got.leading_channel, e.leading_channel);
    // The default form names no mode: the analysis names it from its mode scores.
    if (!e.leading_mode.empty()) {
      EXPECT_EQ(got.leading_mode, e.leading_mode);
    }
    EXPECT_FALSE(got.leading_mode.empty());
    EXPECT_EQ(got.rows, static_cast<long long>(e.rows));
  }
}

// An asset that pins its baseline has the analysis's episodes measured
// against that period with its own parameters: those of detect_alarms with
// the same baseline. Without a period its overrides apply to the default
// baseline. Both on a history short enough to be analysed in turn and on
// one long enough for the episodes to be found on a core of their own
// while the model and the screens are computed.
TEST(Alarms, AnAssetsPinnedBaselineMakesTheAnalysisEpisodes) {
  for (const std::size_t rows : {std::size_t{1200}, PARALLEL_ROWS + 4'000}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    // The fault after either baseline.
    const TelemetryHistory h = rig(rows, between(rows / 2, rows / 2 + 200, 80.0));
    AssetConfig asset;
    asset.alarm_baseline_start = h.timestamps[100];
    asset.alarm_baseline_end = h.timestamps[499];
    asset.alarm_parameters.set("min_episode_rows", 300.0);
    for (const bool use_anomaly : {false, true}) {
      SCOPED_TRACE(use_anomaly ? "with the anomaly score" : "without the anomaly score");
      asset.alarm_parameters.set("use_anomaly_score", use_anomaly ? 1.0 : 0.0);
      const AnalysisResult analysis = analyze_history(h, asset);

      AlarmBaseline baseline;
      baseline.pinned = std::make_pair(h.timestamps[100], h.timestamps[499]);
      AlarmParameters parameters;
      parameters.min_episode_rows = 300;
      parameters.use_anomaly_score = use_anomaly;
      EXPECT_EQ(alarm_parameters_of(asset).min_episode_rows, 300u);
      const AlarmResult want = detect_alarms(h, baseline, parameters, asset);
      ASSERT_FALSE(want.episodes.empty());
      expect_episodes(analysis, want);
      // The overrides took effect: the 200-row fault lasts the minimum set.
      EXPECT_GE(analysis.alarms.front().rows, 300);

      AssetConfig unpinned = asset;
      unpinned.alarm_baseline_start.reset();
      unpinned.alarm_baseline_end.reset();
      const AnalysisResult overridden = analyze_history(h, unpinned);
      const AlarmResult want_overridden = detect_alarms(h, overridden, DEFAULT_BASELINE_FRACTION, parameters);
      ASSERT_FALSE(want_overridden.episodes.empty());
      expect_episodes(overridden, want_overridden);
      EXPECT_GE(overridden.alarms.front().rows, 300);
    }
    // The asset without either has the episodes it always had.
    const AnalysisResult usual = analyze_history(h, AssetConfig{});
    expect_episodes(usual, detect_alarms(h, usual));
    ASSERT_FALSE(usual.alarms.empty());
    EXPECT_LT(usual.alarms.front().rows, 300);
  }
}

// A period the history cannot fill fails the analysis with a message that
// names it, rather than leaving the episodes out.
TEST(Alarms, AnAssetsPeriodThatDoesNotFitTheHistoryFailsTheAnalysis) {
  const TelemetryHistory h = rig(600, none);
  struct Period {
    Instant from, to;
    std::string want;
  };
  const Period cases[] = {
      {h.timestamps.back() + seconds(1), h.timestamps.back() + seconds(60),
       "The alarm baseline period (1970-01-01T00:10:01+00:00 to 1970-01-01T00:11:00+00:00) lies outside the history "
       "(1970-01-01T00:00:01+00:00 to 1970-01-01T00:10:00+00:00)."},
      {h.timestamps.front() - seconds(60), h.timestamps.front() - seconds(1),
       "The alarm baseline period (1969-12-31T23:59:01+00:00 to 1970-01-01T00:00:00+00:00) lies outside the history "
       "(1970-01-01T00:00:01+00:00 to 1970-01-01T00:10:00+00:00)."},
      {h.timestamps[10], h.timestamps[16],
       "The alarm baseline period (1970-01-01T00:00:11+00:00 to 1970-01-01T00:00:17+00:00) holds 7 rows of the "
       "history; it needs at least 8."},
  };
  const auto expect_failure = [](const TelemetryHistory& history, const Period& period) {
    AssetConfig asset;
    asset.alarm_baseline_start = period.from;
    asset.alarm_baseline_end = period.to;
    try {
      analyze_history(history, asset);
      ADD_FAILURE() << "no error for " << period.want;
    } catch (const InputError& error) {
      EXPECT_EQ(error.what(), period.want);
    }
  };
  for (const Period& period : cases) expect_failure(h, period);
  // A history whose episodes are found on a core of their own fails alike.
  const TelemetryHistory long_history = rig(PARALLEL_ROWS + 4'000, none);
  expect_failure(long_history, cases[2]);
}

}  // namespace
}  // namespace rvlt
