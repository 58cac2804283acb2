// Reading telemetry CSV into a history and writing it back.
#include "core/io/telemetry_csv.h"
#include "core/io/telemetry_csv_for_tests.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/analysis/demo.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/io/numbers.h"
#include "core/io/timestamps.h"
#include "tests/common/temp_dir.h"

namespace rvlt {
namespace {

// NaN is not equal to itself, so expected values that are NaN need std::isnan instead of
// EXPECT_EQ. That is why several loops below branch on it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TelemetryHistory read(std::string_view text) { return read_history_csv(text, "memory"); }

// A header line and `rows` rows of "2026-01-01T{hh}:00:00,{value},..." whose
// cells come from `cells(row)`.
std::string hourly_csv(std::string_view header, std::size_t rows,
                       const std::string& cells = "1,2,3") {
  // The same cells text goes into each row, so a whole column holds one value and checking its
  // first entry is enough. Its number of cells should suit the header, unless a test wants it
  // otherwise.
  std::string text = std::string(header) + "\n";
  for (std::size_t i = 0; i < rows; ++i) {
    // The row number becomes a two-digit hour, so the rows are already in time order. Only 24 rows
    // fit into the day; row 24 would give the hour 24.
    const std::string hour = (i < 10 ? "0" : "") + std::to_string(i);
    text += "2026-01-01T" + hour + ":00:00," + cells + "\n";
  }
  return text;
}

// Names come back in the order in which the history stores them, so comparing the list checks the
// order of the channels and not just their presence.
std::vector<std::string> names_of(const TelemetryHistory& h) {
  std::vector<std::string> names;
  for (const auto& item : h.data) names.push_back(item.first);
  return names;
}

std::vector<std::string> instants_of(const TelemetryHistory& h) {
  std::vector<std::string> texts;
  for (Instant t : h.timestamps) texts.push_back(iso_text(t));
  return texts;
}

// Gives the message of an InputError, or "(no error)" when the text is read. Tests compare the
// full wording, so changing a message in the reader means changing it here.
std::string error_of(std::string_view text) {
  try {
    read(text);
  } catch (const InputError& e) {
    return e.what();
  }
  return "(no error)";
}

// ------------------------------------------------------------------ header

TEST(CanonicalHeader, MapsSpellingsOntoCanonicalNames) {
  // Cleaning trims the ends, lowers the case and turns runs of blanks, line breaks and slashes
  // into one underscore; only then is the alias looked up. "  Motor \t  Temp  " thus becomes
  // motor_temp and then motor_temp_c. The last literal is split after \xA0 because the C of
  // Current is a hex digit and would be swallowed by the escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Motor Amps", "motor_current_a"},
      {"PIP", "intake_pressure_psi"},
      {"  Motor \t  Temp  ", "motor_temp_c"},
      {"Gas Volume Fraction %", "gas_volume_fraction_pct"},
      {"Intake Pressure/PSI", "intake_pressure_psi"},
      {"GVF %", "gvf_pct"},                    // not an alias: kept as cleaned
      {"Timestamp (UTC)", "timestamp_(utc)"},  // not the time column
      {"", ""},
      {"DATE", "timestamp"},
      {"Date Time", "date_time"},
      {"motor_current_a", "motor_current_a"},
      {"Motor\r\nAmps", "motor_current_a"},    // a line break inside a quoted header
      {"Température Moteur", "température_moteur"},
      {"ÉCART", "écart"},
      {"Leakage\xC2\xA0" "Current", "current_leakage_ma"},  // no-break space
  };
  for (auto [raw, want] : cases) EXPECT_EQ(_canonical_header(raw), want) << raw;
}

TEST(CanonicalHeader, AliasesTakeOneStepAndCanonicalNamesStand) {
  // Goes through the whole alias table, so a new alias is covered as soon as it is added. The
  // second loop makes sure a canonical name is not itself renamed; otherwise a file written with
  // such names would come back with other channels.
  for (const auto& [alias, canonical] : ALIASES) EXPECT_EQ(_canonical_header(alias), canonical);
  for (std::string_view name : CANONICAL_COLUMNS) EXPECT_EQ(_canonical_header(name), name);
}

// ------------------------------------------------------------------ reading

TEST(ReadHistoryCsv, MapsHeadersAndOrdersChannelsByCodePoint) {
  // The cells 1, 2 and 3 fall under Amps, PIP and PDP. After renaming, the channels are sorted by
  // name, so PDP comes first as discharge_pressure_psi and still has to carry its own 3s.
  const TelemetryHistory h = read(hourly_csv("Date,Amps,PIP,PDP", 10));
  EXPECT_EQ(names_of(h), (std::vector<std::string>{"discharge_pressure_psi", "intake_pressure_psi",
                                                   "motor_current_a"}));
  for (const auto& [name, series] : h.data) EXPECT_EQ(series.size(), 10u) << name;
  EXPECT_EQ(*h.data.find("motor_current_a"), Series(10, 1.0));
  EXPECT_EQ(*h.data.find("discharge_pressure_psi"), Series(10, 3.0));
  EXPECT_EQ(h.timestamps.size(), 10u);
  EXPECT_EQ(h.source, "memory");
  // The time column feeds the timestamps and must not turn up a second time as a channel.
  EXPECT_FALSE(h.data.contains("timestamp"));
}

TEST(ReadHistoryCsv, FailsWithTheUsersMessages) {
  // The rows also fix which fault wins. A missing header comes first, then too few rows, then a
  // missing time column: the Amps file complains about rows with 7 of them and about the column
  // with 8. An empty first line is not skipped but counts as a missing header. In the last case
  // Date and Time both mean the timestamp and the later one wins, so 10:00 is what gets read.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "CSV has no header row."},
      {"\xEF\xBB\xBF", "CSV has no header row."},
      {"\n" + hourly_csv("timestamp,a,b,c", 10), "CSV has no header row."},
      {"\r\n" + hourly_csv("timestamp,a,b,c", 10), "CSV has no header row."},
      {hourly_csv("timestamp,a,b,c", 7), "At least 8 time-ordered telemetry rows are required."},
      {hourly_csv("Amps,a,b,c", 7), "At least 8 time-ordered telemetry rows are required."},
      {"timestamp\n", "At least 8 time-ordered telemetry rows are required."},
      {hourly_csv("Amps,a,b,c", 8), "CSV must include a timestamp/date/time column."},
      {hourly_csv("Timestamp (UTC),a,b,c", 8), "CSV must include a timestamp/date/time column."},
      {hourly_csv("Date,Time,b,c", 8, "10:00,2,3"), "Timestamp '10:00' is not recognized."},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(text), want) << text;
}

