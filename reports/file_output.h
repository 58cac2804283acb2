// reports/file_output.h
//
// Writing an export to disk: parents created, an existing file replaced, and
// a failure raised with the file system's own message. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace rvlt {

// Creates the missing parent directories of `path` and writes `bytes` there.
// Throws std::filesystem::filesystem_error or std::runtime_error.
void write_file(const std::string& path, std::string_view bytes);

// Creates the missing parent directories of `path`.
void create_parents(const std::string& path);

// "{stem}-dashboard.png" beside `path`, where {stem} is its file name without
// the last extension.
std::string companion_png_path(const std::string& path);

}  // namespace rvlt
