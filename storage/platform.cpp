/*
 * Reads environment variables and the home directory, and converts paths to and from text, with
 * one set of definitions for Windows and another for other systems, chosen at compile time.
 */
#include "storage/platform.h"

#include <cstdlib>

#if defined(_WIN32)
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace rvlt::platform {

namespace fs = std::filesystem;

#if defined(_WIN32)

std::optional<fs::path> environment_path(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // names are ASCII
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

fs::path home_directory() {
  if (auto home = environment_path("USERPROFILE"); home && !home->empty()) return *home;
  return fs::current_path();
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  // The char8_t units are copied one by one into plain chars, so the bytes stay UTF-8.
  return std::string(text.begin(), text.end());
}

// Built from a u8string, the path takes the bytes as UTF-8; from a plain string Windows would use
// the narrow code page.
fs::path text_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

#else

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

fs::path home_directory() {
  // An empty HOME is passed over like an unset one.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // A service account may run without HOME; the password database still knows it.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return fs::current_path();
}

std::string path_text(const fs::path& path) { return path.string(); }

fs::path text_path(const std::string& text) { return fs::path(text); }

#endif

}  // namespace rvlt::platform
