// core/telemetry_import.cpp
//
// The reader by import plan scans the text once, as the canonical reader
// does: cells are views into the text and go straight into the series of
// their column, so the plan costs a per-column factor and, for a decimal
// comma, a copy of the short cell. Inspection reads only the start of the
// text, so a file of hundreds of megabytes is judged on its first rows.

#include "core/io/telemetry_import.h"

#include <date/date.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#if defined(__linux__)
#endif

#include "core/io/csv_scanner.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/runtime/huge_pages.h"
#include "core/io/numbers.h"
#include "core/analysis/primitives.h"
#include "core/io/telemetry_csv.h"
#include "core/io/timestamps.h"
#include "core/io/units.h"

namespace rvlt {

// Turns a foreign CSV export into a TelemetryHistory under an ImportPlan, and proposes such a plan
// from the first rows. inspect_csv settles delimiter, decimal mark, header rows, devices, time
// format and channels in that order, because the later guesses rest on the earlier ones.
// import_plan_from_json checks a plan handed back as JSON, and read_history_import applies it to
// the whole text. Inspection and reader share Scanner, Layout, cell_number and read_time, so both
// see the same names and values. coverage_warnings and coverage_json then judge a finished
// history, whose values are already in the channels' own units.
const std::vector<std::string_view> TIME_FORMATS = {
    "iso",
    "epoch_s",
    "epoch_ms",
    "excel_days",
    "%Y/%m/%d %H:%M[:%S]",
    "%d.%m.%Y %H:%M[:%S]",
    "%m/%d/%Y %I:%M[:%S] %p",
    "%m/%d/%Y %H:%M[:%S]",
    "%d/%m/%Y %H:%M[:%S]",
};


// Drops the first entry of CANONICAL_COLUMNS by position, so the time column has to stay first in
// that list; is_channel excludes it by name instead.
std::vector<std::string_view> import_channels() {
  return {CANONICAL_COLUMNS.begin() + 1, CANONICAL_COLUMNS.end()};
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The name "timestamp" is refused although it is in CANONICAL_COLUMNS, so a plan cannot map a
// value column onto the time.
bool is_channel(std::string_view name) {
  return name != "timestamp" &&
         std::find(CANONICAL_COLUMNS.begin(), CANONICAL_COLUMNS.end(), name) != CANONICAL_COLUMNS.end();
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// ------------------------------------------------------------------ UTF-8

std::string_view checked_text(std::string_view text) {
  // The check covers the whole text before any cell is cut from it, so the later steps work on
  // bytes that have already passed.
  check_utf8_text(text);
  // A byte order mark left in place would become part of the first header cell, and a first column
  // called "timestamp" would no longer match its name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// -------------------------------------------------------------- scanning

// The shared scanner with the delimiter of the export, handing on each field
// decoded: the import reads every cell it keeps as text.
class Scanner {
 public:
  Scanner(std::string_view text, char delimiter) : scanner_(text, delimiter) {}

  template <class OnField>
  [[gnu::always_inline]] std::optional<std::size_t> next_record(OnField&& on_field) {
    // One scratch buffer serves all fields, so a callback must copy or parse its view before it
    // returns. read_record copies the field; the reader's on_cell parses it on the spot.
    return scanner_.next_record(
        [&](std::size_t column, const CsvField& field) __attribute__((always_inline)) {
          on_field(column, decode_field(field, scratch_));
        });
  }

  std::size_t position() const { return scanner_.position(); }

 private:
  CsvScanner<> scanner_;
  std::string scratch_;
};


[[gnu::always_inline]] inline double plain_value(std::string_view cell) {
  double value;
  // The short decimal reader is tried first and parse_number_cell takes what it refuses. The
  // variable has no initial value and is used only when read_plain_decimal reports success.
  return read_plain_decimal(cell, '.', value) ? value : parse_number_cell(cell);
}

// A trimmed cell as a number under the file's decimal mark. With a decimal
// comma, points are thousands separators ("1.234,5").
[[gnu::always_inline]] inline double cell_number(std::string_view cell, char decimal, std::string& buffer) {
  if (decimal != ',') return plain_value(cell);
  double value;
  // A cell without thousands points is read in place; only a refused one pays for the copy below.
  // "1.234,5" loses its point, its comma becomes a point, and "1234.5" goes to plain_value.
  if (read_plain_decimal(cell, ',', value)) return value;
  // The caller owns the buffer and passes the same one for cell after cell, so its storage is
  // reused; it must be emptied first or the digits of an earlier cell would lead this one.
  buffer.clear();
  for (char c : cell) {
    if (c == '.') continue;
    buffer.push_back(c == ',' ? '.' : c);
  }
  return plain_value(buffer);
}


// --------------------------------------------------------------- times

struct PatternFields {
  // The year starts at -1 so that a pattern that reads no year is turned away by pattern_instant.
  // The other defaults are valid, which is why "12:30" without seconds gives second 0.
  int year = -1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long micros = 0;
  // Stays -1 when the pattern has no %p; pattern_instant then takes the hour as a 24-hour value.
  int meridiem = -1;  // 0 AM, 1 PM
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes as many digits as it can up to max: with min 1 and max 2, "123" gives 12 and leaves "3".
// On failure neither the text nor the output changes. The callers ask for at most four digits, so
// the int cannot overflow.
bool take_digits(std::string_view& t, int min, int max, int& out) {
  int n = 0;
  int value = 0;
  while (n < max && n < static_cast<int>(t.size()) && is_digit(t[static_cast<std::size_t>(n)])) {
    value = value * 10 + (t[static_cast<std::size_t>(n)] - '0');
    ++n;
  }
  if (n < min) return false;
  t.remove_prefix(static_cast<std::size_t>(n));
  out = value;
  return true;
}

// The pattern against the start of `t`, consuming what it reads; a part in
// brackets ("[:%S]") is read when it fits and skipped otherwise.
bool match_prefix(std::string_view& t, std::string_view pattern, PatternFields& f) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[') {
      // The first closing bracket ends the optional part, so optional parts cannot be nested.
      const std::size_t close = pattern.find(']', i);
      if (close == std::string_view::npos) return false;
      // The optional part runs on copies of the text and the fields, so one that fails halfway
      // leaves no trace. For "1:30 PM" under "%I:%M[:%S] %p" the bracket wants a colon, finds a
      // space, and matching goes on from that space.
      std::string_view attempt = t;
      PatternFields tried = f;
      if (match_prefix(attempt, pattern.substr(i + 1, close - i - 1), tried)) {
        t = attempt;
        f = tried;
      }
      i = close;
      continue;
    }
    if (c == '%' && i + 1 < pattern.size()) {
      const char d = pattern[++i];
      bool ok = true;
      switch (d) {
        // The year needs exactly four digits. This keeps "03/04/2024" from matching the pattern
        // that starts with the year, and it turns away two-digit years.
        case 'Y': ok = take_digits(t, 4, 4, f.year); break;
        case 'm': ok = take_digits(t, 1, 2, f.month); break;
        case 'd': ok = take_digits(t, 1, 2, f.day); break;
        // Both letters fill the same field without a range check; pattern_instant checks the hour
        // once it knows whether an AM or PM mark was read.
        case 'H':
        case 'I': ok = take_digits(t, 1, 2, f.hour); break;
        case 'M': ok = take_digits(t, 1, 2, f.minute); break;
        case 'S':
          ok = take_digits(t, 1, 2, f.second);
          // A fraction is read only when a digit follows the point. A bare point stays in the text
          // and makes the whole match fail, since pattern_instant wants nothing left over.
          if (ok && t.size() > 1 && t[0] == '.' && is_digit(t[1])) {
            t.remove_prefix(1);
            // The first digit counts 100000 microseconds and each further one a tenth of that, so
            // ".25" gives 200000 + 50000 = 250000. After six digits the scale is 0, and further
            // digits are consumed but add nothing.
            long scale = 100000;
            while (!t.empty() && is_digit(t[0])) {
              f.micros += (t[0] - '0') * scale;
              scale /= 10;
              t.remove_prefix(1);
            }
          }
          break;
        case 'p': {
          if (t.size() < 2) return false;
          // Setting bit 0x20 turns an ASCII capital into its small letter, so "PM", "Pm" and "pm"
          // read alike.
          const char a = static_cast<char>(t[0] | 0x20), m = static_cast<char>(t[1] | 0x20);
          if (m != 'm' || (a != 'a' && a != 'p')) return false;
          f.meridiem = a == 'p' ? 1 : 0;
          t.remove_prefix(2);
          break;
        }
        default: return false;
      }
      if (!ok) return false;
    } else if (c == ' ') {
      // One space in the pattern takes a run of one or more spaces in the text. The length is
      // counted in bytes, as a space character may be longer than one byte.
      const std::size_t len = space_length_at(t);
      if (len == 0) return false;
      t.remove_prefix(len);
      while (const std::size_t more = space_length_at(t)) t.remove_prefix(more);
    } else {
      if (t.empty() || t[0] != c) return false;
      t.remove_prefix(1);
    }
  }
  return true;
}

std::optional<Instant> pattern_instant(std::string_view text, std::string_view format) {
  PatternFields f;
  // The cell must be used up entirely. Text after the time, such as a zone name, makes the format
  // fail instead of being dropped unnoticed.
  if (!match_prefix(text, format, f) || !text.empty()) return std::nullopt;
  if (f.meridiem >= 0) {
    // The range is checked before the conversion, because afterwards a wrong hour would look
    // right: 13 PM would become 13 % 12 + 12 = 13.
    if (f.hour < 1 || f.hour > 12) return std::nullopt;
    // Taking the hour modulo 12 first handles the two odd cases: 12 AM becomes 0 and 12 PM becomes
    // 0 + 12 = 12, while 1 PM becomes 13.
    f.hour = f.hour % 12 + 12 * f.meridiem;
  }
  // Also catches the year of -1 from a pattern without a year. Hour 24 and second 60 are refused,
  // not carried into the next day or minute.
  if (f.year < 1 || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{f.year}, date::month{static_cast<unsigned>(f.month)},
                                 date::day{static_cast<unsigned>(f.day)}};
  // Refuses month 13 or 30 February. guess_time_format depends on this to tell the day from the
  // month: "25/03/2024" read month first has month 25 and fails here.
  if (!ymd.ok()) return std::nullopt;
  using namespace std::chrono;
  return Instant{date::sys_days{ymd}} + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
         microseconds{f.micros};
}

std::optional<Instant> number_instant(double value, double micros_per_unit, double origin_units) {
  // NaN has to go here: both comparisons of the range check below are false for it, so it would
  // otherwise reach the cast.
  if (!std::isfinite(value)) return std::nullopt;
  // The origin is given in the unit of the value. Serial day 45000.5 gives (45000.5 - 25569) =
  // 19431.5 days, which is noon on 15 March 2023. Rounding matters because the cast to an integer
  // would cut a value just under a whole microsecond down to the one before.
  const double micros = std::round((value - origin_units) * micros_per_unit);
  // Years 1 to 9999, as the canonical reader allows.
  if (micros < -62135596800e6 || micros > 253402300799e6) return std::nullopt;
  // The cast comes after the range check because converting a double that does not fit the integer
  // type is undefined.
  return Instant{std::chrono::microseconds{static_cast<long long>(micros)}};
}

// One time cell (trimmed, not empty) by a format of TIME_FORMATS.
std::optional<Instant> read_time(std::string_view text, std::string_view format, char decimal,
                                 std::string& buffer) {
  if (format == "iso") {
    try {
      // The parser reports failure by throwing, while the callers here try one format after
      // another and need an empty result. Row 0 would appear only in the message, which is
      // dropped.
      return _parse_timestamp(text, 0);
    } catch (const ValueError&) {
      return std::nullopt;
    }
  }
  if (format == "epoch_s") return number_instant(cell_number(text, decimal, buffer), 1e6, 0.0);
  if (format == "epoch_ms") return number_instant(cell_number(text, decimal, buffer), 1e3, 0.0);
  if (format == "excel_days") {
    // The comparison below is written in the negative so that NaN, the result of an unreadable
    // cell, is refused together with the small serials.
    const double days = cell_number(text, decimal, buffer);
    // Serial 60 is Excel's fictitious 29 February 1900; nothing that old is telemetry.
    if (!(days > 61.0)) return std::nullopt;
    return number_instant(days, 86400e6, 25569.0);
  }
  // Whatever is not one of the named formats is taken as a pattern, so the name must have been
  // checked against TIME_FORMATS, as import_plan_from_json does.
  return pattern_instant(text, format);
}

// ------------------------------------------------------------- headers

struct HeaderWords {
  std::vector<std::string> words;  // lower case
  // A unit from brackets keeps its capitals, while one taken from the last word is in lower case
  // like the words. With several brackets the last one overwrites the others.
  std::string unit;                // from brackets or a unit suffix word
};

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

HeaderWords header_words(std::string_view header) {
  HeaderWords out;
  std::string text;
  // Bracketed parts carry the unit; the last one counts.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if (c == '(' || c == '[' || c == '{') {
      const char close = c == '(' ? ')' : c == '[' ? ']' : '}';
      // Looks for the partner of the same kind only. A bracket without a partner stays in the text
      // and later merely separates words.
      const std::size_t end = header.find(close, i + 1);
      if (end != std::string_view::npos) {
        out.unit = std::string(trim_space(header.substr(i + 1, end - i - 1)));
        i = end;
        // The space keeps the words on both sides of the bracket apart: "Rate(bpd)Avg" gives
        // "rate" and "avg", not one word.
        text.push_back(' ');
        continue;
      }
    }
    text.push_back(c);
  }
  // Words: runs of letters or digits, split where a lower-case letter meets
  // a capital ("RateRMS") and where letters meet digits ("Accelerometer1RMS").
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.words.push_back(word);
    word.clear();
  };
  unsigned char previous = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The percent sign becomes a word of its own, so it can be tested as a trailing unit below
    // although it is neither a letter nor a digit.
    if (c == '%') {
      flush();
      out.words.push_back("%");
      previous = 0;
      continue;
    }
    // Bytes outside ASCII letters and digits end a word, including each byte of a multi-byte
    // character. Resetting previous stops a split test across the gap.
    if (!is_alnum(c)) {
      flush();
      previous = 0;
      continue;
    }
    // Only a step from small to capital splits, not one between two capitals. "VSDMotAmps"
    // therefore gives "vsdmot" and "amps", and suggest_channel finds it by comparing the words
    // joined together.
    const bool lower_to_upper = previous >= 'a' && previous <= 'z' && c >= 'A' && c <= 'Z';
    const bool letter_digit = previous != 0 && (is_digit(static_cast<char>(previous)) != is_digit(static_cast<char>(c)));
    if (lower_to_upper || letter_digit) flush();
    word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    previous = c;
  }
  flush();
  // A unit as the last word ("Intake Pressure psi", "motor_temp_c").
  if (out.unit.empty() && out.words.size() > 1 && is_known_unit(out.words.back()) &&
      out.words.back() != "s" && out.words.back() != "ms") {
    // The unit is removed from the words so that it does not disturb the name. A header that is
    // nothing but a unit, such as "Hz", keeps it as its name through the size test. "s" and "ms"
    // stay words and are not taken as units.
    out.unit = out.words.back();
    out.words.pop_back();
  }
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += glue;
    out += words[i];
  }
  return out;
}

