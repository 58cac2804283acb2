// core/failure_modes.h
//
// The eight failure-mode screens, their evidence lines and their recommended
// checks. Pure; the tables are read-only constants.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"

namespace rvlt {

// The fixed mode order, which also breaks ties between equal probabilities.
extern const std::array<std::string_view, 8> MODE_NAMES;

// Mode name to its two checks, in MODE_NAMES order.
extern const std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 8> MODE_ACTIONS;

// The two checks of a mode (empty for an unknown name).
std::vector<std::string> mode_actions(std::string_view mode);

// Mode name to score series (n values in [0, 1]), in MODE_NAMES order.
OrderedMap<Series> _failure_mode_scores(const SeriesMap& series, const AssetConfig& asset,
                                        const Thresholds& limits);

// One to three evidence texts for the mode.
std::vector<std::string> _mode_evidence(std::string_view mode, const SeriesMap& series,
                                        const Thresholds& limits, const AssetConfig& asset);

}  // namespace rvlt
