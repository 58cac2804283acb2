// Sparkplug B on the host side, without a broker: births, aliases, deaths and
// their bdSeq, the sequence number and the rebirth it asks for, and payloads
// that are not Sparkplug at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "live/sparkplug.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;

// The same instant as NOW_MS below, written as text. Payload times are built from NOW_MS and
// judged against NOW, so changing one without the other shifts every expected time.
const Instant NOW = _parse_timestamp("2026-12-18T08:00:00+00:00", 0);
const std::uint64_t NOW_MS = 1797580800000ULL;

SparkplugMetric metric(std::string name, std::optional<std::uint64_t> alias, double value) {
  SparkplugMetric m;
  m.name = std::move(name);
  // With no alias the reader has only the name to go by.
  m.alias = alias;
  m.value = value;
  return m;
}
// The empty name leaves the alias as the only key, so a reading can come out of this only if an
// earlier birth tied that alias to a name.
SparkplugMetric by_alias(std::uint64_t alias, double value) { return metric("", alias, value); }
// A metric whose value is bytes of the type's own form, not one number.
SparkplugMetric opaque(std::string name, std::uint32_t datatype) {
  SparkplugMetric m;
  m.name = std::move(name);
  m.datatype = datatype;
  // The tests send these same bytes under three datatypes and expect a different message for each,
  // so the wording has to follow from the datatype and not from the content.
  m.value = std::string("\x0a\x02\x01\x02", 4);
  return m;
}
SparkplugMetric bd_seq(std::uint64_t n) {
  SparkplugMetric m;
  m.name = "bdSeq";
  m.datatype = SP_UINT64;
  // The value stays an unsigned integer, in keeping with the datatype, where metric() stores a
  // double.
  m.value = n;
  return m;
}

// Ends in a slash because the message type, the edge node and, for devices, the device name are
// appended directly.
const std::string NODE = "spBv1.0/field/";
const std::string BIRTH_TOPIC = NODE + "NBIRTH/edge1";
const std::string DATA_TOPIC = NODE + "NDATA/edge1";
const std::string DEATH_TOPIC = NODE + "NDEATH/edge1";
const std::string REBIRTH_TOPIC = NODE + "NCMD/edge1";

// Gives alias 1 to Motor Amps and 2 to PIP, which the data steps rely on. Of its four metrics only
// those two become readings: bdSeq and the Node Control metric are expected to yield neither a
// reading nor an error.
std::string birth(std::uint64_t seq = 0, std::uint64_t bd = 3) {
  return encode_sparkplug(NOW_MS - 60000, seq,
                          {bd_seq(bd), metric("Motor Amps", 1, 41.0), metric("PIP", 2, 1200.0),
                           metric("Node Control/Rebirth", 3, 0.0)});
}
std::string data(std::uint64_t seq, std::vector<SparkplugMetric> metrics) {
  // One second before NOW, so a metric without its own time is not refused as lying in the future.
  return encode_sparkplug(NOW_MS - 1000, seq, metrics);
}

