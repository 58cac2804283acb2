// core/analysis/demo.cpp
//
// The generator draws its noise from std::mt19937_64, whose output sequence
// the C++ standard fixes bit for bit, and turns it into normal draws with its
// own Box-Muller step: std::normal_distribution is left to each standard
// library, and the demo must read the same wherever it is built.

#include "core/analysis/demo.h"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "core/model/channels.h"

namespace rvlt {
namespace {

class NormalDraws {
 public:
  explicit NormalDraws(std::uint64_t seed) : engine_(seed) {}

  double next(double sigma) { return sigma * standard(); }

 private:
  // 53 random bits, shifted off zero so that the logarithm stays finite.
  double open_unit() {
    return (static_cast<double>(engine_() >> 11) + 1.0) * 0x1.0p-53;
  }

  double standard() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double radius = std::sqrt(-2.0 * std::log(open_unit()));
    const double angle = 2.0 * std::numbers::pi * open_unit();
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

struct Shape {
  Series d;  // degradation, 0 through the healthy 58 %, rising to 1
  Series s;  // gas-slug oscillation, growing with d
};

Shape degradation_shape(std::size_t points) {
  Shape shape{Series(points), Series(points)};
  const double span = points > 1 ? static_cast<double>(points - 1) : 1.0;
  const double theta_step = 36.0 * std::numbers::pi / span;
  for (std::size_t i = 0; i < points; ++i) {
    const double x = points > 1 ? static_cast<double>(i) / span : 0.0;
    const double theta = (points > 1 && i == points - 1) ? 36.0 * std::numbers::pi
                                                         : static_cast<double>(i) * theta_step;
    const double d = std::pow(std::max(0.0, (x - 0.58) / 0.42), 1.7);
    shape.d[i] = d;
    shape.s[i] = std::sin(theta) * d;
  }
  return shape;
}

}  // namespace

std::vector<double> demo_degradation(std::size_t points) { return degradation_shape(points).d; }

std::vector<double> demo_slug(std::size_t points) { return degradation_shape(points).s; }

TelemetryHistory generate_demo_history(std::size_t points, std::uint64_t seed) {
  NormalDraws normal(seed);
  const Shape shape = degradation_shape(points);
  const Series& d = shape.d;
  const Series& s = shape.s;

  TelemetryHistory history;
  history.source = "synthetic-demo";
  history.timestamps.reserve(points);
  const Instant start{date::sys_days{date::year{2026} / 1 / 1}};
  for (std::size_t i = 0; i < points; ++i)
    history.timestamps.push_back(start + std::chrono::hours{static_cast<long long>(i)});

  for (const Channel& channel : CHANNELS) {
    const DemoDraw& draw = channel.demo;
    if (channel.derived || draw.sigma == 0.0) continue;
    Series values(points);
    for (std::size_t i = 0; i < points; ++i) {
      double noise = normal.next(draw.sigma);
      if (draw.absolute_noise) noise = std::abs(noise);
      values[i] = draw.base + noise + draw.per_d * d[i] + draw.per_s * s[i] + draw.per_rise * std::max(s[i], 0.0) +
                  draw.per_dip * std::max(-s[i], 0.0);
    }
    history.data.set(std::string(channel.name), std::move(values));
  }
  check_history(history);
  return history;
}

}  // namespace rvlt
