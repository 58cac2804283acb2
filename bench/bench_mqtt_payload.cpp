// How fast the MQTT source reads its messages: a JSON instant of twelve
// named channels through an import object with units, a JSON tag per
// message, and a Sparkplug B NDATA of twelve metrics named by alias; and the
// whole path of a subscription, from a local mosquitto (started here on a
// loopback port of its own) through the source into a sink that counts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/policy_main.h"
#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "live/mqtt_payload.h"
#include "live/mqtt_source.h"
#include "live/sparkplug.h"
#include "storage/live_store.h"
#include "tests/common/child_process.h"
#include "tests/common/loopback_socket.h"
#include "tests/common/mosquitto.h"
#include "tests/common/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const char* const NAMES[12] = {"Motor Amps", "Motor Volts", "Motor Temp F", "Intake Temp",
                               "PIP kPa",    "PDP",         "Vibration",    "Drive Frequency",
                               "BFPD",       "GVF",         "Sand",         "Leakage Current"};
const char* const IMPORT = R"({"columns": {"Motor Temp F": {"channel": "motor_temp_c", "unit": "°F"},
  "PIP kPa": {"channel": "intake_pressure_psi", "unit": "kPa"}, "Drive Frequency": {"channel": "frequency_hz"}}})";

rvlt::PayloadRules rules() {
  const rvlt::Json import = rvlt::parse_json(IMPORT);
  return rvlt::payload_rules("W-12", &import, rvlt::DEFAULT_MAX_PAYLOAD_BYTES);
}

std::string instant_message() {
  std::string out = R"({"time": "2026-12-18T07:59:00Z", "values": {)";
  for (int i = 0; i < 12; ++i) out += std::string(i ? ", " : "") + "\"" + NAMES[i] + "\": " + std::to_string(100.5 + i);
  return out + "}}";
}

const rvlt::Instant NOW = rvlt::_parse_timestamp("2026-12-18T08:00:00+00:00", 0);

void BM_JsonInstant(benchmark::State& state) {
  const rvlt::PayloadRules r = rules();
  const std::string message = instant_message();
  std::size_t readings = 0;
  for (auto _ : state) {
    const rvlt::LiveBatch batch = rvlt::read_json_payload(message, r, NOW);
    readings += batch.readings.size();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["readings/s"] = benchmark::Counter(static_cast<double>(readings), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JsonInstant);

void BM_JsonTag(benchmark::State& state) {
  const rvlt::PayloadRules r = rules();
  const std::string message =
      R"({"name": "PIP kPa", "time": "2026-12-18T07:59:00.250Z", "value": 8273.7, "quality": "Good"})";
  for (auto _ : state) benchmark::DoNotOptimize(rvlt::read_json_payload(message, r, NOW));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_JsonTag);

void BM_SparkplugData(benchmark::State& state) {
  const rvlt::PayloadRules r = rules();
  std::vector<rvlt::SparkplugMetric> born, by_alias;
  for (std::uint64_t i = 0; i < 12; ++i) {
    rvlt::SparkplugMetric m;
    m.name = NAMES[i];
    m.alias = i + 1;
    m.value = 100.5 + static_cast<double>(i);
    born.push_back(m);
    m.name.clear();
    by_alias.push_back(m);
  }
  rvlt::SparkplugState decoder;
  rvlt::read_sparkplug(decoder, "spBv1.0/g/NBIRTH/e", rvlt::encode_sparkplug(1797580740000ULL, 0, born), r, NOW);
  std::vector<std::string> data;
  for (std::uint64_t seq = 0; seq < 256; ++seq) data.push_back(rvlt::encode_sparkplug(1797580790000ULL, seq, by_alias));
  std::size_t seq = 1, readings = 0;
  for (auto _ : state) {
    const rvlt::SparkplugStep step = rvlt::read_sparkplug(decoder, "spBv1.0/g/NDATA/e", data[seq], r, NOW);
    readings += step.batch.readings.size();
    seq = (seq + 1) % 256;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["readings/s"] = benchmark::Counter(static_cast<double>(readings), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SparkplugData);

// Messages published at QoS 1 while the source does not poll, then read by
// the source through to the sink: the time is the source's, broker included.
// With range(0) 1 the sink is the live store on a real library file, each
// message an instant of its own, as the watcher stores them.
void BM_IngestThroughBroker(benchmark::State& state) {
  const bool into_store = state.range(0) == 1;
  constexpr int MESSAGES = 2000;
  rvlt::testing::TempDir dir;
  const std::uint16_t port = rvlt::testing::free_port();
  std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
                                        << "max_queued_messages 100000\n"
                                        << (::geteuid() == 0 ? "user root\n" : "");
  rvlt::testing::ChildProcess broker("/usr/sbin/mosquitto", {"-c", dir / "mosquitto.conf"}, {});
  for (int i = 0; i < 200; ++i) {
    try {
      rvlt::testing::close_socket(rvlt::testing::connect_loopback(port));
      break;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  rvlt::Json settings = rvlt::parse_json(R"({"topic": "wells/w12/#", "client_id": "bench-w12"})");
  settings.set("broker", rvlt::Json::from_string(url));
  settings.set("import", rvlt::parse_json(IMPORT));
  auto source = rvlt::make_mqtt_source({"W-12", dir.path()}, settings);
  std::size_t stored = 0;
  std::unique_ptr<rvlt::LiveStore> store;
  if (into_store) store = std::make_unique<rvlt::LiveStore>(dir / "assets.db");
  const rvlt::ReadingSink sink = [&](const rvlt::LiveBatch& b) {
    if (store && !store->store(b.readings)) return false;
    stored += b.readings.size();
    return true;
  };
  source->poll(sink, 100ms);
  // The publisher is a process of its own, so that only the source is timed.
  {
    std::ofstream lines(dir / "messages.txt");
    const std::string message = instant_message();
    for (int i = 0; i < MESSAGES; ++i) {
      std::string line = message;
      if (into_store) {
        // 2026-12-18T07:59:00Z, then a second more for each message.
        const int second = i % 60, minute = 59 + i / 60;
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-%02dT%02d:%02d:%02dZ", 18 + minute / 1440, (7 + minute / 60) % 24,
                      minute % 60, second);
        line.replace(line.find("2026-12-18T07:59:00Z"), 20, time);
      }
      lines << line << "\n";
    }
  }
  const std::string publish = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) +
                              " -q 1 -t wells/w12/drive -l < " + (dir / "messages.txt");
  for (auto _ : state) {
    state.PauseTiming();
    rvlt::testing::ChildProcess publisher("/bin/sh", {"-c", publish}, {});
    publisher.read_both();
    publisher.wait();
    const std::size_t target = stored + MESSAGES * 12;
    state.ResumeTiming();
    while (stored < target) source->poll(sink, 50ms);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * MESSAGES);
  state.counters["readings/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * MESSAGES * 12, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestThroughBroker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_under_memory_policy(argc, argv); }
