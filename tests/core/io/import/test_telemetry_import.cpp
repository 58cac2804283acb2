// Field exports read by inspection and by an import object.
#include "core/io/import/telemetry_import.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/analysis/demo.h"
#include "core/model/errors.h"
#include "core/io/telemetry_csv.h"
#include "core/io/timestamps.h"

namespace rvlt {
namespace {

// Pascals per psi and, below, cubic metres per barrel. The tests divide SI values by these to get
// the expected psi and barrel figures, so 23,460,000 Pa becomes about 3402.59 psi and 153 m3/d
// about 962.34 bpd.
constexpr double PSI_PA = 6894.757293168361;
constexpr double BBL_M3 = 0.158987294928;

// The tolerance is relative, one part in 1e9 of the wanted value, so a wanted value of 0 demands
// an exact match. A NaN on either side fails, because the comparison is then false.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_LE(std::abs(got - want), 1e-9 * std::abs(want)) << what << ": " << got << " vs " << want;
}

// Rounding to six decimals removes the floating-point noise of sums such as 0.202394 + 3 * 0.001,
// which comes out as "0,205394". The exact comparisons on the rig export rely on this.
std::string comma_decimal(double v) {
  std::string s = std::to_string(v);  // six decimals, point
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// A test-rig export: ';' between fields, decimal commas, no units.
std::string rig_export(int rows) {
  std::string text =
      "datetime;Accelerometer1RMS;Accelerometer2RMS;Current;Pressure;Temperature;Thermocouple;Voltage;"
      "Volume Flow RateRMS\r\n";
  for (int i = 0; i < rows; ++i) {
    // The row index is the minute, padded to two digits, so times are valid and ascending for up
    // to 60 rows.
    text += "2020-02-08 13:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":47;";
    // Values follow the header's order. Only the first and last columns change with the row: row 3
    // starts with 0.205394 and row 11 ends with 43.
    for (double v : {0.202394 + i * 0.001, 0.275154, 2.36726, 0.054711, 79.3667, 26.0426, 233.266, 32.0 + i})
      text += comma_decimal(v) + ";";
    // Drops the separator after the last value; otherwise each data row would have one field more
    // than the header.
    text.pop_back();
    text += "\r\n";
  }
  return text;
}

// A historian export: device row, tag row and unit row over two wells with
// their own time columns; epoch seconds, pressures in Pa, temperatures in K.
const char* const HISTORIAN_TAGS[] = {"time",        "DHDISCHARGEPRESSURE", "DHINTAKEPRESSURE", "DHINTAKETEMP",
                                      "DHMOTORTEMP", "VSDFREQOUT",          "VSDMOTAMPS",       "DHVIBRATION",
                                      "LIQRATE"};
// Parallel to HISTORIAN_TAGS: the same index gives a column's tag, its unit and its base value in
// historian_value, so the three lists must change together.
const char* const HISTORIAN_UNITS[] = {"s", "Pa", "Pa", "K", "K", "Hz", "A", "g", "m3/d"};

// Gives the value in the file's own unit. Wells differ by one percent of the base, so reading the
// wrong well's column shows up in the comparisons: tag 1 at row 0 is 23,230,000 Pa for well 1 and
// 23,460,000 Pa for well 2. The base for tag 0 is a placeholder, since times are written
// separately.
double historian_value(int well, int row, int tag) {
  const double base[] = {0, 23e6, 4230328.642, 360.15, 372.15, 55.0, 41.5, 0.8, 150.0};
  return base[tag] * (1.0 + 0.01 * well) + row * 0.125;
}

// Both wells sit side by side, nine columns each, so every line has 18 fields. The three header
// rows are built in one pass to keep their columns aligned.
std::string historian_export(int rows) {
  std::string devices, tags, units;
  for (int well = 1; well <= 2; ++well)
    for (int t = 0; t < 9; ++t) {
      devices += "ESP0" + std::to_string(well) + ",";
      tags += std::string(HISTORIAN_TAGS[t]) + ",";
      units += std::string(HISTORIAN_UNITS[t]) + ",";
    }
  // Each header string ends in a surplus comma, which becomes the line break. The data rows below
  // are closed the same way.
  devices.back() = '\n';
  tags.back() = '\n';
  units.back() = '\n';
  std::string text = devices + tags + units;
  for (int r = 0; r < rows; ++r) {
    for (int well = 1; well <= 2; ++well) {
      // Both wells repeat the same time in their own first column. The start is 2013-06-01
      // 00:00:00 UTC and rows are 300 seconds apart, so row 1 is 00:05.
      text += std::to_string(1370044800 + 300 * r) + ",";
      for (int t = 1; t < 9; ++t) text += std::to_string(historian_value(well, r, t)) + ",";
    }
    text.back() = '\n';
  }
  return text;
}

// Units in brackets and 12-hour month-first times.
std::string bracket_export(int rows) {
  std::string text =
      "Date/Time,Intake Pressure (psi),Discharge Pressure (bar),Motor Current (A),Motor Temperature (°F),"
      "Frequency (Hz),Vibration (g),Liquid Rate (bpd),Leakage Current (mA),Speed (rpm)\n";
  for (int r = 0; r < rows; ++r) {
    // A 12-hour clock has no hour 0: row 0 is 12:05 AM, row 12 is 12:05 PM and row 13 is 1:05 PM.
    // Beyond 24 rows the times would repeat, because the date is fixed.
    const int hour = r % 12 == 0 ? 12 : r % 12;
    text += "6/1/2013 " + std::to_string(hour) + ":05:00 " + (r < 12 ? "AM" : "PM");
    // The constants are chosen for easy checks, such as 212 °F being 100 °C. Only the frequency
    // changes, rising 1 Hz a row from 55.
    text += ",1200.5,150.25,41.5,212," + std::to_string(55 + r) + ",0.5,1500,2.5,3000\n";
  }
  return text;
}

// Returns the suggested channel of the first matching column. An empty string means the column is
// listed without a channel, while "(absent)" means no such column is listed, so a missing column
// can't pass for an unmapped one. With an empty device the source name alone decides, which is
// ambiguous when several wells share tags.
std::string channel_of(const Json& inspection, std::string_view source, std::string_view device = "") {
  for (const Json& c : inspection.find("columns")->array)
    if (c.find("source")->text == source && (device.empty() || c.find("device")->text == device))
      return c.find("channel")->is_null() ? "" : c.find("channel")->text;
  return "(absent)";
}

TEST(InspectCsv, SuggestsTheRigExportsDialectAndChannels) {
  const Json got = inspect_csv(rig_export(12));
  EXPECT_EQ(got.find("dialect")->find("delimiter")->text, ";");
  EXPECT_EQ(got.find("dialect")->find("decimal")->text, ",");
  EXPECT_EQ(got.find("dialect")->find("header_rows")->integer, 1);
  EXPECT_EQ(got.find("time")->find("column")->text, "datetime");
  EXPECT_EQ(got.find("time")->find("format")->text, "iso");
  // The export states no time zone; the reading is reported as UTC.
  EXPECT_EQ(got.find("time")->find("first")->text, "2020-02-08T13:00:47+00:00");
  // An empty channel means the column must be listed but left unmapped, as for the second
  // accelerometer once the first has taken vibration_g.
  const std::pair<const char*, const char*> want[] = {
      {"Accelerometer1RMS", "vibration_g"},  {"Accelerometer2RMS", ""},
      {"Current", "motor_current_a"},        {"Pressure", "intake_pressure_psi"},
      {"Temperature", "motor_temp_c"},       {"Thermocouple", "intake_temp_c"},
      {"Voltage", "motor_voltage_v"},        {"Volume Flow RateRMS", "liquid_rate_bpd"},
  };
  for (auto [source, channel] : want) EXPECT_EQ(channel_of(got, source), channel) << source;
}

TEST(InspectCsv, ReadsTheHistoriansThreeHeaderRowsAndDevices) {
  const Json got = inspect_csv(historian_export(10));
  const Json& dialect = *got.find("dialect");
  EXPECT_EQ(dialect.find("delimiter")->text, ",");
  EXPECT_EQ(dialect.find("header_rows")->integer, 3);
  // Row positions count from 0 while header_rows is a count: devices are row 0, tags row 1 and
  // units row 2 of 3.
  EXPECT_EQ(dialect.find("device_row")->integer, 0);
  EXPECT_EQ(dialect.find("unit_row")->integer, 2);
  // A fatal check, because the next line indexes the second device.
  ASSERT_EQ(got.find("devices")->array.size(), 2u);
  EXPECT_EQ(got.find("devices")->array[1].text, "ESP02");
  EXPECT_EQ(got.find("time")->find("format")->text, "epoch_s");
  EXPECT_EQ(got.find("time")->find("first")->text, "2013-06-01T00:00:00+00:00");
  // Indexed like HISTORIAN_TAGS. The empty first entry stands for the time column, which the loop
  // skips.
  const char* const channels[] = {"", "discharge_pressure_psi", "intake_pressure_psi", "intake_temp_c", "motor_temp_c",
                                  "frequency_hz", "motor_current_a", "vibration_g", "liquid_rate_bpd"};
  for (int t = 1; t < 9; ++t) {
    // The device has to be given because both wells use the same tags; without it the first well's
    // column would answer.
    EXPECT_EQ(channel_of(got, HISTORIAN_TAGS[t], "ESP02"), channels[t]) << HISTORIAN_TAGS[t];
  }
  for (const Json& c : got.find("columns")->array)
    if (c.find("source")->text == "DHINTAKEPRESSURE") {
      EXPECT_EQ(c.find("unit")->text, "Pa");
    }
  // The suggested import takes the first device's columns only.
  const Json& import = *got.find("import");
  EXPECT_EQ(import.find("device")->text, "ESP01");
  // Eight is one well's nine columns less its time; taking both wells would give sixteen.
  EXPECT_EQ(import.find("columns")->object.size(), 8u);
}

TEST(InspectCsv, ReadsBracketUnitsAndTwelveHourTimes) {
  // Fourteen rows carry the times past noon, so both AM and PM occur.
  const Json got = inspect_csv(bracket_export(14));
  EXPECT_EQ(got.find("time")->find("column")->text, "Date/Time");
  EXPECT_EQ(got.find("time")->find("format")->text, "%m/%d/%Y %I:%M[:%S] %p");
  // The first cell is 12:05:00 AM, which is five past midnight and not past noon.
  EXPECT_EQ(got.find("time")->find("first")->text, "2013-06-01T00:05:00+00:00");
  const std::pair<const char*, const char*> want[] = {
      {"Intake Pressure (psi)", "intake_pressure_psi"}, {"Discharge Pressure (bar)", "discharge_pressure_psi"},
      {"Motor Current (A)", "motor_current_a"},         {"Motor Temperature (°F)", "motor_temp_c"},
      {"Frequency (Hz)", "frequency_hz"},               {"Vibration (g)", "vibration_g"},
      {"Liquid Rate (bpd)", "liquid_rate_bpd"},         {"Leakage Current (mA)", "current_leakage_ma"},
      {"Speed (rpm)", ""},
  };
  for (auto [source, channel] : want) EXPECT_EQ(channel_of(got, source), channel) << source;
}

TEST(InspectCsv, AsksWhenDayAndMonthBothReadAndPrefersTheAscendingReading) {
  // Both readings ascend (1 to 9 June, or 6 January to 6 September): the
  // canonical reader's day-first order is kept.
  std::string both = "Time Stamp,Amps\n";
  // Days stop at 9 so that both numbers of each date can be a month, which keeps both readings
  // possible.
  for (int d = 1; d <= 9; ++d) both += "0" + std::to_string(d) + "/06/2013 00:05,1\n";
  Json got = inspect_csv(both);
  EXPECT_TRUE(got.find("time")->find("ambiguous")->boolean);
  EXPECT_EQ(got.find("time")->find("format")->text, "%d/%m/%Y %H:%M[:%S]");
  // Rows a day apart at the month's turn: only month-first ascends.
  std::string turn = "Time Stamp,Amps\n";
  for (int d = 28; d <= 30; ++d) turn += "05/" + std::to_string(d) + "/2013 00:05,1\n";
  for (int d = 1; d <= 9; ++d) turn += "06/0" + std::to_string(d) + "/2013 00:05,1\n";
  got = inspect_csv(turn);
  EXPECT_FALSE(got.find("time")->find("ambiguous")->boolean);  // 05/28 is no day-first date
  // Here every date is valid in both orders, so only the sequence can decide. Read day-first,
  // 02/09 is 2 September and the next row, 03/01, is 3 January.
  std::string early = "Time Stamp,Amps\n";
  // Month-first: 1 to 9 February, then 1 to 3 March; day-first jumps back.
  for (int d = 1; d <= 9; ++d) early += "02/0" + std::to_string(d) + "/2013 00:05,1\n";
  for (int d = 1; d <= 3; ++d) early += "03/0" + std::to_string(d) + "/2013 00:05,1\n";
  got = inspect_csv(early);
  // Still flagged as ambiguous: ascending order settles which format is suggested, not whether the
  // other one could be read.
  EXPECT_TRUE(got.find("time")->find("ambiguous")->boolean);
  EXPECT_EQ(got.find("time")->find("format")->text, "%m/%d/%Y %H:%M[:%S]");
}

TEST(InspectCsv, RecognisesTheTimeFormsOfFieldExports) {
  // Each cell must settle its format by itself, since the file repeats it and gives no ordering
  // clue. In 06/13/2013 the 13 can't be a month, which leaves month-first.
  const std::pair<const char*, const char*> cases[] = {
      {"1370044800", "epoch_s"},
      {"1370044800000", "epoch_ms"},
      {"41426.25", "excel_days"},
      {"2013/06/01 00:05:00", "%Y/%m/%d %H:%M[:%S]"},
      {"01.06.2013 00:05", "%d.%m.%Y %H:%M[:%S]"},
      {"6/1/2013 12:05:00 AM", "%m/%d/%Y %I:%M[:%S] %p"},
      {"06/13/2013 00:05:00", "%m/%d/%Y %H:%M[:%S]"},
      {"2013-06-01T00:05:00Z", "iso"},
  };
  for (auto [cell, format] : cases) {
    std::string text = "Timestamp (UTC),PIP\n";
    for (int i = 0; i < 8; ++i) text += std::string(cell) + ",1\n";
    const Json got = inspect_csv(text);
    // A fatal check, so that an unrecognised form fails with its cell named before the next line
    // dereferences the member.
    ASSERT_NE(got.find("time")->find("format"), nullptr) << cell;
    EXPECT_EQ(got.find("time")->find("format")->text, format) << cell;
  }
}

TEST(ReadHistoryImport, ReadsEachTimeFormatExactlyAndRefusesImpossibleTimes) {
  struct Case {
    const char* format;
    const char* cell;
    const char* instant;  // nullptr: refused
  };
  // Accepted cells cover fractions of a second, optional seconds, and AM or PM in either letter
  // case. Refused ones include hour 0 on a 12-hour clock, 30 February, month 13, hour 24, and a
  // trailing colon without seconds. The last two are well-formed numbers refused for their size.
  const Case cases[] = {
      {"epoch_s", "1370044800.25", "2013-06-01T00:00:00.250000+00:00"},
      {"epoch_ms", "1370044800250", "2013-06-01T00:00:00.250000+00:00"},
      {"excel_days", "41426.5", "2013-06-01T12:00:00+00:00"},
      {"%Y/%m/%d %H:%M[:%S]", "2013/06/01 00:05", "2013-06-01T00:05:00+00:00"},
      {"%d.%m.%Y %H:%M[:%S]", "01.06.2013 23:59:59", "2013-06-01T23:59:59+00:00"},
      {"%m/%d/%Y %I:%M[:%S] %p", "6/1/2013 12:05:00 PM", "2013-06-01T12:05:00+00:00"},
      {"%m/%d/%Y %I:%M[:%S] %p", "6/1/2013 12:05 am", "2013-06-01T00:05:00+00:00"},
      {"%m/%d/%Y %I:%M[:%S] %p", "6/1/2013 0:05 AM", nullptr},
      {"%m/%d/%Y %H:%M[:%S]", "02/30/2013 00:05", nullptr},
      {"%d/%m/%Y %H:%M[:%S]", "13/13/2013 00:05", nullptr},
      {"%d/%m/%Y %H:%M[:%S]", "01/06/2013 24:00", nullptr},
      {"%Y/%m/%d %H:%M[:%S]", "2013/06/01 00:05:", nullptr},
      {"excel_days", "12", nullptr},
      {"epoch_s", "1e300", nullptr},
  };
  for (const Case& c : cases) {
    std::string text = "when,Amps\n";
    // Eight rows meet the reader's minimum, so a refusal comes from the time itself. Repeating one
    // instant is accepted.
    for (int i = 0; i < 8; ++i) text += "\"" + std::string(c.cell) + "\",1\n";
    ImportPlan plan;
    plan.time_column = "when";
    plan.time_format = c.format;
    // Either outcome is checked against the same field: a successful read needs an expected
    // instant, a ValueError needs nullptr. The fatal check leaves the whole test, so later cases
    // don't run after a wrongly accepted time.
    try {
      const TelemetryHistory h = read_history_import(text, plan, "t");
      ASSERT_NE(c.instant, nullptr) << c.cell;
      EXPECT_EQ(iso_text(h.timestamps[0]), c.instant) << c.cell;
    } catch (const ValueError& e) {
      EXPECT_EQ(c.instant, nullptr) << c.cell << ": " << e.what();
    }
  }
}

TEST(ReadHistoryImport, TheRigExportByItsSuggestion) {
  const std::string text = rig_export(12);
  // The plan is built within the same statement because the inspection is a temporary that ends
  // with it.
  const ImportPlan plan = import_plan_from_json(*inspect_csv(text).find("import"));
  ImportReport report;
  const TelemetryHistory h = read_history_import(text, plan, "rig.csv", &report);
  ASSERT_EQ(h.timestamps.size(), 12u);
  // Exact equality holds because the cell "0,205394" and this literal are the same decimal number,
  // read to the same double.
  EXPECT_EQ(h.data.find("vibration_g")->at(3), 0.205394);
  EXPECT_EQ(h.data.find("motor_temp_c")->at(0), 79.3667);
  EXPECT_EQ(h.data.find("liquid_rate_bpd")->at(11), 43.0);
  EXPECT_NE(h.data.find("accelerometer2rms"), nullptr);  // unmapped columns stay as the canonical reader keeps them
  // The export names no units, so values are taken as they stand and nothing is reported as
  // converted.
  EXPECT_TRUE(report.converted.empty());
  // Seven of the eight value columns have a channel; the second accelerometer has none.
  EXPECT_EQ(report.recognised.size(), 7u);
}

TEST(ReadHistoryImport, TheHistorianByItsSuggestionConvertsEveryChannel) {
  const std::string text = historian_export(10);
  // A copy, so that the suggested first device can be replaced by the second. Changing that one
  // member is enough to move the whole import to the other well.
  Json import = *inspect_csv(text).find("import");
  import.set("device", Json::from_string("ESP02"));
  ImportReport report;
  const TelemetryHistory h = read_history_import(text, import_plan_from_json(import), "historian.csv", &report);
  ASSERT_EQ(h.timestamps.size(), 10u);
  EXPECT_EQ(iso_text(h.timestamps[1]), "2013-06-01T00:05:00+00:00");
  for (int r = 0; r < 10; ++r) {
    const std::string row = " row " + std::to_string(r);
    // Passes the expected value through the same six-decimal text as the file, so the comparison
    // measures the conversion and not the rounding of the export.
    const auto v = [&](int tag) { return std::stod(std::to_string(historian_value(2, r, tag))); };
    expect_close(h.data.find("discharge_pressure_psi")->at(r), v(1) / PSI_PA, "discharge" + row);
    expect_close(h.data.find("intake_pressure_psi")->at(r), v(2) / PSI_PA, "intake" + row);
    // Kelvin to Celsius is an offset, not a factor: row 0 holds 360.15 * 1.02 = 367.353 K, which
    // is 94.203 °C.
    expect_close(h.data.find("intake_temp_c")->at(r), v(3) - 273.15, "intake temp" + row);
    expect_close(h.data.find("motor_temp_c")->at(r), v(4) - 273.15, "motor temp" + row);
    expect_close(h.data.find("frequency_hz")->at(r), v(5), "frequency" + row);
    expect_close(h.data.find("motor_current_a")->at(r), v(6), "current" + row);
    expect_close(h.data.find("liquid_rate_bpd")->at(r), v(8) / BBL_M3, "rate" + row);
  }
  const Json coverage = coverage_json(h, &report, 50.0);
  EXPECT_TRUE(coverage.find("required_missing")->array.empty());
  EXPECT_EQ(coverage.find("converted")->find("intake_pressure_psi")->text, "Pa");
  EXPECT_EQ(coverage.find("converted")->find("motor_temp_c")->text, "K");
  // Only channels whose unit changed are listed; the frequency was already in Hz.
  EXPECT_EQ(coverage.find("converted")->find("frequency_hz"), nullptr);
  EXPECT_TRUE(coverage.find("warnings")->array.empty()) << to_json_compact(coverage);
}

TEST(ReadHistoryImport, TheBracketExportConvertsBarAndFahrenheit) {
  const std::string text = bracket_export(14);
  const TelemetryHistory h = read_history_import(text, import_plan_from_json(*inspect_csv(text).find("import")), "b");
  ASSERT_EQ(h.timestamps.size(), 14u);
  // Row 13 is written as 1:05:00 PM, so this fails if the PM half is lost.
  EXPECT_EQ(iso_text(h.timestamps[13]), "2013-06-01T13:05:00+00:00");
  // One bar is 1e5 Pa, so 150.25 bar is 15,025,000 Pa or about 2179.19 psi.
  expect_close(h.data.find("discharge_pressure_psi")->at(0), 150.25e5 / PSI_PA, "bar");
  expect_close(h.data.find("motor_temp_c")->at(0), 100.0, "°F");
  EXPECT_EQ(h.data.find("current_leakage_ma")->at(0), 2.5);
  // An unmapped column is kept under its header in lower case with the space turned into an
  // underscore; the bracketed unit stays part of the name.
  EXPECT_NE(h.data.find("speed_(rpm)"), nullptr);
}

TEST(ReadHistoryImport, ACanonicalFileReadsAsTheCanonicalReaderReadsIt) {
  const std::string text = history_csv_text(generate_demo_history(60));
  const Json inspection = inspect_csv(text);
  // Full confidence is expected for each listed column, since the file already uses the canonical
  // names.
  for (const Json& c : inspection.find("columns")->array) EXPECT_EQ(c.find("confidence")->as_double(), 1.0);
  const TelemetryHistory by_import = read_history_import(text, import_plan_from_json(*inspection.find("import")), "x");
  const TelemetryHistory canonical = read_history_csv(text, "x");
  EXPECT_EQ(by_import.timestamps, canonical.timestamps);
  // Fatal, because the loop below indexes both lists by the same position. Comparing by position
  // also demands that the import keeps the canonical column order.
  ASSERT_EQ(by_import.data.size(), canonical.data.size());
  for (std::size_t k = 0; k < canonical.data.size(); ++k) {
    EXPECT_EQ(by_import.data.items[k].first, canonical.data.items[k].first);
    // Vector equality would fail on a NaN, which is unequal to itself; data with gaps would need
    // another comparison.
    EXPECT_EQ(by_import.data.items[k].second, canonical.data.items[k].second);  // demo has no NaN
  }
}

TEST(ReadHistoryImport, ABadImportNamesTheMemberColumnAndRow) {
  const std::string text = bracket_export(10);
  // A valid import as the base, so each case fails for its single patched member alone.
  const Json good = *inspect_csv(text).find("import");
  struct Case {
    const char* patch;  // one member replaced
    const char* message;
  };
  // A columns patch replaces the whole map, leaving one column to judge. Data rows in messages
  // count from 1, after the header. The strings with the j delimiter contain a bracket followed by
  // a quote, as in "Frequency (Hz)", which would end a plain raw string early.
  const Case cases[] = {
      {R"({"time_format": "%Q"})", "import.time_format: '%Q' is not a known time format."},
      {R"({"time_format": "epoch_s"})",
       "import.time_format: the time '6/1/2013 12:05:00 AM' in column 'Date/Time', data row 1, does not read as epoch_s."},
      {R"({"time_column": "When"})", "import.time_column: column 'When' is not in the file."},
      {R"({"columns": {"PIP": {"channel": "intake_pressure_psi", "unit": "psi"}}})",
       "import.columns: column 'PIP' is not in the file."},
      {R"j({"columns": {"Frequency (Hz)": {"channel": "frequency_hz", "unit": "rpm"}}})j",
       "import.columns.Frequency (Hz).unit: rpm is a shaft speed, not a drive frequency."},
      {R"j({"columns": {"Frequency (Hz)": {"channel": "speed_hz", "unit": "Hz"}}})j",
       "import.columns.Frequency (Hz).channel: 'speed_hz' is not a telemetry channel."},
      {R"j({"columns": {"Frequency (Hz)": {"channel": "vibration_g", "unit": "furlong"}}})j",
       "import.columns.Frequency (Hz).unit: 'furlong' does not convert to g."},
      {R"({"header_rows": 4})", "import.header_rows: must be 1, 2 or 3."},
      {R"({"delimiter": ":"})", "import.delimiter: must be one of ',', ';', tab, '|'."},
      {R"({"device": "ESP09"})", "import.device: no column of the file belongs to device 'ESP09'."},
      {R"({"sheet": 1})", "import.sheet: is not a member of an import."},
  };
  for (const Case& c : cases) {
    Json import = good;
    // The loop keeps the parsed temporary alive because object is a data member of it; a reference
    // returned by a function would not extend its life in the same way.
    for (auto& [key, value] : parse_json(c.patch).object) import.set(key, value);
    try {
      // Building the plan and reading the file are both inside the try, so the test accepts the
      // error from either step. Getting past this line means the bad import was accepted.
      read_history_import(text, import_plan_from_json(import), "b");
      ADD_FAILURE() << c.patch;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.patch;
    }
  }
}

TEST(ReadHistoryImport, KeepsTheCanonicalReadersRowAndTimeColumnMessages) {
  // Written by hand rather than suggested, with seven rows, one below the minimum. It maps no
  // columns and leaves the decimal sign unset, yet the row count is the error expected.
  ImportPlan plan;
  plan.time_column = "datetime";
  plan.delimiter = ';';
  try {
    read_history_import(rig_export(7), plan, "r");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "At least 8 time-ordered telemetry rows are required.");
  }
  ImportPlan no_time;
  try {
    // Eight rows rule out the row-count error, and neither header looks like a time, so the
    // missing time column is what must be reported.
    read_history_import("a,b\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n", no_time, "r");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "CSV must include a timestamp/date/time column.");
  }
}

