// The History page's listing over real loopback sockets, the whole path a user
// waits for: transport, gate, SQLite query, answer text. The library holds
// 10,000 assessments of one asset and 2,000 of another, each with a real
// stored result (a 60-row analysis, so the table carries realistic payloads
// without filling the disk), and the listing asks for all 10,000 of the first.
// The "index:0" runs drop the library's listing indexes, as a database
// without them would be, for comparison.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/demo.h"
#include "core/pipeline.h"
#include "core/records_json.h"
#include "web_app/app_state.h"
#include "web_app/http_server.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS_OF_ASSET = 10000;
constexpr int ROWS_OF_OTHER = 2000;

struct Fixture {
  Fixture() {
    std::random_device seed;
    dir = fs::temp_directory_path() / ("rvlt-bench-history-" + std::to_string(seed()));
    fs::create_directories(dir);
    ::setenv("RVLT_ESP_DATA_DIR", dir.c_str(), 1);
    state = std::make_unique<rvlt::AppState>();
    fill();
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

  // One transaction for all rows: the library's own save commits each one,
  // which would make the set-up take minutes.
  void fill() const {
    rvlt::AnalysisResult result = rvlt::analyze_history(rvlt::generate_demo_history(60));
    SQLite::Database db(state->library_path(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO assessments (asset_name, generated_at, status, risk, result_json) "
                             "VALUES (?, ?, ?, ?, ?)");
    for (int i = 0; i < ROWS_OF_ASSET + ROWS_OF_OTHER; ++i) {
      // The other asset's rows are spread among the first one's.
      result.asset_name = i % 6 == 5 ? "ESP-002" : "ESP-001";
      insert.bind(1, result.asset_name);
      insert.bind(2, result.generated_at);
      insert.bind(3, result.status);
      insert.bind(4, result.latest_risk);
      insert.bind(5, rvlt::to_json_compact(rvlt::to_dict(result)));
      insert.exec();
      insert.reset();
    }
    db.exec("INSERT INTO assets (asset_name, asset_json, thresholds_json) VALUES ('ESP-001', '{}', '{}'), "
            "('ESP-002', '{}', '{}')");
    transaction.commit();
  }

  void set_index(bool present) const {
    SQLite::Database db(state->library_path(), SQLite::OPEN_READWRITE);
    if (present) {
      rvlt::AssetLibrary reopened(state->library_path());  // creates what is missing
    } else {
      db.exec("DROP INDEX IF EXISTS assessments_by_asset");
      db.exec("DROP INDEX IF EXISTS assessments_listing");
    }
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

std::string get(const char* target, const std::string& token) {
  return std::string("GET ") + target + " HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\n\r\n";
}

void run(benchmark::State& bench, const char* target, bool index) {
  Fixture& f = fixture();
  f.set_index(index);
  const std::string text = get(target, f.state->token());
  std::size_t bytes = 0;
  for (auto _ : bench) bytes = round_trip(f.server->port(), text);
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
  f.set_index(true);
}

void BM_ListAssetAssessments(benchmark::State& bench) {
  run(bench, "/api/assessments?asset=ESP-001&limit=10000", bench.range(0) != 0);
}
BENCHMARK(BM_ListAssetAssessments)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAllAssessments(benchmark::State& bench) {
  run(bench, "/api/assessments?limit=10000", bench.range(0) != 0);
}
BENCHMARK(BM_ListAllAssessments)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAssets(benchmark::State& bench) { run(bench, "/api/assets", bench.range(0) != 0); }
BENCHMARK(BM_ListAssets)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
