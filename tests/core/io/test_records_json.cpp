// Building AssetConfig / Thresholds from JSON and the JSON forms of the records.
#include "core/io/records_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/model/errors.h"

namespace rvlt {
namespace {

// Runs build and gives back the text of the ConstructionError it throws, or "(no error)" when it
// returns normally, so a build that wrongly succeeds shows up as a plain text mismatch. Another
// exception type is not caught here and fails the test by itself.
std::string construction_error(const std::function<void()>& build) {
  try {
    build();
  } catch (const ConstructionError& e) {
    return e.what();
  }
  return "(no error)";
}

// Holds the defaults in two ways: an empty object must compare equal to a default record, and that
// record must write exactly these bytes. Empty texts are written rather than dropped, and
// pump_stages prints as 180 while its neighbours, such as 110.0, keep a decimal. A changed
// default, name or member order breaks this test.
TEST(AssetFromJson, EmptyObjectGivesTheDefaultsAndTheirJsonForm) {
  EXPECT_EQ(asset_from_json(parse_json("{}")), AssetConfig{});
  EXPECT_EQ(to_json_compact(to_json(AssetConfig{})),
            R"({"asset_name": "ESP-001", "well_name": "Well-01", "install_date": "", "rated_current_a": 110.0, )"
            R"("rated_voltage_v": 2200.0, "rated_power_factor": 0.86, "rated_motor_efficiency": 0.86, )"
            R"("motor_temp_limit_c": 150.0, "insulation_class_temp_c": 180.0, "pump_stages": 180, )"
            R"("pump_od_in": 5.62, "casing_id_in": 7.0, "fluid_specific_gravity": 0.92, "baseline_mtbf_days": 730.0, )"
            R"("expected_bep_rate_bpd": 4200.0, "minimum_cooling_velocity_ft_s": 1.0, "alert_threshold": 0.65, )"
            R"("critical_threshold": 0.8, "notes": ""})");
}

TEST(ThresholdsFromJson, KeepsDefaultsForMissingMembersAndWritesAllEleven) {
  // Only one member differs from the defaults, and the comparison covers the whole record, so it
  // also shows that the members the JSON leaves out keep their values. The integer 30 in the text
  // has to arrive as the double 30.0.
  Thresholds want;
  want.high_gvf_pct = 30.0;
  EXPECT_EQ(thresholds_from_json(parse_json(R"({"high_gvf_pct": 30})")), want);
  EXPECT_EQ(to_json_compact(to_json(Thresholds{})),
            R"({"high_motor_temp_c": 135.0, "high_vibration_g": 0.35, "high_current_pct": 110.0, )"
            R"("low_current_pct": 45.0, "high_phase_imbalance_pct": 5.0, "high_leakage_ma": 10.0, )"
            R"("high_gvf_pct": 20.0, "high_sand_ppm": 100.0, "low_intake_pressure_psi": 150.0, )"
            R"("low_efficiency_proxy_pct": 35.0, "minimum_head_retention_pct": 80.0})");
}

TEST(AssetFromJson, TakesNumbersOfEitherKindAndTextsUnchecked) {
  // One object mixes an integer, a fraction, an exponent form and a negative number with free
  // text. It loads without complaint because building checks a plain member's name and kind, not
  // whether its value makes sense.
  const AssetConfig asset = asset_from_json(parse_json(
      R"({"asset_name": "ESP-\u00b0", "rated_current_a": 0, "pump_stages": 180.5, "alert_threshold": 7.5e1,)"
      R"( "install_date": "not a date", "notes": "", "casing_id_in": -1})"));
  EXPECT_EQ(asset.asset_name, "ESP-\xc2\xb0");
  EXPECT_EQ(asset.rated_current_a, 0.0);  // no range check
  EXPECT_EQ(asset.pump_stages, 180.5);    // a fraction is kept
  EXPECT_EQ(asset.alert_threshold, 75.0);
  EXPECT_EQ(asset.install_date, "not a date");
  EXPECT_EQ(asset.casing_id_in, -1.0);
}

TEST(AssetToJson, WritesPumpStagesAsAnIntegerWhileWhole) {
  // The stage count is held as a double, and its written form depends on the value: 180.0 gives
  // 180, but 180.5 keeps its fraction. 1e20 is whole too, yet comes out in exponent form, and a
  // NaN is written as the bare word NaN.
  const std::pair<double, std::string_view> cases[] = {
      {180.0, "180"}, {200.0, "200"}, {0.0, "0"}, {180.5, "180.5"}, {1e20, "1e+20"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto [stages, want] : cases) {
    AssetConfig asset;
    asset.pump_stages = stages;
    // The member is looked up and written within one expression, so the record that to_json
    // returns is still alive while its member is read. The result of find is used without a check,
    // which relies on pump_stages being among the members written.
    EXPECT_EQ(to_json_compact(*to_json(asset).find("pump_stages")), want) << want;
  }
}

TEST(AssetFromJson, JsonFormBuildsAnEqualRecord) {
  // The values are picked to be hard to carry through text: a two-byte and a four-byte UTF-8
  // character, quotes that need escaping, and a line break. The record that comes back must be
  // equal as a whole, so the untouched defaults are compared as well.
  AssetConfig asset;
  asset.asset_name = "P\xc3\xbcmp \"7\"";
  asset.notes = "line 1\nline 2 \xf0\x9f\x98\x80";
  asset.install_date = "2024-03-01";
  // The sum is not the double nearest to 0.3; its shortest exact form is 0.30000000000000004. A
  // writer that rounded to fewer digits would give back a different double and fail the
  // comparison.
  asset.rated_current_a = 0.1 + 0.2;
  asset.pump_stages = 97.25;
  asset.critical_threshold = 1e-07;
  EXPECT_EQ(asset_from_json(parse_json(to_json_compact(to_json(asset)))), asset);
  Thresholds limits;
  limits.high_sand_ppm = 123.456;
  // The thresholds go through the indented form, while the asset above uses the compact one, so
  // both layouts are shown to be readable by parse_json without loss.
  EXPECT_EQ(thresholds_from_json(parse_json(to_json_indented(to_json(limits)))), limits);
}

// A misspelt member must fail with its name instead of being ignored, since ignoring it would
// silently leave a default in force. Names match exactly: Asset_Name differs from asset_name by
// case alone and is refused.
TEST(AssetFromJson, UnknownKeyNamesRecordAndKey) {
  EXPECT_EQ(construction_error([] { asset_from_json(parse_json(R"({"pump_depth_ft": 9000})")); }),
            "AssetConfig has no field 'pump_depth_ft'");
  EXPECT_EQ(construction_error([] { asset_from_json(parse_json(R"({"Asset_Name": "x"})")); }),
            "AssetConfig has no field 'Asset_Name'");
  // The key high_gvf is the start of high_gvf_pct. It is refused all the same, so a shortened name
  // does not find its field.
  EXPECT_EQ(construction_error([] { thresholds_from_json(parse_json(R"({"high_gvf": 1})")); }),
            "Thresholds has no field 'high_gvf'");
}

TEST(AssetFromJson, WrongKindNamesRecordAndField) {
  // Kinds are not converted into one another: "110" is not read as a number, nor true as 1, nor 5
  // as a text. A null is an error too, so the way to ask for a default is to leave the member out.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"rated_current_a": null})", "AssetConfig field 'rated_current_a' must be a number, not null"},
      {R"({"rated_current_a": "110"})", "AssetConfig field 'rated_current_a' must be a number, not a string"},
      {R"({"pump_stages": true})", "AssetConfig field 'pump_stages' must be a number, not a boolean"},
      {R"({"asset_name": 5})", "AssetConfig field 'asset_name' must be a string, not a number"},
      {R"({"notes": null})", "AssetConfig field 'notes' must be a string, not null"},
      {R"({"well_name": ["a"]})", "AssetConfig field 'well_name' must be a string, not an array"},
  };
  // The lambda captures text by copy. That copies only the view, which is enough because the views
  // point at string literals that outlive the loop. The input is streamed so that a failure shows
  // which row it came from.
  for (auto [text, want] : cases)
    EXPECT_EQ(construction_error([text] { asset_from_json(parse_json(text)); }), want) << text;
  EXPECT_EQ(construction_error([] { thresholds_from_json(parse_json(R"({"high_vibration_g": {}})")); }),
            "Thresholds field 'high_vibration_g' must be a number, not an object");
}

TEST(AssetFromJson, FailsAtTheFirstBadMemberInObjectOrder) {
  // Both faults are present in each object and only their order differs. With x first the unknown
  // name is reported, with notes first the wrong kind. Checking names in one pass and kinds in a
  // later one would break the second case.
  EXPECT_EQ(construction_error([] { asset_from_json(parse_json(R"({"x": 1, "notes": 2})")); }),
            "AssetConfig has no field 'x'");
  EXPECT_EQ(construction_error([] { asset_from_json(parse_json(R"({"notes": 2, "x": 1})")); }),
            "AssetConfig field 'notes' must be a string, not a number");
}

TEST(AssetFromJson, ValueThatIsNotAnObjectFails) {
  // Valid JSON is not enough: the outermost value has to be an object, for both record types. An
  // empty array is refused as well, although it has no members that could be wrong.
  for (std::string_view text : {"null", "[]", "3", "\"asset\""}) {
    EXPECT_THROW(asset_from_json(parse_json(text)), ConstructionError) << text;
    EXPECT_THROW(thresholds_from_json(parse_json(text)), ConstructionError) << text;
  }
  // A default-constructed Json counts as null, so it meets the same refusal as the parsed text
  // "null", here with the full message checked.
  EXPECT_EQ(construction_error([] { asset_from_json(Json()); }), "AssetConfig must be built from a JSON object, not null");
}

// The alarm members come after the nineteen, each only when set; the
// overrides in the parameters' own order, a count as an integer and a flag
// as a boolean, the times as the program writes instants.
TEST(AssetAlarmMembers, AreWrittenAfterTheOthersOnlyWhenSetAndReadBack) {
  // The input deliberately gives the alarm members in another order than the output below, and the
  // times in two forms. 06:00:00.250 at +02:00 has to become 04:00:00.250000 at +00:00, and the
  // time without an offset is taken as UTC.
  const AssetConfig asset = asset_from_json(parse_json(
      R"({"asset_name": "P-7", "alarm_parameters": {"use_anomaly_score": true, "on_hold_rows": 8, "on_level": 4.5},)"
      R"( "alarm_baseline_end": "2026-01-08 00:00:00", "alarm_baseline_start": "2026-01-01T06:00:00.250+02:00"})"));
  // The same asset with its three alarm members cleared serves as the yardstick: whatever its text
  // lacks compared with the full one must come from those members.
  AssetConfig plain = asset;
  plain.alarm_baseline_start.reset();
  plain.alarm_baseline_end.reset();
  plain.alarm_parameters = {};
  const std::string plain_text = to_json_compact(to_json(plain));
  const std::string text = to_json_compact(to_json(asset));
  // Leaving off the last character drops the closing brace of the plain text, so the rest must be
  // an exact prefix of the full text. The following check starts at that position and sees only
  // what the alarm members added, from their leading comma to the final brace.
  ASSERT_EQ(text.substr(0, plain_text.size() - 1), plain_text.substr(0, plain_text.size() - 1));
  EXPECT_EQ(text.substr(plain_text.size() - 1),
            R"(, "alarm_baseline_start": "2026-01-01T04:00:00.250000+00:00", )"
            R"("alarm_baseline_end": "2026-01-08T00:00:00+00:00", )"
            R"("alarm_parameters": {"on_level": 4.5, "on_hold_rows": 8, "use_anomaly_score": true}})");
  EXPECT_EQ(asset_from_json(parse_json(text)), asset);
  // Reading the text and writing it again must give the same bytes. The first writing already
  // brought times and member order to their fixed form, so a second pass has nothing left to
  // change.
  EXPECT_EQ(to_json_compact(to_json(asset_from_json(parse_json(text)))), text);
  // Without them, the text the asset has always had (the same as the plain
  // record's, which the test above holds to the defaults' bytes).
  EXPECT_EQ(to_json_compact(to_json(asset_from_json(parse_json(plain_text)))), plain_text);
  // An empty alarm_parameters object means the same as none: nothing is set, so the member is not
  // written back and the text equals that of the defaults.
  EXPECT_EQ(to_json_compact(to_json(asset_from_json(parse_json(R"({"alarm_parameters": {}})")))),
            to_json_compact(to_json(AssetConfig{})));
}

TEST(AssetAlarmMembers, RefusedWithTheirName) {
  // Each row breaks one rule and fixes the whole message. The wording of a limit is exact: "above
  // 0" shuts out 0 itself, as on_level shows, while "from 0" lets it in. A NaN fits no range and
  // is refused. A blank time has its own message, apart from that for an unreadable one. Row
  // counts must be whole, so 2.5 fails, and a flag does not accept 1 for true.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"alarm_baseline_start": "2026-01-01"})",
       "AssetConfig alarm baseline needs both 'alarm_baseline_start' and 'alarm_baseline_end'"},
      {R"({"alarm_baseline_start": "2026-01-02", "alarm_baseline_end": "2026-01-01"})",
       "AssetConfig alarm baseline ends (2026-01-01T00:00:00+00:00) before it starts (2026-01-02T00:00:00+00:00)"},
      {R"({"alarm_baseline_start": "tuesday", "alarm_baseline_end": "2026-01-01"})",
       "AssetConfig field 'alarm_baseline_start' is not a time: 'tuesday'"},
      {R"({"alarm_baseline_start": " ", "alarm_baseline_end": "2026-01-01"})",
       "AssetConfig field 'alarm_baseline_start' must name a time, such as 2026-01-01T00:00:00+00:00"},
      {R"({"alarm_baseline_end": 1767225600})", "AssetConfig field 'alarm_baseline_end' must be a string, not a number"},
      {R"({"alarm_parameters": [1]})", "AssetConfig field 'alarm_parameters' must be an object, not an array"},
      {R"({"alarm_parameters": {"on_levels": 4}})",
       "AssetConfig alarm parameter 'on_levels' is none of smoothing_weight, clear_smoothing_weight, on_level, "
       "off_level, on_hold_rows, off_hold_rows, deadband_spreads, min_episode_rows, merge_gap_rows, settle_rows, "
       "no_data_gap_factor, use_anomaly_score"},
      {R"({"alarm_parameters": {"on_level": "4"}})", "AssetConfig alarm parameter 'on_level' must be a number, not a string"},
      {R"({"alarm_parameters": {"on_level": 0}})", "AssetConfig alarm parameter 'on_level' must be above 0 and at most 1000000"},
      {R"({"alarm_parameters": {"smoothing_weight": 1.5}})",
       "AssetConfig alarm parameter 'smoothing_weight' must be above 0 and at most 1"},
      {R"({"alarm_parameters": {"deadband_spreads": NaN}})",
       "AssetConfig alarm parameter 'deadband_spreads' must be from 0 to 1000000"},
      {R"({"alarm_parameters": {"on_hold_rows": 0}})",
       "AssetConfig alarm parameter 'on_hold_rows' must be a whole number from 1 to 1000000000"},
      {R"({"alarm_parameters": {"settle_rows": 2.5}})",
       "AssetConfig alarm parameter 'settle_rows' must be a whole number from 1 to 1000000000"},
      {R"({"alarm_parameters": {"no_data_gap_factor": 0.5}})",
       "AssetConfig alarm parameter 'no_data_gap_factor' must be from 1 to 1000000"},
      {R"({"alarm_parameters": {"use_anomaly_score": 1}})",
       "AssetConfig alarm parameter 'use_anomaly_score' must be true or false, not a number"},
  };
  for (auto [text, want] : cases)
    EXPECT_EQ(construction_error([text] { asset_from_json(parse_json(text)); }), want) << text;
}

