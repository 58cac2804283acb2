// Tests of work handed to other threads: every task runs exactly once,
// failures come back in the order running in turn would give, and a task
// that finds no thread is still done.
#include "core/runtime/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rvlt {
namespace {

// Keeps every helper thread busy until released, so that a test can see
// what a task does when none is idle.
class BusyHelpers {
 public:
  BusyHelpers() {
    const unsigned helpers = std::max(2u, std::thread::hardware_concurrency()) - 1;
    for (unsigned k = 0; k < helpers; ++k) {
      std::unique_ptr<Handoff> task = Handoff::start(
          [this] {
            std::unique_lock hold(lock_);
            ++running_;
            changed_.notify_all();
            changed_.wait(hold, [&] { return released_; });
          },
          true);
      if (task) held_.push_back(std::move(task));
    }
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return running_ == held_.size(); });
  }
  ~BusyHelpers() {
    {
      std::lock_guard hold(lock_);
      released_ = true;
    }
    changed_.notify_all();
    for (auto& task : held_) task->wait();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  bool released_ = false;
  std::vector<std::unique_ptr<Handoff>> held_;
};

// Which pieces ran, in what order and on which thread, for the cases where
// both must run here, one after the other.
struct Trace {
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  auto piece(int k) {
    return [this, k] {
      order.push_back(k);
      ran_on.push_back(std::this_thread::get_id());
    };
  }
  void expect_both_here_in_turn() const {
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran_on, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  }
};

TEST(RunBoth, EveryWayOfSplittingRunsEachPieceOnce) {
  const Split splits[] = {Split::Never, Split::Always, Split::WhenHelperIdle};
  for (const Split split : splits) {
    for (int round = 0; round < 200; ++round) {
      std::atomic<int> first{0};
      std::atomic<int> second{0};
      run_both(split, [&] { ++first; }, [&] { ++second; });
      ASSERT_EQ(first.load(), 1) << static_cast<int>(split) << " " << round;
      ASSERT_EQ(second.load(), 1) << static_cast<int>(split) << " " << round;
    }
  }
}

TEST(RunBoth, TheFirstFailureWinsAsInTurn) {
  struct Case {
    bool first_fails, second_fails;
    std::string expected;
  };
  const Case cases[] = {{true, true, "first"}, {true, false, "first"}, {false, true, "second"}};
  for (const Split split : {Split::Never, Split::Always, Split::WhenHelperIdle}) {
    for (const Case& c : cases) {
      bool second_ran = false;
      try {
        run_both(
            split,
            [&] {
              if (c.first_fails) throw std::runtime_error("first");
            },
            [&] {
              second_ran = true;
              if (c.second_fails) throw std::runtime_error("second");
            });
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
      // Run in turn, a failing first piece would stop the second; split, the
      // second may already be done. Either way it runs at most once.
      if (split == Split::Never && c.first_fails) {
        EXPECT_FALSE(second_ran);
      }
    }
  }
}

TEST(RunBoth, WithEveryHelperBusyAShortPieceRunsHereAfterTheFirst) {
  const BusyHelpers busy;
  Trace trace;
  run_both(Split::WhenHelperIdle, trace.piece(1), trace.piece(2));
  trace.expect_both_here_in_turn();
}

TEST(RunBoth, KeptToOneThreadEverySplitRunsBothPiecesHereInTurn) {
  keep_to_one_thread();
  EXPECT_EQ(Handoff::start([] {}), nullptr);
  for (const Split split : {Split::Always, Split::WhenHelperIdle}) {
    Trace trace;
    run_both(split, trace.piece(1), trace.piece(2));
    trace.expect_both_here_in_turn();
  }
  keep_to_one_thread(false);
  EXPECT_NE(Handoff::start([] {}), nullptr);
}

TEST(Handoff, WithEveryHelperBusyALongTaskGetsAThreadOfItsOwn) {
  const BusyHelpers busy;
  EXPECT_EQ(Handoff::start([] {}, true), nullptr);
  // The task must run while this thread waits for it: done in turn, at the
  // wait, it would never see its partner.
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  std::unique_ptr<Handoff> task = Handoff::start([&] {
    std::lock_guard hold(lock);
    started = true;
    changed.notify_all();
  });
  ASSERT_NE(task, nullptr);
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return started; });
  }
  task->wait();
}

TEST(Handoff, ATaskRunsOnceWhoeverClaimsItAndItsFailureComesBack) {
  for (int round = 0; round < 500; ++round) {
    std::atomic<int> runs{0};
    std::unique_ptr<Handoff> task = Handoff::start([&] {
      ++runs;
      throw std::runtime_error("failed");
    });
    ASSERT_NE(task, nullptr);
    if (round % 2 == 0) std::this_thread::yield();  // sometimes the helper, sometimes the waiter
    EXPECT_THROW(task->wait(), std::runtime_error);
    EXPECT_EQ(runs.load(), 1) << round;
  }
}

}  // namespace
}  // namespace rvlt
