// tests/support/noise.h
//
// Noise of unit spread from a fixed sequence, so every run sees the same rows:
// each value is the sum of four uniform draws of a 64-bit linear congruential
// generator, centred and scaled. One seed gives one sequence, bit for bit, on
// every machine; fixtures that hold analyses to exact figures depend on it.
#pragma once

#include <cmath>
#include <cstdint>

namespace rvlt::testing {

class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}

  double operator()() {
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      sum += static_cast<double>(state_ >> 11) / 9007199254740992.0;
    }
    return (sum - 2.0) * std::sqrt(3.0);
  }

 private:
  std::uint64_t state_;
};

}  // namespace rvlt::testing
