// live/mqtt_payload.cpp
#include "live/mqtt_payload.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/io/import/common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {

namespace {

using std::chrono::hours;

// The cut is made on bytes before quoting, so escapes added by json_quote may make the result
// longer than 80 characters.
std::string quoted(std::string_view text) {
  // A hostile name may be long or not UTF-8; the error list shows a bounded, valid piece.
  constexpr std::size_t LONGEST = 80;
  std::string shown = json_quote(text.substr(0, LONGEST));
  // The dots go before the last character, the closing quote, so a cut name reads "abc..." with
  // the dots inside the quotes.
  if (text.size() > LONGEST) shown.insert(shown.size() - 1, "...");
  return shown;
}

// Gives the shortest text that reads back as the same double, which 32 characters always hold.
// That text may have an exponent: 1700000000 comes out as 1.7e+09, so whatever parses it must
// accept that form.
std::string number_text(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

std::string kind_name(const Json& value) {
  switch (value.kind) {
    case Json::Kind::Null:
      return "null";
    case Json::Kind::Bool:
      return "a true/false value";
    case Json::Kind::String:
      return "text";
    case Json::Kind::Array:
      return "an array";
    case Json::Kind::Object:
      return "an object";
    default:
      return "a number";
  }
}

// The member that holds the time: the import's time column, else the first
// the canonical reader takes for its time ("time", "timestamp", "date").
const Json* time_member(const Json& object, const ImportPlan& plan, std::string* key) {
  // A configured time column is taken exactly and has no fallback: when the message lacks it the
  // result is null, even if a "time" member is there, and the message then gets the receiving
  // time.
  if (!plan.time_column.empty()) {
    *key = plan.time_column;
    return object.find(plan.time_column);
  }
  for (const auto& [name, value] : object.object)
    if (_canonical_header(name) == TIME_COLUMN) {
      *key = name;
      return &value;
    }
  return nullptr;
}

// The instant of a time member, or the sentence why there is none.
std::optional<Instant> read_message_time(const Json* value, const ImportPlan& plan, Instant now, std::string& error) {
  // A missing or null time means "now"; a time that is present but unreadable is an error, so a
  // wrong format is never hidden behind the receiving clock.
  if (value == nullptr || value->is_null()) return now;
  std::string buffer;
  std::optional<Instant> time;
  if (value->is_string()) {
    const std::string_view text = trim_space(value->text);
    // A blank text leaves `time` unset and so ends in the error below, unlike null, which means
    // now.
    if (!text.empty()) time = import_detail::read_time(text, plan.time_format, '.', buffer);
    if (!time) error = "The time " + quoted(value->text) + " does not read as " + plan.time_format + ".";
  } else if (value->is_number()) {
    // A number is tried only under the formats that count from an epoch; under a text format it is
    // refused instead of being turned into digits that might pass for a date.
    if (plan.time_format == "epoch_s" || plan.time_format == "epoch_ms" || plan.time_format == "excel_days")
      time = import_detail::read_time(number_text(value->as_double()), plan.time_format, '.', buffer);
    if (!time)
      error = "The time " + number_text(value->as_double()) + " is a number the import's time_format (" +
              plan.time_format + ") does not read; epoch_s or epoch_ms read numbers.";
  } else {
    error = "The time is " + kind_name(*value) + ", not a text or a number.";
  }
  return time;
}

// A reading's value: a number or a true/false value, else why not.
std::optional<double> json_value(const Json& value, std::string_view name, std::string& error) {
  if (value.is_number()) return value.as_double();
  if (value.kind == Json::Kind::Bool) return value.boolean ? 1.0 : 0.0;
  // A number sent as text, such as "41.2", is refused too: no text is parsed into a value here.
  error = quoted(name) + " is " + kind_name(value) + ", not a number; it is left out.";
  return std::nullopt;
}

// The time is shared, so it is read first and its failure drops every value, with one sentence for
// all. After that each value stands alone: {"A": 1, "B": "x"} gives one reading and one error.
void read_instant_object(const Json& object, const Json& values, const PayloadRules& rules, Instant now,
                         LiveBatch& batch) {
  std::string key, error;
  const auto time = read_message_time(time_member(object, rules.plan, &key), rules.plan, now, error);
  if (!time) {
    batch.errors.push_back(error + " Its " + std::to_string(values.object.size()) + " values are left out.");
    return;
  }
  for (const auto& [name, value] : values.object) {
    const auto number = json_value(value, name, error);
    if (!number) {
      batch.errors.push_back(error);
      continue;
    }
    add_reading(batch, rules, name, *number, *time, now);
  }
}

// A name chosen in the import object replaces the usual ones altogether; without one, the usual
// names are tried in the order given, so "name" wins over "tag".
const Json* member_or(const Json& object, const std::string& chosen, std::initializer_list<std::string_view> usual) {
  if (!chosen.empty()) return object.find(chosen);
  for (const std::string_view key : usual)
    if (const Json* found = object.find(key)) return found;
  return nullptr;
}

// Adds at most one reading or one error. The checks run from tag to value, quality and time, and
// the first to fail decides the sentence; a tag the import skips leaves before any of them can
// complain.
void read_tag_object(const Json& object, const Json& tag, const PayloadRules& rules, Instant now, LiveBatch& batch) {
  if (!tag.is_string()) {
    batch.errors.push_back("A tag's name is " + kind_name(tag) + ", not a text; its value is left out.");
    return;
  }
  const std::string& name = tag.text;
  // A long export's import object names the tags it wants; the import skips
  // the rows of the others, and so does a tag message.
  if (rules.plan.layout == "long" && !rules.mapped.contains(name)) return;
  const Json* value = member_or(object, rules.plan.value_column, {"value", "v"});
  if (value == nullptr) {
    batch.errors.push_back("The tag " + quoted(name) + " comes without a value.");
    return;
  }
  // An absent or null quality counts as no objection; only a quality that is stated can reject the
  // value.
  if (const Json* quality = member_or(object, rules.plan.quality_column, {"quality", "q"});
      quality != nullptr && !quality->is_null()) {
    std::string text;
    if (quality->is_string())
      text = std::string(trim_space(quality->text));
    else if (quality->is_number())
      text = number_text(quality->as_double());
    else {
      batch.errors.push_back("The quality of " + quoted(name) + " is " + kind_name(*quality) +
                             ", not a text or a status code; its value is left out.");
      return;
    }
    // Status codes are compared as text: a numeric 192 arrives here as "192", so the plan's
    // bad_quality words must be written the same way.
    if (import_detail::bad_quality(text, rules.plan.bad_quality)) {
      batch.errors.push_back(quoted(name) + " has the quality " + quoted(text) + "; its value is left out.");
      return;
    }
  }
  std::string key, error;
  const auto time = read_message_time(time_member(object, rules.plan, &key), rules.plan, now, error);
  if (!time) {
    batch.errors.push_back(error + " The value of " + quoted(name) + " is left out.");
    return;
  }
  const auto number = json_value(*value, name, error);
  if (!number) {
    batch.errors.push_back(error);
    return;
  }
  add_reading(batch, rules, name, *number, *time, now);
}

// `top` is true only for the whole message, which limits the recursion to one level: an array
// inside an array falls through to the error at the end, while its neighbours are still read.
void read_message(const Json& message, const PayloadRules& rules, Instant now, LiveBatch& batch, bool top) {
  if (message.is_array() && top) {
    for (const Json& element : message.array) read_message(element, rules, now, batch, false);
    return;
  }
  if (message.is_object()) {
    // An object under "values" takes precedence over a tag name. If "values" is anything else, the
    // message may still be read as a single tag.
    if (const Json* values = message.find("values"); values != nullptr && values->is_object()) {
      read_instant_object(message, *values, rules, now, batch);
      return;
    }
    if (const Json* tag = member_or(message, rules.plan.tag_column, {"name", "tag"})) {
      read_tag_object(message, *tag, rules, now, batch);
      return;
    }
  }
  batch.errors.push_back(std::string(top ? "The message" : "An element of the message") + " is " + kind_name(message) +
                         " with neither \"values\" nor a tag's \"name\"; nothing of it is read.");
}

}  // namespace

// Unit conversions are worked out once here, so a bad unit stops the set-up with an InputError
// naming the column and message reading has only a lookup left to do.
PayloadRules payload_rules(std::string well, const Json* import, std::size_t max_payload_bytes) {
  PayloadRules rules;
  rules.well = std::move(well);
  rules.max_payload_bytes = max_payload_bytes;
  if (import != nullptr && !import->is_null()) rules.plan = import_plan_from_json(*import);
  for (const auto& [name, mapping] : rules.plan.columns) {
    std::string reason;
    const auto conversion = unit_conversion(mapping.channel, mapping.unit, &reason);
    if (!conversion) throw InputError("import.columns." + name + ".unit: " + reason + ".");
    rules.mapped[name] = {mapping.channel, *conversion};
  }
  return rules;
}

// The mapping is looked up first, by exact spelling, so a mapped name is routed even if its
// canonical form would be the time column.
std::optional<ChannelRoute> route_name(const PayloadRules& rules, std::string_view name) {
  if (const auto found = rules.mapped.find(std::string(name)); found != rules.mapped.end())
    return ChannelRoute{found->second.first, found->second.second};
  std::string channel = _canonical_header(name);
  if (channel.empty() || channel == TIME_COLUMN) return std::nullopt;
  return ChannelRoute{std::move(channel), {}};
}

// Both message shapes end here, so these checks hold for each reading whatever its layout. A
// failed check adds one sentence and leaves the batch's earlier readings alone.
void add_reading(LiveBatch& batch, const PayloadRules& rules, std::string_view name, double value, Instant time,
                 Instant now) {
  const auto route = route_name(rules, name);
  if (!route) {
    batch.errors.push_back(name.empty() ? std::string("A value without a name is left out.")
                                        : quoted(name) + " names the time, not a channel; it is left out.");
    return;
  }
  if (!std::isfinite(value)) {
    batch.errors.push_back(quoted(name) + " is " + number_text(value) + ", not a finite number; it is left out.");
    return;
  }
  if (time < Instant{}) {
    batch.errors.push_back("The value of " + quoted(name) + " at " + iso_text(time) +
                           " is dated before 1970; it is left out.");
    return;
  }
  // Exactly 24 hours ahead still passes; the margin leaves room for clocks that disagree.
  if (time > now + hours(24)) {
    batch.errors.push_back("The value of " + quoted(name) + " at " + iso_text(time) +
                           " is dated more than a day ahead of this computer's clock; it is left out.");
    return;
  }
  // The factor applies before the offset: with factor 0.5 and offset 3, 10 becomes 8. An identity
  // conversion skips the arithmetic and keeps the value bit for bit.
  const double converted =
      route->conversion.identity() ? value : value * route->conversion.factor + route->conversion.offset;
  batch.readings.push_back({rules.well, std::move(route->channel), time, converted});
}

// A size equal to the limit is accepted. The MQTT source dereferences this result for payloads its
// client dropped as above the same limit, so the two comparisons must stay in step.
std::optional<std::string> oversized_payload(std::size_t bytes, const PayloadRules& rules) {
  if (bytes <= rules.max_payload_bytes) return std::nullopt;
  return "A message of " + std::to_string(bytes) + " bytes is refused unread: the limit is " +
         std::to_string(rules.max_payload_bytes) + " bytes (max_payload_bytes).";
}

// The size is checked before parsing, so an oversized text never reaches the parser. Errors do not
// hold a message back: the source acknowledges it once the sink has taken the batch.
LiveBatch read_json_payload(std::string_view payload, const PayloadRules& rules, Instant now) {
  LiveBatch batch;
  if (auto refused = oversized_payload(payload.size(), rules)) {
    batch.errors.push_back(std::move(*refused));
    return batch;
  }
  Json message;
  try {
    message = parse_json(payload);
  } catch (const InputError& e) {
    batch.errors.push_back(std::string("The message is not JSON: ") + e.what());
    return batch;
  }
  read_message(message, rules, now, batch, true);
  return batch;
}

}  // namespace rvlt
