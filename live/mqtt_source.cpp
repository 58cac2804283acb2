// live/mqtt_source.cpp
#include "live/mqtt_source.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/io/file_output.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "live/mqtt_client.h"
#include "live/sparkplug.h"

namespace rvlt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds FIRST_RETRY{500};
constexpr milliseconds LAST_RETRY{30000};
constexpr milliseconds CONNECT_TIMEOUT{5000};
// A stop waits this long at most for the broker to take the offline state.
constexpr milliseconds STATE_TIMEOUT{1000};
// One poll hands over at most this many messages, so that it returns in time.
constexpr std::size_t MESSAGES_PER_POLL = 1000;
// At most this many messages are stored in one transaction.
constexpr std::size_t MESSAGES_PER_BATCH = 250;

std::string text_member(const Json& settings, std::string_view key, std::string fallback) {
  const Json* value = settings.find(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_string()) throw InputError("mqtt." + std::string(key) + ": must be a text.");
  return value->text;
}

// The connections of this process that speak for each primary host on each
// broker. Sources of several wells may name the same host: it is online
// while any of them is connected, so one that stops while another reads
// says nothing, and only the last says the host is offline. They share one
// timestamp while any is connected, so that every will and online state of
// the host on that broker agree, whichever of them the broker kept last.
class HostClaims {
 public:
  // The timestamp a connection about to be made registers and states.
  std::int64_t timestamp(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto [at, made] = hosts_.try_emplace(key);
    if (made)
      at->second.timestamp_ms =
          std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return at->second.timestamp_ms;
  }
  void claim(const std::string& key, std::int64_t timestamp_ms) {
    std::lock_guard lock(mutex_);
    auto [at, made] = hosts_.try_emplace(key);
    if (made) at->second.timestamp_ms = timestamp_ms;
    ++at->second.connected;
  }
  // True when no other connection speaks for the host any longer.
  bool release(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto at = hosts_.find(key);
    if (at != hosts_.end() && --at->second.connected > 0) return false;
    if (at != hosts_.end()) hosts_.erase(at);
    return true;
  }
  // After a connection that did not come about: the next one takes a
  // timestamp of its own unless another is connected.
  void forget_unclaimed(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto at = hosts_.find(key);
    if (at != hosts_.end() && at->second.connected == 0) hosts_.erase(at);
  }

 private:
  struct Host {
    int connected = 0;
    std::int64_t timestamp_ms = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Host> hosts_;
};

HostClaims& host_claims() {
  static HostClaims claims;
  return claims;
}

std::filesystem::path under(const std::filesystem::path& data_dir, const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() ? p : data_dir / p;
}

class MqttSource final : public LiveSource {
 public:
  explicit MqttSource(MqttSettings settings)
      : settings_(std::move(settings)), client_(settings_.rules.max_payload_bytes) {
    const auto endpoint = parse_broker_address(settings_.broker);
    if (!endpoint)
      throw InputError("mqtt.broker: " + json_quote(settings_.broker) + " is not tcp://host:port or ssl://host:port.");
    endpoint_ = *endpoint;
    endpoint_.ca_file = settings_.ca_file;
    if (!settings_.primary_host_id.empty()) {
      state_topic_ = host_state_topic(settings_.primary_host_id);
      claim_key_ = endpoint_.host + ":" + std::to_string(endpoint_.port) + "\n" + settings_.primary_host_id;
    }
  }
  ~MqttSource() override { disconnect(); }

  std::string kind() const override { return "mqtt"; }

  SourceStatus status() const override {
    std::lock_guard lock(status_mutex_);
    return status_;
  }

