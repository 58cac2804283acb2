// tests/web_app/test_cancellation.cpp
#include "web_app/cancellation.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/model/errors.h"

namespace rvlt {
namespace {

TEST(Cancellation, AnInnerTestHoldsUntilItEndsAndTheOuterOneReturns) {
  EXPECT_FALSE(request_abandoned());
  {
    const AbandonTest outer([] { return true; });
    EXPECT_TRUE(request_abandoned());
    {
      const AbandonTest inner([] { return false; });
      EXPECT_FALSE(request_abandoned());
      EXPECT_NO_THROW(stop_if_abandoned());
    }
    EXPECT_TRUE(request_abandoned());
    try {
      stop_if_abandoned();
      ADD_FAILURE() << "nothing thrown";
    } catch (const InputError& error) {
      EXPECT_STREQ(error.what(), "The analysis was cancelled.");
    }
    {
      const AbandonTest empty{std::function<bool()>()};
      EXPECT_FALSE(request_abandoned());
    }
  }
  EXPECT_FALSE(request_abandoned());
}

// Every request thread ends with a test installed on it and gone again.
// Meanwhile another thread takes and scribbles over memory of the size a
// thread's own storage uses: were the test's storage freed before the end of
// the thread looked at it (as MinGW's emulated thread-local storage does with
// objects that have destructors), the ending thread would call through what
// the scribbler wrote.
TEST(Cancellation, ThreadsEndCleanlyWhileOthersReuseTheirMemory) {
  std::atomic<bool> done{false};
  std::thread scribbler([&] {
    while (!done.load()) {
      for (std::size_t size = 16; size <= 96; size += 8) {
        std::array<void*, 16> held{};
        for (void*& block : held) {
          block = std::malloc(size);
          if (block != nullptr) std::memset(block, 0xFF, size);
        }
        for (void* block : held) std::free(block);
      }
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::thread([round] {
      const std::array<char, 48> captured{};
      const AbandonTest test([captured, round] { return captured[0] != 0 || round < 0; });
      EXPECT_FALSE(request_abandoned());
    }).join();
  }
  done = true;
  scribbler.join();
}

}  // namespace
}  // namespace rvlt
