// live/mqtt_payload.h
//
// Readers of one MQTT message into readings of one well: JSON, either an
// instant with named channels ({"time": ..., "values": {"Motor Amps": 41.2}})
// or one tag per message ({"name": ..., "time": ..., "value": ..., "quality":
// ...}), an array of either, and the shared rules Sparkplug metrics are read
// by. Names become channels by the well's import object as a field export's
// columns do: its mapping and unit first, else the canonical reader's header
// names, a name outside the channel table kept under that name; with an
// import object of a long (tag-per-row) export, tags it does not name are
// skipped, as its rows are.
//
// Hostile input never throws: what cannot be read is a sentence in the
// batch's errors and the rest of the message is kept. All functions are pure
// (the receiving clock is an argument) and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/io/import/telemetry_import.h"
#include "core/io/json.h"
#include "core/io/units.h"
#include "live/reading.h"

namespace rvlt {

// A message above this is refused unread.
inline constexpr std::size_t DEFAULT_MAX_PAYLOAD_BYTES = std::size_t{4} << 20;

struct PayloadRules {
  std::string well;
  ImportPlan plan;  // names, units, the time format and quality words
  std::size_t max_payload_bytes = DEFAULT_MAX_PAYLOAD_BYTES;
  // The import's mappings by source name, built by payload_rules.
  std::unordered_map<std::string, std::pair<std::string, UnitConversion>> mapped;
};

// The rules of a well's import object (null: none, every name as the
// canonical reader takes it). Throws InputError as import_plan_from_json does.
PayloadRules payload_rules(std::string well, const Json* import, std::size_t max_payload_bytes);

// The channel a source name stands for and the conversion into its unit;
// nothing for a name that is empty or names the time.
struct ChannelRoute {
  std::string channel;
  UnitConversion conversion;
};
std::optional<ChannelRoute> route_name(const PayloadRules& rules, std::string_view name);

// One value under `name` at `time` into the batch, or the sentence why not:
// an unroutable name, a value that is not finite, a time before 1970 or more
// than a day ahead of `now`.
void add_reading(LiveBatch& batch, const PayloadRules& rules, std::string_view name, double value, Instant time,
                 Instant now);

// A JSON message. `now` is the receiving clock: the time of a message
// without one, and what "a day ahead" is measured from.
LiveBatch read_json_payload(std::string_view payload, const PayloadRules& rules, Instant now);

// The sentence of an oversized message, or nothing when it is within bounds.
std::optional<std::string> oversized_payload(std::size_t bytes, const PayloadRules& rules);

}  // namespace rvlt