// The words are joined without a gap before the lookup, so "Date/Time", "date_time" and "DateTime"
// all become "datetime". In "Time (UTC)" the bracket goes into the unit and "time" is left.
bool is_time_header(std::string_view header) {
  static const std::set<std::string, std::less<>> names = {
      "timestamp", "time", "date", "datetime", "ts", "timeutc", "datetimeutc", "timestamputc",
      "localtime", "sampletime", "dateandtime", "timeanddate", "tagtime",
  };
  return names.contains(join(header_words(header).words, ""));
}

// suggest_channel compares the phrase both word by word and with its spaces removed, then
// multiplies the score by the weight. The bare "temperature" in "Intake Temperature" gets 0.7 *
// 0.6 = 0.42 and loses to "intake temperature" with 0.9.
struct Synonym {
  std::string_view channel;
  std::string_view phrase;  // lower-case words
  double weight;            // lower for words that name a quantity, not a place
};

// The order of the table matters only between equal scores, where suggest_channel keeps the entry
// that comes first. Phrases must be in lower case because header_words lowers the header.
const std::vector<Synonym>& synonyms() {
  static const std::vector<Synonym> table = {
      {"motor_current_a", "motor current", 1.0},        {"motor_current_a", "motor amps", 1.0},
      {"motor_current_a", "motor amp", 1.0},            {"motor_current_a", "amps", 1.0},
      {"motor_current_a", "amperage", 1.0},             {"motor_current_a", "vsdmotamps", 1.0},
      {"motor_current_a", "drive current", 1.0},        {"motor_current_a", "output current", 0.9},
      {"motor_current_a", "average current", 0.9},      {"motor_current_a", "current", 0.6},
      {"motor_voltage_v", "motor voltage", 1.0},        {"motor_voltage_v", "voltage", 1.0},
      {"motor_voltage_v", "vsdmotvolts", 1.0},          {"motor_voltage_v", "output voltage", 1.0},
      {"motor_voltage_v", "volts", 1.0},
      {"motor_temp_c", "motor temperature", 1.0},       {"motor_temp_c", "motor temp", 1.0},
      {"motor_temp_c", "winding temperature", 1.0},     {"motor_temp_c", "winding temp", 1.0},
      {"motor_temp_c", "motor winding temperature", 1.0}, {"motor_temp_c", "dhmotortemp", 1.0},
      {"motor_temp_c", "temperature", 0.6},
      {"intake_temp_c", "intake temperature", 1.0},     {"intake_temp_c", "intake temp", 1.0},
      {"intake_temp_c", "pump intake temperature", 1.0}, {"intake_temp_c", "fluid temperature", 1.0},
      {"intake_temp_c", "fluid temp", 1.0},             {"intake_temp_c", "dhintaketemp", 1.0},
      {"intake_temp_c", "thermocouple", 0.6},
      {"intake_pressure_psi", "intake pressure", 1.0},  {"intake_pressure_psi", "pip", 1.0},
      {"intake_pressure_psi", "pump intake pressure", 1.0}, {"intake_pressure_psi", "pump intake", 1.0},
      {"intake_pressure_psi", "dhintakepressure", 1.0}, {"intake_pressure_psi", "suction pressure", 1.0},
      {"intake_pressure_psi", "pressure", 0.6},
      {"discharge_pressure_psi", "discharge pressure", 1.0}, {"discharge_pressure_psi", "pdp", 1.0},
      {"discharge_pressure_psi", "pump discharge pressure", 1.0},
      {"discharge_pressure_psi", "pump discharge", 1.0},
      {"discharge_pressure_psi", "dhdischargepressure", 1.0},
      {"discharge_pressure_psi", "outlet pressure", 1.0},
      {"vibration_g", "vibration", 1.0},                {"vibration_g", "motor vibration", 1.0},
      {"vibration_g", "vib", 1.0},                      {"vibration_g", "accelerometer", 1.0},
      {"vibration_g", "dhvibration", 1.0},              {"vibration_g", "rms", 0.6},
      {"frequency_hz", "frequency", 1.0},               {"frequency_hz", "freq", 1.0},
      {"frequency_hz", "drive frequency", 1.0},         {"frequency_hz", "vsd frequency", 1.0},
      {"frequency_hz", "vfd frequency", 1.0},           {"frequency_hz", "output frequency", 1.0},
      {"frequency_hz", "vsdfreqout", 1.0},              {"frequency_hz", "hz", 1.0},
      {"liquid_rate_bpd", "liquid rate", 1.0},          {"liquid_rate_bpd", "flow rate", 1.0},
      {"liquid_rate_bpd", "volume flow rate", 1.0},     {"liquid_rate_bpd", "bfpd", 1.0},
      {"liquid_rate_bpd", "blpd", 1.0},                 {"liquid_rate_bpd", "fluid rate", 1.0},
      {"liquid_rate_bpd", "gross rate", 1.0},           {"liquid_rate_bpd", "liquid", 0.8},
      {"liquid_rate_bpd", "flow", 0.8},                 {"liquid_rate_bpd", "rate", 0.6},
      {"liquid_rate_bpd", "liqrate", 1.0},
      {"gas_volume_fraction_pct", "gvf", 1.0},          {"gas_volume_fraction_pct", "gas fraction", 1.0},
      {"gas_volume_fraction_pct", "gas volume fraction", 1.0},
      {"gas_volume_fraction_pct", "gas void fraction", 1.0},
      {"sand_ppm", "sand", 1.0},                        {"sand_ppm", "solids", 1.0},
      {"sand_ppm", "sand concentration", 1.0},
      {"current_leakage_ma", "leakage current", 1.0},   {"current_leakage_ma", "current leakage", 1.0},
      {"current_leakage_ma", "leakage", 1.0},           {"current_leakage_ma", "insulation current", 1.0},
      {"current_leakage_ma", "ground current", 1.0},
      {"phase_a_current_a", "phase a current", 1.0},    {"phase_a_current_a", "ia", 1.0},
      {"phase_a_current_a", "current phase a", 1.0},
      {"phase_b_current_a", "phase b current", 1.0},    {"phase_b_current_a", "ib", 1.0},
      {"phase_b_current_a", "current phase b", 1.0},
      {"phase_c_current_a", "phase c current", 1.0},    {"phase_c_current_a", "ic", 1.0},
      {"phase_c_current_a", "current phase c", 1.0},
      {"phase_a_voltage_v", "phase a voltage", 1.0},    {"phase_a_voltage_v", "voltage phase a", 1.0},
      {"phase_b_voltage_v", "phase b voltage", 1.0},    {"phase_b_voltage_v", "voltage phase b", 1.0},
      {"phase_c_voltage_v", "phase c voltage", 1.0},    {"phase_c_voltage_v", "voltage phase c", 1.0},
  };
  return table;
}

