// The MQTT source against a real broker (Debian's mosquitto on a loopback
// port) and a publisher of the test's own (a Paho client, another client than
// the program's): each message stored once, what was published while the
// source was down or the broker was restarted received afterwards, nothing
// lost while the sink refuses, and a message over the size limit read past.
#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io/file_output.h"
#include "core/io/json.h"
#include "core/model/errors.h"
#include "live/mqtt_client.h"
#include "live/mqtt_source.h"
#include "live/sparkplug.h"
#include "tests/common/environment.h"
#include "tests/common/mosquitto.h"
#include "tests/common/temp_dir.h"

#if !defined(_WIN32)
#include "tests/common/child_process.h"
#endif

namespace rvlt {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::free_port;

// A name no other test's client has: a broker that outlives the test keeps
// each client ID's session.
std::string unique(const std::string& name) {
  std::random_device seed;
  return name + "-" + std::to_string(seed()) + std::to_string(seed());
}

// How a client of the test's own signs in.
struct Login {
  std::string ca_file;  // TLS when set
  std::string username;
  std::string password;
};

// A Paho client of the test's own, as a field device's, with a clean session.
class TestClient {
 public:
  TestClient(const std::string& url, const Login& login) {
    if (MQTTClient_create(&client_, url.c_str(), unique("rvlt-test-client").c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                          nullptr) != MQTTCLIENT_SUCCESS)
      throw std::runtime_error("MQTTClient_create " + url);
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.cleansession = 1;
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    if (!login.ca_file.empty()) {
      ssl.trustStore = login.ca_file.c_str();
      ssl.enableServerCertAuth = 1;
      options.ssl = &ssl;
    }
    if (!login.username.empty()) options.username = login.username.c_str();
    if (!login.password.empty()) options.password = login.password.c_str();
    const int rc = MQTTClient_connect(client_, &options);
    if (rc != MQTTCLIENT_SUCCESS) {
      MQTTClient_destroy(&client_);
      throw std::runtime_error("MQTTClient_connect " + url + ": " + std::to_string(rc));
    }
  }
  ~TestClient() {
    MQTTClient_disconnect(client_, 1000);
    MQTTClient_destroy(&client_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Returning once the broker has taken it (PUBACK, or PUBCOMP at QoS 2).
  int publish(const std::string& topic, const std::string& payload, int qos = 1) {
    MQTTClient_deliveryToken token = 0;
    int rc =
        MQTTClient_publish(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, 0, &token);
    if (rc == MQTTCLIENT_SUCCESS) rc = MQTTClient_waitForCompletion(client_, token, 5000);
    return rc;
  }
  int subscribe(const std::string& topic) { return MQTTClient_subscribe(client_, topic.c_str(), 0); }
  // The payload of the next message, or nothing within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      char* topic = nullptr;
      int length = 0;
      MQTTClient_message* message = nullptr;
      if (MQTTClient_receive(client_, &topic, &length, &message, 100) != MQTTCLIENT_SUCCESS) return std::nullopt;
      if (topic != nullptr) MQTTClient_free(topic);
      if (message == nullptr) continue;
      std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
      MQTTClient_freeMessage(&message);
      return payload;
    }
    return std::nullopt;
  }

