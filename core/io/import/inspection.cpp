// core/io/import/inspection.cpp
//
// Inspection reads only the start of the text, so a file of hundreds of
// megabytes is judged on its first rows.
#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "core/io/import/common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/io/units.h"
#include "core/model/errors.h"

namespace rvlt {

using namespace import_detail;

namespace {

// ------------------------------------------------------------- headers

struct HeaderWords {
  std::vector<std::string> words;  // lower case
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
      const std::size_t end = header.find(close, i + 1);
      if (end != std::string_view::npos) {
        out.unit = std::string(trim_space(header.substr(i + 1, end - i - 1)));
        i = end;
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
    if (c == '%') {
      flush();
      out.words.push_back("%");
      previous = 0;
      continue;
    }
    if (!is_alnum(c)) {
      flush();
      previous = 0;
      continue;
    }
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

bool is_time_header(std::string_view header) {
  static const std::set<std::string, std::less<>> names = {
      "timestamp", "time", "date", "datetime", "ts", "timeutc", "datetimeutc", "timestamputc",
      "localtime", "sampletime", "dateandtime", "timeanddate", "tagtime",
  };
  return names.contains(join(header_words(header).words, ""));
}

struct Synonym {
  std::string_view channel;
  std::string_view phrase;  // lower-case words
  double weight;            // lower for words that name a quantity, not a place
};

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
    const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
    if (end > start) out.emplace_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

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

Suggestion suggest_words(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  const std::string compact = join(words, "");
  Suggestion best;
  for (const Synonym& s : synonyms()) {
    const std::vector<std::string> run = split_words(s.phrase);
    const std::string run_compact = join(run, "");
    double score = 0.0;
    if (compact == run_compact) score = 0.9;
    else if (contains_run(words, run)) score = 0.7;
    else if (run_compact.size() >= 5 && compact.find(run_compact) != std::string::npos) score = 0.6;
    score *= s.weight;
    if (score > best.confidence) best = {std::string(s.channel), score};
  }
  if (best.confidence < 0.35) return {};
  best.confidence = std::round(best.confidence * 100.0) / 100.0;
  return best;
}

Suggestion suggest_channel(std::string_view header) {
  // A header that the canonical reader already maps is certain.
  const std::string canonical = _canonical_header(header);
  if (is_channel(canonical)) return {canonical, 1.0};
  return suggest_words(header_words(header).words);
}

// A tag's last name part: a unit word in it is part of the name
// ("MotorAmps"), as the unit comes from the export's unit column.
Suggestion suggest_tag(std::string_view name) {
  const Suggestion by_header = suggest_channel(name);
  if (!by_header.channel.empty()) return by_header;
  HeaderWords h = header_words(name);
  if (!h.unit.empty()) h.words.push_back(unit_key(h.unit));
  return suggest_words(h.words);
}

// The start of the text: header rows and up to `rows` more records by line
// ends (a quoted line break only shortens the sample).
std::string_view head_of(std::string_view text, std::size_t rows) {
  std::size_t pos = 0;
  for (std::size_t line = 0; line < rows + 3 && pos < text.size(); ++line) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return text;
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return text.substr(0, pos);
}

std::vector<std::vector<std::string>> records_of(std::string_view text, char delimiter, std::size_t limit) {
  Scanner scanner(text, delimiter);
  std::vector<std::vector<std::string>> records;
  bool ended = false;
  while (records.size() < limit) {
    std::vector<std::string> record = read_record(scanner, ended);
    if (ended && record.empty()) break;
    records.push_back(std::move(record));
    if (ended) break;
  }
  return records;
}

char sniff_delimiter(std::string_view text) {
  char best = ',';
  double best_score = -1.0;
  for (const char d : {',', ';', '\t', '|'}) {
    const auto records = records_of(text, d, 40);
    std::map<std::size_t, std::size_t> counts;
    for (const auto& r : records) ++counts[r.size()];
    std::size_t mode = 0, mode_count = 0;
    for (const auto& [width, n] : counts)
      if (n > mode_count || (n == mode_count && width > mode)) mode = width, mode_count = n;
    if (mode < 2 || records.empty()) continue;
    const double consistency = static_cast<double>(mode_count) / static_cast<double>(records.size());
    const double score = consistency * 1000.0 + static_cast<double>(std::min<std::size_t>(mode, 999));
    if (score > best_score) best_score = score, best = d;
  }
  return best;
}

bool is_comma_decimal(std::string_view cell) {
  const std::size_t comma = cell.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 >= cell.size()) return false;
  for (std::size_t i = 0; i < cell.size(); ++i)
    if (i != comma && !is_digit(cell[i]) && !(i == 0 && cell[i] == '-') && cell[i] != '.') return false;
  return true;
}

bool is_point_decimal(std::string_view cell) {
  const std::size_t point = cell.find('.');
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
  return filled > 0 && units * 2 >= filled;
}

bool looks_like_device_row(const std::vector<std::string>& row) {
  std::size_t repeats = 0;
  std::set<std::string_view> distinct;
  std::string_view previous;
  for (const auto& cell : row) {
    const std::string_view t = trim_space(cell);
    if (t.empty()) {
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
  for (const std::string_view format : {"%Y/%m/%d %H:%M[:%S]", "%d.%m.%Y %H:%M[:%S]", "%m/%d/%Y %I:%M[:%S] %p"})
    if (auto read = read_all(cells, format, decimal)) return TimeGuess{std::string(format), false, read->front()};
  const auto month_first = read_all(cells, "%m/%d/%Y %H:%M[:%S]", decimal);
  const auto day_first = read_all(cells, "%d/%m/%Y %H:%M[:%S]", decimal);
  if (month_first && day_first) {
    // Both read every row: the reading whose instants ascend is the likely one.
    const bool month_up = ascending(*month_first), day_up = ascending(*day_first);
    if (month_up && !day_up) return TimeGuess{"%m/%d/%Y %H:%M[:%S]", true, month_first->front()};
    return TimeGuess{"%d/%m/%Y %H:%M[:%S]", true, day_first->front()};
  }
  if (month_first) return TimeGuess{"%m/%d/%Y %H:%M[:%S]", false, month_first->front()};
  if (day_first) return TimeGuess{"%d/%m/%Y %H:%M[:%S]", false, day_first->front()};
  if (auto read = read_all(cells, "iso", decimal)) return TimeGuess{"iso", false, read->front()};
  return std::nullopt;
}

// A plausibility warning for a column's converted values, with the likely
// unit where one fits.
std::string value_warning(std::string_view channel, const std::string& unit, double median) {
  if (!std::isfinite(median)) return "no readable values in the first rows";
  const std::string shown = unit.empty() ? channel_unit(channel) : unit;
  if (channel.ends_with("_psi")) {
    if (median > 15000.0) {
      const double as_pa = median * unit_conversion(channel, "Pa")->factor;
      return "values far above any downhole pressure in " + shown + (as_pa <= 15000.0 ? "; Pa?" : "");
    }
    if (median < 0.0) return "negative pressures in " + shown;
  } else if (channel.ends_with("_temp_c")) {
    if (median > 250.0) {
      const bool kelvin = median - 273.15 >= -40.0 && median - 273.15 <= 250.0;
      return "values far above any downhole temperature in " + shown + (kelvin ? "; K?" : "; °F?");
    }
    if (median < -40.0) return "values below any downhole temperature in " + shown;
  } else if (channel == "frequency_hz") {
    if (median > 90.0) return "values above any drive frequency in " + shown + "; rpm?";
  } else if (channel == "liquid_rate_bpd") {
    if (median < 0.0) return "negative rates in " + shown;
  }
  return {};
}

using Records = std::vector<std::vector<std::string>>;

// The decimal mark by the data cells' majority, then the header rows: the
// leading rows that are not mostly numbers, up to three, and never all rows.
void detect_dialect(const Records& records, ImportPlan& plan) {
  std::size_t commas = 0, points = 0;
  for (std::size_t r = std::min<std::size_t>(3, records.size()); r < records.size(); ++r)
    for (const auto& cell : records[r]) {
      const std::string_view t = trim_space(cell);
      commas += is_comma_decimal(t) ? 1 : 0;
      points += is_point_decimal(t) ? 1 : 0;
    }
  plan.decimal = plan.delimiter != ',' && commas > points ? ',' : '.';

  int header_rows = 1;
  while (header_rows < 3 && static_cast<std::size_t>(header_rows) + 1 < records.size() &&
         numeric_share(records[static_cast<std::size_t>(header_rows)], plan.decimal) < 0.5)
    ++header_rows;
  plan.header_rows = header_rows;
  for (int r = 0; r < header_rows && header_rows > 1; ++r) {
    const auto& row = records[static_cast<std::size_t>(r)];
    if (!plan.unit_row && looks_like_unit_row(row)) plan.unit_row = r;
    else if (!plan.device_row && looks_like_device_row(row)) plan.device_row = r;
  }
  if (header_rows - (plan.device_row ? 1 : 0) - (plan.unit_row ? 1 : 0) < 1) plan.unit_row.reset();
}

// The trimmed, non-empty data cells of a column.
std::vector<std::string_view> samples_of(const Records& records, int header_rows, std::size_t col) {
  std::vector<std::string_view> cells;
  for (std::size_t r = static_cast<std::size_t>(header_rows); r < records.size(); ++r) {
    if (col >= records[r].size()) continue;
    const std::string_view t = trim_space(records[r][col]);
    if (!t.empty()) cells.push_back(t);
  }
  return cells;
}

struct TimeChoice {
  std::optional<std::size_t> col;
  std::optional<std::size_t> clock;  // the time of day, when col holds the date alone
  std::optional<TimeGuess> guess;
};

bool is_named(std::string_view header, std::initializer_list<std::string_view> names) {
  const std::string compact = join(header_words(header).words, "");
  return std::find(names.begin(), names.end(), compact) != names.end();
}

// A date column beside a time-of-day column, in either order: dates without
// a clock, clocks without a date, which read as times once joined.
std::optional<TimeChoice> split_time(const Records& records, const Layout& layout, const std::vector<bool>& chosen,
                                     const ImportPlan& plan) {
  const auto all = [](const std::vector<std::string_view>& cells, auto&& test) {
    return !cells.empty() && std::all_of(cells.begin(), cells.end(), test);
  };
  std::optional<std::size_t> date, clock;
  for (std::size_t c = 0; c < layout.names.size(); ++c) {
    if (!chosen[c]) continue;
    const auto cells = samples_of(records, plan.header_rows, c);
    if (!date && is_named(layout.names[c], {"date", "localdate", "sampledate", "day"}) &&
        all(cells, [](std::string_view t) { return t.find(':') == std::string_view::npos; }))
      date = c;
    else if (!clock && is_named(layout.names[c], {"time", "localtime", "timeofday", "clock", "sampletime"}) &&
             all(cells, [](std::string_view t) {
               return t.find(':') != std::string_view::npos && t.find_first_of("/-.") == std::string_view::npos;
             }))
      clock = c;
  }
  if (!date || !clock) return std::nullopt;
  const auto dates = samples_of(records, plan.header_rows, *date);
  const auto clocks = samples_of(records, plan.header_rows, *clock);
  if (dates.size() != clocks.size()) return std::nullopt;
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < dates.size(); ++i) joined.push_back(std::string(dates[i]) + " " + std::string(clocks[i]));
  const std::vector<std::string_view> cells(joined.begin(), joined.end());
  auto guess = guess_time_format(cells, plan.decimal);
  if (!guess) return std::nullopt;
  return TimeChoice{date, clock, std::move(guess)};
}

// The time column: by name within the chosen device, else the first
// column whose cells all read as times.
TimeChoice find_time(const Records& records, const Layout& layout, const ImportPlan& plan) {
  const std::size_t width = layout.names.size();
  const std::vector<bool> chosen = device_columns(layout, plan.device);
  if (auto split = split_time(records, layout, chosen, plan)) return *split;
  TimeChoice out;
  for (std::size_t c = 0; c < width && !out.col; ++c)
    if (chosen[c] && is_time_header(layout.names[c])) out.col = c;
  if (out.col) out.guess = guess_time_format(samples_of(records, plan.header_rows, *out.col), plan.decimal);
  for (std::size_t c = 0; c < width && !out.col; ++c) {
    if (!chosen[c]) continue;
    const auto cells = samples_of(records, plan.header_rows, c);
    if (cells.empty() || reads_as_number(cells.front(), plan.decimal)) continue;
    if (auto guess = guess_time_format(cells, plan.decimal)) out.col = c, out.guess = guess;
  }
  return out;
}

// A unit that makes a column's values plausible when the written one (or
// none) does not: pressures in the millions are Pa, temperatures of 233 to
// 523 without a unit are K, vibration above 20 g is m/s², and a rate a
// twentieth of the pump's expected one (when known) is the hourly or
// per-second unit that brings it nearest that rate. Nothing when the written
// unit fits or no other does. `median` is in the written unit.
std::optional<std::string> plausible_unit(std::string_view channel, const std::string& unit, double median,
                                          double expected_rate_bpd) {
  if (!std::isfinite(median)) return std::nullopt;
  const auto in_channel_unit = [&](std::string_view candidate) {
    const auto k = unit_conversion(channel, candidate);
    return k ? median * k->factor + k->offset : std::numeric_limits<double>::quiet_NaN();
  };
  const double as_written = in_channel_unit(unit);
  if (channel.ends_with("_psi") && as_written > 15000.0) {
    const double pa = in_channel_unit("Pa");
    if (pa >= 0.0 && pa <= 15000.0) return "Pa";
  } else if (channel.ends_with("_temp_c") && as_written > 250.0 && (unit.empty() || unit_key(unit) == "c")) {
    if (median >= 233.0 && median <= 523.0) return "K";
  } else if (channel == "vibration_g" && as_written > 20.0) {
    if (in_channel_unit("m/s2") <= 20.0) return "m/s2";
  } else if (channel.ends_with("_bpd") && expected_rate_bpd > 0.0 && as_written > 0.0 &&
             as_written < expected_rate_bpd / 20.0) {
    std::optional<std::string> best;
    double nearest = std::log(4.0);  // within a factor of four of the expected rate
    for (const char* candidate : {"m3/h", "L/s"}) {
      const double distance = std::abs(std::log(in_channel_unit(candidate) / expected_rate_bpd));
      if (distance <= nearest) best = candidate, nearest = distance;
    }
    return best;
  }
  return std::nullopt;
}

struct Entry {
  std::size_t col;
  Suggestion suggestion;
  std::string unit;
  UnitConversion conversion;
  std::string warning;
};

// One suggestion per column; per device, the best column of each channel;
// a phase set without a motor current lends phase A to it.
std::vector<Entry> suggest_columns(const Layout& layout, const TimeChoice& time,
                                   const std::vector<std::string>& devices, const std::vector<std::string>& spoken,
                                   bool tags = false) {
  std::vector<Entry> entries;
  for (std::size_t c = 0; c < layout.names.size(); ++c) {
    // Every device's time column is a time column, not a channel.
    if (c == time.col || c == time.clock || is_time_header(layout.names[c])) continue;
    Entry e{c, tags ? suggest_tag(spoken[c]) : suggest_channel(spoken[c]), {}, {}, {}};
    const HeaderWords words = header_words(spoken[c]);
    e.unit = tags ? layout.units[c] : !words.unit.empty() ? words.unit : layout.units[c];
    if (!e.suggestion.channel.empty()) {
      std::string reason;
      if (const auto k = unit_conversion(e.suggestion.channel, e.unit, &reason)) {
        e.conversion = *k;
      } else {
        e.warning = "not mapped to " + e.suggestion.channel + ": " + reason;
        e.suggestion = {};
      }
    }
    entries.push_back(std::move(e));
  }
  std::map<std::pair<std::string, std::string>, std::size_t> taken;  // (device, channel) -> entry
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].suggestion.confidence > entries[b].suggestion.confidence;
  });
  for (const std::size_t i : order) {
    Entry& e = entries[i];
    if (e.suggestion.channel.empty()) continue;
    const auto key = std::make_pair(layout.devices[e.col], e.suggestion.channel);
    const auto [it, fresh] = taken.emplace(key, i);
    if (!fresh) {
      e.warning = e.suggestion.channel + " is taken from " + quoted(layout.names[entries[it->second].col]);
      e.suggestion = {};
    }
  }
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
    taken.emplace(std::make_pair(device, std::string("motor_current_a")), phase_a->second);
    taken.erase(phase_a);
  }
  return entries;
}