std::vector<std::string> split_words(std::string_view phrase) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= phrase.size()) {
    // A failed search gives the largest size value, which the minimum turns into the end of the
    // phrase. Two spaces in a row produce no empty word, and the step past the end stops the loop.
    const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
    if (end > start) out.emplace_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The words of the run must stand next to each other and in order. An empty run is refused, as it
// would otherwise match every header.
bool contains_run(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  if (run.empty() || run.size() > words.size()) return false;
  for (std::size_t i = 0; i + run.size() <= words.size(); ++i)
    if (std::equal(run.begin(), run.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

struct Suggestion {
  std::string channel;  // empty: none
  double confidence = 0.0;
};

Suggestion suggest_channel(std::string_view header) {
  // A header that the canonical reader already maps is certain.
  const std::string canonical = _canonical_header(header);
  // The canonical name may be one that is not a channel; such a header goes on to the synonyms.
  if (is_channel(canonical)) return {canonical, 1.0};
  const HeaderWords h = header_words(header);
  if (h.words.empty()) return {};
  const std::string compact = join(h.words, "");
  Suggestion best;
  for (const Synonym& s : synonyms()) {
    const std::vector<std::string> run = split_words(s.phrase);
    const std::string run_compact = join(run, "");
    double score = 0.0;
    // Three grades: the whole header equals the phrase, the phrase stands in it as whole words, or
    // it is buried inside the joined text. The last needs at least five characters, because short
    // phrases turn up by chance, such as "ia" in "differential".
    if (compact == run_compact) score = 0.9;
    else if (contains_run(h.words, run)) score = 0.7;
    else if (run_compact.size() >= 5 && compact.find(run_compact) != std::string::npos) score = 0.6;
    score *= s.weight;
    // Only a strictly higher score replaces the best one, so the earlier table entry wins a tie.
    if (score > best.confidence) best = {std::string(s.channel), score};
  }
  // The weakest match the table allows scores 0.6 * 0.6 = 0.36, just above this limit. A new
  // synonym with a weight below about 0.58 would be dropped when it is only found inside the
  // joined text.
  if (best.confidence < 0.35) return {};
  best.confidence = std::round(best.confidence * 100.0) / 100.0;
  return best;
}

// ------------------------------------------------------------ the plan

const Json* find_member(const Json& object, std::string_view key) { return object.find(key); }

std::string text_member(const Json& object, std::string_view key, std::string_view path, std::string fallback) {
  const Json* value = find_member(object, key);
  // A missing member and an explicit null mean the same, so the output of import_plan_to_json with
  // its nulls reads back. A value of another type is an error and not replaced by the fallback.
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_string()) throw ValueError(std::string(path) + ": must be a text.");
  return value->text;
}

std::optional<int> row_member(const Json& object, std::string_view key, std::string_view path, int rows) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The bounds are checked on the wide integer before the cast to int. The result is a valid index
  // into a header of the given number of rows.
  if (value->kind != Json::Kind::Int || value->integer < 0 || value->integer >= rows)
    throw ValueError(std::string(path) + ": must be a header row from 0 to " + std::to_string(rows - 1) +
                     " or null.");
  return static_cast<int>(value->integer);
}

char mark_member(const Json& object, std::string_view key, std::string_view path, char fallback,
                 std::string_view allowed) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) return fallback;
  // The size is tested before the first byte is read, so an empty text ends in the error and not
  // in an access past its end.
  if (!value->is_string() || value->text.size() != 1 || allowed.find(value->text[0]) == std::string_view::npos) {
    std::string list;
    for (char c : allowed) list += std::string(list.empty() ? "" : ", ") + (c == '\t' ? "tab" : quoted(std::string(1, c)));
    throw ValueError(std::string(path) + ": must be one of " + list + ".");
  }
  return value->text[0];
}

// ------------------------------------------------------- reading the rows

struct Layout {
  // The three vectors have the length of the name row. Cells of the device or unit row beyond that
  // width are dropped, and missing ones read as empty.
  std::vector<std::string> names;    // the name row, trimmed
  std::vector<std::string> devices;  // per column, carried right over empty cells
  std::vector<std::string> units;    // per column, from the unit row
};

// A column past the end of a short row reads as empty, so the callers need not compare row
// lengths.
std::string cell_text(const std::vector<std::string>& row, std::size_t col) {
  return col < row.size() ? std::string(trim_space(row[col])) : std::string();
}

int name_row_of(int header_rows, std::optional<int> device_row, std::optional<int> unit_row) {
  // An empty optional never equals a row number, so unset rows exclude nothing. With three rows,
  // the device in row 0 and the units in row 2, the names come from row 1.
  for (int r = 0; r < header_rows; ++r)
    if (r != device_row && r != unit_row) return r;
  // Reached only when the device and unit rows use up the whole header, which
  // import_plan_from_json refuses.
  return header_rows - 1;
}

Layout layout_of(const std::vector<std::vector<std::string>>& header, std::optional<int> device_row,
                 std::optional<int> unit_row) {
  Layout layout;
  const int name_row = name_row_of(static_cast<int>(header.size()), device_row, unit_row);
  // The header must not be empty, and the device and unit rows must lie within it. This is why the
  // reader builds a layout only when all header rows were found.
  const auto& names = header[static_cast<std::size_t>(name_row)];
  for (std::size_t c = 0; c < names.size(); ++c) layout.names.push_back(cell_text(names, c));
  const std::size_t width = layout.names.size();
  layout.devices.assign(width, std::string());
  layout.units.assign(width, std::string());
  if (device_row) {
    // Exports often name a device only above its first column. The cells "W1", "", "", "W2", ""
    // become W1, W1, W1, W2, W2. Columns before the first name keep an empty device and belong to
    // all.
    std::string carried;
    for (std::size_t c = 0; c < width; ++c) {
      std::string cell = cell_text(header[static_cast<std::size_t>(*device_row)], c);
      if (!cell.empty()) carried = cell;
      layout.devices[c] = carried;
    }
  }
  if (unit_row)
    for (std::size_t c = 0; c < width; ++c) layout.units[c] = cell_text(header[static_cast<std::size_t>(*unit_row)], c);
  return layout;
}

