// web_app/cancellation.h
//
// Whether the client of the request a thread is serving has gone away (the
// page's Cancel closes its connection). The transport installs a test for
// the time of one request; a long route looks at it between its steps and
// stops with "The analysis was cancelled." before it stores anything.
// Without a test installed (the tests, the fuzzer) nothing is ever cancelled.
#pragma once

#include <functional>
#include <utility>

namespace rvlt {

// True once the installed test says the client has gone.
bool request_abandoned();

// Throws InputError "The analysis was cancelled." when request_abandoned().
void stop_if_abandoned();

// Installs `test` for this thread until the object is destroyed.
class AbandonTest {
 public:
  explicit AbandonTest(std::function<bool()> test);
  ~AbandonTest();
  AbandonTest(const AbandonTest&) = delete;
  AbandonTest& operator=(const AbandonTest&) = delete;

 private:
  std::function<bool()> test_;
  const std::function<bool()>* previous_;
};

}  // namespace rvlt
