// storage/sqlite_memory.cpp
#include "storage/sqlite_memory.h"

#include <sqlite3.h>

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#include "core/runtime/memory_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rvlt {

#if defined(__GLIBC__)
namespace {

// SQLite's own allocator on glibc, as it is built there, taking large
// blocks as new does.
void* take(int size) { return take_block(static_cast<std::size_t>(size)); }

void give_back(void* block) { std::free(block); }

void* resize(void* block, int size) {
  void* moved = std::realloc(block, static_cast<std::size_t>(size));
  if (moved != nullptr) advise_large_block(moved, static_cast<std::size_t>(size));
  return moved;
}

int size_of(void* block) { return block == nullptr ? 0 : static_cast<int>(malloc_usable_size(block)); }

int round_up(int size) { return (size + 7) & ~7; }

int start(void*) { return SQLITE_OK; }

void stop(void*) {}

}  // namespace
#endif

void apply_sqlite_memory_policy() {
#if defined(__GLIBC__)
  static sqlite3_mem_methods methods{take, give_back, resize, size_of, round_up, start, stop, nullptr};
  // Refused once SQLite has started: it then keeps its own allocator, which
  // is only slower.
  sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
#endif
}

}  // namespace rvlt
