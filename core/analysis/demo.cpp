// core/analysis/demo.cpp
//
// The generator draws its noise from std::mt19937_64, whose output sequence
// the C++ standard fixes bit for bit, and turns it into normal draws with its
// own Box-Muller step: std::normal_distribution is left to each standard
// library, and the demo must read the same wherever it is built.

#include "core/analysis/demo.h"

#include <date/date.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string_view>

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

std::vector<double> _demo_degradation(std::size_t points) { return degradation_shape(points).d; }

std::vector<double> _demo_slug(std::size_t points) { return degradation_shape(points).s; }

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

  // Each channel draws its whole block of noise before the next one starts,
  // in this order; the formulas read (noise, d, s) of one row.
  struct Channel {
    std::string_view name;
    double sigma;
    bool absolute;
    double (*value)(double noise, double d, double s);
  };
  static constexpr std::array<Channel, 12> channels = {{
      {"motor_current_a", 1.4, false,
       [](double n, double d, double s) { return 82 + n + 18 * d + 4 * s; }},
      {"motor_voltage_v", 8, false, [](double n, double, double) { return 2180 + n; }},
      {"motor_temp_c", 0.9, false,
       [](double n, double d, double s) { return 91 + n + 38 * d + 4 * std::max(s, 0.0); }},
      {"intake_temp_c", 0.5, false, [](double n, double d, double) { return 71 + n + 4 * d; }},
      {"intake_pressure_psi", 6, false,
       [](double n, double d, double s) { return 560 + n - 250 * d + 32 * s; }},
      {"discharge_pressure_psi", 13, false,
       [](double n, double d, double s) { return 2280 + n - 210 * d + 45 * s; }},
      {"vibration_g", 0.012, true, [](double n, double d, double) { return 0.08 + n + 0.3 * d; }},
      {"frequency_hz", 0.08, false, [](double n, double, double) { return 56 + n; }},
      {"liquid_rate_bpd", 45, false,
       [](double n, double d, double s) { return 4100 + n - 1550 * d + 180 * s; }},
      {"gas_volume_fraction_pct", 0.6, false,
       [](double n, double d, double s) { return 7 + n + 24 * d + 5 * std::max(-s, 0.0); }},
      {"sand_ppm", 5, true, [](double n, double d, double) { return 18 + n + 75 * d; }},
      {"current_leakage_ma", 0.25, true,
       [](double n, double d, double) { return 1.4 + n + 3.0 * d; }},
  }};

  for (const Channel& channel : channels) {
    Series values(points);
    for (std::size_t i = 0; i < points; ++i) {
      double noise = normal.next(channel.sigma);
      if (channel.absolute) noise = std::abs(noise);
      values[i] = channel.value(noise, d[i], s[i]);
    }
    history.data.set(std::string(channel.name), std::move(values));
  }
  check_history(history);
  return history;
}

}  // namespace rvlt
