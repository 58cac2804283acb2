// The MQTT client's packets without a broker: the remaining length at the
// edges of its byte counts, what a broker sends read back (and what breaks
// the protocol refused), what the client sends byte for byte, and the
// broker addresses it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/mqtt_client.h"

namespace rvlt {
namespace {

// "20 02 01 00" as bytes.
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string hex(std::string_view data) {
  std::string out;
  char two[4];
  for (const char c : data) {
    std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(c));
    out += two;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(MqttPackets, RemainingLengthAtTheEdgesOfItsByteCounts) {
  const std::vector<std::pair<std::size_t, const char*>> cases = {
      {0, "00"},          {127, "7f"},          {128, "80 01"},       {16383, "ff 7f"},
      {16384, "80 80 01"}, {2097151, "ff ff 7f"}, {2097152, "80 80 80 01"}, {MQTT_MAX_REMAINING, "ff ff ff 7f"},
  };
  for (const auto& [length, encoded] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(hex(encode_remaining_length(length)), encoded);
    const MqttHeaderRead read = read_mqtt_header("\x30" + bytes(encoded));
    ASSERT_TRUE(std::holds_alternative<MqttHeader>(read));
    EXPECT_EQ(std::get<MqttHeader>(read).remaining, length);
    EXPECT_EQ(std::get<MqttHeader>(read).size, 1 + bytes(encoded).size());
    // Each byte short of the whole header asks for more.
    const std::string whole = "\x30" + bytes(encoded);
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_TRUE(std::holds_alternative<MqttNeedMore>(read_mqtt_header(whole.substr(0, cut))));
  }
  EXPECT_TRUE(std::holds_alternative<MqttMalformed>(read_mqtt_header(bytes("30 ff ff ff ff 7f"))));
  EXPECT_TRUE(std::holds_alternative<MqttMalformed>(read_mqtt_header(bytes("30 80 80 80 80"))));
}

// The packet of whole bytes (header included) as the client reads it.
MqttPacket decoded(const std::string& whole) {
  const MqttHeaderRead read = read_mqtt_header(whole);
  if (!std::holds_alternative<MqttHeader>(read)) return MqttMalformed{"no header"};
  const MqttHeader& header = std::get<MqttHeader>(read);
  return decode_mqtt_packet(header, std::string_view(whole).substr(std::min(header.size, whole.size())));
}

TEST(MqttPackets, ReadsWhatABrokerSends) {
  auto p = decoded(bytes("20 02 01 00"));
  ASSERT_TRUE(std::holds_alternative<MqttConnack>(p));
  EXPECT_TRUE(std::get<MqttConnack>(p).session_present);
  EXPECT_EQ(std::get<MqttConnack>(p).return_code, 0);
  p = decoded(bytes("20 02 00 05"));
  EXPECT_EQ(std::get<MqttConnack>(p).return_code, 5);

  p = decoded(bytes("90 03 12 34 01"));
  ASSERT_TRUE(std::holds_alternative<MqttSuback>(p));
  EXPECT_EQ(std::get<MqttSuback>(p).packet_id, 0x1234);
  EXPECT_EQ(std::get<MqttSuback>(p).granted, std::vector<int>{1});
  EXPECT_EQ(std::get<MqttSuback>(decoded(bytes("90 03 00 01 80"))).granted, std::vector<int>{0x80});

  // QoS 1, sent again (DUP), retained: topic "a/b", packet id 7, payload "hi".
  p = decoded(bytes("3b 09 00 03 61 2f 62 00 07 68 69"));
  ASSERT_TRUE(std::holds_alternative<MqttPublish>(p));
  const MqttPublish& m = std::get<MqttPublish>(p);
  EXPECT_TRUE(m.dup);
  EXPECT_EQ(m.qos, 1);
  EXPECT_TRUE(m.retain);
  EXPECT_EQ(m.topic, "a/b");
  EXPECT_EQ(m.packet_id, 7);
  EXPECT_EQ(m.payload, "hi");
  EXPECT_FALSE(m.dropped_bytes);
  // QoS 0 has no packet id; an empty payload is a message all the same.
  p = decoded(bytes("30 05 00 03 61 2f 62"));
  EXPECT_EQ(std::get<MqttPublish>(p).packet_id, 0);
  EXPECT_EQ(std::get<MqttPublish>(p).payload, "");
  // QoS 2.
  EXPECT_EQ(std::get<MqttPublish>(decoded(bytes("34 07 00 01 74 00 09 7a 7a"))).qos, 2);

  p = decoded(bytes("62 02 00 09"));
  ASSERT_TRUE(std::holds_alternative<MqttAck>(p));
  EXPECT_EQ(std::get<MqttAck>(p).type, MqttType::Pubrel);
  EXPECT_EQ(std::get<MqttAck>(p).packet_id, 9);
  EXPECT_TRUE(std::holds_alternative<MqttPingresp>(decoded(bytes("d0 00"))));
}

TEST(MqttPackets, RefusesWhatBreaksTheProtocol) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"21 02 00 00", "CONNACK with flags"},
      {"20 03 00 00 00", "CONNACK too long"},
      {"20 02 02 00", "CONNACK with reserved bits"},
      {"90 02 00 01", "SUBACK without a return code"},
      {"90 03 00 01 03", "SUBACK with an unknown return code"},
      {"36 07 00 01 74 00 09 7a 7a", "PUBLISH of QoS 3"},
      {"38 05 00 01 74 7a 7a", "PUBLISH of QoS 0 marked DUP"},
      {"32 05 00 01 74 00 00", "PUBLISH of QoS 1 with packet id 0"},
      {"32 04 00 01 74 00", "PUBLISH of QoS 1 cut inside its packet id"},
      {"30 03 00 05 61", "PUBLISH whose topic runs past the packet"},
      {"30 03 00 00 7a", "PUBLISH without a topic"},
      {"30 04 00 02 61 23", "PUBLISH to a wildcard topic"},
      {"30 04 00 02 61 00", "PUBLISH to a topic with a NUL"},
      {"60 02 00 09", "PUBREL without its flag"},
      {"40 03 00 09 00", "PUBACK too long"},
      {"d0 01 00", "PINGRESP with a body"},
      {"10 00", "CONNECT, which only a client sends"},
      {"82 00", "SUBSCRIBE"},
      {"c0 00", "PINGREQ"},
      {"00 00", "type 0"},
      {"f0 00", "type 15"},
  };
  for (const auto& [packet, what] : cases) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(std::holds_alternative<MqttMalformed>(decoded(bytes(packet))));
  }
  // A body shorter than its header says.
  const MqttHeader header{0x20, 2, 2};
  EXPECT_TRUE(std::holds_alternative<MqttMalformed>(decode_mqtt_packet(header, bytes("00"))));
}

