// bench/loopback_server.h
//
// The in-process server of the API benchmarks and their loopback client: one
// AppState with its library in a temporary directory, served on a port of the
// system's choice for the whole run, and a request sent over a real socket
// and read to its end, the way a browser waits for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "web_app/app_state.h"
#include "web_app/http_server.h"

namespace rvlt::bench {

class LoopbackServer {
 public:
  // `prepare` runs on the fresh state before the server starts, such as
  // filling the library.
  explicit LoopbackServer(const std::string& name, const std::function<void(AppState&)>& prepare = {}) {
    std::random_device seed;
    dir_ = std::filesystem::temp_directory_path() / ("rvlt-bench-" + name + "-" + std::to_string(seed()));
    std::filesystem::create_directories(dir_);
    ::setenv("RVLT_ESP_DATA_DIR", dir_.c_str(), 1);
    state_ = std::make_unique<AppState>();
    if (prepare) prepare(*state_);
    server_ = std::make_unique<HttpServer>(*state_, 0);
    serving_ = std::thread([this] { server_->serve(stop_); });
  }
  ~LoopbackServer() {
    stop_ = true;
    serving_.join();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return state_->token(); }
  AppState& state() { return *state_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// Sends one request and reads the answer to its end; returns its length.
inline std::size_t round_trip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::size_t received = 0;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received += static_cast<std::size_t>(n);
  ::close(fd);
  return received;
}

// An HTTP/1.0 request with the token, and the body's length when there is one.
inline std::string request_text(const std::string& method, const std::string& target, const std::string& token,
                                const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

}  // namespace rvlt::bench
