// Requests per second of the local API over real loopback sockets: the full
// path of POST /api/analyze with the demo (transport, state, pipeline, two
// SQLite writes, the answer JSON), and GET /api/sample for the transport alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "web_app/app_state.h"
#include "web_app/http_server.h"

namespace {

namespace fs = std::filesystem;

// One server for the whole run, with its library in a temporary directory.
struct Fixture {
  Fixture() {
    std::random_device seed;
    dir = fs::temp_directory_path() / ("rvlt-bench-server-" + std::to_string(seed()));
    fs::create_directories(dir);
    ::setenv("RVLT_ESP_DATA_DIR", dir.c_str(), 1);
    state = std::make_unique<rvlt::AppState>();
    server = std::make_unique<rvlt::HttpServer>(*state, 0);
    serving = std::thread([this] { server->serve(stop); });
  }
  ~Fixture() {
    stop = true;
    serving.join();
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  std::unique_ptr<rvlt::AppState> state;
  std::unique_ptr<rvlt::HttpServer> server;
  std::atomic<bool> stop{false};
  std::thread serving;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Sends one request and reads the answer to its end; returns its length.
std::size_t round_trip(std::uint16_t port, const std::string& request) {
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

std::string request(const char* method, const char* target, const std::string& token, const std::string& body) {
  std::string text = std::string(method) + " " + target + " HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

void BM_AnalyzeDemo(benchmark::State& bench) {
  Fixture& f = fixture();
  const std::string text = request("POST", "/api/analyze", f.state->token(), R"({"demo": true})");
  for (auto _ : bench) benchmark::DoNotOptimize(round_trip(f.server->port(), text));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_AnalyzeDemo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sample(benchmark::State& bench) {
  Fixture& f = fixture();
  const std::string text = request("GET", "/api/sample", f.state->token(), "");
  for (auto _ : bench) benchmark::DoNotOptimize(round_trip(f.server->port(), text));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
