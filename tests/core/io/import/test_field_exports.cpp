// Field exports beyond their shapes: what the shapes inspect and read as is
// data (tests/core/io/data/exports, test_export_cases.cpp); here are the
// failures they must name, and long exports too large or too many in their
// orderings to keep as files.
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

// The tolerance is relative, so one bound serves amps and pressures in the millions alike. An
// expected 0 would demand an exact match, and a NaN fails because its comparison is false.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_LE(std::abs(got - want), 1e-9 * std::abs(want)) << what << ": " << got << " vs " << want;
}

// A missing or non-text value becomes a visible placeholder, so the comparison fails with a
// readable message instead of comparing an empty text.
std::string text_of(const Json& value) { return value.is_string() ? value.text : "(not a text)"; }

// What Excel's "CSV" on Windows writes: the table in its code page. Only
// ASCII and the degree sign occur in the fixture.
std::string cp1252(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned cp = static_cast<unsigned char>(utf8[i]);
    if (cp >= 0x80) i += decode_utf8(utf8, i, cp) - 1;
    // In this code page ASCII and the degree sign have the same number as their code point, so the
    // cast is the whole conversion. That does not hold for the page's characters from 80 to 9F.
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

// Steps of 0.25 on bases with one decimal come through the six decimals of std::to_string
// unharmed, so a value read back can be checked tightly. Row 3 of column 0 is 82.1 + 0.75 = 82.85.
double wide_value(int row, int column) {
  const double base[] = {82.1, 95.5, 1200.0};
  return base[column] + 0.25 * row;
}

// A wide export with the degree sign in a header, `sep` between fields.
std::string degree_export(char sep, int rows) {
  // The literal is split after \xB0 because a hex escape takes in every hex digit that follows,
  // and the C of the unit is one.
  std::string text = std::string("Time") + sep + "Motor Current (A)" + sep + "Motor Temperature (\xC2\xB0" "C)" + sep +
                     "Intake Pressure (psi)\r\n";
  for (int r = 0; r < rows; ++r) {
    // The hour is the row number, so a file made here can hold at most 24 rows.
    text += "2026-03-01 " + std::string(r < 10 ? "0" : "") + std::to_string(r) + ":00:00";
    for (int c = 0; c < 3; ++c) text += sep + std::to_string(wide_value(r, c));
    text += "\r\n";
  }
  return text;
}

TEST(FieldExportEncodings, AnImportWithoutEncodingKeepsTheUtf8Rule) {
  const std::string bytes = cp1252(degree_export(',', 12));
  Json import = *inspect_csv(bytes).find("import");
  std::erase_if(import.object, [](const auto& m) { return m.first == "encoding"; });
  try {
    read_history_import(bytes, import_plan_from_json(import), "w");
    ADD_FAILURE() << "read as UTF-8";
  } catch (const InputError& e) {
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
    // Rows 0 to 5 run from 18:30 to 23:30, and row 6 starts the next day at 00:30. The single
    // leading zero is right up to row 15.
    const std::string clock = (r < 6 ? std::to_string(18 + r) : "0" + std::to_string(r - 6)) + ":30:00";
    text += time_first ? clock + "," + date : date + "," + clock;
    text += "," + std::to_string(wide_value(r, 0)) + "," + std::to_string(wide_value(r, 2)) + "\n";
  }
  return text;
}

TEST(FieldExportSplitTime, NamesBothColumnsWhenTheTimeDoesNotRead) {
  std::string text = split_time_export(false, 12);
  text.replace(text.find("03/01/2026,02:30"), 16, "03/01/2026,2:3x");
  try {
    read_history_import(text, import_plan_from_json(*inspect_csv(split_time_export(false, 12)).find("import")), "w");
    ADD_FAILURE() << "read";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "import.time_format: the time '03/01/2026 2:3x:00' in columns 'Date' and 'Time', data row 9, does not "
              "read as %m/%d/%Y %H:%M[:%S].");
  }
  for (const char* bad : {R"({"time_column": ["Date"]})", R"({"time_column": ["Date", "Date"]})",
                          R"({"time_column": ["Date", 3]})"}) {
    try {
      import_plan_from_json(parse_json(bad));
      ADD_FAILURE() << bad;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()),
                "import.time_column: must be a column name or the names of a date and a time column.");
    }
  }
}

