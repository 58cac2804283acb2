// live/mqtt_client.h
//
// The MQTT 3.1.1 client the MQTT source receives through: only what a
// subscriber that must not lose a message needs. Its point is the
// acknowledgement: a QoS 1 message is acknowledged (PUBACK) when the caller
// says so, after its readings are stored, never as it comes off the socket;
// a message the program dies before acknowledging is therefore sent again by
// the broker to the session of the same client ID (clean session off).
//
// The packets are built and read by pure functions (tested and fuzzed
// without a broker); MqttClient carries them over Boost.Asio, TCP or TLS
// (OpenSSL, the broker's certificate checked against a CA file and the host
// name), each call waiting at most the time it is given. The keep-alive is
// answered only inside receive and the calls that send: the caller must call
// receive at least every keep-alive period.
//
// A QoS 2 delivery (the subscription asks QoS 1, so a broker should not send
// one) is handed over as well: its acknowledgement is PUBREC, and the
// broker's PUBREL is answered with PUBCOMP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rvlt {

// --- packets -------------------------------------------------------------------

enum class MqttType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// The largest remaining length the four bytes of its varint can carry.
inline constexpr std::size_t MQTT_MAX_REMAINING = 268435455;

// The varint of a remaining length (at most MQTT_MAX_REMAINING).
std::string encode_remaining_length(std::size_t length);

// A packet's fixed header read from its first bytes.
struct MqttHeader {
  std::uint8_t type_and_flags = 0;  // the first byte
  std::size_t remaining = 0;        // the bytes after the header
  std::size_t size = 0;             // of the header itself: 2 to 5
  MqttType type() const { return static_cast<MqttType>(type_and_flags >> 4); }
};
struct MqttNeedMore {};
struct MqttMalformed {
  std::string why;
};
using MqttHeaderRead = std::variant<MqttHeader, MqttNeedMore, MqttMalformed>;
MqttHeaderRead read_mqtt_header(std::string_view bytes);

// The message the broker publishes for the client when its connection ends
// without DISCONNECT: the way others learn that it went away.
struct MqttWill {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

struct MqttConnectOptions {
  std::string client_id;
  bool clean_session = false;
  int keep_alive_s = 30;
  std::optional<std::string> username;
  std::optional<std::string> password;  // never shown
  std::optional<MqttWill> will;
};

std::string encode_connect(const MqttConnectOptions& options);
std::string encode_subscribe(std::uint16_t packet_id, std::string_view filter, int qos);
// QoS 0 carries no packet id; QoS 1 and 2 carry `packet_id`.
std::string encode_publish(std::string_view topic, std::string_view payload, bool retain = false, int qos = 0,
                           std::uint16_t packet_id = 0);
// PUBACK, PUBREC, PUBREL and PUBCOMP: a type and a packet id.
std::string encode_ack(MqttType type, std::uint16_t packet_id);
std::string encode_pingreq();
std::string encode_disconnect();

struct MqttConnack {
  bool session_present = false;
  int return_code = 0;  // 0 accepted
};
struct MqttSuback {
  std::uint16_t packet_id = 0;
  std::vector<int> granted;  // per filter: 0-2, or 128 refused
};
struct MqttPublish {
  bool dup = false;
  int qos = 0;
  bool retain = false;
  std::string topic;
  std::uint16_t packet_id = 0;  // 0 at QoS 0
  std::string payload;
  // The payload's size when it was over the limit and dropped unread
  // (payload is then empty).
  std::optional<std::size_t> dropped_bytes;
};
struct MqttAck {  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK
  MqttType type{};
  std::uint16_t packet_id = 0;
};
struct MqttPingresp {};
using MqttPacket = std::variant<MqttConnack, MqttSuback, MqttPublish, MqttAck, MqttPingresp, MqttMalformed>;

// The packet a server sends, from its header and the remaining bytes; a
// packet a server never sends or that breaks the protocol is MqttMalformed.
MqttPacket decode_mqtt_packet(const MqttHeader& header, std::string_view body);

// A PUBLISH's topic and packet id from the start of its body (enough to
// acknowledge it when its payload is too large to keep), with the bytes they
// took; MqttNeedMore while they are incomplete.
struct MqttPublishStart {
  std::string topic;
  std::uint16_t packet_id = 0;
  std::size_t size = 0;
};
std::variant<MqttPublishStart, MqttNeedMore, MqttMalformed> read_publish_start(std::uint8_t type_and_flags,
                                                                                std::string_view body_start);

// --- the client ------------------------------------------------------------------

// The connection failed or the broker broke the protocol; what() is a
// sentence without secrets.
class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The broker answered CONNECT with a refusal.
class MqttRefused : public MqttError {
 public:
  MqttRefused(int code, const std::string& what) : MqttError(what), code(code) {}
  int code;
};

struct MqttEndpoint {
  std::string host;
  std::uint16_t port = 1883;
  bool tls = false;
  std::string ca_file;  // TLS: empty for the system's certificates
};

// tcp://host:port, mqtt://, ssl://, mqtts:// (the port 1883 or 8883 when
// left out; an IPv6 address in brackets); nothing for another shape.
std::optional<MqttEndpoint> parse_broker_address(std::string_view address);

class MqttClient {
 public:
  // Payloads above `max_payload_bytes` are read and dropped, not kept.
  explicit MqttClient(std::size_t max_payload_bytes);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Connects and waits for CONNACK. Throws MqttRefused for the broker's
  // refusal, MqttError for anything else. Returns the session-present flag.
  bool connect(const MqttEndpoint& endpoint, const MqttConnectOptions& options, std::chrono::milliseconds timeout);
  // Subscribes and waits for SUBACK; the granted QoS (0-2). Throws
  // MqttError, also when the broker refused the filter.
  int subscribe(std::string_view filter, int qos, std::chrono::milliseconds timeout);
  // The next PUBLISH, waiting at most `wait`; nothing when none came. Pings
  // when the keep-alive is due. Throws MqttError when the connection is lost.
  std::optional<MqttPublish> receive(std::chrono::milliseconds wait);
  // The acknowledgement of a message receive handed over (PUBACK, or PUBREC
  // at QoS 2; nothing at QoS 0). Throws MqttError.
  void acknowledge(const MqttPublish& message);
  // A QoS 0 message. Throws MqttError.
  void publish(std::string_view topic, std::string_view payload);
  // A QoS 1 message, returning once the broker has taken it (PUBACK);
  // messages that come meanwhile wait for receive. Throws MqttError, also
  // when no PUBACK came within `timeout`.
  void publish_qos1(std::string_view topic, std::string_view payload, bool retain, std::chrono::milliseconds timeout);
  // Sends DISCONNECT when connected and closes; never throws.
  void disconnect();
  bool connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rvlt
