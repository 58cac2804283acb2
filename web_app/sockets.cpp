// web_app/sockets.cpp
#include "web_app/sockets.h"

#include <cerrno>

#if defined(_WIN32)
#include <mswsock.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#endif

namespace rvlt::sockets {

#if defined(_WIN32)

void keep_from_children(boost::asio::ip::tcp::socket::native_handle_type socket) {
  // The mask names only the inherit bit and the new value is 0, so that bit is cleared and the
  // handle's other flags stay.
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), HANDLE_FLAG_INHERIT, 0);
}

void set_listener_address_use(boost::asio::ip::tcp::acceptor& acceptor) {
  const BOOL on = TRUE;
  setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

int poll_socket(boost::asio::ip::tcp::socket::native_handle_type socket, short events, int timeout_ms) {
  WSAPOLLFD entry{static_cast<SOCKET>(socket), events, 0};
  return WSAPoll(&entry, 1, timeout_ms);
}

bool poll_interrupted(boost::system::error_code& ec) {
  // The error is read first because a later Winsock call on this thread could replace it.
  const int error = WSAGetLastError();
  if (error == WSAEINTR) return true;
  ec = boost::system::error_code(error, boost::system::system_category());
  return false;
}

#else

void keep_from_children(boost::asio::ip::tcp::socket::native_handle_type socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  // F_SETFD replaces the whole flag set, so the bit is added to the flags just read; a failed read
  // gives -1 and is skipped, since -1 has every bit set.
  if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

void set_listener_address_use(boost::asio::ip::tcp::acceptor& acceptor) {
  // This overload throws boost::system::system_error when the option is refused.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

int poll_socket(boost::asio::ip::tcp::socket::native_handle_type socket, short events, int timeout_ms) {
  pollfd entry{socket, events, 0};
  return ::poll(&entry, 1, timeout_ms);
}

bool poll_interrupted(boost::system::error_code& ec) {
  // errno still has to be the one poll left, so call this before anything else that may set it; on
  // true, ec is untouched.
  if (errno == EINTR) return true;
  ec = boost::system::error_code(errno, boost::system::system_category());
  return false;
}

#endif

}  // namespace rvlt::sockets