// The answer's column entries, and the plan's mappings of the chosen device.
Json columns_json(const std::vector<Entry>& entries, const std::vector<std::vector<std::string_view>>& samples_by_col,
                  const Layout& layout, ImportPlan& plan, std::vector<std::string>& notes, double expected_rate_bpd) {
  Json columns = Json::make_array();
  for (Entry e : entries) {
    std::vector<double> values;
    std::string buffer;
    for (const auto cell : samples_by_col[e.col])
      values.push_back(cell_number(cell, plan.decimal, buffer));
    // The values may tell a unit the header gets wrong or leaves out; the
    // suggestion then takes it, less sure than of a header, and says so.
    std::string note;
    if (!e.suggestion.channel.empty() && e.warning.empty())
      if (const auto better = plausible_unit(e.suggestion.channel, e.unit, finite_median(values), expected_rate_bpd)) {
        note = (e.unit.empty() ? "no unit given" : "unit row says " + e.unit) + "; the values fit " + *better;
        notes.push_back(quoted(layout.names[e.col]) + ": " + note + ".");
        e.unit = *better;
        e.conversion = *unit_conversion(e.suggestion.channel, e.unit);
        e.suggestion.confidence = std::round(e.suggestion.confidence * 0.6 * 100.0) / 100.0;
      }
    std::string warning = e.warning;
    if (warning.empty() && !e.suggestion.channel.empty()) {
      std::vector<double> converted = values;
      for (double& v : converted) v = v * e.conversion.factor + e.conversion.offset;
      warning = value_warning(e.suggestion.channel, e.unit, finite_median(converted));
    }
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
    if (!note.empty()) column.set("note", Json::from_string(note));
    columns.push(std::move(column));
    const bool in_device = plan.device.empty() || layout.devices[e.col].empty() || layout.devices[e.col] == plan.device;
    const bool channel_free = std::none_of(plan.columns.begin(), plan.columns.end(),
                                           [&](const auto& m) { return m.second.channel == e.suggestion.channel; });
    const bool source_free = std::none_of(plan.columns.begin(), plan.columns.end(),
                                          [&](const auto& m) { return m.first == layout.names[e.col]; });
    if (!e.suggestion.channel.empty() && in_device && channel_free && source_free)
      plan.columns.emplace_back(layout.names[e.col], ColumnMapping{e.suggestion.channel, e.unit});
  }
  return columns;
}

