// Field exports in the shapes engineers get out of their systems: Windows
// encodings, split date and time, tag-per-row exports, several files per
// well and unit rows that do not fit the values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/io/json.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {
namespace {

void expect_close(double got, double want, const std::string& what) {
  EXPECT_LE(std::abs(got - want), 1e-9 * std::abs(want)) << what << ": " << got << " vs " << want;
}

const Json& column_of(const Json& inspection, std::string_view source) {
  for (const Json& c : inspection.find("columns")->array)
    if (c.find("source")->text == source) return c;
  static const Json none = Json::null();
  return none;
}

std::string text_of(const Json& value) { return value.is_string() ? value.text : "(not a text)"; }

// What Excel on Windows writes: the same table as UTF-16 with a mark, or in
// its code page. Only ASCII and the degree sign occur in the fixtures.
std::string utf16le(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned cp = static_cast<unsigned char>(utf8[i]);
    if (cp >= 0x80) i += decode_utf8(utf8, i, cp) - 1;
    out.push_back(static_cast<char>(cp & 0xFF));
    out.push_back(static_cast<char>(cp >> 8));
  }
  return out;
}

std::string cp1252(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned cp = static_cast<unsigned char>(utf8[i]);
    if (cp >= 0x80) i += decode_utf8(utf8, i, cp) - 1;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

double wide_value(int row, int column) {
  const double base[] = {82.1, 95.5, 1200.0};
  return base[column] + 0.25 * row;
}

// A wide export with the degree sign in a header, `sep` between fields.
std::string degree_export(char sep, int rows) {
  std::string text = std::string("Time") + sep + "Motor Current (A)" + sep + "Motor Temperature (\xC2\xB0" "C)" + sep +
                     "Intake Pressure (psi)\r\n";
  for (int r = 0; r < rows; ++r) {
    text += "2026-03-01 " + std::string(r < 10 ? "0" : "") + std::to_string(r) + ":00:00";
    for (int c = 0; c < 3; ++c) text += sep + std::to_string(wide_value(r, c));
    text += "\r\n";
  }
  return text;
}

TEST(FieldExportEncodings, WindowsExportsInspectAndReadLikeTheirUtf8Form) {
  const struct {
    std::string bytes;
    std::string_view encoding;
    std::string_view delimiter;
    std::size_t notes;
  } cases[] = {
      {utf16le(degree_export('\t', 12)), "utf-16le", "\t", 0},  // Excel's "Unicode Text"
      {cp1252(degree_export(',', 12)), "windows-1252", ",", 1},  // Excel's "CSV" on Windows
      {"\xEF\xBB\xBF" + degree_export(';', 12), "utf-8", ";", 0},
  };
  for (const auto& c : cases) {
    const Json inspection = inspect_csv(c.bytes);
    const Json& dialect = *inspection.find("dialect");
    EXPECT_EQ(text_of(*dialect.find("encoding")), c.encoding);
    EXPECT_EQ(text_of(*dialect.find("delimiter")), c.delimiter);
    EXPECT_EQ(inspection.find("notes")->array.size(), c.notes) << c.encoding;
    const Json& temperature = column_of(inspection, "Motor Temperature (\xC2\xB0" "C)");
    ASSERT_TRUE(temperature.is_object()) << c.encoding;
    EXPECT_EQ(text_of(*temperature.find("channel")), "motor_temp_c");
    const Json& import = *inspection.find("import");
    const Json* encoding = import.find("encoding");
    EXPECT_EQ(encoding == nullptr ? "utf-8" : encoding->text, c.encoding);

    const TelemetryHistory h = read_history_import(c.bytes, import_plan_from_json(import), "w");
    ASSERT_EQ(h.timestamps.size(), 12u) << c.encoding;
    for (int r = 0; r < 12; ++r) {
      expect_close(h.data.find("motor_current_a")->at(r), wide_value(r, 0), "current");
      expect_close(h.data.find("motor_temp_c")->at(r), wide_value(r, 1), "temperature");
      expect_close(h.data.find("intake_pressure_psi")->at(r), wide_value(r, 2), "pressure");
    }
  }
}

TEST(FieldExportEncodings, AnImportWithoutEncodingKeepsTheUtf8Rule) {
  const std::string bytes = cp1252(degree_export(',', 12));
  Json import = *inspect_csv(bytes).find("import");
  std::erase_if(import.object, [](const auto& m) { return m.first == "encoding"; });
  try {
    read_history_import(bytes, import_plan_from_json(import), "w");
    ADD_FAILURE() << "read as UTF-8";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The CSV file is not UTF-8 text: byte 0xb0 at position 42 cannot be decoded.");
  }
}

// Date and time of day in two columns, month first, in either order.
std::string split_time_export(bool time_first, int rows) {
  std::string text = time_first ? "Time,Date,Motor Current (A),Intake Pressure (psi)\n"
                                : "Date,Time,Motor Current (A),Intake Pressure (psi)\n";
  for (int r = 0; r < rows; ++r) {
    // Over midnight into March: the 28th tells the month first.
    const std::string date = r < 6 ? "02/28/2026" : "03/01/2026";
    const std::string clock = (r < 6 ? std::to_string(18 + r) : "0" + std::to_string(r - 6)) + ":30:00";
    text += time_first ? clock + "," + date : date + "," + clock;
    text += "," + std::to_string(wide_value(r, 0)) + "," + std::to_string(wide_value(r, 2)) + "\n";
  }
  return text;
}

TEST(FieldExportSplitTime, DateAndTimeColumnsReadAsOneTime) {
  for (const bool time_first : {false, true}) {
    const std::string text = split_time_export(time_first, 12);
    const Json inspection = inspect_csv(text);
    const Json& import = *inspection.find("import");
    const Json* time_column = import.find("time_column");
    ASSERT_TRUE(time_column->is_array()) << time_first;
    EXPECT_EQ(time_column->array[0].text, "Date");
    EXPECT_EQ(time_column->array[1].text, "Time");
    EXPECT_EQ(import.find("time_format")->text, "%m/%d/%Y %H:%M[:%S]");
    EXPECT_EQ(text_of(*column_of(inspection, "Motor Current (A)").find("channel")), "motor_current_a");
    EXPECT_TRUE(column_of(inspection, "Time").is_null()) << "the time of day is not a channel";

    const TelemetryHistory h = read_history_import(text, import_plan_from_json(import), "w");
    ASSERT_EQ(h.timestamps.size(), 12u);
    EXPECT_EQ(iso_text(h.timestamps.front()), "2026-02-28T18:30:00+00:00");
    EXPECT_EQ(iso_text(h.timestamps.back()), "2026-03-01T05:30:00+00:00");
    for (int r = 0; r < 12; ++r) {
      expect_close(h.data.find("motor_current_a")->at(r), wide_value(r, 0), "current");
      expect_close(h.data.find("intake_pressure_psi")->at(r), wide_value(r, 2), "pressure");
    }
  }
}

TEST(FieldExportSplitTime, NamesBothColumnsWhenTheTimeDoesNotRead) {
  std::string text = split_time_export(false, 12);
  text.replace(text.find("03/01/2026,02:30"), 16, "03/01/2026,2:3x");
  try {
    read_history_import(text, import_plan_from_json(*inspect_csv(split_time_export(false, 12)).find("import")), "w");
    ADD_FAILURE() << "read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "import.time_format: the time '03/01/2026 2:3x:00' in columns 'Date' and 'Time', data row 9, does not "
              "read as %m/%d/%Y %H:%M[:%S].");
  }
  for (const char* bad : {R"({"time_column": ["Date"]})", R"({"time_column": ["Date", "Date"]})",
                          R"({"time_column": ["Date", 3]})"}) {
    try {
      import_plan_from_json(parse_json(bad));
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "import.time_column: must be a column name or the names of a date and a time column.");
    }
  }
}

