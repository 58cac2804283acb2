// web_app/platform.h
//
// What the server, the exports and the program's start need from the
// operating system, with one implementation for Linux and one for Windows,
// so that the server's logic reads the same on both.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#if defined(_WIN32)
#include <winsock2.h>  // WSAPoll, POLLIN, POLLOUT
#else
#include <poll.h>
#endif

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace rvlt::platform {

// Keeps a socket from being inherited by a child process (the browser launcher).
void keep_from_children(boost::asio::ip::tcp::socket::native_handle_type socket);

// Lets a new listener take a port still held by connections of a program that
// has ended, but never one another live program listens on: SO_REUSEADDR on
// Linux, SO_EXCLUSIVEADDRUSE on Windows (where SO_REUSEADDR would let a second
// program bind the same port). Call before bind.
void set_listener_address_use(boost::asio::ip::tcp::acceptor& acceptor);

// poll() on one socket: >0 when one of `events` (POLLIN, POLLOUT) is ready,
// 0 after `timeout_ms`, <0 on an error.
int poll_socket(boost::asio::ip::tcp::socket::native_handle_type socket, short events, int timeout_ms);

// After poll_socket answered <0: whether a signal merely interrupted the wait
// (wait again); otherwise `ec` is set to the error.
bool poll_interrupted(boost::system::error_code& ec);

// The broken-down UTC time of `seconds`.
std::tm utc_time(std::time_t seconds);

// A new, empty, closed file in the temporary directory whose name starts with
// `prefix` and ends in `suffix`; its name is unique, so concurrent callers
// never collide. Throws ValueError when none can be made.
std::filesystem::path make_temporary_file(std::string_view prefix, std::string_view suffix);

// A file's bytes mapped read-only into memory, so a long upload is read where
// it lies instead of being copied into a string. The file must not change
// while it is mapped. Not copyable; the mapping ends with the object.
class MappedFile {
 public:
  // Throws ValueError naming the cause when the file cannot be opened or mapped.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* handle_ = nullptr;  // the mapping object on Windows; unused on Linux
};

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
