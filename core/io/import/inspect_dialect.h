// core/io/import/inspect_dialect.h
//
// How the start of a file is written: its encoding, its records under a
// delimiter, the delimiter and decimal mark its rows agree on, which leading
// rows are headers (names, devices, units), and the data cells of a column.
// Internal to the import (core/io/import/); the public contract is
// core/io/import/telemetry_import.h.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/import/telemetry_import.h"

namespace rvlt::import_detail {

using Records = std::vector<std::vector<std::string>>;

// The first rows of the file as UTF-8 text, in `decoded` when they had to be
// decoded; sets the plan's encoding. UTF-16 is decoded whole, as its line
// ends are two bytes; the other encodings are judged and decoded on their
// first rows alone.
std::string_view decoded_head(std::string_view full_text, std::size_t max_rows, ImportPlan& plan,
                              std::string& decoded);

// The whole text in the form decoded_head read its start (`head`) in, for
// what only the whole file tells (a long export's tags past the first rows):
// the decoded text of UTF-16, else the bytes after a UTF-8 mark, not checked
// or decoded past the head. Empty when the head is the whole text.
std::string_view whole_text(std::string_view full_text, std::string_view head, std::size_t max_rows,
                            const ImportPlan& plan, const std::string& decoded);

// Up to `limit` records of the text, split by `delimiter`.
std::vector<std::vector<std::string>> records_of(std::string_view text, char delimiter, std::size_t limit);

// Of comma, semicolon, tab and bar, the delimiter that splits the first
// records most consistently into the most columns; a comma when none does.
char sniff_delimiter(std::string_view text);

// The decimal mark by the data cells' majority, then the header rows: the
// leading rows that are not mostly numbers, up to three, and never all rows.
void detect_dialect(const Records& records, ImportPlan& plan);

// The trimmed, non-empty data cells of a column.
std::vector<std::string_view> samples_of(const Records& records, int header_rows, std::size_t col);

// The trimmed cell reads as a number under the decimal mark.
bool reads_as_number(std::string_view cell, char decimal);

}  // namespace rvlt::import_detail
