// core/forecast.h
//
// Days until the smoothed risk reaches the critical threshold, with a planning
// range, a date, the method used and a confidence. Pure.
#pragma once

#include <vector>

#include "core/records.h"

namespace rvlt {

ForecastResult _forecast(const Series& risk, const std::vector<Instant>& timestamps, const AssetConfig& asset,
                         double quality);

}  // namespace rvlt
