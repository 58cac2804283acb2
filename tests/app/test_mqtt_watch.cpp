// `ravolith-welvantis watch` with an MQTT well: the real program, a real
// mosquitto and a real publisher (mosquitto_pub at QoS 1), the program killed
// several times while the messages pour in and started again. Every message
// the broker acknowledged to the publisher ends up stored, once.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "core/io/json.h"
#include "storage/live_store.h"
#include "tests/common/mosquitto.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempDir;

// Message k is the reading k of amps at second k of the day.
std::string message(int k) {
  char time[32];
  std::snprintf(time, sizeof time, "2026-12-18T%02d:%02d:%02dZ", k / 3600, k / 60 % 60, k % 60);
  return std::string(R"({"time": ")") + time + R"(", "values": {"amps": )" + std::to_string(k) + "}}";
}

// The program, its standard error let go (it says a line per message, which
// a pipe nobody reads would fill).
std::unique_ptr<ChildProcess> start_watch(const fs::path& config, bool once = false) {
  return std::make_unique<ChildProcess>(
      "/bin/sh", std::vector<std::string>{"-c", std::string("exec \"$0\" watch \"$1\" $2 2>/dev/null"), RVLT_BINARY,
                                          config.string(), once ? "--once" : ""},
      std::vector<std::string>{});
}

long long rows_in(const fs::path& library) {
  try {
    SQLite::Database db(library.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM live_rows").getInt64();
  } catch (const SQLite::Exception&) {  // not made yet, or being written
    return 0;
  }
}

TEST(MqttWatch, AKilledWatchStartedAgainStoresEveryAcknowledgedMessageOnce) {
  constexpr int MESSAGES = 4000;
  constexpr int KILLS = 3;
  TempDir dir;
  testing::Broker broker(dir, "allow_anonymous true\nmax_queued_messages 0\n");
  const fs::path config = dir.path() / "watch.json";
  const fs::path library = dir.path() / "data" / "assets.db";
  testing::write_file(config, R"({"data_dir":)" + json_quote((dir.path() / "data").string()) +
                                  R"(,"wells":[{"id":"W1","sources":[{"kind":"mqtt","topic":"wells/w1/#",)"
                                  R"("client_id":"rvlt-kill-w1","broker":)" + json_quote(broker.url()) + "}]}]}");
  // A first run makes the session at the broker, which keeps what comes next.
  ASSERT_EQ(start_watch(config, true)->wait(), 0);
  {
    std::string lines;
    for (int k = 0; k < MESSAGES; ++k) lines += message(k) + "\n";
    testing::write_file(dir.path() / "messages.txt", lines);
  }
  ChildProcess publisher("/bin/sh",
                         {"-c", "exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                                    " -q 1 -t wells/w1/drive -l < " + (dir / "messages.txt")},
                         {});
  auto watch = start_watch(config);
  // Killed each time another fifth of the messages is stored, and started again.
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (kills < KILLS && std::chrono::steady_clock::now() < deadline) {
    if (rows_in(library) > MESSAGES * (kills + 1) / (KILLS + 2)) {
      watch->kill();
      watch->wait();
      ++kills;
      watch = start_watch(config);
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kills, KILLS);
  const auto [out, err] = publisher.read_both();
  ASSERT_EQ(publisher.wait(), 0) << err;
  while (rows_in(library) < MESSAGES && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  watch->signal(SIGTERM);
  EXPECT_EQ(watch->wait(), 0);

  const TelemetryHistory h = LiveStore(library.string()).history("W1");
  ASSERT_EQ(h.timestamps.size(), static_cast<std::size_t>(MESSAGES));
  const Series& amps = *h.data.find("motor_current_a");
  for (std::size_t k = 0; k < h.timestamps.size(); ++k) {
    ASSERT_EQ(h.timestamps[k], h.timestamps[0] + std::chrono::seconds(k)) << k;
    ASSERT_EQ(amps[k], static_cast<double>(k)) << k;
  }
}

}  // namespace
}  // namespace rvlt
