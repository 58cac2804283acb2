// tests/support/harness.h
//
// The one harness of the tests that talk to the real program: temporary
// directories and files, environment overrides, the program started in
// directories of its own (start_process is the only place that starts a
// process), and a minimal HTTP/1.0 client over a loopback socket.
//
// A fault is applied from outside the program, the way it happens on a user's
// machine: a limit on the process, a file put in its way, a client that
// misbehaves. Header-only; nothing here knows the program's own code.
#pragma once

#include "tests/common/loopback_socket.h"  // before child_process.h: Winsock before windows.h
#include "tests/common/child_process.h"
#include "tests/common/environment.h"
#include "tests/common/line_end.h"
#include "tests/common/temp_dir.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <random>
#include <vector>

namespace rvlt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- files -------------------------------------------------------------------

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names of the entries of a directory (the temporary directory of the program).
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    old_ = environment_value(name);
    set_environment(name, fs::path(value));
  }
  ~ScopedEnv() { set_environment(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<fs::path> old_;
};

// A telemetry CSV of `rows` hourly rows with a few channels; enough for an
// analysis, small enough to stay below any file limit a test sets.
inline std::string small_csv(int rows, bool with_gvf = false) {
  std::string text = with_gvf ? "timestamp,motor_current_a,motor_temp_c,vibration_g,gas_volume_fraction_pct\n"
                              : "timestamp,motor_current_a,motor_temp_c,vibration_g\n";
  for (int i = 0; i < rows; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "2026-01-%02dT%02d:00:00Z,%.1f,%.1f,%.3f%s\n", 1 + i / 24, i % 24, 80.0 + i % 7,
                  100.0 + i % 5, 0.1 + 0.01 * (i % 3), with_gvf ? ",12.5" : "");
    text += line;
  }
  return text;
}

// ---- HTTP over a loopback socket ---------------------------------------------

// A connected loopback socket, closed on destruction.
class Socket {
 public:
  // `wait_for_accept` false: the connect is not waited for, so a flood can
  // outrun the server's accept queue without blocking the test.
  explicit Socket(std::uint16_t port, bool wait_for_accept = true) {
#if defined(_WIN32)
    (void)wait_for_accept;
    fd_ = connect_loopback(port);
#else
    if (wait_for_accept) {
      fd_ = connect_loopback(port);
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
#endif
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Holds what is sent until the socket closes (on Linux), so that a request
  // and the client's leaving reach the server together, however late this
  // thread runs between the two.
  void hold_sends_until_close() {
#if !defined(_WIN32)
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = send_some(fd_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `limit` bytes, until the server closes or `timeout` passes.
  std::string read_to_end(std::chrono::milliseconds timeout = 120s, std::size_t limit = SIZE_MAX) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (data.size() < limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (poll_one(fd_, POLLIN, static_cast<int>(left.count())) <= 0) break;
      const long n = receive_some(fd_, chunk, std::min(sizeof chunk, limit - data.size()));
      if (n <= 0) {
        closed_by_peer_ = true;
        break;
      }
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
  }

  bool closed_by_peer() const { return closed_by_peer_; }

  // Leaves without the orderly close: the kernel resets the connection.
  void abort() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
    close();
  }

  void close() {
    if (fd_ != NO_SOCKET) close_socket(fd_);
    fd_ = NO_SOCKET;
  }

  socket_handle fd() const { return fd_; }

 private:
  socket_handle fd_ = NO_SOCKET;
  bool closed_by_peer_ = false;
};

struct HttpAnswer {
  std::string status_line;
  int status = 0;  // 0: no status line arrived (the connection was closed without an answer)
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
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
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return answer;
  std::string_view head(raw.data(), head_end);
  answer.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  answer.status_line = std::string(head.substr(0, line_end));
  if (answer.status_line.size() >= 12) answer.status = std::atoi(answer.status_line.substr(9, 3).c_str());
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

// One request on a connection of its own; the whole answer.
inline HttpAnswer http_exchange(std::uint16_t port, std::string_view raw_request,
                                std::chrono::milliseconds timeout = 300s) {
  Socket socket(port);
  socket.send_all(raw_request);
  return parse_answer(socket.read_to_end(timeout));
}

// A request as the page sends it: the token header when given, a JSON body
// with its length when given.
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

// ---- the program ---------------------------------------------------------------

// Limits applied to the program from outside, as on a user's machine
// (none on Windows, whose tests need none).
struct Limits {
#if !defined(_WIN32)
  std::optional<rlim_t> file_size_bytes;  // RLIMIT_FSIZE: writes beyond it fail with EFBIG
  std::optional<rlim_t> open_files;       // RLIMIT_NOFILE
#endif
};

// How the program is started: its arguments, its asset library's directory,
// and optionally its temporary directory, working directory and limits.
struct ProgramSetup {
  std::vector<std::string> arguments;
  fs::path data_dir;
  std::optional<fs::path> tmp_dir;
  std::optional<fs::path> work_dir;
  Limits limits;
};

// The program started in the test's own environment with RVLT_ESP_DATA_DIR
// (and the temporary directory when given) set to the setup's directories.
inline std::unique_ptr<ChildProcess> start_process(const std::string& binary, const ProgramSetup& setup) {
  std::vector<std::string> environment = {"RVLT_ESP_DATA_DIR=" + setup.data_dir.string()};
  if (setup.tmp_dir) environment.push_back(std::string(TEMPORARY_DIRECTORY_VARIABLE) + "=" + setup.tmp_dir->string());
  ChildOptions options;
  if (setup.work_dir) options.work_dir = setup.work_dir->string();
#if !defined(_WIN32)
  options.file_size_bytes = setup.limits.file_size_bytes;
  options.open_files = setup.limits.open_files;
#endif
  return std::make_unique<ChildProcess>(binary, setup.arguments, environment, std::vector<std::string>{"LOCALAPPDATA"},
                                        options);
}

// The real program as a child process whose output the test reads.
class Program {
 public:
  explicit Program(const ProgramSetup& setup) : child_(start_process(RVLT_BINARY, setup)) {}
  Program(const std::vector<std::string>& arguments, const fs::path& data_dir)
      : Program(ProgramSetup{arguments, data_dir, std::nullopt, std::nullopt, {}}) {}
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of standard output, without its line end; what there is
  // when the program ends or is silent for `timeout`.
  std::string read_line(std::chrono::milliseconds timeout = 120s) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      char c;
      if (left.count() <= 0 || child_->read(ChildProcess::out, &c, 1, left) != 1) return line;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the line end of Windows
        return line;
      }
      line.push_back(c);
    }
  }

  // Both outputs to their end, read side by side so that neither pipe fills
  // while the other is waited on.
  std::pair<std::string, std::string> rest_of_output() { return child_->read_both(); }
  std::string rest_of_stdout() { return child_->read_all(ChildProcess::out); }
  std::string rest_of_stderr() { return child_->read_all(ChildProcess::err); }

#if defined(_WIN32)
  // Windows has no signals to send to another console program: it is ended.
  void signal(int) { child_->kill(); }
#else
  void signal(int number) { child_->signal(number); }
#endif

  // The exit status, or 128 + the signal number; waits without a limit.
  int wait() { return child_->wait(); }

  // The exit status once the process ended by itself within `timeout`
  // (nullopt: still running, or killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child_->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return child_->exit_code();
  }

