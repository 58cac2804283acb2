// Arbitrary bytes as the text of a library's watch-lock file, which another
// process writes and may be caught rewriting. Besides not crashing, the
// reader never throws, and a holder it read, once written, reads back as
// itself (the first writing may replace what is not UTF-8, such as a lone
// surrogate's escape, by U+FFFD).
#include <string>

#include "fuzz/fuzz_common.h"
#include "live/watch_lease.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rvlt::WatchLeaseHolder holder = rvlt::parse_lease_holder(text);
  if (holder.process) require(*holder.process > 0, "a process id is positive");
  const rvlt::WatchLeaseHolder written = rvlt::parse_lease_holder(rvlt::lease_holder_text(holder));
  require(written.process == holder.process && written.wells.size() == holder.wells.size(),
          "a holder keeps its process and its number of wells");
  require(rvlt::parse_lease_holder(rvlt::lease_holder_text(written)) == written, "a holder reads back as written");
  return 0;
}
