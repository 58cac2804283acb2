/*
 * Turns a channel's name suffix and a free-text unit into a linear conversion, value × factor +
 * offset, or into a phrase saying why there is none. The suffix picks one family of units from a
 * constant table, and the unit text is reduced to a short key that is looked up in that family
 * alone. Keeping the lookup inside the family matters because one key can mean different things:
 * "ma" has factor 1 for a `_ma` channel and 1e-3 for an `_a` channel. The same table feeds the
 * test for known unit words, while the list offered to the user is kept separately and must stay
 * in step with it.
 */
#include "core/io/units.h"

#include <array>
#include <set>
#include <string>
#include <vector>

namespace rvlt {

namespace {

// Defined constants: the pound-force per square inch in pascals, the barrel
// in cubic metres and in US gallons, standard gravity.
constexpr double PSI_PA = 0.45359237 * 9.80665 / (0.0254 * 0.0254);
constexpr double BBL_M3 = 0.158987294928;
constexpr double BBL_GAL = 42.0;
constexpr double STANDARD_GRAVITY = 9.80665;

struct UnitRow {
  std::string_view key;  // as unit_key gives it
  double factor;
  // Added after the factor, so it is expressed in the channel unit: Fahrenheit uses -160/9, which
  // is -32 × 5/9, and 212 °F gives 212 × 5/9 - 160/9 = 100 °C.
  double offset;
};

struct Family {
  std::string_view suffix;     // channel name suffix
  std::string_view written;    // the channel unit as the user reads it
  // Keys here and in `refused` must already be in the form unit_key returns, because they are
  // compared byte for byte; a row written "kPa" or "m³/d" would never match.
  std::vector<UnitRow> units;  // to the channel unit
  // Units of a neighbouring quantity that a header often carries, with the
  // reason they cannot be converted.
  std::vector<std::pair<std::string_view, std::string_view>> refused;
};

// The table is built on the first call and never changed afterwards, so pointers and views into it
// stay valid for later callers. Flow factors combine a time and a volume: 10 gpm is 10 × 1440 /
// 42, about 342.9 bpd. Gauge and absolute pressure spellings share one factor with offset 0, so
// the reference pressure is not shifted.
const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"_psi", "psi",
       {{"psi", 1.0, 0.0},
        {"psia", 1.0, 0.0},
        {"psig", 1.0, 0.0},
        {"lbf/in2", 1.0, 0.0},
        {"bar", 1e5 / PSI_PA, 0.0},
        {"bara", 1e5 / PSI_PA, 0.0},
        {"barg", 1e5 / PSI_PA, 0.0},
        {"mbar", 1e2 / PSI_PA, 0.0},
        {"pa", 1.0 / PSI_PA, 0.0},
        {"kpa", 1e3 / PSI_PA, 0.0},
        {"kpaa", 1e3 / PSI_PA, 0.0},
        {"kpag", 1e3 / PSI_PA, 0.0},
        {"mpa", 1e6 / PSI_PA, 0.0},
        {"kg/cm2", 98066.5 / PSI_PA, 0.0},
        {"kgf/cm2", 98066.5 / PSI_PA, 0.0},
        {"atm", 101325.0 / PSI_PA, 0.0}},
       {{"m", "a head in metres is not a pressure"}, {"ft", "a head in feet is not a pressure"}}},
      {"_c", "°C",
       {{"c", 1.0, 0.0},
        {"degc", 1.0, 0.0},
        {"celsius", 1.0, 0.0},
        {"f", 5.0 / 9.0, -160.0 / 9.0},
        {"degf", 5.0 / 9.0, -160.0 / 9.0},
        {"fahrenheit", 5.0 / 9.0, -160.0 / 9.0},
        {"k", 1.0, -273.15},
        {"kelvin", 1.0, -273.15}},
       {}},
      {"_ma", "mA",
       {{"ma", 1.0, 0.0}, {"a", 1e3, 0.0}, {"amp", 1e3, 0.0}, {"amps", 1e3, 0.0}, {"ua", 1e-3, 0.0}},
       {{"mohm", "an insulation resistance is not a current"}, {"gohm", "an insulation resistance is not a current"}}},
      {"_a", "A",
       {{"a", 1.0, 0.0}, {"amp", 1.0, 0.0}, {"amps", 1.0, 0.0}, {"ma", 1e-3, 0.0}, {"ka", 1e3, 0.0}},
       {}},
      {"_v", "V", {{"v", 1.0, 0.0}, {"volt", 1.0, 0.0}, {"volts", 1.0, 0.0}, {"kv", 1e3, 0.0}, {"mv", 1e-3, 0.0}}, {}},
      {"_g", "g",
       {{"g", 1.0, 0.0}, {"m/s2", 1.0 / STANDARD_GRAVITY, 0.0}, {"mg", 1e-3, 0.0}},
       {{"mm/s", "mm/s is a vibration velocity, not an acceleration in g"},
        {"in/s", "in/s is a vibration velocity, not an acceleration in g"},
        {"ips", "in/s is a vibration velocity, not an acceleration in g"},
        {"um", "a displacement is not an acceleration in g"}}},
      {"_hz", "Hz",
       {{"hz", 1.0, 0.0}, {"khz", 1e3, 0.0}},
       {{"rpm", "rpm is a shaft speed, not a drive frequency"},
        {"%", "a speed in percent is not a drive frequency"}}},
      {"_bpd", "bpd",
       {{"bpd", 1.0, 0.0},
        {"bbl/d", 1.0, 0.0},
        {"bbl/day", 1.0, 0.0},
        {"bfpd", 1.0, 0.0},
        {"blpd", 1.0, 0.0},
        {"stb/d", 1.0, 0.0},
        {"b/d", 1.0, 0.0},
        {"m3/d", 1.0 / BBL_M3, 0.0},
        {"m3/day", 1.0 / BBL_M3, 0.0},
        {"sm3/d", 1.0 / BBL_M3, 0.0},
        {"m3/h", 24.0 / BBL_M3, 0.0},
        {"l/min", 1440.0 / (1000.0 * BBL_M3), 0.0},
        {"lpm", 1440.0 / (1000.0 * BBL_M3), 0.0},
        {"l/s", 86400.0 / (1000.0 * BBL_M3), 0.0},
        {"gpm", 1440.0 / BBL_GAL, 0.0},
        {"gal/min", 1440.0 / BBL_GAL, 0.0}},
       {}},
      {"_pct", "%",
       {{"%", 1.0, 0.0}, {"pct", 1.0, 0.0}, {"percent", 1.0, 0.0}, {"fraction", 100.0, 0.0}, {"frac", 100.0, 0.0},
        {"v/v", 100.0, 0.0}, {"1", 100.0, 0.0}},
       {}},
      {"_ppm", "ppm", {{"ppm", 1.0, 0.0}, {"ppb", 1e-3, 0.0}, {"%", 1e4, 0.0}, {"pct", 1e4, 0.0}}, {}},
  };
  return table;
}

