// tests/common/mosquitto.h
//
// The MQTT broker of a test. On Linux, a mosquitto of the test's own (Debian's
// /usr/sbin/mosquitto) on a loopback port of its own, its sessions kept on
// disk across restarts. A Windows test cannot start Debian's mosquitto: there
// it is the one the test stage runs on loopback for every test
// (scripts/windows.sh), whose address an environment variable holds; that
// broker cannot be restarted. Publishing is the test's own: through another
// client than the program's.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/environment.h"
#include "tests/common/loopback_socket.h"
#include "tests/common/temp_dir.h"

#if !defined(_WIN32)
#include <unistd.h>

#include <csignal>

#include "tests/common/child_process.h"
#endif

namespace rvlt::testing {

inline std::uint16_t free_port() {
  const socket_handle s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close_socket(s);
  return ntohs(address.sin_port);
}

class Broker {
 public:
  // `settings` follow the listener line: TLS files, who may connect; `tls`
  // says the listener takes TLS only. Under Windows, `stage_variable` names
  // the stage's broker of the same kind.
  explicit Broker(const TempDir& dir, std::string settings = "allow_anonymous true\n", bool tls = false,
                  const char* stage_variable = "RVLT_TEST_MQTT_BROKER")
      : dir_(dir.path() / "broker") {
    if (const auto url = environment_value(stage_variable)) {
      url_ = url->string();
      const std::string port = url_.substr(url_.rfind(':') + 1);
      std::from_chars(port.data(), port.data() + port.size(), port_);
      return;
    }
#if defined(_WIN32)
    (void)settings;
    (void)tls;
    ADD_FAILURE() << stage_variable << " names no broker";
#else
    port_ = free_port();
    url_ = (tls ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                           << settings
                                           << "persistence true\n"
                                           << "persistence_location " << dir_.string() << "/\n"
                                           << "log_dest none\n"
                                           << (::geteuid() == 0 ? "user root\n" : "");
    start();
#endif
  }
  void start() {
#if defined(_WIN32)
    FAIL() << "the stage's broker cannot be restarted";
#else
    using namespace std::chrono_literals;
    process_ = std::make_unique<ChildProcess>(
        "/usr/sbin/mosquitto", std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()},
        std::vector<std::string>{});
    for (int i = 0; i < 200; ++i) {
      try {
        close_socket(connect_loopback(port_));
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    FAIL() << "mosquitto did not start";
#endif
  }
  // As a service stops: the broker writes its sessions out first.
  void stop() {
#if defined(_WIN32)
    FAIL() << "the stage's broker cannot be restarted";
#else
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
#endif
  }
  // tcp:// or ssl://, 127.0.0.1 and the port.
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::string url_;
  std::uint16_t port_ = 0;
#if !defined(_WIN32)
  std::unique_ptr<ChildProcess> process_;
#endif
};

}  // namespace rvlt::testing
