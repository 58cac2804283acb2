// core/demo.h
//
// The synthetic demo history: an ESP that runs healthily for the first 58 % of
// the record and then degrades, with growing gas-slug oscillations. Deterministic
// for a given (points, seed). Pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace rvlt {

TelemetryHistory generate_demo_history(std::size_t points = 720, std::uint64_t seed = 17);

}  // namespace rvlt