 private:
  MQTTClient client_ = nullptr;
};

// Publishes through a client of the test's own, as a field device would.
void publish(const Broker& broker, const std::string& topic, const std::string& payload, const Login& login = {},
             int qos = 1) {
  TestClient publisher(broker.url(), login);
  ASSERT_EQ(publisher.publish(topic, payload, qos), MQTTCLIENT_SUCCESS) << topic;
}

#if !defined(_WIN32)
// Runs a tool of the test's setup to its end; false when it fails.
bool run(const std::string& program, const std::vector<std::string>& arguments) {
  testing::ChildProcess tool(program, arguments, {});
  tool.read_both();
  return tool.wait() == 0;
}
#endif

// A sink that stores in memory, or refuses while told to.
struct Store {
  std::vector<LiveReading> readings;
  std::vector<std::string> errors;
  int refusals = 0;
  bool refusing = false;
  ReadingSink sink() {
    return [this](const LiveBatch& batch) {
      if (refusing) {
        ++refusals;
        return false;
      }
      readings.insert(readings.end(), batch.readings.begin(), batch.readings.end());
      errors.insert(errors.end(), batch.errors.begin(), batch.errors.end());
      return true;
    };
  }
};

class MqttSourceTest : public ::testing::Test {
 protected:
  std::unique_ptr<LiveSource> source(std::string payload = "json", std::string client_id = "rvlt-test-w12",
                                     std::string topic = "wells/w12/#", const char* more = R"({"kind": "mqtt"})") {
    Json settings = parse_json(more);
    settings.set("topic", Json::from_string(topic));
    settings.set("client_id", Json::from_string(client_id + tag));
    settings.set("broker", Json::from_string(broker.url()));
    settings.set("payload", Json::from_string(payload));
    if (payload == "sparkplug" && topic == "wells/w12/#") settings.set("topic", Json::from_string("spBv1.0/field/#"));
    return make_mqtt_source({"W-12", dir.path()}, settings);
  }
  // Polls until the store holds `count` readings, for at most a few seconds.
  void poll_until(LiveSource& s, std::size_t count, std::chrono::seconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (store.readings.size() < count && std::chrono::steady_clock::now() < end) s.poll(store.sink(), 100ms);
  }
  static std::string message(double amps) {
    return R"({"time": "2026-12-18T07:00:00Z", "values": {"amps": )" + std::to_string(amps) + "}}";
  }
  std::vector<double> values() const {
    std::vector<double> out;
    for (const LiveReading& r : store.readings) out.push_back(r.value);
    return out;
  }

  testing::TempDir dir;
  Broker broker{dir};
  Store store;
  const std::string tag = unique("");  // the test's client IDs are its own
};

TEST_F(MqttSourceTest, StoresEachMessageOnce) {
  auto s = source();
  s->poll(store.sink(), 100ms);  // connects and subscribes
  EXPECT_EQ(s->status().state, "connected");
  for (int i = 1; i <= 3; ++i) publish(broker, "wells/w12/drive", message(i));
  poll_until(*s, 3);
  EXPECT_EQ(s->status().state, "reading");
  s->poll(store.sink(), 300ms);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(store.readings[0].channel, "motor_current_a");
  // Nothing more waiting: connected, so that a caller reading what waits may stop.
  EXPECT_EQ(s->status().state, "connected");
  ASSERT_TRUE(s->status().last_reading);
}

TEST_F(MqttSourceTest, ReceivesWhatWasPublishedWhileItWasDown) {
  source()->poll(store.sink(), 100ms);  // the broker now keeps a session for the client ID
  publish(broker, "wells/w12/drive", message(7));
  publish(broker, "wells/w12/drive", message(8));
  auto again = source();
  poll_until(*again, 2);
  EXPECT_EQ(values(), (std::vector<double>{7, 8}));
}

TEST_F(MqttSourceTest, ReconnectsAfterTheBrokerRestartsAndReceivesWhatWasQueued) {
  auto s = source();
  s->poll(store.sink(), 100ms);
  publish(broker, "wells/w12/drive", message(1));
  poll_until(*s, 1);
  broker.stop();
  for (int i = 0; i < 3; ++i) s->poll(store.sink(), 100ms);
  EXPECT_EQ(s->status().state, "offline");
  EXPECT_FALSE(s->status().last_error.empty());
  broker.start();
  publish(broker, "wells/w12/drive", message(2));
  publish(broker, "wells/w12/drive", message(3));
  poll_until(*s, 3);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3}));
}

