#include "core/runtime/memory_policy.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#include <new>

#include "core/runtime/huge_pages.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The sanitizers bring allocators of their own, which must stay in charge.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define RVLT_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RVLT_OWN_ALLOCATOR 1
#endif

namespace rvlt {

#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
namespace {

// Set by apply_memory_policy before any thread starts, read only after.
bool hint_large_blocks = false;

// Blocks from this size up get pages of their own from the system (the
// mmap bound set below). Under the policy each is taken in whole 2 MiB huge
// pages: a series, a body or an answer text of a long history is written
// front to back once, and in a virtual machine first touching it 4 KiB at a
// time costs far more than writing it (about 3.4 ms for 1.6 MB here, against
// 0.08 ms in one huge page). The rounding costs at most one huge page per
// block, and glibc's aligned allocation leaves the unused lead of the
// mapping untouched, so it is address space, not memory.
constexpr std::size_t OWN_PAGES_FROM = std::size_t{1} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

void* take(std::size_t size) {
  if (!hint_large_blocks || size < OWN_PAGES_FROM) return std::malloc(size == 0 ? 1 : size);
  const std::size_t rounded = (size + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  void* block = std::aligned_alloc(HUGE_PAGE, rounded);
  if (block != nullptr) advise_huge_pages(block, rounded);
  return block;
}

void* allocate(std::size_t size) {
  for (;;) {
    if (void* block = take(size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace
#endif

void* take_block(std::size_t size) {
#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
  return take(size);
#else
  return std::malloc(size == 0 ? 1 : size);
#endif
}

void advise_large_block([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
  if (hint_large_blocks && size >= OWN_PAGES_FROM) advise_huge_pages(block, size);
#endif
}

void apply_memory_policy() {
#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
  hint_large_blocks = true;
#endif
#if defined(__GLIBC__)
  // Setting the bound also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#if defined(__linux__) && !defined(RVLT_OWN_ALLOCATOR)
  static_assert(OWN_PAGES_FROM == 1 << 20, "large blocks are the ones glibc maps on their own");
#endif
  // Fixed bounds leave the trim threshold at 128 KiB, below what one scenario
  // of a sensitivity run frees: the heap would then shrink and grow again
  // dozens of times per run, each time a system call and, with the second
  // core at work, a TLB flush on both cores.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void apply_batch_memory_policy() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace rvlt

#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
// Every new and delete of the program goes through malloc and free as the
// library's own do; only large blocks get the hint above.
void* operator new(std::size_t size) { return rvlt::allocate(size); }
void* operator new[](std::size_t size) { return rvlt::allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#endif
