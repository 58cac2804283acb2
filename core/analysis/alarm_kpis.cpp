#include "core/analysis/alarm_kpis.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace rvlt {

namespace {

using namespace std::chrono_literals;

// The guides' own bounds: a flood is more than ten alarms in ten minutes, an
// alarm chatters when it comes three times in a minute, and one active for a
// day is stale.
constexpr auto FLOOD_WINDOW = 10min;
constexpr std::int64_t FLOOD_ALARMS = 10;
constexpr auto CHATTER_WINDOW = 1min;
constexpr std::size_t CHATTER_COUNT = 3;
constexpr auto STALE_AFTER = 24h;
constexpr std::size_t TOP_ALARMS = 10;

}  // namespace

AlarmKpis alarm_kpis(const std::vector<AlarmOccurrence>& occurrences, std::optional<Instant> from,
                     std::optional<Instant> to) {
  AlarmKpis k;
  if (!from || !to) {
    std::optional<Instant> first, last;
    for (const AlarmOccurrence& o : occurrences) {
      if (!first || o.start < *first) first = o.start;
      const Instant latest = o.end ? std::max(o.start, *o.end) : o.start;
      if (!last || latest > *last) last = latest;
    }
    const Instant now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    if (!from) from = first.value_or(to.value_or(now) - 24h);
    if (!to) to = std::max(last.value_or(*from), *from + 24h);
  }
  k.from = *from;
  k.to = std::max(*to, *from);

  std::vector<Instant> starts;
  std::map<std::string, std::vector<Instant>> by_key;
  for (const AlarmOccurrence& o : occurrences) {
    if (o.start < k.from || o.start > k.to) continue;
    starts.push_back(o.start);
    by_key[o.key].push_back(o.start);
  }
  // Stale: still active at the period's end, having begun a day or more before it.
  for (const AlarmOccurrence& o : occurrences)
    if (o.start <= k.to - STALE_AFTER && (!o.end || *o.end > k.to)) ++k.stale;

  std::sort(starts.begin(), starts.end());
  k.alarms = static_cast<std::int64_t>(starts.size());
  const double days = std::chrono::duration<double, std::ratio<86400>>(k.to - k.from).count();
  k.alarms_per_day = static_cast<double>(k.alarms) / std::max(days, 1.0 / 1440.0);

  // The worst ten minutes, sliding from each start.
  for (std::size_t i = 0, j = 0; i < starts.size(); ++i) {
    while (starts[i] - starts[j] >= FLOOD_WINDOW) ++j;
    k.peak_per_10_minutes = std::max<std::int64_t>(k.peak_per_10_minutes, static_cast<std::int64_t>(i - j + 1));
  }
  // Flood: fixed ten-minute intervals from the period's start.
  const auto intervals = std::max<std::int64_t>(1, (k.to - k.from + FLOOD_WINDOW - 1us) / FLOOD_WINDOW);
  std::map<std::int64_t, std::int64_t> per_interval;
  for (const Instant s : starts) ++per_interval[(s - k.from) / FLOOD_WINDOW];
  std::int64_t flooded = 0;
  for (const auto& [interval, count] : per_interval) flooded += count > FLOOD_ALARMS;
  k.flood_share = static_cast<double>(flooded) / static_cast<double>(intervals);

  std::vector<std::size_t> counts;
  for (auto& [key, times] : by_key) {
    std::sort(times.begin(), times.end());
    for (std::size_t i = CHATTER_COUNT - 1; i < times.size(); ++i)
      if (times[i] - times[i - (CHATTER_COUNT - 1)] <= CHATTER_WINDOW) {
        ++k.chattering;
        break;
      }
    counts.push_back(times.size());
  }
  std::sort(counts.rbegin(), counts.rend());
  std::size_t top = 0;
  for (std::size_t i = 0; i < std::min(TOP_ALARMS, counts.size()); ++i) top += counts[i];
  k.top_10_share = starts.empty() ? 0.0 : static_cast<double>(top) / static_cast<double>(starts.size());
  return k;
}

}  // namespace rvlt