// A historian's tags of one well, and their values at each instant.
const char* const LONG_TAGS[] = {"MotorAmps", "MotorTemp", "IntakePressure", "DriveFrequency"};
// The well number is part of the value, so reading the wrong well shows up as a difference of 1.
// ESP07's amps at row 0 are 82.1 + 7 = 89.1.
double long_value(int well, int tag, int row) {
  const double base[] = {82.1, 200.0, 9000.0, 55.0};
  return base[tag] + well + 0.5 * row;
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

// A table of anything whose header reads as a tag export ("Name", "Value")
// has a tag per row: the listing stops, and says so, where no historian's
// export would reach.
TEST(FieldExportLong, ATagPerRowListsItsFirstTagsAndSaysSo) {
  std::string text = "Name,Time,Value\n";
  for (int i = 0; i < 20500; ++i) text += "item" + std::to_string(i) + ",2026-03-01 00:00:00," + std::to_string(i) + "\n";
  const Json inspection = inspect_csv(text);
  EXPECT_EQ(inspection.find("columns")->array.size(), 20000u);
  EXPECT_EQ(inspection.find("columns")->array.back().find("source")->text, "item19999");
  const std::vector<Json>& notes = inspection.find("notes")->array;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "The file names more than 20000 tags; the first 20000 are listed.");
}