// One message and everything expected from it. Members left out of an initializer keep their
// defaults, which means no error, no rebirth request and a node that is not offline.
struct Step {
  std::string topic;
  std::string payload;
  // Compared in order and by exact count, so an unexpected extra reading fails the step too.
  std::vector<std::pair<std::string, double>> readings;
  // Looked for in the first error only; when it is empty, the step must produce no errors at all.
  std::string error_part;  // empty: no error
  bool rebirth = false;
  bool offline = false;  // sparkplug_offline after the step
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

// Steps name only what they expect beyond readings; g++ 12 warns of every
// member an aggregate initializer leaves out, which here is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(Sparkplug, FollowsEachScenarioMessageByMessage) {
  const PayloadRules rules = payload_rules("W-12", nullptr, DEFAULT_MAX_PAYLOAD_BYTES);
  // The sequence number is shared by a node and its devices: in the devices scenario DBIRTH
  // carries 2, DDATA 3 and the node's NDATA 4 without complaint. Aliases are not shared: alias 1
  // is Frequency for the device and Motor Amps for the node. A birth sets the starting number, so
  // after birth(254) come 255 and then 0. After a birth at 0, data numbered 5 is reported as 5
  // where 1 was expected, yet its value 44 is still read.
  const std::vector<Scenario> scenarios = {
      {"a birth names the metrics, data names them by alias",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC, data(1, {by_alias(1, 42.5), by_alias(2, 1190)}),
         {{"motor_current_a", 42.5}, {"intake_pressure_psi", 1190}}},
        {DATA_TOPIC, data(2, {metric("Motor Amps", 1, 43)}), {{"motor_current_a", 43}}}}},
      {"the sequence wraps from 255 to 0",
       {{BIRTH_TOPIC, birth(254), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC, data(255, {by_alias(1, 1)}), {{"motor_current_a", 1}}},
        {DATA_TOPIC, data(0, {by_alias(1, 2)}), {{"motor_current_a", 2}}}}},
      {"a gap in the sequence keeps the values and asks for a rebirth",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC, data(5, {by_alias(1, 44)}), {{"motor_current_a", 44}}, "sequence number 5 where 1", true}}},
      {"data before any birth is left out and asks for a rebirth, once within a while",
       {{DATA_TOPIC, data(1, {by_alias(1, 44)}), {}, "came before its birth", true},
        {DATA_TOPIC, data(2, {by_alias(1, 45)}), {}, "came before its birth", false}}},
      {"an alias the birth did not give",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC, data(1, {by_alias(9, 1), by_alias(2, 1100)}), {{"intake_pressure_psi", 1100}},
         "alias 9 of edge node \"field/edge1\" is not in its birth", true}}},
      {"a death with the birth's bdSeq marks the node offline; a stale one does not",
       {{BIRTH_TOPIC, birth(0, 7), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DEATH_TOPIC, encode_sparkplug(std::nullopt, std::nullopt, {bd_seq(6)}), {}},
        {DATA_TOPIC, data(1, {by_alias(1, 40)}), {{"motor_current_a", 40}}},
        {DEATH_TOPIC, encode_sparkplug(std::nullopt, std::nullopt, {bd_seq(7)}), {}, "", false, true},
        {DATA_TOPIC, data(2, {by_alias(1, 40)}), {}, "came before its birth", true, true},
        {BIRTH_TOPIC, birth(0, 8), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}}}},
      {"devices: their own birth and aliases, their death",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {NODE + "DDATA/edge1/vsd", data(1, {by_alias(1, 5)}), {}, "came before its birth", true},
        {NODE + "DBIRTH/edge1/vsd", data(2, {metric("Frequency", 1, 58)}), {{"frequency_hz", 58}}},
        {NODE + "DDATA/edge1/vsd", data(3, {by_alias(1, 59)}), {{"frequency_hz", 59}}},
        {DATA_TOPIC, data(4, {by_alias(1, 40)}), {{"motor_current_a", 40}}},
        {NODE + "DDEATH/edge1/vsd", data(5, {}), {}}}},
      {"values that are not numbers, nulls, the edge node's own metrics",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC,
         [] {
           SparkplugMetric text = metric("Mode", std::nullopt, 0);
           text.datatype = SP_STRING;
           text.value = std::string("AUTO");
           SparkplugMetric null = metric("PIP", 2, 0);
           // The value 0 set above must not surface as a reading of 0; the null flag has to win.
           null.is_null = true;
           SparkplugMetric negative = metric("Temp Offset", std::nullopt, 0);
           negative.datatype = SP_INT16;
           // A signed value travels in an unsigned field: 0xFFFF is 65535, and read as 16-bit
           // two's complement it is 65535 - 65536 = -1, the one reading this step expects.
           negative.value = std::uint64_t{0xFFFF};
           // NaN is a double but not a usable number, so it gives no reading.
           SparkplugMetric nan = metric("Vibration", std::nullopt, std::nan(""));
           return data(1, {text, null, negative, nan, metric("Node Control/Reboot", std::nullopt, 1)});
         }(),
         {{"temp_offset", -1}}, "\"Mode\" is text"}}},
      {"an array, a data set and a template are left out, each said with the metric's name",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC, data(1, {opaque("Vibration Spectrum", 30)}), {}, "\"Vibration Spectrum\" holds an array of values (FloatArray)"},
        {DATA_TOPIC, data(2, {opaque("Pump Curve", SP_DATASET)}), {}, "\"Pump Curve\" holds a data set"},
        {DATA_TOPIC, data(3, {opaque("Motor", SP_TEMPLATE), by_alias(1, 44)}), {{"motor_current_a", 44}},
         "\"Motor\" holds a template"}}},
      {"times: the metric's own, future ones refused",
       {{BIRTH_TOPIC, birth(), {{"motor_current_a", 41}, {"intake_pressure_psi", 1200}}},
        {DATA_TOPIC,
         [] {
           SparkplugMetric late = by_alias(1, 1);
           // Two days ahead of NOW, past the one-day limit that the expected error names.
           late.timestamp_ms = NOW_MS + 2 * 86400000ULL;
           SparkplugMetric far = by_alias(2, 2);
           // The largest 64-bit value. It must be refused as far in the future and not wrap round
           // to an early time when converted to a signed type.
           far.timestamp_ms = ~0ULL;
           // The last metric has no time of its own and takes the payload's, so it is kept: a
           // refused time drops that metric, not the whole message.
           return data(1, {late, far, metric("PIP", 2, 3)});
         }(),
         {{"intake_pressure_psi", 3}}, "more than a day ahead"}}},
      {"what is not Sparkplug",
       {{DATA_TOPIC, "\xff\xff\xff not protobuf", {}, "is not a Sparkplug B payload"},
        {"wells/w12/amps", data(1, {}), {}, "is not a Sparkplug B topic"},
        {"spBv1.0/STATE/host1", "{\"online\": true}", {}},
        {REBIRTH_TOPIC, rebirth_payload(NOW), {}}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Fresh for each scenario and carried through its steps. Births, the expected sequence number
    // and the limit on repeated rebirth requests all live here, so the order of steps matters.
    SparkplugState state;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = s.steps[i];
      // Each step passes the same NOW, so no time passes between messages. That is why a second
      // early data message reports its error but does not ask for another rebirth.
      const SparkplugStep out = read_sparkplug(state, step.topic, step.payload, rules, NOW);
      // Must stop on a mismatch, because the loop below indexes both lists by the expected size.
      // Being fatal, it also ends the test, so later scenarios do not run.
      ASSERT_EQ(out.batch.readings.size(), step.readings.size()) << (out.batch.errors.empty() ? "" : out.batch.errors[0]);
      for (std::size_t r = 0; r < step.readings.size(); ++r) {
        EXPECT_EQ(out.batch.readings[r].channel, step.readings[r].first);
        EXPECT_DOUBLE_EQ(out.batch.readings[r].value, step.readings[r].second);
      }
      if (step.error_part.empty()) {
        // The message after << is evaluated only on failure, when there is an error to index.
        EXPECT_TRUE(out.batch.errors.empty()) << out.batch.errors[0];
      } else {
        ASSERT_FALSE(out.batch.errors.empty());
        EXPECT_NE(out.batch.errors[0].find(step.error_part), std::string::npos) << out.batch.errors[0];
      }
      EXPECT_EQ(out.rebirth_topic.has_value(), step.rebirth);
      if (out.rebirth_topic) {
        // Holds for device messages too: early data from vsd leads to a command to its edge node,
        // edge1, not to the device.
        EXPECT_EQ(*out.rebirth_topic, REBIRTH_TOPIC);
      }
      // Checked after every step, so it also shows that a stale bdSeq or a device's death leaves
      // the node online, and that a new birth ends the offline state.
      EXPECT_EQ(sparkplug_offline(state), step.offline);
    }
  }
}

