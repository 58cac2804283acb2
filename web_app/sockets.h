// web_app/sockets.h
//
// What the server needs from the operating system's sockets, with one
// implementation for Linux and one for Windows, so that the server's logic
// reads the same on both. The rest of the platform is core/runtime/platform.h.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#if defined(_WIN32)
#include <winsock2.h>  // WSAPoll, POLLIN, POLLOUT
#else
#include <poll.h>
#endif

namespace rvlt::sockets {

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

}  // namespace rvlt::sockets