TEST(ReadHistoryCsv, CountsRowsBeforeReadingTimestamps) {
  // With seven unreadable times the row count is what fails. The eighth row lifts the count to the
  // minimum, and only then does the first bad time come to light.
  std::string text = "timestamp,a\n";
  for (int i = 0; i < 7; ++i) text += "not a time,1\n";
  EXPECT_EQ(error_of(text), "At least 8 time-ordered telemetry rows are required.");
  text += "2026-01-01,1\n";
  EXPECT_EQ(error_of(text), "Timestamp 'not a time' is not recognized.");
}

TEST(ReadHistoryCsv, TheFirstUnreadableTimestampInFileOrderFails) {
  std::string text = "timestamp,a\n";
  for (int i = 0; i < 6; ++i) text += "2026-01-0" + std::to_string(i + 1) + ",1\n";
  // The seventh row has month 13 and the eighth is plain garbage; the earlier one must be named.
  // Its blanks are trimmed in the message, which quotes '2026-13-01' without them.
  text += "  2026-13-01  ,1\nlater garbage,1\n2026-01-09,1\n";
  EXPECT_EQ(error_of(text), "Timestamp '2026-13-01' is not recognized.");
}

TEST(ReadHistoryCsv, RejectsBytesThatAreNotUtf8) {
  const std::string good = hourly_csv("timestamp,a,b,c", 8);
  // Five ways of not being UTF-8: a byte that cannot occur, a lead byte without its follower, a
  // surrogate, an overlong form, and a code point beyond U+10FFFF. A reader that looked only at
  // lead bytes would let some of them pass.
  for (std::string bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xED\xA0\x80"),
                          std::string("\xC0\xAF"), std::string("\xF4\x90\x80\x80")}) {
    std::string text = good;
    // The bytes go into the header line, so the check must cover the names too and not only the
    // cells that become numbers.
    text.insert(text.find("a,b"), bad);
    EXPECT_THROW(read(text), InputError);
  }
  // The byte order mark is accepted at the very start of the text. The next line shows that real
  // non-ASCII names are fine: vibração is kept and sorts after b.
  EXPECT_NO_THROW(read("\xEF\xBB\xBF" + good));
  EXPECT_EQ(names_of(read(hourly_csv("timestamp,Vibração,b,c", 8)))[0], "b");
}

TEST(ReadHistoryCsv, SkipsEmptyLinesButNotLinesOfCommasOrBlanks) {
  std::string text = "timestamp,a,b\n";
  // Each turn adds one row followed by two empty lines, one ended by a line feed and one by CR LF.
  // Counting those lines would give 21 rows, yet the reader must still find only seven.
  for (int i = 0; i < 7; ++i) text += "2026-01-01T0" + std::to_string(i + 1) + ":00:00,1,2\n\n\r\n";
  EXPECT_EQ(error_of(text), "At least 8 time-ordered telemetry rows are required.");

  // A line of commas is a row with empty cells and makes up the eighth. Having no time, it gets
  // its row index as hours from the start of 1970: index 7 gives 07:00. The skipped lines do not
  // count towards that index. Being the oldest instant, it sorts to the front, which is why entry
  // 0 is checked.
  const TelemetryHistory commas = read(text + ",,\n");
  ASSERT_EQ(commas.timestamps.size(), 8u);
  EXPECT_EQ(iso_text(commas.timestamps[0]), "1970-01-01T07:00:00+00:00");  // its own index
  EXPECT_TRUE(std::isnan((*commas.data.find("a"))[0]));

  // A line of blanks is one blank cell, so it too is a row without a time. Its missing cell for b
  // is filled with NaN.
  const TelemetryHistory blanks = read(text + "   \n");
  ASSERT_EQ(blanks.timestamps.size(), 8u);
  EXPECT_EQ(iso_text(blanks.timestamps[0]), "1970-01-01T07:00:00+00:00");
  EXPECT_TRUE(std::isnan((*blanks.data.find("b"))[0]));
}

