// Arbitrary bytes as a watch configuration. Besides not crashing, the reader
// must either refuse the text with a InputError or give wells that each have
// an id, unique among them, at least one source of a kind the table lists,
// and a baseline that, when pinned, ends after it starts. Each folder source
// is then made from its settings, which may refuse them only by a InputError.
#include <set>
#include <string>

#include "core/model/errors.h"
#include "fuzz/fuzz_common.h"
#include "live/sources.h"
#include "live/watch_config.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rvlt::WatchConfig config;
  try {
    config = rvlt::parse_watch_config(text);
  } catch (const rvlt::InputError&) {
    return 0;
  }
  std::set<std::string> ids;
  for (const auto& well : config.wells) {
    require(!well.id.empty(), "every well has an id");
    require(ids.insert(well.id).second, "no id is named twice");
    require(!well.sources.empty(), "every well has a source");
    require(well.baseline_start.has_value() == well.baseline_end.has_value(), "a baseline has both ends");
    if (well.baseline_start) require(*well.baseline_start < *well.baseline_end, "a baseline ends after it starts");
    for (const rvlt::Json& source : well.sources) {
      const rvlt::Json* kind = source.find("kind");
      require(kind != nullptr && rvlt::source_factory(kind->text) != nullptr, "every source's kind is listed");
      try {
        // Made and dropped: nothing is polled, so no folder is looked at.
        rvlt::source_factory(kind->text)(rvlt::SourceContext{well.id, "/nonexistent"}, source);
      } catch (const rvlt::InputError&) {
      }
    }
  }
  return 0;
}
