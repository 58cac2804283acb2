// Arbitrary bytes as the text of a library's watch-lock file, which another
// process writes and may be caught rewriting. Besides not crashing, the
// reader never throws, and what it reads is written again as the same holder.
#include <string>

#include "fuzz/fuzz_common.h"
#include "live/watch_lease.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rvlt::WatchLeaseHolder holder = rvlt::parse_lease_holder(text);
  if (holder.process) require(*holder.process > 0, "a process id is positive");
  require(rvlt::parse_lease_holder(rvlt::lease_holder_text(holder)) == holder, "a holder reads back as written");
  return 0;
}