// A time-sorted long export, its rows as lines without line ends. An
// instant is made of the tags in turn, at one-minute steps.
std::vector<std::string> sorted_long_rows(int instants) {
  std::vector<std::string> rows;
  for (int i = 0; i < instants; ++i) {
    char time[32];
    // One instant per minute: 1440 to a day and 60 to an hour. The 9000 instants used below end at
    // 05:59 on 7 March; more than 31 days of them would run past the month.
    std::snprintf(time, sizeof time, "2026-03-%02d %02d:%02d:00", 1 + i / 1440, i / 60 % 24, i % 60);
    // Row 4 * i + tag holds the given tag at instant i, which the tests use to pick rows. Every
    // 97th temperature is bad, so the quality warning has something to count. The trailing comma
    // leaves an empty comment that a test can fill by appending.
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

// Compares exactly, including the order of the channels. As elsewhere, a failed ASSERT ends only
// this helper.
void expect_same_history(const TelemetryHistory& got, const TelemetryHistory& want) {
  ASSERT_EQ(got.timestamps, want.timestamps);
  ASSERT_EQ(got.data.items.size(), want.data.items.size());
  for (std::size_t k = 0; k < want.data.items.size(); ++k) {
    const auto& [name, series] = want.data.items[k];
    EXPECT_EQ(got.data.items[k].first, name);
    ASSERT_EQ(got.data.items[k].second.size(), series.size()) << name;
    for (std::size_t r = 0; r < series.size(); ++r) {
      // Two gaps are equal here although NaN differs from itself. A gap on one side only falls
      // through to the comparison and fails.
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
  } catch (const InputError& e) {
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
  // Four rows per instant, so this is the index of the first tag, the amps, at instant 100.
  const std::size_t amps_at_100 = 4 * 100;
  const auto read = [&](const std::vector<std::string>& rows, ImportReport& report) {
    return read_history_import(long_text(rows), plan, "long", &report);
  };

  std::vector<std::string> moved = sorted;
  moved.erase(moved.begin() + amps_at_100);
  // All other rows keep their order, so the one late value comes after instants up to 8900 minutes
  // newer than its own.
  moved.push_back(sorted[amps_at_100]);
  ImportReport report;
  expect_same_history(read(moved, report), want);
  EXPECT_EQ(report.warnings, want_report.warnings);

  // Sent again at the end with another value: the later value counts.
  std::vector<std::string> resent = sorted;
  std::string again = sorted[amps_at_100];
  // The value lies between the second and the third comma. Replacing just that keeps the tag, the
  // time and the quality of the row sent before.
  const std::size_t value_at = again.find(',', again.find(',') + 1) + 1;
  resent.push_back(again.replace(value_at, again.find(',', value_at) - value_at, "7"));
  const TelemetryHistory h = read(resent, report);
  ASSERT_EQ(h.timestamps, want.timestamps);
  EXPECT_EQ(h.data.find("motor_current_a")->at(100), 7.0);
  // The neighbouring instant shows that the late value changed its own row and nothing else.
  EXPECT_EQ(h.data.find("motor_current_a")->at(101), want.data.find("motor_current_a")->at(101));
  ASSERT_FALSE(report.warnings.empty());
  // The report was already filled by the read before, which had bad values to warn of. The repeat
  // can stand first only if each read starts its list of warnings afresh.
  EXPECT_EQ(report.warnings[0], "1 values repeat a tag at an instant it already had a value for; the last of each is kept.");

  // An instant of its own whose only value is bad is still a row, of gaps,
  // whether it comes in its place or at the end.
  const std::string lone = "ESP07.MotorAmps,2026-03-01 00:00:30,1,Bad,";
  std::vector<std::string> in_place = sorted, at_end = sorted;
  // Index 4 is just past the four rows of 00:00, and 00:00:30 falls between that instant and
  // 00:01, so the new instant belongs at row 1.
  in_place.insert(in_place.begin() + 4, lone);
  at_end.push_back(lone);
  ImportReport in_place_report;
  const TelemetryHistory placed = read(in_place, in_place_report);
  ASSERT_EQ(placed.timestamps.size(), static_cast<std::size_t>(instants + 1));
  EXPECT_EQ(placed.timestamps[1] - placed.timestamps[0], std::chrono::seconds{30});
  for (const auto& [name, series] : placed.data) EXPECT_TRUE(std::isnan(series[1])) << name;
  // The same row at the end of the file has to be sorted back to row 1, and the result is compared
  // with the read that found it in place.
  expect_same_history(read(at_end, report), placed);
  EXPECT_EQ(report.warnings, in_place_report.warnings);

  // A value without a time stands at as many hours past 1970 as data rows
  // precede it, however far into the file it is.
  std::vector<std::string> untimed = sorted;
  const std::size_t late = sorted.size() * 3 / 4;
  // An empty time is not an error, unlike one that does not read.
  untimed[late].replace(untimed[late].find(',') + 1, 19, "");
  const TelemetryHistory u = read(untimed, report);
  // The row has 27,000 rows before it, and that many hours after the start of 1970 is still in
  // 1973, so it sorts ahead of all the dated rows.
  EXPECT_EQ(u.timestamps.front(), Instant{std::chrono::hours{static_cast<long long>(late)}});
  // The row's old instant keeps its three other tags, so the untimed value adds a row and removes
  // none.
  EXPECT_EQ(u.timestamps.size(), static_cast<std::size_t>(instants + 1));
}

// Monthly files, each also holding the first hour of the next month
// (written before that month's file took over); January alone has a
// vibration column.
double month_value(int month, int day) { return 80.0 + month + 0.01 * day; }

// Each month has 28 days, which exist in all twelve, so the expected row numbers follow from month
// and day alone. The value 999 marks the overlapping row: it is far from any month_value, so it
// would show if it survived. December has no such row, which leaves 11 overlaps.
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

TEST(FieldExportFiles, AFailingFileIsNamedWithItsRow) {
  std::string bad = month_file(2);
  bad.replace(bad.find("2025-02-03"), 10, "2025-02-3x");
  const std::string good = month_file(1);
  const ImportPlan plan = import_plan_from_json(*inspect_csv(month_file(2)).find("import"));
  try {
    read_history_import_files({{good, "jan.csv"}, {bad, "feb.csv"}}, plan, "year");
    ADD_FAILURE() << "read";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "feb.csv: import.time_format: the time '2025-02-3x 00:00:00' in column 'Time', data row 3, does not read "
              "as iso.");
  }
}

}  // namespace
}  // namespace rvlt
