// bench/channel_values.h
//
// Row after row, the values of the twelve channels that the CSV readers'
// benchmarks write out, each in its own dialect: channel k around
// 10 (k + 1)^2 with a spread of 2 %, to three decimals, from one fixed
// sequence, so that every run and every dialect holds the same numbers.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>

namespace rvlt::bench {

class ChannelValues {
 public:
  static constexpr std::size_t CHANNELS = 12;

  // The next row's values, channel 0 first.
  void next(double (&values)[CHANNELS]) {
    for (std::size_t k = 0; k < CHANNELS; ++k) {
      const double base = 10.0 * static_cast<double>(k + 1) * static_cast<double>(k + 1);
      values[k] = std::round((base + base * 0.02 * noise_(random_)) * 1000.0) / 1000.0;
    }
  }

 private:
  std::mt19937_64 random_{2026};
  std::normal_distribution<double> noise_{0.0, 1.0};
};

}  // namespace rvlt::bench
