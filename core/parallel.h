// core/parallel.h
//
// Two independent pieces of work on the machine's two cores. Each piece
// writes only its own outputs, so the results are those of running them in
// turn; only the wall-clock time changes.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace rvlt {

// From this many rows on, splitting a pass over a history in two pays for
// the thread; below it a thread costs more than it saves.
inline constexpr std::size_t PARALLEL_ROWS = 20'000;

// Runs `first` here and `second` on a thread of its own when `parallel` and a
// thread can be had, else after `first`; rethrows the failure of `first`
// before that of `second`, as running them in turn would.
template <class First, class Second>
void run_both(bool parallel, First&& first, Second&& second) {
  if (parallel) {
    std::exception_ptr second_failure;
    std::thread helper;
    try {
      helper = std::thread([&] {
        try {
          second();
        } catch (...) {
          second_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      parallel = false;
    }
    if (parallel) {
      std::exception_ptr first_failure;
      try {
        first();
      } catch (...) {
        first_failure = std::current_exception();
      }
      helper.join();
      if (first_failure) std::rethrow_exception(first_failure);
      if (second_failure) std::rethrow_exception(second_failure);
      return;
    }
  }
  first();
  second();
}

}  // namespace rvlt