TEST(ReadHistoryCsv, PadsShortRowsAndDropsCellsBeyondTheHeader) {
  std::string text = "a,b,timestamp\n";
  // The extra cells stand beyond the three headers and must neither form channels nor shift the
  // others.
  for (int i = 0; i < 7; ++i) text += "1,2,2026-01-02T00:00:00,extra,cells\n";
  text += "5\n";  // short: b and the timestamp are missing
  const TelemetryHistory h = read(text);
  // The short row was last in the file with index 7, so it is placed at 07:00 on the first day of
  // 1970 and moves to the front, ahead of the 2026 rows. Hence front holds its 5 and back still
  // holds a full row.
  EXPECT_EQ(iso_text(h.timestamps.front()), "1970-01-01T07:00:00+00:00");
  EXPECT_EQ(h.data.find("a")->front(), 5.0);
  EXPECT_TRUE(std::isnan(h.data.find("b")->front()));
  EXPECT_EQ(h.data.find("b")->back(), 2.0);
  EXPECT_EQ(names_of(h), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadHistoryCsv, RepeatedHeadersResolveAsTheFileMeansThem) {
  // Two rules act one after the other. Headers with identical text count as one, in the place of
  // the first but with the cell of the last. Then different texts with the same canonical name
  // overwrite each other in order. For motor_current_a,Amps,motor_current_a with 1,2,3 the first
  // rule gives motor_current_a 3 and Amps 2, and the second leaves 2.
  const std::tuple<std::string_view, std::string, std::string_view, double> cases[] = {
      {"timestamp,a,a", "1,2", "a", 2},
      {"timestamp,Amps,motor_current_a", "1,2", "motor_current_a", 2},
      // Amps first stands before motor_current_a, which then overwrites it.
      {"timestamp,Amps,motor_current_a,Amps", "1,2,3", "motor_current_a", 2},
      {"timestamp,motor_current_a,Amps", "1,2", "motor_current_a", 2},
      {"timestamp,motor_current_a,Amps,motor_current_a", "1,2,3", "motor_current_a", 2},
      {"timestamp, Amps,Amps", "1,2", "motor_current_a", 2},  // different texts, later wins
  };
  for (const auto& [header, cells, name, want] : cases) {
    const TelemetryHistory h = read(hourly_csv(header, 8, cells));
    // However many columns share the name, they must end up as one channel, not as several with
    // equal names.
    EXPECT_EQ(h.data.size(), 1u) << header;
    ASSERT_TRUE(h.data.contains(name)) << header;
    EXPECT_EQ(h.data.find(name)->front(), want) << header;
  }
}

TEST(ReadHistoryCsv, TrailingHeaderCommaAddsTheEmptyNamedChannel) {
  // The comma at the end of the header makes one more column whose name is empty. It is kept as a
  // channel like the others, and the empty name sorts before a.
  const TelemetryHistory h = read(hourly_csv("timestamp,a,", 8, "1,7"));
  EXPECT_EQ(names_of(h), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(*h.data.find(""), Series(8, 7.0));
}

TEST(ReadHistoryCsv, SortsRowsByInstantKeepingFileOrderForTies) {
  // The value of a row is its number in the file, so the sorted series shows directly where each
  // row went. The slashed dates are read day first, 05/01 being 5 January, but 01/13 has no month
  // 13 and is therefore read as 13 January.
  const std::string text =
      "timestamp,v\n"
      "2026-01-05T10:00:00+02:00,1\n"  // 08:00 UTC
      "2026-01-05T09:00:00Z,2\n"
      "2026-01-05 08:00,3\n"           // ties with the first row
      ",4\n"                           // the fourth row: 03:00 on 1970-01-01
      "2026-01-05,5\n"
      "05/01/2026 07:00,6\n"
      "2026-1-5 7:30:00,7\n"
      "01/13/2026 10:00,8\n";
  const TelemetryHistory h = read(text);
  EXPECT_EQ(instants_of(h), (std::vector<std::string>{
                                "1970-01-01T03:00:00+00:00", "2026-01-05T00:00:00+00:00",
                                "2026-01-05T07:00:00+00:00", "2026-01-05T07:30:00+00:00",
                                "2026-01-05T08:00:00+00:00", "2026-01-05T08:00:00+00:00",
                                "2026-01-05T09:00:00+00:00", "2026-01-13T10:00:00+00:00"}));
  // Rows 1 and 3 are the same instant, 08:00 UTC, and stay in file order. An unstable sort could
  // swap them.
  EXPECT_EQ(*h.data.find("v"), (Series{4, 5, 6, 7, 1, 3, 2, 8}));
}

TEST(ReadHistoryCsv, ReadsNumberCells) {
  // Text that is no number becomes NaN rather than an error. One underscore between digits is
  // allowed, two are not. 1e400 is too large for a double and becomes infinity. The quoted 12,5 is
  // a single cell and no number, while the bare 1,5 splits in two: the 1 is read and the 5 lies
  // beyond the header.
  const std::pair<std::string_view, double> cases[] = {
      {"1.5e3", 1500},   {"+2", 2},          {".5", 0.5},       {"5.", 5},
      {"1_000", 1000},   {"\"12,5\"", kNaN}, {"5 psi", kNaN},   {"0x10", kNaN},
      {"1__000", kNaN},  {"n/a", kNaN},      {"NaN", kNaN},     {"-nan", kNaN},
      {"inf", kInf},     {"-Infinity", -kInf}, {"  7.25  ", 7.25}, {"", kNaN},
      {"\"  -3 \"", -3}, {"1e400", kInf},   {"1,5", 1},
  };
  for (auto [cell, want] : cases) {
    const TelemetryHistory h = read(hourly_csv("timestamp,v", 8, std::string(cell)));
    const double got = h.data.find("v")->front();
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << cell << " gave " << got;
    } else {
      EXPECT_EQ(got, want) << cell;
    }
  }
}

// The reader takes a short cut for plain decimals; it must give the very
// double that the general number-cell reader gives, for every digit count.
TEST(ReadHistoryCsv, ReadsEveryCellAsTheNumberCellReaderDoes) {
  // The fixed seed makes a failure repeatable. Up to 19 digits are drawn, more than a double can
  // hold exactly, so the lengths at which a short cut has to give way to the general reader are
  // covered.
  std::mt19937_64 random(11);
  const std::string alphabet = "0123456789";
  std::vector<std::string> cells;
  for (int i = 0; i < 20000; ++i) {
    std::string cell = (random() % 3 == 0) ? "-" : "";
    const std::size_t digits = 1 + random() % 19;
    for (std::size_t k = 0; k < digits; ++k) cell += alphabet[random() % 10];
    // The position is counted back from the end by 0 up to the number of digits, so the point may
    // land behind the last digit or before the first one but not before the sign: -123 can become
    // -123. or -.123.
    if (random() % 4 != 0) cell.insert(cell.size() - random() % (digits + 1), ".");
    if (random() % 10 == 0) cell += "e" + std::to_string(static_cast<int>(random() % 40) - 20);
    // The plus is put before whatever is there, so a cell can also start with +-. The two readers
    // must agree on such a cell as well, whatever the general one makes of it.
    if (random() % 20 == 0) cell.insert(0, "+");
    cells.push_back(cell);
  }
  // Picked by hand for the edges: the sign of zero, a point with digits on one side only, signs
  // and points with no digit at all, and 9007199254740993, which is 2 to the 53rd plus 1 and falls
  // between two doubles.
  cells.insert(cells.end(), {"-0", "-0.0", "0.", ".0", "-.5", "999999999999999", "9007199254740993",
                             "0.1", "123456789012345.6", "-", ".", "-."});
  std::string text = "timestamp,v\n";
  for (const std::string& cell : cells) text += "," + cell + "\n";
  const TelemetryHistory h = read(text);  // every instant is its row index: file order kept
  const Series& v = *h.data.find("v");
  ASSERT_EQ(v.size(), cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const double want = parse_number_cell(cells[i]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(v[i])) << cells[i];
    } else {
      // Comparing the bits is stricter than comparing the values: it tells -0.0 from 0.0 and
      // catches an error in the last place.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), std::bit_cast<std::uint64_t>(want)) << cells[i];
    }
  }
}

