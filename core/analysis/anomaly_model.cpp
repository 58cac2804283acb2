// core/analysis/anomaly_model.cpp
#include "core/analysis/anomaly_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "core/model/calibration.h"
#include "core/runtime/parallel.h"
#include "core/analysis/primitives.h"

namespace rvlt {

namespace {


double population_std(const std::vector<double>& values) {
  if (values.empty()) return std::nan("");
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(values.size()));
}

struct FeatureScaling {
  double centre = 0.0;
  double scale = 1.0;
};

// Median and MAD of the baseline rows, ignoring NaN. A feature that is flat
// over the baseline falls back to its standard deviation and then to 1, so
// its z value is its deviation in its own unit. The buffer is the caller's,
// reused from feature to feature.
FeatureScaling robust_scaling(const Series& column, std::size_t b, std::vector<double>& present,
                              std::vector<double>& scratch) {
  present.clear();
  for (std::size_t i = 0; i < b; ++i)
    if (!std::isnan(column[i])) present.push_back(column[i]);
  const double std_dev = population_std(present);
  const double centre = median_in_place(present, scratch);
  // The order of the entries does not matter from here on, so the deviations
  // overwrite the partially sorted entries.
  for (double& v : present) v = std::abs(v - centre);
  const double mad = median_in_place(present, scratch);

  double scale = mad > 1e-9 ? calibration::MAD_TO_SIGMA * mad : std_dev;
  if (!(scale > 1e-9)) scale = 1.0;
  return {centre, scale};
}

double robust_z(double x, const FeatureScaling& s) {
  const double z = (x - s.centre) / s.scale;
  if (std::isnan(z)) return 0.0;
  if (std::isinf(z)) return z > 0 ? calibration::ROBUST_Z_INFINITE : -calibration::ROBUST_Z_INFINITE;
  return z;
}

}  // namespace

std::size_t component_count(const std::vector<double>& singular_values) {
  const std::size_t m = singular_values.size();
  std::vector<double> cumulative(m);
  double running = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    running += singular_values[i] * singular_values[i];
    cumulative[i] = running;
  }
  const double denominator = std::max(running, 1e-9);
  // No share reaches 0.9 only for a (near-)zero baseline: keep all but one
  // direction so the residual statistic still has something to measure.
  std::size_t c0 = m + 1;
  for (std::size_t i = 0; i < m; ++i) {
    if (cumulative[i] / denominator >= calibration::EXPLAINED_VARIANCE_SHARE) {
      c0 = i + 1;
      break;
    }
  }
  const std::size_t keep_residual = m >= 2 ? m - 1 : 1;
  return std::min({c0, keep_residual, calibration::MAX_COMPONENTS});
}

namespace {

// The logistic calibration of one statistic against its baseline entries.
struct ScoreScale {
  double threshold = 0.0;
  double divisor = 1.0;
  double operator()(double v) const { return _sigmoid((v - threshold) / divisor); }
};

ScoreScale score_scale(std::vector<double> base) {
  const double std_dev = population_std(base);
  std::vector<double> scratch;
  const double centre = median_in_place(base, scratch);
  for (double& v : base) v = std::abs(v - centre);
  double spread = calibration::MAD_TO_SIGMA * median_in_place(base, scratch);
  // Unlike the feature scales, any non-zero deviation is kept here; only the
  // divisor is floored.
  if (spread < 1e-9) spread = std_dev == 0.0 ? 1.0 : std_dev;
  return {centre + calibration::SCORE_ONSET_SPREADS * spread, std::max(spread, 1e-9)};
}

}  // namespace

Series scale_score(const Series& values, std::size_t baseline) {
  const std::size_t n = values.size();
  if (n == 0) return {};
  const std::size_t b = std::clamp<std::size_t>(baseline, 1, n);
  const ScoreScale scale = score_scale(std::vector<double>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(b)));
  Series out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = scale(values[i]);
  return out;
}

