// core/anomaly_model.h
//
// The baseline anomaly model: robust scaling and a principal-component basis
// learned from the first rows, every row scored by Q, T^2 and a robust mean
// deviation. Fitted afresh at every call; pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace rvlt {

extern const std::array<std::string_view, 17> MODEL_FEATURES;

struct AnomalyOutput {
  Series anomaly;                    // n values in [0, 1]
  OrderedMap<double> contributions;  // |z| of the latest row, MODEL_FEATURES order
};

// baseline_end >= 1; values at or above n make every row baseline.
AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end);

// One statistic's series scored against its first `baseline` entries.
Series scale_score(const Series& values, std::size_t baseline);

// C from singular values in descending order (share of exactly 0.9 counts).
std::size_t component_count(const std::vector<double>& singular_values);

}  // namespace rvlt
