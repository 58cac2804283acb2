// core/model/live_reading.h
//
// One reading of a watched well as it arrives: one value of one channel at
// one instant. A plain value record, known to the live sources that deliver
// it and to the store that keeps it (storage/live_store.h).
#pragma once

#include <string>

#include "core/model/records.h"

namespace rvlt {

struct LiveReading {
  std::string well;     // the watched well's id, as the watch configuration names it
  std::string channel;  // a canonical channel name, or the source's own name for a channel outside the table
  Instant time{};
  double value = 0.0;   // finite; a source refuses NaN, infinities and text before they get here

  bool operator==(const LiveReading&) const = default;
};

}  // namespace rvlt
