// core/analysis/derived_series.h
//
// From a telemetry history and an asset configuration to the SeriesMap: every
// column gap-filled, then the derived engineering series (DERIVED_SERIES,
// core/model/channels.h). Pure.
#pragma once

#include "core/model/records.h"
#include "core/analysis/series_memo.h"

namespace rvlt {

// Slots a memo for derive_series needs.
inline constexpr std::size_t DERIVED_MEMO_SLOTS = 5;

// With a memo (DERIVED_MEMO_SLOTS slots), windowed series whose inputs it
// holds come from there; the series are the same either way.
SeriesMap derive_series(const TelemetryHistory& history, const AssetConfig& asset, SeriesMemo* memo = nullptr);

}  // namespace rvlt
