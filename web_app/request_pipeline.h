// web_app/request_pipeline.h
//
// One request from its raw bytes to the bytes of its answer: the head is
// parsed and judged (framework answers for what no route may see, the access
// gate, the body rules), the body is read only when the head admits it, and
// the routes of routes.h decide the rest. The transport, the tests and the
// fuzzer all go through answer_request, so they cannot disagree on a request.
//
// Nothing here knows sockets: the transport hands over the head it read and a
// function that reads the body on demand. Safe to call from any number of
// threads on one Handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "web_app/response.h"
#include "web_app/routes.h"
#include "web_app/upload_store.h"

namespace rvlt {

// The largest request head accepted; a longer one is answered 431.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// What goes back on the wire: `head`, then `response.body`. `response` also
// holds the status, content type and extra headers the head was written
// from (a framework answer included). An empty head (status 0): the
// connection closes without an answer, as for a client that sent nothing.
struct WireAnswer {
  std::string head;
  Response response;
  bool answered() const { return !head.empty(); }
};

// Gives exactly `length` body bytes followed by JSON_IN_PLACE_PADDING NUL
// bytes, or null when the client stopped sending first. Called at most once,
// and only for an admitted POST whose Content-Length is valid.
using BodyReader = std::function<std::unique_ptr<char[]>(std::size_t length)>;

// The answer to one request. `raw_head` holds the bytes received up to and
// including the empty line that ends the head; a head without that line was
// cut short by the client (or reached MAX_HEAD_BYTES) and gets the framework's
// 400 (431). Any method but GET and POST gets the framework's 501. Every
// failure from the gate on becomes the route failure answer; only memory
// running out while the head is parsed can still throw.
WireAnswer answer_request(Handler& handler, std::string_view raw_head, const BodyReader& read_body);

// The same, where the upload route takes its body from `stream_body` piece by
// piece as it arrives, never whole in memory. (Without it, as above, the
// upload route gets its body through `read_body` in one piece.)
WireAnswer answer_request(Handler& handler, std::string_view raw_head, const BodyReader& read_body,
                          const BodyStreamer& stream_body);

// The same for a request whose body bytes are all in memory; fewer bytes than
// announced is the body that ended early.
WireAnswer answer_request(Handler& handler, std::string_view raw_head, std::string_view body);

// The head and body of raw request bytes, split after the first empty line;
// without one, everything is head.
std::pair<std::string_view, std::string_view> split_request(std::string_view raw);

// A request head written out from its parts (HTTP/1.0, the token and length
// headers when present), for callers that build requests in code.
std::string request_head_text(const RequestHead& head);

// The HTTP date of an instant: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// The bytes of one answer: status line, Server and Date, the five fixed
// headers in order, the route's extra headers, an empty line and the body.
std::string response_bytes(const Response& response, std::string_view date);

// response_bytes without the body: what precedes it on the wire.
std::string response_head(const Response& response, std::string_view date);

}  // namespace rvlt