TEST(FailureModeToJson, WritesFiveMembersInOrder) {
  // The last member is an empty list, which must be written as [] rather than left out. A consumer
  // can then rely on finding five members whatever they hold.
  FailureModeResult mode{"Gas interference", 0.5, 0.75, {"GVF 30 %"}, {}};
  EXPECT_EQ(to_json_compact(to_json(mode)),
            R"({"mode": "Gas interference", "probability": 0.5, "confidence": 0.75, "evidence": ["GVF 30 %"], "actions": []})");
}

TEST(ForecastToJson, AbsentOptionalValuesAreNull) {
  // The unset optionals have to appear as null in their usual places, not vanish, while the plain
  // numbers of a default forecast are written as 0.0.
  ForecastResult forecast;
  forecast.method = "insufficient trend";
  EXPECT_EQ(to_json_compact(to_json(forecast)),
            R"({"predicted_days_to_critical": null, "earliest_days": null, "latest_days": null, )"
            R"("predicted_date": null, "method": "insufficient trend", "trend_per_day": 0.0, "trend_r2": 0.0, )"
            R"("confidence": 0.0})");
  // Filling the same record shows that a value takes the very place its null had, and that the
  // unset members were not simply fixed to null. The other members must come out unchanged.
  forecast.predicted_days_to_critical = 12.3;
  forecast.earliest_days = 9.0;
  forecast.latest_days = 15.5;
  forecast.predicted_date = "2026-02-01";
  EXPECT_EQ(to_json_compact(to_json(forecast)),
            R"({"predicted_days_to_critical": 12.3, "earliest_days": 9.0, "latest_days": 15.5, )"
            R"("predicted_date": "2026-02-01", "method": "insufficient trend", "trend_per_day": 0.0, "trend_r2": 0.0, )"
            R"("confidence": 0.0})");
}

