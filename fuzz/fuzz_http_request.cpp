// Raw request bytes through the server's request handling: the same Beast
// head parser and limits as the transport, then the handler's gate, body
// rules and routes. The socket itself is left to the integration tests.
//
// The session token is random per process, so the text @TOKEN@ anywhere in
// the input stands for it; otherwise the fuzzer would never get past the gate.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/demo.h"
#include "core/json.h"
#include "core/pipeline.h"
#include "fuzz/fuzz_common.h"
#include "web_app/http_server.h"
#include "web_app/routes.h"

// Fontconfig keeps its font caches for the life of the process; the export
// route draws text, and the leak checker would report those caches.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

using rvlt::fuzz::require;
namespace http = boost::beast::http;

namespace {

std::filesystem::path scratch;
rvlt::AppState* state = nullptr;

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}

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
  // The library and every temporary file go to a directory of our own.
  char pattern[] = "/tmp/rvlt-fuzz-http-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  scratch = pattern;
  std::filesystem::create_directory(scratch / "tmp");
  setenv("RVLT_ESP_DATA_DIR", (scratch / "data").c_str(), 1);
  setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
  std::atexit(remove_scratch);
  state = new rvlt::AppState();
  // A short history keeps sensitivity runs quick until an input asks for the
  // demo; one analysis makes the routes that need a result reachable.
  state->history = rvlt::generate_demo_history(24);
  state->result = rvlt::analyze_history(state->history);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = with_token({reinterpret_cast<const char*>(data), size}, state->token);

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(rvlt::MAX_HEAD_BYTES));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(input), ec);
  if (ec || !parser.is_header_done()) return 0;  // the transport answers these itself

  const auto& request = parser.get();
  const http::verb verb = request.method();
  if (verb != http::verb::get && verb != http::verb::post) return 0;  // 501 from the transport

  rvlt::RequestHead head;
  head.method = verb == http::verb::get ? "GET" : "POST";
  head.target = std::string(request.target());
  if (auto token = request.find("X-RVLT-Token"); token != request.end()) head.token_header = std::string(token->value());
  if (auto length = request.find(http::field::content_length); length != request.end())
    head.content_length = std::string(length->value());

  const std::string_view body = std::string_view(input).substr(used);
  rvlt::Handler handler = rvlt::make_handler(*state);
  const rvlt::Response response = handler.handle(head, body);
  const int status = response.status;
  require(status == 200 || status == 400 || status == 403 || status == 404, "a status the routes give");
  require(handler._authorized(head) == (status != 403), "exactly the requests without the token are refused");
  if (status == 200 && response.content_type.starts_with("application/json"))
    (void)rvlt::parse_json(response.body);  // throws, and so fails, on an answer the reader cannot read
  const std::string bytes = rvlt::_response_bytes(response, "Thu, 01 Jan 2026 00:00:00 GMT");
  require(bytes.size() > response.body.size(), "the answer carries its head");
  return 0;
}
