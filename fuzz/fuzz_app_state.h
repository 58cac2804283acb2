// fuzz/fuzz_app_state.h
//
// The session state of the targets that drive the routes: its library and
// every temporary file in a folder of its own, removed when the process ends.
// Include in one file per target.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "web_app/app_state.h"

// Fontconfig keeps its font caches for the life of the process; the export
// route draws text, and the leak checker would report those caches.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace rvlt::fuzz {

inline std::filesystem::path& scratch_folder() {
  static std::filesystem::path folder;
  return folder;
}

// A new state whose data and temporary folders lie under /tmp/rvlt-fuzz-`name`-XXXXXX.
inline AppState* scratch_app_state(const std::string& name) {
  std::string pattern = "/tmp/rvlt-fuzz-" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  scratch_folder() = pattern;
  std::filesystem::create_directory(scratch_folder() / "tmp");
  setenv("RVLT_ESP_DATA_DIR", (scratch_folder() / "data").c_str(), 1);
  setenv("TMPDIR", (scratch_folder() / "tmp").c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(), ignored);
  });
  return new AppState();
}

}  // namespace rvlt::fuzz
