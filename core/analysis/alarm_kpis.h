// core/analysis/alarm_kpis.h
//
// The alarm-system figures an engineer reviews alongside the alarm list, in
// the manner of the alarm-management guides (EEMUA 191, ISA-18.2): how many
// alarms a day, the worst ten minutes, how much of the time the list was in
// flood, which alarms chatter, which have stayed active for a day or more,
// and how much of the load the ten most frequent alarms make.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

// One alarm episode as the figures see it. `key` names the alarm it belongs
// to (the same alarm raised again has the same key).
struct AlarmOccurrence {
  std::string key;
  Instant start;
  std::optional<Instant> end;  // absent while active
};

struct AlarmKpis {
  Instant from;
  Instant to;
  std::int64_t alarms = 0;          // episodes starting in the period
  double alarms_per_day = 0.0;
  std::int64_t peak_per_10_minutes = 0;
  double flood_share = 0.0;         // of the period's ten-minute intervals, those with more than 10 starts
  std::int64_t chattering = 0;      // alarms starting 3 or more times within one minute
  std::int64_t stale = 0;           // episodes active for 24 hours or more at the period's end
  double top_10_share = 0.0;        // of the period's episodes, those of its 10 most frequent alarms
};

// The figures over [from, to]; without bounds, the period runs from the
// first start to the last start or end, and is never shorter than a day.
AlarmKpis alarm_kpis(const std::vector<AlarmOccurrence>& occurrences, std::optional<Instant> from = std::nullopt,
                     std::optional<Instant> to = std::nullopt);

}  // namespace rvlt
