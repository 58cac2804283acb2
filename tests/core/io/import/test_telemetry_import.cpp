// Inspection's time rules, the import object's errors and the coverage of a
// read; the shapes of field exports are data (test_export_cases.cpp).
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

// Relies on std::to_string writing one point and no grouping, so 0.202394 becomes "0,202394". The
// field separator must then be something other than a comma.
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
    // The row number is the minute, padded to two digits: row 3 is 13:03:47. Past 60 rows the
    // minute would no longer be a real one.
    text += "2020-02-08 13:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":47;";
    for (double v : {0.202394 + i * 0.001, 0.275154, 2.36726, 0.054711, 79.3667, 26.0426, 233.266, 32.0 + i})
      text += comma_decimal(v) + ";";
    // Drops the separator after the last value. Left in, each row would have a tenth, empty field
    // against the nine names of the header.
    text.pop_back();
    text += "\r\n";
  }
  return text;
}

// Units in brackets and 12-hour month-first times.
std::string bracket_export(int rows) {
  std::string text =
      "Date/Time,Intake Pressure (psi),Discharge Pressure (bar),Motor Current (A),Motor Temperature (°F),"
      "Frequency (Hz),Vibration (g),Liquid Rate (bpd),Leakage Current (mA),Speed (rpm)\n";
  for (int r = 0; r < rows; ++r) {
    // A 12-hour clock has no hour 0: row 0 is 12:05:00 AM, row 12 is 12:05:00 PM and row 13 is
    // 1:05:00 PM. Times ascend for up to 24 rows; row 24 would repeat noon.
    const int hour = r % 12 == 0 ? 12 : r % 12;
    text += "6/1/2013 " + std::to_string(hour) + ":05:00 " + (r < 12 ? "AM" : "PM");
    text += ",1200.5,150.25,41.5,212," + std::to_string(55 + r) + ",0.5,1500,2.5,3000\n";
  }
  return text;
}

// Builds three slash-dated tables to separate two results: `ambiguous` tells whether both day
// orders read, while `format` holds the order suggested. Row order can settle the suggestion and
// still leave the ambiguity standing.
TEST(InspectCsv, AsksWhenDayAndMonthBothReadAndPrefersTheAscendingReading) {
  // Both readings ascend (1 to 9 June, or 6 January to 6 September): the
  // canonical reader's day-first order is kept.
  std::string both = "Time Stamp,Amps\n";
  // Days stop at 9 so that each also reads as a month; a 13 would rule out the month-first reading
  // and end the ambiguity.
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
  std::string early = "Time Stamp,Amps\n";
  // Month-first: 1 to 9 February, then 1 to 3 March; day-first jumps back.
  for (int d = 1; d <= 9; ++d) early += "02/0" + std::to_string(d) + "/2013 00:05,1\n";
  // Read day-first, 02/09 is 2 September and the next row, 03/01, is 3 January, so that reading
  // falls back by months. Month-first goes from 9 February to 1 March.
  for (int d = 1; d <= 3; ++d) early += "03/0" + std::to_string(d) + "/2013 00:05,1\n";
  got = inspect_csv(early);
  // Still ambiguous, since each cell is a valid date in both orders; the ascent only picks the
  // suggested format.
  EXPECT_TRUE(got.find("time")->find("ambiguous")->boolean);
  EXPECT_EQ(got.find("time")->find("format")->text, "%m/%d/%Y %H:%M[:%S]");
}

TEST(InspectCsv, RecognisesTheTimeFormsOfFieldExports) {
  // Each cell has to be recognised by its form. In 06/13/2013 the 13 cannot be a month, which
  // leaves month-first; the two epoch forms are the same instant, a factor of 1000 apart.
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
    // The same cell in all eight rows keeps the row order from giving any hint, unlike the test
    // above.
    for (int i = 0; i < 8; ++i) text += std::string(cell) + ",1\n";
    const Json got = inspect_csv(text);
    // The next line dereferences this pointer, so a missing format has to end the test here.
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
  // The pairs mark the edges of each format. On the 12-hour clock 12:05 PM stays 12:05, 12:05 am
  // becomes 00:05 and hour 0 is refused. Seconds may be left out, but not after a colon that
  // announces them. Half an Excel day, 41426.5, is noon.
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
    // Eight rows meet the reader's minimum. With fewer, the refused cases would pass because of
    // the row count, as any InputError counts as a refusal here.
    for (int i = 0; i < 8; ++i) text += "\"" + std::string(c.cell) + "\",1\n";
    ImportPlan plan;
    plan.time_column = "when";
    plan.time_format = c.format;
    try {
      const TelemetryHistory h = read_history_import(text, plan, "t");
      // Must stay an ASSERT: if a time that should be refused reads, the test ends before the next
      // line compares text with a null pointer.
      ASSERT_NE(c.instant, nullptr) << c.cell;
      EXPECT_EQ(iso_text(h.timestamps[0]), c.instant) << c.cell;
    } catch (const InputError& e) {
      EXPECT_EQ(c.instant, nullptr) << c.cell << ": " << e.what();
    }
  }
}