namespace {

// The principal directions of the baseline z rows: singular values in
// descending order and the right singular vectors as columns.
struct Decomposition {
  std::vector<double> singular_values;
  Eigen::MatrixXd right_vectors;
};

template <class Matrix>
Decomposition decompose(const Matrix& matrix) {
  const Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::HouseholderQRPreconditioner> svd(matrix, Eigen::ComputeFullV);
  const Eigen::VectorXd& sv = svd.singularValues();
  return {std::vector<double>(sv.data(), sv.data() + sv.size()), svd.matrixV()};
}

// The features the model reads: those of MODEL_FEATURES the map holds with
// at least one finite value, and the rows all of them have.
struct Features {
  std::vector<std::string_view> names;
  std::vector<const Series*> columns;
  std::vector<std::size_t> index;  // into MODEL_FEATURES
  std::size_t rows = 0;
};

Features model_features(const SeriesMap& series, std::size_t limit) {
  Features features;
  for (std::size_t f = 0; f < MODEL_FEATURES.size(); ++f) {
    const std::string_view name = MODEL_FEATURES[f];
    const Series* column = series.find(name);
    if (column == nullptr) continue;
    const std::size_t size = std::min(column->size(), limit);
    if (std::none_of(column->begin(), column->begin() + static_cast<std::ptrdiff_t>(size),
                     [](double v) { return std::isfinite(v); }))
      continue;
    features.rows = features.columns.empty() ? size : std::min(features.rows, size);
    features.names.push_back(name);
    features.columns.push_back(column);
    features.index.push_back(f);
  }
  return features;
}

// Each feature's robust scaling over the first b rows, from the memo where
// it holds the same baseline bits. Every feature's scaling is computed
// exactly as in one pass, so the split cannot change a bit.
std::vector<FeatureScaling> fit_scalings(const Features& features, std::size_t b, Split split, ScalingMemo* memo) {
  const std::size_t k = features.columns.size();
  std::vector<FeatureScaling> scaling(k);
  const auto scale_features = [&](std::size_t from, std::size_t to) {
    std::vector<double> present;
    std::vector<double> scratch;
    present.reserve(b);
    for (std::size_t j = from; j < to; ++j) {
      const Series& column = *features.columns[j];
      const double* rows = column.data();
      if (memo == nullptr) {
        scaling[j] = robust_scaling(column, b, present, scratch);
        continue;
      }
      // Each thread fills the entries of its own features.
      ScalingMemo::Entry& kept = memo->by_feature[features.index[j]];
      if (kept.vouched) {
        scaling[j] = {kept.centre, kept.scale};
        continue;
      }
      if (kept.baseline.size() != b || std::memcmp(kept.baseline.data(), rows, b * sizeof(double)) != 0) {
        const FeatureScaling fitted = robust_scaling(column, b, present, scratch);
        kept.baseline.assign(rows, rows + b);
        kept.centre = fitted.centre;
        kept.scale = fitted.scale;
      }
      scaling[j] = {kept.centre, kept.scale};
    }
  };
  run_both(split, [&] { scale_features(0, k / 2); }, [&] { scale_features(k / 2, k); });
  return scaling;
}

// z rows are built a block at a time and never held for the whole history.
constexpr std::size_t kMaxBlock = 2048;

// One per thread: the z rows of a block and what the statistics derive from
// them.
struct Workspace {
  Eigen::MatrixXd z, scores, residual;
  std::vector<double> q, capped, t2;
};

// The fitted model: the features, their scalings and the principal
// directions kept, with the statistics of any rows measured against it.
class FittedModel {
 public:
  FittedModel(std::vector<const double*> columns, std::vector<FeatureScaling> scaling, std::size_t rows,
              bool row_independent)
      : columns_(std::move(columns)),
        scaling_(std::move(scaling)),
        k_(columns_.size()),
        block_rows_(std::min(kMaxBlock, rows)),
        row_independent_(row_independent) {}

