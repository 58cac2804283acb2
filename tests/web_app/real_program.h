// tests/web_app/real_program.h
//
// Drives the real program for the fault, load and resource tests: starts the
// built binary in temporary data and TMPDIR directories, reads its address
// line, and speaks HTTP/1.0 to it over plain sockets. A fault is applied from
// outside the program, the way it happens on a user's machine: a limit on the
// process, a file put in its way, a client that misbehaves.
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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace rvlt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "rvlt-real-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names of the entries of a directory (the temporary directory of the program).
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

struct Reply {
  int status = 0;  // 0: no status line arrived (the connection was closed without an answer)
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : it->second;
  }
};

inline Reply parse_reply(const std::string& raw) {
  Reply reply;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// One client connection to 127.0.0.1.
class Connection {
 public:
  // `wait_for_accept` false: the connect is not waited for, so a flood can
  // outrun the server's accept queue without blocking the test.
  explicit Connection(int port, bool wait_for_accept = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait_for_accept ? 0 : SOCK_NONBLOCK), 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        (wait_for_accept || errno != EINPROGRESS)) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Up to `limit` bytes, until the server closes or `timeout` passes.
  std::string receive(std::chrono::milliseconds timeout = 120s, std::size_t limit = SIZE_MAX) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (data.size() < limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - data.size()), 0);
      if (n <= 0) {
        closed_by_peer_ = true;
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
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

 private:
  int fd_ = -1;
  bool closed_by_peer_ = false;
};

struct Limits {
  std::optional<rlim_t> file_size_bytes;  // RLIMIT_FSIZE: writes beyond it fail with EFBIG
  std::optional<rlim_t> open_files;       // RLIMIT_NOFILE
};

// The program serving on a free port, in directories of its own.
class RealProgram {
 public:
  // Starts the binary with RVLT_ESP_DATA_DIR=`data_dir` and TMPDIR=`tmp_dir`.
  // Call started() to learn whether it printed its address.
  RealProgram(const fs::path& data_dir, const fs::path& tmp_dir, Limits limits = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("RVLT_ESP_DATA_DIR=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 ||
          entry.rfind("LOCALAPPDATA=", 0) == 0)
        continue;
      env_text.push_back(entry);
    }
    env_text.push_back("RVLT_ESP_DATA_DIR=" + data_dir.string());
    env_text.push_back("TMPDIR=" + tmp_dir.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = RVLT_BINARY;
    std::vector<std::string> arg_text = {binary, "--no-browser", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      if (limits.file_size_bytes) {
        // A write past the limit must fail with EFBIG, as on a full disk,
        // rather than end the process.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{*limits.file_size_bytes, *limits.file_size_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (limits.open_files) {
        rlimit limit{*limits.open_files, *limits.open_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    read_address_line();
  }

  ~RealProgram() { stop(); }
  RealProgram(const RealProgram&) = delete;
  RealProgram& operator=(const RealProgram&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::string& stdout_text() const { return stdout_text_; }

  // Exit status once the process ended by itself (nullopt: still running
  // after `timeout`, or killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reap(WNOHANG)) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!exited_) return std::nullopt;
    return WIFEXITED(status_) ? std::optional<int>(WEXITSTATUS(status_)) : std::nullopt;
  }

  bool alive() { return !exited_ && !reap(WNOHANG); }

  void stop() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(10s) && !exited_) {
        ::kill(pid_, SIGKILL);
        reap(0);
      }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

  // A value of /proc/<pid>/status, such as VmRSS (kB) or Threads.
  long status_value(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }

  // One request on a connection of its own; the whole answer.
  Reply request(const std::string& raw, std::chrono::milliseconds timeout = 300s) const {
    Connection connection(port_);
    connection.send(raw);
    return parse_reply(connection.receive(timeout));
  }

  Reply get(const std::string& target) const {
    return request("GET " + target + " HTTP/1.0\r\nX-RVLT-Token: " + token_ + "\r\n\r\n");
  }

  Reply post(const std::string& target, const std::string& body) const { return request(post_text(target, body)); }

  std::string post_text(const std::string& target, const std::string& body) const {
    return "POST " + target + " HTTP/1.0\r\nX-RVLT-Token: " + token_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  void read_address_line() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    char buffer[512];
    while (stdout_text_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd entry{out_fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return;
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      stdout_text_.append(buffer, static_cast<std::size_t>(n));
    }
    static const std::string PREFIX = "http://127.0.0.1:";
    const std::string line = stdout_text_.substr(0, stdout_text_.find('\n'));
    const auto marker = line.find("/?session=");
    if (line.rfind(PREFIX, 0) != 0 || marker == std::string::npos) return;
    port_ = std::atoi(line.substr(PREFIX.size(), marker - PREFIX.size()).c_str());
    token_ = line.substr(marker + 10);
  }

  bool reap(int options) {
    if (exited_) return true;
    if (::waitpid(pid_, &status_, options) == pid_) exited_ = true;
    return exited_;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string token_;
  std::string stdout_text_;
  int status_ = 0;
  bool exited_ = false;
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

}  // namespace rvlt::testing
