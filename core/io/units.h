// core/io/units.h
//
// Units of the telemetry channels and exact conversions into them. Every
// channel carries its unit in its name's suffix (`_psi`, `_c`, `_bpd`, ...);
// a field export may carry another unit of the same quantity, which converts
// by value × factor + offset. Conversion constants are the defined ones
// (1 lbf/in² = 0.45359237 kg × 9.80665 m/s² / (0.0254 m)², 1 bbl = 42 US gal
// = 0.158987294928 m³), so nothing here is rounded beyond double precision.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rvlt {

// value_in_channel_unit = value × factor + offset.
struct UnitConversion {
  double factor = 1.0;
  double offset = 0.0;
  bool identity() const { return factor == 1.0 && offset == 0.0; }
};

// The written unit of a channel name by its suffix ("psi", "°C", "A", "mA",
// "V", "g", "Hz", "bpd", "%", "ppm"); empty for a name without a known unit
// suffix.
std::string channel_unit(std::string_view channel);

// A unit text reduced to the form the tables know: lower case, blanks,
// degree signs and superscripts folded ("m³/d" and "m3/d" alike, "°F" as
// "f", "kg/cm²" as "kg/cm2"). Empty when nothing is left.
std::string unit_key(std::string_view unit);

// True when `unit` names any unit of the tables (of any channel).
bool is_known_unit(std::string_view unit);

// The conversion of `unit` into `channel`'s unit; an empty unit means the
// channel's own unit. Nothing when the unit is unknown or measures another
// quantity; `reason` then says why in a short phrase ("rpm is a shaft speed,
// not a drive frequency").
std::optional<UnitConversion> unit_conversion(std::string_view channel, std::string_view unit,
                                              std::string* reason = nullptr);

// The units offered for a channel, as written for the user, the channel's
// own first; each converts by unit_conversion.
std::vector<std::string> unit_choices(std::string_view channel);

}  // namespace rvlt
