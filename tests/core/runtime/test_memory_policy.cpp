// Blocks taken under the serving memory policy: whatever their size, they are
// written whole, moved by realloc with their contents and given back by
// free, as SQLite and new use them; large ones lie in whole huge pages.
#include "core/runtime/memory_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rvlt {
namespace {

// The sanitizers keep their own allocator, which the policy leaves alone.
#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kHugeBlocks = true;
#else
constexpr bool kHugeBlocks = false;
#endif

constexpr std::size_t MiB = std::size_t{1} << 20;

unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(i * 131 + 7); }

TEST(MemoryPolicy, BlocksOfEverySizeAreWrittenMovedAndGivenBack) {
  apply_memory_policy();
  const std::size_t sizes[] = {0, 1, 4096, MiB - 1, MiB, 1'600'000, 4 * MiB + 1, 30 * MiB};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(take_block(size));
    ASSERT_NE(block, nullptr);
    if (kHugeBlocks && size >= MiB) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * MiB), 0u);
    }
#if defined(__GLIBC__)
    EXPECT_GE(malloc_usable_size(block), size);
#endif
    for (std::size_t i = 0; i < size; ++i) block[i] = pattern(i);
    // Grown and then shrunk again, as SQLite resizes its blocks.
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + 3 * MiB));
    ASSERT_NE(grown, nullptr);
    advise_large_block(grown, size + 3 * MiB);
    std::memset(grown + size, 0xAB, 3 * MiB);
    auto* shrunk = static_cast<unsigned char*>(std::realloc(grown, size / 2 + 1));
    ASSERT_NE(shrunk, nullptr);
    for (std::size_t i = 0; i < size / 2; ++i) ASSERT_EQ(shrunk[i], pattern(i)) << i;
    std::free(shrunk);
  }
}

TEST(MemoryPolicy, NewAndDeleteTakeLargeBlocksTheSameWay) {
  apply_memory_policy();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<double>> series;
    for (std::size_t n : {std::size_t{10}, std::size_t{200'000}, std::size_t{700'000}}) {
      series.emplace_back(n, 1.5);
      if (kHugeBlocks && n * sizeof(double) >= MiB) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(series.back().data()) % (2 * MiB), 0u);
      }
    }
    const auto text = std::make_unique<char[]>(3 * MiB);
    std::memset(text.get(), 'x', 3 * MiB);
    for (const auto& s : series) EXPECT_EQ(s.back(), 1.5);
  }
}

}  // namespace
}  // namespace rvlt
