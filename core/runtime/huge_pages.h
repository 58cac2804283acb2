// core/runtime/huge_pages.h
//
// Large buffers that are written once front to back (telemetry series, the
// texts of long answers) pay more for first-touch page faults than for the
// writing itself; on Linux, backing them with transparent huge pages saves
// most of those faults. Only a hint: nothing changes where it is not honoured.
#pragma once

#include <cstddef>
#include <vector>

namespace rvlt {

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes).
void advise_huge_pages(const void* data, std::size_t bytes);

// Reserves room for `count` values and hints huge pages for it: for the
// series of a large file, which are then written once, front to back.
template <class T>
void reserve_large(std::vector<T>& values, std::size_t count) {
  values.reserve(count);
  advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace rvlt
