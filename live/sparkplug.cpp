// live/sparkplug.cpp
#include "live/sparkplug.h"

#include <chrono>
#include <memory>

#include "core/io/json.h"
#include "core/model/errors.h"
#include "sparkplug_b.pb-c.h"

namespace rvlt {

namespace {

using Payload = Rvlt__Sparkplug__Payload;
using Metric = Rvlt__Sparkplug__Payload__Metric;

constexpr std::string_view NAMESPACE = "spBv1.0";
// The metric sent to ask an edge node for its births. When a node lists it among its own metrics,
// read_metrics leaves it out by its "Node Control/" prefix.
constexpr std::string_view REBIRTH = "Node Control/Rebirth";
// An edge node that ignores a request is asked again after this long, not at every message.
constexpr auto REBIRTH_AGAIN = std::chrono::seconds(10);
// Milliseconds of the last instant of year 9999, which no clock of ours reaches.
constexpr std::uint64_t LAST_MS = 253402300799999ULL;

// Frees with the default allocator (the null argument), which must be the one
// rvlt__sparkplug__payload__unpack was given.
struct PayloadFree {
  void operator()(Payload* p) const { rvlt__sparkplug__payload__free_unpacked(p, nullptr); }
};

// The cap comes before the cast: a stamp above the range of long long would otherwise turn
// negative.
Instant from_ms(std::uint64_t ms) {
  return Instant{std::chrono::milliseconds{static_cast<long long>(std::min(ms, LAST_MS))}};
}

// Quotes text for a sentence, cut to its first 80 bytes; the dots go in before the closing quote.
std::string shown(std::string_view text) {
  constexpr std::size_t LONGEST = 80;
  std::string out = json_quote(text.substr(0, LONGEST));
  if (text.size() > LONGEST) out.insert(out.size() - 1, "...");
  return out;
}

bool is_data_type(std::string_view type) {
  return type == "NBIRTH" || type == "NDATA" || type == "NDEATH" || type == "DBIRTH" || type == "DDATA" ||
         type == "DDEATH";
}

// How a sentence names a metric: by name, else by the alias it came with.
std::string metric_named(const Metric& m, std::string_view name) {
  if (!name.empty()) return "The metric " + shown(name);
  if (m.has_alias) return "The metric of alias " + std::to_string(m.alias);
  return "A metric without a name or an alias";
}

// What a metric that is no single number holds, in the words of its type.
std::string held(const Metric& m) {
  // Indexed below by the datatype minus SP_INT8_ARRAY, so the order must follow the type numbers
  // up to SP_DATETIME_ARRAY.
  static constexpr std::string_view ARRAYS[] = {"Int8",   "Int16",  "Int32", "Int64",   "UInt8",  "UInt16", "UInt32",
                                                "UInt64", "Float", "Double", "Boolean", "String", "DateTime"};
  switch (m.value_case) {
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_DATASET_VALUE:
      return "a data set (a table of rows)";
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_TEMPLATE_VALUE:
      return "a template (a structure of metrics)";
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_EXTENSION_VALUE:
      return "an extension value";
    // metric_value sends a long value here only when its type is DateTime, so the type need not be
    // looked at again.
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
      return "a date and time";
    default:
      break;
  }
  switch (m.datatype) {
    case SP_DATASET:
      return "a data set (a table of rows)";
    case SP_TEMPLATE:
      return "a template (a structure of metrics)";
    case SP_FILE:
      return "a file";
    case SP_UUID:
      return "a UUID";
    default:
      break;
  }
  if (m.datatype >= SP_INT8_ARRAY && m.datatype <= SP_DATETIME_ARRAY)
    return "an array of values (" + std::string(ARRAYS[m.datatype - SP_INT8_ARRAY]) + "Array)";
  if (m.value_case == RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE) return "bytes";
  return "a value of Sparkplug type " + std::to_string(m.datatype);
}

// The metric's number, or the sentence why it has none.
std::optional<double> metric_value(const Metric& m, std::string_view name, std::string& error) {
  switch (m.value_case) {
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
      // Small signed types travel in an unsigned 32-bit field, so the type decides how its bits
      // are read: 255 as Int8 is -1, as an unsigned type it stays 255.
      switch (m.datatype) {
        case SP_INT8:
          return static_cast<std::int8_t>(m.int_value);
        case SP_INT16:
          return static_cast<std::int16_t>(m.int_value);
        case SP_INT32:
          return static_cast<std::int32_t>(m.int_value);
        default:
          return static_cast<double>(m.int_value);
      }
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
      // A date is refused as a measurement although it is carried as a number; the break leads to
      // the sentence at the end.
      if (m.datatype == SP_DATETIME) break;
      if (m.datatype == SP_INT64) return static_cast<double>(static_cast<std::int64_t>(m.long_value));
      return static_cast<double>(m.long_value);
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
      return m.float_value;
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
      return m.double_value;
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
      return m.boolean_value ? 1.0 : 0.0;
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
      error = metric_named(m, name) + " is text, not a number; it is left out.";
      return std::nullopt;
    case RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE__NOT_SET:
      error = metric_named(m, name) + " carries no value; it is left out.";
      return std::nullopt;
    default:
      break;
  }
  error = metric_named(m, name) + " holds " + held(m) + ", not a single number; it is left out.";
  return std::nullopt;
}

// The birth/death number that pairs a death with its birth, from a long or an int value; a bdSeq
// of another type is passed over.
std::optional<std::uint64_t> bd_seq_of(const Payload& p) {
  for (std::size_t i = 0; i < p.n_metrics; ++i) {
    const Metric& m = *p.metrics[i];
    if (m.name == nullptr || std::string_view(m.name) != "bdSeq") continue;
    if (m.value_case == RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE) return m.long_value;
    if (m.value_case == RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE) return m.int_value;
  }
  return std::nullopt;
}

// The readings of a birth's or data message's metrics; false when an alias
// is not in the birth, which only a rebirth mends.
bool read_metrics(const Payload& p, SparkplugDevice& device, bool birth, const PayloadRules& rules, Instant now,
                  LiveBatch& batch, std::string_view where) {
  bool known = true;
  for (std::size_t i = 0; i < p.n_metrics; ++i) {
    const Metric& m = *p.metrics[i];
    std::string name = m.name != nullptr ? m.name : "";
    // Learned before the skips below, so that a metric that is null in the birth can still be sent
    // by alias later.
    if (birth && !name.empty() && m.has_alias) device.aliases[m.alias] = name;
    if (name.empty() && m.has_alias) {
      const auto found = device.aliases.find(m.alias);
      if (found == device.aliases.end()) {
        batch.errors.push_back("The alias " + std::to_string(m.alias) + " of " + std::string(where) +
                               " is not in its birth; its value is left out.");
        // Only this metric is lost; the loop goes on and the others are still read.
        known = false;
        continue;
      }
      name = found->second;
    }
    // What the edge node says about itself is not a measurement.
    if (name == "bdSeq" || name.starts_with("Node Control/") || name.starts_with("Device Control/") ||
        name.starts_with("Properties/") || m.is_null)
      continue;
    std::string error;
    const auto value = metric_value(m, name, error);
    if (!value) {
      batch.errors.push_back(error);
      continue;
    }
    // The metric's own time comes first, then the payload's, then the time of arrival.
    const Instant time = m.has_timestamp ? from_ms(m.timestamp) : p.has_timestamp ? from_ms(p.timestamp) : now;
    add_reading(batch, rules, name, *value, time, now);
  }
  return known;
}

}  // namespace

std::optional<SparkplugTopic> parse_sparkplug_topic(std::string_view topic) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = topic.find('/', start);
    parts.push_back(topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Four levels name an edge node (spBv1.0/group/NDATA/edge), five a device of it
  // (spBv1.0/group/DDATA/edge/device). A host's state topic has three, so it gives nullopt here.
  if (parts.size() < 4 || parts.size() > 5 || parts[0] != NAMESPACE) return std::nullopt;
  for (const std::string_view part : parts)
    if (part.empty()) return std::nullopt;
  const std::string_view type = parts[2];
  const bool device_type = type.size() > 1 && type[0] == 'D';
  if (!is_data_type(type) && type != "NCMD" && type != "DCMD") return std::nullopt;
  // A type that starts with D needs the device level and the others must not have it, so NDATA
  // with five levels is refused.
  if (device_type != (parts.size() == 5)) return std::nullopt;
  return SparkplugTopic{std::string(parts[1]), std::string(type), std::string(parts[3]),
                        parts.size() == 5 ? std::string(parts[4]) : std::string()};
}

// True only when at least one edge node has been born and none is online now. Before any birth the
// answer is false, since nothing is known yet; devices that died under a living node do not count.
bool sparkplug_offline(const SparkplugState& state) {
  bool known = false;
  for (const auto& [key, node] : state.nodes) {
    if (node.online) return false;
    known |= node.ever_born;
  }
  return known;
}

// Applies one message to the state and returns its readings, its error sentences and, when a birth
// is missing or out of step, the topic to ask for a rebirth on. Sending that request is left to
// the caller. Messages must come in the order they arrived, because the sequence check compares
// each with the one before.
SparkplugStep read_sparkplug(SparkplugState& state, std::string_view topic, std::string_view payload,
                             const PayloadRules& rules, Instant now) {
  SparkplugStep step;
  LiveBatch& batch = step.batch;
  const auto parsed = parse_sparkplug_topic(topic);
  if (!parsed) {
    if (!topic.starts_with("spBv1.0/STATE/") && !topic.starts_with("STATE/"))
      batch.errors.push_back("The topic " + shown(topic) + " is not a Sparkplug B topic; the message is left out.");
    return step;
  }
  if (!is_data_type(parsed->type)) return step;  // commands, ours or another host's
  // Checked before unpacking, so that an oversized payload is never decoded.
  if (auto refused = oversized_payload(payload.size(), rules)) {
    batch.errors.push_back(std::move(*refused));
    return step;
  }
  std::unique_ptr<Payload, PayloadFree> p(
      rvlt__sparkplug__payload__unpack(nullptr, payload.size(), reinterpret_cast<const std::uint8_t*>(payload.data())));
  const std::string where = "edge node " + shown(parsed->group + "/" + parsed->edge) +
                            (parsed->device.empty() ? "" : " device " + shown(parsed->device));
  if (!p) {
    batch.errors.push_back("The " + parsed->type + " of " + where + " is not a Sparkplug B payload; it is left out.");
    return step;
  }
  // The node's entry is made only once the payload has been decoded; a malformed message leaves
  // the state as it was.
  SparkplugNode& node = state.nodes[parsed->group + "/" + parsed->edge];
  const std::string ncmd = std::string(NAMESPACE) + "/" + parsed->group + "/NCMD/" + parsed->edge;
  // Asked at second 0, a node that still needs it is not asked again at second 3, but is at second
  // 10. Several causes within one message also make only one request.
  const auto ask_rebirth = [&] {
    if (node.rebirth_asked && now < *node.rebirth_asked + REBIRTH_AGAIN) return;
    node.rebirth_asked = now;
    step.rebirth_topic = ncmd;
  };
  const std::string& type = parsed->type;
  const bool has_seq = p->has_seq != 0;
  // Sequence numbers run from 0 to 255 and then start over.
  const int seq = static_cast<int>(p->seq % 256);

  if (type == "NDEATH") {
    // The death is ignored only when both numbers are known and differ: with a birth of 5, a death
    // of 4 is dropped. If either is missing, the death is believed.
    const auto bd_seq = bd_seq_of(*p);
    // A will of an earlier session, delivered late, says nothing of this one.
    if (node.bd_seq && bd_seq && *bd_seq != *node.bd_seq) return step;
    node.online = false;
    // Data is refused from here until the next NBIRTH. ever_born is left set, which is how
    // sparkplug_offline tells a node that went away from one never seen.
    node.born = false;
    node.seq.reset();
    for (auto& [name, device] : node.devices) device.online = false;
    return step;
  }
  if (type == "NBIRTH") {
    // A birth replaces all that was known of the node: its aliases, its devices and its sequence.
    // Devices must therefore send a DBIRTH again before their data is accepted.
    node = SparkplugNode{};
    node.born = true;
    node.ever_born = true;
    node.online = true;
    node.bd_seq = bd_seq_of(*p);
    // A birth without a number counts as 0, so that 1 is expected next.
    node.seq = has_seq ? seq : 0;
    // The edge node's own metrics and aliases are kept under the empty device name, which is also
    // what parsed->device holds for an NDATA.
    read_metrics(*p, node.devices[""], true, rules, now, batch, where);
    return step;
  }
  // The rest carry the edge node's sequence and stand on its birth.
  if (!node.born || (type != "DBIRTH" && !parsed->device.empty() && !node.devices.contains(parsed->device))) {
    batch.errors.push_back("The " + type + " of " + where +
                           " came before its birth; it is left out and a rebirth is asked for.");
    // A born node's message still counts in its sequence.
    if (node.born && has_seq) node.seq = seq;
    ask_rebirth();
    return step;
  }
  // After 255 comes 0. If the last was 254 and 1 arrives, 255 was expected: the gap is reported
  // and a rebirth asked for, but the message is still read, and 2 is expected after it.
  const int expected = node.seq ? (*node.seq + 1) % 256 : 0;
  if (!has_seq || seq != expected) {
    batch.errors.push_back("The " + type + " of " + where + " has the sequence number " +
                           (has_seq ? std::to_string(seq) : std::string("(none)")) + " where " +
                           std::to_string(expected) + " was next; a rebirth is asked for.");
    ask_rebirth();
  }
  if (has_seq) node.seq = seq;
  SparkplugDevice& device = node.devices[parsed->device];
  if (type == "DDEATH") {
    device.online = false;
    return step;
  }
  if (type == "DBIRTH") {
    // Old aliases must go, or a number given to another metric in the new birth could still lead
    // to its former name.
    device = SparkplugDevice{};
    device.online = true;
  }
  // An unknown alias costs only its own value; the readings already added to the batch stay in it.
  if (!read_metrics(*p, device, type == "DBIRTH", rules, now, batch, where)) ask_rebirth();
  return step;
}

// Packs metrics into Sparkplug bytes. The protobuf-c structures only point into the caller's
// strings and the local vectors, so these must stay alive and unmoved until the pack call at the
// end.
std::string encode_sparkplug(std::optional<std::uint64_t> timestamp_ms, std::optional<std::uint64_t> seq,
                             const std::vector<SparkplugMetric>& metrics) {
  Payload p = RVLT__SPARKPLUG__PAYLOAD__INIT;
  if (timestamp_ms) p.has_timestamp = 1, p.timestamp = *timestamp_ms;
  if (seq) p.has_seq = 1, p.seq = *seq;
  // Sized once, up front: growing it in the loop would move the elements that pointers already
  // refers to.
  std::vector<Metric> ms(metrics.size());
  std::vector<Metric*> pointers;
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    const SparkplugMetric& in = metrics[i];
    Metric& m = ms[i];
    m = RVLT__SPARKPLUG__PAYLOAD__METRIC__INIT;
    if (!in.name.empty()) m.name = const_cast<char*>(in.name.c_str());
    if (in.alias) m.has_alias = 1, m.alias = *in.alias;
    if (in.timestamp_ms) m.has_timestamp = 1, m.timestamp = *in.timestamp_ms;
    // The type is always written, since the receiver needs it to tell a signed value from an
    // unsigned one.
    m.has_datatype = 1;
    m.datatype = in.datatype;
    if (in.is_null) m.has_is_null = 1, m.is_null = 1;
    if (const double* d = std::get_if<double>(&in.value)) {
      if (in.datatype == SP_FLOAT) {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
        m.float_value = static_cast<float>(*d);
      } else {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        m.double_value = *d;
      }
    } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&in.value)) {
      // The types of 64 bits go into the long field and other integers into the 32-bit field,
      // matching what metric_value reads back.
      if (in.datatype == SP_INT64 || in.datatype == SP_UINT64 || in.datatype == SP_DATETIME) {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        m.long_value = *u;
      } else {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
        // Keeps the low 32 bits, which is enough for negative numbers in two's complement: -1
        // becomes 4294967295, and metric_value turns that into -1 again for Int8, Int16 and Int32.
        m.int_value = static_cast<std::uint32_t>(*u);
      }
    } else if (const bool* b = std::get_if<bool>(&in.value)) {
      m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
      m.boolean_value = *b;
    } else if (const std::string* s = std::get_if<std::string>(&in.value)) {
      // Bytes as the type carries them: a data set, a template, an array's packed values.
      ProtobufCBinaryData bytes{s->size(), reinterpret_cast<std::uint8_t*>(const_cast<char*>(s->data()))};
      if (in.datatype == SP_DATASET) {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_DATASET_VALUE;
        m.dataset_value = bytes;
      } else if (in.datatype == SP_TEMPLATE) {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_TEMPLATE_VALUE;
        m.template_value = bytes;
      } else if (in.datatype == SP_BYTES || in.datatype == SP_FILE ||
                 (in.datatype >= SP_INT8_ARRAY && in.datatype <= SP_DATETIME_ARRAY)) {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
        m.bytes_value = bytes;
      } else {
        m.value_case = RVLT__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        m.string_value = const_cast<char*>(s->c_str());
      }
    }
    pointers.push_back(&m);
  }
  p.n_metrics = pointers.size();
  p.metrics = pointers.data();
  // Packing writes without checking for room, so the size has to be measured on the finished
  // structure, after the metrics are attached.
  std::string out(rvlt__sparkplug__payload__get_packed_size(&p), '\0');
  rvlt__sparkplug__payload__pack(&p, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::string rebirth_payload(Instant now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  SparkplugMetric rebirth;
  rebirth.name = std::string(REBIRTH);
  rebirth.datatype = SP_BOOLEAN;
  rebirth.value = true;
  // A clock before 1970 gives 0 instead of wrapping to a huge unsigned time. No sequence number is
  // sent.
  return encode_sparkplug(static_cast<std::uint64_t>(std::max<long long>(ms, 0)), std::nullopt, {rebirth});
}

// read_sparkplug passes over messages on this topic without an error, so a source may subscribe to
// it alongside the data.
std::string host_state_topic(std::string_view host_id) {
  return std::string(NAMESPACE) + "/STATE/" + std::string(host_id);
}

std::string host_state_payload(bool online, std::int64_t timestamp_ms) {
  Json state = Json::make_object();
  state.set("online", Json::from_bool(online));
  state.set("timestamp", Json::from_int(timestamp_ms));
  return to_json_compact(state);
}

// Only a JSON object whose online is the boolean false counts. Broken JSON, a missing member, the
// text "false" or the number 0 all give false, so none of them is taken for an offline state.
bool host_state_says_offline(std::string_view payload) {
  try {
    const Json state = parse_json(payload);
    const Json* online = state.is_object() ? state.find("online") : nullptr;
    return online != nullptr && online->kind == Json::Kind::Bool && !online->boolean;
  } catch (const InputError&) {
    return false;
  }
}

// Returns nullopt for a usable id, else the rest of a sentence that the caller begins, for
// instance with the setting's name. An id of 200 bytes passes and one of 201 does not. The
// character search gives its length of 4 explicitly, because a plain literal would end at the NUL.
std::optional<std::string> host_id_problem(std::string_view host_id) {
  constexpr std::size_t LONGEST = 200;
  if (host_id.empty()) return "is empty; give the id edge nodes know this host by, or leave the setting out.";
  if (host_id.size() > LONGEST) return "is longer than " + std::to_string(LONGEST) + " bytes.";
  // The id is one level of the state topic: a separator would make it
  // several, a wildcard could not be published to at all.
  if (host_id.find_first_of(std::string_view("+#/\0", 4)) != std::string_view::npos)
    return shown(host_id) + " holds +, #, / or a NUL, which one level of an MQTT topic cannot; choose an id without them.";
  return std::nullopt;
}

}  // namespace rvlt
