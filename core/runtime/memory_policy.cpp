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

// A block this large is a series, a body or an answer text of a long
// history, written front to back once: in huge pages its first touch costs
// one fault per 2 MiB instead of one per 4 KiB, which in a virtual machine
// is most of the time an analysis of a million rows takes.
constexpr std::size_t LARGE_BLOCK = std::size_t{4} << 20;

void* allocate(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
      advise_large_block(block, size);
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace
#endif

void advise_large_block([[maybe_unused]] void* block, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
  if (hint_large_blocks && size >= LARGE_BLOCK) advise_huge_pages(block, size);
#endif
}

void apply_memory_policy() {
#if defined(__linux__) && defined(__GLIBC__) && !defined(RVLT_OWN_ALLOCATOR)
  hint_large_blocks = true;
#endif
#if defined(__GLIBC__)
  // Setting the bound also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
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
