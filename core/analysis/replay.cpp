#include "core/analysis/replay.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/analysis/anomaly_model.h"
#include "core/analysis/failure_modes.h"
#include "core/analysis/pipeline.h"
#include "core/analysis/primitives.h"
#include "core/model/calibration.h"

namespace rvlt {
namespace {

TelemetryHistory prefix_of(const TelemetryHistory& history, std::size_t rows) {
  TelemetryHistory prefix;
  prefix.source = history.source;
  prefix.timestamps.assign(history.timestamps.begin(), history.timestamps.begin() + static_cast<std::ptrdiff_t>(rows));
  prefix.data.items.reserve(history.data.items.size());
  for (const auto& [name, series] : history.data)
    prefix.data.items.emplace_back(name, Series(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(rows)));
  return prefix;
}

// Order statistics of a growing prefix of one series: values are inserted by
// their rank in the whole series, and the k-th smallest of those inserted is
// found by descending a Fenwick tree of counts.
class PrefixRanks {
 public:
  explicit PrefixRanks(const Series& values) : sorted_(values.size()), rank_(values.size()), tree_(values.size() + 1) {
    std::vector<std::size_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    for (std::size_t r = 0; r < order.size(); ++r) {
      sorted_[r] = values[order[r]];
      rank_[order[r]] = r;
    }
    step_ = 1;
    while (step_ * 2 <= sorted_.size()) step_ *= 2;
  }

  void insert(std::size_t index) {
    for (std::size_t i = rank_[index] + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }

  // The k-th smallest inserted value, k from 0.
  double kth(std::size_t k) const {
    std::size_t position = 0;
    std::size_t left = k + 1;
    for (std::size_t step = step_; step > 0; step /= 2) {
      if (position + step < tree_.size() && tree_[position + step] < left) {
        position += step;
        left -= tree_[position];
      }
    }
    return sorted_[position];  // rank `position` is the one where the count reaches k + 1
  }

  // How many inserted values lie below `value`.
  std::size_t below(double value) const {
    std::size_t r = static_cast<std::size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), value) - sorted_.begin());
    std::size_t count = 0;
    for (; r > 0; r -= r & (~r + 1)) count += tree_[r];
    return count;
  }

 private:
  Series sorted_;
  std::vector<std::size_t> rank_;
  std::vector<std::size_t> tree_;
  std::size_t step_ = 1;
};

// The median of `count` inserted values as median_in_place forms it, from
// the order statistics `at` gives; nothing when a middle value is zero, whose
// sign only the model's own partition would settle.
template <class At>
std::optional<double> middle_of(std::size_t count, At&& at) {
  const double upper = at(count / 2);
  if (upper == 0.0) return std::nullopt;
  if (count % 2 == 1) return upper;
  const double lower = at(count / 2 - 1);
  if (lower == 0.0) return std::nullopt;
  return (lower + upper) / 2.0;
}

// The robust scaling of the first `count` values (all inserted, none NaN):
// the median, then the median of the absolute deviations from it. The
// deviations of the values below the centre and of those at or above it
// are each sorted already, so their k-th is a selection from two sorted runs.
std::optional<ReplayBasis::Scaling> robust_scaling_of(const PrefixRanks& ranks, std::size_t count) {
  const auto centre = middle_of(count, [&](std::size_t k) { return ranks.kth(k); });
  if (!centre) return std::nullopt;
  const double c = *centre;
  const std::size_t p = ranks.below(c);
  const std::size_t q = count - p;
  const auto left = [&](std::size_t i) { return c - ranks.kth(p - 1 - i); };  // ascending in i
  const auto right = [&](std::size_t j) { return ranks.kth(p + j) - c; };     // ascending in j
  const auto deviation = [&](std::size_t k) {
    const std::size_t need = k + 1;
    std::size_t lo = need > q ? need - q : 0;
    std::size_t hi = std::min(need, p);
    while (lo < hi) {
      const std::size_t i = lo + (hi - lo) / 2;
      if (left(i) < right(need - i - 1)) {
        lo = i + 1;
      } else {
        hi = i;
      }
    }
    const std::size_t j = need - lo;
    if (lo == 0) return right(j - 1);
    if (j == 0) return left(lo - 1);
    return std::max(left(lo - 1), right(j - 1));
  };
  const std::size_t middle = count / 2;
  const double upper = deviation(middle);
  const double mad = count % 2 == 1 ? upper : (deviation(middle - 1) + upper) / 2.0;
  // A flat baseline falls back to the standard deviation: the model's own fit.
  if (!(mad > 1e-9)) return std::nullopt;
  return ReplayBasis::Scaling{true, c, calibration::MAD_TO_SIGMA * mad};
}

