// tests/support/history_rows.h
//
// Rows [from, to) of a history as a history of their own: the prefixes and
// chunks the monitor's tests and benchmarks feed it.
#pragma once

#include <cstddef>

#include "core/model/records.h"

namespace rvlt::testing {

inline TelemetryHistory rows_of(const TelemetryHistory& h, std::size_t from, std::size_t to) {
  TelemetryHistory out;
  out.timestamps.assign(h.timestamps.begin() + static_cast<std::ptrdiff_t>(from),
                        h.timestamps.begin() + static_cast<std::ptrdiff_t>(to));
  for (const auto& [name, values] : h.data)
    out.data.set(name, Series(values.begin() + static_cast<std::ptrdiff_t>(from),
                              values.begin() + static_cast<std::ptrdiff_t>(to)));
  return out;
}

}  // namespace rvlt::testing
