// tests/support/same_bits.h
//
// Equality of series bit for bit, for the tests that hold a faster path to
// the results of the plain one: a NaN equals only the same NaN, and +0 and -0
// differ.
#pragma once

#include <bit>
#include <cstdint>

#include "core/model/records.h"

namespace rvlt::testing {

inline bool same_bits(const Series& a, const Series& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// The same names in the same order, each with the same bits.
inline bool same_bits(const OrderedMap<Series>& a, const OrderedMap<Series>& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].first != b.items[i].first || !same_bits(a.items[i].second, b.items[i].second)) return false;
  return true;
}

}  // namespace rvlt::testing
