// live/mqtt_source.cpp
#include "live/mqtt_source.h"

#include <MQTTClient.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/io/file_output.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "live/sparkplug.h"

namespace rvlt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds FIRST_RETRY{500};
constexpr milliseconds LAST_RETRY{30000};
constexpr int CONNECT_TIMEOUT_S = 5;
// One poll hands over at most this many messages, so that it returns in time.
constexpr std::size_t MESSAGES_PER_POLL = 1000;

std::string text_member(const Json& settings, std::string_view key, std::string fallback) {
  const Json* value = settings.find(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_string()) throw ValueError("mqtt." + std::string(key) + ": must be a text.");
  return value->text;
}

std::filesystem::path under(const std::filesystem::path& data_dir, const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() ? p : data_dir / p;
}

std::string file_safe(std::string_view text) {
  std::string out;
  for (const char c : text)
    out.push_back(
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ? c : '_');
  return out;
}

struct Message {
  std::string topic;
  std::string payload;
};

// Messages held back on disk, in order: each the lengths of its topic and
// payload on a line, then topic and payload as they came.
void save_pending(const std::filesystem::path& path, const std::deque<Message>& messages) {
  create_parents(path.string());
  std::string text;
  for (const Message& m : messages)
    text += std::to_string(m.topic.size()) + " " + std::to_string(m.payload.size()) + "\n" + m.topic + m.payload;
  const std::filesystem::path part = path.string() + ".part";
  write_file(part.string(), text);
  std::filesystem::rename(part, path);
}

std::deque<Message> load_pending(const std::filesystem::path& path) {
  std::deque<Message> out;
  const auto text = read_file(path.string());
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t lengths[2] = {0, 0};
    for (std::size_t& length : lengths) {
      const auto [end, ec] = std::from_chars(text->data() + at, text->data() + text->size(), length);
      if (ec != std::errc() || end == text->data() + text->size()) return out;
      at = static_cast<std::size_t>(end - text->data()) + 1;  // past the blank or the line end
    }
    if (lengths[0] > text->size() - std::min(at, text->size()) ||
        lengths[1] > text->size() - std::min(at, text->size()) - lengths[0])
      return out;
    out.push_back({text->substr(at, lengths[0]), text->substr(at + lengths[0], lengths[1])});
    at += lengths[0] + lengths[1];
  }
  return out;
}

class MqttSource final : public LiveSource {
 public:
  explicit MqttSource(MqttSettings settings) : settings_(std::move(settings)) {
    if (MQTTClient_create(&client_, settings_.broker.c_str(), settings_.client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                          nullptr) != MQTTCLIENT_SUCCESS)
      throw ValueError("mqtt.broker: " + json_quote(settings_.broker) + " is not a broker address Paho accepts.");
    pending_ = load_pending(settings_.pending_file);
  }
  ~MqttSource() override {
    if (connected_) MQTTClient_disconnect(client_, 1000);
    MQTTClient_destroy(&client_);
  }

  std::string kind() const override { return "mqtt"; }

  SourceStatus status() const override {
    std::lock_guard lock(status_mutex_);
    return status_;
  }

  std::size_t poll(const ReadingSink& sink, milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    std::size_t stored = 0;
    // What was held back goes first, in its order, before anything new is read.
    while (!pending_.empty()) {
      if (!deliver(sink, pending_.front(), stored)) {
        std::this_thread::sleep_until(deadline);
        return stored;
      }
      pending_.pop_front();
      keep_pending();
    }
    if (!connected_ && !connect()) {
      std::this_thread::sleep_until(std::min(deadline, next_attempt_));
      return stored;
    }
    for (std::size_t n = 0; n < MESSAGES_PER_POLL; ++n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      auto m = receive(std::max<long long>(left, 0));
      if (!m) break;
      if (!deliver(sink, *m, stored)) {
        hold_back(std::move(*m));
        break;
      }
      if (Clock::now() >= deadline) break;
    }
    return stored;
  }

 private:
  // Hands the message's batch to the sink; false when the sink refused it.
  bool deliver(const ReadingSink& sink, const Message& m, std::size_t& stored) {
    const Instant now = now_utc();
    LiveBatch batch;
    if (settings_.payload == "sparkplug") {
      // The decoder's state moves on only once the batch is stored, so that a
      // refused message is read again from the same state.
      SparkplugState next = sparkplug_;
      SparkplugStep step = read_sparkplug(next, m.topic, m.payload, settings_.rules, now);
      if (!step.batch.readings.empty() || !step.batch.errors.empty()) {
        if (!sink(step.batch)) return refused();
      }
      sparkplug_ = std::move(next);
      if (step.rebirth_topic && connected_) {
        const std::string body = rebirth_payload(now);
        MQTTClient_deliveryToken token;
        MQTTClient_publish(client_, step.rebirth_topic->c_str(), static_cast<int>(body.size()), body.data(), 0, 0,
                           &token);
      }
      batch = std::move(step.batch);
    } else {
      batch = read_json_payload(m.payload, settings_.rules, now);
      if ((!batch.readings.empty() || !batch.errors.empty()) && !sink(batch)) return refused();
    }
    stored += batch.readings.size();
    std::lock_guard lock(status_mutex_);
    status_.state = settings_.payload == "sparkplug" && sparkplug_offline(sparkplug_) ? "offline" : "reading";
    for (const LiveReading& r : batch.readings)
      if (!status_.last_reading || r.time > *status_.last_reading) status_.last_reading = r.time;
    if (!batch.errors.empty()) status_.last_error = batch.errors.back();
    return true;
  }

