// tests/common/child_process.h
//
// Starts the real program as a child with its standard output and error on
// pipes, on Linux (fork and exec, so that limits can be set in between) and on
// Windows (CreateProcessW), so that the helpers that drive it read the same on
// both. The only place the tests start a process. One object per child; not
// for use from several threads at once.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>  // any Winsock user must see it before windows.h
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace rvlt::testing {

// Where and how the child runs beyond its arguments and environment.
struct ChildOptions {
  std::optional<std::string> work_dir;
#if !defined(_WIN32)
  // A fault applied from outside, as on a user's machine. Writes beyond
  // file_size_bytes fail with EFBIG, as on a full disk, rather than end it.
  std::optional<rlim_t> file_size_bytes;  // RLIMIT_FSIZE
  std::optional<rlim_t> open_files;       // RLIMIT_NOFILE
#endif
};

class ChildProcess {
 public:
  enum Stream { out = 0, err = 1 };

  // Runs `program` with `arguments`, in this process's environment with each
  // NAME=value of `environment` in place of any NAME it had; `removed` names
  // are dropped. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::vector<std::string>& removed = {},
               const ChildOptions& options = {}) {
    std::vector<std::string> env;
    for (const std::string& entry : current_environment()) {
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& e : environment) replaced = replaced || same_name(e.substr(0, e.find('=')), name);
      for (const std::string& r : removed) replaced = replaced || same_name(r, name);
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    start(program, arguments, env, options);
  }
  ~ChildProcess() {
    if (!finished_) {
      kill();
      wait();
    }
    close_pipes();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Up to `size` bytes of the stream: >0 bytes read, 0 at its end, -1 when
  // nothing came within `timeout`.
  long read(Stream stream, char* into, std::size_t size, std::chrono::milliseconds timeout) {
#if defined(_WIN32)
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HANDLE pipe = pipes_[stream];
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return 0;  // the writer is gone
      if (available > 0) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, available));
        if (!ReadFile(pipe, into, want, &n, nullptr) || n == 0) return 0;
        return static_cast<long>(n);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#else
    pollfd entry{pipes_[stream], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    if (ready <= 0) return -1;
    const ssize_t n = ::read(pipes_[stream], into, size);
    return n < 0 ? 0 : static_cast<long>(n);
#endif
  }

  // Everything until the stream ends.
  std::string read_all(Stream stream) {
    std::string text;
    char chunk[4096];
    long n;
    while ((n = read(stream, chunk, sizeof chunk, std::chrono::hours(1))) > 0)
      text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

  // Both streams to their end, read side by side so that neither pipe fills
  // while the other is waited on.
  std::pair<std::string, std::string> read_both() {
    std::string texts[2];
    bool open[2] = {true, true};
    char chunk[4096];
    while (open[0] || open[1]) {
      for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        // A short wait while the other stream is open too, so that neither is starved.
        const auto wait = open[1 - i] ? std::chrono::milliseconds(5) : std::chrono::milliseconds(std::chrono::hours(1));
        const long n = read(static_cast<Stream>(i), chunk, sizeof chunk, wait);
        if (n > 0) texts[i].append(chunk, static_cast<std::size_t>(n));
        if (n == 0) open[i] = false;
      }
    }
    return {texts[0], texts[1]};
  }

  // Ends the child at once.
  void kill() {
#if defined(_WIN32)
    if (!finished_) TerminateProcess(process_, 137);
#else
    if (!finished_) ::kill(pid_, SIGKILL);
#endif
  }

  // The exit status (128 + the signal number on Linux), waiting for it.
  int wait() {
    if (finished_) return status_;
#if defined(_WIN32)
    WaitForSingleObject(process_, INFINITE);
    settle();
#else
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    settle(raw);
#endif
    return status_;
  }

  bool running() {
    if (finished_) return false;
#if defined(_WIN32)
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return true;
    settle();
#else
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    settle(raw);
#endif
    return false;
  }

  // The exit code once the child ended by itself (nullopt: still running, or
  // ended by a signal).
  std::optional<int> exit_code() {
    if (running() || !exited_) return std::nullopt;
    return status_;
  }

#if !defined(_WIN32)
  pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }
#endif

 private:
#if defined(_WIN32)
  static std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
  }
  static std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
  }
  static std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1)
      if (*e != L'=') entries.push_back(narrow(e));  // "=C:" entries are the shell's, not variables
    FreeEnvironmentStringsW(block);
    return entries;
  }
  // Variable names are case-insensitive on Windows.
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  // The command-line quoting CommandLineToArgvW and the C runtime undo.
  static std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
  }

  void start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& env, const ChildOptions& options) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_ends[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
      if (!CreatePipe(&pipes_[i], &write_ends[i], &inherit, 1 << 16)) throw std::runtime_error("pipe");
      SetHandleInformation(pipes_[i], HANDLE_FLAG_INHERIT, 0);  // only the write ends go to the child
    }
    std::wstring command = quoted(wide(program));
    for (const std::string& a : arguments) command += L" " + quoted(wide(a));
    std::wstring block;
    for (const std::string& e : env) block += wide(e) + L'\0';
    block += L'\0';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_ends[0];
    startup.hStdError = write_ends[1];
    PROCESS_INFORMATION info{};
    const std::wstring work_dir = options.work_dir ? wide(*options.work_dir) : std::wstring();
    const BOOL created = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        block.data(), work_dir.empty() ? nullptr : work_dir.c_str(), &startup, &info);
    CloseHandle(write_ends[0]);
    CloseHandle(write_ends[1]);
    if (!created) {
      close_pipes();
      throw std::runtime_error("cannot start " + program);
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
  }

  void settle() {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    exited_ = true;
    finished_ = true;
  }

  void close_pipes() {
    for (HANDLE& pipe : pipes_)
      if (pipe != nullptr) CloseHandle(pipe), pipe = nullptr;
    if (finished_ && process_ != nullptr) CloseHandle(process_), process_ = nullptr;
  }

  HANDLE process_ = nullptr;
  HANDLE pipes_[2] = {nullptr, nullptr};
#else
  static std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
  }
  static bool same_name(std::string_view a, std::string_view b) { return a == b; }

  void start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& env, const ChildOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string work_dir = options.work_dir.value_or(std::string());

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) ::_exit(127);
      if (options.file_size_bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{*options.file_size_bytes, *options.file_size_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (options.open_files) {
        rlimit limit{*options.open_files, *options.open_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    pipes_[0] = out_pipe[0];
    pipes_[1] = err_pipe[0];
    if (pid_ < 0) {
      finished_ = true;
      close_pipes();
      throw std::runtime_error("cannot start " + program);
    }
  }

  void settle(int raw) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    exited_ = WIFEXITED(raw);
    finished_ = true;
  }

  void close_pipes() {
    for (int& pipe : pipes_)
      if (pipe >= 0) ::close(pipe), pipe = -1;
  }

  pid_t pid_ = -1;
  int pipes_[2] = {-1, -1};
#endif
  bool finished_ = false;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace rvlt::testing