TEST(ReadHistoryCsv, FollowsTheQuotingRules) {
  // The rows also mix CR LF, a lone CR and a lone LF as line ends, so that each is recognised next
  // to quotes.
  const std::string rows =
      "\"2026-01-01T00:00:00\",\"1\"\r\n"
      "2026-01-01T01:00:00,\"2\"\"\"\r\n"           // doubled quote: 2" is no number
      "2026-01-01T02:00:00,3\"\r"                    // a quote inside an unquoted cell
      "\"2026-01-01T03:00:00\",\"4\"5\n"             // text after the closing quote stays
      "\"2026-01-01\n04:00\",5\n"                    // a line break inside quotes
      "2026-01-01T05:00:00,\" 6 \"\n"
      "2026-01-01T06:00:00,\"\"\n"
      "2026-01-01T07:00:00,\"8";                     // open to the end of the text
  const TelemetryHistory h = read("\"time\",\"val,ue\"\n" + rows);
  EXPECT_EQ(names_of(h), (std::vector<std::string>{"val,ue"}));
  // The quoted time holds a line break between date and hour. It must not end the row, and the
  // time is still read, with the break standing for the usual separator.
  EXPECT_EQ(instants_of(h).at(4), "2026-01-01T04:00:00+00:00");
  const Series& v = *h.data.find("val,ue");
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], 1);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_TRUE(std::isnan(v[2]));
  // The closing quote does not end the cell: the 5 behind it is joined to the quoted 4, giving 45.
  EXPECT_EQ(v[3], 45);
  EXPECT_EQ(v[4], 5);
  EXPECT_EQ(v[5], 6);
  EXPECT_TRUE(std::isnan(v[6]));
  // The last quote is not closed. The cell then runs to the end of the text and its 8 still
  // counts, rather than the row being lost.
  EXPECT_EQ(v[7], 8);
}

