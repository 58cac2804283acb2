#include "web_app/memory_policy.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rvlt {

void take_large_blocks_from_the_system() {
#if defined(__GLIBC__)
  // Setting the bound also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace rvlt