// ------------------------------------------------------------ long layout

struct LongColumns {
  std::size_t tag, value;
  std::optional<std::size_t> quality, unit, device;
};

// A tag-per-row table: a tag column and a value column by name.
std::optional<LongColumns> long_columns(const std::vector<std::string>& header) {
  std::optional<std::size_t> tag, value, quality, unit, device;
  for (std::size_t c = 0; c < header.size(); ++c) {
    const std::string_view name = trim_space(header[c]);
    if (!tag && is_named(name, {"tag", "tagname", "point", "pointname", "signal", "variable", "name"})) tag = c;
    else if (!value && is_named(name, {"value", "val", "pv", "reading", "measurement"})) value = c;
    else if (!quality && is_named(name, {"quality", "status", "q", "flag", "qualitycode"})) quality = c;
    else if (!unit && is_named(name, {"unit", "units", "eu", "engunits", "engineeringunits", "uom"})) unit = c;
    else if (!device && is_named(name, {"device", "well", "asset", "equipment"})) device = c;
  }
  if (!tag || !value) return std::nullopt;
  return LongColumns{*tag, *value, quality, unit, device};
}

// The distinct tags of the sampled rows, as the columns of a wide table:
// name the tag, device the part before its last separator ("ESP07" of
// "ESP07.MotorAmps") or the device column, unit the unit column's.
struct TagTable {
  Layout layout;
  std::vector<std::string> spoken;  // the tag's last name part, for the synonyms
  std::vector<std::vector<std::string_view>> samples;
  std::vector<std::string> devices;
};

