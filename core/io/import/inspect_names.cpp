// core/io/import/inspect_names.cpp
//
// The synonyms of each channel, weighed: a word that names a quantity and no
// place ("current", "pressure") suggests less than a full phrase.
#include "core/io/import/inspect_names.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/io/import/common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/units.h"

namespace rvlt::import_detail {

namespace {

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

}  // namespace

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

bool is_named(std::string_view header, std::initializer_list<std::string_view> names) {
  const std::string compact = join(header_words(header).words, "");
  return std::find(names.begin(), names.end(), compact) != names.end();
}

Suggestion suggest_channel(std::string_view header) {
  // A header that the canonical reader already maps is certain.
  const std::string canonical = _canonical_header(header);
  if (is_channel(canonical)) return {canonical, 1.0};
  return suggest_words(header_words(header).words);
}

Suggestion suggest_tag(std::string_view name) {
  const Suggestion by_header = suggest_channel(name);
  if (!by_header.channel.empty()) return by_header;
  HeaderWords h = header_words(name);
  if (!h.unit.empty()) h.words.push_back(unit_key(h.unit));
  return suggest_words(h.words);
}

}  // namespace rvlt::import_detail
