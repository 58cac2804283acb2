/*
 * Runs the demo analysis and then a sensitivity run through one AppState, the object both calls
 * share, and condenses their outcomes into a single JSON line. Any std::exception from either
 * step, or from building that line, ends in the catch block, which turns it into a message and
 * status 1.
 */
#include "app/smoke_test.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "app/command_line.h"
#include "core/analysis/sensitivity.h"
#include "core/io/json.h"
#include "core/io/numbers.h"
#include "core/io/records_json.h"
#include "web_app/app_state.h"

namespace rvlt {

namespace {

constexpr const char* PROGRAM = "ravolith-welvantis";

}  // namespace

int run_smoke_test() {
  try {
    AppState state;
    AssetConfig asset;
    asset.asset_name = "ESP-SMOKE";
    Json request = Json::make_object();
    request.set("asset", to_json(asset));
    request.set("thresholds", to_json(Thresholds{}));
    request.set("demo", Json::from_bool(true));
    request.set("csv", Json::from_string(""));
    const AnalysisResult result = state.analyze(request);
    // Three multipliers are passed, 0.7, 1.0 and 1.3; the count of outcomes is printed below, not
    // checked against three.
    const std::vector<SensitivityOutcome> outcomes =
        state.sensitivity([] { return SensitivityRequest{"gas_volume_fraction_pct", {0.7, 1.0, 1.3}}; });

    Json line = Json::make_object();
    line.set("modes", Json::from_int(static_cast<std::int64_t>(result.failure_modes.size())));
    line.set("risk", Json::from_real(round_to_decimals(result.latest_risk, 4)));
    line.set("rows", Json::from_int(result.sample_count));
    line.set("sensitivity", Json::from_int(static_cast<std::int64_t>(outcomes.size())));
    line.set("status", Json::from_string(result.status));
    line.set("title", Json::from_string(APP_TITLE));
    // Reached only after both runs succeed, so a failure in them leaves standard output empty.
    std::cout << to_json_compact(line) << "\n";
    std::cout.flush();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": the smoke test failed: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace rvlt