std::vector<std::string> read_record(Scanner& scanner, bool& ended) {
  std::vector<std::string> record;
  while (true) {
    const auto count = scanner.next_record(
        [&](std::size_t, std::string_view field) { record.emplace_back(field); });
    // The ended flag is set at the end of the text and the caller must look at it together with
    // the record, as an empty record then means that nothing is left.
    if (!count) {
      ended = true;
      return record;
    }
    // Records without fields are skipped, so blank lines between header rows do not count as
    // header rows.
    if (*count != 0) return record;
  }
}

// Columns of the chosen device: its own, and those that belong to no device.
std::vector<bool> device_columns(const Layout& layout, const std::string& device) {
  std::vector<bool> chosen(layout.names.size(), true);
  // An empty device name means no choice was made, and every column takes part.
  if (device.empty()) return chosen;
  for (std::size_t c = 0; c < chosen.size(); ++c)
    chosen[c] = layout.devices[c].empty() || layout.devices[c] == device;
  return chosen;
}

// Names are compared exactly, after trimming only. Among equal names the first chosen column wins,
// so a second one cannot be reached by name.
std::optional<std::size_t> find_column(const Layout& layout, const std::vector<bool>& chosen, std::string_view name) {
  for (std::size_t c = 0; c < layout.names.size(); ++c)
    if (chosen[c] && layout.names[c] == name) return c;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- plan I/O

ImportPlan import_plan_from_json(const Json& value) {
  if (!value.is_object()) throw ValueError("import: must be an object.");
  static const std::set<std::string, std::less<>> known = {
      "delimiter", "decimal", "header_rows", "device_row", "unit_row", "device", "time_column", "time_format", "columns"};
  // Unknown members are refused so that a misspelt key gives a message instead of quietly leaving
  // a default in force.
  for (const auto& [key, member] : value.object)
    if (!known.contains(key)) throw ValueError("import." + key + ": is not a member of an import.");
  ImportPlan plan;
  plan.delimiter = mark_member(value, "delimiter", "import.delimiter", ',', ",;\t|");
  plan.decimal = mark_member(value, "decimal", "import.decimal", '.', ".,");
  // With one mark for both, "1,5" could be a number or two cells. inspect_csv keeps the same rule
  // when it proposes a plan.
  if (plan.decimal == plan.delimiter) throw ValueError("import.decimal: must differ from the delimiter.");
  if (const Json* rows = value.find("header_rows"); rows != nullptr && !rows->is_null()) {
    if (rows->kind != Json::Kind::Int || rows->integer < 1 || rows->integer > 3)
      throw ValueError("import.header_rows: must be 1, 2 or 3.");
    plan.header_rows = static_cast<int>(rows->integer);
  }
  // The row numbers are checked against header_rows, which therefore has to be read before them.
  plan.device_row = row_member(value, "device_row", "import.device_row", plan.header_rows);
  plan.unit_row = row_member(value, "unit_row", "import.unit_row", plan.header_rows);
  if (plan.device_row && plan.device_row == plan.unit_row)
    throw ValueError("import.unit_row: must differ from the device row.");
  // At least one row has to remain for the names: two header rows with both a device and a unit
  // row leave 2 - 1 - 1 = 0 and are refused.
  const int named = plan.header_rows - (plan.device_row ? 1 : 0) - (plan.unit_row ? 1 : 0);
  if (named < 1) throw ValueError("import.header_rows: no header row is left for the column names.");
  plan.device = text_member(value, "device", "import.device", "");
  plan.time_column = text_member(value, "time_column", "import.time_column", "");
  plan.time_format = text_member(value, "time_format", "import.time_format", "iso");
  if (std::find(TIME_FORMATS.begin(), TIME_FORMATS.end(), plan.time_format) == TIME_FORMATS.end())
    throw ValueError("import.time_format: " + quoted(plan.time_format) + " is not a known time format.");
  if (const Json* columns = value.find("columns"); columns != nullptr && !columns->is_null()) {
    if (!columns->is_object()) throw ValueError("import.columns: must be an object.");
    // Collects the channels already given away, as two columns feeding one channel could not both
    // be kept in the history.
    std::set<std::string> channels;
    for (const auto& [source, mapping] : columns->object) {
      const std::string path = "import.columns." + source;
      if (!mapping.is_object()) throw ValueError(path + ": must be an object.");
      for (const auto& [key, member] : mapping.object)
        if (key != "channel" && key != "unit") throw ValueError(path + "." + key + ": is not a member of a column.");
      ColumnMapping column;
      column.channel = text_member(mapping, "channel", path + ".channel", "");
      column.unit = text_member(mapping, "unit", path + ".unit", "");
      // The column is skipped before its unit is checked, so a unit left beside an empty channel
      // does no harm. The plan then holds only columns that have a channel.
      if (column.channel.empty()) continue;  // left unmapped on purpose
      if (!is_channel(column.channel))
        throw ValueError(path + ".channel: " + quoted(column.channel) + " is not a telemetry channel.");
      if (!channels.insert(column.channel).second)
        throw ValueError(path + ".channel: " + quoted(column.channel) + " is already taken by another column.");
      // A unit that does not fit the channel is reported here, before any file is read, with the
      // reason that unit_conversion gives.
      std::string reason;
      if (!unit_conversion(column.channel, column.unit, &reason))
        throw ValueError(path + ".unit: " + reason + ".");
      plan.columns.emplace_back(source, std::move(column));
    }
  }
  return plan;
}

// Every member is written, with null for an unset row, and import_plan_from_json takes null as
// absent. A plan that keeps that function's rules thus reads back as it was.
Json import_plan_to_json(const ImportPlan& plan) {
  Json out = Json::make_object();
  out.set("delimiter", Json::from_string(std::string(1, plan.delimiter)));
  out.set("decimal", Json::from_string(std::string(1, plan.decimal)));
  out.set("header_rows", Json::from_int(plan.header_rows));
  out.set("device_row", plan.device_row ? Json::from_int(*plan.device_row) : Json::null());
  out.set("unit_row", plan.unit_row ? Json::from_int(*plan.unit_row) : Json::null());
  out.set("device", Json::from_string(plan.device));
  out.set("time_column", Json::from_string(plan.time_column));
  out.set("time_format", Json::from_string(plan.time_format));
  Json columns = Json::make_object();
  for (const auto& [source, mapping] : plan.columns) {
    Json column = Json::make_object();
    column.set("channel", Json::from_string(mapping.channel));
    column.set("unit", Json::from_string(mapping.unit));
    // The source name becomes the key of the object, so each column name can appear once;
    // inspect_csv proposes no name twice.
    columns.set(source, std::move(column));
  }
  out.set("columns", std::move(columns));
  return out;
}

// ------------------------------------------------------------- the reader

TelemetryHistory read_history_import(std::string_view text, const ImportPlan& plan, std::string source,
                                     ImportReport* report) {
  text = checked_text(text);
  Scanner scanner(text, plan.delimiter);
  std::vector<std::vector<std::string>> header;
  bool ended = false;
  for (int r = 0; r < plan.header_rows && !ended; ++r) {
    std::vector<std::string> record = read_record(scanner, ended);
    // A last header line without a line end is kept, while the empty record that marks the end of
    // the text is not.
    if (!ended || !record.empty()) header.push_back(std::move(record));
  }
  if (header.empty()) throw ValueError("CSV has no header row.");
  // With too few header rows no slots are made and the row loop is skipped. The count of rows
  // stays 0 and the checks after the loop raise the error.
  const bool header_complete = static_cast<int>(header.size()) == plan.header_rows;

  // Where each column goes: a series slot, the time, or nowhere.
  constexpr int kUnused = -1, kTime = -2;
  std::vector<int> slot;
  std::vector<UnitConversion> conversion;
  std::vector<std::string> channels;  // per slot
  std::optional<std::size_t> time_col;
  ImportReport made;
  if (header_complete) {
    const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
    const std::size_t width = layout.names.size();
    const std::vector<bool> chosen = device_columns(layout, plan.device);
    // Checked before the columns are looked up, so a wrong device is named as the cause and not
    // the first column that cannot be found.
    if (!plan.device.empty() && std::find(layout.devices.begin(), layout.devices.end(), plan.device) == layout.devices.end())
      throw ValueError("import.device: no column of the file belongs to device " + quoted(plan.device) + ".");
    const std::string device_note = plan.device.empty() ? "" : " for device " + quoted(plan.device);
    slot.assign(width, kUnused);
    conversion.assign(width, UnitConversion{});

    if (!plan.time_column.empty()) {
      time_col = find_column(layout, chosen, plan.time_column);
      // The chosen device's own column comes first. If it has none, any column of that name will
      // do, since one time column may stand under another device's heading.
      if (!time_col) time_col = find_column(layout, std::vector<bool>(width, true), plan.time_column);
      if (!time_col)
        throw ValueError("import.time_column: column " + quoted(plan.time_column) + " is not in the file" +
                         device_note + ".");
    } else {
      // Without a name in the plan, the first chosen column whose canonical name is "timestamp" is
      // the time. If there is none, time_col stays empty and the error comes after the rows are
      // counted.
      for (std::size_t c = 0; c < width && !time_col; ++c)
        if (chosen[c] && _canonical_header(layout.names[c]) == "timestamp") time_col = c;
    }
    if (time_col) slot[*time_col] = kTime;

    // Maps a channel to its one column, first from the plan and then from the remaining headers.
    // Slots are given out only once the map is final, so a column whose name was overwritten stays
    // unused.
    std::map<std::string, std::size_t> channel_col;  // ordered by name: code-point order
    std::set<std::string> mapped_channels;
    for (const auto& [column_name, mapping] : plan.columns) {
      const auto col = find_column(layout, chosen, column_name);
      if (!col)
        throw ValueError("import.columns: column " + quoted(column_name) + " is not in the file" + device_note + ".");
      if (*col == time_col) throw ValueError("import.columns." + column_name + ": is the time column.");
      std::string reason;
      const auto factor = unit_conversion(mapping.channel, mapping.unit, &reason);
      if (!factor) throw ValueError("import.columns." + column_name + ".unit: " + reason + ".");
      conversion[*col] = *factor;
      channel_col[mapping.channel] = *col;
      mapped_channels.insert(mapping.channel);
      made.recognised.emplace_back(mapping.channel, column_name);
      // Only columns whose values really change are reported as converted; a mapping in the
      // channel's own unit is listed as recognised alone.
      if (!factor->identity()) made.converted.emplace_back(mapping.channel, mapping.unit);
    }
    // The rest as the canonical reader keeps them; a later column of the
    // same name overwrites an earlier one, and a mapped channel wins.
    for (std::size_t c = 0; c < width; ++c) {
      if (!chosen[c] || slot[c] == kTime) continue;
      bool is_mapped = false;
      // A column the plan has mapped is not added again under its own header name, which would
      // move it or double it.
      for (const auto& [name, col] : channel_col) is_mapped |= col == c && mapped_channels.contains(name);
      if (is_mapped) continue;
      std::string name = _canonical_header(layout.names[c]);
      // Further time columns are dropped, and a header that names a channel taken by the plan
      // gives way. Names that are no channel stay and become extra series, which coverage_json
      // lists as unrecognised.
      if (name == "timestamp" || mapped_channels.contains(name)) continue;
      channel_col[name] = c;
    }
    for (const auto& [name, col] : channel_col) {
      slot[col] = static_cast<int>(channels.size());
      channels.push_back(name);
    }
  }

  const std::size_t width = slot.size();
  std::vector<Instant> timestamps;
  std::vector<Series> columns(channels.size());
  // Records as far as line ends tell, to reserve the series once.
  const std::size_t capacity = estimated_records(text.substr(scanner.position()));
  if (time_col) {
    reserve_large(timestamps, capacity);
    for (Series& column : columns) reserve_large(column, capacity);
  }

  // The first time failure is kept and thrown after the loop, so that a file with too few rows
  // gets that message first, whatever its times look like.
  std::optional<std::string> time_failure;
  // Turned off at the first bad time. From then on rows are still counted, but no values are
  // stored, since the history will be refused anyway.
  bool converting = time_col.has_value();
  std::size_t rows = 0;
  // Holds the time of the current record only: on_cell sets it, the loop stores it after the
  // record, and it is cleared before the next one.
  std::optional<Instant> instant;
  std::string buffer;
  const bool iso = plan.time_format == "iso";
  const auto on_cell = [&](std::size_t col, std::string_view field) __attribute__((always_inline)) {
    // Cells beyond the width of the name row have no slot and are ignored.
    if (!converting || col >= width) return;
    const int s = slot[col];
    if (s == kUnused) return;
    const std::string_view cell = trim_cell(field);
    if (s != kTime) {
      double value = cell_number(cell, plan.decimal, buffer);
      const UnitConversion& k = conversion[col];
      // The offset is added after scaling, so it is in the unit of the channel. NaN from an
      // unreadable cell stays NaN.
      if (!k.identity()) value = value * k.factor + k.offset;
      // Values are stored as they are met, possibly before the time of their row is known. If that
      // time then fails the series have unequal lengths, which does no harm as the failure ends
      // the read.
      columns[static_cast<std::size_t>(s)].push_back(value);
      return;
    }
    if (iso) {
      // ISO times go straight to the parser with the real row number. A failure is turned into the
      // same kind of message as for the other formats.
      try {
        instant = _parse_timestamp(cell, rows);
      } catch (const ValueError&) {
        instant.reset();
      }
    } else {
      instant = cell.empty() ? std::nullopt : read_time(cell, plan.time_format, plan.decimal, buffer);
    }
    if (!instant) {
      // The row is given counting from 1 and counts data rows that have fields, so header rows and
      // blank lines are not included.
      time_failure = "import.time_format: the time " + quoted(cell) + " in column " + quoted(plan.time_column.empty() ? "timestamp" : plan.time_column) +
                     ", data row " + std::to_string(rows + 1) + ", does not read as " + plan.time_format + ".";
      converting = false;
    }
  };
  while (header_complete) {
    const auto count = scanner.next_record(on_cell);
    if (!count) break;
    // Skipped before the row is counted, so blank lines neither add rows nor shift the row numbers
    // in messages.
    if (*count == 0) continue;
    if (converting) {
      // Still empty here means the record ended before the time column, because a time cell that
      // was present but unreadable has already turned converting off.
      if (!instant) {
        if (iso) {
          instant = _parse_timestamp({}, rows);
        } else {
          time_failure = "import.time_format: column " + quoted(plan.time_column) + ", data row " +
                         std::to_string(rows + 1) + ", has no time.";
          converting = false;
        }
      }
      // Tested again because the branch above may just have turned it off.
      if (converting) {
        timestamps.push_back(*instant);
        // A short record gets NaN for the columns it lacks: with width 5 and 3 cells, columns 3
        // and 4 are filled. Every series thus keeps exactly one value per timestamp.
        for (std::size_t col = *count; col < width; ++col)
          if (slot[col] >= 0) columns[static_cast<std::size_t>(slot[col])].push_back(kNaN);
      }
    }
    instant.reset();
    ++rows;
  }

  if (rows < calibration::MIN_HISTORY_ROWS) throw ValueError(calibration::too_few_rows_message(true));
  if (!time_col) throw ValueError("CSV must include a timestamp/date/time column.");
  if (time_failure) throw ValueError(*time_failure);

  // Sorting is skipped for the usual export that is already in order. Otherwise a list of row
  // numbers is sorted and applied to the times and to each series, so that rows stay together;
  // being stable, it keeps rows of one instant in file order.
  if (!std::is_sorted(timestamps.begin(), timestamps.end())) {
    std::vector<std::size_t> order(timestamps.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });
    std::vector<Instant> sorted(timestamps.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = timestamps[order[i]];
    timestamps.swap(sorted);
    Series scratch(order.size());
    for (Series& column : columns) {
      for (std::size_t i = 0; i < order.size(); ++i) scratch[i] = column[order[i]];
      // After the swap the scratch holds the old column, which has the same length and is
      // overwritten entirely in the next round. One extra buffer serves all series.
      column.swap(scratch);
    }
  }
  TelemetryHistory history;
  history.timestamps = std::move(timestamps);
  // The index k is the slot number, so channels and columns pair up and the series come out in the
  // order of their names.
  for (std::size_t k = 0; k < channels.size(); ++k) history.data.items.emplace_back(channels[k], std::move(columns[k]));
  history.source = std::move(source);
  check_history(history);
  // The report is filled only after every check has passed; a failed read leaves the caller's
  // report as it was.
  if (report) *report = std::move(made);
  return history;
}

// Builds a key from the raw header lines that does not depend on the byte order mark or the style
// of line ends: "a,b\r\nc" with two rows gives "a,b\nc\n". Lines are physical ones, so blank lines
// count and a quoted line break ends a line.
std::string import_header_key(std::string_view text, int header_rows) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string key;
  for (int r = 0; r < header_rows && !text.empty(); ++r) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    key.append(text.substr(0, end)).push_back('\n');
    text.remove_prefix(end);
    // CR LF is removed as one break; taken singly, the LF would be read as an extra empty line.
    if (text.starts_with("\r\n")) text.remove_prefix(2);
    else if (!text.empty()) text.remove_prefix(1);
  }
  return key;
}