  // A model fitted before, to score the rows of other columns, each row on
  // its own terms.
  FittedModel(std::vector<const double*> columns, const AnomalyFit& fit, std::size_t rows)
      : FittedModel(std::move(columns), scalings_of(fit), rows, true) {
    basis_ = Eigen::Map<const Eigen::MatrixXd>(fit.basis.data(), static_cast<Eigen::Index>(k_),
                                               static_cast<Eigen::Index>(fit.components));
  }

  void keep(AnomalyFit& fit) const {
    fit.centre.clear();
    fit.scale.clear();
    for (const FeatureScaling& s : scaling_) {
      fit.centre.push_back(s.centre);
      fit.scale.push_back(s.scale);
    }
    fit.components = static_cast<std::size_t>(basis_.cols());
    fit.basis.assign(basis_.data(), basis_.data() + basis_.size());
  }

  // The baseline rows as they are, centred on the medians only. A long
  // baseline is first reduced block by block to its k x k triangular QR
  // factor, which has the same singular values and right singular vectors.
  void fit_basis(std::size_t b, Workspace& space) {
    const auto kk = static_cast<Eigen::Index>(k_);
    space.z.resize(static_cast<Eigen::Index>(block_rows_), kk);
    Decomposition source;
    if (b <= block_rows_) {
      fill_block(space.z, 0, b);
      source = decompose(space.z.topRows(static_cast<Eigen::Index>(b)));
    } else {
      Eigen::MatrixXd stacked(static_cast<Eigen::Index>(block_rows_) + kk, kk);
      Eigen::MatrixXd triangle = Eigen::MatrixXd::Zero(kk, kk);
      Eigen::HouseholderQR<Eigen::MatrixXd> qr;
      for (std::size_t start = 0; start < b; start += block_rows_) {
        const auto rows = static_cast<Eigen::Index>(std::min(block_rows_, b - start));
        fill_block(space.z, start, static_cast<std::size_t>(rows));
        stacked.topRows(kk) = triangle;
        stacked.middleRows(kk, rows) = space.z.topRows(rows);
        qr.compute(stacked.topRows(kk + rows));
        triangle = qr.matrixQR().topRows(kk).triangularView<Eigen::Upper>();
      }
      source = decompose(triangle);
    }
    const std::size_t m = source.singular_values.size();
    const auto components = static_cast<Eigen::Index>(std::min(component_count(source.singular_values), m));
    basis_ = source.right_vectors.leftCols(components);
  }

  // Q, T^2 and R of the rows [from, to), handed to `emit` row by row, in
  // steps of block_rows from `from`, split between the two threads at a
  // block boundary. Blocks keep their starts and sizes, so the split cannot
  // change a bit.
  template <class Emit>
  void all_blocks(std::size_t from, std::size_t to, Split split, Workspace& main_space, Workspace& helper_space,
                  Emit&& emit) const {
    const std::size_t blocks = (to - from + block_rows_ - 1) / block_rows_;
    const std::size_t middle = blocks >= 2 ? from + (blocks / 2) * block_rows_ : to;
    const auto run = [&](Workspace& space, std::size_t first, std::size_t last) {
      for (std::size_t start = first; start < last; start += block_rows_)
        statistics(space, start, std::min(block_rows_, last - start), emit);
    };
    run_both(blocks >= 2 ? split : Split::Never, [&] { run(main_space, from, middle); },
             [&] { run(helper_space, middle, to); });
  }

  // |z| of each feature in the last row, in the features' order.
  OrderedMap<double> contributions(const Features& features) const {
    OrderedMap<double> out;
    out.items.reserve(k_);
    const std::size_t last = features.rows - 1;
    for (std::size_t j = 0; j < k_; ++j)
      out.items.emplace_back(std::string(features.names[j]), std::abs(robust_z(columns_[j][last], scaling_[j])));
    return out;
  }

 private:
  void fill_block(Eigen::MatrixXd& block_z, std::size_t start, std::size_t rows) const {
    for (std::size_t j = 0; j < k_; ++j) {
      const double* column = columns_[j] + start;
      double* dest = block_z.col(static_cast<Eigen::Index>(j)).data();
      for (std::size_t r = 0; r < rows; ++r) dest[r] = robust_z(column[r], scaling_[j]);
    }
  }

