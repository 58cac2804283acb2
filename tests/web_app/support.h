// Test helpers of the web application: temporary directories, environment
// overrides, a minimal HTTP/1.0 client over a real socket, and a runner for
// the real program binary.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/common/loopback_socket.h"  // before child_process.h: Winsock before windows.h
#include "tests/common/child_process.h"
#include "tests/common/environment.h"
#include "tests/common/line_end.h"

namespace rvlt::testing {

namespace fs = std::filesystem;

// Runs the built program as a child process and talks to it over loopback. A Server starts a
// Program on port 0, reads the address line it prints, and takes the port and the session token
// from that line. Its get, post and page then use the free functions below: each exchange opens a
// new Socket, sends one request text, reads until the server closes, and parses the bytes into an
// HttpAnswer. TempDir and ScopedEnv keep a test's files and environment changes within the
// lifetime of an object.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    // Two random numbers in the name keep tests that run at the same time out of each other's
    // directory.
    path_ = fs::temp_directory_path() / ("rvlt-web-" + std::to_string(seed()) + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing, which inside a
    // destructor would end the test process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  // Keeps the pointer and not the text, so the name must outlive the object; a string literal
  // does. The old value has to be read before the new one is set.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    old_ = environment_value(name);
    set_environment(name, fs::path(value));
  }
  // Puts back what the constructor found. Overrides of the same variable must therefore end in
  // reverse order, as locals and members do.
  ~ScopedEnv() { set_environment(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<fs::path> old_;
};

// A connected loopback socket, closed on destruction.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Socket() {
    if (fd_ != NO_SOCKET) close_socket(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One call may take just part of the bytes: if 4 of 10 go out, the view shrinks to the other 6
  // and the loop goes on. False means the connection failed with bytes still unsent.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = send_some(fd_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes, or what came before `timeout` ran out.
  std::string read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::string out;
    // The deadline is set once for the whole answer, so a server that sends a little at a time
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
      // The cast drops fractions, so less than one millisecond left counts as none and ends the
      // read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (poll_one(fd_, POLLIN, static_cast<int>(left.count())) <= 0) break;
      const long n = receive_some(fd_, chunk, sizeof chunk);
      // A close by the server and a receive error end the read alike; the caller gets the bytes so
      // far and no sign of which it was.
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  socket_handle fd() const { return fd_; }

 private:
  socket_handle fd_ = NO_SOCKET;
};

struct HttpAnswer {
  std::string status_line;
  // Stays 0 when no complete head arrived or the status line is too short to hold a code.
  int status = 0;
  // A list and not a map, so the order, the spelling and repeated names stay visible to a test.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case, and the first of several equal names wins. The sizes are compared first because
  // std::equal reads as many characters of the name as the key has.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value;
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) names.push_back(key);
    return names;
  }
};

inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  // Without the blank line the answer is returned empty, with status 0, even if some bytes did
  // arrive.
  if (head_end == std::string::npos) return answer;
  std::string_view head(raw.data(), head_end);
  answer.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  answer.status_line = std::string(head.substr(0, line_end));
  // In "HTTP/1.0 200 OK" the code sits at offset 9 and is 3 long, so a line needs at least 12
  // characters to hold it.
  if (answer.status_line.size() >= 12) answer.status = std::atoi(answer.status_line.substr(9, 3).c_str());
  // The head was cut before the blank line, so its last header has no line end. There find gives
  // npos, substr takes the rest, and the loop stops after that header. With no headers, the first
  // find already gives npos and the loop is skipped.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return answer;
}

// The result of sending is not looked at: what the server answered is parsed either way, and no
// answer shows as status 0. The answer ends when the server closes or after the default 60
// seconds.
inline HttpAnswer http_exchange(std::uint16_t port, std::string_view raw_request) {
  Socket socket(port);
  socket.send_all(raw_request);
  return parse_answer(socket.read_to_end());
}

