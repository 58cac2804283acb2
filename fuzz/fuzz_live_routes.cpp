// The live routes' inputs: the input's first line is a method and a target
// under /api/live/wells ("POST /N-07/pause", "GET /W-1/history?from=..."),
// the rest the body. One folder well with a few stored rows is set up once;
// an input may add, pause, resume, remove or analyse wells, but no watcher
// runs, so nothing else changes them. Every answer must be one the routes
// give, a refusal must change nothing, and no answer may hold a password.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io/json.h"
#include "fuzz/fuzz_app_state.h"
#include "fuzz/fuzz_common.h"
#include "storage/live_store.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

using rvlt::fuzz::require;

namespace {

rvlt::AppState* state = nullptr;
constexpr std::string_view PASSWORD = "fuzz-Secret-7";

// The list as the last input left it, without its lags: nothing else changes
// the wells between inputs, so the next input is judged against it rather
// than against a listing of its own, which cost as much as the input's own
// request.
std::string last_listing;

rvlt::Response ask(rvlt::Handler& handler, const std::string& method, const std::string& target,
                   const std::string& body) {
  rvlt::RequestHead head;
  head.method = method;
  head.target = target;
  head.token_header = state->token();
  if (method == "POST") head.content_length = std::to_string(body.size());
  return rvlt::answer_request(handler, rvlt::request_head_text(head), body).response;
}

// The list's text without the lags, which grow with the clock. Cut from the
// compact text, where a quote inside a text is always escaped, so the key
// cannot be mistaken for part of a text: reading the whole list into a tree
// took a tenth of an input's time.
std::string without_lags(const std::string& body) {
  constexpr std::string_view KEY = "\"lag_seconds\":";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = body.find(KEY); at != std::string::npos; at = body.find(KEY, from)) {
    out.append(body, from, at - from);
    from = body.find_first_of(",}", at + KEY.size());
    require(from != std::string::npos, "a lag is followed by the next member");
  }
  out.append(body, from);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = rvlt::fuzz::scratch_app_state("live");
  const std::filesystem::path folder = rvlt::fuzz::scratch_folder() / "in";
  std::filesystem::create_directories(folder);
  rvlt::Handler handler = rvlt::make_handler(*state);
  const std::string well = R"({"id": "W-1", "sources": [{"kind": "folder", "path": ")" + folder.string() +
                           R"(", "password": ")" + std::string(PASSWORD) + R"("}]})";
  if (ask(handler, "POST", "/api/live/wells", well).status != 200) std::abort();
  rvlt::LiveStore store(state->library_path());
  std::vector<rvlt::LiveReading> readings;
  const rvlt::Instant start = rvlt::Instant(std::chrono::hours(24 * 20454));
  for (int i = 0; i < 40; ++i)
    for (const char* channel : {"motor_current_a", "motor_temp_c", "vibration_g"})
      readings.push_back({"W-1", channel, start + std::chrono::hours(i), 50.0 + i % 7});
  if (!store.store(readings)) std::abort();
  last_listing = without_lags(ask(handler, "GET", "/api/live/wells", "").body);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string line = input.substr(0, end);
  const std::string body = end == std::string::npos ? std::string() : input.substr(end + 1);
  const std::size_t blank = line.find(' ');
  const std::string method = line.substr(0, blank) == "GET" ? "GET" : "POST";
  const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  rvlt::Handler handler = rvlt::make_handler(*state);

  const rvlt::Response r = ask(handler, method, "/api/live/wells" + rest, method == "GET" ? "" : body);
  require(r.status == 200 || r.status == 400 || r.status == 404, "a status the routes give");
  // A refusal may repeat the input's own text, which may hold anything.
  if (input.find(PASSWORD) == std::string::npos)
    require(r.body.find(PASSWORD) == std::string::npos, "no answer holds a password");
  const rvlt::Response after = ask(handler, "GET", "/api/live/wells", "");
  require(after.status == 200, "the list always answers");
  if (input.find(PASSWORD) == std::string::npos)
    require(after.body.find(PASSWORD) == std::string::npos, "the list holds no password");
  std::string listing = without_lags(after.body);
  if (r.status != 200) require(listing == last_listing, "a refusal changes nothing");
  last_listing = std::move(listing);
  return 0;
}
