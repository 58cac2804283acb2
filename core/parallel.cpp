// core/parallel.cpp
#include "core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

namespace rvlt {

struct Handoff::State {
  std::function<void()> task;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;

  void run() {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    task = nullptr;  // what it captured goes before the starter resumes
  }
  void mark_done() {
    {
      std::lock_guard hold(lock);
      done = true;
    }
    finished.notify_all();
  }
};

namespace {

// One sleeping thread, woken for one task at a time.
struct Helper {
  std::mutex lock;
  std::condition_variable wake;
  std::shared_ptr<Handoff::State> job;  // set while busy

  void serve() {
    for (;;) {
      std::shared_ptr<Handoff::State> current;
      {
        std::unique_lock hold(lock);
        wake.wait(hold, [&] { return job != nullptr; });
        current = job;
      }
      current->run();
      // Free before the starter learns the task ended, so that its next
      // task finds this helper idle rather than making a thread.
      {
        std::lock_guard hold(lock);
        job.reset();
      }
      current->mark_done();
    }
  }

  bool take(const std::shared_ptr<Handoff::State>& state) {
    {
      std::lock_guard hold(lock);
      if (job != nullptr) return false;
      job = state;
    }
    wake.notify_one();
    return true;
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
  bool take(const std::shared_ptr<Handoff::State>& state) {
    return std::any_of(helpers_.begin(), helpers_.end(), [&](const auto& helper) { return helper->take(state); });
  }

 private:
  std::vector<std::unique_ptr<Helper>> helpers_;
};

Helpers& helpers() {
  static Helpers* const all = new Helpers();
  return *all;
}

}  // namespace

std::unique_ptr<Handoff> Handoff::start(std::function<void()> task) {
  std::unique_ptr<Handoff> handoff(new Handoff());
  handoff->state_ = std::make_shared<State>();
  handoff->state_->task = std::move(task);
  if (helpers().take(handoff->state_)) return handoff;
  try {
    handoff->own_ = std::thread([state = handoff->state_] {
      state->run();
      state->mark_done();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return handoff;
}

void Handoff::finish() {
  if (waited_) return;
  waited_ = true;
  {
    std::unique_lock hold(state_->lock);
    state_->finished.wait(hold, [&] { return state_->done; });
  }
  if (own_.joinable()) own_.join();
}

void Handoff::wait() {
  finish();
  if (state_->failure) std::rethrow_exception(state_->failure);
}

Handoff::~Handoff() { finish(); }

}  // namespace rvlt
