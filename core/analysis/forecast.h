// core/analysis/forecast.h
//
// Days until the smoothed risk reaches the critical threshold, with a planning
// range, a date, the method used and a confidence. Pure.
#pragma once

#include <vector>

#include "core/model/records.h"

namespace rvlt {

// Every field is filled. The date is the UTC date of the last reading plus
// the unrounded days; one beyond the four-digit years (an extreme threshold or
// run-life) is clamped to "0001-01-01" or "9999-12-31". n >= 1 rows.
ForecastResult _forecast(const Series& risk, const std::vector<Instant>& timestamps, const AssetConfig& asset,
                         double quality);

}  // namespace rvlt