// An empty token leaves the header out, which lets a test ask without one. No body and an empty
// body differ: the latter still sends Content-Length: 0.
inline std::string request_text(std::string_view method, std::string_view target, const std::string& token,
                                std::optional<std::string> body = std::nullopt) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) text += "X-RVLT-Token: " + token + "\r\n";
  if (body) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

inline HttpAnswer get(std::uint16_t port, std::string_view target, const std::string& token = {}) {
  return http_exchange(port, request_text("GET", target, token));
}

inline HttpAnswer post(std::uint16_t port, std::string_view target, const std::string& token, const std::string& body) {
  return http_exchange(port, request_text("POST", target, token, body));
}

// The real program, started with its own data directory.
class Program {
 public:
  Program(const std::vector<std::string>& arguments, const fs::path& data_dir)
      : child_(RVLT_BINARY, arguments, {"RVLT_ESP_DATA_DIR=" + data_dir.string()}) {}

  // The first line of standard output, without its line end; empty when the
  // program ends or is silent for `timeout`.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      char c;
      // Reads one byte at a time so that nothing after the newline is taken; it stays there for
      // rest_of_stdout. At the end of output or the deadline, the characters read so far are
      // returned.
      if (left.count() <= 0 || child_.read(ChildProcess::out, &c, 1, left) != 1) return line;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the line end of Windows
        return line;
      }
      line.push_back(c);
    }
  }

  std::string rest_of_stdout() { return child_.read_all(ChildProcess::out); }
  std::string rest_of_stderr() { return child_.read_all(ChildProcess::err); }

#if defined(_WIN32)
  // Windows has no signals to send to another console program: it is ended.
  void signal(int number) { child_.kill(), (void)number; }
#else
  void signal(int number) { child_.signal(number); }
  pid_t pid() const { return child_.pid(); }
#endif

  // The exit status, or 128 + the signal number.
  int wait() { return child_.wait(); }
  bool running() { return child_.running(); }

 private:
  ChildProcess child_;
};

struct Finished {
  // As Program::wait gives it: the exit status, or 128 plus the signal number.
  int status;
  std::string out;
  std::string err;
};

// For runs that end by themselves. The output is read before the wait, since a child with more to
// write than a pipe holds cannot end until someone reads it.
inline Finished run_to_end(const std::vector<std::string>& arguments, const fs::path& data_dir) {
  Program program(arguments, data_dir);
  Finished finished;
  finished.out = program.rest_of_stdout();
  finished.err = program.rest_of_stderr();
  finished.status = program.wait();
  return finished;
}

// A running server: the program with --no-browser on a port of the system's
// choice, its address read from the first line of its output.
class Server {
 public:
  explicit Server(const fs::path& data_dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--no-browser", "--port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    program_.emplace(arguments, data_dir);
    address_ = program_->read_line();
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t slash = address_.find('/', prefix.size());
    const std::size_t mark = address_.find("?session=");
    // Must come before the cuts below, which rely on these positions. A program that ended or
    // stayed silent also lands here, with whatever it printed in the message.
    if (address_.rfind(prefix, 0) != 0 || slash == std::string::npos || mark == std::string::npos)
      throw std::runtime_error("unexpected address line: " + address_);
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(prefix.size(), slash - prefix.size())));
    token_ = address_.substr(mark + 9);
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& address() const { return address_; }
  Program& program() { return *program_; }

  // The testing:: qualifier is needed because the member of the same name hides the free function.
  HttpAnswer get(std::string_view target) const { return testing::get(port_, target, token_); }
  HttpAnswer post(std::string_view target, const std::string& body) const {
    return testing::post(port_, target, token_, body);
  }
  // Opens the page as a browser would: the token goes in the query and no token header is sent.
  HttpAnswer page() const { return testing::get(port_, "/?session=" + token_); }

 private:
  std::optional<Program> program_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace rvlt::testing
