// core/analysis/pipeline_for_tests.h
//
// analyze_history without its alarm episodes (and without the leading modes
// only they read), every other member the same, so that a benchmark can
// weigh what the episodes add to the analysis a user waits for. The program
// always analyses with them.
#pragma once

#include "core/analysis/pipeline.h"

namespace rvlt::testing {

AnalysisResult analyze_history_without_alarms(const TelemetryHistory& history, const AssetConfig& asset = {},
                                              const Thresholds& limits = {},
                                              double baseline_fraction = DEFAULT_BASELINE_FRACTION);

}  // namespace rvlt::testing
