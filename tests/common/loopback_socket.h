// tests/common/loopback_socket.h
//
// The few socket calls the test clients make, on Linux (BSD sockets) and on
// Windows (Winsock), so that a client connected to 127.0.0.1 reads the same on
// both. Safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_WR
#define SHUT_WR SD_SEND
#endif
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace rvlt::testing {

#if defined(_WIN32)
using socket_handle = SOCKET;
inline constexpr socket_handle NO_SOCKET = INVALID_SOCKET;

// Winsock is started once for the whole test binary, before any test runs.
inline const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline std::string last_socket_error() { return "error " + std::to_string(WSAGetLastError()); }
inline void close_socket(socket_handle socket) { ::closesocket(socket); }
inline int poll_one(socket_handle socket, short events, int timeout_ms) {
  WSAPOLLFD entry{socket, events, 0};
  return ::WSAPoll(&entry, 1, timeout_ms);
}
inline long send_some(socket_handle socket, const char* data, std::size_t size) {
  return ::send(socket, data, static_cast<int>(size), 0);
}
inline long receive_some(socket_handle socket, char* into, std::size_t size) {
  return ::recv(socket, into, static_cast<int>(size), 0);
}
#else
using socket_handle = int;
inline constexpr socket_handle NO_SOCKET = -1;

inline std::string last_socket_error() { return std::strerror(errno); }
inline void close_socket(socket_handle socket) { ::close(socket); }
inline int poll_one(socket_handle socket, short events, int timeout_ms) {
  pollfd entry{socket, events, 0};
  return ::poll(&entry, 1, timeout_ms);
}
inline long send_some(socket_handle socket, const char* data, std::size_t size) {
  return ::send(socket, data, size, MSG_NOSIGNAL);  // a server that left gives an error, not SIGPIPE
}
inline long receive_some(socket_handle socket, char* into, std::size_t size) { return ::recv(socket, into, size, 0); }
#endif

// A blocking TCP connection to 127.0.0.1:`port`; throws std::runtime_error
// with the system's reason when it cannot be made.
inline socket_handle connect_loopback(std::uint16_t port) {
#if defined(_WIN32)
  const socket_handle socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  const socket_handle socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (socket == NO_SOCKET) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = last_socket_error();
    close_socket(socket);
    throw std::runtime_error("connect: " + reason);
  }
  return socket;
}

}  // namespace rvlt::testing
