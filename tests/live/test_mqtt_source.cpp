// The MQTT source against a real broker (Debian's mosquitto on a loopback
// port) and a publisher of the test's own (a Paho client): each message stored
// once, what was published while the source was down or the broker was
// restarted received afterwards, and nothing lost while the sink refuses.
#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/io/file_output.h"
#include "core/io/json.h"
#include "core/model/errors.h"
#include "live/mqtt_source.h"
#include "live/sparkplug.h"
#include "tests/common/environment.h"
#include "tests/common/loopback_socket.h"
#include "tests/common/temp_dir.h"

#if !defined(_WIN32)
#include <unistd.h>

#include <csignal>

#include "tests/common/child_process.h"
#endif

namespace rvlt {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  const testing::socket_handle s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  testing::close_socket(s);
  return ntohs(address.sin_port);
}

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

  // At QoS 1, returning once the broker has acknowledged it.
  int publish(const std::string& topic, const std::string& payload) {
    MQTTClient_deliveryToken token = 0;
    int rc = MQTTClient_publish(client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, 0, &token);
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

// The broker of a test. On Linux, a mosquitto of the test's own on a loopback
// port of its own, its sessions kept on disk across restarts. A Windows test
// cannot start Debian's mosquitto: there it is the one the test stage runs on
// loopback for every test (scripts/windows.sh), whose address the variable
// `stage_variable` holds; that broker cannot be restarted.
class Broker {
 public:
  // `settings` follow the listener line: TLS files, who may connect.
  explicit Broker(const testing::TempDir& dir, std::string settings = "allow_anonymous true\n", Login login = {},
                  const char* stage_variable = "RVLT_TEST_MQTT_BROKER")
      : dir_(dir.path() / "broker"), login_(std::move(login)) {
    if (const auto url = testing::environment_value(stage_variable)) {
      url_ = url->string();
      return;
    }
#if defined(_WIN32)
    (void)settings;
    ADD_FAILURE() << stage_variable << " names no broker";
#else
    port_ = free_port();
    url_ = (login_.ca_file.empty() ? "tcp://127.0.0.1:" : "ssl://127.0.0.1:") + std::to_string(port_);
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
    process_ = std::make_unique<testing::ChildProcess>(
        "/usr/sbin/mosquitto", std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()},
        std::vector<std::string>{});
    for (int i = 0; i < 200; ++i) {
      try {
        testing::close_socket(testing::connect_loopback(port_));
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
  const std::string& url() const { return url_; }

  void publish(const std::string& topic, const std::string& payload) const {
    TestClient publisher(url_, login_);
    ASSERT_EQ(publisher.publish(topic, payload), MQTTCLIENT_SUCCESS) << topic;
  }

 private:
  std::filesystem::path dir_;
  Login login_;
  std::string url_;
#if !defined(_WIN32)
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
#endif
};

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
                                     std::string topic = "wells/w12/#") {
    Json settings = parse_json(R"({"kind": "mqtt"})");
    settings.set("topic", Json::from_string(topic));
    settings.set("client_id", Json::from_string(client_id + tag));
    settings.set("broker", Json::from_string(broker.url()));
    settings.set("payload", Json::from_string(payload));
    if (payload == "sparkplug") settings.set("topic", Json::from_string("spBv1.0/field/#"));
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
  for (int i = 1; i <= 3; ++i) broker.publish("wells/w12/drive", message(i));
  poll_until(*s, 3);
  s->poll(store.sink(), 300ms);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(store.readings[0].channel, "motor_current_a");
  EXPECT_EQ(s->status().state, "reading");
  ASSERT_TRUE(s->status().last_reading);
}

TEST_F(MqttSourceTest, ReceivesWhatWasPublishedWhileItWasDown) {
  source()->poll(store.sink(), 100ms);  // the broker now keeps a session for the client ID
  broker.publish("wells/w12/drive", message(7));
  broker.publish("wells/w12/drive", message(8));
  auto again = source();
  poll_until(*again, 2);
  EXPECT_EQ(values(), (std::vector<double>{7, 8}));
}

TEST_F(MqttSourceTest, ReconnectsAfterTheBrokerRestartsAndReceivesWhatWasQueued) {
  auto s = source();
  s->poll(store.sink(), 100ms);
  broker.publish("wells/w12/drive", message(1));
  poll_until(*s, 1);
  broker.stop();
  for (int i = 0; i < 3; ++i) s->poll(store.sink(), 100ms);
  EXPECT_EQ(s->status().state, "offline");
  EXPECT_FALSE(s->status().last_error.empty());
  broker.start();
  broker.publish("wells/w12/drive", message(2));
  broker.publish("wells/w12/drive", message(3));
  poll_until(*s, 3);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3}));
}

