// core/analysis/demo.h
//
// The synthetic demo history: an ESP that runs healthily for the first 58 % of
// the record and then degrades, with growing gas-slug oscillations. Deterministic
// for a given (points, seed). Pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

// `points` hourly rows from 2026-01-01T00:00:00 UTC; source "synthetic-demo";
// the readings the channel table gives a demo draw, in table order.
TelemetryHistory generate_demo_history(std::size_t points = 720, std::uint64_t seed = 17);

// The noise-free shape under every channel: the degradation d, zero through
// the first 58 % of the record and 1 at its last row, and the gas slug
// sin(theta) * d with theta running over eighteen periods.
std::vector<double> demo_degradation(std::size_t points);
std::vector<double> demo_slug(std::size_t points);

}  // namespace rvlt
