// tests/common/mosquitto.h
//
// A mosquitto of the test's own (Debian's /usr/sbin/mosquitto) on a loopback
// port of its own, its sessions kept on disk across restarts, and a real
// other client (mosquitto_pub) that publishes to it at QoS 1. Linux only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io/file_output.h"
#include "tests/common/child_process.h"
#include "tests/common/loopback_socket.h"
#include "tests/common/temp_dir.h"

namespace rvlt::testing {

using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(s);
  return ntohs(address.sin_port);
}

// A mosquitto of the test's own, its sessions kept on disk across restarts.
class Broker {
 public:
  // `settings` follow the listener line: TLS files, who may connect.
  explicit Broker(const TempDir& dir, std::string settings = "allow_anonymous true\n",
                  std::vector<std::string> client_options = {})
      : port_(free_port()), dir_(dir.path() / "broker"), client_options_(std::move(client_options)) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                           << settings
                                           << "persistence true\n"
                                           << "persistence_location " << dir_.string() << "/\n"
                                           << "log_dest none\n"
                                           << (::geteuid() == 0 ? "user root\n" : "");
    start();
  }
  void start() {
    process_ = std::make_unique<ChildProcess>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()},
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
  }
  // As a service stops: the broker writes its sessions out first.
  void stop() {
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  void publish(const std::string& topic, const std::string& payload) const {
    const std::filesystem::path file = dir_ / "payload.bin";
    write_file(file.string(), payload);
    std::vector<std::string> arguments = {"-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t", topic, "-f", file.string()};
    arguments.insert(arguments.end(), client_options_.begin(), client_options_.end());
    ChildProcess pub("/usr/bin/mosquitto_pub", arguments, {});
    const auto [out, err] = pub.read_both();
    ASSERT_EQ(pub.wait(), 0) << err;
  }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::vector<std::string> client_options_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace rvlt::testing
