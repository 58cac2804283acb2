// core/analysis/primitives.cpp
#include "core/analysis/primitives.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace rvlt {

namespace {

// The order statistics `rank` - 1 (when `with_lower`) and `rank` of a long
// buffer, which is left as it is. A sorted sample of every step-th entry
// brackets the rank; one pass counts the entries below the bracket and keeps
// those inside it, and only those few are partitioned. Gives up (false) when
// the bracket misses the rank or holds too many entries, on a NaN, and on a
// zero result: equal non-zero doubles are the same bits, so any exact
// selection finds the value a partition of the whole buffer would, but in a
// tie of +0 and -0 only that partition itself says which sign comes out.
bool select_by_sample(const std::vector<double>& values, std::size_t rank, bool with_lower, double& lower,
                      double& upper, std::vector<double>& inside) {
  constexpr std::size_t kSample = 4096;
  constexpr std::size_t kMargin = 160;  // about five standard deviations of the sample rank
  const std::size_t count = values.size();
  if (count < 16 * kSample || rank >= count || (with_lower && rank == 0)) return false;
  const std::size_t step = count / kSample;
  std::vector<double> sample(kSample);
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = values[i * step];
  for (const double v : sample)
    if (v != v) return false;
  std::sort(sample.begin(), sample.end());
  const std::size_t position = static_cast<std::size_t>(static_cast<double>(rank) / static_cast<double>(count) *
                                                        static_cast<double>(kSample));
  const double low = position >= kMargin ? sample[position - kMargin] : -std::numeric_limits<double>::infinity();
  const double high =
      position + kMargin < kSample ? sample[position + kMargin] : std::numeric_limits<double>::infinity();

  // Half the entries fall below the bracket in no predictable order, so the
  // pass is written without branches; entries past the room all land in its
  // last slot, and the count says whether any were lost.
  const std::size_t room = 2 * (2 * kMargin + 1) * step;
  // The caller's buffer, kept from call to call: fresh pages for it would
  // cost more than the pass.
  inside.resize(room + 1);
  std::size_t kept = 0;
  std::size_t below = 0;
  double below_max = -std::numeric_limits<double>::infinity();
  bool nan = false;
  for (const double v : values) {
    nan |= v != v;
    const bool is_below = v < low;
    below += is_below;
    const double candidate = is_below ? v : -std::numeric_limits<double>::infinity();
    below_max = candidate > below_max ? candidate : below_max;
    inside[std::min(kept, room)] = v;
    kept += static_cast<std::size_t>(!is_below & (v <= high));
  }
  if (nan || kept > room || below > rank || below + kept <= rank) return false;
  inside.resize(kept);
  const auto nth = inside.begin() + static_cast<std::ptrdiff_t>(rank - below);
  std::nth_element(inside.begin(), nth, inside.end());
  upper = *nth;
  if (with_lower) lower = rank == below ? below_max : *std::max_element(inside.begin(), nth);
  return upper != 0.0 && (!with_lower || lower != 0.0);
}

}  // namespace

// Median of the buffer's entries (reordered in place unless the sample finds
// it); NaN for an empty one. The mean of the two middle values for an even
// count.
double median_in_place(std::vector<double>& values, std::vector<double>& scratch) {
  const std::size_t count = values.size();
  if (count == 0) return std::nan("");
  {
    double lower = 0.0;
    double upper = 0.0;
    if (select_by_sample(values, count / 2, count % 2 == 0, lower, upper, scratch))
      return count % 2 == 1 ? upper : (lower + upper) / 2.0;
  }
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(count / 2);
  std::nth_element(values.begin(), mid, values.end());
  const double upper = *mid;
  if (count % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), mid);
  return (lower + upper) / 2.0;
}

double median_of(std::span<const double> values) {
  std::vector<double> work(values.begin(), values.end());
  std::vector<double> scratch;
  return median_in_place(work, scratch);
}

double _clip01(double value) {
  if (std::isnan(value)) return value;
  return std::min(std::max(value, 0.0), 1.0);
}

Series _clip01(const Series& values) {
  Series out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [](double v) { return _clip01(v); });
  return out;
}

double _sigmoid(double x) {
  // Beyond +/-30 the logistic is flat to double precision anyway; the clamp
  // keeps exp() far from overflow.
  const double clamped = std::clamp(x, -30.0, 30.0);
  return 1.0 / (1.0 + std::exp(-clamped));
}

Series _sigmoid(const Series& x) {
  Series out(x.size());
  std::transform(x.begin(), x.end(), out.begin(), [](double v) { return _sigmoid(v); });
  return out;
}

double _ramp(double value, double start, double critical, bool inverse) {
  // The flag alone sets the direction: configured limits may arrive in either
  // order, and the ramp must still rise (or fall) the way the screen intends.
  const double span = std::max(std::abs(critical - start), 1e-9);
  const double score = inverse ? (start - value) / span : (value - start) / span;
  return _clip01(score);
}

Series _ramp(const Series& values, double start, double critical, bool inverse) {
  Series out(values.size());
  std::transform(values.begin(), values.end(), out.begin(),
                 [&](double v) { return _ramp(v, start, critical, inverse); });
  return out;
}

Series _safe_divide(const Series& a, const Series& b, double default_value) {
  const std::size_t n = std::min(a.size(), b.size());
  Series out(n, default_value);
  for (std::size_t i = 0; i < n; ++i) {
    // Written so that a NaN divisor fails the test and keeps the default.
    if (std::abs(b[i]) > 1e-12) out[i] = a[i] / b[i];
  }
  return out;
}

