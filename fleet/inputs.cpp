/*
 * Turns the paths and manifests given to a batch into a list of wells, and each well into the
 * records and telemetry history it is analysed with. A manifest passes through decoding, the CSV
 * record reader and the row checks; its field cells stay text until they are laid over the JSON
 * defaults and converted. List order matters: sharding picks wells by position, so folder listings
 * are sorted. The rest serves the running of a batch: a pool that hands out indices from an atomic
 * counter, and a progress display whose counters and output share one mutex.
 */
#include "fleet/inputs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "core/model/errors.h"
#include "core/io/csv_scanner.h"
#include "core/io/file_output.h"
#include "core/io/numbers.h"
#include "core/io/records_json.h"
#include "core/io/json.h"
#include "core/io/telemetry_csv.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"

namespace rvlt::fleet {

namespace fs = std::filesystem;

std::string read_input_file(const std::string& path) {
  std::optional<std::string> text = rvlt::read_file(path);
  if (!text) throw NotFoundError("Cannot read " + path + ".");
  // The move is spelled out because the text is returned from inside the optional, which would
  // otherwise be copied.
  return std::move(*text);
}

namespace {

// A steady clock does not jump when the system time is set, so differences between two readings
// are never negative.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Hours, minutes and seconds, with the hours neither padded nor wrapped at a day: 3725.4 rounds to
// 3725 and gives 1:02:05. Negative input is shown as 0:00:00.
std::string clock_text(double seconds) {
  const long long s = std::max(0LL, std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

std::vector<std::vector<std::string>> read_csv_records(std::string_view text) {
  // A byte-order mark left in place would become part of the first header cell, which would then
  // match no column name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::vector<std::string>> records;
  CsvScanner<','> scanner(text);
  std::string scratch;
  std::vector<std::string> record;
  while (const auto fields = scanner.next_record(
             [&](std::size_t, const CsvField& field) { record.emplace_back(decode_field(field, scratch)); })) {
    // A record with no fields is an empty line and is dropped, so positions in the result count
    // records and not lines of the text. The clear afterwards gives the moved-from vector a known
    // empty state before it is filled again.
    if (*fields > 0) records.push_back(std::move(record));
    record.clear();
  }
  return records;
}

std::vector<WellInput> read_manifest(std::string_view text, const std::string& base_dir) {
  const auto records = read_csv_records(text);
  if (records.empty()) throw InputError("The manifest has no header row.");
  // The default records in JSON form serve as the list of permitted column names, so a field that
  // appears there is accepted without a change here.
  const Json asset_form = to_json(AssetConfig{});
  const Json limit_form = to_json(Thresholds{});

  std::vector<std::string> header;
  std::optional<std::size_t> file_column, files_column;
  for (const std::string& cell : records.front()) {
    std::string name(trim_space(cell));
    if (name == "file") {
      file_column = header.size();
    } else if (name == "files") {
      files_column = header.size();
    } else if (name != "asset" && name != "import" && asset_form.find(name) == nullptr &&
               limit_form.find(name) == nullptr) {
      throw InputError("The manifest column '" + name + "' names no asset or threshold field.");
    }
    header.push_back(std::move(name));
  }
  if (!file_column && !files_column) throw InputError("The manifest has no 'file' column.");

  auto resolve = [&](const std::string& cell) {
    const fs::path path(cell);
    return path.is_absolute() || base_dir.empty() ? cell : (fs::path(base_dir) / path).string();
  };

  std::vector<WellInput> wells;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& record = records[r];
    WellInput well;
    std::string asset;
    for (std::size_t c = 0; c < header.size(); ++c) {
      // A row shorter than the header reads as if its missing cells were empty, and cells beyond
      // the header are not looked at here.
      const std::string cell(c < record.size() ? trim_space(record[c]) : std::string_view{});
      // An empty cell adds no field, so the value from the defaults stays in force for this well.
      if (cell.empty()) continue;
      // The column index is compared with an optional: when the manifest has no such column, the
      // comparison is false for each c.
      if (c == file_column) {
        well.file = resolve(cell);
      } else if (c == files_column) {
        // Walks the cell piece by piece. For "a.csv; b.csv" the first end is 5 and six characters
        // go; the rest, " b.csv", has no separator, so end becomes its size. The second min keeps
        // remove_prefix within the text. Empty pieces are dropped, so a cell of ";" alone gives no
        // parts.
        for (std::string_view rest = cell; !rest.empty();) {
          const std::size_t end = std::min(rest.find(';'), rest.size());
          if (const std::string_view part = trim_space(rest.substr(0, end)); !part.empty())
            well.parts.push_back(resolve(std::string(part)));
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
      } else if (header[c] == "asset") {
        asset = cell;
      } else if (header[c] == "import") {
        well.import_file = resolve(cell);
      } else if (header[c] != "file" && header[c] != "files") {
        // The condition above keeps out the cells of a repeated file or files column: the last
        // such column is the one in use, and an earlier one must not pass for a record field.
        well.fields.emplace_back(header[c], cell);
      }
    }
    // Covers the whole record, cells beyond the header included, and has to be settled before the
    // checks below, which would reject an empty row for naming no file.
    const bool blank =
        std::all_of(record.begin(), record.end(), [](const std::string& cell) { return trim_space(cell).empty(); });
    if (blank) continue;  // a line of blanks or commas only, as spreadsheets leave them
    if (!well.file.empty() && !well.parts.empty())
      throw InputError("The manifest row " + std::to_string(r + 1) + " names both a file and files.");
    if (well.file.empty() && well.parts.empty())
      throw InputError("The manifest row " + std::to_string(r + 1) + " names no file.");
    // A well of several files is named after its folder or first file, and
    // reported under its cell as the manifest has it.
    const std::string named_after = well.file.empty() ? well.parts.front() : well.file;
    // Parts exist only when the files column exists and this record reaches it, so the index is
    // valid here. The name source was copied above, before file is overwritten.
    if (well.file.empty()) well.file = std::string(trim_space(record[*files_column]));
    well.asset_name = asset.empty() ? fs::path(named_after).stem().string() : asset;
    wells.push_back(std::move(well));
  }
  return wells;
}

namespace {

// The *.csv files under a folder, recursively, in path order.
std::vector<std::string> csv_files_under(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  // Failures are put in the error code and not thrown: a folder that cannot be opened gives an
  // empty list, and an error while stepping ends the walk with the files found so far. The
  // extension is compared exactly, so .CSV is not taken.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".csv" && !it->is_directory(error)) found.push_back(it->path().string());
  }
  // Directory iteration has no guaranteed order. Sorting the path texts makes the list repeatable,
  // which shards and the joining of parts depend on; the order is by character, so w10.csv comes
  // before w2.csv.
  std::sort(found.begin(), found.end());
  return found;
}

// A well's parts with each folder replaced by its files.
std::vector<std::string> part_files(const WellInput& well) {
  std::vector<std::string> files;
  for (const std::string& part : well.parts) {
    std::error_code error;
    // A path that does not exist lands here too and is kept, so that reading it later fails with a
    // message that names it.
    if (!fs::is_directory(part, error)) {
      files.push_back(part);
      continue;
    }
    std::vector<std::string> found = csv_files_under(part);
    // Passing over an empty folder would quietly leave a gap in the well's history.
    if (found.empty()) throw InputError("The folder " + part + " holds no CSV file.");
    std::move(found.begin(), found.end(), std::back_inserter(files));
  }
  return files;
}

}  // namespace

std::vector<WellInput> collect_inputs(const std::vector<std::string>& paths,
                                      const std::vector<std::string>& manifests) {
  std::vector<WellInput> wells;
  auto add_file = [&](const std::string& file) {
    // The braces fill WellInput by member order: file, asset name, then empty import file, fields
    // and parts.
    wells.push_back(WellInput{file, fs::path(file).stem().string(), {}, {}, {}});
  };
  for (const std::string& path : paths) {
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      // Anything else, missing files included, becomes a well whose reading
      // fails with its own message: the batch goes on.
      add_file(path);
      continue;
    }
    for (const std::string& file : csv_files_under(path)) add_file(file);
  }
  for (const std::string& manifest : manifests) {
    // Read outside the try block, since the message for an unreadable manifest already holds its
    // path.
    const std::string bytes = read_input_file(manifest);
    std::vector<WellInput> rows;
    try {
      // A manifest saved by Excel on Windows is UTF-16 or in its code page.
      const std::string text = decode_text(bytes, detect_text_encoding(bytes));
      // Relative cells follow the manifest's own folder and not the working directory. A bare
      // manifest name has an empty parent path, which leaves its cells unchanged.
      rows = read_manifest(text, fs::path(manifest).parent_path().string());
    } catch (const InputError& error) {
      throw InputError(manifest + ": " + error.what());
    }
    std::move(rows.begin(), rows.end(), std::back_inserter(wells));
  }
  return wells;
}

namespace {

Json defaults_from_file(const std::string& path, bool asset) {
  if (path.empty()) return asset ? to_json(AssetConfig{}) : to_json(Thresholds{});
  try {
    const Json object = parse_json(read_input_file(path));
    // Built and written back, so that every field is present and checked once.
    return asset ? to_json(asset_from_json(object)) : to_json(thresholds_from_json(object));
  } catch (const std::exception& error) {
    // Whatever went wrong, reading, parsing or a field's check, reaches the caller as an
    // InputError that starts with the path.
    throw InputError(path + ": " + error.what());
  }
}

}  // namespace

Json asset_defaults_from_file(const std::string& path) { return defaults_from_file(path, true); }
Json threshold_defaults_from_file(const std::string& path) { return defaults_from_file(path, false); }

std::pair<AssetConfig, Thresholds> well_records(const WellInput& well, const Json& asset_defaults,
                                                const Json& threshold_defaults) {
  // Copies, since the same defaults are laid under each well of the batch and may be read by
  // several threads at once.
  Json asset = asset_defaults;
  Json limits = threshold_defaults;
  for (const auto& [name, cell] : well.fields) {
    // The asset record is asked first, so a name found in both records would go to the asset.
    Json& target = asset.find(name) != nullptr ? asset : limits;
    const Json* field = target.find(name);
    if (field == nullptr) throw InputError("The manifest column '" + name + "' names no asset or threshold field.");
    // The type of the default value decides how the cell is read: text fields take it as it
    // stands, and other fields need a number.
    if (field->is_string()) {
      target.set(name, Json::from_string(cell));
      continue;
    }
    const std::optional<double> value = read_number_cell(cell);
    if (!value) throw InputError("The manifest value '" + cell + "' for " + name + " is not a number.");
    target.set(name, Json::from_real(*value));
  }
  // Set after the cells, so the well's own name replaces one from the defaults file or from a
  // cell.
  asset.set("asset_name", Json::from_string(well.asset_name));
  return {asset_from_json(asset), thresholds_from_json(limits)};
}

namespace {

// The import object a manifest's `import` cell names; a file that cannot be
// read or used fails the well with a message naming it.
ImportPlan import_plan_of_file(const std::string& import_file) {
  try {
    return import_plan_from_json(parse_json(read_input_file(import_file)));
  } catch (const std::exception& error) {
    // The change to InputError also keeps a missing import file away from the NotFoundError
    // handler in load_well_history, which would report the telemetry file as missing instead.
    throw InputError("The import file " + import_file + " cannot be used: " + error.what());
  }
}

}  // namespace

TelemetryHistory load_well_history(const std::string& path, const std::string& import_file) {
  try {
    if (import_file.empty()) return load_history_csv(path);
    const ImportPlan plan = import_plan_of_file(import_file);
    return read_history_import(read_input_file(path), plan, path);
  } catch (const NotFoundError&) {
    // Both ways of reading end in the same wording for a missing file, whatever the message below
    // said.
    throw NotFoundError("File not found: " + path + ".");
  }
}

TelemetryHistory load_well_history(const WellInput& well) {
  if (well.parts.empty()) return load_well_history(well.file, well.import_file);
  const std::vector<std::string> files = part_files(well);
  if (!well.import_file.empty()) {
    const ImportPlan plan = import_plan_of_file(well.import_file);
    std::vector<std::string> texts;
    std::vector<ImportFile> named;
    // Reserved so that no string moves after its entry in named was made, in case the entry refers
    // to the text and does not copy it. For the same reason texts has to outlive the import call.
    texts.reserve(files.size());
    for (const std::string& file : files) {
      std::optional<std::string> text = rvlt::read_file(file);
      // Names the single part that is missing, where the well's label would be the whole files
      // cell.
      if (!text) throw NotFoundError("File not found: " + file + ".");
      texts.push_back(std::move(*text));
      named.push_back({texts.back(), file});
    }
    return read_history_import_files(named, plan, well.file);
  }
  std::vector<TelemetryHistory> parts;
  for (const std::string& file : files) {
    try {
      // The empty import path selects the plain telemetry reader for this part.
      parts.push_back(load_well_history(file, ""));
    } catch (const InputError& error) {
      // Adds the part's path, so a well of many files tells which of them is bad.
      throw InputError(file + ": " + error.what());
    }
  }
  return join_histories(std::move(parts), well.file);
}

std::uintmax_t well_bytes(const WellInput& well) {
  std::uintmax_t bytes = 0;
  const auto add = [&bytes](const std::string& path) {
    std::error_code ignored;
    const std::uintmax_t size = fs::file_size(path, ignored);
    // On failure file_size returns the largest value of its type, which would wrap the sum, so
    // such a file counts as 0.
    bytes += ignored ? 0 : size;
  };
  if (well.parts.empty()) add(well.file);
  for (const std::string& part : well.parts) {
    std::error_code ignored;
    if (!fs::is_directory(part, ignored)) add(part);
    else for (const std::string& file : csv_files_under(part)) add(file);
  }
  return bytes;
}

std::vector<std::string> missing_required_channels(const TelemetryHistory& history) {
  std::vector<std::string> missing;
  for (const std::string_view name : rvlt::REQUIRED_CHANNELS) {
    const Series* series = history.data.find(name);
    // A channel that is there but holds only NaN or infinite values counts as missing; one finite
    // value is enough for it to be present.
    const bool present =
        series != nullptr && std::any_of(series->begin(), series->end(), [](double v) { return std::isfinite(v); });
    if (!present) missing.emplace_back(name);
  }
  return missing;
}

std::optional<std::pair<std::size_t, std::size_t>> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto whole = [](std::string_view text) -> std::optional<std::size_t> {
    // The bound is the largest size_t, so a value reported as within it survives the cast
    // unchanged.
    const Digits number = read_digits(text, std::numeric_limits<std::size_t>::max());
    if (!number.within) return std::nullopt;
    return static_cast<std::size_t>(number.value);
  };
  const auto index = whole(text.substr(0, slash));
  const auto count = whole(text.substr(slash + 1));
  // With a count of 4 the indices 0 to 3 pass; 4/4 and 0/0 are refused. shard_of relies on this,
  // as a count of 0 would keep its loop from advancing.
  if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
  return std::make_pair(*index, *count);
}

std::vector<WellInput> shard_of(const std::vector<WellInput>& wells, std::size_t index, std::size_t count) {
  std::vector<WellInput> part;
  // Seven wells with index 1 and count 3 give positions 1 and 4. The N shards cover each well
  // once, provided every run sees the same list in the same order.
  for (std::size_t i = index; i < wells.size(); i += count) part.push_back(wells[i]);
  return part;
}

void run_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // fetch_add gives each index to one worker only. The counter runs past count as workers find
    // nothing left, which is harmless because i is tested before use.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  // The calling thread is one of the workers and is taken off: 5 items with 8 jobs start 4
  // threads. For no items nothing is subtracted, so the unsigned value cannot wrap, and jobs of 0
  // counts as 1.
  const std::size_t extra = std::min<std::size_t>(count, std::max(1u, jobs)) - (count > 0 ? 1 : 0);
  std::vector<std::thread> threads;
  // With the room reserved, growing the vector cannot throw while threads run; destroying a thread
  // that was not joined would end the program.
  threads.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads, same work: the calling thread still takes its share
    }
  }
  worker();
  // The workers hold references to next, count and body, so all of them must have ended before
  // this function returns.
  for (std::thread& thread : threads) thread.join();
}