// The sixteen members every earlier program wrote keep their order and bytes;
// the alarm episodes and the text's version follow them.
TEST(AnalysisResultToDict, WritesItsMembersInDeclarationOrderTheLaterOnesLast) {
  // Two members are left alone on purpose: alerts must still be written as an empty list, and
  // result_version must appear as 2 although the test does not set it.
  AnalysisResult result;
  result.asset_name = "ESP-001";
  result.generated_at = "2026-01-31T00:00:00+00:00";
  result.sample_count = 2;
  result.data_quality_pct = 100.0;
  result.latest_risk = 0.25;
  result.latest_anomaly = 0.125;
  result.latest_engineering_risk = 0.5;
  result.status = "NORMAL";
  result.timestamps = {"2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00"};
  // Series and KPIs are entered out of alphabetical order, risk before anomaly and Motor load
  // before Intake pressure. The expected text keeps that order, so sorting them while writing
  // would fail here.
  result.series.set("risk", {0.1, 0.25});
  // The NaN is written as a bare NaN inside the array. Standard JSON has no such word, so a strict
  // reader elsewhere would refuse this text.
  result.series.set("anomaly", {std::numeric_limits<double>::quiet_NaN(), 0.125});
  result.kpis.set("Motor load %", 80.0);
  result.kpis.set("Intake pressure psi", 1e-05);
  result.failure_modes = {FailureModeResult{"Sand wear", 0.5, 0.6, {"sand"}, {"check"}}};
  result.forecast.method = "trend";
  // A driver is a name with its value and is written as a two-element array, not as an object with
  // member names.
  result.top_drivers = {{"vibration_g", 3.2}};
  result.limitations = {"Screening only."};
  AlarmEpisodeResult alarm;
  alarm.source = "score";
  alarm.start = "2026-01-01T01:00:00+00:00";
  // The episode has no end set, so its end is written as null. The empty leading_mode and the zero
  // probability are written as they stand, because only the optional member has a null form.
  alarm.peak_at = alarm.start;
  alarm.peak = 6.5;
  alarm.severity = "WATCH";
  alarm.leading_channel = "vibration_g";
  alarm.rows = 1;
  result.alarms = {alarm};
  EXPECT_EQ(to_json_compact(to_dict(result)),
            R"({"asset_name": "ESP-001", "generated_at": "2026-01-31T00:00:00+00:00", "sample_count": 2, )"
            R"("data_quality_pct": 100.0, "latest_risk": 0.25, "latest_anomaly": 0.125, )"
            R"("latest_engineering_risk": 0.5, "status": "NORMAL", )"
            R"("timestamps": ["2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00"], )"
            R"("series": {"risk": [0.1, 0.25], "anomaly": [NaN, 0.125]}, )"
            R"("kpis": {"Motor load %": 80.0, "Intake pressure psi": 1e-05}, )"
            R"("failure_modes": [{"mode": "Sand wear", "probability": 0.5, "confidence": 0.6, "evidence": ["sand"], "actions": ["check"]}], )"
            R"("forecast": {"predicted_days_to_critical": null, "earliest_days": null, "latest_days": null, )"
            R"("predicted_date": null, "method": "trend", "trend_per_day": 0.0, "trend_r2": 0.0, "confidence": 0.0}, )"
            R"("top_drivers": [["vibration_g", 3.2]], "alerts": [], "limitations": ["Screening only."], )"
            R"("alarms": [{"source": "score", "start": "2026-01-01T01:00:00+00:00", "end": null, )"
            R"("peak_at": "2026-01-01T01:00:00+00:00", "peak": 6.5, "severity": "WATCH", )"
            R"("leading_channel": "vibration_g", "leading_mode": "", "mode_probability": 0.0, "rows": 1}], )"
            R"("result_version": 2})");
}

}  // namespace
}  // namespace rvlt
