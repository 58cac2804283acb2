// core/pipeline.h
//
// The single entry point of the analytics engine. Reads the clock once (for
// generated_at); otherwise a pure function of its arguments, safe to run on
// several threads at once.
#pragma once

#include <string>

#include "core/records.h"

namespace rvlt {

// Throws ValueError "At least 8 telemetry rows are required." below 8 rows.
AnalysisResult analyze_history(const TelemetryHistory& history, const AssetConfig& asset = {},
                               const Thresholds& limits = {}, double baseline_fraction = 0.35);

// "CRITICAL", "ALERT", "WATCH" or "NORMAL".
std::string _status(double risk, const AssetConfig& asset);

}  // namespace rvlt
