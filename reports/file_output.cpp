/*
 * Writes whole byte strings to disk, creating missing parent folders first, and names the picture
 * that goes beside an export.
 */
#include "reports/file_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace rvlt {

namespace fs = std::filesystem;

void create_parents(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
}

void write_file(const std::string& path, std::string_view bytes) {
  create_parents(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error(path + ": " + std::strerror(errno));
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  // Saved before fclose, which may overwrite errno and so hide the reason for a short write.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != bytes.size()) throw std::runtime_error(path + ": " + std::strerror(write_errno));
  if (!closed) throw std::runtime_error(path + ": " + std::strerror(errno));
}

// For example, "out/june.v2.pdf" gives "out/june.v2-dashboard.png".
std::string companion_png_path(const std::string& path) {
  const fs::path target(path);
  return (target.parent_path() / (target.stem().string() + "-dashboard.png")).string();
}

}  // namespace rvlt