// hardware_concurrency may return 0 when the number is unknown.
unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

Progress::Progress(std::size_t total_files, bool quiet, bool terminal)
    : total_(total_files), quiet_(quiet), terminal_(terminal), started_(seconds_now()) {}

void Progress::finished(const std::string& file, std::size_t rows, const std::string& outcome) {
  // The lock covers the counters and the printing, so lines from several workers do not mix and
  // the counts shown belong together.
  std::lock_guard<std::mutex> hold(mutex_);
  ++files_;
  rows_ += rows;
  if (quiet_) return;
  if (terminal_) {
    draw_bar();
    return;
  }
  std::fprintf(stderr, "[%zu/%zu] %s: %s\n", files_, total_, file.c_str(), outcome.c_str());
  std::fflush(stderr);
}

// Expects the caller to hold mutex_, as finished does; taking it again here would lock the thread
// against itself.
void Progress::draw_bar() {
  constexpr std::size_t WIDTH = 30;
  // The lower limit keeps the rows per second from dividing by zero on the first quick file.
  const double elapsed = std::max(1e-6, seconds_now() - started_);
  // Integer division rounds down: 10 of 40 files fill 7 of 30 places. files_ must not exceed
  // total_, or the unsigned subtractions below would wrap.
  const std::size_t filled = total_ == 0 ? WIDTH : files_ * WIDTH / total_;
  // Assumes the remaining files take the average time so far: 10 files in 20 seconds with 30 to go
  // gives 60 seconds.
  const double left = files_ == 0 ? 0.0 : elapsed / static_cast<double>(files_) * static_cast<double>(total_ - files_);
  const std::string bar = std::string(filled, '#') + std::string(WIDTH - filled, '.');
  // The carriage return draws over the previous bar, and the line stays open until done() ends it.
  std::fprintf(stderr, "\r[%s] %zu/%zu files  %s rows/s  %s left ", bar.c_str(), files_, total_,
               grouped_fixed_text(static_cast<double>(rows_) / elapsed, 0).c_str(), clock_text(left).c_str());
  std::fflush(stderr);
}

void Progress::done() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A line break is due only when at least one bar was drawn.
  if (!quiet_ && terminal_ && files_ > 0) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

}  // namespace rvlt::fleet
