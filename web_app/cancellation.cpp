// web_app/cancellation.cpp
#include "web_app/cancellation.h"

#include "core/model/errors.h"

namespace rvlt {

namespace {
// A plain pointer, never an object with a destructor: MinGW's emulated
// thread-local storage frees a thread's block before it runs the destructors
// of the objects in it, which then read freed memory as the thread ends.
thread_local const std::function<bool()>* current_test = nullptr;
}  // namespace

bool request_abandoned() { return current_test != nullptr && *current_test && (*current_test)(); }

void stop_if_abandoned() {
  if (request_abandoned()) throw InputError("The analysis was cancelled.");
}

AbandonTest::AbandonTest(std::function<bool()> test) : test_(std::move(test)), previous_(current_test) {
  current_test = &test_;
}

AbandonTest::~AbandonTest() { current_test = previous_; }

}  // namespace rvlt
