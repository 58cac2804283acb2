// live/reading.h
//
// What a live source delivers: readings of watched wells, one value of one
// channel at one instant (LiveReading, in core/model/live_reading.h so that
// the store below this layer knows it), before they are stored. Plain values.
#pragma once

#include <string>
#include <vector>

#include "core/model/live_reading.h"

namespace rvlt {

// Readings that arrived together (one file, one message) and are stored in
// one transaction, or not at all; and what the source refused on the way,
// each a sentence for the well's error list.
struct LiveBatch {
  std::vector<LiveReading> readings;
  std::vector<std::string> errors;
};

}  // namespace rvlt
