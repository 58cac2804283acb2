// live/sparkplug.h
//
// The host side of Sparkplug B, as far as reading measurements goes: topics
// spBv1.0/<group>/<type>/<edge node>[/<device>], births that name the
// metrics and give them aliases (kept per edge node and device), data that
// may name them by alias alone, deaths that mark an edge node or device
// offline (an edge node's death counts only when its bdSeq is the one of its
// birth: a late will of an earlier session says nothing), and the sequence
// number 0-255 of each edge node's messages. A gap in it, or data that comes
// before any birth, asks the edge node for a rebirth (NCMD "Node
// Control/Rebirth" = true).
//
// The decoder's state is a plain value and read_sparkplug a pure function of
// it, the message and the receiving clock, so it is tested and fuzzed without
// a broker. Hostile input never throws: it is a sentence in the batch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/mqtt_payload.h"

namespace rvlt {

struct SparkplugTopic {
  std::string group;
  std::string type;    // NBIRTH, NDATA, NDEATH, DBIRTH, DDATA, DDEATH, NCMD, DCMD
  std::string edge;    // the edge node
  std::string device;  // empty for the edge node's own messages
};

// Nothing for a topic outside the spBv1.0 namespace or of another shape
// (the hosts' STATE topics included).
std::optional<SparkplugTopic> parse_sparkplug_topic(std::string_view topic);

struct SparkplugDevice {
  std::map<std::uint64_t, std::string> aliases;  // alias to metric name, from the birth
  bool online = false;
};

struct SparkplugNode {
  bool born = false;  // a birth has come since the last death
  bool online = false;
  bool ever_born = false;
  std::optional<std::uint64_t> bd_seq;  // of the birth
  std::optional<int> seq;               // of the latest message
  std::optional<Instant> rebirth_asked;
  std::map<std::string, SparkplugDevice> devices;  // "" holds the edge node's own metrics
};

struct SparkplugState {
  std::map<std::string, SparkplugNode> nodes;  // by "<group>/<edge node>"

  bool operator==(const SparkplugState&) const = default;
};

// What one message did.
struct SparkplugStep {
  LiveBatch batch;
  std::optional<std::string> rebirth_topic;  // an NCMD topic to publish rebirth_payload on
};

SparkplugStep read_sparkplug(SparkplugState& state, std::string_view topic, std::string_view payload,
                             const PayloadRules& rules, Instant now);

// True once some edge node has been born and none is online now.
bool sparkplug_offline(const SparkplugState& state);

// Sparkplug data types (the published numbers) this reader tells apart.
enum SparkplugType : std::uint32_t {
  SP_INT8 = 1,
  SP_INT16 = 2,
  SP_INT32 = 3,
  SP_INT64 = 4,
  SP_UINT8 = 5,
  SP_UINT16 = 6,
  SP_UINT32 = 7,
  SP_UINT64 = 8,
  SP_FLOAT = 9,
  SP_DOUBLE = 10,
  SP_BOOLEAN = 11,
  SP_STRING = 12,
  SP_DATETIME = 13,
  SP_TEXT = 14,
  SP_UUID = 15,
  SP_DATASET = 16,
  SP_BYTES = 17,
  SP_FILE = 18,
  SP_TEMPLATE = 19,
  SP_INT8_ARRAY = 22,  // the arrays run from Int8Array to DateTimeArray, in the order of the scalars
  SP_DATETIME_ARRAY = 34,
};

// One metric to encode: what the rebirth command, the tests and the
// benchmarks write. An unsigned number goes in int_value for types up to 32
// bits and in long_value above (signed values as their two's complement); a
// text goes as the bytes of a data set, a template, an array or bytes when
// the type is one of those.
struct SparkplugMetric {
  std::string name;  // empty: none, the alias alone
  std::optional<std::uint64_t> alias;
  std::optional<std::uint64_t> timestamp_ms;
  std::uint32_t datatype = SP_DOUBLE;
  std::variant<std::monostate, double, std::uint64_t, bool, std::string> value;
  bool is_null = false;
};

std::string encode_sparkplug(std::optional<std::uint64_t> timestamp_ms, std::optional<std::uint64_t> seq,
                             const std::vector<SparkplugMetric>& metrics);

// The NCMD payload that asks an edge node to publish its births again.
std::string rebirth_payload(Instant now);

// A primary host application's state, which edge nodes configured with that
// host wait for before their births: spBv1.0/STATE/<host id>, retained at
// QoS 1, {"online": true|false, "timestamp": <ms since 1970>}. The will
// registered with the connection and the online state published after it
// carry the same timestamp, so that an edge node can tell a late will of an
// earlier connection from the death of this one.
std::string host_state_topic(std::string_view host_id);
std::string host_state_payload(bool online, std::int64_t timestamp_ms);
// True for a state payload of "online": false; anything else, read or not, is
// not taken for one.
bool host_state_says_offline(std::string_view payload);
// Nothing for an id a topic level can hold; else the sentence why not.
std::optional<std::string> host_id_problem(std::string_view host_id);

}  // namespace rvlt
