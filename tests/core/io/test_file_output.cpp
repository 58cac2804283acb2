// Reading a file whole into a buffer of its own size: the bytes as they are,
// and the files whose size does not tell how much there is to read.
#include "core/io/file_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/common/temp_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace rvlt {
namespace {

std::optional<std::string> bytes_of(const std::string& path) {
  const std::optional<FileBytes> bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

TEST(ReadFileBytes, GivesTheBytesAsTheyAreOrNothing) {
  const testing::TempDir dir;
  const std::string binary("a,b\r\n\0\xff\n", 8);
  std::ofstream(dir / "binary.csv", std::ios::binary) << binary;
  std::ofstream(dir / "empty.csv", std::ios::binary);
  std::filesystem::create_directory(dir / "folder.csv");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"binary.csv", binary},
      {"empty.csv", std::string()},
      {"missing.csv", std::nullopt},
      {"folder.csv", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(bytes_of(dir / name), want) << name;
}

#if !defined(_WIN32)
TEST(ReadFileBytes, ReadsAPipeToItsEnd) {
  const testing::TempDir dir;
  const std::string fifo = dir / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than a pipe holds at once, so the reader has to come back for more.
  std::string sent;
  for (int i = 0; sent.size() < 300'000; ++i) sent += std::to_string(i) + ",1.5\n";
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << sent; });
  const std::optional<std::string> got = bytes_of(fifo);
  writer.join();
  EXPECT_EQ(got, sent);
}
#endif

#if defined(__linux__)
// The kernel's own files say they are empty and are not: the byte beyond the
// announced size sends the reader back to the start.
TEST(ReadFileBytes, ReadsAFileLongerThanItsSizeSays) {
  ASSERT_EQ(std::filesystem::file_size("/proc/self/status"), 0u);
  const std::optional<std::string> got = bytes_of("/proc/self/status");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rfind("Name:", 0), 0u) << *got;
  EXPECT_EQ(got->back(), '\n');
}
#endif

}  // namespace
}  // namespace rvlt
