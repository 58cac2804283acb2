// core/io/import/long_reader.h
//
// The reader of a long (tag-per-row) export: one value per row, named by its
// tag, pivoted into one row per instant.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/io/import/telemetry_import.h"
#include "core/model/records.h"

namespace rvlt::import_detail {

// read_history_import for a plan of layout "long", on text already decoded;
// throws InputError as it does.
// Fewer than `min_rows` instants is an error (calibration::too_few_rows_message).
TelemetryHistory read_long_import(std::string_view text, const ImportPlan& plan, std::string source,
                                  ImportReport* report, std::size_t min_rows);

}  // namespace rvlt::import_detail