TagTable tag_table(const Records& records, const LongColumns& cols) {
  TagTable t;
  const auto cell = [](const std::vector<std::string>& row, std::optional<std::size_t> col) {
    return col && *col < row.size() ? trim_space(row[*col]) : std::string_view();
  };
  for (std::size_t r = 1; r < records.size(); ++r) {
    const std::string_view tag = cell(records[r], cols.tag);
    if (tag.empty()) continue;
    auto at = std::find(t.layout.names.begin(), t.layout.names.end(), tag);
    const auto i = static_cast<std::size_t>(at - t.layout.names.begin());
    if (at == t.layout.names.end()) {
      const std::size_t cut = tag.find_last_of(".:/\\");
      t.layout.names.emplace_back(tag);
      t.spoken.emplace_back(cut == std::string_view::npos ? tag : tag.substr(cut + 1));
      t.layout.devices.emplace_back(cols.device ? cell(records[r], cols.device)
                                    : cut == std::string_view::npos ? std::string_view() : tag.substr(0, cut));
      t.layout.units.emplace_back(cell(records[r], cols.unit));
      t.samples.emplace_back();
    }
    if (const std::string_view v = cell(records[r], cols.value); !v.empty()) t.samples[i].push_back(v);
  }
  for (const auto& d : t.layout.devices)
    if (!d.empty() && std::find(t.devices.begin(), t.devices.end(), d) == t.devices.end()) t.devices.push_back(d);
  // One well's tags: the prefix names no choice. A device column filters
  // rows, so every tag stays in the map whatever well it was first seen in.
  if (t.devices.size() < 2) t.devices.clear();
  if (t.devices.empty() || cols.device) std::fill(t.layout.devices.begin(), t.layout.devices.end(), std::string());
  return t;
}

