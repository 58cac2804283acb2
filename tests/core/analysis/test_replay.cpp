// Replays of a history's prefixes against the plain analysis of each prefix:
// the latest risk must have the same bits and the status the same text,
// whether the prefix shares the whole history's series or is analysed from
// scratch (short prefixes, a gap still open at the prefix's end, a channel
// with no reading at all, an infinite reading).
#include "core/analysis/replay.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"

namespace rvlt {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TelemetryHistory prefix(const TelemetryHistory& history, std::size_t rows) {
  TelemetryHistory part;
  part.timestamps.assign(history.timestamps.begin(), history.timestamps.begin() + static_cast<std::ptrdiff_t>(rows));
  for (const auto& [name, series] : history.data)
    part.data.set(name, Series(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(rows)));
  return part;
}

// The demo with holes: gaps in two channels (one still open at some
// prefixes' ends), a channel never read, a single infinite reading.
TelemetryHistory holed(std::size_t n, std::uint64_t seed) {
  TelemetryHistory history = generate_demo_history(n, seed);
  Series& temp = *history.data.find("motor_temp_c");
  for (std::size_t i = n / 2; i < n / 2 + 40 && i < n; ++i) temp[i] = NaN;
  Series& rate = *history.data.find("liquid_rate_bpd");
  for (std::size_t i = 300; i < 306 && i < n; ++i) rate[i] = NaN;
  if (n > 700) (*history.data.find("vibration_g"))[700] = std::numeric_limits<double>::infinity();
  history.data.set("sand_ppm", Series(n, NaN));
  return history;
}

void expect_same_as_plain(const TelemetryHistory& history, const std::vector<std::size_t>& lengths,
                          const AssetConfig& asset = {}) {
  // Once with the feature scalings found in advance for every prefix, once
  // with none (the model fits them itself).
  const ReplayBasis named = prepare_replays(history, asset, {}, lengths);
  const ReplayBasis unnamed = prepare_replays(history, asset, {});
  for (const std::size_t rows : lengths) {
    const AnalysisResult plain = analyze_history(prefix(history, rows), asset);
    for (const ReplayBasis* basis : {&named, &unnamed}) {
      const ReplayRisk replay = replay_risk(*basis, rows);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(replay.risk), std::bit_cast<std::uint64_t>(plain.latest_risk))
          << rows << " rows: " << replay.risk << " against " << plain.latest_risk;
      EXPECT_EQ(replay.status, plain.status) << rows << " rows";
    }
  }
}

TEST(ReplayRisk, EveryPrefixOfAShortHistoryAsThePlainAnalysis) {
  std::vector<std::size_t> lengths;
  for (std::size_t rows = 8; rows <= 900; ++rows) lengths.push_back(rows);
  expect_same_as_plain(holed(900, 3), lengths);
  AssetConfig tight;
  tight.alert_threshold = 0.3;  // more prefixes end at ALERT and above
  tight.critical_threshold = 0.4;
  expect_same_as_plain(generate_demo_history(900, 5), lengths, tight);
}

TEST(ReplayRisk, PrefixesOfALongHistoryAcrossBlockAndThreadBoundaries) {
  // Longer than the rows at which the analysis splits its work over two
  // threads, with prefixes either side of that and of the block sizes.
  const TelemetryHistory history = holed(26'000, 9);
  expect_same_as_plain(history, {288, 1023, 1024, 1025, 2047, 2048, 2049, 5'851, 13'000, 13'020, 13'039, 13'041,
                                  19'999, 20'000, 20'001, 24'576, 25'999, 26'000});
}

TEST(ReplayRisk, FeatureScalingsFoundByRankAreTheModelsOwn) {
  // Features with ties, a constant stretch (a flat baseline falls back to the
  // model's own fit) and an even and odd count of baseline rows.
  TelemetryHistory history = generate_demo_history(1'200, 11);
  Series& current = *history.data.find("motor_current_a");
  for (std::size_t i = 0; i < current.size(); ++i) current[i] = std::round(current[i]);
  Series& frequency = *history.data.find("frequency_hz");
  for (std::size_t i = 0; i < 700; ++i) frequency[i] = 60.0;
  std::vector<std::size_t> lengths;
  for (std::size_t rows = 288; rows <= 1'200; rows += 7) lengths.push_back(rows);
  lengths.push_back(1'199);
  expect_same_as_plain(history, lengths);
  // The comparison above covers the scalings only where they were found.
  const ReplayBasis basis = prepare_replays(history, {}, {}, lengths);
  std::size_t known = 0, unknown = 0;
  for (const auto& scalings : basis.scalings)
    for (const auto& scaling : scalings) (scaling.known ? known : unknown) += 1;
  EXPECT_EQ(basis.scalings.size(), lengths.size());
  EXPECT_GT(known, 10 * lengths.size());
  EXPECT_GT(unknown, 0u);  // at least the flat frequency's
}

}  // namespace
}  // namespace rvlt
