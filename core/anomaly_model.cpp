// core/anomaly_model.cpp
#include "core/anomaly_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "core/primitives.h"

namespace rvlt {

// The order here fixes the column order of the z matrix and of the contributions. _pca_anomaly
// skips names it cannot use, so a column index there refers to its own names and columns lists,
// not to a position in this table.
const std::array<std::string_view, 17> MODEL_FEATURES = {
    "motor_load_pct",        "motor_temp_c",       "intake_pressure_psi",  "delta_pressure_psi",
    "vibration_g",           "liquid_rate_bpd",    "gas_volume_fraction_pct", "sand_ppm",
    "current_leakage_ma",    "efficiency_proxy_pct", "normalized_head_ft", "cooling_velocity_ft_s",
    "current_cv_pct",        "pressure_cv_pct",    "flow_cv_pct",          "current_imbalance_pct",
    "voltage_imbalance_pct",
};

namespace {

// Median of the buffer's entries (reordered in place); NaN for an empty one.
// The mean of the two middle values for an even count.
double median_in_place(std::vector<double>& values) {
  const std::size_t count = values.size();
  if (count == 0) return std::nan("");
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(count / 2);
  // nth_element leaves nothing larger than *mid before it, so the lower middle value is simply the
  // maximum of that front part. For {4, 1, 3, 2} mid holds 3, the front part's maximum is 2 and
  // the result is 2.5. The values must be free of NaN for this ordering to hold.
  std::nth_element(values.begin(), mid, values.end());
  const double upper = *mid;
  if (count % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), mid);
  return (lower + upper) / 2.0;
}

// Divides by the count, not count - 1, so a single value gives 0 rather than a division by zero.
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
// its z value is its deviation in its own unit.
FeatureScaling robust_scaling(const Series& column, std::size_t b, std::vector<double>& buffer) {
  buffer.clear();
  for (std::size_t i = 0; i < b; ++i)
    if (!std::isnan(column[i])) buffer.push_back(column[i]);
  // The copy is needed because the median reorders buffer, which is then refilled with deviations,
  // while the fallback below still needs the readings themselves.
  const std::vector<double> finite = buffer;
  const double centre = median_in_place(buffer);

  buffer.clear();
  for (double v : finite) buffer.push_back(std::abs(v - centre));
  const double mad = median_in_place(buffer);

  // 1.4826 makes the MAD comparable to a standard deviation for normally distributed data.
  // Readings 1, 2, 3, 4, 100 have median 3 and MAD 1, so the scale is 1.4826 and the outlier
  // hardly matters.
  double scale = mad > 1e-9 ? 1.4826 * mad : population_std(finite);
  // Written as a negated comparison so that NaN, which comes from a baseline without readings,
  // also ends up as 1.
  if (!(scale > 1e-9)) scale = 1.0;
  return {centre, scale};
}

// A missing reading, or a feature whose centre is NaN, counts as sitting on the median and adds
// nothing to a row's statistics. Only infinities are replaced by 8 or -8; a finite z may be larger
// than that.
double robust_z(double x, const FeatureScaling& s) {
  const double z = (x - s.centre) / s.scale;
  if (std::isnan(z)) return 0.0;
  if (std::isinf(z)) return z > 0 ? 8.0 : -8.0;
  return z;
}

}  // namespace

// Counts the leading directions needed to hold 90 % of the squared singular values, capped at 8
// and, from two values up, at m - 1. For {2, 2, 1} the shares are 0.44, 0.89 and 1, so three are
// needed, but the cap keeps 2.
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
    if (cumulative[i] / denominator >= 0.9) {
      c0 = i + 1;
      break;
    }
  }
  const std::size_t keep_residual = m >= 2 ? m - 1 : 1;
  return std::min({c0, keep_residual, std::size_t{8}});
}

Series scale_score(const Series& values, std::size_t baseline) {
  const std::size_t n = values.size();
  if (n == 0) return {};
  const std::size_t b = std::clamp<std::size_t>(baseline, 1, n);
  std::vector<double> base(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(b));
  std::vector<double> work = base;
  const double centre = median_in_place(work);
  for (std::size_t i = 0; i < b; ++i) work[i] = std::abs(base[i] - centre);
  double spread = 1.4826 * median_in_place(work);
  // When more than half the baseline is identical the MAD is 0 and the standard deviation steps
  // in. For 0, 0, 0, 0, 10 the centre is 0, the spread becomes 4 and the threshold 10.
  if (spread < 1e-9) {
    spread = population_std(base);
    if (spread == 0.0) spread = 1.0;
  }
  const double threshold = centre + 2.5 * spread;
  const double divisor = std::max(spread, 1e-9);
  Series out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = _sigmoid((values[i] - threshold) / divisor);
  return out;
}