// A historian's tag-per-row export of two wells, sorted by tag, with
// quality flags: ESP07's amps at row 3 are Bad, and its frequency at row 5
// comes twice (the later value counts).
const char* const LONG_TAGS[] = {"MotorAmps", "MotorTemp", "IntakePressure", "DriveFrequency"};
const char* const LONG_UNITS[] = {"A", "degF", "kPa", "Hz"};

double long_value(int well, int tag, int row) {
  const double base[] = {82.1, 200.0, 9000.0, 55.0};
  return base[tag] + well + 0.5 * row;
}

std::string long_export(int rows) {
  std::string text = "Tag,Timestamp,Value,Quality,Units\n";
  for (int well = 7; well <= 8; ++well)
    for (int tag = 0; tag < 4; ++tag)
      for (int r = 0; r < rows; ++r) {
        const std::string name = "ESP0" + std::to_string(well) + "." + LONG_TAGS[tag];
        const std::string time = "2026-03-01 " + std::string(r < 10 ? "0" : "") + std::to_string(r) + ":00:00";
        const bool bad = well == 7 && tag == 0 && r == 3;
        text += name + "," + time + "," + std::to_string(long_value(well, tag, r)) + "," + (bad ? "Bad" : "Good") +
                "," + LONG_UNITS[tag] + "\n";
        if (well == 7 && tag == 3 && r == 5) text += name + "," + time + ",60.5,Good,Hz\n";
      }
  return text;
}