  std::size_t poll(const ReadingSink& sink, milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    std::size_t stored = 0;
    if (!client_.connected() && !connect()) {
      std::this_thread::sleep_until(std::min(deadline, next_attempt_));
      return stored;
    }
    std::size_t handled = 0;
    while (handled < MESSAGES_PER_POLL) {
      Gathered gathered(sparkplug_);
      try {
        const auto left = std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
        std::optional<MqttPublish> m = client_.receive(left);
        if (!m) {
          if (handled == 0) quiet();
          break;
        }
        // What has already arrived behind the first message joins its batch:
        // one transaction for many messages, where a commit per message
        // would wait for the disk each time.
        const Instant now = now_utc();
        for (;;) {
          gather(gathered, std::move(*m), now);
          if (gathered.messages.size() >= MESSAGES_PER_BATCH || handled + gathered.messages.size() >= MESSAGES_PER_POLL)
            break;
          m = client_.receive(milliseconds(0));
          if (!m) break;
        }
      } catch (const MqttError& e) {
        // What was gathered is unacknowledged: the broker sends it again.
        lost("The connection to " + settings_.broker + " was lost (" + e.what() + ").");
        break;
      }
      if (!store(sink, gathered, stored)) {
        // Unacknowledged, the messages stay the session's: the broker sends
        // them again, and what came after them, when the source connects again.
        disconnect();
        std::this_thread::sleep_until(deadline);
        break;
      }
      try {
        for (const MqttPublish& m : gathered.messages) client_.acknowledge(m);
        for (const std::string& topic : gathered.rebirths) client_.publish(topic, rebirth_payload(now_utc()));
        // The host is online while this connection is: a state that says
        // otherwise is answered, with this connection's timestamp.
        if (gathered.offline_stated)
          client_.publish_qos1(state_topic_, host_state_payload(true, state_timestamp_), true, CONNECT_TIMEOUT);
      } catch (const MqttError& e) {
        lost("The connection to " + settings_.broker + " was lost (" + e.what() + ").");
        break;
      }
      handled += gathered.messages.size();
      if (Clock::now() >= deadline) break;
    }
    return stored;
  }

 private:
  // Messages read together and the one batch of what they hold; the
  // Sparkplug decoder's state as it would be once they are stored.
  struct Gathered {
    explicit Gathered(const SparkplugState& state) : sparkplug(state) {}
    std::vector<MqttPublish> messages;
    LiveBatch batch;
    SparkplugState sparkplug;
    std::vector<std::string> rebirths;
    bool offline_stated = false;  // the host's own state topic said offline
  };

  void gather(Gathered& g, MqttPublish m, Instant now) {
    LiveBatch batch;
    if (m.dropped_bytes) {
      batch.errors.push_back(*oversized_payload(*m.dropped_bytes, settings_.rules));
    } else if (!state_topic_.empty() && m.topic == state_topic_) {
      // An offline state here is the will of a connection of ours that was
      // lost, one of an earlier run delivered late, or the session's copy of
      // the offline state this source published when it last stopped.
      g.offline_stated = g.offline_stated || host_state_says_offline(m.payload);
    } else if (settings_.payload == "sparkplug") {
      SparkplugStep step = read_sparkplug(g.sparkplug, m.topic, m.payload, settings_.rules, now);
      if (step.rebirth_topic) g.rebirths.push_back(*step.rebirth_topic);
      batch = std::move(step.batch);
    } else {
      batch = read_json_payload(m.payload, settings_.rules, now);
    }
    g.batch.readings.insert(g.batch.readings.end(), std::make_move_iterator(batch.readings.begin()),
                            std::make_move_iterator(batch.readings.end()));
    g.batch.errors.insert(g.batch.errors.end(), std::make_move_iterator(batch.errors.begin()),
                          std::make_move_iterator(batch.errors.end()));
    g.messages.push_back(std::move(m));
  }

  // Hands the gathered batch to the sink; false when the sink refused it.
  // The decoder's state moves on only once the batch is stored, so that
  // refused messages are read again from the same state.
  bool store(const ReadingSink& sink, Gathered& g, std::size_t& stored) {
    if ((!g.batch.readings.empty() || !g.batch.errors.empty()) && !sink(g.batch)) return refused();
    sparkplug_ = std::move(g.sparkplug);
    stored += g.batch.readings.size();
    std::lock_guard lock(status_mutex_);
    status_.state = settings_.payload == "sparkplug" && sparkplug_offline(sparkplug_) ? "offline" : "reading";
    for (const LiveReading& r : g.batch.readings)
      if (!status_.last_reading || r.time > *status_.last_reading) status_.last_reading = r.time;
    if (!g.batch.errors.empty()) status_.last_error = g.batch.errors.back();
    return true;
  }

  // A poll that found nothing waiting: the source is connected and has read
  // all there is, so a caller reading what is waiting may stop.
  void quiet() {
    std::lock_guard lock(status_mutex_);
    if (status_.state == "reading") status_.state = "connected";
  }

  bool refused() {
    std::lock_guard lock(status_mutex_);
    status_.state = "paused";
    return false;
  }

