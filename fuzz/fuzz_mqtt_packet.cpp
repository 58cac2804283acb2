// Arbitrary bytes as what a broker sends the MQTT client: a run of packets
// read as the client reads them, header by header. Besides not crashing or
// throwing: a header is 2 to 5 bytes and its length re-encodes to the same
// value; a PUBLISH read whole has the topic and packet id its start alone
// gives (what the client acknowledges an oversized message by), no wildcard
// in its topic, and encodes back to a packet that reads the same; and the
// bytes as a broker address give a host and a port that is not 0.
#include <string>
#include <variant>

#include "fuzz/fuzz_common.h"
#include "live/mqtt_client.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto endpoint = rvlt::parse_broker_address(input))
    require(!endpoint->host.empty() && endpoint->port != 0, "a broker address has a host and a port");
  std::string_view rest = input;
  while (!rest.empty()) {
    const rvlt::MqttHeaderRead read = rvlt::read_mqtt_header(rest);
    if (!std::holds_alternative<rvlt::MqttHeader>(read)) break;
    const rvlt::MqttHeader& header = std::get<rvlt::MqttHeader>(read);
    require(header.size >= 2 && header.size <= 5, "a header is 2 to 5 bytes");
    require(header.remaining <= rvlt::MQTT_MAX_REMAINING, "a remaining length fits four bytes");
    require(rvlt::read_mqtt_header(std::string(1, '\x30') + rvlt::encode_remaining_length(header.remaining)).index() == 0,
            "a remaining length re-encodes");
    const std::string_view body = rest.substr(header.size, std::min(header.remaining, rest.size() - header.size));
    const rvlt::MqttPacket packet = rvlt::decode_mqtt_packet(header, body);
    if (body.size() < header.remaining) {
      require(std::holds_alternative<rvlt::MqttMalformed>(packet), "a packet cut short is refused");
      break;
    }
    if (const auto* m = std::get_if<rvlt::MqttPublish>(&packet)) {
      require(m->topic.find_first_of("+#") == std::string::npos, "a topic holds no wildcard");
      require((m->qos == 0) == (m->packet_id == 0), "a packet id exactly at QoS 1 and 2");
      const auto start = rvlt::read_publish_start(header.type_and_flags, body);
      require(std::holds_alternative<rvlt::MqttPublishStart>(start), "a PUBLISH's start reads");
      const auto& s = std::get<rvlt::MqttPublishStart>(start);
      require(s.topic == m->topic && s.packet_id == m->packet_id, "the start gives the topic and packet id");
      require(s.size + m->payload.size() == body.size(), "the start and the payload make the body");
      const std::string again = rvlt::encode_publish(m->topic, m->payload, m->retain);
      const auto header_again = std::get<rvlt::MqttHeader>(rvlt::read_mqtt_header(again));
      const rvlt::MqttPacket reread = rvlt::decode_mqtt_packet(header_again, std::string_view(again).substr(header_again.size));
      const auto* r = std::get_if<rvlt::MqttPublish>(&reread);
      require(r != nullptr && r->topic == m->topic && r->payload == m->payload && r->retain == m->retain,
              "a PUBLISH encodes back to itself");
    }
    rest.remove_prefix(header.size + header.remaining);
  }
  return 0;
}
