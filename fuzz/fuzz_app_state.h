// fuzz/fuzz_app_state.h
//
// The session state of the targets that drive the routes: its library and
// every temporary file in a folder of its own, removed when the process ends,
// and the requests they send it. Include in one file per target.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "web_app/app_state.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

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

// One request through the whole pipeline, as the page sends it: with the
// session's token, and a length for a POST body.
inline Response ask(const AppState& state, Handler& handler, const std::string& method, const std::string& target,
                    const std::string& body) {
  RequestHead head;
  head.method = method;
  head.target = target;
  head.token_header = state.token();
  if (method == "POST") head.content_length = std::to_string(body.size());
  return answer_request(handler, request_head_text(head), body).response;
}

}  // namespace rvlt::fuzz
