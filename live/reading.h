// live/reading.h
//
// What a live source delivers: readings of watched wells, one value of one
// channel at one instant, before they are stored. Plain values.
#pragma once

#include <string>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

struct LiveReading {
  std::string well;     // the watched well's id, as the watch configuration names it
  std::string channel;  // a canonical channel name, or the source's own name for a channel outside the table
  Instant time{};
  double value = 0.0;   // finite; a source refuses NaN, infinities and text before they get here

  bool operator==(const LiveReading&) const = default;
};

// Readings that arrived together (one file, one message) and are stored in
// one transaction, or not at all; and what the source refused on the way,
// each a sentence for the well's error list.
struct LiveBatch {
  std::vector<LiveReading> readings;
  std::vector<std::string> errors;
};

}  // namespace rvlt
