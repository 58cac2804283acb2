// core/analysis/primitives.h
//
// The numeric primitives the analytics engine shares. Every operation is
// element-wise over doubles, pure, and returns a new series.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

double _clip01(double value);  // NaN stays NaN
Series _clip01(const Series& values);

double _sigmoid(double x);  // argument clamped to [-30, 30]
Series _sigmoid(const Series& x);

// Direction from `inverse` alone; span = max(|critical - start|, 1e-9).
double _ramp(double value, double start, double critical, bool inverse = false);
Series _ramp(const Series& values, double start, double critical, bool inverse = false);

// default where |b| <= 1e-12 or b is NaN, a / b elsewhere.
Series _safe_divide(const Series& a, const Series& b, double default_value = 0.0);

// Linear gap filling over the index; ends take the nearest valid value; an
// all-invalid series becomes zeros.
Series _interpolate(const Series& values);

// The trailing windows of w rows (fewer at the start) by prefix sums, so the
// cost does not depend on w. For row i, add(prefix, i) folds row i into the
// running prefix; then emit(i, prefix, start, count) gets the prefix through
// row i, the prefix before the window and the window's row count. Only the
// last w + 1 prefixes are kept, in a ring. Prefix{} is the empty sum.
template <class Prefix, class Add, class Emit>
void trailing_windows(std::size_t n, std::size_t w, Add add, Emit emit) {
  const std::size_t ring_size = std::min(w, n) + 1;
  std::vector<Prefix> ring(ring_size, Prefix{});
  Prefix prefix{};
  std::size_t write = 0;  // slot of P[i + 1]
  std::size_t read = 0;   // slot of P[s]
  for (std::size_t i = 0; i < n; ++i) {
    add(prefix, i);
    write = write + 1 == ring_size ? 0 : write + 1;
    ring[write] = prefix;
    if (i + 1 > w) read = read + 1 == ring_size ? 0 : read + 1;
    emit(i, prefix, ring[read], i + 1 > w ? w : i + 1);
  }
}

// Trailing means by prefix sums, w = max(2, min(trunc(window), n)), which
// rolling_width gives.
std::size_t rolling_width(double window, std::size_t n);
Series _rolling_mean(const Series& values, double window);
Series _rolling_std(const Series& values, double window);

// (slope per day, R^2) over the last `window` rows; window 0 means
// max(12, count / 4).
std::pair<double, double> _trend_per_day(const Series& values, const std::vector<Instant>& timestamps,
                                         std::size_t window = 0);

// Largest deviation from the three-phase average, in percent of its magnitude.
Series _phase_imbalance(const Series& a, const Series& b, const Series& c);

// The median, the mean of the two middle values for an even count; NaN for
// no values. The in-place form reorders the buffer and reuses `scratch`
// between calls, which a long buffer needs; the other copies.
double median_in_place(std::vector<double>& values, std::vector<double>& scratch);
double median_of(std::span<const double> values);

// Looks series up by name; a name the map lacks reads as n zeros, one series
// made on first need and shared by every absent name. The references it
// gives stay valid while the map and the reader live.
class SeriesOrZeros {
 public:
  SeriesOrZeros(const SeriesMap& series, std::size_t n) : series_(series), n_(n) {}
  const Series& operator()(std::string_view name);

 private:
  const SeriesMap& series_;
  std::size_t n_;
  Series zeros_;
};

// The last value of the named series; `absent` when the map lacks it or it
// is empty.
double latest_or(const SeriesMap& series, std::string_view name, double absent);

}  // namespace rvlt