TEST_F(MqttSourceTest, ARefusingSinkGetsTheSameMessagesAgainAndNothingIsLost) {
  auto s = source();
  s->poll(store.sink(), 100ms);
  store.refusing = true;
  publish(broker, "wells/w12/drive", message(1));
  publish(broker, "wells/w12/drive", message(2));
  for (int i = 0; i < 5; ++i) s->poll(store.sink(), 100ms);
  // Offered again at each poll: unacknowledged, the broker kept them.
  EXPECT_GE(store.refusals, 2);
  EXPECT_TRUE(store.readings.empty());
  EXPECT_EQ(s->status().state, "paused");
  store.refusing = false;
  poll_until(*s, 2);
  EXPECT_EQ(values(), (std::vector<double>{1, 2}));
  // The program stops while the sink still refuses; the next one gets it.
  store.refusing = true;
  publish(broker, "wells/w12/drive", message(3));
  for (int i = 0; i < 3; ++i) s->poll(store.sink(), 100ms);
  s.reset();
  store.refusing = false;
  auto again = source();
  poll_until(*again, 3);
  again->poll(store.sink(), 300ms);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3}));
}

// Each source has a connection of its own: one paused does not hold up
// another, and loses nothing meanwhile.
TEST_F(MqttSourceTest, APausedSourceLosesNothingWhileAnotherSourceOfTheProcessReads) {
  auto other = source("json", "rvlt-test-w13", "wells/w13/#");
  auto paused = source();
  Store other_store;
  other->poll(other_store.sink(), 100ms);
  paused->poll(store.sink(), 100ms);
  store.refusing = true;
  for (int i = 1; i <= 5; ++i) publish(broker, "wells/w12/drive", message(i));
  publish(broker, "wells/w13/drive", message(13));
  paused->poll(store.sink(), 100ms);
  for (int i = 0; i < 5 && other_store.readings.empty(); ++i) other->poll(other_store.sink(), 100ms);
  ASSERT_EQ(other_store.readings.size(), 1u);
  EXPECT_TRUE(store.readings.empty());
  other.reset();
  paused.reset();
  store.refusing = false;
  auto again = source();
  poll_until(*again, 5);
  again->poll(store.sink(), 300ms);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3, 4, 5}));
}

// A message over max_payload_bytes is read past (it comes in many reads),
// said in the errors and acknowledged; the one after it is stored.
TEST_F(MqttSourceTest, AMessageOverTheLimitIsReadPastAndSaid) {
  auto s = source("json", "rvlt-test-w12", "wells/w12/#", R"({"kind": "mqtt", "max_payload_bytes": 1000})");
  s->poll(store.sink(), 100ms);
  publish(broker, "wells/w12/drive", R"({"values": {"amps": 1, "pad": ")" + std::string(300000, 'x') + "\"}}");
  publish(broker, "wells/w12/drive", message(2));
  poll_until(*s, 1);
  EXPECT_EQ(values(), std::vector<double>{2});
  ASSERT_EQ(store.errors.size(), 1u);
  EXPECT_NE(store.errors[0].find("bytes is refused unread"), std::string::npos) << store.errors[0];
  // Acknowledged: a new connection of the session does not get it again.
  s.reset();
  auto again = source();
  again->poll(store.sink(), 300ms);
  EXPECT_EQ(store.errors.size(), 1u);
  EXPECT_EQ(values(), std::vector<double>{2});
}

TEST_F(MqttSourceTest, AsksASparkplugEdgeNodeWithoutABirthForOne) {
  auto s = source("sparkplug");
  s->poll(store.sink(), 100ms);
  TestClient edge_node(broker.url(), {});
  ASSERT_EQ(edge_node.subscribe("spBv1.0/field/NCMD/edge1"), MQTTCLIENT_SUCCESS);
  publish(broker, "spBv1.0/field/NDATA/edge1", encode_sparkplug(std::nullopt, 4, {}));
  for (int i = 0; i < 5; ++i) s->poll(store.sink(), 100ms);
  const std::optional<std::string> command = edge_node.next(8s);
  ASSERT_TRUE(command);
  EXPECT_NE(command->find("Node Control/Rebirth"), std::string::npos);
  ASSERT_FALSE(store.errors.empty());
  EXPECT_NE(store.errors[0].find("came before its birth"), std::string::npos);
}

