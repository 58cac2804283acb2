// live/mqtt_client.cpp
#include "live/mqtt_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>

namespace rvlt {

// --- packets -------------------------------------------------------------------

namespace {

// The protocol sends its two-byte numbers high byte first, so 321 goes out as 0x01 0x41.
void put_u16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// A text field is its length in two bytes and then its bytes, with no terminator. Binary data such
// as a will's payload goes the same way.
void put_text(std::string& out, std::string_view text) {
  put_u16(out, text.size());
  out.append(text);
}

// Both bytes go through unsigned char, or a byte from 0x80 up would be sign-extended and spoil the
// result. The caller has checked that at + 1 lies inside the view.
std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

std::string packet(std::uint8_t first, std::string_view body) {
  std::string out(1, static_cast<char>(first));
  out += encode_remaining_length(body.size());
  out.append(body);
  return out;
}

}  // namespace

// Writes seven bits a byte, lowest group first, with the top bit set while more follow: 321 = 2 *
// 128 + 65 becomes 0xC1 0x02. The loop tests at its end so that a length of 0 still yields the one
// zero byte the header must have.
std::string encode_remaining_length(std::size_t length) {
  std::string out;
  do {
    std::uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
  return out;
}

// Reads the type byte and the length after it from the front of what has arrived, taking nothing.
// 0x30 0xC1 0x02 gives 65 + 2 * 128 = 321 with a header size of 3, the offset at which the body
// starts. Input that ends inside the length asks for more; a fourth byte with its top bit still
// set is malformed, however much follows.
MqttHeaderRead read_mqtt_header(std::string_view bytes) {
  if (bytes.size() < 2) return MqttNeedMore{};
  std::size_t value = 0;
  std::size_t scale = 1;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (i >= bytes.size()) return MqttNeedMore{};
    const auto byte = static_cast<unsigned char>(bytes[i]);
    value += (byte & 0x7f) * scale;
    if ((byte & 0x80) == 0) return MqttHeader{static_cast<std::uint8_t>(bytes[0]), value, i + 1};
    scale *= 128;
  }
  return MqttMalformed{"a remaining length longer than four bytes"};
}

// The flags byte is the broker's only sign of which optional fields follow, so each flag and its
// field must be written under the same condition, and the fields in the fixed order: client id,
// will topic, will payload, user name, password.
std::string encode_connect(const MqttConnectOptions& options) {
  std::string body;
  put_text(body, "MQTT");
  body.push_back(4);  // 3.1.1
  // A password goes only with a user name: the protocol has no password alone.
  const bool user = options.username.has_value();
  const bool password = user && options.password.has_value();
  const MqttWill* will = options.will ? &*options.will : nullptr;
  // User name, password and clean session together give 0x80 | 0x40 | 0x02 = 0xC2. A retained will
  // of QoS 1 adds 0x04 | 0x08 | 0x20 = 0x2C.
  std::uint8_t flags = (user ? 0x80 : 0) | (password ? 0x40 : 0) | (options.clean_session ? 0x02 : 0);
  if (will != nullptr)
    flags |= 0x04 | static_cast<std::uint8_t>(std::clamp(will->qos, 0, 2) << 3) | (will->retain ? 0x20 : 0);
  body.push_back(static_cast<char>(flags));
  put_u16(body, static_cast<std::size_t>(std::clamp(options.keep_alive_s, 0, 65535)));
  put_text(body, options.client_id);
  if (will != nullptr) {
    put_text(body, will->topic);
    put_text(body, will->payload);
  }
  if (user) put_text(body, *options.username);
  if (password) put_text(body, *options.password);
  return packet(0x10, body);
}

std::string encode_subscribe(std::uint16_t packet_id, std::string_view filter, int qos) {
  std::string body;
  put_u16(body, packet_id);
  put_text(body, filter);
  body.push_back(static_cast<char>(qos));
  // Type 8 in the high half; the low half must be 2 for a SUBSCRIBE, and a broker drops the
  // connection for anything else.
  return packet(0x82, body);
}

std::string encode_publish(std::string_view topic, std::string_view payload, bool retain, int qos,
                           std::uint16_t packet_id) {
  std::string body;
  body.reserve(4 + topic.size() + payload.size());
  put_text(body, topic);
  // The packet id is there only above QoS 0. Written at QoS 0 it would be read as the first two
  // bytes of the payload, which has no length of its own and runs to the end of the packet.
  if (qos > 0) put_u16(body, packet_id);
  body.append(payload);
  // QoS sits in bits 1 and 2 and retain in bit 0, so a retained message of QoS 1 starts with 0x33.
  return packet(static_cast<std::uint8_t>(0x30 | (std::clamp(qos, 0, 2) << 1) | (retain ? 0x01 : 0)), body);
}

// The acknowledgements differ only in their first byte, built from the numeric value of MqttType,
// which must therefore stay the type number of the protocol. PUBREL alone carries the flag bits
// 0x02.
std::string encode_ack(MqttType type, std::uint16_t packet_id) {
  std::string body;
  put_u16(body, packet_id);
  const auto first = static_cast<std::uint8_t>((static_cast<unsigned>(type) << 4) | (type == MqttType::Pubrel ? 0x02 : 0));
  return packet(first, body);
}

// The size is given because the second byte is zero: built from the bare literal, the string would
// end before it.
std::string encode_pingreq() { return std::string("\xc0\x00", 2); }
std::string encode_disconnect() { return std::string("\xe0\x00", 2); }

// Reads the topic and packet id from the front of a PUBLISH body, which may be only the part that
// has arrived; next_packet uses this to judge a message before its payload is here. `size` is
// where the payload begins: with the topic "a/b" it is 2 + 3 = 5 at QoS 0 and 7 above it. The
// flags are checked first, as they need no body.
std::variant<MqttPublishStart, MqttNeedMore, MqttMalformed> read_publish_start(std::uint8_t type_and_flags,
                                                                                std::string_view body) {
  const int qos = (type_and_flags >> 1) & 0x03;
  if (qos == 3) return MqttMalformed{"a PUBLISH of QoS 3"};
  if (qos == 0 && (type_and_flags & 0x08) != 0) return MqttMalformed{"a PUBLISH of QoS 0 marked as sent again"};
  if (body.size() < 2) return MqttNeedMore{};
  const std::size_t topic_size = get_u16(body, 0);
  const std::size_t size = 2 + topic_size + (qos > 0 ? 2 : 0);
  if (body.size() < size) return MqttNeedMore{};
  MqttPublishStart out;
  out.topic.assign(body.substr(2, topic_size));
  out.size = size;
  if (out.topic.empty()) return MqttMalformed{"a PUBLISH without a topic"};
  // The length 3 keeps the NUL in the set of characters looked for. Wildcards belong in filters,
  // never in the topic of a message.
  if (out.topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos)
    return MqttMalformed{"a PUBLISH whose topic holds a wildcard or a NUL"};
  if (qos > 0) {
    out.packet_id = get_u16(body, 2 + topic_size);
    if (out.packet_id == 0) return MqttMalformed{"a PUBLISH of QoS 1 or 2 without a packet id"};
  }
  return out;
}

// Takes one whole packet and copies what it keeps, so the result outlives the read buffer that
// `body` points into. Each case checks the flag bits and the size before it reads a byte.
MqttPacket decode_mqtt_packet(const MqttHeader& header, std::string_view body) {
  const std::uint8_t flags = header.type_and_flags & 0x0f;
  if (body.size() != header.remaining) return MqttMalformed{"a packet shorter than its remaining length"};
  switch (header.type()) {
    case MqttType::Connack: {
      // Only the lowest bit of the first byte, session present, may be set; the other seven are
      // reserved.
      if (flags != 0 || body.size() != 2 || (static_cast<unsigned char>(body[0]) & 0xfe) != 0)
        return MqttMalformed{"a malformed CONNACK"};
      return MqttConnack{(body[0] & 1) != 0, static_cast<unsigned char>(body[1])};
    }
    case MqttType::Suback: {
      if (flags != 0 || body.size() < 3) return MqttMalformed{"a malformed SUBACK"};
      MqttSuback out{get_u16(body, 0), {}};
      for (std::size_t i = 2; i < body.size(); ++i) {
        const int code = static_cast<unsigned char>(body[i]);
        // 0 to 2 is the QoS granted and 0x80 a refusal. A refusal is a well-formed answer, so it
        // is passed on for subscribe to judge.
        if (code > 2 && code != 0x80) return MqttMalformed{"a SUBACK with an unknown return code"};
        out.granted.push_back(code);
      }
      return out;
    }
    case MqttType::Publish: {
      const auto start = read_publish_start(header.type_and_flags, body);
      if (const auto* bad = std::get_if<MqttMalformed>(&start)) return *bad;
      // The body is complete here, so a start that wants more bytes means its topic length points
      // past the end of the packet. Waiting would not help.
      if (std::holds_alternative<MqttNeedMore>(start)) return MqttMalformed{"a PUBLISH cut short"};
      const auto& s = std::get<MqttPublishStart>(start);
      MqttPublish out;
      out.dup = (flags & 0x08) != 0;
      out.qos = (flags >> 1) & 0x03;
      out.retain = (flags & 0x01) != 0;
      out.topic = s.topic;
      out.packet_id = s.packet_id;
      out.payload.assign(body.substr(s.size));
      return out;
    }
    case MqttType::Puback:
    case MqttType::Pubrec:
    case MqttType::Pubrel:
    case MqttType::Pubcomp:
    case MqttType::Unsuback: {
      const std::uint8_t want = header.type() == MqttType::Pubrel ? 0x02 : 0;
      if (flags != want || body.size() != 2) return MqttMalformed{"a malformed acknowledgement"};
      return MqttAck{header.type(), get_u16(body, 0)};
    }
    case MqttType::Pingresp:
      if (flags != 0 || !body.empty()) return MqttMalformed{"a malformed PINGRESP"};
      return MqttPingresp{};
    default:
      return MqttMalformed{"a packet of type " + std::to_string(header.type_and_flags >> 4) +
                           ", which a broker does not send"};
  }
}

// Splits scheme, host and port, and returns nullopt for whatever does not fit. The scheme decides
// TLS and the default port, which a port in the address replaces; an unknown scheme leaves `rest`
// empty and is refused with it.
std::optional<MqttEndpoint> parse_broker_address(std::string_view address) {
  MqttEndpoint out;
  std::string_view rest;
  for (const auto& [scheme, tls] : {std::pair{"tcp://", false}, std::pair{"mqtt://", false},
                                    std::pair{"ssl://", true}, std::pair{"mqtts://", true}}) {
    if (address.starts_with(scheme)) {
      rest = address.substr(std::string_view(scheme).size());
      out.tls = tls;
      out.port = tls ? 8883 : 1883;
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  // An IPv6 address has colons of its own, so it stands in brackets and a port can only follow the
  // closing one.
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host.assign(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole rest as the host.
    out.host.assign(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  // Refuses a path, a query, a fragment, user information or a space, which would otherwise end up
  // in the host name and fail only when it is looked up.
  if (out.host.empty() || out.host.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be checked too:
    // "18x" would otherwise pass as 18. Value 0 and those above 65535 are refused before the cast
    // could wrap them.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// --- the client ------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The largest packet other than a PUBLISH a broker sends a subscriber of one
// filter is a few bytes; anything far beyond is not a broker talking.
constexpr std::size_t MAX_CONTROL_PACKET = 1 << 16;
// A PUBLISH's topic and packet id (kept even when its payload is dropped).
constexpr std::size_t MAX_PUBLISH_START = 2 + 65535 + 2;

}  // namespace

// The connection behind MqttClient. Asynchronous operations serve only to give blocking calls a
// deadline: their handlers run on the caller's thread, inside run_until, wait_for_input or close,
// so nothing here is locked. Bytes go from `chunk` to `in`, next_packet cuts packets from there,
// and handle puts messages into `early`.
struct MqttClient::Impl {
  explicit Impl(std::size_t max_payload) : max_payload(max_payload) {}

  std::size_t max_payload;
  asio::io_context io;
  std::unique_ptr<ssl::context> tls_context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  // At most one of `tls` and `plain` is set, and neither while closed; on_stream and socket() rely
  // on it.
  std::unique_ptr<tcp::socket> plain;
  // True only once the broker has accepted the CONNECT; the socket is open some time before that.
  bool connected = false;
  std::chrono::seconds keep_alive{30};
  Clock::time_point last_sent{};
  // Set while a PINGREQ is unanswered.
  std::optional<Clock::time_point> ping_sent;
  std::uint16_t next_id = 0;

  std::string in;     // what was read and not yet taken, from in_at on
  std::size_t in_at = 0;
  // The target of the read in flight, which can outlast the call that started it; hence a member
  // and not a local.
  std::array<char, 1 << 16> chunk{};
  bool reading = false;
  // Kept until close, and no new read starts while it is set. wait_for_input reports it, after the
  // packets that came before the loss have been taken.
  boost::system::error_code read_error;
  std::size_t skipping = 0;         // bytes of a dropped payload still to come
  std::deque<MqttPublish> early;  // messages that came while waiting for another packet
  // A member because async_write does not copy its buffer, which must stay in place until the
  // handler has run.
  std::string out;                  // the packet being written

  template <class F>
  void on_stream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // Every failure after which the stream cannot be continued ends here: the connection is closed
  // first, so the caller has to connect again.
  [[noreturn]] void fail(const std::string& sentence) {
    close();
    throw MqttError(sentence);
  }

  // Brings the object back to its state before connect, and may be called when already closed.
  // `next_id` is kept, so packet ids run on into the next connection.
  void close() {
    if (tls || plain) {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
      // The aborted operations' handlers run now, while what they touch lives.
      io.restart();
      io.poll();
    }
    tls.reset();
    plain.reset();
    tls_context.reset();
    connected = false;
    reading = false;
    read_error.clear();
    in.clear();
    in_at = 0;
    skipping = 0;
    early.clear();
    ping_sent.reset();
  }

  // Runs handlers until `done` or the deadline; false at the deadline.
  template <class Done>
  bool run_until(Clock::time_point deadline, Done done) {
    while (!done()) {
      // An io_context that ran out of work stays stopped, and would return at once without running
      // anything, until it is restarted.
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) return done();
    }
    return true;
  }

  // Keeps at most one read in flight, as a second would write into the same `chunk`. A read left
  // over when a wait ran out simply goes on, and may complete during a later send.
  void start_read() {
    if (reading || read_error) return;
    reading = true;
    on_stream([this](auto& stream) {
      stream.async_read_some(asio::buffer(chunk), [this](const boost::system::error_code& ec, std::size_t n) {
        reading = false;
        if (ec) {
          read_error = ec;
        } else {
          in.append(chunk.data(), n);
        }
      });
    });
  }

  // Blocks until the whole packet is written. A timeout has to close the connection: part of the
  // packet may be out, and the handler refers to locals of this call, so close runs it before they
  // are gone.
  void send(std::string bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // An open socket is enough, since CONNECT itself is sent before `connected` is set.
    if (!connected && !(tls || plain)) throw MqttError("not connected");
    out = std::move(bytes);
    bool writing = true;
    boost::system::error_code error;
    on_stream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(out), [&](const boost::system::error_code& ec, std::size_t) {
        writing = false;
        error = ec;
      });
    });
    if (!run_until(Clock::now() + timeout, [&] { return !writing; })) fail("the broker took nothing for too long");
    if (error) fail("the connection was lost (" + error.message() + ")");
    last_sent = Clock::now();
  }

  std::string_view buffered() const { return std::string_view(in).substr(in_at); }
  // Moves the read position instead of erasing for each packet. The front is erased only when
  // everything is taken or more than 65536 taken bytes have piled up. Views from buffered() are
  // invalid after this.
  void take(std::size_t n) {
    in_at += n;
    if (in_at == in.size()) {
      in.clear();
      in_at = 0;
    } else if (in_at > (1 << 16)) {
      in.erase(0, in_at);
      in_at = 0;
    }
  }

  // The next whole packet read, if one is.
  std::optional<MqttPacket> next_packet() {
    // The rest of a dropped payload goes first; its bytes are not packets and must not be read as
    // a header.
    if (skipping > 0) {
      const std::size_t n = std::min(skipping, buffered().size());
      take(n);
      skipping -= n;
      if (skipping > 0) return std::nullopt;
    }
    const MqttHeaderRead read = read_mqtt_header(buffered());
    if (const auto* bad = std::get_if<MqttMalformed>(&read)) fail("the broker sent a malformed packet (" + bad->why + ")");
    if (std::holds_alternative<MqttNeedMore>(read)) return std::nullopt;
    const MqttHeader& header = std::get<MqttHeader>(read);
    // `remaining` counts the topic too, so exceeding the limit here proves nothing yet. With a
    // limit of 1000, a QoS 0 message on "a/b" with 1003 remaining has a payload of 998 and takes
    // the normal way below.
    if (header.type() == MqttType::Publish && header.remaining > max_payload) {
      // Possibly too large to keep: its start tells.
      const std::string_view body = buffered().substr(header.size, std::min(header.remaining, MAX_PUBLISH_START));
      const auto start = read_publish_start(header.type_and_flags, body);
      if (const auto* bad = std::get_if<MqttMalformed>(&start))
        fail("the broker sent a malformed packet (" + bad->why + ")");
      if (std::holds_alternative<MqttNeedMore>(start)) {
        // The whole start that could exist is here and still does not suffice, so no further input
        // can complete it.
        if (body.size() >= std::min(header.remaining, MAX_PUBLISH_START))
          fail("the broker sent a malformed packet (a PUBLISH cut short)");
        return std::nullopt;
      }
      const auto& s = std::get<MqttPublishStart>(start);
      const std::size_t payload = header.remaining - s.size;
      if (payload > max_payload) {
        MqttPublish dropped;
        dropped.dup = (header.type_and_flags & 0x08) != 0;
        dropped.qos = (header.type_and_flags >> 1) & 0x03;
        dropped.retain = (header.type_and_flags & 0x01) != 0;
        dropped.topic = s.topic;
        dropped.packet_id = s.packet_id;
        dropped.dropped_bytes = payload;
        // Only the header and the start are taken; the payload is skipped as it arrives and never
        // gathered in memory. With 5000 remaining, a 3-byte header and a 5-byte start, 8 bytes go
        // now and 4995 are left in `skipping`. The packet id is kept so that the message can still
        // be acknowledged.
        take(header.size + s.size);
        skipping = payload;
        return MqttPacket(std::move(dropped));
      }
    } else if (header.type() != MqttType::Publish && header.remaining > MAX_CONTROL_PACKET) {
      fail("the broker sent a packet of " + std::to_string(header.remaining) + " bytes that is not a message");
    }
    // Nothing has been taken so far, so the next call reads the same header again with more bytes
    // behind it.
    if (buffered().size() < header.size + header.remaining) return std::nullopt;
    MqttPacket p = decode_mqtt_packet(header, buffered().substr(header.size, header.remaining));
    take(header.size + header.remaining);
    if (const auto* bad = std::get_if<MqttMalformed>(&p)) fail("the broker sent a malformed packet (" + bad->why + ")");
    return p;
  }

  // Waits for more input until the deadline; throws when the connection is lost.
  void wait_for_input(Clock::time_point deadline) {
    // Callers empty next_packet before they wait, so whatever came before the connection ended has
    // been handed on by now.
    if (read_error) {
      const std::string why = read_error == asio::error::eof ? "the broker closed it" : read_error.message();
      fail("the connection was lost (" + why + ")");
    }
    start_read();
    if (io.stopped()) io.restart();
    // Runs one handler at most and may return with nothing new, so callers loop and check their
    // own deadline.
    io.run_one_until(deadline);
  }

  // A message is kept in `early` for receive; the rest is answered here.
  void handle(MqttPacket p) {
    if (auto* m = std::get_if<MqttPublish>(&p)) {
      early.push_back(std::move(*m));
    } else if (std::holds_alternative<MqttPingresp>(p)) {
      ping_sent.reset();
    } else if (const auto* ack = std::get_if<MqttAck>(&p); ack != nullptr && ack->type == MqttType::Pubrel) {
      send(encode_ack(MqttType::Pubcomp, ack->packet_id));
    }
  }

  // With 30 s, a ping goes out 30 s after the last packet sent, and the connection counts as lost
  // when more than 30 s pass after it without an answer. Zero turns both off.
  void keep_alive_due() {
    if (keep_alive.count() == 0) return;
    const auto now = Clock::now();
    if (ping_sent && now - *ping_sent > keep_alive) fail("the broker did not answer the keep-alive");
    if (!ping_sent && now - last_sent >= keep_alive) {
      send(encode_pingreq());
      // Set after the send without risk of missing the answer: a PINGRESP that arrives meanwhile
      // only lands in `in` and is handled by a later next_packet.
      ping_sent = Clock::now();
    }
  }

  Clock::time_point next_keep_alive() const {
    if (keep_alive.count() == 0) return Clock::time_point::max();
    // The extra millisecond matches the strict comparison in keep_alive_due: woken exactly at the
    // limit, it would find nothing due yet.
    return ping_sent ? *ping_sent + keep_alive + std::chrono::milliseconds(1) : last_sent + keep_alive;
  }

  std::uint16_t packet_id() {
    // Zero is not a valid packet id, so 65535 is followed by 1.
    if (++next_id == 0) next_id = 1;
    return next_id;
  }
};

MqttClient::MqttClient(std::size_t max_payload_bytes) : impl_(std::make_unique<Impl>(max_payload_bytes)) {}

MqttClient::~MqttClient() { disconnect(); }

bool MqttClient::connected() const { return impl_->connected; }

// Closes what was open, then goes through TCP, the TLS handshake if asked for, and CONNECT with
// its answer; the waits for these share one deadline. Returns whether the broker still holds a
// session for this client. A refusal by the broker throws MqttRefused with its code, other
// failures MqttError.
bool MqttClient::connect(const MqttEndpoint& endpoint, const MqttConnectOptions& options,
                         std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  m.close();
  const auto deadline = Clock::now() + timeout;
  tcp::resolver resolver(m.io);
  boost::system::error_code ec;
  const auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) throw MqttError("the host " + endpoint.host + " is not known (" + ec.message() + ")");
  if (endpoint.tls) {
    m.tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    m.tls_context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (endpoint.ca_file.empty()) {
      m.tls_context->set_default_verify_paths(ec);
    } else {
      m.tls_context->load_verify_file(endpoint.ca_file, ec);
    }
    if (ec) {
      m.close();
      throw MqttError("the CA file " + endpoint.ca_file + " cannot be used (" + ec.message() + ")");
    }
    // Without this a client's handshake would go through whatever certificate the broker shows.
    m.tls_context->set_verify_mode(ssl::verify_peer);
    m.tls = std::make_unique<ssl::stream<tcp::socket>>(m.io, *m.tls_context);
    // A valid chain only shows that some known authority signed the certificate; this also ties it
    // to the host asked for.
    m.tls->set_verify_callback(ssl::host_name_verification(endpoint.host));
    boost::system::error_code not_address;
    asio::ip::make_address(endpoint.host, not_address);
    // The server name extension carries host names only, so it is left out when the host parses as
    // an IP address.
    if (not_address) SSL_set_tlsext_host_name(m.tls->native_handle(), endpoint.host.c_str());
  } else {
    m.plain = std::make_unique<tcp::socket>(m.io);
  }
  bool done = false;
  asio::async_connect(m.socket(), addresses, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    done = true;
    ec = e;
  });
  if (!m.run_until(deadline, [&] { return done; })) m.fail("no answer within " + std::to_string(timeout.count() / 1000) + " s");
  if (ec) m.fail(ec == asio::error::connection_refused ? "connection refused" : ec.message());
  // Lets small packets such as acknowledgements go out at once. A failure here is not fatal, so
  // `ec` is not looked at.
  m.socket().set_option(tcp::no_delay(true), ec);
  if (m.tls) {
    done = false;
    m.tls->async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) {
      done = true;
      ec = e;
    });
    if (!m.run_until(deadline, [&] { return done; })) m.fail("the TLS handshake did not finish in time");
    if (ec) m.fail("the TLS handshake failed (" + ec.message() + ")");
  }
  m.keep_alive = std::chrono::seconds(options.keep_alive_s);
  m.send(encode_connect(options));
  for (;;) {
    if (auto p = m.next_packet()) {
      const auto* ack = std::get_if<MqttConnack>(&*p);
      // CONNACK must be the first packet from a broker, so anything else ends the attempt.
      if (ack == nullptr) m.fail("the broker did not answer the connection with CONNACK");
      if (ack->return_code != 0) {
        const int code = ack->return_code;
        m.close();
        throw MqttRefused(code, "refused with code " + std::to_string(code));
      }
      m.connected = true;
      return ack->session_present;
    }
    if (Clock::now() >= deadline) m.fail("the broker did not answer the connection in time");
    m.wait_for_input(deadline);
  }
}

