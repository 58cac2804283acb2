// core/runtime/platform.h
//
// What the program needs from the operating system beyond sockets (those are
// web_app/sockets.h), the same on Linux and on Windows: environment variables
// read as paths, the user's home, paths as UTF-8 text, UTC time, temporary
// files, aligned memory for a rendered image, the fonts the reports draw
// with, the browser, the stop signals and file locks. On Windows paths and
// variables are read as UTF-16, so that a folder named in any script
// (…\Насос) reaches SQLite intact, which the narrow code page cannot promise.
//
// Safe from any thread as long as nothing changes the environment meanwhile;
// install_stop_handlers is for the program's start.
#pragma once

#include <cstddef>
#include <ctime>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rvlt::platform {

// The variable's value as a path; nullopt when it is not set. An empty value
// counts as set.
std::optional<std::filesystem::path> environment_path(const char* name);

// HOME (or the password database) on Linux, USERPROFILE on Windows; the working
// directory when neither is known.
std::filesystem::path home_directory();

// The name of the user running the program, as UTF-8, for the record of who
// acknowledged or shelved an alarm: USERNAME on Windows; USER, else the
// password database's name, on Linux; "local user" when none is known.
std::string user_name();

// A path as UTF-8 text, the form SQLite opens on both systems.
std::string path_text(const std::filesystem::path& path);

// UTF-8 text as a path.
std::filesystem::path text_path(const std::string& text);

// When the file was last written, to the file system's own resolution: the
// C++ library on Windows gives whole seconds only, too coarse to tell a file
// written a moment ago from one that has been left alone. Sets `ec` when the
// file cannot be looked at.
std::filesystem::file_time_type modified_time(const std::filesystem::path& path, std::error_code& ec);

// The broken-down UTC time of `seconds`.
std::tm utc_time(std::time_t seconds);

// A new, empty, closed file in the temporary directory whose name starts with
// `prefix` and ends in `suffix`; its name is unique, so concurrent callers
// never collide. Throws InputError when none can be made.
std::filesystem::path make_temporary_file(std::string_view prefix, std::string_view suffix);

// A file's bytes mapped read-only into memory, so a long upload is read where
// it lies instead of being copied into a string. The file must not change
// while it is mapped. Not copyable; the mapping ends with the object.
class MappedFile {
 public:
  // Throws InputError naming the cause when the file cannot be opened or mapped.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  [[maybe_unused]] void* handle_ = nullptr;  // the mapping object on Windows; unused on Linux
};

// An exclusive lock on a file, for what one process at a time may do. The
// system holds it for the process and releases it however the process ends,
// so a crash or SIGKILL never leaves it taken. flock on Linux (a whole-file
// lock of its own kind, apart from SQLite's byte-range locks), LockFileEx on
// Windows; a second take is refused in this process as in any other. The
// file itself stays, so that no one ever takes a lock on a file about to be
// removed.
class FileLock {
 public:
  // The lock, or nullptr when another holder has it. Makes the file when it
  // is missing. Throws InputError naming the cause when the file cannot be
  // opened or locked at all.
  static std::unique_ptr<FileLock> try_take(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Replaces the file's text, which others read to learn who holds it; false
  // when it could not be written. The lock covers no byte of the text, so
  // that a reader is never refused on Windows.
  bool write(std::string_view text);

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the descriptor on Linux, the HANDLE on Windows
};

// Word of changes in one folder (not its subfolders), where the system gives
// it: inotify on Linux. Elsewhere, and where the folder cannot be watched
// (gone, or the system's watches used up), `watching()` is false and the
// caller looks for itself. A network share may not pass on its writers'
// changes, so a caller still looks now and then. Not copyable; one thread.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether the system tells of this folder's changes; tries again to
  // watch it (made anew, say) when it does not.
  bool watching();
  // Whether anything changed since the last call, taking that word.
  bool changed();
  // Returns after `wait`, or sooner once a change is told (left for changed()).
  void wait(std::chrono::milliseconds wait);

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
  int watch_ = -1;
};

// `bytes` of memory aligned to `alignment` (a power of two that divides
// `bytes`), or nullptr when there is none. Released only by free_aligned,
// whose signature suits a Cairo user-data destructor.
void* alloc_aligned(std::size_t alignment, std::size_t bytes);
void free_aligned(void* memory);

// Makes the fonts the reports draw with the ones that ship with the program,
// whatever the computer has installed: on Windows, Fontconfig reads the
// configuration in the `fonts` folder beside the program (if that folder is
// there). Nothing to do on Debian, whose Fontconfig knows its fonts. Safe to
// call from any thread and any number of times; takes effect before the first
// font is looked up when called before the first Pango context is made.
void prepare_fonts();

// This process's ID, and whether a process of that ID is running.
long process_id();
bool process_alive(long pid);

// Opens `url` in the default browser: xdg-open on Linux, ShellExecuteW on
// Windows; nothing is printed and the outcome is not looked at.
void open_browser(const std::string& url);

// Calls `stop` once Ctrl+C (or SIGTERM, or closing the console) asks the
// program to end; a client leaving in the middle of an answer never ends it.
void install_stop_handlers(void (*stop)(int));

}  // namespace rvlt::platform
