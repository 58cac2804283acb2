// core/anomaly_model.cpp
#include "core/analysis/anomaly_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "core/model/calibration.h"
#include "core/runtime/parallel.h"
#include "core/analysis/primitives.h"

namespace rvlt {

const std::array<std::string_view, 17> MODEL_FEATURES = {
    "motor_load_pct",        "motor_temp_c",       "intake_pressure_psi",  "delta_pressure_psi",
    "vibration_g",           "liquid_rate_bpd",    "gas_volume_fraction_pct", "sand_ppm",
    "current_leakage_ma",    "efficiency_proxy_pct", "normalized_head_ft", "cooling_velocity_ft_s",
    "current_cv_pct",        "pressure_cv_pct",    "flow_cv_pct",          "current_imbalance_pct",
    "voltage_imbalance_pct",
};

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

}  // namespace

AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end, ScalingMemo* memo) {
  std::vector<std::string_view> names;
  std::vector<const Series*> columns;
  std::vector<std::size_t> feature_index;
  std::size_t n = 0;
  for (std::size_t f = 0; f < MODEL_FEATURES.size(); ++f) {
    const std::string_view name = MODEL_FEATURES[f];
    const Series* column = series.find(name);
    if (column == nullptr) continue;
    if (std::none_of(column->begin(), column->end(), [](double v) { return std::isfinite(v); })) continue;
    n = columns.empty() ? column->size() : std::min(n, column->size());
    names.push_back(name);
    columns.push_back(column);
    feature_index.push_back(f);
  }
  const std::size_t k = columns.size();

  AnomalyOutput output;
  if (n == 0 || k == 0) {
    // Nothing to model: every statistic is zero and scores like a flat history.
    const std::size_t rows = series.empty() ? 0 : series.items.front().second.size();
    output.anomaly = _clip01(scale_score(Series(rows, 0.0), baseline_end));
    return output;
  }
  const std::size_t b = std::clamp<std::size_t>(baseline_end, 1, n);

  // Past PARALLEL_ROWS the per-feature scaling and the row statistics are
  // split in two. Every feature's scaling and every block's statistics are
  // computed exactly as in one pass (blocks keep their starts and sizes), so
  // the split cannot change a bit.
  const Split split = n >= PARALLEL_ROWS ? Split::Always : Split::Never;

  std::vector<FeatureScaling> scaling(k);
  {
    const auto scale_features = [&](std::size_t from, std::size_t to) {
      std::vector<double> present;
      std::vector<double> scratch;
      present.reserve(b);
      for (std::size_t j = from; j < to; ++j) {
        const double* rows = columns[j]->data();
        if (memo == nullptr) {
          scaling[j] = robust_scaling(*columns[j], b, present, scratch);
          continue;
        }
        // Each thread fills the entries of its own features.
        ScalingMemo::Entry& kept = memo->by_feature[feature_index[j]];
        if (kept.baseline.size() != b || std::memcmp(kept.baseline.data(), rows, b * sizeof(double)) != 0) {
          const FeatureScaling fitted = robust_scaling(*columns[j], b, present, scratch);
          kept.baseline.assign(rows, rows + b);
          kept.centre = fitted.centre;
          kept.scale = fitted.scale;
        }
        scaling[j] = {kept.centre, kept.scale};
      }
    };
    run_both(split, [&] { scale_features(0, k / 2); }, [&] { scale_features(k / 2, k); });
  }

  // z rows are built a block at a time and never held for the whole history.
  constexpr std::size_t kMaxBlock = 2048;
  const std::size_t block_rows = std::min(kMaxBlock, n);
  const auto kk = static_cast<Eigen::Index>(k);
  // One per thread: the z rows of a block and what the statistics derive
  // from them.
  struct Workspace {
    Eigen::MatrixXd z, scores, residual;
    std::vector<double> q, capped, t2;
  };
  const auto fill_block = [&](Eigen::MatrixXd& block_z, std::size_t start, std::size_t rows) {
    for (std::size_t j = 0; j < k; ++j) {
      const double* column = columns[j]->data() + start;
      double* dest = block_z.col(static_cast<Eigen::Index>(j)).data();
      for (std::size_t r = 0; r < rows; ++r) dest[r] = robust_z(column[r], scaling[j]);
    }
  };
  Workspace main_space;
  main_space.z.resize(static_cast<Eigen::Index>(block_rows), kk);

  // The baseline rows as they are, centred on the medians only. A long
  // baseline is first reduced block by block to its k x k triangular QR
  // factor, which has the same singular values and right singular vectors.
  Decomposition basis_source;
  if (b <= block_rows) {
    fill_block(main_space.z, 0, b);
    basis_source = decompose(main_space.z.topRows(static_cast<Eigen::Index>(b)));
  } else {
    Eigen::MatrixXd stacked(static_cast<Eigen::Index>(block_rows) + kk, kk);
    Eigen::MatrixXd triangle = Eigen::MatrixXd::Zero(kk, kk);
    Eigen::HouseholderQR<Eigen::MatrixXd> qr;
    for (std::size_t start = 0; start < b; start += block_rows) {
      const auto rows = static_cast<Eigen::Index>(std::min(block_rows, b - start));
      fill_block(main_space.z, start, static_cast<std::size_t>(rows));
      stacked.topRows(kk) = triangle;
      stacked.middleRows(kk, rows) = main_space.z.topRows(rows);
      qr.compute(stacked.topRows(kk + rows));
      triangle = qr.matrixQR().topRows(kk).triangularView<Eigen::Upper>();
    }
    basis_source = decompose(triangle);
  }
  const std::size_t m = basis_source.singular_values.size();
  const auto components = static_cast<Eigen::Index>(std::min(component_count(basis_source.singular_values), m));
  const Eigen::MatrixXd basis = basis_source.right_vectors.leftCols(components);

  // Q, T^2 and R of rows [start, start + rows), handed to `emit` row by row.
  // The sums run column by column over the whole block, but each row still
  // adds its own terms in column order.
  const auto statistics = [&](Workspace& space, std::size_t start, std::size_t rows, auto&& emit) {
    const auto rr = static_cast<Eigen::Index>(rows);
    if (space.z.rows() == 0) space.z.resize(static_cast<Eigen::Index>(block_rows), kk);
    if (space.scores.rows() == 0) {
      space.scores.resize(static_cast<Eigen::Index>(block_rows), components);
      space.residual.resize(static_cast<Eigen::Index>(block_rows), kk);
      space.q.resize(block_rows);
      space.capped.resize(block_rows);
      space.t2.resize(block_rows);
    }
    fill_block(space.z, start, rows);
    const auto z = space.z.topRows(rr);
    auto scores = space.scores.topRows(rr);
    auto residual = space.residual.topRows(rr);
    scores.noalias() = z * basis;
    residual = z;
    residual.noalias() -= scores * basis.transpose();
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
    for (std::size_t r = 0; r < rows; ++r) emit(start + r, q[r], t2[r], capped[r] / static_cast<double>(k));
  };
  // The blocks of rows [from, to), in steps of block_rows from `from`, split
  // between the two threads at a block boundary.
  Workspace helper_space;
  const auto all_blocks = [&](std::size_t from, std::size_t to, auto&& emit) {
    const std::size_t blocks = (to - from + block_rows - 1) / block_rows;
    const std::size_t middle = blocks >= 2 ? from + (blocks / 2) * block_rows : to;
    const auto run = [&](Workspace& space, std::size_t first, std::size_t last) {
      for (std::size_t start = first; start < last; start += block_rows)
        statistics(space, start, std::min(block_rows, last - start), emit);
    };
    run_both(blocks >= 2 ? split : Split::Never, [&] { run(main_space, from, middle); },
             [&] { run(helper_space, middle, to); });
  };

  // Each statistic is calibrated on its baseline rows first, then every row
  // is scored; the baseline rows' statistics are kept rather than recomputed.
  std::vector<double> base_q(b), base_t2(b), base_r(b);
  all_blocks(0, b, [&](std::size_t i, double q, double t2, double r) {
    base_q[i] = q;
    base_t2[i] = t2;
    base_r[i] = r;
  });
  const ScoreScale q_scale = score_scale(base_q);
  const ScoreScale t2_scale = score_scale(base_t2);
  const ScoreScale r_scale = score_scale(base_r);

  output.anomaly.resize(n);
  const auto blend = [&](std::size_t i, double q, double t2, double r) {
    output.anomaly[i] = _clip01(calibration::ANOMALY_WEIGHT_Q * q_scale(q) + calibration::ANOMALY_WEIGHT_T2 * t2_scale(t2) +
                                calibration::ANOMALY_WEIGHT_ROBUST * r_scale(r));
  };
  for (std::size_t i = 0; i < b; ++i) blend(i, base_q[i], base_t2[i], base_r[i]);
  if (b < n) all_blocks(b, n, blend);

  output.contributions.items.reserve(k);
  for (std::size_t j = 0; j < k; ++j)
    output.contributions.items.emplace_back(std::string(names[j]),
                                            std::abs(robust_z((*columns[j])[n - 1], scaling[j])));
  return output;
}

}  // namespace rvlt
