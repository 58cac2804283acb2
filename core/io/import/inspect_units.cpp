// core/io/import/inspect_units.cpp
#include "core/io/import/inspect_units.h"

#include <cmath>
#include <limits>

#include "core/io/units.h"
#include "core/model/channels.h"

namespace rvlt::import_detail {

// Judges a column by its median against the range that find_channel gives for its channel.
// value_warning compares the median as it stands and returns a text, empty when there is nothing
// to say. plausible_unit first converts the median from the written unit and returns a better
// unit, or nullopt. Both choose their test by the channel's name or suffix.
std::string value_warning(std::string_view channel, const std::string& unit, double median) {
  if (!std::isfinite(median)) return "no readable values in the first rows";
  const std::string shown = unit.empty() ? channel_unit(channel) : unit;
  const Channel* row = find_channel(channel);
  if (row == nullptr) return {};
  const double low = row->low, high = row->high;
  if (channel.ends_with("_psi")) {
    if (median > high) {
      // The median is tried as if it were a count of Pa: 20000000 becomes about 2900 psi. The
      // conversion is used unchecked, so each _psi channel must accept Pa.
      const double as_pa = median * unit_conversion(channel, "Pa")->factor;
      return "values far above any downhole pressure in " + shown + (as_pa <= high ? "; Pa?" : "");
    }
    if (median < low) return "negative pressures in " + shown;
  } else if (channel.ends_with("_temp_c")) {
    if (median > high) {
      // A median of 350 would be 76.85 °C if it were kelvin. °F is offered whenever kelvin does
      // not fit, without a test of its own.
      const bool kelvin = median - 273.15 >= low && median - 273.15 <= high;
      return "values far above any downhole temperature in " + shown + (kelvin ? "; K?" : "; °F?");
    }
    if (median < low) return "values below any downhole temperature in " + shown;
  } else if (channel == "frequency_hz") {
    if (median > high) return "values above any drive frequency in " + shown + "; rpm?";
  } else if (channel == "liquid_rate_bpd") {
    if (median < low) return "negative rates in " + shown;
  }
  return {};
}

std::optional<std::string> plausible_unit(std::string_view channel, const std::string& unit, double median,
                                          double expected_rate_bpd) {
  if (!std::isfinite(median)) return std::nullopt;
  // A unit that does not convert gives NaN, which fails every comparison below, so it leads to no
  // suggestion.
  const auto in_channel_unit = [&](std::string_view candidate) {
    const auto k = unit_conversion(channel, candidate);
    return k ? median * k->factor + k->offset : std::numeric_limits<double>::quiet_NaN();
  };
  const double as_written = in_channel_unit(unit);
  const Channel* row = find_channel(channel);
  // An unknown channel gets infinite bounds that no value exceeds, which leaves only the rate test
  // able to answer.
  const double low = row ? row->low : -std::numeric_limits<double>::infinity();
  const double high = row ? row->high : std::numeric_limits<double>::infinity();
  if (channel.ends_with("_psi") && as_written > high) {
    const double pa = in_channel_unit("Pa");
    if (pa >= low && pa <= high) return "Pa";
  } else if (channel.ends_with("_temp_c") && as_written > high && (unit.empty() || unit_key(unit) == "c")) {
    // The median itself is tested, as a kelvin reading: 233 to 523 is about -40 to 250 °C.
    if (median >= 233.0 && median <= 523.0) return "K";
  } else if (channel == "vibration_g" && as_written > high) {
    if (in_channel_unit("m/s2") <= high) return "m/s2";
  } else if (channel.ends_with("_bpd") && expected_rate_bpd > 0.0 && as_written > 0.0 &&
             as_written < expected_rate_bpd / 20.0) {
    std::optional<std::string> best;
    // Logarithms make half and double the expected rate equally far away. With 2000 expected, a
    // median of 13 is about 1960 bpd as m3/h and 7060 as L/s; both are within a factor of four,
    // and m3/h wins as the nearer.
    double nearest = std::log(4.0);  // within a factor of four of the expected rate
    for (const char* candidate : {"m3/h", "L/s"}) {
      const double distance = std::abs(std::log(in_channel_unit(candidate) / expected_rate_bpd));
      if (distance <= nearest) best = candidate, nearest = distance;
    }
    return best;
  }
  return std::nullopt;
}

}  // namespace rvlt::import_detail