TEST(Coverage, NamesMissingChannelsAndImplausibleValues) {
  TelemetryHistory h;
  // Hourly instants give the history eight rows without going through a reader. They are kept when
  // the data is replaced further down.
  for (int i = 0; i < 8; ++i) h.timestamps.push_back(Instant{std::chrono::hours{i}});
  h.data.items.emplace_back("foo", Series(8, 1.0));
  Json c = coverage_json(h, nullptr, 50.0);
  EXPECT_EQ(c.find("required_missing")->array.size(), 7u);
  EXPECT_EQ(c.find("unrecognised")->array.at(0).text, "foo");
  // The unknown column is listed as unrecognised but adds no warning of its own.
  ASSERT_EQ(c.find("warnings")->array.size(), 1u);
  EXPECT_EQ(c.find("warnings")->array[0].text,
            "7 of 7 required channels are missing: motor_current_a, motor_temp_c, intake_pressure_psi, "
            "discharge_pressure_psi, vibration_g, frequency_hz, liquid_rate_bpd; the results below are not "
            "meaningful for those modes.");

  // The values imitate columns whose unit was never converted: 372 is a plausible motor
  // temperature in kelvin, and 9e6 a plausible pressure in pascals.
  h.data.items.clear();
  h.data.items.emplace_back("motor_temp_c", Series(8, 372.0));
  h.data.items.emplace_back("discharge_pressure_psi", Series(8, 9e6));
  h.data.items.emplace_back("frequency_hz", Series(8, 55.0));
  h.data.items.emplace_back("motor_current_a", Series(8, 0.0));
  const std::vector<std::string> warnings = coverage_warnings(h, 50.0);
  // Fatal, because the lines below index up to position 3. The order is part of the check: missing
  // channels come first, and the idle-current warning comes last.
  ASSERT_GE(warnings.size(), 6u);
  EXPECT_EQ(warnings[0],
            "3 of 7 required channels are missing: intake_pressure_psi, vibration_g, liquid_rate_bpd; the results "
            "below are not meaningful for those modes.");
  EXPECT_EQ(warnings[1], "Motor temperature reads 372.0 °C at the latest row, outside -40.0 to 250.0 °C; check the column's unit.");
  EXPECT_EQ(warnings[3], "Discharge pressure reads 9000000.0 psi at the latest row, outside 0.0 to 15000.0 psi; check the column's unit.");
  // Zero current is reported because the frequency channel shows the drive at 55 Hz in the same
  // row.
  EXPECT_EQ(warnings.back(), "Motor current reads 0 A at the latest row while the drive runs at 55.0 Hz; check the current column.");
}

// Guards against false alarms: a complete history with plausible values must give no warnings and
// no missing channels.
TEST(Coverage, TheDemoHasNothingToWarnAbout) {
  const TelemetryHistory demo = generate_demo_history(720);
  EXPECT_TRUE(coverage_warnings(demo, 50.0).empty());
  EXPECT_TRUE(coverage_json(demo, nullptr, 50.0).find("required_missing")->array.empty());
}

}  // namespace
}  // namespace rvlt
