// core/runtime/parallel.cpp
#include "core/runtime/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace rvlt {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that has just finished (or is waiting for) a task polls
// before it sleeps. The scheduler wakes a sleeping thread on the core of its
// waker, where it waits for the idle core to pull it over: tens of
// microseconds, as long as a short history's whole stage. The stages of one
// analysis follow each other closely enough to meet a polling helper.
constexpr std::chrono::microseconds kPoll{250};

// Each round gives the core to any other thread that is ready to run on it:
// when every core already has work (a fleet screened on all of them, say),
// polling must not take their time.
template <class Ready>
void poll_until(Ready&& ready) {
  const Clock::time_point until = Clock::now() + kPoll;
  while (!ready() && Clock::now() < until) std::this_thread::yield();
}

}  // namespace

namespace {
struct Helper;
}  // namespace

// Its starter's Handoff owns it and frees it, always after the last touch by
// any other thread: what a helper thread freed would be freed after the
// starter had gone on, as if its work had left a block behind.
struct Handoff::State {
  std::function<void()> task;
  // Whoever claims the task runs it: the thread it was handed to, or its
  // starter, when the starter is ready to wait before that thread has begun.
  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};
  std::mutex lock;
  std::condition_variable finished;
  std::exception_ptr failure;
  Helper* helper = nullptr;  // the helper it was handed to, if any

  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void run() {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    task = nullptr;  // what it captured goes before the starter resumes
  }
  // The runner's last touch. It notifies under the lock, so the starter,
  // which must take the lock to see the end, cannot free the state first.
  void mark_done() {
    std::lock_guard hold(lock);
    done.store(true, std::memory_order_release);
    finished.notify_all();
  }
};

namespace {

// One thread, woken for one task at a time.
struct Helper {
  std::mutex lock;
  std::condition_variable wake;
  Handoff::State* job = nullptr;  // set while busy
  std::atomic<bool> has_job{false};

  void serve() {
    for (;;) {
      poll_until([&] { return has_job.load(std::memory_order_acquire); });
      Handoff::State* current = nullptr;
      {
        std::unique_lock hold(lock);
        wake.wait(hold, [&] { return job != nullptr; });
        // Claimed under the lock: a starter that claims first takes its job
        // back under it too (withdraw), so a job not claimed here is let go
        // with the lock and never touched again.
        if (job->claim()) {
          current = job;
        } else {
          job = nullptr;
          has_job.store(false, std::memory_order_release);
        }
      }
      if (current == nullptr) continue;
      current->run();
      // Free before the starter learns the task ended, so that its next
      // task finds this helper idle rather than making a thread.
      {
        std::lock_guard hold(lock);
        job = nullptr;
        has_job.store(false, std::memory_order_release);
      }
      current->mark_done();
    }
  }

  bool take(Handoff::State* state) {
    {
      std::lock_guard hold(lock);
      if (job != nullptr) return false;
      job = state;
      state->helper = this;
      has_job.store(true, std::memory_order_release);
    }
    wake.notify_one();
    return true;
  }

  // A starter that claimed its own task makes sure this helper lets go of it.
  void withdraw(const Handoff::State* state) {
    std::lock_guard hold(lock);
    if (job != state) return;  // already let go
    job = nullptr;
    has_job.store(false, std::memory_order_release);
  }
};

// The helpers live as long as the process; they are never destroyed, since
// detached request threads may still start tasks while it ends.
class Helpers {
 public:
  Helpers() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned k = 1; k < cores; ++k) {
      auto helper = std::make_unique<Helper>();
      try {
        std::thread([h = helper.get()] { h->serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers: more tasks get threads of their own
      }
      helpers_.push_back(std::move(helper));
    }
  }
  bool take(Handoff::State* state) {
    return std::any_of(helpers_.begin(), helpers_.end(), [&](const auto& helper) { return helper->take(state); });
  }

 private:
  std::vector<std::unique_ptr<Helper>> helpers_;
};

std::atomic<bool> one_thread{false};

Helpers& helpers() {
  static Helpers* const all = new Helpers();
  return *all;
}

}  // namespace

void keep_to_one_thread(bool keep) { one_thread.store(keep, std::memory_order_relaxed); }

std::unique_ptr<Handoff> Handoff::start(std::function<void()> task, bool helpers_only) {
  if (one_thread.load(std::memory_order_relaxed)) return nullptr;
  // Everything that can fail is allocated before the task can start.
  std::unique_ptr<Handoff> handoff(new Handoff());
  auto state = std::make_shared<State>();
  state->task = std::move(task);
  std::thread own;
  if (!helpers().take(state.get())) {
    if (helpers_only) return nullptr;
    try {
      own = std::thread([state] {
        if (!state->claim()) return;
        state->run();
        state->mark_done();
      });
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  handoff->state_ = std::move(state);
  handoff->own_ = std::move(own);
  return handoff;
}

void Handoff::finish() {
  if (waited_ || !state_) return;
  waited_ = true;
  if (state_->claim()) {
    // Not begun yet: doing it here is sooner than waiting for that thread.
    if (state_->helper != nullptr) state_->helper->withdraw(state_.get());
    state_->run();
  } else {
    poll_until([&] { return state_->done.load(std::memory_order_acquire); });
    std::unique_lock hold(state_->lock);
    state_->finished.wait(hold, [&] { return state_->done.load(std::memory_order_relaxed); });
  }
  if (own_.joinable()) own_.join();
}

void Handoff::wait() {
  finish();
  if (state_->failure) std::rethrow_exception(state_->failure);
}

Handoff::~Handoff() { finish(); }

}  // namespace rvlt
