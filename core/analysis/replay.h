// core/analysis/replay.h
//
// Many analyses of one history's prefixes (a backtest replays a well day by
// day, each replay seeing only the rows up to its instant), each giving the
// latest risk and status that analyze_history gives on that prefix, bit for
// bit, at a fraction of the cost.
//
// What the prefixes share is computed once, from the whole history: its
// derived series and the failure-mode screens. Both look back only, so row i
// of them is the same for every prefix that holds row i, as long as
//  - the prefix has at least REPLAY_SHARED_ROWS rows, where the screens'
//    baseline (96 rows) and the variability window (24 rows) stop growing
//    with the length, and
//  - every raw channel that has any reading has one at the prefix's last
//    row: a gap still open at the end would be held flat in the prefix, but
//    bridged toward the next reading in the whole history.
// Any other prefix is analysed from scratch. The anomaly model, fitted on
// the first share of each prefix, is fitted for each. Row texts, evidence,
// the forecast and the answer's series are never formed: no replay reads them.
// The model's robust feature scalings (median and MAD of each feature's
// baseline rows) are order statistics of prefixes of the shared features:
// for the replays named in advance they are found by rank in one sweep, and
// handed to the model as the scalings it would fit (anomaly_model.h's memo).
//
// The basis is read-only once made, so one may serve many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/analysis/derived_series.h"
#include "core/model/records.h"

namespace rvlt {

inline constexpr std::size_t REPLAY_SHARED_ROWS = 288;

struct ReplayBasis {
  const TelemetryHistory* history = nullptr;  // not owned: must outlive the basis
  AssetConfig asset;
  Thresholds limits;
  SeriesMap features;              // the model's features over the whole history
  Series engineering;              // per-row maximum of the screens over the whole history
  std::vector<bool> readings_end;  // row i: every raw channel has a finite reading there; empty: share nothing

  // The feature scalings of the replays named in advance, by their rows (ascending).
  struct Scaling {
    bool known = false;  // otherwise the model fits it itself
    double centre = 0.0;
    double scale = 1.0;
  };
  std::vector<std::size_t> scaled_rows;
  std::vector<std::array<Scaling, MODEL_FEATURES.size()>> scalings;  // MODEL_FEATURES order
};

// The latest smoothed risk and its status, as in AnalysisResult.
struct ReplayRisk {
  double risk = 0.0;
  std::string status;
};

// `replay_rows`: the prefixes that will be replayed, in any order (others may
// be replayed too, at a higher cost). Throws what analyze_history throws for
// the whole history.
ReplayBasis prepare_replays(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits,
                            std::vector<std::size_t> replay_rows = {});

// The risk of the history's first `rows` rows (8 <= rows <= its length).
// Throws what analyze_history throws for that prefix.
ReplayRisk replay_risk(const ReplayBasis& basis, std::size_t rows);

}  // namespace rvlt