Json dialect_json(const ImportPlan& plan) {
  Json dialect = Json::make_object();
  set_dialect_members(dialect, plan);
  dialect.set("encoding", Json::from_string(plan.encoding));
  dialect.set("layout", Json::from_string(plan.layout));
  return dialect;
}

Json time_json(const ImportPlan& plan, const TimeChoice& time) {
  if (!time.col) return Json::null();
  Json t = Json::make_object();
  t.set("column", Json::from_string(plan.time_column));
  t.set("format", Json::from_string(plan.time_format));
  t.set("ambiguous", Json::from_bool(time.guess && time.guess->ambiguous));
  t.set("first", time.guess && time.guess->first ? Json::from_string(iso_text(*time.guess->first)) : Json::null());
  if (time.clock) t.set("clock_column", Json::from_string(plan.clock_column));
  return t;
}

// What each channel accepts, so a page can offer the units and show a
// converted sample without a conversion table of its own.
Json units_json() {
  Json units = Json::make_object();
  for (const auto channel : import_channels()) {
    Json choices = Json::make_array();
    for (const std::string& unit : unit_choices(channel)) {
      const UnitConversion k = *unit_conversion(channel, unit);
      Json choice = Json::make_object();
      choice.set("unit", Json::from_string(unit));
      choice.set("factor", Json::from_real(k.factor));
      choice.set("offset", Json::from_real(k.offset));
      choices.push(std::move(choice));
    }
    units.set(std::string(channel), std::move(choices));
  }
  return units;
}

