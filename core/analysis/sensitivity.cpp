// core/analysis/sensitivity.cpp
#include "core/analysis/sensitivity.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "core/model/errors.h"
#include "core/runtime/parallel.h"
#include "core/analysis/pipeline.h"

namespace rvlt {
namespace {

TelemetryHistory scenario_history(const TelemetryHistory& history, const std::string& parameter,
                                  double multiplier) {
  TelemetryHistory scenario;
  scenario.timestamps = history.timestamps;
  scenario.data = history.data;
  scenario.source = history.source.empty() ? "scenario" : history.source;
  // NaN times anything stays NaN, so missing readings stay missing.
  for (double& value : *scenario.data.find(parameter)) value *= multiplier;
  check_history(scenario);
  return scenario;
}

SensitivityOutcome run_scenario(const TelemetryHistory& history, const AssetConfig& asset, const Thresholds& limits,
                                const std::string& parameter, double multiplier, ScenarioMemo& memo) {
  // Only the headline figures are read, so the row texts are not written.
  const AnalysisResult result =
      analyze_figures(scenario_history(history, parameter, multiplier), asset, limits, DEFAULT_BASELINE_FRACTION, &memo);
  SensitivityOutcome outcome;
  outcome.multiplier = multiplier;
  outcome.risk_pct = 100.0 * result.latest_risk;
  outcome.days_to_critical = result.forecast.predicted_days_to_critical.value_or(0.0);
  outcome.leading_mode_probability_pct = 100.0 * result.failure_modes.front().probability;
  return outcome;
}

}  // namespace

std::vector<SensitivityOutcome> sensitivity_run(const TelemetryHistory& history, const AssetConfig& asset,
                                                const Thresholds& limits, const std::string& parameter,
                                                const std::vector<double>& multipliers) {
  if (!history.data.contains(parameter)) throw InputError("Telemetry does not contain '" + parameter + "'.");

  const std::size_t count = multipliers.size();
  std::vector<SensitivityOutcome> outcomes(count);
  const std::size_t workers =
      std::min<std::size_t>(count, std::max<unsigned>(1, std::thread::hardware_concurrency()));
  if (workers <= 1) {
    ScenarioMemo memo;
    for (std::size_t i = 0; i < count; ++i)
      outcomes[i] = run_scenario(history, asset, limits, parameter, multipliers[i], memo);
    return outcomes;
  }

  // Each scenario is a pure function of shared read-only inputs and writes
  // only its own slot, so the list is the one a serial run makes. Indices are
  // handed out in increasing order: once one fails, every lower index has
  // already been taken, so stopping early still reports the failure of the
  // lowest index, as the serial run would.
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    ScenarioMemo memo;
    for (std::size_t i = next.fetch_add(1); i < count && !failed.load(); i = next.fetch_add(1)) {
      try {
        outcomes[i] = run_scenario(history, asset, limits, parameter, multipliers[i], memo);
      } catch (...) {
        failures[i] = std::current_exception();
        failed.store(true);
      }
    }
  };
  std::vector<std::unique_ptr<Handoff>> others;
  others.reserve(workers - 1);
  for (std::size_t k = 1; k < workers; ++k) {
    std::unique_ptr<Handoff> other = Handoff::start(work);
    if (!other) break;  // fewer threads only make the run slower
    others.push_back(std::move(other));
  }
  work();
  for (const std::unique_ptr<Handoff>& other : others) other->wait();  // work() keeps its failures

  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return outcomes;
}

Json to_json(const SensitivityOutcome& outcome) {
  Json object = Json::make_object();
  object.set("multiplier", Json::from_real(outcome.multiplier));
  object.set("risk_pct", Json::from_real(outcome.risk_pct));
  object.set("days_to_critical", Json::from_real(outcome.days_to_critical));
  object.set("leading_mode_probability_pct", Json::from_real(outcome.leading_mode_probability_pct));
  return object;
}

}  // namespace rvlt