TEST(FieldExportLong, InspectsTagsAndPivotsToOneRowPerInstant) {
  const std::string text = long_export(12);
  const Json inspection = inspect_csv(text);
  EXPECT_EQ(text_of(*inspection.find("dialect")->find("layout")), "long");
  EXPECT_EQ(inspection.find("dialect")->find("header_rows")->integer, 1);
  ASSERT_EQ(inspection.find("devices")->array.size(), 2u);
  EXPECT_EQ(inspection.find("devices")->array[1].text, "ESP08");
  const std::pair<const char*, const char*> channels[] = {
      {"ESP07.MotorAmps", "motor_current_a"}, {"ESP07.MotorTemp", "motor_temp_c"},
      {"ESP07.IntakePressure", "intake_pressure_psi"}, {"ESP08.DriveFrequency", "frequency_hz"}};
  for (auto [tag, channel] : channels) EXPECT_EQ(text_of(*column_of(inspection, tag).find("channel")), channel) << tag;
  const Json& import = *inspection.find("import");
  EXPECT_EQ(text_of(*import.find("tag_column")), "Tag");
  EXPECT_EQ(text_of(*import.find("value_column")), "Value");
  EXPECT_EQ(text_of(*import.find("quality_column")), "Quality");
  EXPECT_EQ(text_of(*import.find("device")), "ESP07");
  EXPECT_EQ(import.find("columns")->object.size(), 4u) << "the chosen well's tags alone";

  ImportReport report;
  const TelemetryHistory h = read_history_import(text, import_plan_from_json(import), "long", &report);
  ASSERT_EQ(h.timestamps.size(), 12u);
  for (int r = 0; r < 12; ++r) {
    const double amps = h.data.find("motor_current_a")->at(r);
    if (r == 3) EXPECT_TRUE(std::isnan(amps)) << "bad quality is a gap";
    else expect_close(amps, long_value(7, 0, r), "amps");
    expect_close(h.data.find("motor_temp_c")->at(r), (long_value(7, 1, r) - 32.0) * 5.0 / 9.0, "temperature");
    expect_close(h.data.find("intake_pressure_psi")->at(r), long_value(7, 2, r) * 1000.0 / 6894.757293168361, "pip");
    expect_close(h.data.find("frequency_hz")->at(r), r == 5 ? 60.5 : long_value(7, 3, r), "frequency");
  }
  ASSERT_EQ(report.warnings.size(), 2u);
  EXPECT_EQ(report.warnings[0], "1 values repeat a tag at an instant it already had a value for; the last of each is kept.");
  EXPECT_EQ(report.warnings[1], "1 values have a quality that is not good and were left as gaps.");
}