// Returns the QoS granted, which may be lower than the one asked for. A refusal or a missing
// answer closes the connection as well, so the caller has to connect again.
int MqttClient::subscribe(std::string_view filter, int qos, std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  if (!m.connected) throw MqttError("not connected");
  const auto deadline = Clock::now() + timeout;
  const std::uint16_t id = m.packet_id();
  m.send(encode_subscribe(id, filter, qos));
  for (;;) {
    // The broker may send the session's messages before it answers.
    while (auto p = m.next_packet()) {
      if (const auto* ack = std::get_if<MqttSuback>(&*p); ack != nullptr && ack->packet_id == id) {
        if (ack->granted.size() != 1) m.fail("the broker answered the subscription for another number of filters");
        if (ack->granted[0] == 0x80) m.fail("the broker refused the subscription to " + std::string(filter));
        return ack->granted[0];
      }
      // Messages that arrive first are kept in `early` in their order, and receive hands them out
      // later.
      m.handle(std::move(*p));
    }
    if (Clock::now() >= deadline) m.fail("the broker did not answer the subscription in time");
    m.wait_for_input(deadline);
  }
}

// Returns the next message, or nullopt when none came within `wait`. It is also where the
// keep-alive is run, so a connected client has to come back here regularly even when it expects
// nothing.
std::optional<MqttPublish> MqttClient::receive(std::chrono::milliseconds wait) {
  Impl& m = *impl_;
  if (!m.connected) throw MqttError("not connected");
  const auto end = Clock::now() + wait;
  for (;;) {
    // What is in `early` was read before anything still in `in`, so taking it first keeps the
    // broker's order.
    if (!m.early.empty()) {
      MqttPublish p = std::move(m.early.front());
      m.early.pop_front();
      return p;
    }
    if (auto p = m.next_packet()) {
      m.handle(std::move(*p));
      continue;
    }
    // Reached only once the buffered packets are handled, so a PINGRESP already read has cleared
    // `ping_sent` before its age is judged.
    m.keep_alive_due();
    if (Clock::now() >= end) return std::nullopt;
    // Wakes for the keep-alive if it falls due before the caller's time is up.
    m.wait_for_input(std::min(end, m.next_keep_alive()));
  }
}

