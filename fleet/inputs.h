// fleet/inputs.h
//
// What the batch commands share: the list of wells to work on (telemetry
// files, directories, manifests), the records each well is analysed with,
// reading a well's history, a small CSV record reader for the batch files
// (manifest, events, shard outputs), a pool that runs work on every core and
// the progress shown on standard error.
//
// The readers are pure functions of their text; collect_inputs and
// load_well_history touch the file system. All are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt::fleet {

// One well of a batch.
struct WellInput {
  std::string file;         // path text of the telemetry CSV
  std::string asset_name;   // the manifest's `asset`, else the file's stem
  std::string import_file;  // the manifest's `import` cell, empty when none
  // Manifest cells that name an asset or threshold field, non-empty only, in
  // the manifest's column order.
  std::vector<std::pair<std::string, std::string>> fields;
  // The manifest's `files` cell: paths of files or folders that together
  // hold the well's history (`file` is then the cell as the manifest has it).
  std::vector<std::string> parts;
};

// Records of CSV text: comma separators, double-quote quoting with doubled
// quotes, records ended by CR, LF or CR LF, an optional byte-order mark.
// Completely empty lines are no records. Never throws.
std::vector<std::vector<std::string>> read_csv_records(std::string_view text);

// The bytes of a file the batch reads (a manifest, an import object, a
// history, the events, a shard's output); NotFoundError "Cannot read {path}."
// when it cannot be read.
std::string read_input_file(const std::string& path);

// A manifest's wells in its row order. Relative `file`, `files` and `import`
// cells are taken relative to `base_dir` (the manifest's directory). A
// `files` cell lists `;`-separated paths, each a file or a folder of *.csv
// files, that hold one well's history. Throws InputError for a missing header
// or `file`/`files` column, a column that names no asset or threshold field,
// or a row without a file or with both cells.
std::vector<WellInput> read_manifest(std::string_view text, const std::string& base_dir);

// The batch's wells: each path in the given order (a directory gives its
// *.csv files, recursively, in path order), then each manifest's rows.
// Throws InputError or NotFoundError when a manifest cannot be read.
std::vector<WellInput> collect_inputs(const std::vector<std::string>& paths, const std::vector<std::string>& manifests);

// The JSON form of the records read from a file in their JSON form (empty
// path: the defaults). Throws with a message naming the file.
Json asset_defaults_from_file(const std::string& path);
Json threshold_defaults_from_file(const std::string& path);

// The records one well is analysed with: the defaults, then the manifest's
// cells, then its asset name. Throws InputError or ConstructionError for a
// cell that does not fit its field.
std::pair<AssetConfig, Thresholds> well_records(const WellInput& well, const Json& asset_defaults,
                                                const Json& threshold_defaults);

// The one place that turns a well's files into a history. A well with an
// import file (an import object as the analysis request takes it) is read by
// that object, one whose import file cannot be read or used fails with a
// message naming it; otherwise the file is read as a telemetry CSV. A missing
// file fails with "File not found: {path}".
TelemetryHistory load_well_history(const std::string& path, const std::string& import_file);

// The well's history: its `parts` (folders giving their *.csv files in path
// order) each read as load_well_history reads a file and joined in time
// order, the later file winning at an instant two share; else its file.
// A part that fails fails the well, its message after the part's path.
TelemetryHistory load_well_history(const WellInput& well);

// The bytes the well's files hold, as far as they can be found (what orders
// the work, never what fails it).
std::uintmax_t well_bytes(const WellInput& well);

// The required channels that the history lacks or that hold no finite value,
// in the order of REQUIRED_CHANNELS (core/model/records.h).
std::vector<std::string> missing_required_channels(const TelemetryHistory& history);

// "I/N" with 0 <= I < N; nothing for any other text.
std::optional<std::pair<std::size_t, std::size_t>> parse_shard(std::string_view text);

// The wells at positions I, I + N, I + 2N ... of the list.
std::vector<WellInput> shard_of(const std::vector<WellInput>& wells, std::size_t index, std::size_t count);

// Runs body(0) .. body(count - 1) on up to `jobs` threads, the calling thread
// included, each taking the next index as it becomes free. When the system
// refuses a thread the work goes on with those that started. body must not
// throw.
void run_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& body);

// Default thread count: every core the system reports (at least 1).
unsigned all_cores();

// Progress on standard error: a bar of files done, rows per second and time
// left on a terminal, one line per finished file otherwise, nothing when
// quiet. Safe from any thread.
class Progress {
 public:
  Progress(std::size_t total_files, bool quiet, bool terminal);
  void finished(const std::string& file, std::size_t rows, const std::string& outcome);
  void done();

 private:
  void draw_bar();

  std::mutex mutex_;
  std::size_t total_;
  bool quiet_;
  bool terminal_;
  std::size_t files_ = 0;
  std::uint64_t rows_ = 0;
  double started_ = 0.0;
};

}  // namespace rvlt::fleet
