// Arbitrary bytes as a backtest's events file. The reader must either refuse
// the text with a InputError or give events with distinct, non-empty assets,
// and scoring a short replay series against each event must hold together.
#include <set>
#include <string>

#include "core/model/errors.h"
#include "fleet/backtest.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<rvlt::fleet::FailureEvent> events;
  try {
    events = rvlt::fleet::read_events_csv(text);
  } catch (const rvlt::InputError&) {
    return 0;
  }
  std::set<std::string> assets;
  for (const auto& event : events) {
    require(!event.asset.empty(), "every event names an asset");
    require(assets.insert(event.asset).second, "no asset has two events");
    const std::vector<rvlt::fleet::Replay> replays = {
        {event.failure_at - std::chrono::hours(48), 100, 0.7, "ALERT"},
        {event.failure_at - std::chrono::hours(24), 100, 0.9, "CRITICAL"},
        {event.failure_at, 100, 0.9, "CRITICAL"},
    };
    const auto scored = rvlt::fleet::score_replays(replays, event.failure_at, 1.0);
    require(scored.replays == 3, "every replay up to the failure counts");
    require(scored.lead_days_alert == 1.0, "the first alarm within the horizon gives the lead");
    require(scored.false_alarm_episodes == 1, "the alarm before the horizon is false");
  }
  return 0;
}
