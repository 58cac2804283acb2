// core/primitives.h
//
// The numeric primitives the analytics engine shares. Every operation is
// element-wise over doubles, pure, and returns a new series.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"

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

// Trailing means by prefix sums, w = max(2, min(trunc(window), n)).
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

// The named series, or `n` zeros when the map lacks it.
Series series_or_zeros(const SeriesMap& series, std::string_view name, std::size_t n);

}  // namespace rvlt
