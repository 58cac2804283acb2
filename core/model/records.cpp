// core/model/records.cpp
#include "core/model/records.h"

#include <string>

#include "core/model/errors.h"

namespace rvlt {

// Compares lengths only, so the order of the timestamps and the values themselves go unchecked,
// and a history without channels passes.
void check_history(const TelemetryHistory& history, std::string_view kind) {
  const std::size_t rows = history.timestamps.size();
  // A missing reading must hold its row as NaN: with 3 timestamps, a channel of 2 values throws.
  for (const auto& [channel, values] : history.data)
    if (values.size() != rows)
      throw InputError(std::string(kind) + " channel '" + channel + "' has " + std::to_string(values.size()) +
                       " values for " + std::to_string(rows) + " timestamps.");
}

}  // namespace rvlt
