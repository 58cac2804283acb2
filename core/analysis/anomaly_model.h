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

extern const std::array<std::string_view, 17> MODEL_FEATURES;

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
  };
  std::array<Entry, 17> by_feature;  // MODEL_FEATURES order
};

// baseline_end >= 1; values at or above n make every row baseline. With a
// memo, a feature whose baseline rows it holds takes its scaling from there
// (the same numbers a fresh fit gives) and every fresh fit is kept in it.
AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end, ScalingMemo* memo = nullptr);

// One statistic's series scored against its first `baseline` entries.
Series scale_score(const Series& values, std::size_t baseline);

// C from singular values in descending order (share of exactly 0.9 counts).
std::size_t component_count(const std::vector<double>& singular_values);

}  // namespace rvlt
