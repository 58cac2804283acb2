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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace rvlt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- files -------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "rvlt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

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
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait_for_accept ? 0 : SOCK_NONBLOCK), 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        (wait_for_accept || errno != EINPROGRESS)) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, limit - data.size()), 0);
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
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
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

struct Limits {
  std::optional<rlim_t> file_size_bytes;  // RLIMIT_FSIZE: writes beyond it fail with EFBIG
  std::optional<rlim_t> open_files;       // RLIMIT_NOFILE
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

struct StartedProcess {
  pid_t pid = -1;
  int out = -1;  // the read ends of its standard output and error
  int err = -1;
};

// The only place a process is started. The environment is the test's own with
// RVLT_ESP_DATA_DIR (and TMPDIR when given) set to the setup's directories.
inline StartedProcess start_process(const std::string& binary, const ProgramSetup& setup) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("RVLT_ESP_DATA_DIR=") || (setup.tmp_dir && entry.starts_with("TMPDIR=")) ||
        entry.starts_with("LOCALAPPDATA="))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("RVLT_ESP_DATA_DIR=" + setup.data_dir.string());
  if (setup.tmp_dir) env_text.push_back("TMPDIR=" + setup.tmp_dir->string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = {binary};
  arg_text.insert(arg_text.end(), setup.arguments.begin(), setup.arguments.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string work_dir = setup.work_dir ? setup.work_dir->string() : std::string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) ::_exit(127);
    if (setup.limits.file_size_bytes) {
      // A write past the limit must fail with EFBIG, as on a full disk,
      // rather than end the process.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*setup.limits.file_size_bytes, *setup.limits.file_size_bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (setup.limits.open_files) {
      rlimit limit{*setup.limits.open_files, *setup.limits.open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

// The real program as a child process whose output the test reads.
class Program {
 public:
  explicit Program(const ProgramSetup& setup) : process_(start_process(RVLT_BINARY, setup)) {}
  Program(const std::vector<std::string>& arguments, const fs::path& data_dir)
      : Program(ProgramSetup{arguments, data_dir, std::nullopt, std::nullopt, {}}) {}
  ~Program() {
    stop();
    ::close(process_.out);
    ::close(process_.err);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of standard output, without its line end; what there is
  // when the program ends or is silent for `timeout`.
  std::string read_line(std::chrono::milliseconds timeout = 120s) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{process_.out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(process_.out, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // Both outputs to their end, read side by side so that neither pipe fills
  // while the other is waited on.
  std::pair<std::string, std::string> rest_of_output() {
    std::string texts[2];
    pollfd entries[2] = {{process_.out, POLLIN, 0}, {process_.err, POLLIN, 0}};
    int open = 2;
    char chunk[4096];
    while (open > 0 && ::poll(entries, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (entries[i].fd < 0 || entries[i].revents == 0) continue;
        const ssize_t n = ::read(entries[i].fd, chunk, sizeof chunk);
        if (n > 0) {
          texts[i].append(chunk, static_cast<std::size_t>(n));
        } else {
          entries[i].fd = -1;
          --open;
        }
      }
    }
    return {texts[0], texts[1]};
  }
  std::string rest_of_stdout() { return read_rest(process_.out); }
  std::string rest_of_stderr() { return read_rest(process_.err); }

  void signal(int number) { ::kill(process_.pid, number); }

  // The exit status, or 128 + the signal number; waits without a limit.
  int wait() {
    if (!finished_) reap(0);
    return WIFEXITED(raw_status_) ? WEXITSTATUS(raw_status_) : 128 + WTERMSIG(raw_status_);
  }

  // The exit status once the process ended by itself within `timeout`
  // (nullopt: still running, or killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(WNOHANG) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!finished_ || !WIFEXITED(raw_status_)) return std::nullopt;
    return WEXITSTATUS(raw_status_);
  }

  bool running() { return !reap(WNOHANG); }

  // Asks the program to end, and ends it when it does not within 10 s.
  void stop() {
    if (finished_) return;
    signal(SIGTERM);
    if (!wait_exit(10s) && !finished_) {
      signal(SIGKILL);
      reap(0);
    }
  }

  pid_t pid() const { return process_.pid; }

  // A value of /proc/<pid>/status, such as VmRSS (kB) or Threads.
  long status_value(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(process_.pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }

 private:
  static std::string read_rest(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

  bool reap(int options) {
    if (!finished_ && ::waitpid(process_.pid, &raw_status_, options) == process_.pid) finished_ = true;
    return finished_;
  }

  StartedProcess process_;
  bool finished_ = false;
  int raw_status_ = 0;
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
  pid_t pid() const { return program_->pid(); }
  long status_value(const std::string& field) const { return program_->status_value(field); }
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