TEST(ReadHistoryCsv, AcceptsEveryLineEnding) {
  const std::string lf = hourly_csv("timestamp,a,b,c", 9);
  std::string crlf, cr;
  // Both variants are made from the same text, so the line ending is the only difference and the
  // histories must be equal. The third text in the loop is the CR LF one cut by two characters,
  // which shows that the last row needs no line end.
  for (char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  const TelemetryHistory want = read(lf);
  for (const std::string& text : {crlf, cr, crlf.substr(0, crlf.size() - 2)}) {
    const TelemetryHistory got = read(text);
    EXPECT_EQ(got.timestamps, want.timestamps);
    EXPECT_EQ(got.data, want.data);
  }
}

// A long file is read in two parts on two cores when its first half holds no
// quote. A quote around the first cell (which reads as the same number) keeps
// the same file to one pass, the reference here.
std::string long_messy_csv(std::size_t rows, unsigned seed) {
  // Builds a file of mostly ordinary rows in which five of the forty kinds are odd ones, so empty
  // lines, missing times and wrong cell counts fall in both halves. LF and CR LF are mixed as
  // well. There are no quotes in it, since a quote in the first half would prevent the split.
  std::mt19937 random(seed);
  const auto pick = [&](unsigned n) { return random() % n; };
  std::string text = "a,timestamp,b,c\r\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const unsigned kind = pick(40);
    // The ranges keep the time valid without more padding: months 01 to 09, days 10 to 19, hours
    // 00 to 09 and minutes 10 to 59. Times repeat and are unsorted, so the order of ties is put to
    // the test too.
    const std::string time = "2026-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10)) + "T0" +
                             std::to_string(pick(10)) + ":" + std::to_string(10 + pick(50)) + ":00";
    const std::string a = std::to_string(pick(1000)) + "." + std::to_string(pick(100));
    if (kind == 0) text += "\n";                             // an empty line
    else if (kind == 1) text += a + "\n";                    // stops short of the time column
    else if (kind == 2) text += a + ",  ,7,8\r\n";           // no time
    else if (kind == 3) text += a + "," + time + ",x,\n";    // text and an empty cell
    else if (kind == 4) text += a + "," + time + ",1,2,3,4\n";  // cells beyond the header
    else text += a + "," + time + "," + std::to_string(pick(7)) + "e-3," + std::to_string(pick(99)) + "\r\n";
  }
  return text;
}

// Puts quotes around the first cell after the header line. The text must have a comma or line end
// after that cell, because the search for its end has no other stop.
std::string first_cell_quoted(std::string text) {
  const std::size_t row = text.find('\n') + 1;
  std::size_t end = row;
  while (text[end] != ',' && text[end] != '\n' && text[end] != '\r') ++end;
  // The closing quote goes in first. Inserting the opening one first would move the cell along by
  // one and leave end pointing at the wrong place.
  text.insert(end, "\"");
  text.insert(row, "\"");
  return text;
}

TEST(ReadHistoryCsv, ALongFileReadsAsOnePassReadsIt) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    const std::string text = long_messy_csv(60'000, seed);
    // The bound is 1,572,864 bytes. Without this check a shorter generated file would be read in
    // one pass both times, and the test would pass without comparing anything.
    ASSERT_GT(text.size(), std::size_t{3} << 19);  // beyond the size read in two parts
    // If the first row is an empty line there is no cell to put in quotes, and adding some would
    // change what the file says, so that seed is passed over.
    if (text[text.find('\n') + 1] == '\n' || text[text.find('\n') + 1] == '\r') continue;  // nothing to quote
    const TelemetryHistory want = read(first_cell_quoted(text));
    const TelemetryHistory got = read(text);
    EXPECT_EQ(got.timestamps, want.timestamps) << seed;
    ASSERT_EQ(names_of(got), names_of(want));
    for (std::size_t k = 0; k < got.data.size(); ++k) {
      const Series& g = got.data.items[k].second;
      const Series& w = want.data.items[k].second;
      ASSERT_EQ(g.size(), w.size());
      // The series hold NaN for missing cells, and comparing them whole would report a difference
      // even where both readings agree. The bits are therefore compared one by one.
      for (std::size_t i = 0; i < g.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(g[i]), std::bit_cast<std::uint64_t>(w[i])) << seed << " row " << i;
    }
  }
}

