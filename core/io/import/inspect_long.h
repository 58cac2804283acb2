// core/io/import/inspect_long.h
//
// A long (tag-per-row) export: its tag, value, quality, unit and device
// columns by name, seen by its start, and its distinct tags, from the whole
// file, taken as the columns of a wide table, so that they are suggested as
// columns are.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/import/common.h"
#include "core/io/import/inspect_dialect.h"

namespace rvlt::import_detail {

struct LongColumns {
  std::size_t tag, value;
  std::optional<std::size_t> quality, unit, device;
};

// A tag-per-row table: a tag column and a value column by name.
std::optional<LongColumns> long_columns(const std::vector<std::string>& header);

// The columns of a long table: one entry per tag, and the plan's tag, value,
// quality and device columns. The sampled records tell each tag's values;
// `whole` (whole_text: empty when the records are the whole file) adds the
// tags and devices that first occur past them, each tag with its values
// among its first `max_rows` rows, so that a file sorted by tag or by well
// offers every tag and well.
Json long_table_columns(const Records& records, std::string_view whole, const LongColumns& long_cols,
                        const Layout& layout, std::vector<std::string>& devices, ImportPlan& plan,
                        std::vector<std::string>& unit_notes, double expected_rate_bpd, std::size_t max_rows);

}  // namespace rvlt::import_detail