  // Q, T^2 and R of rows [start, start + rows), handed to `emit` row by row.
  // The sums run column by column over the whole block, but each row still
  // adds its own terms in column order.
  template <class Emit>
  void statistics(Workspace& space, std::size_t start, std::size_t rows, Emit& emit) const {
    const auto kk = static_cast<Eigen::Index>(k_);
    const Eigen::Index components = basis_.cols();
    const auto rr = static_cast<Eigen::Index>(rows);
    if (space.z.rows() == 0) space.z.resize(static_cast<Eigen::Index>(block_rows_), kk);
    if (space.scores.rows() == 0) {
      space.scores.resize(static_cast<Eigen::Index>(block_rows_), components);
      space.residual.resize(static_cast<Eigen::Index>(block_rows_), kk);
      space.q.resize(block_rows_);
      space.capped.resize(block_rows_);
      space.t2.resize(block_rows_);
    }
    fill_block(space.z, start, rows);
    const auto z = space.z.topRows(rr);
    auto scores = space.scores.topRows(rr);
    auto residual = space.residual.topRows(rr);
    if (row_independent_) {
      // The products by hand, each row's sums in a fixed order: Eigen's
      // kernels sum a row differently by where it falls in a block and how
      // long the block is, and where a row's score must not depend on the
      // rows scored with it (a history and its prefixes must agree) that
      // cannot serve. The order is that of Eigen's main kernel, a sum from
      // zero over the inner index, subtracted from z as a whole for the
      // residual. Element-wise column operations only, which Eigen runs a
      // few rows at a time with the very arithmetic of one row.
      Eigen::Map<Eigen::VectorXd> sum(space.capped.data(), rr);  // free until the sums below
      for (Eigen::Index c = 0; c < components; ++c) {
        auto score = scores.col(c);
        score.setZero();
        for (Eigen::Index j = 0; j < kk; ++j) score += z.col(j) * basis_(j, c);
      }
      for (Eigen::Index j = 0; j < kk; ++j) {
        sum.setZero();
        for (Eigen::Index c = 0; c < components; ++c) sum += scores.col(c) * basis_(j, c);
        residual.col(j) = z.col(j) - sum;
      }
    } else {
      // Eigen's blocked products: the analysis's scores as they have always
      // been computed, to the last bit.
      scores.noalias() = z * basis_;
      residual = z;
      residual.noalias() -= scores * basis_.transpose();
    }
    double* q = space.q.data();
    double* capped = space.capped.data();
    double* t2 = space.t2.data();
    std::fill(q, q + rows, 0.0);
    std::fill(capped, capped + rows, 0.0);
    std::fill(t2, t2 + rows, 0.0);
    for (Eigen::Index j = 0; j < kk; ++j) {
      const double* res = residual.col(j).data();
      const double* zj = z.col(j).data();
      for (std::size_t r = 0; r < rows; ++r) {
        q[r] += res[r] * res[r];
        capped[r] += std::min(std::abs(zj[r]), calibration::ROBUST_Z_CAP);
      }
    }
    for (Eigen::Index c = 0; c < components; ++c) {
      const double* score = scores.col(c).data();
      for (std::size_t r = 0; r < rows; ++r) t2[r] += score[r] * score[r];
    }
    for (std::size_t r = 0; r < rows; ++r) emit(start + r, q[r], t2[r], capped[r] / static_cast<double>(k_));
  }

  static std::vector<FeatureScaling> scalings_of(const AnomalyFit& fit) {
    std::vector<FeatureScaling> out;
    for (std::size_t j = 0; j < fit.centre.size(); ++j) out.push_back({fit.centre[j], fit.scale[j]});
    return out;
  }

