// core/io/telemetry_csv.h
//
// Reads field telemetry exported as CSV into a time-ordered history, and
// writes a history back in the form the reader accepts unchanged.
//
// All functions are pure apart from the file access they name, and safe to
// call from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/channels.h"
#include "core/model/records.h"

namespace rvlt {

// The canonical name of one header cell.
std::string _canonical_header(std::string_view cell);

// Parses CSV text (UTF-8, optional BOM). Throws InputError with the user's
// message for a missing header, fewer than calibration::MIN_HISTORY_ROWS
// rows, a missing time column or an unreadable timestamp, and for bytes that
// are not UTF-8; an unreadable value cell is not an error (it becomes NaN).
// `source` becomes the history's source.
TelemetryHistory read_history_csv(std::string_view text, std::string source);

// From this many bytes of records on, read_history_csv reads the rows in two
// parts on two cores, when the first half holds no quote character.
inline constexpr std::size_t PARALLEL_CSV_BYTES = std::size_t{1} << 20;

// Puts the rows in time order, applied to every series; rows of one instant
// keep their order in the file. Both the canonical reader and the import's
// wide reader sort by it.
void sort_rows(std::vector<Instant>& timestamps, std::vector<Series>& columns);

// Reads the file at `path` with read_history_csv; NotFoundError (message: the
// path) when nothing exists there.
TelemetryHistory load_history_csv(const std::string& path);

// The CSV text of a history: header "timestamp" then channels in code-point
// order, CR LF after every record, shortest round-trip values, nan/inf/-inf.
std::string history_csv_text(const TelemetryHistory& history);

// What read_history_csv(history_csv_text(history), source) gives, told
// without the text when that is certain: every channel name already its own
// canonical header (plain ASCII, not the time's), the rows in time order,
// within the years a timestamp text holds, and at least
// calibration::MIN_HISTORY_ROWS of them. The channels then come in
// code-point order and `history` is moved from; otherwise std::nullopt and
// `history` is left as it was, for the caller to take the text's way (which
// refuses what the reader refuses).
std::optional<TelemetryHistory> history_as_read(TelemetryHistory& history, std::string source);

// Writes history_csv_text to `path`, creating parent directories; returns path.
// Throws FileError when the file cannot be written.
std::string save_history_csv(const TelemetryHistory& history, const std::string& path);

}  // namespace rvlt
