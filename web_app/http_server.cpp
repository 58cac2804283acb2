#include "web_app/http_server.h"

// Asio's fenced blocks use std::atomic_thread_fence, which GCC's
// ThreadSanitizer build warns about; the fences are correct, and this file
// only uses the synchronous, single-threaded parts of Asio per socket.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json.h"
#include "web_app/platform.h"
#include "web_app/routes.h"

namespace rvlt {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view SERVER_NAME = "Ravolith-Local/1.0";
constexpr int ACCEPT_SLICE_MS = 250;
constexpr int LISTEN_BACKLOG = 5;
// After the answer, unread input is drained for a moment before the socket is
// closed: closing with unread bytes makes the kernel reset the connection,
// which can destroy the answer before the client has read it (a refused
// upload is the usual case).
constexpr std::chrono::milliseconds LINGER_TIME{2000};
constexpr std::size_t LINGER_BYTES = std::size_t{1} << 20;

void set_close_on_exec(tcp::socket::native_handle_type fd) {
  // The browser launcher must not inherit the listener or a client socket.
  platform::keep_from_children(fd);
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
      if (ec != net::error::would_block && ec != net::error::try_again) {
        if (record_ != nullptr) keep(buffers, n);
        return n;
      }
      if (!wait(POLLIN, timeout_, ec)) return 0;
    }
  }

  // Keeps a copy of the bytes read from now on (up to `limit`), so that a
  // head the parser refuses can still be looked at.
  void record(std::string* into, std::size_t limit) {
    record_ = into;
    record_limit_ = limit;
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
      const int ready = platform::poll_socket(socket_.native_handle(), events,
                                              static_cast<int>(std::max<long long>(0, left.count())));
      if (ready > 0) {
        ec = {};
        return true;
      }
      if (ready == 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (!platform::poll_interrupted(ec)) return false;
    }
  }

 private:
  template <class MutableBuffers>
  void keep(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && n > 0; ++it) {
      const std::size_t take = std::min({n, it->size(), record_limit_ - std::min(record_limit_, record_->size())});
      record_->append(static_cast<const char*>(it->data()), take);
      n -= std::min(n, it->size());
    }
  }

  tcp::socket& socket_;
  std::chrono::milliseconds timeout_;
  std::string* record_ = nullptr;
  std::size_t record_limit_ = 0;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parser refuses a head whose Content-Length is not a plain number before
// the gate could run. The routes judge that header themselves (the gate
// first; a GET never reads a body), so the head is read here from the raw
// bytes: the request line and the first X-RVLT-Token and Content-Length.
std::optional<RequestHead> head_from_raw(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  raw = raw.substr(0, end + 2);
  std::size_t line_end = raw.find("\r\n");
  const std::string_view request_line = raw.substr(0, line_end);
  const std::size_t first_blank = request_line.find(' ');
  const std::size_t second_blank = request_line.find(' ', first_blank + 1);
  if (first_blank == std::string_view::npos || second_blank == std::string_view::npos) return std::nullopt;
  RequestHead head;
  head.method = std::string(request_line.substr(0, first_blank));
  head.target = std::string(request_line.substr(first_blank + 1, second_blank - first_blank - 1));
  for (std::size_t start = line_end + 2; start < raw.size(); start = line_end + 2) {
    line_end = raw.find("\r\n", start);
    const std::string_view line = raw.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value(trim_blanks(line.substr(colon + 1)));
    if (same_name(name, "X-RVLT-Token") && !head.token_header) head.token_header = value;
    if (same_name(name, "Content-Length") && !head.content_length) head.content_length = value;
  }
  return head;
}

std::string reason_of(int status) {
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string(reason.data(), reason.size());
}

std::string status_line_and_server(int status, std::string_view date) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  head += "Server: ";
  head += SERVER_NAME;
  head += "\r\nDate: ";
  head += date;
  head += "\r\n";
  return head;
}

// The server's own short answer for what never reaches a route: a method it
// does not serve, or a request it cannot parse.
std::string framework_answer(int status, std::string_view explanation, bool with_body) {
  const std::string code = std::to_string(status);
  const std::string body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
      "<body><h1>Error response</h1><p>Error code: " +
      code + "</p><p>" + std::string(explanation) + "</p></body></html>\n";
  std::string out = status_line_and_server(status, http_date(std::chrono::system_clock::now()));
  out += "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  if (with_body) out += body;
  return out;
}