// Short files split as a long one would be (at the first line feed past the
// middle, when the first half holds no quote) read as one pass reads them.
TEST(ReadHistoryCsv, RowsReadInTwoPartsAreTheRowsOfOnePass) {
  // Four rows for four different days. Used twice in one file they give eight rows with tied
  // instants, often on either side of the split, so joining the parts in the wrong order shows in
  // the values.
  const std::string rows = "2026-01-01,1\n2026-01-02,2\n2026-01-03,3\n2026-01-04,4\n";
  const std::string cases[] = {
      "timestamp,a\n" + rows + rows + "2026-01-09,9\n",
      "timestamp,a\r\n2026-01-01,1\r\n2026-01-02,2\r\n2026-01-03,3\r\n2026-01-04,4\r\n2026-01-05,5\r\n"
      "2026-01-06,6\r\n2026-01-07,7\r\n2026-01-08,8\r\n",
      "timestamp,a\r" + std::string(40, 'x') + "\r2026-01-01,1\r2026-01-02,2\r2026-01-03,3\r\n" + rows + rows,
      "timestamp,a\n" + rows + "\n\n\n\n\n\n" + rows + ",7\n  ,8\n5\n",  // untimed rows late
      "timestamp,a\n,1\n" + rows + rows + ",7\n",                            // and in both parts
      "a,timestamp\n5\n" + rows + "9,2026-02-01\n" + rows + "6\n7\n",      // rows short of the time
      "timestamp,a\n" + rows + rows + "2026-01-09,\"9\"\n\"2026-01-10\",\"1\n0\"\n",  // quotes late only
      "timestamp,a\n\"2026-01-01\",1\n" + rows + rows,                     // a quote early: one pass
      [] {  // the middle inside a quoted cell: one pass
        // Fifteen lines inside one quoted cell make up most of the file, so its middle falls
        // within the cell. A split there would take a line of the note for a row; the opening
        // quote in the first half is what prevents it.
        std::string cell = "\"";
        for (int i = 0; i < 15; ++i) cell += "a line, of a note\n";
        return "timestamp,a,note\n2026-01-01,1," + cell + "\"\n2026-01-02,2,\n2026-01-03,3,\n2026-01-04,4,\n" +
               "2026-01-05,5,\n2026-01-06,6,\n2026-01-07,7,\n2026-01-08,8,\n";
      }(),
      "timestamp,a\n" + rows + rows + "garbage,9\n",                         // a bad time late
      "timestamp,a\ngarbage,1\n" + rows + rows + "worse,9\n",               // and in both parts
      "timestamp,a\n" + rows + "2026-01-05,5\n",                             // too few rows
      "\xEF\xBB\xBFtimestamp,a\n" + rows + rows,
  };
  for (const std::string& text : cases) {
    std::string one_pass_failure;
    std::string split_failure;
    // Both histories start out empty and stay so when the reading throws. The comparisons after
    // the two attempts therefore also hold for the failing cases, where only the messages carry
    // information.
    TelemetryHistory one_pass;
    TelemetryHistory split;
    try {
      // The last argument is the size from which a text may be split: SIZE_MAX rules the split
      // out, and 0 below allows it for these short texts. Inside rvlt the name testing means
      // rvlt::testing, not the namespace of GoogleTest.
      one_pass = testing::read_history_csv(text, "memory", SIZE_MAX);
    } catch (const InputError& e) {
      one_pass_failure = e.what();
    }
    try {
      split = testing::read_history_csv(text, "memory", 0);
    } catch (const InputError& e) {
      split_failure = e.what();
    }
    // The messages must agree as well. With a bad time in both parts the one from the first part
    // has to be reported, and the count of rows must be that of both parts together.
    EXPECT_EQ(split_failure, one_pass_failure) << text;
    EXPECT_EQ(split.timestamps, one_pass.timestamps) << text;
    EXPECT_EQ(names_of(split), names_of(one_pass)) << text;
    // The name check above does not stop the test when it fails, so the loop is bounded by both
    // sizes and cannot run past the shorter list.
    for (std::size_t k = 0; k < split.data.size() && k < one_pass.data.size(); ++k) {
      const Series& g = split.data.items[k].second;
      const Series& w = one_pass.data.items[k].second;
      ASSERT_EQ(g.size(), w.size()) << text;
      for (std::size_t i = 0; i < g.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(g[i]), std::bit_cast<std::uint64_t>(w[i])) << text;
    }
  }
}

TEST(ReadHistoryCsv, ALongFileFailsOnItsFirstBadTimestamp) {
  const std::string text = long_messy_csv(40'000, 4);
  // A quarter and three quarters of the way through put one bad row well inside each half, clear
  // of the place near the middle where a split would fall.
  const std::size_t first_half = text.size() / 4;
  const std::size_t second_half = text.size() * 3 / 4;
  // The text is taken by value, so the shared one is not altered. The bad row is inserted right
  // after the next line feed and therefore forms a row of its own, with the time in the second
  // column as in the header.
  const auto with_bad_time = [&](std::string t, std::size_t at, const std::string& bad) {
    const std::size_t row = t.find('\n', at) + 1;
    return t.insert(row, "1," + bad + ",1,1\n");
  };
  const std::string late = with_bad_time(text, second_half, "late garbage");
  EXPECT_EQ(error_of(late), "Timestamp 'late garbage' is not recognized.");
  // Now both halves hold a bad time. The earlier one must be reported, whichever half comes upon
  // its own first.
  EXPECT_EQ(error_of(with_bad_time(late, first_half, "early garbage")),
            "Timestamp 'early garbage' is not recognized.");
}

TEST(LoadHistoryCsv, ReadsAFileAndNamesItAsTheSource) {
  const rvlt::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  const std::string path = (dir / "t.csv").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is loaded. Binary mode keeps the line ends as they are on Windows.
  std::ofstream(path, std::ios::binary) << hourly_csv("Date,Amps,PIP,PDP", 10);
  const TelemetryHistory h = load_history_csv(path);
  EXPECT_EQ(h.source, path);
  EXPECT_EQ(h.timestamps.size(), 10u);

  const std::string missing = (dir / "missing.csv").string();
  // A missing file has its own error type, whose text is the bare path. ADD_FAILURE is reached
  // only if nothing was thrown, which would otherwise go unnoticed.
  try {
    load_history_csv(missing);
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), missing);
  }

  const std::string folder = (dir / "folder.csv").string();
  // A folder does exist, so it must not be reported as missing. It gets the message for a file
  // that cannot be read.
  std::filesystem::create_directory(folder);
  try {
    load_history_csv(folder);
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "The file '" + folder + "' cannot be read.");
  }
}

