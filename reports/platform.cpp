#include "reports/platform.h"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>

#include <string>
#include <vector>
#endif

namespace rvlt::platform {

#ifdef _WIN32

// The Windows C runtime has no aligned_alloc: aligned blocks come from
// _aligned_malloc and must go back through _aligned_free.
void* alloc_aligned(std::size_t alignment, std::size_t bytes) { return _aligned_malloc(bytes, alignment); }
void free_aligned(void* memory) { _aligned_free(memory); }

namespace {

// The folder of the running program, as a wide path.
std::wstring program_folder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      std::wstring full(path.data(), length);
      const auto slash = full.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

// Fontconfig and FreeType open files through the C runtime's narrow calls,
// which read a path in the ANSI code page. A folder whose name that code page
// cannot spell (Cyrillic under a Western locale, say) is reached through its
// short 8.3 name, which is plain ASCII.
std::string narrow_path(const std::wstring& path) {
  std::wstring usable = path;
  const DWORD short_length = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (short_length > 0) {
    std::vector<wchar_t> short_path(short_length);
    if (GetShortPathNameW(path.c_str(), short_path.data(), short_length) > 0) usable = short_path.data();
  }
  const int bytes = WideCharToMultiByte(CP_ACP, 0, usable.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, usable.c_str(), -1, narrow.data(), bytes, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(bytes) - 1);
  return narrow;
}

void use_bundled_fonts() {
  const std::wstring folder = program_folder();
  if (folder.empty()) return;
  const std::wstring configuration = folder + L"\\fonts\\fonts.conf";
  if (GetFileAttributesW(configuration.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  const std::string narrow = narrow_path(configuration);
  if (!narrow.empty()) _putenv_s("FONTCONFIG_FILE", narrow.c_str());
}

}  // namespace

void prepare_fonts() {
  static std::once_flag once;
  std::call_once(once, use_bundled_fonts);
}

#else

void* alloc_aligned(std::size_t alignment, std::size_t bytes) { return std::aligned_alloc(alignment, bytes); }
void free_aligned(void* memory) { std::free(memory); }
void prepare_fonts() {}

#endif

}  // namespace rvlt::platform