void write_all(TimedStream& stream, const std::string& bytes) {
  error_code ec;
  net::write(stream, net::buffer(bytes), ec);  // a client that left ends only its own request
}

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

// A request body in one buffer of its announced length plus the NUL bytes
// that in-place JSON parsing needs. The buffer is not initialised: its pages
// are touched only as the bytes arrive, so a client that announces more than
// it sends costs address space, not memory.
struct Body {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Reads exactly `length` body bytes, starting with those already buffered
// behind the head. False when the client stops sending first.
bool read_body(TimedStream& stream, boost::beast::flat_buffer& buffer, std::size_t length, Body& body) {
  body.bytes.reset(new char[length + JSON_IN_PLACE_PADDING]);
  std::memset(body.bytes.get() + length, 0, JSON_IN_PLACE_PADDING);
  const auto buffered = buffer.data();
  const std::size_t from_buffer = std::min(length, buffered.size());
  std::memcpy(body.bytes.get(), buffered.data(), from_buffer);
  body.size = from_buffer;
  while (body.size < length) {
    error_code ec;
    const std::size_t n = stream.read_some(net::buffer(body.bytes.get() + body.size, length - body.size), ec);
    body.size += n;
    if (ec) return body.size == length;
  }
  return true;
}

void serve_connection(Handler handler, tcp::socket& socket, ServerOptions options) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  TimedStream stream(socket, options.io_timeout);

  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
  // The routes bound the body, after the gate. (An unset limit would compare
  // below every length in this Beast version, so the largest value stands in.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::string raw_head;
  stream.record(&raw_head, MAX_HEAD_BYTES);
  http::read_header(stream, buffer, parser, ec);
  stream.record(nullptr, 0);

  RequestHead head;
  if (!ec) {
    const auto& request = parser.get();
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    if (auto token = request.find("X-RVLT-Token"); token != request.end()) head.token_header = std::string(token->value());
    if (auto length = request.find(http::field::content_length); length != request.end())
      head.content_length = std::string(length->value());
  } else if (ec == http::error::bad_content_length && head_from_raw(raw_head)) {
    head = *head_from_raw(raw_head);
  } else {
    if (ec == http::error::header_limit) {
      write_all(stream, framework_answer(431, "The request head is too large.", true));
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream) {
      write_all(stream, framework_answer(400, "The request could not be read.", true));
    }
    // A time-out or a client gone before its head was complete gets no answer.
    linger_and_close(socket, stream);
    return;
  }

  if (head.method != "GET" && head.method != "POST") {
    write_all(stream, framework_answer(501, "Unsupported method ('" + head.method + "').", head.method != "HEAD"));
    linger_and_close(socket, stream);
    return;
  }

  Response response;
  if (!handler._authorized(head)) {
    response = _forbidden();  // the body, if any, is never read
  } else if (head.method == "GET") {
    response = handler.do_GET(head);
  } else {
    std::size_t length = 0;
    std::optional<std::string> failure;
    try {
      length = handler._content_length(head);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    Body body;
    if (!failure && length > 0 && !read_body(stream, buffer, length, body))
      failure = "The request body ended before its announced length.";
    if (failure) {
      response = _failure(*failure);
    } else {
      if (!body.bytes) body.bytes.reset(new char[JSON_IN_PLACE_PADDING]());
      response = handler.do_POST_in_place(head, std::move(body.bytes), body.size);
    }
  }

  // Head and body leave in one gather write: a long answer is never copied
  // behind its head.
  const std::string head_bytes = _response_head(response, http_date(std::chrono::system_clock::now()));
  const std::array<net::const_buffer, 2> pieces = {net::buffer(head_bytes), net::buffer(response.body)};
  error_code write_error;
  net::write(stream, pieces, write_error);  // a client that left ends only its own request
  linger_and_close(socket, stream);
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const std::tm utc = platform::utc_time(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string _response_bytes(const Response& response, std::string_view date) {
  std::string out = _response_head(response, date);
  out += response.body;
  return out;
}

std::string _response_head(const Response& response, std::string_view date) {
  std::string out = status_line_and_server(response.status, date);
  out.reserve(out.size() + 512);
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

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
  platform::set_listener_address_use(acceptor);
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
    const int ready = platform::poll_socket(acceptor.native_handle(), POLLIN, ACCEPT_SLICE_MS);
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
