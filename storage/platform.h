// storage/platform.h
//
// What the asset library needs from the operating system, the same on Linux
// and on Windows: environment variables read as paths and the user's home.
// On Windows both are read as UTF-16, so that a folder named in any script
// (…\Насос) reaches SQLite intact, which the narrow code page cannot promise.
//
// Safe from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rvlt::platform {

// The variable's value as a path; nullopt when it is not set. An empty value
// counts as set.
std::optional<std::filesystem::path> environment_path(const char* name);

// HOME (or the password database) on Linux, USERPROFILE on Windows; the working
// directory when neither is known.
std::filesystem::path home_directory();

// A path as UTF-8 text, the form SQLite opens on both systems.
std::string path_text(const std::filesystem::path& path);

// UTF-8 text as a path.
std::filesystem::path text_path(const std::string& text);

}  // namespace rvlt::platform
