// core/runtime/parallel.h
//
// Independent pieces of work on the machine's cores. Each piece writes only
// its own outputs, so the results are those of running them in turn; only
// the wall-clock time changes.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace rvlt {

// From this many rows on, splitting a pass over a history in two pays for
// the thread; below it a thread costs more than it saves.
inline constexpr std::size_t PARALLEL_ROWS = 20'000;

// A task running on another thread while its starter goes on with its own
// work. The process keeps one helper thread per further core, polling for a
// while after each task and then asleep: a thread made afresh waits up to a
// scheduler tick (about 2 ms on these machines) before the idle core takes
// it. With every helper busy the task gets a thread of its own, as it would
// without helpers. A starter that comes to wait before the task has begun
// runs it itself, so handing work off never makes it later than doing it in
// turn by more than the handing.
class Handoff {
 public:
  // The running task, or none when no thread can be had (the caller then
  // does the work itself). With `helpers_only`, none also when every helper
  // is busy: a task too short to pay for a thread of its own.
  static std::unique_ptr<Handoff> start(std::function<void()> task, bool helpers_only = false);
  // Waits for the task to end and rethrows its failure. Called at most once;
  // the destructor waits too, dropping any failure.
  void wait();
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  struct State;

 private:
  Handoff() = default;
  void finish();
  std::shared_ptr<State> state_;
  std::thread own_;  // only when no helper was free
  bool waited_ = false;
};

// While kept, no task gets another thread: Handoff::start gives none, and
// every piece runs on its starter's thread, in turn. For a process that is
// itself one of many sharing the cores (a fuzzing run, whose coverage
// counters every thread would update at once); the program never keeps it.
void keep_to_one_thread(bool keep = true);

// Runs `first` here and `second` on another thread when `split` allows and a
// thread can be had, else after `first`; rethrows the failure of `first`
// before that of `second`, as running them in turn would.
// Short pieces go to another thread only when a helper is idle: the
// scenarios of a sensitivity run, say, already keep every core busy.
enum class Split { Never, Always, WhenHelperIdle };

template <class First, class Second>
void run_both(Split split, First&& first, Second&& second) {
  if (split != Split::Never) {
    std::exception_ptr second_failure;
    std::unique_ptr<Handoff> helper = Handoff::start(
        [&] {
          try {
            second();
          } catch (...) {
            second_failure = std::current_exception();
          }
        },
        split == Split::WhenHelperIdle);
    if (helper) {
      std::exception_ptr first_failure;
      try {
        first();
      } catch (...) {
        first_failure = std::current_exception();
      }
      helper->wait();
      if (first_failure) std::rethrow_exception(first_failure);
      if (second_failure) std::rethrow_exception(second_failure);
      return;
    }
  }
  first();
  second();
}

}  // namespace rvlt
