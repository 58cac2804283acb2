// tests/support/real_program_test.h
//
// A test that starts the real program, with its data and temporary folders
// in a folder of its own that goes when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "tests/support/harness.h"

namespace rvlt::testing {

class RealProgramTest : public ::testing::Test {
 protected:
  RealProgramTest() {
    fs::create_directories(data_dir());
    fs::create_directories(tmp_dir());
  }
  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path tmp_dir() const { return root_.path() / "tmp"; }

  // Starts the program; throws when it does not print its address.
  Server& start(Limits limits = {}) {
    program_.emplace(data_dir(), tmp_dir(), limits);
    if (!program_->started()) throw std::runtime_error("the program did not print its address");
    return *program_;
  }

  TempDir root_;
  std::optional<Server> program_;
};

}  // namespace rvlt::testing