#pragma GCC diagnostic pop

TEST(Sparkplug, TimesComeFromTheMetricThenThePayloadThenTheClock) {
  const PayloadRules rules = payload_rules("W-12", nullptr, DEFAULT_MAX_PAYLOAD_BYTES);
  SparkplugState state;
  SparkplugMetric own = metric("amps", std::nullopt, 1);
  // One hour before NOW, which gives 07:00. The other metric has no time and falls back to the
  // payload's, 60000 ms before NOW, which gives 07:59.
  own.timestamp_ms = NOW_MS - 3600000;
  auto out = read_sparkplug(state, BIRTH_TOPIC, encode_sparkplug(NOW_MS - 60000, 0, {own, metric("pip", 2, 2)}), rules, NOW);
  ASSERT_EQ(out.batch.readings.size(), 2u);
  EXPECT_EQ(iso_text(out.batch.readings[0].time), "2026-12-18T07:00:00+00:00");
  EXPECT_EQ(iso_text(out.batch.readings[1].time), "2026-12-18T07:59:00+00:00");
  // Neither the payload nor the metric has a time here, so the clock passed in is used unchanged.
  // Sequence number 1 and alias 2 follow on from the birth above.
  out = read_sparkplug(state, DATA_TOPIC, encode_sparkplug(std::nullopt, 1, {by_alias(2, 3)}), rules, NOW);
  ASSERT_EQ(out.batch.readings.size(), 1u);
  EXPECT_EQ(out.batch.readings[0].time, NOW);
}