// A primary host's state, {"online": ..., "timestamp": ...}, as a pair.
std::pair<bool, std::int64_t> state(const std::optional<std::string>& payload) {
  EXPECT_TRUE(payload) << "no state came";
  const Json json = parse_json(payload.value_or("{}"));
  const Json* online = json.find("online");
  const Json* timestamp = json.find("timestamp");
  EXPECT_TRUE(online != nullptr && online->kind == Json::Kind::Bool) << payload.value_or("");
  EXPECT_TRUE(timestamp != nullptr && timestamp->kind == Json::Kind::Int) << payload.value_or("");
  EXPECT_EQ(json.object.size(), 2u) << payload.value_or("");
  return {online != nullptr && online->boolean, timestamp != nullptr ? timestamp->integer : 0};
}

// As a Sparkplug primary host, the source states itself online once it is
// subscribed, retained so that an edge node connecting later learns it too,
// and offline, with the same timestamp as its will, when it stops; the next
// connection states itself online again with a timestamp of its own.
TEST_F(MqttSourceTest, AsAPrimaryHostItIsOnlineWhileConnectedAndOfflineOnceStopped) {
  const std::string host = unique("rvlt-host");
  const std::string settings = R"({"kind": "mqtt", "primary_host_id": ")" + host + "\"}";
  const std::string topic = "spBv1.0/STATE/" + host;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long before = now_ms();
  auto s = source("sparkplug", "rvlt-test-w12", "spBv1.0/#", settings.c_str());
  s->poll(store.sink(), 100ms);
  ASSERT_NE(s->status().state, "offline") << s->status().last_error;
  // Subscribed after it was published: the broker kept it.
  TestClient edge_node(broker.url(), {});
  ASSERT_EQ(edge_node.subscribe(topic), MQTTCLIENT_SUCCESS);
  const auto [online, stamp] = state(edge_node.next(5s));
  EXPECT_TRUE(online);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, now_ms());
  // Its own state is not a reading, nor an error, even under its subscription.
  s->poll(store.sink(), 200ms);
  EXPECT_TRUE(store.errors.empty()) << store.errors[0];

  s.reset();
  const auto [stopped_online, stopped_stamp] = state(edge_node.next(5s));
  EXPECT_FALSE(stopped_online);
  EXPECT_EQ(stopped_stamp, stamp);
  {
    TestClient later(broker.url(), {});
    ASSERT_EQ(later.subscribe(topic), MQTTCLIENT_SUCCESS);
    EXPECT_FALSE(state(later.next(5s)).first);
  }

  auto again = source("sparkplug", "rvlt-test-w12", "spBv1.0/#", settings.c_str());
  again->poll(store.sink(), 100ms);
  const auto [again_online, again_stamp] = state(edge_node.next(5s));
  EXPECT_TRUE(again_online);
  EXPECT_GE(again_stamp, stamp);
}

