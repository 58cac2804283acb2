/*
 * Finds the factory for the kind named in a source's settings by scanning one table, which lists
 * mqtt only in builds that define RVLT_MQTT.
 */
#include "live/sources.h"

#include "live/folder_source.h"
#if defined(RVLT_MQTT)
#include "live/mqtt_source.h"
#endif

namespace rvlt {

const std::vector<SourceKind> SOURCE_KINDS = {
    {"folder", make_folder_source},
#if defined(RVLT_MQTT)
    {"mqtt", make_mqtt_source},
#endif
};

SourceFactory source_factory(std::string_view kind) {
  for (const SourceKind& k : SOURCE_KINDS)
    if (k.kind == kind) return k.make;
  return nullptr;
}

std::string source_kind_names() {
  std::string names;
  for (const SourceKind& k : SOURCE_KINDS) {
    if (!names.empty()) names += ", ";
    names += k.kind;
  }
  return names;
}

}  // namespace rvlt
