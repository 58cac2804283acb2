// Raw request bytes through the one request pipeline the transport uses: the
// raw head parser with its limits and framework answers (431, 400, 501), then
// the gate, the body rules and the routes. The bytes are split after the
// first empty line, as the transport splits them; the socket itself is left
// to the integration tests.
//
// The session token is random per process, so the text @TOKEN@ anywhere in
// the input stands for it; otherwise the fuzzer would never get past the gate.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/analysis/demo.h"
#include "core/io/json.h"
#include "core/analysis/pipeline.h"
#include "fuzz/fuzz_app_state.h"
#include "fuzz/fuzz_common.h"
#include "web_app/app_state_for_tests.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

using rvlt::fuzz::require;

namespace {

rvlt::AppState* state = nullptr;

std::string with_token(std::string_view input, const std::string& token) {
  static constexpr std::string_view MARK = "@TOKEN@";
  std::string out;
  out.reserve(input.size() + token.size());
  for (std::size_t i = 0; i < input.size();) {
    if (input.substr(i, MARK.size()) == MARK) {
      out += token;
      i += MARK.size();
    } else {
      out += input[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = rvlt::fuzz::scratch_app_state("http");
  // A short history keeps sensitivity runs quick until an input asks for the
  // demo; one analysis makes the routes that need a result reachable.
  rvlt::SessionSnapshot session = state->snapshot();
  session.history = std::make_shared<const rvlt::TelemetryHistory>(rvlt::generate_demo_history(24));
  session.result = std::make_shared<const rvlt::AnalysisResult>(rvlt::analyze_history(*session.history));
  rvlt::testing::restore_session(*state, std::move(session));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = with_token({reinterpret_cast<const char*>(data), size}, state->token());

  const auto [raw_head, body] = rvlt::split_request(input);
  rvlt::Handler handler = rvlt::make_handler(*state);
  const rvlt::WireAnswer answer = rvlt::answer_request(handler, raw_head, body);
  if (!answer.answered()) return 0;  // nothing the parser could call a start of a request
  const rvlt::Response& response = answer.response;
  const int status = response.status;
  require(answer.head.starts_with("HTTP/1.0 " + std::to_string(status) + " "), "the status line carries the status");
  require(answer.head.ends_with("\r\n\r\n"), "the head ends with its empty line");
  if (status == 431 || status == 400 || status == 501) {
    if (response.content_type.starts_with("text/html")) return 0;  // the framework's own answer
  }
  require(status == 200 || status == 400 || status == 403 || status == 404, "a status the routes give");
  require(status != 403 || response.body == "Forbidden", "a refusal at the gate says only that");
  require(answer.head.find("\r\nCache-Control: no-store\r\n") != std::string::npos, "a route answer has the fixed headers");
  if (status == 200 && response.content_type.starts_with("application/json"))
    (void)rvlt::parse_json(response.body);  // throws, and so fails, on an answer the reader cannot read
  return 0;
}
