// core/io/import/inspect_names.h
//
// What a column's or tag's name says: its words and the unit written in it,
// whether it names the time, and the channel it most likely names with how
// sure that guess is.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rvlt::import_detail {

struct HeaderWords {
  std::vector<std::string> words;  // lower case
  std::string unit;                // from brackets or a unit suffix word
};

// The header's words and its unit: a bracketed part, else a known unit as
// its last word.
HeaderWords header_words(std::string_view header);

std::string join(const std::vector<std::string>& words, std::string_view glue);

// A header whose words are one of the time column's usual names.
bool is_time_header(std::string_view header);

// The header's words, run together: what is_named compares.
std::string name_key(std::string_view header);

// The header's words, run together, are one of `names` (lower case).
bool is_named(std::string_view header, std::initializer_list<std::string_view> names);

// is_named for a header's name_key, for a header tried against several lists.
bool is_named_key(std::string_view key, std::initializer_list<std::string_view> names);

struct Suggestion {
  std::string channel;  // empty: none
  double confidence = 0.0;
};

// The channel a column header names: certain when the canonical reader maps
// it, else by the synonyms.
Suggestion suggest_channel(std::string_view header);

// A tag's last name part: a unit word in it is part of the name
// ("MotorAmps"), as the unit comes from the export's unit column.
Suggestion suggest_tag(std::string_view name);

}  // namespace rvlt::import_detail