TEST(FieldExportLong, ReadsTheOtherWellAndGapsForMissingTags) {
  std::string text = long_export(12);
  Json import = *inspect_csv(text).find("import");
  import.set("device", Json::from_string("ESP08"));
  Json columns = Json::make_object();
  Json amps = Json::make_object();
  amps.set("channel", Json::from_string("motor_current_a"));
  columns.set("ESP08.MotorAmps", std::move(amps));
  Json hz = Json::make_object();
  hz.set("channel", Json::from_string("frequency_hz"));
  columns.set("ESP08.DriveFrequency", std::move(hz));
  import.set("columns", std::move(columns));
  // The last amps row is missing: a gap at that instant.
  const std::size_t line = text.find("ESP08.MotorAmps,2026-03-01 11:00:00");
  text.erase(line, text.find('\n', line) + 1 - line);
  text += "ESP08.DriveFrequency,2026-03-01 11:00:00,56,192\n";  // a non-zero status is not good
  const TelemetryHistory h = read_history_import(text, import_plan_from_json(import), "long");
  ASSERT_EQ(h.timestamps.size(), 12u);
  expect_close(h.data.find("motor_current_a")->at(10), long_value(8, 0, 10), "amps");
  EXPECT_TRUE(std::isnan(h.data.find("motor_current_a")->at(11)));
  EXPECT_TRUE(std::isnan(h.data.find("frequency_hz")->at(11)));
  expect_close(h.data.find("frequency_hz")->at(10), long_value(8, 3, 10), "frequency");
}

// Two wells of seven channels, 400 rows a tag, sorted by well and tag (the
// well by its tag's prefix or in a column of its own): the first rows hold a
// few tags of the first well alone, yet inspection offers every tag and both
// wells, and the mapping of either reads that well's rows.
const char* const WELL_TAGS[] = {"MotorAmps", "MotorTemp", "IntakePressure", "DischargePressure",
                                 "Vibration", "DriveFrequency", "LiquidRate"};
const char* const WELL_CHANNELS[] = {"motor_current_a", "motor_temp_c", "intake_pressure_psi", "discharge_pressure_psi",
                                     "vibration_g", "frequency_hz", "liquid_rate_bpd"};

double well_value(int well, int tag, int row) {
  const double base[] = {82.1, 110.0, 1200.0, 2900.0, 0.3, 55.0, 4100.0};
  return base[tag] + 0.5 * well + 0.01 * row;
}

std::string tag_sorted_export(bool well_column, int rows) {
  std::string text = well_column ? "Well,Tag,Timestamp,Value,Quality\n" : "Tag,Timestamp,Value,Quality\n";
  for (int well = 7; well <= 8; ++well)
    for (int tag = 0; tag < 7; ++tag)
      for (int r = 0; r < rows; ++r) {
        char time[32];
        std::snprintf(time, sizeof time, "2026-03-%02d %02d:00:00", 1 + r / 24, r % 24);
        const std::string name = "ESP0" + std::to_string(well) + (well_column ? "," : ".") + WELL_TAGS[tag];
        text += name + "," + time + "," + std::to_string(well_value(well, tag, r)) + ",Good\n";
      }
  return text;
}

