// tests/common/temp_dir.h
//
// The one temporary directory of the tests: a fresh directory of its own
// under the system's temporary directory, removed with everything in it when
// the object goes, also when an assertion ends the test early.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace rvlt::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("rvlt-test-" + std::to_string(seed()) + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) break;  // a name of its own, never one already there
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace rvlt::testing
