// core/runtime/platform.cpp
#include "core/runtime/platform.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
// windows.h first: shellapi.h needs the types it defines.
#include <windows.h>

#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <random>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "core/model/errors.h"

namespace rvlt::platform {

namespace fs = std::filesystem;

#if defined(_WIN32)

std::optional<fs::path> environment_path(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // names are ASCII
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

fs::path home_directory() {
  if (auto home = environment_path("USERPROFILE"); home && !home->empty()) return *home;
  return fs::current_path();
}

std::string user_name() {
  if (auto name = environment_path("USERNAME"); name && !name->empty()) return path_text(*name);
  return "local user";
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path text_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

namespace {

void (*stop_handler)(int) = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (stop_handler != nullptr) stop_handler(0);
      return TRUE;
    default:
      return FALSE;
  }
}

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

}  // namespace

std::tm utc_time(std::time_t seconds) {
  std::tm utc{};
  gmtime_s(&utc, &seconds);
  return utc;
}

fs::path make_temporary_file(std::string_view prefix, std::string_view suffix) {
  // _O_EXCL makes the name ours alone, as mkstemps does; a random part drawn
  // again on a collision keeps concurrent exports apart.
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  const fs::path directory = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += LETTERS[source() % (sizeof LETTERS - 1)];
    name += suffix;
    const fs::path path = directory / name;
    const int fd = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      _close(fd);
      return path;
    }
    if (errno != EEXIST) break;
  }
  throw InputError(std::string("Could not create a temporary file: ") + std::strerror(errno));
}

MappedFile::MappedFile(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw InputError("The uploaded file could not be opened.");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    throw InputError("The uploaded file could not be read.");
  }
  size_ = static_cast<std::size_t>(size.QuadPart);
  if (size_ > 0) {
    handle_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (handle_ != nullptr) data_ = static_cast<const char*>(MapViewOfFile(handle_, FILE_MAP_READ, 0, 0, 0));
  }
  CloseHandle(file);
  if (size_ > 0 && data_ == nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    throw InputError("The uploaded file could not be mapped into memory.");
  }
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (handle_ != nullptr) CloseHandle(handle_);
}

