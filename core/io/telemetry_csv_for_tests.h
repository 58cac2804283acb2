// core/io/telemetry_csv_for_tests.h
//
// The CSV reader with the size from which it reads the rows in two parts
// chosen by the caller, so that the tests and the fuzzer can try the split on
// short texts. The program always reads with PARALLEL_CSV_BYTES.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/model/records.h"

namespace rvlt::testing {

// read_history_csv, its rows read in two parts from `parallel_bytes` of
// records on; the history and every failure are the same at any size.
TelemetryHistory read_history_csv(std::string_view text, std::string source, std::size_t parallel_bytes);

}  // namespace rvlt::testing
