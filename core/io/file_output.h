// core/io/file_output.h
//
// The one way a file is written: missing parents created, an existing file
// replaced, and any failure raised as FileError with the path and the file
// system's own reason. Used by the telemetry CSV writer, the project file and
// every export. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rvlt {

// Creates the missing parent directories of `path` and writes `bytes` there.
void write_file(const std::string& path, std::string_view bytes);

// Creates the missing parent directories of `path`.
void create_parents(const std::string& path);

}  // namespace rvlt