void find_scalings(ReplayBasis& basis, std::vector<std::size_t> replay_rows) {
  std::sort(replay_rows.begin(), replay_rows.end());
  replay_rows.erase(std::unique(replay_rows.begin(), replay_rows.end()), replay_rows.end());
  std::erase_if(replay_rows, [&](std::size_t rows) {
    return rows < REPLAY_SHARED_ROWS || rows > basis.readings_end.size() || !basis.readings_end[rows - 1];
  });
  if (replay_rows.empty()) return;
  basis.scaled_rows = replay_rows;
  basis.scalings.assign(replay_rows.size(), {});
  const std::size_t last_baseline = baseline_length(replay_rows.back(), DEFAULT_BASELINE_FRACTION);
  for (const auto& [name, series] : basis.features) {
    const auto f = static_cast<std::size_t>(std::find(MODEL_FEATURES.begin(), MODEL_FEATURES.end(), name) -
                                            MODEL_FEATURES.begin());
    if (f >= MODEL_FEATURES.size()) continue;
    // A NaN would not be counted by the model; such a feature is left to it.
    if (std::any_of(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(last_baseline),
                    [](double v) { return std::isnan(v); }))
      continue;
    const Series baseline_rows(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(last_baseline));
    PrefixRanks ranks(baseline_rows);
    std::size_t inserted = 0;
    for (std::size_t r = 0; r < replay_rows.size(); ++r) {
      const std::size_t b = baseline_length(replay_rows[r], DEFAULT_BASELINE_FRACTION);
      for (; inserted < b; ++inserted) ranks.insert(inserted);
      if (const auto scaling = robust_scaling_of(ranks, b)) basis.scalings[r][f] = *scaling;
    }
  }
}

ReplayRisk from_scratch(const ReplayBasis& basis, std::size_t rows) {
  const AnalysisResult result = analyze_figures(prefix_of(*basis.history, rows), basis.asset, basis.limits);
  return {result.latest_risk, result.status};
}

}  // namespace

ReplayBasis prepare_replays(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits,
                            std::vector<std::size_t> replay_rows) {
  ReplayBasis basis;
  basis.history = &history;
  basis.asset = asset;
  basis.limits = limits;
  const std::size_t n = history.timestamps.size();
  if (n < REPLAY_SHARED_ROWS) return basis;
  for (const auto& [name, series] : history.data)
    if (series.size() != n) return basis;  // a ragged history is left to the full analysis and its checks

  SeriesMap derived = derive_series(history, asset);
  OrderedMap<Series> scores = _failure_mode_scores(derived, asset, limits);
  basis.engineering = engineering_risk(scores, n);
  // Only the model's features are read again.
  SeriesMap features;
  for (auto& [name, series] : derived)
    if (std::find(MODEL_FEATURES.begin(), MODEL_FEATURES.end(), name) != MODEL_FEATURES.end())
      features.items.emplace_back(name, std::move(series));
  basis.features = std::move(features);
  basis.readings_end.assign(n, true);
  for (const auto& [name, series] : history.data) {
    // A channel without any reading is zeros in every prefix alike.
    if (std::none_of(series.begin(), series.end(), [](double v) { return std::isfinite(v); })) continue;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(series[i])) basis.readings_end[i] = false;
  }
  find_scalings(basis, std::move(replay_rows));
  return basis;
}

ReplayRisk replay_risk(const ReplayBasis& basis, std::size_t rows) {
  if (rows < REPLAY_SHARED_ROWS || basis.readings_end.empty() || rows > basis.readings_end.size() ||
      !basis.readings_end[rows - 1])
    return from_scratch(basis, rows);

  // The model reads the shared features only up to the prefix's last row.
  // Without a feature it sizes its flat answer by the map's first series,
  // which would then differ from the full analysis' map.
  if (basis.features.empty()) return from_scratch(basis, rows);

  const std::size_t baseline = baseline_length(rows, DEFAULT_BASELINE_FRACTION);
  ScalingMemo memo;
  const auto found = std::lower_bound(basis.scaled_rows.begin(), basis.scaled_rows.end(), rows);
  if (found != basis.scaled_rows.end() && *found == rows) {
    const auto& scalings = basis.scalings[static_cast<std::size_t>(found - basis.scaled_rows.begin())];
    for (std::size_t f = 0; f < scalings.size(); ++f) {
      if (!scalings[f].known) continue;
      // Found by rank from these very baseline rows.
      ScalingMemo::Entry& entry = memo.by_feature[f];
      entry.vouched = true;
      entry.centre = scalings[f].centre;
      entry.scale = scalings[f].scale;
    }
  }
  AnomalyOutput anomaly = _pca_anomaly(basis.features, baseline, &memo, rows);
  nan_as_highest_score(anomaly.anomaly);
  // The last trailing mean of the fused risk, summed row by row as the full
  // analysis' rolling mean sums it, without the series it would form.
  const std::size_t window = rolling_width(static_cast<double>(risk_smoothing(rows)), rows);
  double total = 0.0;
  double before_window = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    total += fused_risk_row(anomaly.anomaly[i], basis.engineering[i], i, rows);
    if (i + window + 1 == rows) before_window = total;
  }
  const double risk = (total - before_window) / static_cast<double>(std::min(window, rows));
  return {risk, _status(risk, basis.asset)};
}

}  // namespace rvlt
