#include "live/sources.h"

#include "live/folder_source.h"

namespace rvlt {

const std::vector<SourceKind> SOURCE_KINDS = {
    {"folder", make_folder_source},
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