// Receive does not acknowledge by itself; a message above QoS 0 stays open at the broker until
// this is called. QoS 2 gets PUBREC here, and handle completes the exchange.
void MqttClient::acknowledge(const MqttPublish& message) {
  if (message.qos == 0) return;
  if (!impl_->connected) throw MqttError("not connected");
  impl_->send(encode_ack(message.qos == 2 ? MqttType::Pubrec : MqttType::Puback, message.packet_id));
}

// Returns once the packet is written and waits for no answer from the broker.
void MqttClient::publish(std::string_view topic, std::string_view payload) {
  if (!impl_->connected) throw MqttError("not connected");
  impl_->send(encode_publish(topic, payload));
}

// Returns only when the PUBACK for this packet id is in; messages that come meanwhile are kept for
// receive. After a timeout the broker may or may not have the message, and the connection is
// closed.
void MqttClient::publish_qos1(std::string_view topic, std::string_view payload, bool retain,
                              std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  if (!m.connected) throw MqttError("not connected");
  const auto deadline = Clock::now() + timeout;
  const std::uint16_t id = m.packet_id();
  m.send(encode_publish(topic, payload, retain, 1, id), timeout);
  for (;;) {
    while (auto p = m.next_packet()) {
      if (const auto* ack = std::get_if<MqttAck>(&*p); ack != nullptr && ack->type == MqttType::Puback && ack->packet_id == id)
        return;
      m.handle(std::move(*p));
    }
    if (Clock::now() >= deadline) m.fail("the broker did not acknowledge the message on " + std::string(topic) + " in time");
    m.wait_for_input(deadline);
  }
}

// Says goodbye if it can, for a second at most. A broker publishes the client's will when a
// connection ends without DISCONNECT. The destructor calls this too, so an MqttError from the send
// must not leave it.
void MqttClient::disconnect() {
  Impl& m = *impl_;
  if (m.connected) {
    try {
      m.send(encode_disconnect(), std::chrono::seconds(1));
    } catch (const MqttError&) {
      // Closed all the same.
    }
  }
  // Needed also when `connected` is false, and harmless after a failed send that has already
  // closed.
  m.close();
}

}  // namespace rvlt
