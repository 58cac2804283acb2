// reports/file_output.h
//
// Where an export's companion figure goes. Writing itself is core's
// write_file (core/file_output.h).
#pragma once

#include <string>

#include "core/io/file_output.h"

namespace rvlt {

// "{stem}-dashboard.png" beside `path`, where {stem} is its file name without
// the last extension.
std::string companion_png_path(const std::string& path);

}  // namespace rvlt
