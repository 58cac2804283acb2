// The alarm-system figures over hand-made alarm lists.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/analysis/alarm_kpis.h"
#include "core/io/timestamps.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;

const Instant T0 = _parse_timestamp("2026-12-01T00:00:00+00:00", 0);

AlarmOccurrence at(std::string key, std::chrono::seconds start, std::optional<std::chrono::seconds> end = 0s) {
  AlarmOccurrence o{std::move(key), T0 + start, std::nullopt};
  if (end) o.end = T0 + start + *end;
  return o;
}

TEST(AlarmKpis, CountsTheGuidesFiguresOverAPeriod) {
  std::vector<AlarmOccurrence> list;
  // Twelve starts of one alarm within ten minutes on day one: a flood, and
  // it chatters (three within a minute).
  for (int i = 0; i < 12; ++i) list.push_back(at("W-1/score", std::chrono::seconds(i * 20)));
  // Another alarm twice a day apart: neither chatters nor floods.
  list.push_back(at("W-2/score", 6h));
  list.push_back(at("W-2/score", 30h));
  // Still active two days in: stale at the period's end.
  list.push_back(at("W-3/no_data", 1h, std::nullopt));
  const AlarmKpis k = alarm_kpis(list, T0, T0 + 48h);
  EXPECT_EQ(k.alarms, 15);
  EXPECT_DOUBLE_EQ(k.alarms_per_day, 7.5);
  EXPECT_EQ(k.peak_per_10_minutes, 12);
  EXPECT_DOUBLE_EQ(k.flood_share, 1.0 / (48 * 6));
  EXPECT_EQ(k.chattering, 1);
  EXPECT_EQ(k.stale, 1);
  EXPECT_DOUBLE_EQ(k.top_10_share, 1.0);
}

TEST(AlarmKpis, EdgesOfThePeriodAndOfTheWindows) {
  struct Case {
    const char* what;
    std::vector<AlarmOccurrence> list;
    std::int64_t alarms, peak, chattering, stale;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0, 0, 0},
      {"three in exactly a minute chatter", {at("a", 0s), at("a", 30s), at("a", 60s)}, 3, 3, 1, 0},
      {"three in just over a minute do not", {at("a", 0s), at("a", 30s), at("a", 61s)}, 3, 3, 0, 0},
      {"three of different alarms do not", {at("a", 0s), at("b", 1s), at("c", 2s)}, 3, 3, 0, 0},
      {"a ten-minute window excludes its end", {at("a", 0s), at("b", 600s)}, 2, 1, 0, 0},
      {"starts outside the period are not counted", {at("a", -10s), at("a", 49h)}, 0, 0, 0, 0},
      {"ended before the period's end is not stale", {at("a", 0s, 47h)}, 1, 1, 0, 0},
      {"active for just under a day is not stale", {at("a", 24h + 1s, std::nullopt)}, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const AlarmKpis k = alarm_kpis(c.list, T0, T0 + 48h);
    EXPECT_EQ(k.alarms, c.alarms) << c.what;
    EXPECT_EQ(k.peak_per_10_minutes, c.peak) << c.what;
    EXPECT_EQ(k.chattering, c.chattering) << c.what;
    EXPECT_EQ(k.stale, c.stale) << c.what;
  }
}

TEST(AlarmKpis, TheTopTenShareAndAPeriodFromTheListItself) {
  std::vector<AlarmOccurrence> list;
  // Twelve alarms, the first twice: the ten most frequent hold 11 of 13.
  for (int a = 0; a < 12; ++a) list.push_back(at("alarm " + std::to_string(a), std::chrono::hours(a)));
  list.push_back(at("alarm 0", 20h));
  const AlarmKpis k = alarm_kpis(list);
  EXPECT_EQ(k.from, T0);
  EXPECT_EQ(k.to, T0 + 24h);  // never shorter than a day
  EXPECT_DOUBLE_EQ(k.top_10_share, 11.0 / 13.0);
}

}  // namespace
}  // namespace rvlt