// The sources of two wells that name one host on one broker speak for it
// together: one stopping while the other reads says nothing, an offline state
// while one is connected (a lost connection's will) is answered with the
// online state again, and the last to stop says the host is offline.
TEST_F(MqttSourceTest, SourcesThatNameOneHostSpeakForItTogether) {
  const std::string host = unique("rvlt-host");
  const std::string settings = R"({"kind": "mqtt", "primary_host_id": ")" + host + "\"}";
  const std::string topic = "spBv1.0/STATE/" + host;
  auto w12 = source("sparkplug", "rvlt-test-w12", "spBv1.0/field/#", settings.c_str());
  auto w13 = source("sparkplug", "rvlt-test-w13", "spBv1.0/field/#", settings.c_str());
  w12->poll(store.sink(), 100ms);
  w13->poll(store.sink(), 100ms);
  TestClient edge_node(broker.url(), {});
  ASSERT_EQ(edge_node.subscribe(topic), MQTTCLIENT_SUCCESS);
  const auto [online, stamp] = state(edge_node.next(5s));
  EXPECT_TRUE(online);

  w12.reset();
  EXPECT_FALSE(edge_node.next(700ms));

  TestClient publisher(broker.url(), {});
  ASSERT_EQ(publisher.publish(topic, R"({"online":false,"timestamp":)" + std::to_string(stamp) + "}"), MQTTCLIENT_SUCCESS);
  EXPECT_FALSE(state(edge_node.next(5s)).first);
  for (int i = 0; i < 5; ++i) w13->poll(store.sink(), 100ms);
  const auto [answered, answered_stamp] = state(edge_node.next(5s));
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered_stamp, stamp);

  w13.reset();
  const auto [last_online, last_stamp] = state(edge_node.next(5s));
  EXPECT_FALSE(last_online);
  EXPECT_EQ(last_stamp, stamp);
  EXPECT_TRUE(store.errors.empty()) << store.errors[0];
}

// The client itself against the broker: it keeps an idle connection alive
// with pings (mosquitto drops a client silent for one and a half keep-alive
// periods), and completes a QoS 2 delivery, which it gets when it asks for
// QoS 2, so that the broker does not send it again.
TEST_F(MqttSourceTest, TheClientKeepsAnIdleConnectionAndCompletesAQos2Delivery) {
  const MqttEndpoint endpoint = *parse_broker_address(broker.url());
  MqttConnectOptions options;
  options.client_id = "rvlt-test-idle" + tag;
  options.keep_alive_s = 1;
  MqttClient idle(1000);
  idle.connect(endpoint, options, 5s);
  EXPECT_FALSE(idle.receive(2500ms));
  EXPECT_NO_THROW(idle.receive(10ms));
  EXPECT_TRUE(idle.connected());

  options.client_id = "rvlt-test-qos2" + tag;
  options.keep_alive_s = 30;
  MqttClient client(1000);
  client.connect(endpoint, options, 5s);
  EXPECT_EQ(client.subscribe("wells/q2/#", 2, 5s), 2);
  publish(broker, "wells/q2/a", "x", {}, 2);
  std::optional<MqttPublish> m = client.receive(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->qos, 2);
  EXPECT_EQ(m->payload, "x");
  client.acknowledge(*m);               // PUBREC
  EXPECT_FALSE(client.receive(300ms));  // PUBREL in, PUBCOMP out
  client.disconnect();
  client.connect(endpoint, options, 5s);
  EXPECT_FALSE(client.receive(500ms));
}