AnomalyOutput _pca_anomaly(const SeriesMap& series, std::size_t baseline_end) {
  std::vector<std::string_view> names;
  std::vector<const Series*> columns;
  std::size_t n = 0;
  for (std::string_view name : MODEL_FEATURES) {
    const Series* column = series.find(name);
    if (column == nullptr) continue;
    // This also drops an empty column, so n is at least 1 once a column has been kept.
    if (std::none_of(column->begin(), column->end(), [](double v) { return std::isfinite(v); })) continue;
    if (columns.empty()) n = column->size();
    n = std::min(n, column->size());
    names.push_back(name);
    columns.push_back(column);
  }
  const std::size_t k = columns.size();

  AnomalyOutput output;
  if (n == 0 || k == 0) {
    // Nothing to model: every statistic is zero and scores like a flat history.
    const std::size_t rows = series.empty() ? 0 : series.items.front().second.size();
    Series zero(rows, 0.0);
    const Series flat = scale_score(zero, baseline_end);
    output.anomaly = _clip01(flat);
    return output;
  }
  const std::size_t b = std::clamp<std::size_t>(baseline_end, 1, n);

  std::vector<FeatureScaling> scaling(k);
  {
    std::vector<double> buffer;
    buffer.reserve(b);
    for (std::size_t j = 0; j < k; ++j) scaling[j] = robust_scaling(*columns[j], b, buffer);
  }

  // The baseline rows as they are, centred on the medians only.
  Eigen::MatrixXd baseline_z(b, k);
  for (std::size_t j = 0; j < k; ++j) {
    const Series& column = *columns[j];
    for (std::size_t i = 0; i < b; ++i)
      baseline_z(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = robust_z(column[i], scaling[j]);
  }
  // A QR step first keeps the decomposition of a long, narrow baseline cheap;
  // the right singular vectors are those of the triangular factor.
  Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::HouseholderQRPreconditioner> svd(baseline_z, Eigen::ComputeFullV);
  // Eigen returns the singular values in descending order, as component_count requires; there are
  // min(b, k) of them.
  const Eigen::VectorXd& sv = svd.singularValues();
  std::vector<double> singular_values(sv.data(), sv.data() + sv.size());
  const std::size_t m = singular_values.size();
  const std::size_t components = std::min(component_count(singular_values), m);
  const Eigen::MatrixXd basis = svd.matrixV().leftCols(static_cast<Eigen::Index>(components));

  Series q_stat(n);
  Series t2_stat(n);
  Series r_stat(n);
  constexpr std::size_t kBlock = 1024;
  Eigen::MatrixXd block_z(kBlock, k);
  Eigen::MatrixXd block_scores(kBlock, components);
  Eigen::MatrixXd block_residual(kBlock, k);
  const auto kk = static_cast<Eigen::Index>(k);
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t rows = std::min(kBlock, n - start);
    const auto rr = static_cast<Eigen::Index>(rows);
    for (std::size_t j = 0; j < k; ++j) {
      const double* column = columns[j]->data() + start;
      // Eigen matrices are column-major by default, so one feature's rows are contiguous and can
      // be filled through a plain pointer.
      double* dest = block_z.col(static_cast<Eigen::Index>(j)).data();
      for (std::size_t r = 0; r < rows; ++r) dest[r] = robust_z(column[r], scaling[j]);
    }
    // These are views into the block buffers, not copies; the last block uses only its first rows,
    // so stale rows below them are never read.
    auto z = block_z.topRows(rr);
    auto scores = block_scores.topRows(rr);
    auto residual = block_residual.topRows(rr);
    scores.noalias() = z * basis;
    residual = z;
    // The basis columns are orthonormal, so this subtracts the part of z the kept components
    // explain. For z = (3, 4) and a single basis vector (1, 0), the score is 3 and the residual
    // (0, 4), giving q = 16 and t2 = 9.
    residual.noalias() -= scores * basis.transpose();
    for (std::size_t r = 0; r < rows; ++r) {
      const auto ri = static_cast<Eigen::Index>(r);
      double q = 0.0;
      double abs_sum = 0.0;
      for (Eigen::Index j = 0; j < kk; ++j) {
        q += residual(ri, j) * residual(ri, j);
        // The cap at 6 keeps one extreme feature from dominating the mean: a z of 50 among 17
        // features with the rest at 0 gives 6 / 17, about 0.35.
        abs_sum += std::min(std::abs(z(ri, j)), 6.0);
      }
      double t2 = 0.0;
      for (Eigen::Index c = 0; c < static_cast<Eigen::Index>(components); ++c) t2 += scores(ri, c) * scores(ri, c);
      q_stat[start + r] = q;
      t2_stat[start + r] = t2;
      r_stat[start + r] = abs_sum / static_cast<double>(k);
    }
  }

  // Each statistic is judged against its own baseline rows, which puts the three on a common scale
  // before they are mixed with weights that add up to 1.
  const Series q_score = scale_score(q_stat, b);
  const Series t2_score = scale_score(t2_stat, b);
  const Series r_score = scale_score(r_stat, b);
  output.anomaly.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    output.anomaly[i] = _clip01(0.45 * q_score[i] + 0.30 * t2_score[i] + 0.25 * r_score[i]);

  output.contributions.items.reserve(k);
  // Reads row n - 1, the last row shared by the kept columns, even where a column is longer.
  for (std::size_t j = 0; j < k; ++j)
    output.contributions.items.emplace_back(std::string(names[j]), std::abs(robust_z((*columns[j])[n - 1], scaling[j])));
  return output;
}

}  // namespace rvlt