TEST(MqttPackets, APublishStartIsReadWithoutItsPayload) {
  // A large payload's message is acknowledged from its start alone.
  const std::string whole = bytes("32 ff ff 03 00 03 61 2f 62 01 02") + std::string(100, 'x');
  const auto header = std::get<MqttHeader>(read_mqtt_header(whole));
  EXPECT_EQ(header.remaining, 65535u);
  const auto start = read_publish_start(header.type_and_flags, std::string_view(whole).substr(header.size));
  ASSERT_TRUE(std::holds_alternative<MqttPublishStart>(start));
  EXPECT_EQ(std::get<MqttPublishStart>(start).topic, "a/b");
  EXPECT_EQ(std::get<MqttPublishStart>(start).packet_id, 0x0102);
  EXPECT_EQ(std::get<MqttPublishStart>(start).size, 7u);
  EXPECT_TRUE(std::holds_alternative<MqttNeedMore>(read_publish_start(0x32, bytes("00 03 61 2f"))));
}

TEST(MqttPackets, WhatTheClientSends) {
  MqttConnectOptions options;
  options.client_id = "c1";
  options.keep_alive_s = 30;
  options.username = "u";
  options.password = "p";
  // Protocol "MQTT" level 4, user and password, clean session off, 30 s.
  EXPECT_EQ(hex(encode_connect(options)), "10 14 00 04 4d 51 54 54 04 c0 00 1e 00 02 63 31 00 01 75 00 01 70");
  // No password without a user name: the protocol has no such flag pair.
  options.username.reset();
  options.clean_session = true;
  EXPECT_EQ(hex(encode_connect(options)), "10 0e 00 04 4d 51 54 54 04 02 00 1e 00 02 63 31");
  // A will of QoS 1, retained: its flags, then its topic and payload after the client id.
  options.clean_session = false;
  options.will = MqttWill{"s/h", "{}", 1, true};
  EXPECT_EQ(hex(encode_connect(options)),
            "10 17 00 04 4d 51 54 54 04 2c 00 1e 00 02 63 31 00 03 73 2f 68 00 02 7b 7d");
  EXPECT_EQ(hex(encode_subscribe(0x0102, "w/#", 1)), "82 08 01 02 00 03 77 2f 23 01");
  EXPECT_EQ(hex(encode_publish("a", "xy")), "30 05 00 01 61 78 79");
  // QoS 1, retained: the packet id between the topic and the payload.
  EXPECT_EQ(hex(encode_publish("a", "xy", true, 1, 0x0102)), "33 07 00 01 61 01 02 78 79");
  EXPECT_EQ(hex(encode_ack(MqttType::Puback, 0x0a0b)), "40 02 0a 0b");
  EXPECT_EQ(hex(encode_ack(MqttType::Pubrec, 1)), "50 02 00 01");
  EXPECT_EQ(hex(encode_ack(MqttType::Pubrel, 1)), "62 02 00 01");
  EXPECT_EQ(hex(encode_ack(MqttType::Pubcomp, 1)), "70 02 00 01");
  EXPECT_EQ(hex(encode_pingreq()), "c0 00");
  EXPECT_EQ(hex(encode_disconnect()), "e0 00");
  // A publish long enough for a two-byte remaining length reads back whole.
  const std::string payload(300, 'z');
  const auto p = decoded(encode_publish("t/1", payload));
  ASSERT_TRUE(std::holds_alternative<MqttPublish>(p));
  EXPECT_EQ(std::get<MqttPublish>(p).payload, payload);
}

TEST(MqttPackets, BrokerAddresses) {
  struct Case {
    const char* address;
    bool valid;
    const char* host;
    std::uint16_t port;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:1883", true, "127.0.0.1", 1883, false},
      {"mqtt://broker.example", true, "broker.example", 1883, false},
      {"ssl://broker.example:9883", true, "broker.example", 9883, true},
      {"mqtts://broker.example", true, "broker.example", 8883, true},
      {"tcp://[::1]:1884", true, "::1", 1884, false},
      {"tcp://host:", false, "", 0, false},
      {"tcp://host:0", false, "", 0, false},
      {"tcp://host:65536", false, "", 0, false},
      {"tcp://host:12x", false, "", 0, false},
      {"tcp://", false, "", 0, false},
      {"tcp://[::1", false, "", 0, false},
      {"http://host:80", false, "", 0, false},
      {"host:1883", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto endpoint = parse_broker_address(c.address);
    ASSERT_EQ(endpoint.has_value(), c.valid);
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->tls, c.tls);
  }
}

}  // namespace
}  // namespace rvlt
