#include "web_app/http_server.h"

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's
// ThreadSanitizer build warns about; the fences are correct, and this file
// only uses the synchronous, single-threaded parts of Asio per socket.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime/huge_pages.h"
#include "core/io/json.h"
#include "web_app/sockets.h"
#include "web_app/cancellation.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

namespace rvlt {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int ACCEPT_SLICE_MS = 250;
constexpr int LISTEN_BACKLOG = 5;
// After the answer, unread input is drained for a moment before the socket is
// closed: closing with unread bytes makes the kernel reset the connection,
// which can destroy the answer before the client has read it (a refused
// upload is the usual case).
constexpr std::chrono::milliseconds LINGER_TIME{2000};
constexpr std::size_t LINGER_BYTES = std::size_t{1} << 20;
// The piece an upload is read in before it goes to its file.
constexpr std::uint64_t UPLOAD_PIECE_BYTES = std::uint64_t{1} << 20;

void set_close_on_exec(tcp::socket::native_handle_type fd) {
  // The browser launcher must not inherit the listener or a client socket.
  sockets::keep_from_children(fd);
}

// A socket in non-blocking mode read and written through poll(), so every
// wait is bounded by the time-out: a client that announces more bytes than it
// sends, or stops reading its answer, frees its thread after the time-out.
class TimedStream {
 public:
  TimedStream(tcp::socket& socket, std::chrono::milliseconds timeout) : socket_(socket), timeout_(timeout) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!wait(POLLIN, timeout_, ec)) return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    for (;;) {
      // Asio sends with MSG_NOSIGNAL: a client that left gives an error here, not SIGPIPE.
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!wait(POLLOUT, timeout_, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool wait(short events, std::chrono::milliseconds timeout, error_code& ec) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready = sockets::poll_socket(socket_.native_handle(), events,
                                              static_cast<int>(std::max<long long>(0, left.count())));
      if (ready > 0) {
        ec = {};
        return true;
      }
      if (ready == 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (!sockets::poll_interrupted(ec)) return false;
    }
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds timeout_;
};

void linger_and_close(tcp::socket& socket, TimedStream& stream) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink{};
  std::size_t drained = 0;
  const auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  while (!ec && drained < LINGER_BYTES) {
    const std::size_t n = socket.read_some(net::buffer(sink), ec);
    drained += n;
    if (ec == net::error::would_block || ec == net::error::try_again) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !stream.wait(POLLIN, left, ec)) break;
    }
  }
  socket.close(ec);
}

// Reads the request head: the bytes up to and including the empty line that
// ends it, or as many as MAX_HEAD_BYTES allows. `rest` keeps what arrived
// behind the head (the start of the body). False when the client sent nothing
// complete: it timed out, went away, or closed before a single byte.
bool read_head(TimedStream& stream, std::string& received, std::size_t& head_size) {
  std::array<char, 16384> chunk{};
  for (;;) {
    error_code ec;
    const std::size_t n = stream.read_some(net::buffer(chunk), ec);
    const std::size_t searched = received.size() < 3 ? 0 : received.size() - 3;
    received.append(chunk.data(), n);
    if (const std::size_t end = received.find("\r\n\r\n", searched); end != std::string::npos) {
      head_size = end + 4;
      return true;
    }
    if (received.size() >= MAX_HEAD_BYTES || (ec == net::error::eof && !received.empty())) {
      head_size = received.size();  // the pipeline judges a head without its end
      return true;
    }
    if (ec) return false;
  }
}