// ------------------------------------------------------------- inspection

namespace {

// The start of the text: header rows and up to `rows` more records by line
// ends (a quoted line break only shortens the sample).
std::string_view head_of(std::string_view text, std::size_t rows) {
  std::size_t pos = 0;
  // Three lines are added to the sample size because a header may take up to three rows.
  for (std::size_t line = 0; line < rows + 3 && pos < text.size(); ++line) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return text;
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  // The cut falls right after a line end, so it never splits a multi-byte character and the UTF-8
  // check of the piece gives no false alarm.
  return text.substr(0, pos);
}

std::vector<std::vector<std::string>> records_of(std::string_view text, char delimiter, std::size_t limit) {
  Scanner scanner(text, delimiter);
  std::vector<std::vector<std::string>> records;
  bool ended = false;
  while (records.size() < limit) {
    std::vector<std::string> record = read_record(scanner, ended);
    // At the end of the text an empty record is no row, but a last line without a line end still
    // is.
    if (ended && record.empty()) break;
    records.push_back(std::move(record));
    if (ended) break;
  }
  return records;
}

char sniff_delimiter(std::string_view text) {
  // The comma stays the answer when no mark splits the text into at least two columns, as in a
  // file of one column.
  char best = ',';
  double best_score = -1.0;
  for (const char d : {',', ';', '\t', '|'}) {
    const auto records = records_of(text, d, 40);
    std::map<std::size_t, std::size_t> counts;
    for (const auto& r : records) ++counts[r.size()];
    std::size_t mode = 0, mode_count = 0;
    // Finds the most common number of cells per record; of two equally common numbers the larger
    // one is taken.
    for (const auto& [width, n] : counts)
      if (n > mode_count || (n == mode_count && width > mode)) mode = width, mode_count = n;
    if (mode < 2 || records.empty()) continue;
    const double consistency = static_cast<double>(mode_count) / static_cast<double>(records.size());
    // The score is mostly the share of records with the common width, plus the width itself. Forty
    // records of 5 cells score 1005, while 38 of 40 with 12 cells score 962. A tie keeps the mark
    // listed first.
    const double score = consistency * 1000.0 + static_cast<double>(std::min<std::size_t>(mode, 999));
    if (score > best_score) best_score = score, best = d;
  }
  return best;
}

bool is_comma_decimal(std::string_view cell) {
  const std::size_t comma = cell.find(',');
  // Digits have to follow the comma and something has to precede it. Points are allowed as
  // thousands marks, so "1.234,5" counts, while a second comma as in "1,234,5" does not.
  if (comma == std::string_view::npos || comma == 0 || comma + 1 >= cell.size()) return false;
  for (std::size_t i = 0; i < cell.size(); ++i)
    if (i != comma && !is_digit(cell[i]) && !(i == 0 && cell[i] == '-') && cell[i] != '.') return false;
  return true;
}

bool is_point_decimal(std::string_view cell) {
  const std::size_t point = cell.find('.');
  // A point at the end does not count but one at the start does, so ".5" passes and "5." fails. A
  // second point also rules the cell out.
  if (point == std::string_view::npos || point + 1 >= cell.size()) return false;
  for (std::size_t i = 0; i < cell.size(); ++i)
    if (i != point && !is_digit(cell[i]) && !(i == 0 && cell[i] == '-')) return false;
  return true;
}

bool reads_as_number(std::string_view cell, char decimal) {
  std::string buffer;
  return !std::isnan(cell_number(trim_space(cell), decimal, buffer));
}

double numeric_share(const std::vector<std::string>& row, char decimal) {
  std::size_t filled = 0, numbers = 0;
  for (const auto& cell : row) {
    if (trim_space(cell).empty()) continue;
    ++filled;
    numbers += reads_as_number(cell, decimal) ? 1 : 0;
  }
  // A row without any filled cell gives 0, so inspect_csv treats it like a header row and not like
  // data.
  return filled == 0 ? 0.0 : static_cast<double>(numbers) / static_cast<double>(filled);
}

bool looks_like_unit_row(const std::vector<std::string>& row) {
  std::size_t filled = 0, units = 0;
  for (const auto& cell : row) {
    const std::string_view t = trim_space(cell);
    if (t.empty()) continue;
    ++filled;
    units += is_known_unit(t) ? 1 : 0;
  }
  // Half of the filled cells is enough, because unit rows often hold something else above the time
  // column or a unit the table does not know.
  return filled > 0 && units * 2 >= filled;
}

bool looks_like_device_row(const std::vector<std::string>& row) {
  std::size_t repeats = 0;
  std::set<std::string_view> distinct;
  std::string_view previous;
  for (const auto& cell : row) {
    const std::string_view t = trim_space(cell);
    if (t.empty()) {
      // A blank after a name counts as a repeat of it, as layout_of will carry the name over it.
      // "W1", "", "", "W2", "", "" gives 4 repeats for 2 names and passes; a row of different
      // names gives 0 and fails. Blanks before the first name do not count.
      if (!previous.empty()) ++repeats;
      continue;
    }
    if (t == previous) ++repeats;
    distinct.insert(t);
    previous = t;
  }
  return !distinct.empty() && repeats >= distinct.size();
}

struct TimeGuess {
  std::string format;
  bool ambiguous = false;
  std::optional<Instant> first;
};

bool ascending(const std::vector<Instant>& instants) { return std::is_sorted(instants.begin(), instants.end()); }

// All or nothing: one cell that does not read rejects the format. The callers pass at least one
// cell, so the result has a first element to show.
std::optional<std::vector<Instant>> read_all(const std::vector<std::string_view>& cells, std::string_view format, char decimal) {
  std::vector<Instant> out;
  std::string buffer;
  for (const auto cell : cells) {
    const auto t = read_time(cell, format, decimal, buffer);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

std::optional<TimeGuess> guess_time_format(const std::vector<std::string_view>& cells, char decimal) {
  if (cells.empty()) return std::nullopt;
  // Plain numbers: the magnitude tells seconds, milliseconds and serial days.
  std::string buffer;
  bool numeric = true;
  double low = std::numeric_limits<double>::infinity();
  for (const auto cell : cells) {
    const double v = cell_number(cell, decimal, buffer);
    if (!std::isfinite(v)) numeric = false;
    else low = std::min(low, v);
  }
  if (numeric) {
    // The smallest value decides. The limits 1e8 seconds and 1e11 milliseconds are the same moment
    // in 1973, so 1.7e9 reads as seconds and 1.7e12 as milliseconds; 45000 reads as a serial day.
    // Numbers outside these ranges are not taken as times.
    std::string format = low >= 1e11 ? "epoch_ms" : low >= 1e8 ? "epoch_s" : (low >= 20000 && low <= 80000) ? "excel_days" : "";
    if (format.empty()) return std::nullopt;
    const auto read = read_all(cells, format, decimal);
    if (!read) return std::nullopt;
    return TimeGuess{format, false, read->front()};
  }
  // Slashes are read by the explicit patterns, where the order of day and
  // month can be asked; the canonical reader would settle it silently.
  const bool slashes = cells.front().find('/') != std::string_view::npos;
  if (!slashes) {
    if (auto read = read_all(cells, "iso", decimal)) return TimeGuess{"iso", false, read->front()};
  }
  // These three cannot be confused with one another: a four-digit year first, points between the
  // parts, or an AM/PM mark. Their result is never marked ambiguous.
  for (const std::string_view format : {"%Y/%m/%d %H:%M[:%S]", "%d.%m.%Y %H:%M[:%S]", "%m/%d/%Y %I:%M[:%S] %p"})
    if (auto read = read_all(cells, format, decimal)) return TimeGuess{std::string(format), false, read->front()};
  const auto month_first = read_all(cells, "%m/%d/%Y %H:%M[:%S]", decimal);
  const auto day_first = read_all(cells, "%d/%m/%Y %H:%M[:%S]", decimal);
  // Both readings succeed only if no cell has a part above 12 in the day or month place, so the
  // sample alone cannot settle the order and the result is marked ambiguous.
  if (month_first && day_first) {
    // Both read every row: the reading whose instants ascend is the likely one.
    const bool month_up = ascending(*month_first), day_up = ascending(*day_first);
    // For "03/12/2024" then "04/01/2024", month first gives 12 March and 1 April and ascends,
    // while day first falls from December to January, so month first wins. If both ascend or
    // neither does, day first is taken.
    if (month_up && !day_up) return TimeGuess{"%m/%d/%Y %H:%M[:%S]", true, month_first->front()};
    return TimeGuess{"%d/%m/%Y %H:%M[:%S]", true, day_first->front()};
  }
  if (month_first) return TimeGuess{"%m/%d/%Y %H:%M[:%S]", false, month_first->front()};
  if (day_first) return TimeGuess{"%d/%m/%Y %H:%M[:%S]", false, day_first->front()};
  // Cells with slashes skipped the ISO parser above; it gets its turn only now that no explicit
  // pattern fits.
  if (auto read = read_all(cells, "iso", decimal)) return TimeGuess{"iso", false, read->front()};
  return std::nullopt;
}

// The median of the finite values; NaN for none.
double finite_median(std::vector<double> values) {
  // The values come in by copy, so removing the unreadable ones and reordering the rest does not
  // touch the caller's series.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  std::vector<double> scratch;
  return median_in_place(values, scratch);
}

// A plausibility warning for a column's converted values, with the likely
// unit where one fits.
std::string value_warning(std::string_view channel, const std::string& unit, double median) {
  if (!std::isfinite(median)) return "no readable values in the first rows";
  // The text names the unit the file gave, or the channel's own if it gave none, although the
  // median itself is already converted.
  const std::string shown = unit.empty() ? channel_unit(channel) : unit;
  if (channel.ends_with("_psi")) {
    if (median > 15000.0) {
      // Divides by the pascals in one psi, about 6895, to see whether the numbers make sense as
      // pascals. A median of 20000000 gives about 2901 psi, so the warning suggests Pa; a value
      // still too high gets no suggestion.
      const double as_pa = median / (0.45359237 * 9.80665 / (0.0254 * 0.0254));
      return "values far above any downhole pressure in " + shown + (as_pa <= 15000.0 ? "; Pa?" : "");
    }
    if (median < 0.0) return "negative pressures in " + shown;
  } else if (channel.ends_with("_temp_c")) {
    if (median > 250.0) {
      // Values that land in the plausible range after subtracting 273.15 suggest kelvin: 353 gives
      // 79.85. Higher ones, such as 600, suggest Fahrenheit.
      const bool kelvin = median - 273.15 >= -40.0 && median - 273.15 <= 250.0;
      return "values far above any downhole temperature in " + shown + (kelvin ? "; K?" : "; °F?");
    }
    if (median < -40.0) return "values below any downhole temperature in " + shown;
  } else if (channel == "frequency_hz") {
    if (median > 90.0) return "values above any drive frequency in " + shown + "; rpm?";
  } else if (channel == "liquid_rate_bpd") {
    if (median < 0.0) return "negative rates in " + shown;
  }
  // An empty text means no warning; inspect_csv leaves the member out in that case.
  return {};
}

}  // namespace

Json inspect_csv(std::string_view full_text, std::size_t max_rows) {
  // The text is cut before it is checked, so the cost does not grow with the file, and bad bytes
  // further down show up only when the whole file is read.
  std::string_view text = head_of(full_text, max_rows);
  text = checked_text(text);
  ImportPlan plan;
  plan.delimiter = sniff_delimiter(text);
  auto records = records_of(text, plan.delimiter, max_rows + 3);
  if (records.empty() || records.front().empty() ||
      (records.front().size() == 1 && trim_space(records.front()[0]).empty()))
    throw ValueError("CSV has no header row.");

  // The decimal mark by the data cells' majority.
  std::size_t commas = 0, points = 0;
  // Starts after three records so that no header row takes part in the vote. A file with three
  // records or fewer casts no votes and keeps the point.
  for (std::size_t r = std::min<std::size_t>(3, records.size()); r < records.size(); ++r)
    for (const auto& cell : records[r]) {
      const std::string_view t = trim_space(cell);
      commas += is_comma_decimal(t) ? 1 : 0;
      points += is_point_decimal(t) ? 1 : 0;
    }
  // A comma as delimiter rules out the comma as decimal mark, and a tie goes to the point.
  plan.decimal = plan.delimiter != ',' && commas > points ? ',' : '.';

  // Header rows: the leading rows that are not mostly numbers, up to three,
  // and never all rows.
  int header_rows = 1;
  // The size test leaves at least one record below the header. A data row with a text time and one
  // number has a share of 1/2, which is not below 0.5, so it ends the header.
  while (header_rows < 3 && static_cast<std::size_t>(header_rows) + 1 < records.size() &&
         numeric_share(records[static_cast<std::size_t>(header_rows)], plan.decimal) < 0.5)
    ++header_rows;
  plan.header_rows = header_rows;
  // A single header row must hold the names, so the search for unit and device rows runs only from
  // two rows on. The unit test comes first, and a row found to hold units is not tested as a
  // device row.
  for (int r = 0; r < header_rows && header_rows > 1; ++r) {
    const auto& row = records[static_cast<std::size_t>(r)];
    if (!plan.unit_row && looks_like_unit_row(row)) plan.unit_row = r;
    else if (!plan.device_row && looks_like_device_row(row)) plan.device_row = r;
  }
  // If the two special rows use up the header, the unit row is given back so that the names can
  // come from it.
  if (header_rows - (plan.device_row ? 1 : 0) - (plan.unit_row ? 1 : 0) < 1) plan.unit_row.reset();

  const std::vector<std::vector<std::string>> header(records.begin(), records.begin() + header_rows);
  const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
  const std::size_t width = layout.names.size();
  std::vector<std::string> devices;
  for (const auto& d : layout.devices)
    if (!d.empty() && std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
  // The first device in the file becomes the proposal. The time column and the proposed mappings
  // are then limited to its columns and to those of no device.
  if (!devices.empty()) plan.device = devices.front();

  // Returns views into the records, which must stay unchanged while they are in use. Empty cells
  // and short rows are left out, so position k in the result is not row k.
  const auto samples_of = [&](std::size_t col) {
    std::vector<std::string_view> cells;
    for (std::size_t r = static_cast<std::size_t>(header_rows); r < records.size(); ++r) {
      if (col >= records[r].size()) continue;
      const std::string_view t = trim_space(records[r][col]);
      if (!t.empty()) cells.push_back(t);
    }
    return cells;
  };

  // The time column: by name within the chosen device, else the first
  // column whose cells all read as times.
  const std::vector<bool> chosen = device_columns(layout, plan.device);
  std::optional<std::size_t> time_col;
  for (std::size_t c = 0; c < width && !time_col; ++c)
    if (chosen[c] && is_time_header(layout.names[c])) time_col = c;
  std::optional<TimeGuess> time;
  // A column with a time name is kept even if no format fits. The plan then stays with its default
  // format, and the answer shows no first time.
  if (time_col) time = guess_time_format(samples_of(*time_col), plan.decimal);
  for (std::size_t c = 0; c < width && !time_col; ++c) {
    if (!chosen[c]) continue;
    const auto cells = samples_of(c);
    // Columns that start with a plain number are passed over, since a measurement around 45000
    // could be mistaken for a serial day. Numeric times are found only through the column's name.
    if (cells.empty() || reads_as_number(cells.front(), plan.decimal)) continue;
    if (auto guess = guess_time_format(cells, plan.decimal)) time_col = c, time = guess;
  }
  if (time_col) plan.time_column = layout.names[*time_col];
  if (time) plan.time_format = time->format;

  // One suggestion per column; per device, the best column of each channel.
  struct Entry {
    std::size_t col;
    Suggestion suggestion;
    std::string unit;
    UnitConversion conversion;
    std::string warning;
  };
  std::vector<Entry> entries;
  for (std::size_t c = 0; c < width; ++c) {
    // Every device's time column is a time column, not a channel.
    if ((time_col && c == *time_col) || is_time_header(layout.names[c])) continue;
    Entry e{c, suggest_channel(layout.names[c]), {}, {}, {}};
    const HeaderWords words = header_words(layout.names[c]);
    // A unit in the column's own header goes before the one from the unit row.
    e.unit = !words.unit.empty() ? words.unit : layout.units[c];
    if (!e.suggestion.channel.empty()) {
      std::string reason;
      if (const auto k = unit_conversion(e.suggestion.channel, e.unit, &reason)) {
        e.conversion = *k;
      } else {
        // A unit the channel cannot take withdraws the suggestion, but the column is still listed
        // with the reason, so that a user can choose another channel or unit.
        e.warning = "not mapped to " + e.suggestion.channel + ": " + reason;
        e.suggestion = {};
      }
    }
    entries.push_back(std::move(e));
  }
  // Gives each channel of a device to one column. Columns of no device share the empty name, so a
  // shared column and a device's column may both hold the same channel here.
  std::map<std::pair<std::string, std::string>, std::size_t> taken;  // (device, channel) -> entry
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The most confident columns choose first. The stable sort keeps file order among equals, so the
  // result is the same for the same file.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].suggestion.confidence > entries[b].suggestion.confidence;
  });
  for (const std::size_t i : order) {
    Entry& e = entries[i];
    if (e.suggestion.channel.empty()) continue;
    const auto key = std::make_pair(layout.devices[e.col], e.suggestion.channel);
    const auto [it, fresh] = taken.emplace(key, i);
    // The channel already belongs to a column of equal or higher confidence. This one loses its
    // suggestion and names the winner in its warning.
    if (!fresh) {
      e.warning = e.suggestion.channel + " is taken from " + quoted(layout.names[entries[it->second].col]);
      e.suggestion = {};
    }
  }
  // A phase set without a motor current: phase A stands for the motor current.
  for (const std::string& device : devices.empty() ? std::vector<std::string>{""} : devices) {
    if (taken.contains({device, "motor_current_a"})) continue;
    const auto phase_a = taken.find({device, "phase_a_current_a"});
    if (phase_a == taken.end()) continue;
    Entry& e = entries[phase_a->second];
    std::string others;
    for (const char* p : {"phase_b_current_a", "phase_c_current_a"})
      if (const auto o = taken.find({device, p}); o != taken.end())
        others += (others.empty() ? "" : ", ") + quoted(layout.names[entries[o->second].col]);
    e.suggestion.channel = "motor_current_a";
    e.warning = "phase A current taken as the motor current" + (others.empty() ? "" : "; the other phases: " + others);
    // The new claim is added before the old one is erased, because it still reads the entry number
    // through the iterator that the erase makes invalid.
    taken.emplace(std::make_pair(device, std::string("motor_current_a")), phase_a->second);
    taken.erase(phase_a);
  }

  Json columns = Json::make_array();
  for (const Entry& e : entries) {
    std::vector<double> values;
    std::string buffer;
    for (const auto cell : samples_of(e.col)) values.push_back(cell_number(cell, plan.decimal, buffer));
    std::string warning = e.warning;
    // A warning from the mapping steps is kept and not replaced by one about the values.
    if (warning.empty() && !e.suggestion.channel.empty()) {
      // The conversion is done on a copy, so the samples below show the numbers as the file has
      // them, next to the factor and offset that convert them.
      std::vector<double> converted = values;
      for (double& v : converted) v = v * e.conversion.factor + e.conversion.offset;
      warning = value_warning(e.suggestion.channel, e.unit, finite_median(converted));
    }
    // At most three samples are given. An unreadable value becomes null, as JSON has no way to
    // write NaN.
    Json samples = Json::make_array();
    for (std::size_t k = 0; k < values.size() && k < 3; ++k)
      samples.push(std::isfinite(values[k]) ? Json::from_real(values[k]) : Json::null());
    Json column = Json::make_object();
    column.set("source", Json::from_string(layout.names[e.col]));
    column.set("device", Json::from_string(layout.devices[e.col]));
    column.set("channel", e.suggestion.channel.empty() ? Json::null() : Json::from_string(e.suggestion.channel));
    column.set("unit", Json::from_string(e.unit));
    column.set("factor", Json::from_real(e.conversion.factor));
    column.set("offset", Json::from_real(e.conversion.offset));
    column.set("samples", std::move(samples));
    column.set("confidence", Json::from_real(e.suggestion.confidence));
    if (!warning.empty()) column.set("warning", Json::from_string(warning));
    columns.push(std::move(column));
    const bool in_device = plan.device.empty() || layout.devices[e.col].empty() || layout.devices[e.col] == plan.device;
    // Needed although each device has its channels only once: a column of no device may already
    // have put the same channel into the plan, and import_plan_from_json refuses a second one.
    const bool channel_free = std::none_of(plan.columns.begin(), plan.columns.end(),
                                           [&](const auto& m) { return m.second.channel == e.suggestion.channel; });
    // The reader finds columns by name and takes the first match, so a second column of the same
    // name could not be addressed by the plan.
    const bool source_free = std::none_of(plan.columns.begin(), plan.columns.end(),
                                          [&](const auto& m) { return m.first == layout.names[e.col]; });
    if (!e.suggestion.channel.empty() && in_device && channel_free && source_free)
      plan.columns.emplace_back(layout.names[e.col], ColumnMapping{e.suggestion.channel, e.unit});
  }

  Json answer = Json::make_object();
  Json dialect = Json::make_object();
  dialect.set("delimiter", Json::from_string(std::string(1, plan.delimiter)));
  dialect.set("decimal", Json::from_string(std::string(1, plan.decimal)));
  dialect.set("header_rows", Json::from_int(plan.header_rows));
  dialect.set("device_row", plan.device_row ? Json::from_int(*plan.device_row) : Json::null());
  dialect.set("unit_row", plan.unit_row ? Json::from_int(*plan.unit_row) : Json::null());
  answer.set("dialect", std::move(dialect));
  Json device_list = Json::make_array();
  for (const auto& d : devices) device_list.push(Json::from_string(d));
  answer.set("devices", std::move(device_list));
  if (time_col) {
    Json t = Json::make_object();
    t.set("column", Json::from_string(plan.time_column));
    t.set("format", Json::from_string(plan.time_format));
    // Without a recognised format there is no guess to ask, and the answer is false here and null
    // for the first time.
    t.set("ambiguous", Json::from_bool(time && time->ambiguous));
    t.set("first", time && time->first ? Json::from_string(iso_text(*time->first)) : Json::null());
    answer.set("time", std::move(t));
  } else {
    answer.set("time", Json::null());
  }
  answer.set("columns", std::move(columns));
  // The proposed plan goes out in the form import_plan_from_json reads, so it can be sent back as
  // it is or after changes.
  answer.set("import", import_plan_to_json(plan));
  // What each channel accepts, so a page can offer the units and show a
  // converted sample without a conversion table of its own.
  Json units = Json::make_object();
  for (const auto channel : import_channels()) {
    Json choices = Json::make_array();
    for (const std::string& unit : unit_choices(channel)) {
      // The result is used without a test, which relies on unit_choices listing only units that
      // unit_conversion accepts for the channel.
      const UnitConversion k = *unit_conversion(channel, unit);
      Json choice = Json::make_object();
      choice.set("unit", Json::from_string(unit));
      choice.set("factor", Json::from_real(k.factor));
      choice.set("offset", Json::from_real(k.offset));
      choices.push(std::move(choice));
    }
    units.set(std::string(channel), std::move(choices));
  }
  answer.set("units", std::move(units));
  return answer;
}

// ---------------------------------------------------------------- coverage

namespace {

struct Range {
  std::string_view channel;
  std::string_view label;
  double low;
  double high;
  std::string_view unit;
};

// The limits are in the channels' own units and agree with those in value_warning; a change to one
// list should be made in the other, or inspection and coverage would disagree.
constexpr Range PLAUSIBLE[] = {
    {"motor_temp_c", "Motor temperature", -40.0, 250.0, "°C"},
    {"intake_temp_c", "Intake temperature", -40.0, 250.0, "°C"},
    {"intake_pressure_psi", "Intake pressure", 0.0, 15000.0, "psi"},
    {"discharge_pressure_psi", "Discharge pressure", 0.0, 15000.0, "psi"},
    {"frequency_hz", "Drive frequency", 0.0, 90.0, "Hz"},
};

double latest_finite(const Series& s) {
  // Walks back from the end, so it depends on the rows being in time order. Without a finite value
  // it returns NaN, for which the comparisons made by the callers are false.
  for (auto it = s.rbegin(); it != s.rend(); ++it)
    if (std::isfinite(*it)) return *it;
  return kNaN;
}

// Accepts a null pointer, so the result of a channel lookup can be passed in directly; true also
// means that the pointer may be followed.
bool has_finite(const Series* s) {
  return s != nullptr && std::any_of(s->begin(), s->end(), [](double v) { return std::isfinite(v); });
}

std::string number_text(double v) { return fixed_text(v, 1); }

void range_warnings(std::vector<std::string>& out, std::string_view label, const Series& s, double low, double high,
                    std::string_view unit) {
  // The latest value and the median are judged apart, so one series can give two warnings: the
  // first catches a reading that has just gone wrong, the second a unit that is wrong throughout.
  const double latest = latest_finite(s);
  const double median = finite_median(s);
  const std::string bounds = number_text(low) + " to " + number_text(high) + " " + std::string(unit);
  if (std::isfinite(latest) && (latest < low || latest > high))
    out.push_back(std::string(label) + " reads " + number_text(latest) + " " + std::string(unit) +
                  " at the latest row, outside " + bounds + "; check the column's unit.");
  if (std::isfinite(median) && (median < low || median > high))
    out.push_back(std::string(label) + " has a median of " + number_text(median) + " " + std::string(unit) +
                  " over the series, outside " + bounds + "; check the column's unit.");
}

}  // namespace

std::vector<std::string> coverage_warnings(const TelemetryHistory& history, double rated_current_a) {
  std::vector<std::string> out;
  // A channel that is present but has no finite value counts as missing, the same as one that is
  // absent.
  std::vector<std::string> missing;
  for (const auto name : REQUIRED_CHANNELS)
    if (!has_finite(history.data.find(name))) missing.emplace_back(name);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    out.push_back(std::to_string(missing.size()) + " of " + std::to_string(REQUIRED_CHANNELS.size()) +
                  " required channels are missing: " + list +
                  "; the results below are not meaningful for those modes.");
  }
  for (const Range& r : PLAUSIBLE)
    if (const Series* s = history.data.find(r.channel); has_finite(s))
      range_warnings(out, r.label, *s, r.low, r.high, r.unit);
  const Series* current = history.data.find("motor_current_a");
  if (has_finite(current)) {
    Series load(*current);
    // The load is the current in percent of the rated current: 120 A at a rating of 40 A gives 300
    // and exceeds the limit of 250. The tiny lower bound avoids a division by zero; a rating of 0
    // then gives a huge load for any positive current.
    for (double& v : load) v = 100.0 * v / std::max(rated_current_a, 1e-9);
    range_warnings(out, "Motor load", load, -std::numeric_limits<double>::infinity(), 250.0, "%");
    for (auto& s : out)  // the load has no lower bound to name
      if (s.starts_with("Motor load")) {
        // The search text is 16 characters long, the number of characters replaced, so both must
        // change together. "outside -inf to 250.0 %" becomes "above 250.0 %".
        const std::size_t at = s.find("outside -inf to ");
        if (at != std::string::npos) s.replace(at, 16, "above ");
      }
    const Series* frequency = history.data.find("frequency_hz");
    // The rows of the two series are compared by index, so their lengths must agree.
    if (has_finite(frequency) && frequency->size() == current->size()) {
      std::size_t running = 0, dead = 0;
      for (std::size_t i = 0; i < current->size(); ++i) {
        // Written in the negative so that rows without a readable frequency are skipped along with
        // those where the drive stands still.
        if (!((*frequency)[i] > 1.0)) continue;
        ++running;
        // An unreadable current is not a zero: the row counts as running but not as dead.
        dead += (*current)[i] == 0.0 ? 1 : 0;
      }
      // The latest readings are judged first, and the majority is looked at only if they raise
      // nothing. It must be a true majority: 6 of 10 running rows at 0 A warn, 5 of 10 do not.
      const double latest_f = latest_finite(*frequency), latest_i = latest_finite(*current);
      if (latest_f > 1.0 && latest_i == 0.0)
        out.push_back("Motor current reads 0 A at the latest row while the drive runs at " + number_text(latest_f) +
                      " Hz; check the current column.");
      else if (running > 0 && dead * 2 > running)
        out.push_back("Motor current reads 0 A in most rows where the drive runs; check the current column.");
    }
  }
  return out;
}