// ------------------------------------------------------------------ writing

TEST(HistoryCsvText, WritesTheSampleForm) {
  TelemetryHistory h;
  const Instant start{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  h.timestamps = {start, start + std::chrono::microseconds{500}};
  // The channels are set in another order than they are written in: the text sorts them by code
  // point, capital B before a before b. The values have to move with their names, so 82.0 ends up
  // in the last column.
  h.data.set("b", {82.0, kNaN});
  h.data.set("a,\"x\"", {1e-05, kInf});
  h.data.set("B", {0.86, -kInf});
  // The expected text fixes the form: lines end in CR LF, a name with a comma or quote is quoted
  // with its quotes doubled, whole numbers keep .0, and a fraction of a second is written only
  // when there is one.
  EXPECT_EQ(history_csv_text(h),
            "timestamp,B,\"a,\"\"x\"\"\",b\r\n"
            "2026-01-01T00:00:00+00:00,0.86,1e-05,82.0\r\n"
            "2026-01-01T00:00:00.000500+00:00,-inf,inf,nan\r\n");
}

TEST(HistoryCsvText, RejectsSeriesOfAnotherLength) {
  TelemetryHistory h;
  // One timestamp stands against two values. Writing either count would lose a value or invent a
  // time, so the writer refuses.
  h.timestamps = {Instant{}};
  h.data.set("a", {1.0, 2.0});
  EXPECT_THROW(history_csv_text(h), InputError);
}

TEST(HistoryCsvText, SampleHeaderListsTheDemoChannelsByName) {
  const std::string text = history_csv_text(generate_demo_history(240));
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "timestamp,current_leakage_ma,discharge_pressure_psi,frequency_hz,"
            "gas_volume_fraction_pct,intake_pressure_psi,intake_temp_c,liquid_rate_bpd,"
            "motor_current_a,motor_temp_c,motor_voltage_v,sand_ppm,vibration_g");
  // The header and 240 rows make 241 lines, the last one ended as well. The equal count of
  // carriage returns shows that no line has lost half of its ending.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 241);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 241);
}

TEST(SaveHistoryCsv, RoundTripsBitForBit) {
  // The demo history gets values that are easily lost in text: NaN, negative infinity and a
  // negative zero.
  TelemetryHistory demo = generate_demo_history(240);
  (*demo.data.find("sand_ppm"))[5] = kNaN;
  (*demo.data.find("sand_ppm"))[6] = -kInf;
  (*demo.data.find("vibration_g"))[7] = -0.0;
  // A single microsecond is enough to show that the fraction of a second survives, and too little
  // to change the order of the rows.
  demo.timestamps[3] += std::chrono::microseconds{1};

  const rvlt::testing::TempDir temp;
  const std::filesystem::path dir = temp.path() / "save";
  // Neither save nor the folders below it exist yet, so saving has to create the whole chain of
  // folders as well as the file.
  const std::string path = (dir / "nested" / "deeper" / "sample.csv").string();
  EXPECT_EQ(save_history_csv(demo, path), path);
  EXPECT_EQ(save_history_csv(demo, path), path);  // replaces the file it wrote
  const TelemetryHistory back = load_history_csv(path);

  EXPECT_EQ(back.source, path);
  // Instants are compared exactly, including the added microsecond.
  EXPECT_EQ(back.timestamps, demo.timestamps);
  ASSERT_EQ(back.data.size(), demo.data.size());
  for (const auto& [name, series] : demo.data) {
    const Series* read_back = back.data.find(name);
    ASSERT_NE(read_back, nullptr) << name;
    ASSERT_EQ(read_back->size(), series.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (std::isnan(series[i])) {
        EXPECT_TRUE(std::isnan((*read_back)[i])) << name << " row " << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*read_back)[i]),
                  std::bit_cast<std::uint64_t>(series[i]))
            << name << " row " << i;
      }
    }
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();  // Windows removes no folder with a file still open in it
  // The file must hold the text of history_csv_text byte for byte. It was opened in binary mode so
  // that line ends are not converted while reading.
  EXPECT_EQ(bytes, history_csv_text(demo));
}