  // The next message, waiting at most `wait_ms`; nothing when none came or
  // the connection is lost.
  std::optional<Message> receive(long long wait_ms) {
    char* topic = nullptr;
    int topic_length = 0;
    MQTTClient_message* message = nullptr;
    const int rc = MQTTClient_receive(client_, &topic, &topic_length, &message, static_cast<unsigned long>(wait_ms));
    if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED) {
      lost("The connection to " + settings_.broker + " was lost (" + MQTTClient_strerror(rc) + ").");
      return std::nullopt;
    }
    if (message == nullptr) {
      if (topic != nullptr) MQTTClient_free(topic);
      if (!MQTTClient_isConnected(client_)) lost("The connection to " + settings_.broker + " was lost.");
      return std::nullopt;
    }
    Message m{topic_length > 0 ? std::string(topic, static_cast<std::size_t>(topic_length)) : std::string(topic),
              std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen))};
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic);
    return m;
  }

  // The sink refused `m`. Paho has acknowledged it already, and any message
  // it has read meanwhile, also one read for it while another client of the
  // process waited: those are kept on disk in order, and the connection is
  // closed, so that what comes next waits at the broker, unacknowledged,
  // until the sink takes the held-back messages.
  void hold_back(Message m) {
    pending_.push_back(std::move(m));
    while (connected_) {
      auto more = receive(0);
      if (!more) break;
      pending_.push_back(std::move(*more));
    }
    keep_pending();
    if (connected_) MQTTClient_disconnect(client_, 1000);
    connected_ = false;
  }

  void keep_pending() {
    try {
      if (pending_.empty()) {
        std::filesystem::remove(settings_.pending_file);
      } else {
        save_pending(settings_.pending_file, pending_);
      }
    } catch (const std::exception&) {
      // Kept in memory all the same; only a restart before they are stored would lose them.
    }
  }

  bool refused() {
    std::lock_guard lock(status_mutex_);
    status_.state = "paused";
    return false;
  }

  bool connect() {
    if (Clock::now() < next_attempt_) return false;
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.keepAliveInterval = settings_.keep_alive_s;
    options.cleansession = 0;
    options.connectTimeout = CONNECT_TIMEOUT_S;
    if (!settings_.username.empty()) options.username = settings_.username.c_str();
    if (!settings_.password.empty()) options.password = settings_.password.c_str();
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    if (!settings_.ca_file.empty()) {
      ssl.trustStore = settings_.ca_file.c_str();
      ssl.enableServerCertAuth = 1;
      options.ssl = &ssl;
    }
    int rc = MQTTClient_connect(client_, &options);
    if (rc == MQTTCLIENT_SUCCESS) {
      rc = MQTTClient_subscribe(client_, settings_.topic.c_str(), 1);
      if (rc != MQTTCLIENT_SUCCESS) MQTTClient_disconnect(client_, 0);
    }
    if (rc != MQTTCLIENT_SUCCESS) {
      next_attempt_ = Clock::now() + retry_;
      const long long tenths = retry_.count() / 100;
      retry_ = std::min(retry_ * 2, LAST_RETRY);
      std::lock_guard lock(status_mutex_);
      status_.state = "offline";
      status_.last_error = "The broker " + settings_.broker + " did not take the connection (" + reason(rc) +
                           "); it is tried again in " + std::to_string(tenths / 10) + "." +
                           std::to_string(tenths % 10) + " s.";
      return false;
    }
    connected_ = true;
    retry_ = FIRST_RETRY;
    std::lock_guard lock(status_mutex_);
    status_.state = "connected";
    return true;
  }

  static std::string reason(int rc) {
    switch (rc) {
      case 1:
        return "protocol version refused";
      case 2:
        return "client ID refused";
      case 3:
        return "server unavailable";
      case 4:
        return "user name or password refused";
      case 5:
        return "not authorised";
      default:
        break;
    }
    const char* text = MQTTClient_strerror(rc);
    return text != nullptr ? text : "error " + std::to_string(rc);
  }

  void lost(std::string sentence) {
    connected_ = false;
    next_attempt_ = Clock::now() + retry_;
    std::lock_guard lock(status_mutex_);
    status_.state = "offline";
    status_.last_error = std::move(sentence);
  }

  MqttSettings settings_;
  MQTTClient client_ = nullptr;
  bool connected_ = false;
  Clock::time_point next_attempt_{};
  milliseconds retry_ = FIRST_RETRY;
  std::deque<Message> pending_;
  SparkplugState sparkplug_;
  mutable std::mutex status_mutex_;
  SourceStatus status_;
};

}  // namespace

