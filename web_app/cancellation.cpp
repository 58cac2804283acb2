#include "web_app/cancellation.h"

#include "core/model/errors.h"

namespace rvlt {

namespace {
thread_local std::function<bool()> current_test;
}

bool request_abandoned() { return current_test && current_test(); }

void stop_if_abandoned() {
  if (request_abandoned()) throw ValueError("The analysis was cancelled.");
}

AbandonTest::AbandonTest(std::function<bool()> test) : previous_(std::move(current_test)) {
  current_test = std::move(test);
}

AbandonTest::~AbandonTest() { current_test = std::move(previous_); }

}  // namespace rvlt
