// fleet/screen.h
//
// Batch screening: every well of a fleet analysed on every core, one row per
// well ranked by risk, with the optional by-products of an analysis in the
// page (the stored asset and assessment, the PDF report) and the JSON result.
//
// screen_wells runs its own threads and returns when they have ended; the
// other functions are pure. A well that fails becomes a row carrying its
// message; the batch never stops for it.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/file_output.h"
#include "core/io/json.h"
#include "fleet/inputs.h"
#include "storage/asset_library.h"

namespace rvlt::fleet {

struct ScreenRow {
  std::size_t rank = 0;  // 1 for the highest risk; 0 for a well without an analysis
  std::string asset;
  std::string file;
  std::optional<long long> rows;  // absent when the file could not be analysed
  std::string status;             // empty when the file could not be analysed
  double risk = 0.0;
  std::string leading_mode;
  double leading_probability = 0.0;
  std::optional<double> days_to_critical;
  double data_quality_pct = 0.0;
  std::string required_missing;  // channel names joined by ";"
  std::string error;             // empty when everything asked for this well succeeded
  // Its alarm episodes still open at the last row, and the leading channel
  // of the latest of them; absent for a well without an analysis (and in a
  // shard written before alarms).
  std::optional<long long> open_alarms = std::nullopt;
  std::string alarm_channel = {};

  bool analysed() const { return !status.empty(); }
};

struct ScreenSettings {
  Json asset_defaults = Json::make_object();      // JSON form of the default AssetConfig
  Json threshold_defaults = Json::make_object();  // JSON form of the default Thresholds
  unsigned jobs = 1;
  OutputFile* jsonl = nullptr;            // one object per well, in input order
  const AssetLibrary* library = nullptr;  // stores asset and assessment, in input order
  std::string report_dir;                 // empty: no reports
  Progress* progress = nullptr;
};

// One row per well, in input order whatever order the threads finish in.
std::vector<ScreenRow> screen_wells(const std::vector<WellInput>& wells, const ScreenSettings& settings);

// Analysed rows by risk, highest first, equal risks by asset name and then
// file; rank 1, 2, ... Then the rows without an analysis, by asset and file.
void rank_rows(std::vector<ScreenRow>& rows);

// The table for standard output, one line per row under a header line.
std::string screen_table(const std::vector<ScreenRow>& rows);

// The CSV form (header rank,asset,file,rows,status,risk,leading_mode,
// leading_probability,days_to_critical,data_quality_pct,required_missing,
// error; CR LF line ends; shortest round-trip numbers), and reading it back
// for a merge. read_screen_csv throws InputError naming the row or column
// that does not fit.
std::string screen_csv(const std::vector<ScreenRow>& rows);
std::vector<ScreenRow> read_screen_csv(std::string_view text);

// The `screen` sub-command; argv[0] is "screen". Returns the exit status:
// 0 every well analysed, 3 some failed, 2 a usage error, 1 nothing could start.
int screen_command(int argc, char** argv);

}  // namespace rvlt::fleet
