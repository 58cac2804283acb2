// Tests of the memo that keeps series results with the bits of their inputs.
#include "core/analysis/series_memo.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rvlt {
namespace {

double with_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// After one result is kept for {a, b} with parameters {2, 0} in slot 0, a
// lookup finds it only for the very same bits.
TEST(SeriesMemo, GivesAResultBackOnlyForTheSameBits) {
  const Series a = {1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 4.5};
  const Series b = {7.0, 8.0};
  const Series result = {42.0, 43.0};

  Series a_changed = a;
  a_changed[3] = std::nextafter(4.5, 5.0);
  Series a_negative_zero = a;  // equal as a number, not as bits
  a_negative_zero[1] = -0.0;
  Series a_other_nan = a;  // another NaN payload
  a_other_nan[2] = with_bits(std::bit_cast<std::uint64_t>(a[2]) | 1);
  const Series a_shorter(a.begin(), a.end() - 1);
  const Series empty;

  struct Case {
    std::string name;
    std::size_t slot;
    std::vector<const Series*> inputs;
    std::vector<double> parameters;
    bool found;
  };
  const Case cases[] = {
      {"the same bits", 0, {&a, &b}, {2.0, 0.0}, true},
      {"a value one step away", 0, {&a_changed, &b}, {2.0, 0.0}, false},
      {"-0 for +0", 0, {&a_negative_zero, &b}, {2.0, 0.0}, false},
      {"another NaN", 0, {&a_other_nan, &b}, {2.0, 0.0}, false},
      {"a shorter input", 0, {&a_shorter, &b}, {2.0, 0.0}, false},
      {"an empty input", 0, {&empty, &b}, {2.0, 0.0}, false},
      {"the inputs swapped", 0, {&b, &a}, {2.0, 0.0}, false},
      {"one input fewer", 0, {&a}, {2.0, 0.0}, false},
      {"one input more", 0, {&a, &b, &b}, {2.0, 0.0}, false},
      {"another parameter", 0, {&a, &b}, {2.0, 1.0}, false},
      {"a parameter -0", 0, {&a, &b}, {2.0, -0.0}, false},
      {"one parameter fewer", 0, {&a, &b}, {2.0}, false},
      {"another slot", 1, {&a, &b}, {2.0, 0.0}, false},
  };
  SeriesMemo memo(2);
  const std::vector<const Series*> kept_inputs = {&a, &b};
  const std::vector<double> kept_parameters = {2.0, 0.0};
  memo.keep(0, kept_inputs, kept_parameters, result);
  for (const Case& c : cases) {
    const Series* found = memo.find(c.slot, c.inputs, c.parameters);
    EXPECT_EQ(found != nullptr, c.found) << c.name;
    if (found != nullptr) {
      EXPECT_EQ(*found, result) << c.name;
    }
  }
}

TEST(SeriesMemo, KeepingAgainReplacesWhatTheSlotHeld) {
  const Series a = {1.0, 2.0};
  const Series b = {3.0, 4.0};
  SeriesMemo memo(1);
  const std::vector<const Series*> from_a = {&a};
  const std::vector<const Series*> from_b = {&b};
  memo.keep(0, from_a, {}, Series{10.0});
  memo.keep(0, from_b, {}, Series{20.0});
  EXPECT_EQ(memo.find(0, from_a, {}), nullptr);
  ASSERT_NE(memo.find(0, from_b, {}), nullptr);
  EXPECT_EQ(*memo.find(0, from_b, {}), Series{20.0});
}

// Each slot has an equal share of the budget for its copies; a result that
// would need more is not kept, and the slot forgets what it held.
TEST(SeriesMemo, AResultBeyondItsShareIsNotKept) {
  const Series small(10, 1.0);
  const Series large(100, 1.0);
  SeriesMemo memo(2, 2 * 60 * sizeof(double));  // 60 values per slot
  const std::vector<const Series*> from_small = {&small};
  const std::vector<const Series*> from_large = {&large};
  memo.keep(0, from_small, {}, small);
  ASSERT_NE(memo.find(0, from_small, {}), nullptr);
  memo.keep(0, from_large, {}, small);
  EXPECT_EQ(memo.find(0, from_large, {}), nullptr);
  EXPECT_EQ(memo.find(0, from_small, {}), nullptr);
}

TEST(SeriesMemo, WithoutAMemoTheComputationRunsEveryTime) {
  const Series a = {1.0};
  int runs = 0;
  const auto compute = [&] {
    ++runs;
    return Series{2.0};
  };
  EXPECT_EQ(memoised(nullptr, 0, {&a}, {}, compute), Series{2.0});
  EXPECT_EQ(memoised(nullptr, 0, {&a}, {}, compute), Series{2.0});
  EXPECT_EQ(runs, 2);
  SeriesMemo memo(1);
  EXPECT_EQ(memoised(&memo, 0, {&a}, {}, compute), Series{2.0});
  EXPECT_EQ(memoised(&memo, 0, {&a}, {}, compute), Series{2.0});
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace rvlt