TEST(FieldExportLong, ATagSortedExportOffersEveryTagAndWell) {
  for (const bool well_column : {false, true}) {
    SCOPED_TRACE(well_column ? "well column" : "well in the tag");
    const std::string text = tag_sorted_export(well_column, 400);
    const Json inspection = inspect_csv(text);
    const Json& devices = *inspection.find("devices");
    ASSERT_EQ(devices.array.size(), 2u);
    EXPECT_EQ(devices.array[0].text, "ESP07");
    EXPECT_EQ(devices.array[1].text, "ESP08");
    const Json& columns = *inspection.find("columns");
    ASSERT_EQ(columns.array.size(), well_column ? 7u : 14u);
    for (const Json& column : columns.array) {
      const std::string& source = column.find("source")->text;
      const std::string tag = source.substr(well_column ? 0 : 6);
      const auto at = std::find_if(std::begin(WELL_TAGS), std::end(WELL_TAGS), [&](const char* t) { return tag == t; });
      ASSERT_NE(at, std::end(WELL_TAGS)) << source;
      EXPECT_EQ(text_of(*column.find("channel")), WELL_CHANNELS[at - std::begin(WELL_TAGS)]) << source;
      EXPECT_EQ(column.find("device")->text, well_column ? "" : source.substr(0, 5)) << source;
    }
    const Json& suggested = *inspection.find("import");
    EXPECT_EQ(text_of(*suggested.find("device")), "ESP07");
    EXPECT_EQ(suggested.find("columns")->object.size(), 7u);

    for (const int well : {7, 8}) {
      // What the page sends for the well chosen: its tags' suggestions.
      const std::string name = "ESP0" + std::to_string(well);
      Json import = suggested;
      import.set("device", Json::from_string(name));
      Json mapped = Json::make_object();
      for (const Json& column : columns.array)
        if (column.find("device")->text == (well_column ? "" : name)) {
          Json mapping = Json::make_object();
          mapping.set("channel", *column.find("channel"));
          mapping.set("unit", *column.find("unit"));
          mapped.set(column.find("source")->text, std::move(mapping));
        }
      import.set("columns", std::move(mapped));
      const TelemetryHistory h = read_history_import(text, import_plan_from_json(import), name);
      ASSERT_EQ(h.timestamps.size(), 400u) << name;
      for (int tag = 0; tag < 7; ++tag) {
        const Series* series = h.data.find(WELL_CHANNELS[tag]);
        ASSERT_NE(series, nullptr) << name << " " << WELL_CHANNELS[tag];
        for (int r = 0; r < 400; r += 37) expect_close(series->at(r), well_value(well, tag, r), name + " " + WELL_TAGS[tag]);
      }
    }
  }
}

// A time-sorted long export, its rows as lines without line ends. An
// instant is made of the tags in turn, at one-minute steps.
std::vector<std::string> sorted_long_rows(int instants) {
  std::vector<std::string> rows;
  for (int i = 0; i < instants; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-03-%02d %02d:%02d:00", 1 + i / 1440, i / 60 % 24, i % 60);
    for (int tag = 0; tag < 4; ++tag)
      rows.push_back(std::string("ESP07.") + LONG_TAGS[tag] + "," + time + "," +
                     std::to_string(long_value(7, tag, i)) + "," + (i % 97 == 0 && tag == 1 ? "Bad" : "Good") + ",");
  }
  return rows;
}

