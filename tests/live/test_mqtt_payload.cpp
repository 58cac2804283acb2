// JSON messages of an MQTT source: names and tags through the well's import
// object, units, times, and hostile input that must cost only its own values.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "live/mqtt_payload.h"

namespace rvlt {
namespace {

// The receiving clock of each test, fixed so that results don't depend on the day they run. A
// message without a time is stamped with it, and the limit of one day ahead counts from it:
// 2026-12-19T07:59 is 23 h 59 min ahead and kept, 09:00 is 25 h ahead and refused.
const Instant NOW = _parse_timestamp("2026-12-18T08:00:00+00:00", 0);

// The parsed import is a local that ends with this call, while the rules are used afterwards, so
// they must not keep the pointer they are built from. An import that does not read throws from
// here, before there is a message.
PayloadRules rules_of(std::string_view import_json, std::size_t max_bytes = DEFAULT_MAX_PAYLOAD_BYTES) {
  const Json import = parse_json(import_json);
  return payload_rules("W-12", &import, max_bytes);
}

// The mapping used by cases that give none of their own. Two columns carry a unit, so their values
// are converted to the channel's: 212 °F becomes (212 - 32) * 5 / 9 = 100 °C, and
// 6894.757293168361 kPa becomes 1000 psi. The column without a unit passes its number on, 40
// staying 40.
const char* const IMPORT = R"({
  "time_column": "", "columns": {
    "Temp F": {"channel": "motor_temp_c", "unit": "°F"},
    "VSDMotAmps": {"channel": "motor_current_a"},
    "PIP kPa": {"channel": "intake_pressure_psi", "unit": "kPa"}}})";

// A reading after mapping and conversion: the channel's canonical name, the time as iso_text
// writes it in UTC, and the value in the channel's own unit.
struct Expected {
  std::string channel;
  std::string time;
  double value;
};

// One message with all it must yield. The import comes last and has a default, so a row names one
// only where the mapping itself is under test.
struct Case {
  const char* what;
  std::string payload;
  std::vector<Expected> readings;
  // Matched by position and by count, so an additional error fails the case as much as a missing
  // one.
  std::vector<std::string> error_parts;  // one per expected error, a piece of its sentence
  const char* import = IMPORT;
};

// Bad input costs only itself: the instant timed "yesterday" loses its two values in one error,
// while its neighbours at 07:00 and 07:02 are stored. A tag the long import does not name gives
// neither reading nor error, whereas an unknown name among "values" becomes a channel, "Casing
// Pressure" giving casing_pressure. Status code 0 passes as good and 192 does not; true is read as
// 1. The epoch number 1797580800 is NOW itself, so it is refused for its kind under an iso format,
// not for its range.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"an instant: canonical names, header aliases, a name outside the table",
       R"({"time": "2026-12-18T07:59:00Z", "values": {"Motor Amps": 41.2, "pip": 1200, "Casing Pressure": 310,
           "frequency_hz": 58}})",
       {{"motor_current_a", "2026-12-18T07:59:00+00:00", 41.2},
        {"intake_pressure_psi", "2026-12-18T07:59:00+00:00", 1200},
        {"casing_pressure", "2026-12-18T07:59:00+00:00", 310},
        {"frequency_hz", "2026-12-18T07:59:00+00:00", 58}},
       {}},
      {"the import's mapping and units",
       R"({"timestamp": "2026-12-18 07:00:00", "values": {"Temp F": 212, "VSDMotAmps": 40, "PIP kPa": 6894.757293168361}})",
       {{"motor_temp_c", "2026-12-18T07:00:00+00:00", 100},
        {"motor_current_a", "2026-12-18T07:00:00+00:00", 40},
        {"intake_pressure_psi", "2026-12-18T07:00:00+00:00", 1000}},
       {}},
      {"no time: the receiving clock",
       R"({"values": {"amps": 39.5}})", {{"motor_current_a", "2026-12-18T08:00:00+00:00", 39.5}}, {}},
      {"a tag per message, good quality", R"({"name": "VSDMotAmps", "time": "2026-12-18T07:30:00Z", "value": 44, "quality": "Good"})",
       {{"motor_current_a", "2026-12-18T07:30:00+00:00", 44}}, {}},
      {"tags by the import's own columns and its quality words; tags it does not name skipped",
       R"([{"Tag": "Temp F", "Stamp": 1797576000, "Val": 32, "Q": "ok"},
           {"Tag": "Temp F", "Stamp": 1797576060, "Val": 50, "Q": "Stale"},
           {"Tag": "Unnamed Tag", "Stamp": 1797576000, "Val": 7}])",
       {{"motor_temp_c", "2026-12-18T06:40:00+00:00", 0}},
       {"quality \"Stale\""},
       R"({"layout": "long", "tag_column": "Tag", "value_column": "Val", "quality_column": "Q",
           "time_column": "Stamp", "time_format": "epoch_s", "bad_quality": ["Stale"],
           "columns": {"Temp F": {"channel": "motor_temp_c", "unit": "°F"}}})"},
      {"bad qualities as the import reads them: words and status codes",
       R"([{"name": "amps", "value": 1, "quality": "BAD"}, {"name": "amps", "value": 2, "quality": 192},
           {"name": "amps", "value": 3, "quality": 0}, {"name": "amps", "value": 4, "quality": "uncertain"}])",
       {{"motor_current_a", "2026-12-18T08:00:00+00:00", 3}},
       {"quality \"BAD\"", "quality \"192\"", "quality \"uncertain\""}},
      {"an array of instants, one with a bad time",
       R"([{"time": "2026-12-18T07:00:00Z", "values": {"amps": 1}}, {"time": "yesterday", "values": {"amps": 2, "pip": 3}},
           {"time": "2026-12-18T07:02:00Z", "values": {"amps": 4}}])",
       {{"motor_current_a", "2026-12-18T07:00:00+00:00", 1}, {"motor_current_a", "2026-12-18T07:02:00+00:00", 4}},
       {"\"yesterday\" does not read as iso. Its 2 values are left out."}},
      {"values that are not finite numbers",
       R"({"values": {"amps": NaN, "pip": Infinity, "Motor Temp": "hot", "vibration": null, "frequency": [1], "Run": true}})",
       {{"run", "2026-12-18T08:00:00+00:00", 1}},
       {"\"amps\" is nan", "\"pip\" is inf", "\"Motor Temp\" is text", "\"vibration\" is null",
        "\"frequency\" is an array"}},
      {"times before 1970 and more than a day ahead",
       R"([{"time": "1969-12-31T23:59:59Z", "values": {"amps": 1}}, {"time": "2026-12-19T09:00:00Z", "values": {"amps": 2}},
           {"time": "2026-12-19T07:59:00Z", "values": {"amps": 3}}])",
       {{"motor_current_a", "2026-12-19T07:59:00+00:00", 3}},
       {"before 1970", "more than a day ahead"}},
      {"a number for an iso time", R"({"time": 1797580800, "values": {"amps": 1}})", {},
       {"is a number the import's time_format (iso) does not read"}},
      {"malformed JSON", R"({"values": {"amps": 4)", {}, {"The message is not JSON"}},
      {"bytes that are not UTF-8", "{\"values\": {\"a\xff\": 4}}", {}, {"The message is not JSON"}},
      {"JSON of another shape", R"([17, {"time": "x"}])", {},
       {"An element of the message is a number", "An element of the message is an object"}},
      {"the time or nothing as a name", R"({"values": {"date": 5, "": 6}})", {},
       {"names the time", "A value without a name"}},
      {"a tag without a value, a tag of another kind", R"([{"name": "amps"}, {"name": 7, "value": 1}])", {},
       {"comes without a value", "A tag's name is a number"}},
  };
  return table;
}