  // As a primary host, says it is going before it goes: a DISCONNECT makes
  // the broker drop the will, which would otherwise have said so.
  void disconnect() {
    if (claimed_ && client_.connected() && release()) {
      try {
        client_.publish_qos1(state_topic_, host_state_payload(false, state_timestamp_), true, STATE_TIMEOUT);
      } catch (const MqttError&) {
        // The connection is gone: the broker publishes the will instead.
      }
    }
    release();
    client_.disconnect();
  }

  // True when this connection was the last to speak for the host.
  bool release() {
    if (!claimed_) return false;
    claimed_ = false;
    return host_claims().release(claim_key_);
  }

  bool connect() {
    if (Clock::now() < next_attempt_) return false;
    MqttConnectOptions options;
    options.client_id = settings_.client_id;
    options.clean_session = false;
    options.keep_alive_s = settings_.keep_alive_s;
    if (!settings_.username.empty()) options.username = settings_.username;
    if (!settings_.password.empty()) options.password = settings_.password;
    const bool host = !state_topic_.empty();
    if (host) {
      state_timestamp_ = host_claims().timestamp(claim_key_);
      options.will = MqttWill{state_topic_, host_state_payload(false, state_timestamp_), 1, true};
    }
    std::string why;
    try {
      client_.connect(endpoint_, options, CONNECT_TIMEOUT);
      const int granted = client_.subscribe(settings_.topic, 1, CONNECT_TIMEOUT);
      (void)granted;  // QoS 0 granted: the broker's choice; such messages need no acknowledgement
      // Online only once subscribed: an edge node that births on seeing it
      // must find the subscription there.
      if (host) {
        client_.publish_qos1(state_topic_, host_state_payload(true, state_timestamp_), true, CONNECT_TIMEOUT);
        // Subscribed after stating itself online, the broker's retained state
        // is that one; an offline one later is a lost connection's will.
        client_.subscribe(state_topic_, 1, CONNECT_TIMEOUT);
        host_claims().claim(claim_key_, state_timestamp_);
        claimed_ = true;
      }
    } catch (const MqttRefused& e) {
      why = reason(e.code);
    } catch (const MqttError& e) {
      why = e.what();
    }
    if (!why.empty()) {
      if (host) host_claims().forget_unclaimed(claim_key_);
      client_.disconnect();
      next_attempt_ = Clock::now() + retry_;
      const long long tenths = retry_.count() / 100;
      retry_ = std::min(retry_ * 2, LAST_RETRY);
      std::lock_guard lock(status_mutex_);
      status_.state = "offline";
      status_.last_error = "The broker " + settings_.broker + " did not take the connection (" + why +
                           "); it is tried again in " + std::to_string(tenths / 10) + "." +
                           std::to_string(tenths % 10) + " s.";
      return false;
    }
    retry_ = FIRST_RETRY;
    std::lock_guard lock(status_mutex_);
    status_.state = "connected";
    return true;
  }

  static std::string reason(int code) {
    switch (code) {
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
        return "refused with code " + std::to_string(code);
    }
  }

  void lost(std::string sentence) {
    // Gone without DISCONNECT: the broker publishes the will, and a source
    // of the same host still connected answers it.
    release();
    client_.disconnect();
    next_attempt_ = Clock::now() + retry_;
    std::lock_guard lock(status_mutex_);
    status_.state = "offline";
    status_.last_error = std::move(sentence);
  }

  MqttSettings settings_;
  MqttEndpoint endpoint_;
  MqttClient client_;
  Clock::time_point next_attempt_{};
  milliseconds retry_ = FIRST_RETRY;
  std::string state_topic_;  // empty: not a primary host
  std::string claim_key_;
  bool claimed_ = false;              // this connection speaks for the host
  std::int64_t state_timestamp_ = 0;  // of the connection's will and online state
  SparkplugState sparkplug_;
  mutable std::mutex status_mutex_;
  SourceStatus status_;
};

}  // namespace

