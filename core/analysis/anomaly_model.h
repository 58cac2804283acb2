// core/analysis/anomaly_model.h
//
// The baseline anomaly model: robust scaling and a principal-component basis
// learned from the first rows, every row scored by Q, T^2 and a robust mean
// deviation. Fitted afresh at every call; pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

struct AnomalyOutput {
  Series anomaly;                    // n values in [0, 1]
  OrderedMap<double> contributions;  // |z| of the latest row, MODEL_FEATURES order
};

// The robust scalings of features fitted before, each kept with the exact
// baseline rows it came from and used again only for the same bits. The
// scenarios of a sensitivity run differ in one channel, so most features'
// baselines repeat from scenario to scenario. Not shared between threads.
struct ScalingMemo {
  struct Entry {
    std::vector<double> baseline;
    double centre = 0.0;
    double scale = 1.0;
    // Set by a caller that knows the scaling is the one of the very baseline
    // rows of the call (found by rank from the same bits): it is taken as it
    // is, with no copy of those rows kept or compared.
    bool vouched = false;
  };
  std::array<Entry, MODEL_FEATURES.size()> by_feature;  // MODEL_FEATURES order
};

// baseline_end >= 1; values at or above n make every row baseline. With a
// memo, a feature whose baseline rows it holds takes its scaling from there
// (the same numbers a fresh fit gives) and every fresh fit is kept in it.
// Only the first `rows` rows of each series are read, as if the series
// ended there.
AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end, ScalingMemo* memo = nullptr,
                           std::size_t rows = static_cast<std::size_t>(-1));

// One statistic's series scored against its first `baseline` entries.
Series scale_score(const Series& values, std::size_t baseline);

// C from singular values in descending order (share of exactly 0.9 counts).
std::size_t component_count(const std::vector<double>& singular_values);

}  // namespace rvlt