TEST_F(MqttSourceTest, ARefusingSinkGetsTheSameMessagesAgainAndNothingIsLost) {
  auto s = source();
  s->poll(store.sink(), 100ms);
  store.refusing = true;
  broker.publish("wells/w12/drive", message(1));
  broker.publish("wells/w12/drive", message(2));
  for (int i = 0; i < 5; ++i) s->poll(store.sink(), 100ms);
  EXPECT_GE(store.refusals, 2);
  EXPECT_TRUE(store.readings.empty());
  EXPECT_EQ(s->status().state, "paused");
  // The program stops while the sink still refuses; the next one gets both.
  s.reset();
  store.refusing = false;
  auto again = source();
  poll_until(*again, 2);
  again->poll(store.sink(), 300ms);
  EXPECT_EQ(values(), (std::vector<double>{1, 2}));
}

// Paho's synchronous clients of one process read each other's sockets, and
// acknowledge what they read: messages of a paused source that another
// source's wait read for it are held back on disk with the refused one.
TEST_F(MqttSourceTest, APausedSourceLosesNothingThatAnotherSourceOfTheProcessReadForIt) {
  auto other = source("json", "rvlt-test-w13", "wells/w13/#");
  auto paused = source();
  Store other_store;
  other->poll(other_store.sink(), 100ms);
  paused->poll(store.sink(), 100ms);
  store.refusing = true;
  for (int i = 1; i <= 5; ++i) broker.publish("wells/w12/drive", message(i));
  for (int i = 0; i < 5; ++i) other->poll(other_store.sink(), 100ms);
  paused->poll(store.sink(), 100ms);
  EXPECT_TRUE(store.readings.empty());
  other.reset();
  paused.reset();
  store.refusing = false;
  auto again = source();
  poll_until(*again, 5);
  again->poll(store.sink(), 300ms);
  EXPECT_EQ(values(), (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST_F(MqttSourceTest, AsksASparkplugEdgeNodeWithoutABirthForOne) {
  auto s = source("sparkplug");
  s->poll(store.sink(), 100ms);
  TestClient edge_node(broker.url(), {});
  ASSERT_EQ(edge_node.subscribe("spBv1.0/field/NCMD/edge1"), MQTTCLIENT_SUCCESS);
  broker.publish("spBv1.0/field/NDATA/edge1", encode_sparkplug(std::nullopt, 4, {}));
  for (int i = 0; i < 5; ++i) s->poll(store.sink(), 100ms);
  const std::optional<std::string> command = edge_node.next(8s);
  ASSERT_TRUE(command);
  EXPECT_NE(command->find("Node Control/Rebirth"), std::string::npos);
  ASSERT_FALSE(store.errors.empty());
  EXPECT_NE(store.errors[0].find("came before its birth"), std::string::npos);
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
  Broker broker(dir, "", login, "RVLT_TEST_MQTT_TLS_BROKER");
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
                login);
#endif
  const std::string client_id = unique("rvlt-test-w12");
  const auto make = [&](const char* password, const char* ca = "ca.pem") {
    testing::set_environment("RVLT_TEST_MQTT_SECRET", password);
    Json settings = parse_json(R"({"topic": "wells/w12/#", "username": "reader", "password_env": "RVLT_TEST_MQTT_SECRET"})");
    settings.set("ca_file", Json::from_string(ca));
    settings.set("client_id", Json::from_string(client_id));
    settings.set("broker", Json::from_string(broker.url()));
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

  auto s = make("right-horse");
  s->poll(store.sink(), 100ms);
  ASSERT_EQ(s->status().state, "connected") << s->status().last_error;
  broker.publish("wells/w12/drive", R"({"values": {"amps": 40.5}})");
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
  };
  for (const auto& [settings, member] : cases) {
    SCOPED_TRACE(settings);
    try {
      mqtt_settings({"W-12", dir.path()}, parse_json(settings));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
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