void serve_connection(Handler handler, tcp::socket& socket, ServerOptions options) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  TimedStream stream(socket, options.io_timeout);

  std::string received;
  std::size_t head_size = 0;
  if (!read_head(stream, received, head_size)) {
    // A time-out or a client gone before its head was complete gets no answer.
    linger_and_close(socket, stream);
    return;
  }
  const std::string_view behind_head = std::string_view(received).substr(head_size);

  // The body goes into one buffer of its announced length plus the NUL bytes
  // that in-place JSON parsing needs. The buffer is not initialised: its
  // pages are touched only as the bytes arrive, so a client that announces
  // more than it sends costs address space, not memory.
  const auto read_body = [&](std::size_t length) -> std::unique_ptr<char[]> {
    std::unique_ptr<char[]> bytes(new char[length + JSON_IN_PLACE_PADDING]);
    // A long history's body fills tens of thousands of small pages, each a
    // fault of its own as the bytes arrive; in large pages a touch still maps
    // only as much as it reaches.
    advise_huge_pages(bytes.get(), length + JSON_IN_PLACE_PADDING);
    std::memset(bytes.get() + length, 0, JSON_IN_PLACE_PADDING);
    std::size_t size = std::min(length, behind_head.size());
    std::memcpy(bytes.get(), behind_head.data(), size);
    while (size < length) {
      error_code read_error;
      size += stream.read_some(net::buffer(bytes.get() + size, length - size), read_error);
      if (read_error && size < length) return nullptr;
    }
    return bytes;
  };
  // An upload goes on to its file piece by piece as it arrives: however long
  // the file, only one piece is ever in memory.
  const auto stream_body = [&](std::uint64_t length, const ByteSink& sink) {
    const std::string_view first = behind_head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, behind_head.size())));
    sink(first);
    std::uint64_t size = first.size();
    std::string piece(std::min<std::uint64_t>(UPLOAD_PIECE_BYTES, length - size), '\0');
    while (size < length) {
      error_code read_error;
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - size));
      const std::size_t n = stream.read_some(net::buffer(piece.data(), wanted), read_error);
      size += n;
      sink(std::string_view(piece.data(), n));
      if (read_error && size < length) return false;
    }
    return true;
  };
  // A client that closed its end while its request is handled has gone (the
  // page's Cancel): the socket reads as ended. Bytes beyond the request are
  // no sign of leaving.
  const AbandonTest abandoned([&socket] {
    if (sockets::poll_socket(socket.native_handle(), POLLIN, 0) <= 0) return false;
    char byte = 0;
    error_code peek_error;
    const std::size_t n = socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
    return n == 0 && (peek_error == net::error::eof || peek_error == net::error::connection_reset);
  });
  try {
    const WireAnswer answer =
        answer_request(handler, std::string_view(received).substr(0, head_size), read_body, stream_body);
    if (answer.answered()) {
      // Head and body leave in one gather write: a long answer is never
      // copied behind its head.
      const std::array<net::const_buffer, 2> pieces = {net::buffer(answer.head), net::buffer(answer.response.body)};
      error_code write_error;
      net::write(stream, pieces, write_error);  // a client that left ends only its own request
    }
  } catch (...) {
    // Only memory running out while the head itself is judged gets here: the
    // connection closes unanswered, and the process serves on.
  }
  linger_and_close(socket, stream);
}

}  // namespace

struct HttpServer::Impl {
  Impl(AppState& state, ServerOptions options)
      : io(std::make_shared<net::io_context>()), acceptor(*io), handler(state), options(options) {}

  // Shared with the request threads, whose sockets belong to it and may
  // outlive the server object.
  std::shared_ptr<net::io_context> io;
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  std::mutex close_lock;
};

HttpServer::HttpServer(AppState& state, std::uint16_t port, ServerOptions options)
    : impl_(std::make_shared<Impl>(state, options)) {
  tcp::acceptor& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol());
  set_close_on_exec(acceptor.native_handle());
  sockets::set_listener_address_use(acceptor);
  acceptor.bind(endpoint);
  acceptor.listen(LISTEN_BACKLOG);
  acceptor.non_blocking(true);
}

HttpServer::~HttpServer() { close(); }

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::close() {
  std::lock_guard hold(impl_->close_lock);
  error_code ec;
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
}

void HttpServer::serve(const std::atomic<bool>& stop) {
  tcp::acceptor& acceptor = impl_->acceptor;
  while (!stop.load() && acceptor.is_open()) {
    const int ready = sockets::poll_socket(acceptor.native_handle(), POLLIN, ACCEPT_SLICE_MS);
    if (ready <= 0) continue;  // a slice without a client, or a signal: look at `stop` again

    tcp::socket socket(*impl_->io);
    error_code ec;
    acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors and the like: pause briefly instead of spinning on
      // a listener that stays readable.
      if (ec != net::error::would_block && ec != net::error::try_again)
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_SLICE_MS / 5));
      continue;
    }
    set_close_on_exec(socket.native_handle());
    // The socket is destroyed before the io_context it belongs to, which the
    // thread keeps alive even when the server object is gone.
    struct Connection {
      std::shared_ptr<net::io_context> io;
      tcp::socket socket;
    };
    auto connection = std::make_unique<Connection>(Connection{impl_->io, std::move(socket)});
    try {
      std::thread([handler = impl_->handler, options = impl_->options, connection = std::move(connection)] {
        serve_connection(handler, connection->socket, options);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the connection closes with the failed thread's
      // closure, and the server goes on with the next client.
    }
  }
}

}  // namespace rvlt