// A broker that takes only TLS, checked against a CA of the test's own, and
// only a known user with the right password. Under Windows, the stage's
// broker has such a listener too, and its CA files are in the folder
// RVLT_TEST_MQTT_TLS_FILES names.
TEST(MqttSourceTls, ConnectsWithTheCaFileAndPasswordAndSaysWhenThePasswordIsWrong) {
  testing::TempDir dir;
  const auto at = [&](const char* name) { return dir / name; };
  const Login login{at("ca.pem"), "reader", "right-horse"};
#if defined(_WIN32)
  const auto files = testing::environment_value("RVLT_TEST_MQTT_TLS_FILES");
  ASSERT_TRUE(files) << "RVLT_TEST_MQTT_TLS_FILES names no folder";
  for (const char* name : {"ca.pem", "other.pem"}) std::filesystem::copy_file(*files / name, dir.path() / name);
  Broker broker(dir, "", true, "RVLT_TEST_MQTT_TLS_BROKER");
#else
  write_file(at("server.ext"), "subjectAltName=IP:127.0.0.1\n");
  ASSERT_TRUE(run("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
                                       "/CN=rvlt test CA"}));
  ASSERT_TRUE(run("/usr/bin/openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                       "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"}));
  ASSERT_TRUE(run("/usr/bin/openssl", {"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
                                       at("ca.key"), "-CAcreateserial", "-out", at("server.pem"), "-days", "2",
                                       "-extfile", at("server.ext")}));
  ASSERT_TRUE(run("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", at("other.key"), "-out", at("other.pem"), "-days", "2", "-subj",
                                       "/CN=another CA"}));
  ASSERT_TRUE(run("/usr/bin/mosquitto_passwd", {"-b", "-c", at("passwords"), "reader", "right-horse"}));
  Broker broker(dir,
                "allow_anonymous false\npassword_file " + at("passwords") + "\ncafile " + at("ca.pem") +
                    "\ncertfile " + at("server.pem") + "\nkeyfile " + at("server.key") + "\n",
                true);
#endif
  const std::string client_id = unique("rvlt-test-w12");
  const auto make = [&](const char* password, const char* ca = "ca.pem", const char* host = "127.0.0.1") {
    testing::set_environment("RVLT_TEST_MQTT_SECRET", password);
    Json settings = parse_json(R"({"topic": "wells/w12/#", "username": "reader", "password_env": "RVLT_TEST_MQTT_SECRET"})");
    settings.set("ca_file", Json::from_string(ca));
    settings.set("client_id", Json::from_string(client_id));
    settings.set("broker", Json::from_string(std::string("ssl://") + host + ":" + std::to_string(broker.port())));
    return make_mqtt_source({"W-12", dir.path()}, settings);
  };
  Store store;
  auto wrong = make("wrong-battery");
  wrong->poll(store.sink(), 100ms);
  EXPECT_EQ(wrong->status().state, "offline");
  EXPECT_NE(wrong->status().last_error.find("not authorised"), std::string::npos) << wrong->status().last_error;
  EXPECT_EQ(wrong->status().last_error.find("wrong-battery"), std::string::npos);
  wrong.reset();
  // A broker whose certificate the CA file does not vouch for is not trusted.
  auto untrusted = make("right-horse", "other.pem");
  untrusted->poll(store.sink(), 100ms);
  EXPECT_EQ(untrusted->status().state, "offline");
  untrusted.reset();
  // Nor one whose certificate names another host than the one asked for.
  auto misnamed = make("right-horse", "ca.pem", "localhost");
  misnamed->poll(store.sink(), 100ms);
  EXPECT_EQ(misnamed->status().state, "offline");
  EXPECT_NE(misnamed->status().last_error.find("TLS"), std::string::npos) << misnamed->status().last_error;
  misnamed.reset();

  auto s = make("right-horse");
  s->poll(store.sink(), 100ms);
  ASSERT_EQ(s->status().state, "connected") << s->status().last_error;
  publish(broker, "wells/w12/drive", R"({"values": {"amps": 40.5}})", login);
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (store.readings.empty() && std::chrono::steady_clock::now() < end) s->poll(store.sink(), 100ms);
  ASSERT_EQ(store.readings.size(), 1u);
  EXPECT_EQ(store.readings[0].value, 40.5);
}

TEST(MqttSettings, RefusesWhatItCannotUseNamingTheMember) {
  testing::TempDir dir;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"kind": "mqtt"})", "mqtt.topic"},
      {R"({"kind": "mqtt", "topic": "t", "password": "hunter2"})", "mqtt.password"},
      {R"({"kind": "mqtt", "topic": "t", "broker": "tcp://user:pw@host:1883"})", "mqtt.broker"},
      {R"({"kind": "mqtt", "topic": "t", "broker": "http://host"})", "mqtt.broker"},
      {R"({"kind": "mqtt", "topic": "t", "ca_file": "ca.pem"})", "mqtt.ca_file"},
      {R"({"kind": "mqtt", "topic": "t", "payload": "xml"})", "mqtt.payload"},
      {R"({"kind": "mqtt", "topic": "t", "max_payload_bytes": 0})", "mqtt.max_payload_bytes"},
      {R"({"kind": "mqtt", "topic": "t", "qos": 2})", "mqtt.qos"},
      {R"({"kind": "mqtt", "topic": "t", "import": {"columns": {"A": {"channel": "nope"}}}})", "import.columns.A"},
      {R"({"kind": "mqtt", "topic": "t", "import": "missing.json"})", "mqtt.import"},
      // A primary host's id is one level of its state topic, and only Sparkplug has one.
      {R"({"kind": "mqtt", "topic": "t", "payload": "sparkplug", "primary_host_id": ""})", "mqtt.primary_host_id: is empty"},
      {R"({"kind": "mqtt", "topic": "t", "payload": "sparkplug", "primary_host_id": "a/b"})", "mqtt.primary_host_id: \"a/b\" holds"},
      {R"({"kind": "mqtt", "topic": "t", "payload": "sparkplug", "primary_host_id": "host+"})", "mqtt.primary_host_id: \"host+\" holds"},
      {R"({"kind": "mqtt", "topic": "t", "payload": "sparkplug", "primary_host_id": "#"})", "mqtt.primary_host_id: \"#\" holds"},
      {R"({"kind": "mqtt", "topic": "t", "payload": "sparkplug", "primary_host_id": "a\u0000b"})", "mqtt.primary_host_id: "},
      {R"({"kind": "mqtt", "topic": "t", "payload": "sparkplug", "primary_host_id": 7})", "mqtt.primary_host_id: must be a text"},
      {R"({"kind": "mqtt", "topic": "t", "primary_host_id": "scada"})", "mqtt.primary_host_id: a primary host's state"},
  };
  for (const auto& [settings, member] : cases) {
    SCOPED_TRACE(settings);
    try {
      mqtt_settings({"W-12", dir.path()}, parse_json(settings));
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(member, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
  }
}

TEST(MqttSettings, TakesThePasswordFromItsVariableOrFileAndDefaultsTheRest) {
  testing::TempDir dir;
  testing::set_environment("RVLT_TEST_MQTT_SECRET", "s3cret");
  MqttSettings s = mqtt_settings({"W-12", dir.path()},
                                 parse_json(R"({"topic": "t", "password_env": "RVLT_TEST_MQTT_SECRET"})"));
  EXPECT_EQ(s.password, "s3cret");
  EXPECT_EQ(s.client_id, "rvlt-W-12");
  EXPECT_EQ(s.broker, "tcp://127.0.0.1:1883");
  write_file(dir / "pw", "from-file\n");
  s = mqtt_settings({"W-12", dir.path()}, parse_json(R"({"topic": "t", "password_file": "pw"})"));
  EXPECT_EQ(s.password, "from-file");
}

TEST(MqttSettings, KeepsThePasswordOutOfTheStatus) {
  testing::TempDir dir;
  testing::set_environment("RVLT_TEST_MQTT_SECRET", "s3cret-value");
  // Nothing listens on this port: the status says so, without the password.
  auto s = make_mqtt_source({"W-12", dir.path()},
                            parse_json(R"({"topic": "t", "broker": "tcp://127.0.0.1:)" + std::to_string(free_port()) +
                                       R"(", "username": "reader", "password_env": "RVLT_TEST_MQTT_SECRET"})"));
  Store store;
  s->poll(store.sink(), 50ms);
  const SourceStatus status = s->status();
  EXPECT_EQ(status.state, "offline");
  EXPECT_NE(status.last_error.find("did not take the connection"), std::string::npos) << status.last_error;
  EXPECT_EQ(status.last_error.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace rvlt