// The first rows of the file as UTF-8 text, in `decoded` when they had to be
// decoded; sets the plan's encoding. UTF-16 is decoded whole, as its line
// ends are two bytes; the other encodings are judged and decoded on their
// first rows alone.
std::string_view decoded_head(std::string_view full_text, std::size_t max_rows, ImportPlan& plan,
                              std::string& decoded) {
  std::string_view text = head_of(full_text, max_rows);
  plan.encoding = std::string(detect_text_encoding(text));
  if (plan.encoding == "utf-8") return checked_text(text);
  decoded = decode_text(plan.encoding.starts_with("utf-16") ? full_text : text, plan.encoding);
  return head_of(decoded, max_rows);
}

// The columns of a long table: one entry per tag of the sampled rows, and the
// plan's tag, value, quality and device columns.
Json long_table_columns(const Records& records, const LongColumns& long_cols, const Layout& layout,
                        std::vector<std::string>& devices, ImportPlan& plan, std::vector<std::string>& unit_notes,
                        double expected_rate_bpd) {
  const TagTable tags = tag_table(records, long_cols);
  devices = tags.devices;
  if (long_cols.device) {
    for (std::size_t r = 1; r < records.size(); ++r)
      if (*long_cols.device < records[r].size()) {
        const std::string d(trim_space(records[r][*long_cols.device]));
        if (!d.empty() && std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
      }
    plan.device_column = layout.names[*long_cols.device];
  }
  if (!devices.empty()) plan.device = devices.front();
  plan.tag_column = layout.names[long_cols.tag];
  plan.value_column = layout.names[long_cols.value];
  if (long_cols.quality) plan.quality_column = layout.names[*long_cols.quality];
  const std::vector<Entry> entries = suggest_columns(tags.layout, TimeChoice{}, tags.devices, tags.spoken, true);
  return columns_json(entries, tags.samples, tags.layout, plan, unit_notes, expected_rate_bpd);
}

}  // namespace