MqttSettings mqtt_settings(const SourceContext& context, const Json& settings) {
  if (!settings.is_object()) throw InputError("mqtt: the source's settings must be an object.");
  static constexpr std::string_view KNOWN[] = {
      "kind",    "broker",   "topic",        "client_id",     "payload",           "import",
      "ca_file", "username", "password_env", "password_file", "max_payload_bytes", "keep_alive_s",
      "primary_host_id"};
  for (const auto& [key, value] : settings.object) {
    if (key == "password")
      throw InputError(
          "mqtt.password: a password is not kept in the watch configuration; name the variable that "
          "holds it in password_env, or a file in password_file.");
    if (std::find(std::begin(KNOWN), std::end(KNOWN), key) == std::end(KNOWN))
      throw InputError("mqtt." + key + ": is not a setting of an MQTT source.");
  }
  MqttSettings out;
  out.broker = text_member(settings, "broker", out.broker);
  if (out.broker.find('@') != std::string::npos)
    throw InputError(
        "mqtt.broker: give the user name in username and the password in password_env, not in the address.");
  const std::optional<MqttEndpoint> endpoint = parse_broker_address(out.broker);
  if (!endpoint)
    throw InputError("mqtt.broker: " + json_quote(out.broker) + " is not tcp://host:port or ssl://host:port.");
  const bool tls = endpoint->tls;
  out.topic = text_member(settings, "topic", "");
  if (out.topic.empty()) throw InputError("mqtt.topic: the topic to subscribe to is missing.");
  out.client_id = text_member(settings, "client_id", "rvlt-" + context.well);
  if (out.client_id.empty() || out.client_id.size() > 200)
    throw InputError("mqtt.client_id: must be a text of 1 to 200 characters.");
  out.payload = text_member(settings, "payload", out.payload);
  if (out.payload != "json" && out.payload != "sparkplug")
    throw InputError("mqtt.payload: must be \"json\" or \"sparkplug\".");
  if (const std::string ca = text_member(settings, "ca_file", ""); !ca.empty()) {
    if (!tls) throw InputError("mqtt.ca_file: TLS needs an ssl:// broker address.");
    out.ca_file = under(context.data_dir, ca).string();
    if (!std::filesystem::is_regular_file(out.ca_file))
      throw InputError("mqtt.ca_file: " + json_quote(out.ca_file) + " is not a file.");
  }
  out.username = text_member(settings, "username", "");
  if (const std::string file = text_member(settings, "password_file", ""); !file.empty()) {
    const auto text = read_file(under(context.data_dir, file).string());
    if (!text) throw InputError("mqtt.password_file: " + json_quote(file) + " cannot be read.");
    out.password = std::string(trim_space(*text));
  } else {
    const std::string variable = text_member(settings, "password_env", "RVLT_MQTT_PASSWORD");
    if (const char* value = std::getenv(variable.c_str())) out.password = value;
  }
  std::size_t max_bytes = DEFAULT_MAX_PAYLOAD_BYTES;
  if (const Json* limit = settings.find("max_payload_bytes"); limit != nullptr && !limit->is_null()) {
    if (limit->kind != Json::Kind::Int || limit->integer < 1 || limit->integer > (std::int64_t{256} << 20))
      throw InputError("mqtt.max_payload_bytes: must be a whole number from 1 to 268435456.");
    max_bytes = static_cast<std::size_t>(limit->integer);
  }
  if (const Json* keep = settings.find("keep_alive_s"); keep != nullptr && !keep->is_null()) {
    if (keep->kind != Json::Kind::Int || keep->integer < 5 || keep->integer > 3600)
      throw InputError("mqtt.keep_alive_s: must be a whole number of seconds from 5 to 3600.");
    out.keep_alive_s = static_cast<int>(keep->integer);
  }
  if (const Json* host = settings.find("primary_host_id"); host != nullptr && !host->is_null()) {
    if (!host->is_string()) throw InputError("mqtt.primary_host_id: must be a text.");
    if (out.payload != "sparkplug")
      throw InputError(
          "mqtt.primary_host_id: a primary host's state is a Sparkplug B message; set payload to \"sparkplug\" "
          "or leave the setting out.");
    if (const auto problem = host_id_problem(host->text))
      throw InputError("mqtt.primary_host_id: " + *problem);
    out.primary_host_id = host->text;
  }
  Json import;
  if (const Json* value = settings.find("import"); value != nullptr && value->is_string()) {
    const auto text = read_file(under(context.data_dir, value->text).string());
    if (!text) throw InputError("mqtt.import: " + json_quote(value->text) + " cannot be read.");
    try {
      import = parse_json(*text);
    } catch (const InputError& e) {
      throw InputError("mqtt.import: " + json_quote(value->text) + " is not JSON: " + e.what());
    }
  } else if (value != nullptr) {
    import = *value;
  }
  out.rules = payload_rules(context.well, &import, max_bytes);
  return out;
}

std::unique_ptr<LiveSource> make_mqtt_source(const SourceContext& context, const Json& settings) {
  return std::make_unique<MqttSource>(mqtt_settings(context, settings));
}

}  // namespace rvlt