std::string long_text(const std::vector<std::string>& rows) {
  std::string text = "Tag,Timestamp,Value,Quality,Comment\n";
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

void expect_same_history(const TelemetryHistory& got, const TelemetryHistory& want) {
  ASSERT_EQ(got.timestamps, want.timestamps);
  ASSERT_EQ(got.data.items.size(), want.data.items.size());
  for (std::size_t k = 0; k < want.data.items.size(); ++k) {
    const auto& [name, series] = want.data.items[k];
    EXPECT_EQ(got.data.items[k].first, name);
    ASSERT_EQ(got.data.items[k].second.size(), series.size()) << name;
    for (std::size_t r = 0; r < series.size(); ++r) {
      if (std::isnan(series[r]) && std::isnan(got.data.items[k].second[r])) continue;
      ASSERT_EQ(got.data.items[k].second[r], series[r]) << name << " row " << r;
    }
  }
}

// However the rows of a long export are ordered, it reads as the same
// history: sorted by tag is the reference for the time-sorted read.
TEST(FieldExportLong, LongExportsReadAlikeInAnyOrder) {
  const int instants = 9000;
  const std::vector<std::string> sorted = sorted_long_rows(instants);
  const ImportPlan plan = import_plan_from_json(*inspect_csv(long_text(sorted)).find("import"));
  const auto by_tag = [](std::vector<std::string> rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(0, a.find(',')) < b.substr(0, b.find(',')); });
    return rows;
  };
  const std::size_t middle = sorted.size() / 2;
  std::vector<std::vector<std::string>> cases;
  cases.push_back(sorted);
  // A value repeated at an instant: the later one counts.
  cases.push_back(sorted);
  const std::string& first_of_instant = sorted[middle - middle % 4];
  cases.back().insert(cases.back().begin() + static_cast<std::ptrdiff_t>(middle + 1),
                      first_of_instant.substr(0, first_of_instant.find(',', first_of_instant.find(',') + 1) + 1) +
                          "7,Good,");
  // Line breaks quoted inside a comment.
  cases.push_back(sorted);
  std::string note = "\"";
  for (int i = 0; i < 20000; ++i) note += "a note\n";
  cases.back()[middle] += note + "\"";
  // Tags missing at some instants.
  cases.push_back(sorted);
  for (std::size_t r = middle + 3; r < cases.back().size(); r += 11) cases.back()[r] = "ESP07.Unmapped,x,0,Good,";

  for (std::size_t c = 0; c < cases.size(); ++c) {
    ImportReport sorted_report, tag_report;
    const std::string text = long_text(cases[c]);
    const TelemetryHistory got = read_history_import(text, plan, "long", &sorted_report);
    const TelemetryHistory want = read_history_import(long_text(by_tag(cases[c])), plan, "long", &tag_report);
    SCOPED_TRACE("case " + std::to_string(c));
    expect_same_history(got, want);
    EXPECT_EQ(sorted_report.warnings, tag_report.warnings);
    EXPECT_EQ(got.timestamps.size(), static_cast<std::size_t>(instants));
  }
  EXPECT_EQ(read_history_import(long_text(cases[1]), plan, "long").data.find("motor_temp_c")->size(),
            static_cast<std::size_t>(instants));

  // A time that does not read, late in the file, is named by its row.
  std::vector<std::string> broken = sorted;
  const std::size_t late = sorted.size() * 3 / 4;
  broken[late].replace(broken[late].find(',') + 1, 19, "2026-03-99 00:00:00");
  try {
    read_history_import(long_text(broken), plan, "long");
    FAIL() << "an unreadable time reads";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("data row " + std::to_string(late + 1) + ","), std::string::npos) << e.what();
  }
}