  bool running() { return child_->running(); }

  // Asks the program to end, and ends it when it does not within 10 s.
  void stop() {
    if (!child_->running()) return;
#if !defined(_WIN32)
    child_->signal(SIGTERM);
    if (wait_exit(10s)) return;
#endif
    child_->kill();
    child_->wait();
  }

#if !defined(_WIN32)
  pid_t pid() const { return child_->pid(); }

  // A value of /proc/<pid>/status, such as VmRSS (kB) or Threads.
  long status_value(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }
#endif

 private:
  std::unique_ptr<ChildProcess> child_;
};

struct Finished {
  int status;
  std::string out;
  std::string err;
};

inline Finished run_to_end(const ProgramSetup& setup) {
  Program program(setup);
  Finished finished;
  std::tie(finished.out, finished.err) = program.rest_of_output();
  finished.status = program.wait();
  return finished;
}

inline Finished run_to_end(const std::vector<std::string>& arguments, const fs::path& data_dir) {
  return run_to_end(ProgramSetup{arguments, data_dir, std::nullopt, std::nullopt, {}});
}

// The program serving on a port of the system's choice (--no-browser), its
// address read from the first line of its output. started() tells whether
// that line came.
class Server {
 public:
  explicit Server(ProgramSetup setup) {
    std::vector<std::string> arguments = {"--no-browser", "--port", "0"};
    arguments.insert(arguments.end(), setup.arguments.begin(), setup.arguments.end());
    setup.arguments = std::move(arguments);
    program_.emplace(setup);
    address_ = program_->read_line();
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t slash = address_.find('/', prefix.size());
    const std::size_t mark = address_.find("/?session=");
    if (address_.rfind(prefix, 0) != 0 || slash == std::string::npos || mark == std::string::npos) return;
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(prefix.size(), slash - prefix.size())));
    token_ = address_.substr(mark + 10);
  }
  explicit Server(const fs::path& data_dir, std::vector<std::string> extra = {})
      : Server(ProgramSetup{std::move(extra), data_dir, std::nullopt, std::nullopt, {}}) {}
  Server(const fs::path& data_dir, const fs::path& tmp_dir, Limits limits = {})
      : Server(ProgramSetup{{}, data_dir, tmp_dir, std::nullopt, limits}) {}

  bool started() const { return port_ > 0; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // The first line of output: the address, or what came instead (nothing).
  const std::string& address() const { return address_; }
  Program& program() { return *program_; }

  bool alive() { return program_->running(); }
  void stop() { program_->stop(); }
#if !defined(_WIN32)
  pid_t pid() const { return program_->pid(); }
  long status_value(const std::string& field) const { return program_->status_value(field); }
#endif
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) { return program_->wait_exit(timeout); }

  HttpAnswer request(const std::string& raw, std::chrono::milliseconds timeout = 300s) const {
    return http_exchange(port_, raw, timeout);
  }
  HttpAnswer get(std::string_view target) const { return testing::get(port_, target, token_); }
  HttpAnswer post(std::string_view target, const std::string& body) const {
    return testing::post(port_, target, token_, body);
  }
  std::string post_text(std::string_view target, const std::string& body) const {
    return request_text("POST", target, token_, body);
  }
  HttpAnswer page() const { return testing::get(port_, "/?session=" + token_); }

 private:
  std::optional<Program> program_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace rvlt::testing