Json coverage_json(const TelemetryHistory& history, const ImportReport* report, double rated_current_a) {
  Json out = Json::make_object();
  Json missing = Json::make_array();
  for (const auto name : REQUIRED_CHANNELS)
    if (!has_finite(history.data.find(name))) missing.push(Json::from_string(std::string(name)));
  out.set("required_missing", std::move(missing));
  // Here it is enough that the series exists, so a required channel with no finite value appears
  // both as recognised and as missing.
  Json recognised = Json::make_array();
  for (const auto name : import_channels())
    if (history.data.find(name) != nullptr) recognised.push(Json::from_string(std::string(name)));
  out.set("recognised", std::move(recognised));
  std::vector<std::string> others;
  for (const auto& [name, series] : history.data)
    if (!is_channel(name)) others.push_back(name);
  // Sorted by name so that the list does not depend on the order of the series in the history.
  std::sort(others.begin(), others.end());
  Json unrecognised = Json::make_array();
  for (auto& name : others) unrecognised.push(Json::from_string(std::move(name)));
  out.set("unrecognised", std::move(unrecognised));
  // Stays an empty object without a report, so the member is always there for the receiver.
  Json converted = Json::make_object();
  if (report)
    for (const auto& [channel, unit] : report->converted) converted.set(channel, Json::from_string(unit));
  out.set("converted", std::move(converted));
  Json warnings = Json::make_array();
  for (auto& w : coverage_warnings(history, rated_current_a)) warnings.push(Json::from_string(std::move(w)));
  out.set("warnings", std::move(warnings));
  return out;
}

}  // namespace rvlt
