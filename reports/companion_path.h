// reports/companion_path.h
//
// Where an export's companion figure goes: the PDF and Word exports write the
// dashboard beside the report, and the export route removes it again by the
// same name. Writing itself is core/io/file_output.h's. Pure; safe from any
// thread.
#pragma once

#include <string>

namespace rvlt {

// "{stem}-dashboard.png" beside `path`, where {stem} is its file name without
// the last extension.
std::string companion_png_path(const std::string& path);

}  // namespace rvlt
