// core/io/import/inspect_units.cpp
#include "core/io/import/inspect_units.h"

#include <cmath>
#include <limits>

#include "core/io/units.h"

namespace rvlt::import_detail {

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

}  // namespace rvlt::import_detail
