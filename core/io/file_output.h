// core/io/file_output.h
//
// The one way a file is written: missing parents created, an existing file
// replaced, and any failure raised as FileError with the path and the file
// system's own reason. Used by the telemetry CSV writer, the project file and
// every export. Safe from any thread.
//
// Also the one way a file is read whole: the callers word their own failure,
// since a missing manifest, project or export each mean something else.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rvlt {

// The file's bytes as they are; nothing when it cannot be opened or a read
// fails part way.
std::optional<std::string> read_file(const std::string& path);

// A file's bytes in a buffer of exactly their size that was never filled
// before the read: a std::string of a gigabyte export would first be zeroed
// all through, which costs about as much as reading it.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// read_file for large inputs, the buffer hinted onto huge pages. Nothing when
// the file cannot be opened, is a directory, or a read fails part way; a read
// error the stream library raises as std::ios_base::failure passes through.
// A file of no known size (a pipe) or one that grows meanwhile is read to its
// end all the same.
std::optional<FileBytes> read_file_bytes(const std::string& path);

// Creates the missing parent directories of `path` and writes `bytes` there.
void write_file(const std::string& path, std::string_view bytes);

// Creates the missing parent directories of `path`.
void create_parents(const std::string& path);

// Creates the file when it does not exist, leaving an existing file as it
// is, so that a target that cannot be written is known before any work that
// would end in it. Missing parents are not created: a mistyped directory is
// reported rather than made.
void check_writable(const std::string& path);

// A file written piece by piece, for output too large to hold at once. The
// file is replaced when opened (FileError when it cannot be). write() never
// throws, so that it can be called where nothing may: the first failure is
// kept and raised as FileError by close(). One thread at a time.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void close();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string failure_;
};

}  // namespace rvlt