// The match is case-sensitive and looks only at the end of the name. The result points into the
// shared table, so the caller must not free it; null means that no suffix fits.
const Family* family_of(std::string_view channel) {
  // "_ma" before "_a": the longer suffix decides.
  for (const Family& family : families())
    if (channel.ends_with(family.suffix)) {
      if (family.suffix == "_a" && channel.ends_with("_ma")) continue;
      return &family;
    }
  return nullptr;
}

}  // namespace

std::string channel_unit(std::string_view channel) {
  const Family* family = family_of(channel);
  return family ? std::string(family->written) : std::string();
}

std::vector<std::string> unit_choices(std::string_view channel) {
  // Each text must reduce through unit_key to a key in `units` of the same family, or the user
  // could pick a unit that unit_conversion rejects: "kg/cm²" becomes "kg/cm2" and "°F" becomes
  // "f". A new family needs a row here too, otherwise its channels get an empty list.
  static const std::pair<std::string_view, std::vector<std::string>> table[] = {
      {"_psi", {"psi", "psia", "psig", "bar", "kPa", "MPa", "Pa", "kg/cm\u00B2"}},
      {"_c", {"\u00B0C", "\u00B0F", "K"}},
      {"_ma", {"mA", "A"}},
      {"_a", {"A", "mA"}},
      {"_v", {"V", "kV"}},
      {"_g", {"g", "m/s\u00B2"}},
      {"_hz", {"Hz"}},
      {"_bpd", {"bpd", "m\u00B3/d", "L/min", "gpm"}},
      {"_pct", {"%", "fraction"}},
      {"_ppm", {"ppm", "%"}},
  };
  const Family* family = family_of(channel);
  if (family == nullptr) return {};
  for (const auto& [suffix, units] : table)
    if (suffix == family->suffix) return units;
  return {};
}

