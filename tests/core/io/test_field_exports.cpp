// Field exports in the shapes engineers get out of their systems: Windows
// encodings, split date and time, tag-per-row exports, several files per
// well and unit rows that do not fit the values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/io/json.h"
#include "core/io/telemetry_import.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {
namespace {

// Passes when got lies within one part in 1e9 of want. The slack covers the trip through
// six-decimal text, which can move the last bits of a sum such as 82.1 + 0.25. A want of 0 would
// demand an exact match.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_LE(std::abs(got - want), 1e-9 * std::abs(want)) << what << ": " << got << " vs " << want;
}

// Finds the inspected column by its header text as UTF-8. A missing column gives a JSON null
// instead of a failure, so callers can assert presence with is_object() or absence with is_null().
const Json& column_of(const Json& inspection, std::string_view source) {
  for (const Json& c : inspection.find("columns")->array)
    if (c.find("source")->text == source) return c;
  // Static, because the function returns a reference that has to outlive the call.
  static const Json none = Json::null();
  return none;
}

// The marker keeps a value of the wrong kind from passing as an empty text and shows up in the
// failure message.
std::string text_of(const Json& value) { return value.is_string() ? value.text : "(not a text)"; }

// What Excel on Windows writes: the same table as UTF-16 with a mark, or in
// its code page. Only ASCII and the degree sign occur in the fixtures.
std::string utf16le(std::string_view utf8) {
  // The explicit length states that the mark is exactly these two bytes, low byte first.
  std::string out("\xFF\xFE", 2);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned cp = static_cast<unsigned char>(utf8[i]);
    // decode_utf8 puts the code point in cp and returns the bytes it used; one is taken off
    // because the loop's own ++i adds it back. For the degree sign, C2 B0 gives cp 0xB0 and i
    // moves on by two in all.
    if (cp >= 0x80) i += decode_utf8(utf8, i, cp) - 1;
    // Low byte, then high byte, so the degree sign becomes B0 00. There are no surrogate pairs
    // here, so this holds only for code points up to U+FFFF.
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
    // Keeps the low eight bits, which is right for ASCII and for U+00A0 to U+00FF, where
    // windows-1252 and Unicode agree. A euro sign in a fixture would need a mapping: U+20AC would
    // come out as 0xAC instead of 0x80.
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

// Supplies both the fixture text and the expected readings, so the two cannot drift apart. Columns
// run from 0 to 2; row 3, column 1 gives 95.5 + 0.75 = 96.25.
double wide_value(int row, int column) {
  const double base[] = {82.1, 95.5, 1200.0};
  return base[column] + 0.25 * row;
}

// A wide export with the degree sign in a header, `sep` between fields.
std::string degree_export(char sep, int rows) {
  // The literal is split before the C because C is a hex digit and would otherwise be taken into
  // the \xB0 escape.
  std::string text = std::string("Time") + sep + "Motor Current (A)" + sep + "Motor Temperature (\xC2\xB0" "C)" + sep +
                     "Intake Pressure (psi)\r\n";
  for (int r = 0; r < rows; ++r) {
    // The row number is the hour, so rows must stay at or below 24 for the times to be valid.
    text += "2026-03-01 " + std::string(r < 10 ? "0" : "") + std::to_string(r) + ":00:00";
    for (int c = 0; c < 3; ++c) text += sep + std::to_string(wide_value(r, c));
    text += "\r\n";
  }
  return text;
}

// Each encoding goes through the whole chain: inspect the bytes, turn the suggested import into a
// plan, read the same bytes with that plan. The readings must match the generator whatever the
// encoding or delimiter.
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
    // The import names an encoding only when it is not UTF-8, so a missing member counts as
    // "utf-8".
    EXPECT_EQ(encoding == nullptr ? "utf-8" : encoding->text, c.encoding);

    const TelemetryHistory h = read_history_import(c.bytes, import_plan_from_json(import), "w");
    // An assertion, since the loop below indexes twelve rows.
    ASSERT_EQ(h.timestamps.size(), 12u) << c.encoding;
    for (int r = 0; r < 12; ++r) {
      expect_close(h.data.find("motor_current_a")->at(r), wide_value(r, 0), "current");
      expect_close(h.data.find("motor_temp_c")->at(r), wide_value(r, 1), "temperature");
      expect_close(h.data.find("intake_pressure_psi")->at(r), wide_value(r, 2), "pressure");
    }
  }
}

// With the encoding member removed, the reader must not detect windows-1252 by itself. Position 42
// counts bytes from zero: "Time," is 5, "Motor Current (A)," 18 and "Motor Temperature (" 19, so
// the degree byte comes next.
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
    // Hours run 18 to 23 and then 00 to 05, so row 8 is 02:30:00 on March 1. The single "0" in
    // front limits the fixture to 16 rows.
    const std::string clock = (r < 6 ? std::to_string(18 + r) : "0" + std::to_string(r - 6)) + ":30:00";
    text += time_first ? clock + "," + date : date + "," + clock;
    text += "," + std::to_string(wide_value(r, 0)) + "," + std::to_string(wide_value(r, 2)) + "\n";
  }
  return text;
}

// Whichever column comes first in the file, the import must list the date before the time,
// matching the order in time_format.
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
    // Row 0 and row 11 lie on either side of midnight, so both the date and the clock must have
    // been used. Times without an offset come out as UTC.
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
  // Replaces the 16 characters of row 8's date and clock up to the minutes; the ":00" stays, which
  // is why the message quotes 2:3x:00. Zero-based row 8 is data row 9.
  text.replace(text.find("03/01/2026,02:30"), 16, "03/01/2026,2:3x");
  try {
    // The plan comes from an intact export, so the broken clock meets an already settled
    // time_format and fails while reading.
    read_history_import(text, import_plan_from_json(*inspect_csv(split_time_export(false, 12)).find("import")), "w");
    ADD_FAILURE() << "read";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "import.time_format: the time '03/01/2026 2:3x:00' in columns 'Date' and 'Time', data row 9, does not "
              "read as %m/%d/%Y %H:%M[:%S].");
  }
  // One name, the same name twice and a name that is not a text are all refused while the plan is
  // built, before there is any CSV to read.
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

}  // namespace
}  // namespace rvlt
