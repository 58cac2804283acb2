// `ravolith-welvantis watch` with an MQTT well: the real program, a real
// mosquitto and a real publisher (mosquitto_pub at QoS 1), the program killed
// several times while the messages pour in and started again. Every message
// the broker acknowledged to the publisher ends up stored, once. And as a
// Sparkplug primary host, the program's state as edge nodes see it when it is
// killed and when it is stopped.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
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

// The payloads published on a topic, line by line, as mosquitto_sub prints them.
class Subscriber {
 public:
  Subscriber(const testing::Broker& broker, const std::string& topic)
      : process_("/usr/bin/mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic}, {}) {}
  // The next payload other than the one before it, or nothing within
  // `wait`. A host that finds its session's copy of an offline state (its own
  // will, queued while it was away) states itself online once more: the same
  // state again, which tells an edge node nothing new.
  std::optional<std::string> next(std::chrono::milliseconds wait = 10s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (const std::size_t line = text_.find('\n'); line != std::string::npos) {
        std::string payload = text_.substr(0, line);
        text_.erase(0, line + 1);
        if (payload == last_) continue;
        last_ = payload;
        return payload;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      char chunk[1024];
      const long n = process_.read(ChildProcess::out, chunk, sizeof chunk, left);
      if (n == 0) return std::nullopt;
      if (n > 0) text_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  ChildProcess process_;
  std::string text_;
  std::string last_;
};

// {"online": ..., "timestamp": ...} as a pair.
std::pair<bool, long long> host_state(const std::optional<std::string>& payload) {
  if (!payload) {
    ADD_FAILURE() << "no state came";
    return {false, 0};
  }
  const Json json = parse_json(*payload);
  const Json* online = json.find("online");
  const Json* timestamp = json.find("timestamp");
  if (online == nullptr || online->kind != Json::Kind::Bool || timestamp == nullptr || timestamp->kind != Json::Kind::Int) {
    ADD_FAILURE() << *payload;
    return {false, 0};
  }
  return {online->boolean, timestamp->integer};
}

// A watch killed outright sends no DISCONNECT: the broker publishes the will
// it registered, offline with the timestamp of its online state. A watch
// stopped by SIGTERM says it is offline itself before it disconnects.
TEST(MqttWatch, APrimaryHostKilledIsOfflineByItsWillAndOneStoppedSaysSoItself) {
  TempDir dir;
  testing::Broker broker(dir);
  const fs::path config = dir.path() / "watch.json";
  testing::write_file(config, R"({"data_dir":)" + json_quote((dir.path() / "data").string()) +
                                  R"(,"wells":[{"id":"W1","sources":[{"kind":"mqtt","topic":"spBv1.0/field/#",)"
                                  R"("payload":"sparkplug","primary_host_id":"scada-1",)"
                                  R"("client_id":"rvlt-host-w1","broker":)" + json_quote(broker.url()) + "}]}]}");
  Subscriber edge_node(broker, "spBv1.0/STATE/scada-1");
  auto watch = start_watch(config);
  const auto [online, stamp] = host_state(edge_node.next());
  EXPECT_TRUE(online);
  watch->kill();
  watch->wait();
  const auto [will_online, will_stamp] = host_state(edge_node.next());
  EXPECT_FALSE(will_online);
  EXPECT_EQ(will_stamp, stamp);

  watch = start_watch(config);
  const auto [again_online, again_stamp] = host_state(edge_node.next());
  EXPECT_TRUE(again_online);
  EXPECT_GE(again_stamp, stamp);
  watch->signal(SIGTERM);
  EXPECT_EQ(watch->wait(), 0);
  const auto [stopped_online, stopped_stamp] = host_state(edge_node.next());
  EXPECT_FALSE(stopped_online);
  EXPECT_EQ(stopped_stamp, again_stamp);
  // Nothing more: the broker dropped the will with the DISCONNECT.
  EXPECT_FALSE(edge_node.next(1s));
}

}  // namespace
}  // namespace rvlt
