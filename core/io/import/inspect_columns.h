// core/io/import/inspect_columns.h
//
// The suggested mapping of each column: a channel per column, the best
// column of each channel per device, the unit its values make plausible, and
// the answer's column entries with the plan's mappings.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/import/common.h"
#include "core/io/import/inspect_names.h"
#include "core/io/import/inspect_time.h"
#include "core/io/units.h"

namespace rvlt::import_detail {

struct Entry {
  std::size_t col;
  Suggestion suggestion;
  std::string unit;
  UnitConversion conversion;
  std::string warning;
};

// One suggestion per column; per device, the best column of each channel;
// a phase set without a motor current lends phase A to it.
std::vector<Entry> suggest_columns(const Layout& layout, const TimeChoice& time,
                                   const std::vector<std::string>& devices, const std::vector<std::string>& spoken,
                                   bool tags = false);

// The answer's column entries, and the plan's mappings of the chosen device.
Json columns_json(const std::vector<Entry>& entries, const std::vector<std::vector<std::string_view>>& samples_by_col,
                  const Layout& layout, ImportPlan& plan, std::vector<std::string>& notes, double expected_rate_bpd);

}  // namespace rvlt::import_detail
