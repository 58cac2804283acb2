// core/analysis/anomaly_model.h
//
// The baseline anomaly model: robust scaling and a principal-component basis
// learned from the first rows, every row scored by Q, T^2 and a robust mean
// deviation. Fitted afresh at every call; pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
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

// The fitted model, kept to score rows that arrive later (the live
// monitor): the features read (indices into MODEL_FEATURES), their robust
// scalings, the principal directions kept (k x components, column-major)
// and the calibrations of Q, T^2 and R (threshold, divisor). With no
// feature to model every row scores `constant`.
struct AnomalyFit {
  std::vector<std::size_t> features;
  std::vector<double> centre, scale;
  std::vector<double> basis;
  std::size_t components = 0;
  std::array<std::pair<double, double>, 3> scales{};
  double constant = 0.0;
};

// baseline_end >= 1; values at or above n make every row baseline. With a
// memo, a feature whose baseline rows it holds takes its scaling from there
// (the same numbers a fresh fit gives) and every fresh fit is kept in it.
// Only the first `rows` rows of each series are read, as if the series
// ended there.
// With `row_independent` (or a `fit`, where the model is then kept), a
// row's score does not depend on how many rows are scored with it, so the
// scores of a prefix are those of the whole history: what the pinned alarm
// baseline and the live monitor need. Without, the products are Eigen's
// blocked ones, whose last bits depend on a row's place in its block: the
// analysis's own scores, kept exactly as they have always been.
AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end, ScalingMemo* memo = nullptr,
                           std::size_t rows = static_cast<std::size_t>(-1), AnomalyFit* fit = nullptr,
                           bool row_independent = false);

// The scores of `rows` further rows against a kept model, bit for bit what
// _pca_anomaly gives them among its own rows: columns[j] holds the rows of
// feature fit.features[j].
void anomaly_rows(const AnomalyFit& fit, const std::vector<const double*>& columns, std::size_t rows, double* out);

// One statistic's series scored against its first `baseline` entries.
Series scale_score(const Series& values, std::size_t baseline);

// C from singular values in descending order (share of exactly 0.9 counts).
std::size_t component_count(const std::vector<double>& singular_values);

}  // namespace rvlt
