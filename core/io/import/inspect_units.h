// core/io/import/inspect_units.h
//
// Whether a column's values are plausible for its channel in the unit it was
// given, and which unit makes them plausible when they are not.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rvlt::import_detail {

// A plausibility warning for a column's converted values, with the likely
// unit where one fits.
std::string value_warning(std::string_view channel, const std::string& unit, double median);

// A unit that makes a column's values plausible when the written one (or
// none) does not: pressures in the millions are Pa, temperatures of 233 to
// 523 without a unit are K, vibration above 20 g is m/s², and a rate a
// twentieth of the pump's expected one (when known) is the hourly or
// per-second unit that brings it nearest that rate. Nothing when the written
// unit fits or no other does. `median` is in the written unit.
std::optional<std::string> plausible_unit(std::string_view channel, const std::string& unit, double median,
                                          double expected_rate_bpd);

}  // namespace rvlt::import_detail
