// live/sources.h
//
// The one table of source kinds: the `kind` of a source's settings object
// names its factory (live/source.h). A new kind is one more line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "live/source.h"

namespace rvlt {

struct SourceKind {
  std::string_view kind;
  SourceFactory make;
};

extern const std::vector<SourceKind> SOURCE_KINDS;

// The factory of `kind`, or nullptr for a kind the table does not list.
SourceFactory source_factory(std::string_view kind);

// The kinds as a reader lists them: "folder" or "folder, mqtt".
std::string source_kind_names();

}  // namespace rvlt