// Historians write by time, but a value can still come after later ones:
// it joins its own instant, as if the file had been sorted.
TEST(FieldExportLong, AValueThatComesLateJoinsItsInstant) {
  const int instants = 9000;
  const std::vector<std::string> sorted = sorted_long_rows(instants);
  const ImportPlan plan = import_plan_from_json(*inspect_csv(long_text(sorted)).find("import"));
  ImportReport want_report;
  const TelemetryHistory want = read_history_import(long_text(sorted), plan, "long", &want_report);
  const std::size_t amps_at_100 = 4 * 100;
  const auto read = [&](const std::vector<std::string>& rows, ImportReport& report) {
    return read_history_import(long_text(rows), plan, "long", &report);
  };

  std::vector<std::string> moved = sorted;
  moved.erase(moved.begin() + amps_at_100);
  moved.push_back(sorted[amps_at_100]);
  ImportReport report;
  expect_same_history(read(moved, report), want);
  EXPECT_EQ(report.warnings, want_report.warnings);

  // Sent again at the end with another value: the later value counts.
  std::vector<std::string> resent = sorted;
  std::string again = sorted[amps_at_100];
  const std::size_t value_at = again.find(',', again.find(',') + 1) + 1;
  resent.push_back(again.replace(value_at, again.find(',', value_at) - value_at, "7"));
  const TelemetryHistory h = read(resent, report);
  ASSERT_EQ(h.timestamps, want.timestamps);
  EXPECT_EQ(h.data.find("motor_current_a")->at(100), 7.0);
  EXPECT_EQ(h.data.find("motor_current_a")->at(101), want.data.find("motor_current_a")->at(101));
  ASSERT_FALSE(report.warnings.empty());
  EXPECT_EQ(report.warnings[0], "1 values repeat a tag at an instant it already had a value for; the last of each is kept.");

  // An instant of its own whose only value is bad is still a row, of gaps,
  // whether it comes in its place or at the end.
  const std::string lone = "ESP07.MotorAmps,2026-03-01 00:00:30,1,Bad,";
  std::vector<std::string> in_place = sorted, at_end = sorted;
  in_place.insert(in_place.begin() + 4, lone);
  at_end.push_back(lone);
  ImportReport in_place_report;
  const TelemetryHistory placed = read(in_place, in_place_report);
  ASSERT_EQ(placed.timestamps.size(), static_cast<std::size_t>(instants + 1));
  EXPECT_EQ(placed.timestamps[1] - placed.timestamps[0], std::chrono::seconds{30});
  for (const auto& [name, series] : placed.data) EXPECT_TRUE(std::isnan(series[1])) << name;
  expect_same_history(read(at_end, report), placed);
  EXPECT_EQ(report.warnings, in_place_report.warnings);

  // A value without a time stands at as many hours past 1970 as data rows
  // precede it, however far into the file it is.
  std::vector<std::string> untimed = sorted;
  const std::size_t late = sorted.size() * 3 / 4;
  untimed[late].replace(untimed[late].find(',') + 1, 19, "");
  const TelemetryHistory u = read(untimed, report);
  EXPECT_EQ(u.timestamps.front(), Instant{std::chrono::hours{static_cast<long long>(late)}});
  EXPECT_EQ(u.timestamps.size(), static_cast<std::size_t>(instants + 1));
}

// Twelve monthly files, each also holding the first hour of the next month
// (written before that month's file took over); January alone has a
// vibration column.
double month_value(int month, int day) { return 80.0 + month + 0.01 * day; }

std::string month_file(int month) {
  const auto date = [](int m, int d) {
    return "2025-" + std::string(m < 10 ? "0" : "") + std::to_string(m) + "-" + (d < 10 ? "0" : "") +
           std::to_string(d) + " 00:00:00";
  };
  std::string text = month == 1 ? "Time;Motor Current (A);Vibration (g)\n" : "Time;Motor Current (A)\n";
  for (int d = 1; d <= 28; ++d)
    text += date(month, d) + ";" + std::to_string(month_value(month, d)) + (month == 1 ? ";0.5\n" : "\n");
  if (month < 12) text += date(month + 1, 1) + ";999\n";
  return text;
}

TEST(FieldExportFiles, MonthlyFilesJoinInTimeOrderWithTheLaterFileWinning) {
  std::vector<std::string> texts;
  for (int m = 12; m >= 1; --m) texts.push_back(month_file(m));  // any order of files
  std::reverse(texts.begin(), texts.end());
  std::vector<ImportFile> files;
  for (int m = 1; m <= 12; ++m) files.push_back({texts[m - 1], "m" + std::to_string(m) + ".csv"});
  const ImportPlan plan = import_plan_from_json(*inspect_csv(texts[1]).find("import"));
  ImportReport report;
  const TelemetryHistory h = read_history_import_files(files, plan, "year", &report);
  ASSERT_EQ(h.timestamps.size(), 12u * 28u);
  for (int m = 1; m <= 12; ++m)
    for (int d = 1; d <= 28; ++d) {
      const std::size_t row = static_cast<std::size_t>((m - 1) * 28 + d - 1);
      expect_close(h.data.find("motor_current_a")->at(row), month_value(m, d), "current");
      EXPECT_EQ(std::isnan(h.data.find("vibration_(g)")->at(row)), m != 1) << row;
    }
  ASSERT_FALSE(report.warnings.empty());
  EXPECT_EQ(report.warnings.back(),
            "11 rows are at an instant an earlier file also holds; the later file's values are kept.");
}