// A history told as read only where the text's way would give exactly it:
// else it is left whole for that way.
TEST(HistoryAsRead, IsWhatItsTextReadsBackOrNothing) {
  // Builds a history with one row per minute in ascending order and values such as 0.1 times the
  // row plus a third, which need many digits in text.
  const auto history_of = [](std::vector<std::string> names, std::size_t rows) {
    TelemetryHistory h;
    for (std::size_t i = 0; i < rows; ++i) h.timestamps.push_back(Instant(std::chrono::minutes(29'000'000 + i)));
    for (std::size_t k = 0; k < names.size(); ++k) {
      Series values;
      for (std::size_t i = 0; i < rows; ++i) values.push_back(0.1 * static_cast<double>(i) + static_cast<double>(k) / 3.0);
      // Channels are appended to items directly, which keeps the given order and allows one name
      // to occur twice; the cases below need both.
      h.data.items.emplace_back(names[k], std::move(values));
    }
    return h;
  };
  // Channels out of code-point order, and values that must survive the text.
  TelemetryHistory told = history_of({"vibration_g", "casing_psi", "motor_current_a"}, 12);
  // The second channel, casing_psi, takes the values hardest to keep through text: NaN, both
  // infinities, a negative zero, subnormal numbers, and one that needs 17 digits.
  Series& odd = told.data.items[1].second;
  odd[0] = std::numeric_limits<double>::quiet_NaN();
  odd[1] = std::numeric_limits<double>::infinity();
  odd[2] = -std::numeric_limits<double>::infinity();
  odd[3] = -0.0;
  odd[4] = std::numeric_limits<double>::denorm_min();
  odd[5] = 1e300;
  odd[6] = 5e-324 * 3;
  odd[7] = 0.30000000000000004;
  // The long way through the text is the reference. history_as_read must arrive at the same
  // history, including the order of the channels and the source name, without writing or parsing.
  const TelemetryHistory expected = read_history_csv(history_csv_text(told), "upload.csv");
  TelemetryHistory given = told;
  const std::optional<TelemetryHistory> as_read = history_as_read(given, "upload.csv");
  ASSERT_TRUE(as_read.has_value());
  EXPECT_EQ(history_csv_text(*as_read), history_csv_text(expected));
  EXPECT_EQ(as_read->timestamps, expected.timestamps);
  EXPECT_EQ(as_read->source, expected.source);
  ASSERT_EQ(as_read->data.size(), expected.data.size());
  for (std::size_t k = 0; k < expected.data.size(); ++k) {
    EXPECT_EQ(as_read->data.items[k].first, expected.data.items[k].first);
    const Series& a = as_read->data.items[k].second;
    const Series& b = expected.data.items[k].second;
    // Two NaN values count as equal whatever their bits, since the text says only nan and cannot
    // carry the rest. Other values must match bit for bit.
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_TRUE(std::bit_cast<std::uint64_t>(a[i]) == std::bit_cast<std::uint64_t>(b[i]) ||
                  (std::isnan(a[i]) && std::isnan(b[i])))
          << expected.data.items[k].first << " row " << i;
  }

  struct Case {
    const char* what;
    TelemetryHistory history;
  };
  // Each case breaks one condition under which the short way equals the long one: names that would
  // be renamed, merged, quoted or taken for the time, too few or unsorted rows, a year the text
  // cannot hold, or uneven lengths. Since the answer is then nothing, a new rule in the reader or
  // writer may need a new case here.
  std::vector<Case> cases;
  cases.push_back({"a name the reader renames", history_of({"motor_current_a", "Motor Amps"}, 12)});
  cases.push_back({"an alias", history_of({"amps"}, 12)});
  cases.push_back({"a channel the reader takes for the time", history_of({"time"}, 12)});
  cases.push_back({"a name the text quotes", history_of({"a,b"}, 12)});
  cases.push_back({"a name outside ASCII", history_of({"temp\xc3\xa9rature"}, 12)});
  cases.push_back({"too few rows", history_of({"motor_current_a"}, calibration::MIN_HISTORY_ROWS - 1)});
  cases.push_back({"rows out of time order", history_of({"motor_current_a"}, 12)});
  // Swapping two neighbouring times is enough: the reader would sort the rows, so the history
  // would not come back as it stands.
  std::swap(cases.back().history.timestamps[2], cases.back().history.timestamps[3]);
  cases.push_back({"a year the text cannot hold", history_of({"motor_current_a"}, 12)});
  cases.back().history.timestamps[0] = Instant(std::chrono::sys_days(std::chrono::year(500) / 1 / 1));
  cases.push_back({"a channel of another length", history_of({"motor_current_a"}, 12)});
  cases.back().history.data.items[0].second.pop_back();
  cases.push_back({"one name twice", history_of({"motor_current_a", "motor_current_a"}, 12)});
  for (Case& c : cases) {
    // Name and row count are noted before the call, because a refused history is still needed for
    // the way through the text and must not have been partly moved out.
    const std::string before = c.history.data.items.front().first;
    const std::size_t rows = c.history.timestamps.size();
    EXPECT_FALSE(history_as_read(c.history, "upload.csv").has_value()) << c.what;
    EXPECT_EQ(c.history.data.items.front().first, before) << c.what << ": left whole";
    EXPECT_EQ(c.history.timestamps.size(), rows) << c.what << ": left whole";
  }
}

}  // namespace
}  // namespace rvlt
