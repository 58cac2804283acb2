// tests/common/environment.h
//
// Setting environment variables from a test, on Linux and on Windows. Values
// are paths or UTF-8 text; Windows gets them as UTF-16, as the program reads
// them. Not safe while another thread reads the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <stdlib.h>

namespace rvlt::testing {

// The variable that names the temporary directory: TMPDIR on Linux, TMP on
// Windows (what std::filesystem::temp_directory_path reads first there).
#if defined(_WIN32)
inline constexpr const char* TEMPORARY_DIRECTORY_VARIABLE = "TMP";
#else
inline constexpr const char* TEMPORARY_DIRECTORY_VARIABLE = "TMPDIR";
#endif

// Sets `name` to `value`; nullopt removes it. Windows knows no empty
// variables: an empty value removes it there.
inline void set_environment(const char* name, const std::optional<std::filesystem::path>& value) {
#if defined(_WIN32)
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
  ::_wputenv_s(wide_name.c_str(), value ? value->c_str() : L"");
#else
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}

// The variable's value, or nullopt when it is not set.
inline std::optional<std::filesystem::path> environment_value(const char* name) {
#if defined(_WIN32)
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  if (const wchar_t* value = ::_wgetenv(wide_name.c_str())) return std::filesystem::path(value);
#else
  if (const char* value = std::getenv(name)) return std::filesystem::path(value);
#endif
  return std::nullopt;
}

}  // namespace rvlt::testing
