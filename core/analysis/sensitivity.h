// core/analysis/sensitivity.h
//
// Reruns the whole analysis with one raw channel scaled by each multiplier.
// Scenarios are independent; several run on all cores, and the list keeps the
// multiplier order with exactly the results of a one-by-one run.
#pragma once

#include <string>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

struct SensitivityOutcome {
  double multiplier = 0.0;
  double risk_pct = 0.0;
  double days_to_critical = 0.0;
  double leading_mode_probability_pct = 0.0;
};

// Throws InputError "Telemetry does not contain '{parameter}'." when the
// parameter is not a column of history.data; any scenario's failure ends the run.
std::vector<SensitivityOutcome> sensitivity_run(const TelemetryHistory& history, const AssetConfig& asset,
                                                const Thresholds& limits, const std::string& parameter,
                                                const std::vector<double>& multipliers);

// {multiplier, risk_pct, days_to_critical, leading_mode_probability_pct}.
Json to_json(const SensitivityOutcome& outcome);

}  // namespace rvlt
