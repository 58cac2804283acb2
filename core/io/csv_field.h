// core/io/csv_field.h
//
// The one way a CSV field is written, for the telemetry writer, the analysis
// export and the batch commands' tables alike: the text as it stands unless
// a comma, a double quote or a line end would break it, then quoted with
// its quotes doubled. What core/io/csv_scanner.h reads back unchanged. Pure.
#pragma once

#include <string>
#include <string_view>

namespace rvlt {

// The field appended to `out`, without a separator or line end.
void append_csv_field(std::string& out, std::string_view text);

// The field on its own.
std::string csv_field(std::string_view text);

}  // namespace rvlt