// Writes a generated history as CSV and reads it along both paths, through inspection's suggested
// import and through the canonical reader. Times, channel order and values must agree exactly, so
// a change to one reader alone shows up here.
TEST(ReadHistoryImport, ACanonicalFileReadsAsTheCanonicalReaderReadsIt) {
  const std::string text = history_csv_text(generate_demo_history(60));
  const Json inspection = inspect_csv(text);
  for (const Json& c : inspection.find("columns")->array) EXPECT_EQ(c.find("confidence")->as_double(), 1.0);
  const TelemetryHistory by_import = read_history_import(text, import_plan_from_json(*inspection.find("import")), "x");
  const TelemetryHistory canonical = read_history_csv(text, "x");
  EXPECT_EQ(by_import.timestamps, canonical.timestamps);
  // Checked first because the loop indexes both histories by the same k.
  ASSERT_EQ(by_import.data.size(), canonical.data.size());
  for (std::size_t k = 0; k < canonical.data.size(); ++k) {
    EXPECT_EQ(by_import.data.items[k].first, canonical.data.items[k].first);
    EXPECT_EQ(by_import.data.items[k].second, canonical.data.items[k].second);  // demo has no NaN
  }
}

TEST(ReadHistoryImport, ABadImportNamesTheMemberColumnAndRow) {
  const std::string text = bracket_export(10);
  const Json good = *inspect_csv(text).find("import");
  struct Case {
    // A patch replaces a whole top-level member, so one with "columns" discards the suggested
    // mapping and leaves just the column it names.
    const char* patch;  // one member replaced
    const char* message;
  };
  // The patches that name "Frequency (Hz)" need the R"j( delimiter, because the )" inside that
  // name would end a plain raw string.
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
    // The loop binds to a data member of the temporary, which keeps the parsed object alive until
    // the loop ends. `set` also adds a member that is new, as the "sheet" case needs.
    for (auto& [key, value] : parse_json(c.patch).object) import.set(key, value);
    try {
      // Making the plan and reading the file share one try, so the test holds whichever of the two
      // refuses the import.
      read_history_import(text, import_plan_from_json(import), "b");
      ADD_FAILURE() << c.patch;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.patch;
    }
  }
}

TEST(ReadHistoryImport, KeepsTheCanonicalReadersRowAndTimeColumnMessages) {
  ImportPlan plan;
  plan.time_column = "datetime";
  plan.delimiter = ';';
  try {
    // Seven rows are one short of the minimum of eight, and the plan sets the delimiter this
    // export uses, so that the row count is what fails.
    read_history_import(rig_export(7), plan, "r");
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "At least 8 time-ordered telemetry rows are required.");
  }
  ImportPlan no_time;
  try {
    // Eight data rows satisfy the minimum, leaving the absent time column as the reason for the
    // refusal.
    read_history_import("a,b\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n1,2\n", no_time, "r");
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "CSV must include a timestamp/date/time column.");
  }
}

TEST(Coverage, NamesMissingChannelsAndImplausibleValues) {
  TelemetryHistory h;
  for (int i = 0; i < 8; ++i) h.timestamps.push_back(Instant{std::chrono::hours{i}});
  // A name that is no channel is listed as unrecognised and fills none of the seven required
  // places, so the single warning is the one about missing channels.
  h.data.items.emplace_back("foo", Series(8, 1.0));
  Json c = coverage_json(h, nullptr, 50.0);
  EXPECT_EQ(c.find("required_missing")->array.size(), 7u);
  EXPECT_EQ(c.find("unrecognised")->array.at(0).text, "foo");
  ASSERT_EQ(c.find("warnings")->array.size(), 1u);
  EXPECT_EQ(c.find("warnings")->array[0].text,
            "7 of 7 required channels are missing: motor_current_a, motor_temp_c, intake_pressure_psi, "
            "discharge_pressure_psi, vibration_g, frequency_hz, liquid_rate_bpd; the results below are not "
            "meaningful for those modes.");

  // Keeps the eight timestamps and replaces the channels. Four required ones are now present,
  // hence 3 of 7 missing, with 372 above the limit of 250 °C and 9e6 above 15000 psi.
  h.data.items.clear();
  h.data.items.emplace_back("motor_temp_c", Series(8, 372.0));
  h.data.items.emplace_back("discharge_pressure_psi", Series(8, 9e6));
  h.data.items.emplace_back("frequency_hz", Series(8, 55.0));
  h.data.items.emplace_back("motor_current_a", Series(8, 0.0));
  const std::vector<std::string> warnings = coverage_warnings(h, 50.0);
  // Guards the indexing below. Just the first, second, fourth and last warnings are pinned by
  // text, so their order matters to this test.
  ASSERT_GE(warnings.size(), 6u);
  EXPECT_EQ(warnings[0],
            "3 of 7 required channels are missing: intake_pressure_psi, vibration_g, liquid_rate_bpd; the results "
            "below are not meaningful for those modes.");
  EXPECT_EQ(warnings[1], "Motor temperature reads 372.0 °C at the latest row, outside -40.0 to 250.0 °C; check the column's unit.");
  EXPECT_EQ(warnings[3], "Discharge pressure reads 9000000.0 psi at the latest row, outside 0.0 to 15000.0 psi; check the column's unit.");
  // Zero current is reported for contradicting another channel: the message depends on the 55 Hz
  // set above.
  EXPECT_EQ(warnings.back(), "Motor current reads 0 A at the latest row while the drive runs at 55.0 Hz; check the current column.");
}

// The counterpart to the test above: a complete, plausible history must stay silent, so a limit
// drawn too tight fails here.
TEST(Coverage, TheDemoHasNothingToWarnAbout) {
  const TelemetryHistory demo = generate_demo_history(720);
  EXPECT_TRUE(coverage_warnings(demo, 50.0).empty());
  EXPECT_TRUE(coverage_json(demo, nullptr, 50.0).find("required_missing")->array.empty());
}

}  // namespace
}  // namespace rvlt
