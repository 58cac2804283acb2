// live/watch_config.h
//
// The watch configuration, a JSON file:
//   {"data_dir": "/var/lib/esp",          optional: where assets.db is kept
//    "assessment_minutes": 60,             optional: readings between full assessments, 0 never
//    "wells": [{"id": "N-07",              the well's id in the live tables
//               "asset": "North 7",        optional: its asset in the library
//               "baseline": {"start": TIME, "end": TIME},   optional, pinned
//               "sources": [{"kind": "folder", ...}]}]}
// Each source object is read by its own kind (live/sources.h) when the
// watcher starts; here only its kind is checked against the table.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

struct WatchedWellConfig {
  std::string id;
  std::string asset_name;  // empty: the id
  std::optional<Instant> baseline_start;
  std::optional<Instant> baseline_end;
  std::vector<Json> sources;
  Json settings;  // the well's object as written
};

struct WatchConfig {
  std::optional<std::filesystem::path> data_dir;  // nullopt: the program's own
  // An hour: a thousand wells of a month's minute rows then spend about 3 %
  // of a core on their full assessments (at 15 minutes, 13 %).
  std::chrono::minutes assessment_every{60};
  std::vector<WatchedWellConfig> wells;
};

// Throws InputError naming the member ("wells[1].sources[0].kind: ...") for
// text that is not JSON, a member of the wrong kind or unknown, a missing or
// repeated well id, a baseline that does not read or ends before it starts,
// a well without sources and a source kind the table does not list.
WatchConfig parse_watch_config(std::string_view text);

}  // namespace rvlt
