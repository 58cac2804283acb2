// core/analysis/series_memo.h
//
// Results of pure series computations, each kept with the exact bits of the
// inputs and parameters it came from. The scenarios of a sensitivity run
// differ in one channel, so most windowed series and most screens are
// computed from the same bits in every scenario; a slot gives its result
// again only for the same bits, which is what a fresh computation would give.
// Slots are fixed at construction, so two threads may fill different slots of
// one memo at once; a slot itself belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

class SeriesMemo {
 public:
  // Room for `slots` results, each with an equal share of `budget_bytes`
  // for its copies; a result that would need more is computed afresh every
  // time instead.
  explicit SeriesMemo(std::size_t slots, std::size_t budget_bytes = std::size_t{48} << 20);

  // The result kept in `slot` when it came from exactly these inputs and
  // parameters (bit for bit, lengths included), else none.
  const Series* find(std::size_t slot, std::span<const Series* const> inputs,
                     std::span<const double> parameters) const;
  // Keeps `result` in `slot` with copies of its inputs and parameters, in
  // place of what the slot held (which is dropped when the copies would
  // exceed the slot's share).
  void keep(std::size_t slot, std::span<const Series* const> inputs, std::span<const double> parameters,
            const Series& result);

 private:
  struct Slot {
    bool filled = false;
    std::vector<Series> inputs;
    std::vector<double> parameters;
    Series result;
  };
  std::vector<Slot> slots_;
  std::size_t budget_;
};

// compute() itself without a memo; with one, the kept result for the same
// inputs and parameters, or compute()'s result, which is then kept.
template <class Compute>
Series memoised(SeriesMemo* memo, std::size_t slot, std::initializer_list<const Series*> inputs,
                std::initializer_list<double> parameters, Compute&& compute) {
  if (memo == nullptr) return std::forward<Compute>(compute)();
  const std::span<const Series* const> in(inputs.begin(), inputs.size());
  const std::span<const double> with(parameters.begin(), parameters.size());
  if (const Series* kept = memo->find(slot, in, with)) return *kept;
  Series result = std::forward<Compute>(compute)();
  memo->keep(slot, in, with, result);
  return result;
}

}  // namespace rvlt
