/*
 * Works lexically, without touching the disk: out/a.b.pdf gives out/a.b-dashboard.png.
 */
#include "reports/companion_path.h"

#include <filesystem>

namespace rvlt {

std::string companion_png_path(const std::string& path) {
  const std::filesystem::path target(path);
  return (target.parent_path() / (target.stem().string() + "-dashboard.png")).string();
}

}  // namespace rvlt
