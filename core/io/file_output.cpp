// core/io/file_output.cpp
#include "core/io/file_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "core/model/errors.h"
#include "core/runtime/huge_pages.h"

namespace rvlt {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<FileBytes> read_file_bytes(const std::string& path) {
  std::error_code error;
  std::ifstream in(path, std::ios::binary);
  // Some platforms open a directory as a stream and fail only at the first read, hence the
  // separate check.
  if (!in || std::filesystem::is_directory(path, error)) return std::nullopt;
  // One byte more than the file's size tells a file that grew meanwhile.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // Staying under half the size_t range keeps expected + 1 from wrapping and lets it fit a
  // streamsize.
  if (!error && size < std::numeric_limits<std::size_t>::max() / 2) {
    const std::size_t expected = static_cast<std::size_t>(size);
    // Plain new char[] leaves the memory unfilled, where std::make_unique would zero it first.
    FileBytes bytes{std::unique_ptr<char[]>(new char[expected + 1]), 0};
    advise_huge_pages(bytes.data.get(), expected + 1);
    in.read(bytes.data.get(), static_cast<std::streamsize>(expected + 1));
    bytes.size = static_cast<std::size_t>(in.gcount());
    // A 10-byte file is asked for 11: a count of 10 ends here, while 11 means there is more than
    // the size told, so the bytes read are dropped and the file is read again.
    if (bytes.size <= expected && !in.bad()) return bytes;
    // The error state has to go first, since seekg does nothing on a failed stream.
    in.clear();
    in.seekg(0);
  }
  // Only a pipe or a file that changed under the reader comes here, so the
  // one copy more out of the growing string is no cost that counts.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  FileBytes bytes{std::unique_ptr<char[]>(new char[text.size()]), text.size()};
  std::memcpy(bytes.data.get(), text.data(), text.size());
  return bytes;
}

namespace fs = std::filesystem;

void create_parents(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent part, and there is nothing to create.
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw FileError(parent.string() + ": " + ec.message());
}

void write_file(const std::string& path, std::string_view bytes) {
  create_parents(path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw FileError(path + ": " + std::strerror(errno));
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  // fclose may overwrite errno, so the reason of a short write is saved before it.
  const int write_errno = errno;
  // Buffered bytes reach the system only at the close, so a full disk may show up here although
  // fwrite took everything.
  const bool closed = std::fclose(file) == 0;
  if (written != bytes.size()) throw FileError(path + ": " + std::strerror(write_errno));
  if (!closed) throw FileError(path + ": " + std::strerror(errno));
}

void check_writable(const std::string& path) {
  // Append mode creates a missing file but does not truncate an existing one.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) throw FileError(path + ": " + std::strerror(errno));
  std::fclose(file);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  create_parents(path);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw FileError(path + ": " + std::strerror(errno));
}

// Closes without reporting; a caller that needs to know whether the output is complete must call
// close() itself.
OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
}

void OutputFile::write(std::string_view bytes) {
  // After the first failure, or once closed, further pieces are dropped without a word.
  if (!file_ || !failure_.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failure_ = std::strerror(errno);
}

void OutputFile::close() {
  if (file_) {
    std::FILE* file = file_;
    // Cleared before the close and the throw below, so the destructor cannot close the handle a
    // second time.
    file_ = nullptr;
    if (std::fclose(file) != 0 && failure_.empty()) failure_ = std::strerror(errno);
  }
  // The failure is kept, so calling close() again raises the same error.
  if (!failure_.empty()) throw FileError(path_ + ": " + failure_);
}

}  // namespace rvlt