std::string unit_key(std::string_view unit) {
  std::string out;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const auto c = static_cast<unsigned char>(unit[i]);
    // Testing prefixes of the remaining text keeps a two-byte sign cut off at the end of the input
    // from being read past its end.
    const std::string_view rest = unit.substr(i);
    if (rest.starts_with("\xC2\xB0") || rest.starts_with("\xC2\xBA")) {  // degree and ordinal signs
      // The signs handled here take two bytes in UTF-8: this step passes the first and the loop's
      // own increment the second. Without it the trailing byte would land in the key and spoil the
      // match.
      ++i;
      continue;
    }
    if (rest.starts_with("\xC2\xB2")) {
      out.push_back('2');
      ++i;
      continue;
    }
    if (rest.starts_with("\xC2\xB3")) {
      out.push_back('3');
      ++i;
      continue;
    }
    if (rest.starts_with("\xC2\xB5") || rest.starts_with("\xCE\xBC")) {  // micro sign, Greek mu
      out.push_back('u');
      ++i;
      continue;
    }
    // Dropping the caret lets "m/s^2" and "m/s²" both arrive as "m/s2".
    if (c == ' ' || c == '\t' || c == '^' || c == '.' || c == '_') continue;
    // Only ASCII letters are lowered, independent of the locale; bytes of other characters pass
    // through unchanged.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
  }
  // Blanks are dropped above, so "deg C" arrives here as "degc".
  if (out.starts_with("deg") && out.size() == 4) return std::string(1, out[3]);  // "degc" also listed, "degk" not
  return out;
}

bool is_known_unit(std::string_view unit) {
  // Inspection asks this of every header word and cell it looks at.
  static const std::set<std::string_view, std::less<>> keys = [] {
    std::set<std::string_view, std::less<>> out = {"s", "ms", "utc"};
    for (const Family& family : families()) {
      for (const UnitRow& row : family.units) out.insert(row.key);
      // Refused units count as known, so "rpm" is recognized as a unit word although
      // unit_conversion turns it down for a `_hz` channel.
      for (const auto& refused : family.refused) out.insert(refused.first);
    }
    return out;
  }();
  const std::string key = unit_key(unit);
  return !key.empty() && keys.contains(key);
}

std::optional<UnitConversion> unit_conversion(std::string_view channel, std::string_view unit,
                                              std::string* reason) {
  const Family* family = family_of(channel);
  const std::string key = unit_key(unit);
  // Checked before the family, so a channel without a unit suffix still gets the identity
  // conversion when no unit is given. A text of nothing but blanks, dots or underscores counts as
  // empty too.
  if (key.empty()) return UnitConversion{};
  if (family == nullptr) {
    if (reason) *reason = "the channel has no unit to convert '" + std::string(unit) + "' into";
    return std::nullopt;
  }
  for (const UnitRow& row : family->units)
    if (row.key == key) return UnitConversion{row.factor, row.offset};
  // Runs only after the convertible units have failed, so a specific explanation takes precedence
  // over the general message below. `reason` is written only on failure; on success it keeps
  // whatever the caller had in it.
  for (const auto& [refused, why] : family->refused)
    if (refused == key) {
      if (reason) *reason = std::string(why);
      return std::nullopt;
    }
  if (reason)
    *reason = "'" + std::string(unit) + "' does not convert to " + std::string(family->written);
  return std::nullopt;
}

}  // namespace rvlt
