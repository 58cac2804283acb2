// core/derived_series.h
//
// From a telemetry history and an asset configuration to the SeriesMap: every
// column gap-filled, then the sixteen derived engineering series. Pure.
#pragma once

#include "core/records.h"

namespace rvlt {

SeriesMap derive_series(const TelemetryHistory& history, const AssetConfig& asset);

}  // namespace rvlt
