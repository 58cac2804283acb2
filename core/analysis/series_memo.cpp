// core/analysis/series_memo.cpp
#include "core/analysis/series_memo.h"

#include <cstring>

namespace rvlt {

namespace {

// Bit for bit: a NaN equals the same NaN, and +0 and -0 differ, as they may
// lead a computation to different results.
bool same_bits(const Series& kept, const Series& now) {
  return kept.size() == now.size() &&
         (kept.empty() || std::memcmp(kept.data(), now.data(), kept.size() * sizeof(double)) == 0);
}

}  // namespace

SeriesMemo::SeriesMemo(std::size_t slots, std::size_t budget_bytes)
    : slots_(slots), budget_(budget_bytes) {}

const Series* SeriesMemo::find(std::size_t slot, std::span<const Series* const> inputs,
                               std::span<const double> parameters) const {
  const Slot& kept = slots_.at(slot);
  if (!kept.filled || kept.inputs.size() != inputs.size() || kept.parameters.size() != parameters.size())
    return nullptr;
  if (!parameters.empty() && std::memcmp(kept.parameters.data(), parameters.data(), parameters.size_bytes()) != 0)
    return nullptr;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!same_bits(kept.inputs[i], *inputs[i])) return nullptr;
  return &kept.result;
}

void SeriesMemo::keep(std::size_t slot, std::span<const Series* const> inputs, std::span<const double> parameters,
                      const Series& result) {
  Slot& kept = slots_.at(slot);
  std::size_t values = result.size() + parameters.size();
  for (const Series* input : inputs) values += input->size();
  // Each slot has its share of the budget, so threads filling other slots
  // are never consulted. A result too large for it is not kept, and the slot
  // gives up what it held, which no longer matches anything anyway.
  if (values * sizeof(double) > budget_ / slots_.size()) {
    kept = Slot();
    return;
  }
  kept.filled = false;
  kept.inputs.resize(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) kept.inputs[i].assign(inputs[i]->begin(), inputs[i]->end());
  kept.parameters.assign(parameters.begin(), parameters.end());
  kept.result = result;
  kept.filled = true;
}

}  // namespace rvlt