Series _interpolate(const Series& values) {
  const std::size_t n = values.size();
  // Most columns have no gap at all; a branch-free scan finds that out far
  // faster than the gap search below.
  bool all_finite = true;
  for (const double v : values) all_finite &= std::isfinite(v);
  if (all_finite) return values;
  Series out(values);
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(values[i])) {
      first = i;
      break;
    }
  }
  if (first == n) return Series(n, 0.0);

  for (std::size_t i = 0; i < first; ++i) out[i] = values[first];
  std::size_t prev = first;
  for (std::size_t i = first + 1; i < n; ++i) {
    if (!std::isfinite(values[i])) continue;
    if (i > prev + 1) {
      // Same arithmetic as a textbook piecewise-linear interpolation over the
      // index: slope times offset plus the left value.
      const double slope = (values[i] - values[prev]) / static_cast<double>(i - prev);
      for (std::size_t j = prev + 1; j < i; ++j) out[j] = slope * static_cast<double>(j - prev) + values[prev];
    }
    prev = i;
  }
  for (std::size_t i = prev + 1; i < n; ++i) out[i] = values[prev];
  return out;
}

std::size_t rolling_width(double window, std::size_t n) {
  const double truncated = std::trunc(window);
  std::size_t w = n;
  if (truncated < static_cast<double>(n)) w = truncated > 0.0 ? static_cast<std::size_t>(truncated) : 0;
  return std::max<std::size_t>(2, w);
}

namespace {

// Trailing means of f(values[i]).
template <class F>
Series rolling_mean_of(const Series& values, std::size_t w, F f) {
  Series out(values.size());
  trailing_windows<double>(
      values.size(), w, [&](double& prefix, std::size_t i) { prefix += f(values[i]); },
      [&](std::size_t i, double prefix, double start, std::size_t count) {
        out[i] = (prefix - start) / static_cast<double>(count);
      });
  return out;
}

}  // namespace

Series _rolling_mean(const Series& values, double window) {
  const std::size_t w = rolling_width(window, values.size());
  return rolling_mean_of(values, w, [](double v) { return v; });
}

Series _rolling_std(const Series& values, double window) {
  const std::size_t w = rolling_width(window, values.size());
  Series m1 = rolling_mean_of(values, w, [](double v) { return v; });
  const Series m2 = rolling_mean_of(values, w, [](double v) { return v * v; });
  // The two-means form can leave a tiny negative residue for flat windows.
  for (std::size_t i = 0; i < m1.size(); ++i) m1[i] = std::sqrt(std::max(0.0, m2[i] - m1[i] * m1[i]));
  return m1;
}

std::pair<double, double> _trend_per_day(const Series& values, const std::vector<Instant>& timestamps,
                                         std::size_t window) {
  const std::size_t count = std::min(values.size(), timestamps.size());
  if (count == 0) return {0.0, 0.0};
  if (window == 0) window = std::max<std::size_t>(12, count / 4);
  window = std::min(count, window);

  const std::size_t offset = count - window;
  const Instant origin = timestamps[offset];
  std::vector<double> x(window);
  double x_min = 0.0;
  double x_max = 0.0;
  double x_sum = 0.0;
  double y_sum = 0.0;
  for (std::size_t i = 0; i < window; ++i) {
    const auto micros = (timestamps[offset + i] - origin).count();
    x[i] = static_cast<double>(micros) / 1e6 / 86400.0;
    x_min = std::min(x_min, x[i]);
    x_max = std::max(x_max, x[i]);
    x_sum += x[i];
    y_sum += values[offset + i];
  }
  const double w = static_cast<double>(window);
  const double x_mean = x_sum / w;
  const double y_mean = y_sum / w;
  double ss_tot = 0.0;
  double sxx = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < window; ++i) {
    const double dx = x[i] - x_mean;
    const double dy = values[offset + i] - y_mean;
    ss_tot += dy * dy;
    sxx += dx * dx;
    sxy += dx * dy;
  }
  const double y_std = std::sqrt(ss_tot / w);
  if (x_max - x_min < 1e-9 || !(y_std >= 1e-12)) return {0.0, 0.0};

  const double slope = sxy / sxx;
  const double intercept = y_mean - slope * x_mean;
  double ss_res = 0.0;
  for (std::size_t i = 0; i < window; ++i) {
    const double r = values[offset + i] - (slope * x[i] + intercept);
    ss_res += r * r;
  }
  const double r2 = ss_tot > 1e-12 ? std::max(0.0, 1.0 - ss_res / ss_tot) : 0.0;
  return {slope, r2};
}

Series _phase_imbalance(const Series& a, const Series& b, const Series& c) {
  const std::size_t n = std::min({a.size(), b.size(), c.size()});
  Series out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double average = (a[i] + b[i] + c[i]) / 3.0;
    const double deviation =
        std::max({std::abs(a[i] - average), std::abs(b[i] - average), std::abs(c[i] - average)});
    out[i] = 100.0 * deviation / std::max(std::abs(average), 1e-9);
  }
  return out;
}

const Series& SeriesOrZeros::operator()(std::string_view name) {
  if (const Series* found = series_.find(name)) return *found;
  if (zeros_.size() != n_) zeros_.assign(n_, 0.0);
  return zeros_;
}

double latest_or(const SeriesMap& series, std::string_view name, double absent) {
  const Series* found = series.find(name);
  return found == nullptr || found->empty() ? absent : found->back();
}

}  // namespace rvlt
