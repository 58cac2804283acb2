// core/huge_pages.h
//
// Large buffers that are written once front to back (telemetry series, the
// texts of long answers) pay more for first-touch page faults than for the
// writing itself; on Linux, backing them with transparent huge pages saves
// most of those faults. Only a hint: nothing changes where it is not honoured.
#pragma once

#include <cstddef>

namespace rvlt {

// Asks for huge pages on the whole 2 MiB pages inside [data, data + bytes).
void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace rvlt
