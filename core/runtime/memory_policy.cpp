#include "core/runtime/memory_policy.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rvlt {

void apply_memory_policy() {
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