Json inspect_csv(std::string_view full_text, std::size_t max_rows, double expected_rate_bpd) {
  ImportPlan plan;
  std::string decoded;
  const std::string_view text = decoded_head(full_text, max_rows, plan, decoded);
  plan.delimiter = sniff_delimiter(text);
  const Records records = records_of(text, plan.delimiter, max_rows + 3);
  if (records.empty() || records.front().empty() ||
      (records.front().size() == 1 && trim_space(records.front()[0]).empty()))
    throw ValueError("CSV has no header row.");
  detect_dialect(records, plan);
  // A long table's tag cells are words: its one header row is by name.
  const auto long_cols = long_columns(records.front());
  if (long_cols) {
    plan.layout = "long";
    plan.header_rows = 1;
    plan.device_row.reset();
    plan.unit_row.reset();
  }

  const Records header(records.begin(), records.begin() + plan.header_rows);
  const Layout layout = layout_of(header, plan.device_row, plan.unit_row);
  std::vector<std::string> devices;
  for (const auto& d : layout.devices)
    if (!d.empty() && std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);

  const TimeChoice time = find_time(records, layout, plan);
  if (time.col) plan.time_column = layout.names[*time.col];
  if (time.clock) plan.clock_column = layout.names[*time.clock];
  if (time.guess) plan.time_format = time.guess->format;

  Json columns;
  std::vector<std::string> unit_notes;
  if (long_cols) {
    columns = long_table_columns(records, *long_cols, layout, devices, plan, unit_notes, expected_rate_bpd);
  } else {
    if (!devices.empty()) plan.device = devices.front();
    std::vector<std::vector<std::string_view>> samples;
    for (std::size_t c = 0; c < layout.names.size(); ++c) samples.push_back(samples_of(records, plan.header_rows, c));
    const std::vector<Entry> entries = suggest_columns(layout, time, devices, layout.names);
    columns = columns_json(entries, samples, layout, plan, unit_notes, expected_rate_bpd);
  }

  Json answer = Json::make_object();
  answer.set("dialect", dialect_json(plan));
  Json device_list = Json::make_array();
  for (const auto& d : devices) device_list.push(Json::from_string(d));
  answer.set("devices", std::move(device_list));
  answer.set("time", time_json(plan, time));
  answer.set("columns", std::move(columns));
  answer.set("import", import_plan_to_json(plan));
  answer.set("units", units_json());
  Json notes = Json::make_array();
  if (plan.encoding == "windows-1252")
    notes.push(Json::from_string("The file is not UTF-8 text; it was read as Windows-1252, the code page Excel "
                                 "writes CSV files in. Check the names and units shown."));
  for (const std::string& note : unit_notes) notes.push(Json::from_string(note));
  answer.set("notes", std::move(notes));
  return answer;
}

}  // namespace rvlt
