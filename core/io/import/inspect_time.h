// core/io/import/inspect_time.h
//
// Which column holds the time (or a date and a time of day in two), and the
// format of TIME_FORMATS its first cells read by, with whether day and month
// could be either way round.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/io/import/common.h"
#include "core/io/import/inspect_dialect.h"

namespace rvlt::import_detail {

struct TimeGuess {
  std::string format;
  bool ambiguous = false;
  std::optional<Instant> first;
};

struct TimeChoice {
  std::optional<std::size_t> col;
  std::optional<std::size_t> clock;  // the time of day, when col holds the date alone
  std::optional<TimeGuess> guess;
};

// The time column: by name within the chosen device, else the first
// column whose cells all read as times.
TimeChoice find_time(const Records& records, const Layout& layout, const ImportPlan& plan);

}  // namespace rvlt::import_detail