TEST(MqttPayload, ReadsEachCaseIntoReadingsAndSentences) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const LiveBatch batch = read_json_payload(c.payload, rules_of(c.import), NOW);
    // Stops the test on a mismatch, since the loop below indexes both lists by the same position;
    // readings are expected in the message's order.
    ASSERT_EQ(batch.readings.size(), c.readings.size());
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      EXPECT_EQ(batch.readings[i].well, "W-12");
      EXPECT_EQ(batch.readings[i].channel, c.readings[i].channel);
      EXPECT_EQ(iso_text(batch.readings[i].time), c.readings[i].time);
      // Converted units rarely come out exact in floating point, hence the tolerance.
      EXPECT_NEAR(batch.readings[i].value, c.readings[i].value, 1e-9);
    }
    // The first error is printed to explain a mismatch; front() on an empty list would be
    // undefined, hence the test before it.
    ASSERT_EQ(batch.errors.size(), c.error_parts.size()) << (batch.errors.empty() ? "" : batch.errors.front());
    for (std::size_t i = 0; i < c.error_parts.size(); ++i)
      EXPECT_NE(batch.errors[i].find(c.error_parts[i]), std::string::npos) << batch.errors[i];
  }
}

TEST(MqttPayload, RefusesAnOversizedMessageUnread) {
  // A hundred megabytes of what would be valid JSON: refused by its size alone.
  std::string huge = R"({"values": {"amps": [)";
  // 100 * 2^20 = 104857600 spaces inside the array, far above the limit of 4 * 2^20 = 4194304
  // bytes passed below. Whitespace keeps the text valid, so a parser would have no syntax error to
  // stop at.
  huge.append(100u << 20, ' ');
  huge += "]}}";
  const LiveBatch batch = read_json_payload(huge, rules_of("{}", 4u << 20), NOW);
  EXPECT_TRUE(batch.readings.empty());
  // One sentence for the whole message, whatever it holds.
  ASSERT_EQ(batch.errors.size(), 1u);
  EXPECT_NE(batch.errors[0].find("refused unread: the limit is 4194304 bytes"), std::string::npos);
}

// Error sentences quote names taken from the message, so a sender could otherwise swell them at
// will. The text value makes the 5000-character name appear in an error, which must still stay
// under 200 bytes.
TEST(MqttPayload, HostileNamesAreShownBoundedAndQuoted) {
  const std::string name(5000, 'x');
  const LiveBatch batch = read_json_payload(R"({"values": {")" + name + R"(": "text"}})", rules_of("{}"), NOW);
  ASSERT_EQ(batch.errors.size(), 1u);
  EXPECT_LT(batch.errors[0].size(), 200u);
}

// Both imports fail while the rules are built: the first names a channel that does not exist, the
// second a real temperature channel with a unit of rotation that cannot be converted to it.
TEST(MqttPayload, AnImportThatDoesNotReadIsRefusedWithItsMember) {
  EXPECT_THROW(rules_of(R"({"columns": {"A": {"channel": "no_such_channel"}}})"), InputError);
  EXPECT_THROW(rules_of(R"({"columns": {"A": {"channel": "motor_temp_c", "unit": "rpm"}}})"), InputError);
}

}  // namespace
}  // namespace rvlt