TEST(Sparkplug, TopicsOfOtherShapesAreNotSparkplug) {
  // In order: a node message without an edge node, a node message with a device, a device message
  // without one, an empty group, another namespace, an unknown message type and one level too
  // many.
  for (const char* topic : {"spBv1.0/g/NDATA", "spBv1.0/g/NDATA/e/d", "spBv1.0/g/DDATA/e", "spBv1.0//NDATA/e",
                            "spAv1.0/g/NDATA/e", "spBv1.0/g/NWHAT/e", "spBv1.0/g/NDATA/e/d/x"})
    EXPECT_FALSE(parse_sparkplug_topic(topic)) << topic;
  const auto device = parse_sparkplug_topic("spBv1.0/g/DDATA/e/d");
  // Fatal, since the lines below dereference the optional.
  ASSERT_TRUE(device);
  EXPECT_EQ(device->group, "g");
  EXPECT_EQ(device->edge, "e");
  EXPECT_EQ(device->device, "d");
}

TEST(Sparkplug, TheRebirthCommandNamesItsMetric) {
  const PayloadRules rules = payload_rules("W-12", nullptr, DEFAULT_MAX_PAYLOAD_BYTES);
  SparkplugState state;
  // Read back as a birth of a node of our own, the command's one metric is a control metric: no reading.
  const auto out = read_sparkplug(state, BIRTH_TOPIC, rebirth_payload(NOW), rules, NOW);
  EXPECT_TRUE(out.batch.readings.empty());
  EXPECT_TRUE(out.batch.errors.empty());
  // Protobuf stores strings as plain bytes, so the name can be searched for in the encoded payload
  // without decoding it.
  EXPECT_NE(rebirth_payload(NOW).find("Node Control/Rebirth"), std::string::npos);
}

// What a host answers on its own state topic: only a state that says offline.
TEST(Sparkplug, AHostsStateSaysOfflineOnlyWhenItsOnlineIsFalse) {
  // Only a JSON object whose online is the boolean false counts. The string "false", the number 0,
  // an array and text that is cut short or empty all give false, so a malformed message is not
  // taken for an offline host.
  const std::vector<std::pair<std::string, bool>> cases = {
      {host_state_payload(false, 1797580800000), true},
      {host_state_payload(true, 1797580800000), false},
      {R"({"online": false})", true},
      {R"({"online": "false", "timestamp": 1})", false},
      {R"({"online": 0})", false},
      {"OFFLINE", false},  // the older form's text, on the older topic only
      {"[false]", false},
      {"", false},
      {"{\"online\": fal", false},
  };
  for (const auto& [payload, offline] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(host_state_says_offline(payload), offline);
  }
  EXPECT_EQ(host_state_topic("scada-1"), "spBv1.0/STATE/scada-1");
  // Compares the exact text, so key order and the spaces after colons and commas matter. The
  // timestamp is in milliseconds, the same instant as NOW_MS.
  EXPECT_EQ(host_state_payload(true, 1797580800000), R"({"online": true, "timestamp": 1797580800000})");
}

}  // namespace
}  // namespace rvlt