TEST(FieldExportFiles, AFailingFileIsNamedWithItsRow) {
  std::string bad = month_file(2);
  bad.replace(bad.find("2025-02-03"), 10, "2025-02-3x");
  const std::string good = month_file(1);
  const ImportPlan plan = import_plan_from_json(*inspect_csv(month_file(2)).find("import"));
  try {
    read_history_import_files({{good, "jan.csv"}, {bad, "feb.csv"}}, plan, "year");
    ADD_FAILURE() << "read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "feb.csv: import.time_format: the time '2025-02-3x 00:00:00' in column 'Time', data row 3, does not read "
              "as iso.");
  }
}

// A unit row that is wrong (Pa values under psia; a rate near 10 under bpd,
// for a pump expected to make 4,200 bpd) and a temperature in K without a
// unit.
std::string unit_mistakes_export(int rows) {
  std::string text = "Time,Intake Pressure,Motor Temperature,Liquid Rate\n,psia,,bpd\n";
  for (int r = 0; r < rows; ++r)
    text += "2026-03-01 " + std::string(r < 10 ? "0" : "") + std::to_string(r) + ":00:00," +
            std::to_string(4.2e6 + 1000.0 * r) + "," + std::to_string(372.8 + 0.1 * r) + "," +
            std::to_string(10.0 + 0.25 * r) + "\n";
  return text;
}

TEST(FieldExportUnits, TheValuesSuggestTheUnitAndTheUsersChoiceWins) {
  const std::string text = unit_mistakes_export(12);
  const Json inspection = inspect_csv(text, 2000, 4200.0);
  const struct {
    const char* source;
    const char* unit;
    const char* note;
  } cases[] = {
      {"Intake Pressure", "Pa", "unit row says psia; the values fit Pa"},
      {"Motor Temperature", "K", "no unit given; the values fit K"},
      {"Liquid Rate", "L/s", "unit row says bpd; the values fit L/s"},
  };
  for (const auto& c : cases) {
    const Json& column = column_of(inspection, c.source);
    EXPECT_EQ(text_of(*column.find("unit")), c.unit) << c.source;
    ASSERT_NE(column.find("note"), nullptr) << c.source;
    EXPECT_EQ(column.find("note")->text, c.note);
    EXPECT_LT(column.find("confidence")->real, 0.9) << "below a header's";
  }
  const Json& import = *inspection.find("import");
  const TelemetryHistory h = read_history_import(text, import_plan_from_json(import), "u");
  for (int r = 0; r < 12; ++r) {
    expect_close(h.data.find("intake_pressure_psi")->at(r), (4.2e6 + 1000.0 * r) / 6894.757293168361, "pip");
    expect_close(h.data.find("motor_temp_c")->at(r), 372.8 + 0.1 * r - 273.15, "temperature");
    expect_close(h.data.find("liquid_rate_bpd")->at(r), (10.0 + 0.25 * r) * 86.4 / 0.158987294928, "rate");
  }
  // The rate's unit is the one nearest the pump's expected rate, and is left
  // as written when that rate is unknown.
  EXPECT_EQ(text_of(*column_of(inspect_csv(text, 2000, 1500.0), "Liquid Rate").find("unit")), "m3/h");
  EXPECT_EQ(text_of(*column_of(inspect_csv(text), "Liquid Rate").find("unit")), "bpd");
  // The object as the user sends it is read as it stands.
  Json mine = import;
  mine.set("columns", parse_json(R"({"Intake Pressure": {"channel": "intake_pressure_psi", "unit": "psia"}})"));
  const TelemetryHistory as_sent = read_history_import(text, import_plan_from_json(mine), "u");
  expect_close(as_sent.data.find("intake_pressure_psi")->at(0), 4.2e6, "pip as psia");
}

}  // namespace
}  // namespace rvlt