  const std::vector<const double*> columns_;
  const std::vector<FeatureScaling> scaling_;
  const std::size_t k_;
  const std::size_t block_rows_;
  const bool row_independent_;
  Eigen::MatrixXd basis_;
};

double blended(const ScoreScale& q_scale, const ScoreScale& t2_scale, const ScoreScale& r_scale, double q, double t2,
               double r) {
  return _clip01(calibration::ANOMALY_WEIGHT_Q * q_scale(q) + calibration::ANOMALY_WEIGHT_T2 * t2_scale(t2) +
                 calibration::ANOMALY_WEIGHT_ROBUST * r_scale(r));
}

}  // namespace

AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end, ScalingMemo* memo, std::size_t limit,
                           AnomalyFit* fit, bool row_independent) {
  const Features features = model_features(series, limit);
  const std::size_t n = features.rows;

  AnomalyOutput output;
  if (n == 0 || features.columns.empty()) {
    // Nothing to model: every statistic is zero and scores like a flat history.
    const std::size_t rows = series.empty() ? 0 : std::min(series.items.front().second.size(), limit);
    output.anomaly = _clip01(scale_score(Series(rows, 0.0), baseline_end));
    if (fit != nullptr) {
      *fit = AnomalyFit{};
      fit->constant = _clip01(scale_score(Series(1, 0.0), 1)).front();
    }
    return output;
  }
  const std::size_t b = std::clamp<std::size_t>(baseline_end, 1, n);

  // Past PARALLEL_ROWS the per-feature scaling and the row statistics are
  // split in two.
  const Split split = n >= PARALLEL_ROWS ? Split::Always : Split::Never;
  std::vector<const double*> columns;
  for (const Series* column : features.columns) columns.push_back(column->data());
  FittedModel model(std::move(columns), fit_scalings(features, b, split, memo), features.rows,
                    row_independent || fit != nullptr);
  Workspace main_space, helper_space;
  model.fit_basis(b, main_space);

  // Each statistic is calibrated on its baseline rows first, then every row
  // is scored; the baseline rows' statistics are kept rather than recomputed.
  std::vector<double> base_q(b), base_t2(b), base_r(b);
  model.all_blocks(0, b, split, main_space, helper_space, [&](std::size_t i, double q, double t2, double r) {
    base_q[i] = q;
    base_t2[i] = t2;
    base_r[i] = r;
  });
  const ScoreScale q_scale = score_scale(base_q);
  const ScoreScale t2_scale = score_scale(base_t2);
  const ScoreScale r_scale = score_scale(base_r);

  output.anomaly.resize(n);
  const auto blend = [&](std::size_t i, double q, double t2, double r) {
    output.anomaly[i] = blended(q_scale, t2_scale, r_scale, q, t2, r);
  };
  for (std::size_t i = 0; i < b; ++i) blend(i, base_q[i], base_t2[i], base_r[i]);
  if (b < n) model.all_blocks(b, n, split, main_space, helper_space, blend);

  output.contributions = model.contributions(features);
  if (fit != nullptr) {
    fit->features = features.index;
    model.keep(*fit);
    fit->scales = {{{q_scale.threshold, q_scale.divisor}, {t2_scale.threshold, t2_scale.divisor},
                    {r_scale.threshold, r_scale.divisor}}};
  }
  return output;
}

void anomaly_rows(const AnomalyFit& fit, const std::vector<const double*>& columns, std::size_t rows, double* out) {
  if (rows == 0) return;
  if (fit.features.empty()) {
    std::fill(out, out + rows, fit.constant);
    return;
  }
  const ScoreScale q_scale{fit.scales[0].first, fit.scales[0].second};
  const ScoreScale t2_scale{fit.scales[1].first, fit.scales[1].second};
  const ScoreScale r_scale{fit.scales[2].first, fit.scales[2].second};
  const FittedModel model(columns, fit, rows);
  Workspace main_space, helper_space;
  model.all_blocks(0, rows, Split::Never, main_space, helper_space, [&](std::size_t i, double q, double t2, double r) {
    out[i] = blended(q_scale, t2_scale, r_scale, q, t2, r);
  });
}

}  // namespace rvlt
