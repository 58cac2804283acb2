// web_app/http_server.h
//
// The transport of the local server: an HTTP/1.0 listener on 127.0.0.1 that
// reads each request off its socket, lets request_pipeline.h decide the
// answer, and writes it back. One request per connection, each on a detached
// thread of its own; nothing is logged.
//
// Reading is bounded so that no client can hold a thread for ever: the head
// is at most MAX_HEAD_BYTES (request_pipeline.h), the body at most
// MAX_BODY_BYTES (routes.h), except an upload's, which goes to its file piece
// by piece up to the upload limit (upload_store.h), and a connection that
// sends or accepts nothing for `io_timeout` is given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web_app/app_state.h"
#include "web_app/request_pipeline.h"
#include "web_app/response.h"

namespace rvlt {

struct ServerOptions {
  // Inactivity allowed while a request is read or its answer written.
  std::chrono::milliseconds io_timeout{30000};
};

class HttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: the system chooses) with address reuse and a
  // queue of 5, and listens at once. Throws a std::runtime_error (Boost's
  // system_error) when the port cannot be bound.
  HttpServer(AppState& state, std::uint16_t port, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  std::uint16_t port() const;

  // Accepts connections until `stop` becomes true, looking at it at least
  // every 0.25 s. Request threads are not waited for.
  void serve(const std::atomic<bool>& stop);

  // Closes the listening socket; also done by the destructor.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rvlt