MqttSettings mqtt_settings(const SourceContext& context, const Json& settings) {
  if (!settings.is_object()) throw ValueError("mqtt: the source's settings must be an object.");
  static constexpr std::string_view KNOWN[] = {
      "kind",    "broker",   "topic",        "client_id",     "payload",           "import",
      "ca_file", "username", "password_env", "password_file", "max_payload_bytes", "keep_alive_s"};
  for (const auto& [key, value] : settings.object) {
    if (key == "password")
      throw ValueError(
          "mqtt.password: a password is not kept in the watch configuration; name the variable that "
          "holds it in password_env, or a file in password_file.");
    if (std::find(std::begin(KNOWN), std::end(KNOWN), key) == std::end(KNOWN))
      throw ValueError("mqtt." + key + ": is not a setting of an MQTT source.");
  }
  MqttSettings out;
  out.broker = text_member(settings, "broker", out.broker);
  if (out.broker.find('@') != std::string::npos)
    throw ValueError(
        "mqtt.broker: give the user name in username and the password in password_env, not in the address.");
  const bool tls = out.broker.starts_with("ssl://") || out.broker.starts_with("mqtts://");
  if (!tls && !out.broker.starts_with("tcp://") && !out.broker.starts_with("mqtt://"))
    throw ValueError("mqtt.broker: " + json_quote(out.broker) + " is not tcp://host:port or ssl://host:port.");
  out.topic = text_member(settings, "topic", "");
  if (out.topic.empty()) throw ValueError("mqtt.topic: the topic to subscribe to is missing.");
  out.client_id = text_member(settings, "client_id", "rvlt-" + context.well);
  if (out.client_id.empty() || out.client_id.size() > 200)
    throw ValueError("mqtt.client_id: must be a text of 1 to 200 characters.");
  out.payload = text_member(settings, "payload", out.payload);
  if (out.payload != "json" && out.payload != "sparkplug")
    throw ValueError("mqtt.payload: must be \"json\" or \"sparkplug\".");
  if (const std::string ca = text_member(settings, "ca_file", ""); !ca.empty()) {
    if (!tls) throw ValueError("mqtt.ca_file: TLS needs an ssl:// broker address.");
    out.ca_file = under(context.data_dir, ca).string();
    if (!std::filesystem::is_regular_file(out.ca_file))
      throw ValueError("mqtt.ca_file: " + json_quote(out.ca_file) + " is not a file.");
  }
  out.username = text_member(settings, "username", "");
  if (const std::string file = text_member(settings, "password_file", ""); !file.empty()) {
    const auto text = read_file(under(context.data_dir, file).string());
    if (!text) throw ValueError("mqtt.password_file: " + json_quote(file) + " cannot be read.");
    out.password = std::string(trim_space(*text));
  } else {
    const std::string variable = text_member(settings, "password_env", "RVLT_MQTT_PASSWORD");
    if (const char* value = std::getenv(variable.c_str())) out.password = value;
  }
  std::size_t max_bytes = DEFAULT_MAX_PAYLOAD_BYTES;
  if (const Json* limit = settings.find("max_payload_bytes"); limit != nullptr && !limit->is_null()) {
    if (limit->kind != Json::Kind::Int || limit->integer < 1 || limit->integer > (std::int64_t{256} << 20))
      throw ValueError("mqtt.max_payload_bytes: must be a whole number from 1 to 268435456.");
    max_bytes = static_cast<std::size_t>(limit->integer);
  }
  if (const Json* keep = settings.find("keep_alive_s"); keep != nullptr && !keep->is_null()) {
    if (keep->kind != Json::Kind::Int || keep->integer < 5 || keep->integer > 3600)
      throw ValueError("mqtt.keep_alive_s: must be a whole number of seconds from 5 to 3600.");
    out.keep_alive_s = static_cast<int>(keep->integer);
  }
  Json import;
  if (const Json* value = settings.find("import"); value != nullptr && value->is_string()) {
    const auto text = read_file(under(context.data_dir, value->text).string());
    if (!text) throw ValueError("mqtt.import: " + json_quote(value->text) + " cannot be read.");
    try {
      import = parse_json(*text);
    } catch (const ValueError& e) {
      throw ValueError("mqtt.import: " + json_quote(value->text) + " is not JSON: " + e.what());
    }
  } else if (value != nullptr) {
    import = *value;
  }
  out.rules = payload_rules(context.well, &import, max_bytes);
  out.pending_file = context.data_dir / "live" / "mqtt" / (file_safe(out.client_id) + ".pending");
  return out;
}

std::unique_ptr<LiveSource> make_mqtt_source(const SourceContext& context, const Json& settings) {
  return std::make_unique<MqttSource>(mqtt_settings(context, settings));
}

}  // namespace rvlt