fs::file_time_type modified_time(const fs::path& path, std::error_code& ec) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return fs::file_time_type::min();
  }
  ec.clear();
  // Ticks of 100 ns since 1601-01-01, 11,644,473,600 s before the system clock's epoch.
  const long long ticks = static_cast<long long>(
      (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
  const std::chrono::duration<long long, std::ratio<1, 10000000>> since_epoch(ticks - 116444736000000000LL);
  return std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::system_clock::duration>(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_alive(long pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

void open_browser(const std::string& url) {
  // Only an http address is ever passed, so the shell opens the browser, never a program.
  ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void install_stop_handlers(void (*stop)(int)) {
  stop_handler = stop;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // A service account may run without HOME; the password database still knows it.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return fs::current_path();
}

std::string path_text(const fs::path& path) { return path.string(); }

fs::file_time_type modified_time(const fs::path& path, std::error_code& ec) { return fs::last_write_time(path, ec); }

std::string user_name() {
  if (const char* name = std::getenv("USER"); name != nullptr && *name != '\0') return name;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return "local user";
}

fs::path text_path(const std::string& text) { return fs::path(text); }

std::tm utc_time(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return utc;
}

fs::path make_temporary_file(std::string_view prefix, std::string_view suffix) {
  std::string name = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
  name += suffix;
  const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw InputError(std::string("Could not create a temporary file: ") + std::strerror(errno));
  ::close(fd);
  return name;
}

MappedFile::MappedFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(std::string("The uploaded file could not be opened: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw InputError(std::string("The uploaded file could not be read: ") + std::strerror(error));
  }
  size_ = static_cast<std::size_t>(info.st_size);
  if (size_ > 0) {
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw InputError(std::string("The uploaded file could not be mapped into memory: ") + std::strerror(error));
    }
    // The readers go through the text once, front to back.
    ::madvise(mapped, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(mapped);
  }
  ::close(fd);  // the mapping keeps the file's pages reachable
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

long process_id() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// xdg-open with the address as its one argument, no shell in between; its
// output goes nowhere and its outcome is not looked at.
void open_browser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = url;
  char* const args[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "xdg-open", &actions, nullptr, args, environ) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void install_stop_handlers(void (*stop)(int)) {
  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal wakes the accept slice at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A client that leaves in the middle of its answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Nor may an upload that reaches the file size limit: the write then fails
  // with EFBIG, and the upload is refused with that cause.
  signal(SIGXFSZ, SIG_IGN);
}

#endif

// ------------------------------------------------------------------ file locks

#if defined(_WIN32)

namespace {

// Far beyond any text the file holds: a locked range refuses other handles'
// reads and writes, and the text is for others to read. Windows lets a lock
// lie past the end of a file.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

std::string last_error_text() {
  wchar_t* message = nullptr;
  const DWORD error = GetLastError();
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = message != nullptr ? path_text(fs::path(message)) : "error " + std::to_string(error);
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::try_take(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw InputError("The lock file " + path_text(path) + " could not be opened: " + last_error_text() + ".");
  OVERLAPPED where{};
  where.OffsetHigh = LOCK_OFFSET_HIGH;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      CloseHandle(file);
      return nullptr;
    }
    const std::string cause = last_error_text();
    CloseHandle(file);
    throw InputError("The lock file " + path_text(path) + " could not be locked: " + cause + ".");
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(file)));
}

FileLock::~FileLock() {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED where{};
  where.OffsetHigh = LOCK_OFFSET_HIGH;
  UnlockFileEx(file, 0, 1, 0, &where);
  CloseHandle(file);
}

bool FileLock::write(std::string_view text) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  DWORD written = 0;
  if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
    return false;
  return SetEndOfFile(file) != 0;
}

#else

std::unique_ptr<FileLock> FileLock::try_take(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw InputError("The lock file " + path.string() + " could not be opened: " + std::strerror(errno) + ".");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    throw InputError("The lock file " + path.string() + " could not be locked: " + std::strerror(error) + ".");
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }  // closing the descriptor releases the lock

bool FileLock::write(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  // Written over the old text, then cut to length, so that a reader meanwhile
  // sees at worst a mixture, never an empty file.
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

#endif

// ---------------------------------------------- memory and fonts for reports

#if defined(_WIN32)

// The Windows C runtime has no aligned_alloc: aligned blocks come from
// _aligned_malloc and must go back through _aligned_free.
void* alloc_aligned(std::size_t alignment, std::size_t bytes) { return _aligned_malloc(bytes, alignment); }
void free_aligned(void* memory) { _aligned_free(memory); }

namespace {

// The folder of the running program, as a wide path.
std::wstring program_folder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      std::wstring full(path.data(), length);
      const auto slash = full.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

// Fontconfig and FreeType open files through the C runtime's narrow calls,
// which read a path in the ANSI code page. A folder whose name that code page
// cannot spell (Cyrillic under a Western locale, say) is reached through its
// short 8.3 name, which is plain ASCII.
std::string narrow_path(const std::wstring& path) {
  std::wstring usable = path;
  const DWORD short_length = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (short_length > 0) {
    std::vector<wchar_t> short_path(short_length);
    if (GetShortPathNameW(path.c_str(), short_path.data(), short_length) > 0) usable = short_path.data();
  }
  const int bytes = WideCharToMultiByte(CP_ACP, 0, usable.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, usable.c_str(), -1, narrow.data(), bytes, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(bytes) - 1);
  return narrow;
}

void use_bundled_fonts() {
  const std::wstring folder = program_folder();
  if (folder.empty()) return;
  const std::wstring configuration = folder + L"\\fonts\\fonts.conf";
  if (GetFileAttributesW(configuration.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  const std::string narrow = narrow_path(configuration);
  if (!narrow.empty()) _putenv_s("FONTCONFIG_FILE", narrow.c_str());
}

}  // namespace

void prepare_fonts() {
  static std::once_flag once;
  std::call_once(once, use_bundled_fonts);
}

#else

void* alloc_aligned(std::size_t alignment, std::size_t bytes) { return std::aligned_alloc(alignment, bytes); }
void free_aligned(void* memory) { std::free(memory); }
void prepare_fonts() {}

#endif

#if defined(__linux__)

FolderWatch::FolderWatch(const fs::path& folder) : folder_(folder) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::watching() {
  if (fd_ < 0) return false;
  if (watch_ < 0) {
    // Files written, closed, moved in or out, removed; and the folder itself
    // going away, after which it must be watched anew.
    watch_ = ::inotify_add_watch(fd_, folder_.c_str(),
                                 IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch_ >= 0) changed();  // what came before the watch is looked for anyway
  }
  return watch_ >= 0;
}

bool FolderWatch::changed() {
  if (fd_ < 0) return true;
  bool any = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
        if (watch_ >= 0 && !(event->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, watch_);
        watch_ = -1;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return any;
}

void FolderWatch::wait(std::chrono::milliseconds wait) {
  if (fd_ < 0 || watch_ < 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  pollfd one{fd_, POLLIN, 0};
  ::poll(&one, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60000)));
}

#else

FolderWatch::FolderWatch(const fs::path& folder) : folder_(folder) {}
FolderWatch::~FolderWatch() = default;
bool FolderWatch::watching() { return false; }
bool FolderWatch::changed() { return true; }
void FolderWatch::wait(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

#endif

}  // namespace rvlt::platform
