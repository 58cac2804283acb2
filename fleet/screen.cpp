/*
 * Screens many wells at once and ranks them by risk, as a table, a CSV and, on request, JSON
 * lines, library entries and PDF reports. Workers analyse wells in parallel, each filling its own
 * slot; a second stage under one mutex then commits the slots strictly in input order, because
 * library ids, shared report names and JSON lines depend on it. A well that fails keeps its
 * message in its row and the batch goes on. Ranking happens after all wells are in, and merging
 * reads the CSVs of several shards back and ranks their rows anew.
 */
#include "fleet/screen.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <tuple>

#include "core/model/errors.h"
#include "core/io/csv_field.h"
#include "core/io/file_output.h"
#include "core/io/numbers.h"
#include "core/analysis/pipeline.h"
#include "core/io/records_json.h"
#include "core/io/text_table.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "fleet/command_line.h"
#include "reports/pdf_report.h"
#include "storage/alarm_store.h"

namespace rvlt::fleet {

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: ravolith-welvantis screen [-h] [--manifest FILE.csv] [--asset FILE.json] [--thresholds FILE.json]\n"
    "                                 [--jobs N] [--out FILE.csv] [--jsonl FILE] [--store] [--report-dir DIR]\n"
    "                                 [--shard I/N|auto] [--quiet] PATH...\n"
    "       ravolith-welvantis screen --merge OUT.csv SHARD.csv...";

// The alarm columns came later, after every other: a shard written before
// them still merges.
constexpr std::string_view CSV_HEADER_BEFORE_ALARMS =
    "rank,asset,file,rows,status,risk,leading_mode,leading_probability,days_to_critical,data_quality_pct,"
    "required_missing,error";
// These fourteen names are tied by position to the cells that screen_csv writes and
// read_screen_csv picks by index. The reader compares the header word for word, so a changed
// column has to change in all three places.
constexpr std::string_view CSV_HEADER =
    "rank,asset,file,rows,status,risk,leading_mode,leading_probability,days_to_critical,data_quality_pct,"
    "required_missing,error,open_alarms,alarm_channel";

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += separator;
    text += name;
  }
  return text;
}

// A path separator inside an asset name would put the report elsewhere.
std::string file_name_part(const std::string& asset) {
  std::string name = asset;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
  return name;
}

// Wells of one asset name get the same report name here; drafts avoid the clash while the work
// runs in parallel.
std::string report_name(const std::string& asset) { return file_name_part(asset) + "-ESP-Health-Report.pdf"; }

// Everything one well leaves for the in-order stage.
struct Slot {
  ScreenRow row;
  // Set only when a JSON line, the library or a report needs the full result, and released as soon
  // as the well is committed.
  std::optional<AnalysisResult> result;
  AssetConfig asset;
  Thresholds limits;
  std::vector<std::string> missing;
  // Empty unless a draft was completely written, which is what tells the later steps whether there
  // is a file to rename or to clear away.
  fs::path report_draft;
  // Written and read only under the mutex in screen_wells.
  bool done = false;
};

// Runs on a worker thread and writes to its own slot alone. Failures in reading, analysis and
// report writing become row.error, because the body given to run_parallel must not throw.
void analyse_well(const WellInput& well, std::size_t position, const ScreenSettings& settings, Slot& slot) {
  ScreenRow& row = slot.row;
  // Filled in before anything can fail, so that the row of a failed well still says which well it
  // was.
  row.asset = well.asset_name;
  row.file = well.file;
  try {
    std::tie(slot.asset, slot.limits) = well_records(well, settings.asset_defaults, settings.threshold_defaults);
    const TelemetryHistory history = load_well_history(well);
    AnalysisResult result = analyze_history(history, slot.asset, slot.limits);
    slot.missing = missing_required_channels(history);
    row.rows = result.sample_count;
    row.status = result.status;
    row.risk = result.latest_risk;
    if (!result.failure_modes.empty()) {
      // The first entry is taken as the leading mode, which relies on the order the analysis gives
      // the list.
      row.leading_mode = result.failure_modes.front().mode;
      row.leading_probability = result.failure_modes.front().probability;
    }
    row.days_to_critical = result.forecast.predicted_days_to_critical;
    row.data_quality_pct = result.data_quality_pct;
    row.required_missing = joined(slot.missing, ";");
    // An episode without an end is still open. The channel is overwritten on each pass, so with
    // one closed episode followed by two open ones the count is 2 and the channel is that of the
    // last.
    long long open = 0;
    for (const AlarmEpisodeResult& alarm : result.alarms) {
      if (alarm.end) continue;
      ++open;
      row.alarm_channel = alarm.leading_channel;
    }
    // Stored even when it is 0, which sets a well with no open alarm apart from a row where the
    // number is not known.
    row.open_alarms = open;
    // Keeping results only on demand limits memory, since slots last for the whole batch. The
    // condition must name every output that reads slot.result; the report export below
    // dereferences it without a test.
    if (settings.jsonl != nullptr || settings.library != nullptr || !settings.report_dir.empty())
      slot.result = std::move(result);
  } catch (const std::exception& error) {
    row.error = error.what();
    return;
  }
  if (settings.report_dir.empty()) return;
  // Drafts carry the input position, so two wells of one asset name never
  // write the same file at once; the in-order stage gives them their names.
  const fs::path draft =
      fs::path(settings.report_dir) / ("." + file_name_part(row.asset) + "-" + std::to_string(position) + ".draft.pdf");
  // A separate try block, so a report that cannot be written adds an error to the row but leaves
  // the analysis figures in place.
  try {
    export_pdf_report(*slot.result, slot.asset, slot.limits, draft.string());
    slot.report_draft = draft;
  } catch (const std::exception& error) {
    row.error = std::string("The report could not be written: ") + error.what();
  }
  std::error_code ignored;
  // Clears the picture that goes with the draft, whether or not the export succeeded. For
  // .A1-3.draft.pdf the stem is .A1-3.draft, so the file is .A1-3.draft-dashboard.png.
  fs::remove(draft.parent_path() / (draft.stem().string() + "-dashboard.png"), ignored);
  // No recorded draft means the export threw, and what it may have left half written is removed.
  if (slot.report_draft.empty()) fs::remove(draft, ignored);
}

// The steps that must follow input order: library ids, report names that two
// wells may share, and the JSON lines.
void commit_well(Slot& slot, const ScreenSettings& settings) {
  ScreenRow& row = slot.row;
  // A row that already carries an error is not stored, and that includes a well whose analysis
  // worked but whose report failed.
  if (settings.library != nullptr && slot.result && row.error.empty()) {
    try {
      settings.library->save_asset(slot.asset, slot.limits);
      // The id returned here ties the alarm episodes to this assessment, so they can only be
      // recorded after it. Wells commit in input order, and so do the calls that create these ids.
      const std::int64_t id = settings.library->save_assessment(*slot.result);
      if (!slot.result->alarms.empty())
        record_alarm_episodes(settings.library->path, slot.asset.asset_name, slot.result->alarms, id, now_utc());
    } catch (const std::exception& error) {
      // Goes into the row and not up the stack, so the report and the JSON line of this well still
      // follow.
      row.error = std::string("The asset library could not store the analysis: ") + error.what();
    }
  }
  if (!slot.report_draft.empty()) {
    std::error_code error;
    // Draft and final name share a folder, so this is a plain rename. When two wells have the same
    // report name, the one later in the input replaces the earlier, whichever was analysed first.
    fs::rename(slot.report_draft, slot.report_draft.parent_path() / report_name(row.asset), error);
    if (error) {
      fs::remove(slot.report_draft, error);
      if (row.error.empty()) row.error = "The report could not be written: " + error.message();
    }
  }
  // Written last, so that the error field can also tell of a failed library entry or report.
  if (settings.jsonl != nullptr) {
    Json line = Json::make_object();
    line.set("asset", Json::from_string(row.asset));
    line.set("file", Json::from_string(row.file));
    Json missing = Json::make_array();
    for (const std::string& name : slot.missing) missing.push(Json::from_string(name));
    line.set("required_missing", std::move(missing));
    // Error and result are independent: a failed analysis has a message and a null result, while a
    // well whose report failed has both a message and a result.
    line.set("error", row.error.empty() ? Json::null() : Json::from_string(row.error));
    line.set("result", slot.result ? to_dict(*slot.result) : Json::null());
    settings.jsonl->write(to_json_compact(line) + "\n");
  }
  // Frees the large result now; only the row is needed until the end of the batch.
  slot.result.reset();
}

std::string outcome_text(const ScreenRow& row) {
  if (!row.analysed()) return "failed: " + row.error;
  std::string text = row.status + ", risk " + percent_text(row.risk, 1);
  // An analysed well can still carry an error, such as a failed report, and then shows its risk
  // and the message together.
  if (!row.error.empty()) text += "; " + row.error;
  return text;
}

std::optional<double> number_cell(const std::string& cell, std::size_t line, std::string_view column) {
  const std::string_view trimmed = trim_space(cell);
  // An empty cell gives no value and is not an error. The caller decides whether that means
  // unknown or 0.
  if (trimmed.empty()) return std::nullopt;
  const std::optional<double> value = read_number_cell(trimmed);
  if (!value)
    throw InputError("Row " + std::to_string(line) + ": " + std::string(column) + " '" + std::string(trimmed) +
                     "' is not a number.");
  return value;
}

}  // namespace

std::vector<ScreenRow> screen_wells(const std::vector<WellInput>& wells, const ScreenSettings& settings) {
  // Sized once and never resized, so each worker can fill its own element without a lock while
  // others do the same.
  std::vector<Slot> slots(wells.size());
  std::mutex order_mutex;
  std::size_t next_commit = 0;
  run_parallel(wells.size(), settings.jobs, [&](std::size_t i) {
    analyse_well(wells[i], i, settings, slots[i]);
    // Called before the commit, so the line shows analysis and report errors but not those of the
    // library or the final rename.
    if (settings.progress != nullptr)
      settings.progress->finished(wells[i].file, static_cast<std::size_t>(slots[i].row.rows.value_or(0)),
                                  outcome_text(slots[i].row));
    // The lock makes commits run one at a time, on whichever thread closes the gap, and lets that
    // thread see what others wrote to their slots. If wells finish in the order 2, 0, 1, then 2
    // waits, 0 commits itself, and 1 commits itself and then 2.
    std::lock_guard<std::mutex> hold(order_mutex);
    slots[i].done = true;
    while (next_commit < slots.size() && slots[next_commit].done) commit_well(slots[next_commit++], settings);
  });
  std::vector<ScreenRow> rows;
  rows.reserve(slots.size());
  // run_parallel has joined its threads by now, so the rows can be moved out without the lock.
  for (Slot& slot : slots) rows.push_back(std::move(slot.row));
  return rows;
}

void rank_rows(std::vector<ScreenRow>& rows) {
  // A NaN read back from a hand-edited shard must not break the ordering.
  auto risk_key = [](const ScreenRow& row) { return std::isnan(row.risk) ? -INFINITY : row.risk; };
  // Analysed wells come first, highest risk at the top, with a NaN risk below the other analysed
  // ones. Equal risks, and failed wells among themselves, go by asset and then file, which makes
  // the order independent of how the batch was split.
  std::stable_sort(rows.begin(), rows.end(), [&](const ScreenRow& a, const ScreenRow& b) {
    if (a.analysed() != b.analysed()) return a.analysed();
    if (a.analysed() && risk_key(a) != risk_key(b)) return risk_key(a) > risk_key(b);
    return std::tie(a.asset, a.file) < std::tie(b.asset, b.file);
  });
  std::size_t rank = 0;
  // Analysed rows count up from 1, and equal risks still get different ranks. Failed rows get 0,
  // which screen_csv writes as an empty cell.
  for (ScreenRow& row : rows) row.rank = row.analysed() ? ++rank : 0;
}

std::string screen_table(const std::vector<ScreenRow>& rows) {
  const std::vector<std::string> header = {"rank",    "asset",
                                           "rows",    "status",
                                           "risk",    "leading mode",
                                           "prob.",   "days to critical",
                                           "quality", "missing required channels",
                                           "error"};
  // Right-aligned columns: the numbers.
  const std::vector<bool> right = {true, false, true, false, true, false, true, true, true, false, false};
  std::vector<std::vector<std::string>> cells = {header};
  for (const ScreenRow& row : rows) {
    if (!row.analysed()) {
      cells.push_back({"-", row.asset, "-", "FAILED", "-", "-", "-", "-", "-", "-", row.error});
      continue;
    }
    // rows is dereferenced without a test: analyse_well sets it for each well it analyses, and
    // read_screen_csv refuses an analysed row that lacks it.
    cells.push_back({std::to_string(row.rank), row.asset, std::to_string(*row.rows), row.status,
                     percent_text(row.risk, 1), row.leading_mode, percent_text(row.leading_probability, 0),
                     row.days_to_critical ? fixed_text(*row.days_to_critical, 1) : "N/A",
                     fixed_text(row.data_quality_pct, 1) + "%",
                     row.required_missing.empty() ? "-" : row.required_missing, row.error});
  }
  return text_table(cells, right);
}

std::string screen_csv(const std::vector<ScreenRow>& rows) {
  std::string text(CSV_HEADER);
  text += "\r\n";
  for (const ScreenRow& row : rows) {
    // For a failed well the risk, probability and quality cells stay empty, so that their initial
    // values are not taken for measured zeros.
    const bool a = row.analysed();
    const std::vector<std::string> cells = {
        row.rank > 0 ? std::to_string(row.rank) : "",
        row.asset,
        row.file,
        row.rows ? std::to_string(*row.rows) : "",
        row.status,
        a ? shortest_real(row.risk) : "",
        row.leading_mode,
        a ? shortest_real(row.leading_probability) : "",
        row.days_to_critical ? shortest_real(*row.days_to_critical) : "",
        a ? shortest_real(row.data_quality_pct) : "",
        row.required_missing,
        row.error,
        row.open_alarms ? std::to_string(*row.open_alarms) : "",
        row.alarm_channel,
    };
    // Each cell goes through csv_field, since names, paths and error messages may hold commas or
    // quotes. Rows end in CR LF as the header does.
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) text += ',';
      text += csv_field(cells[c]);
    }
    text += "\r\n";
  }
  return text;
}

std::vector<ScreenRow> read_screen_csv(std::string_view text) {
  const auto records = read_csv_records(text);
  if (records.empty()) throw InputError("The screening CSV has no header row.");
  std::string header;
  // The header is put together again from its decoded cells, so a file saved with quoted column
  // names or a byte-order mark still matches.
  for (const std::string& cell : records.front()) header += (header.empty() ? "" : ",") + csv_field(cell);
  const bool with_alarms = header == CSV_HEADER;
  if (!with_alarms && header != CSV_HEADER_BEFORE_ALARMS)
    throw InputError("The screening CSV does not have the columns " + std::string(CSV_HEADER) + ".");
  std::vector<ScreenRow> rows;
  for (std::size_t r = 1; r < records.size(); ++r) {
    std::vector<std::string> cell = records[r];
    // Fills short rows with empty cells, those of the older twelve-column form included, so each
    // index below is valid. Cells past the fourteenth are dropped. The rank in cell 0 is not read,
    // because rank_rows assigns it again.
    cell.resize(14);
    // Counts records with the header as 1, so the first well is row 2 in messages.
    const std::size_t line = r + 1;
    ScreenRow row;
    row.asset = cell[1];
    row.file = cell[2];
    row.status = std::string(trim_space(cell[4]));
    if (const auto rows_value = number_cell(cell[3], line, "rows")) {
      // Tested before the cast, which is undefined for values out of range. The negated form also
      // turns away NaN, for which both comparisons are false. Below 9.0e15 a double holds whole
      // numbers exactly.
      if (!(*rows_value >= 0 && *rows_value < 9.0e15) || std::floor(*rows_value) != *rows_value)
        throw InputError("Row " + std::to_string(line) + ": rows is not a whole number.");
      row.rows = static_cast<long long>(*rows_value);
    }
    row.risk = number_cell(cell[5], line, "risk").value_or(0.0);
    row.leading_mode = cell[6];
    row.leading_probability = number_cell(cell[7], line, "leading_probability").value_or(0.0);
    // Stays unset when the cell is empty, because no predicted day differs from 0 days; risk,
    // probability and quality fall back to 0 instead.
    row.days_to_critical = number_cell(cell[8], line, "days_to_critical");
    row.data_quality_pct = number_cell(cell[9], line, "data_quality_pct").value_or(0.0);
    row.required_missing = cell[10];
    row.error = cell[11];
    // Rows of an older shard keep open_alarms unset, so a merge writes an empty cell for them and
    // not 0.
    if (with_alarms) {
      if (const auto open = number_cell(cell[12], line, "open_alarms")) {
        if (!(*open >= 0 && *open < 9.0e15) || std::floor(*open) != *open)
          throw InputError("Row " + std::to_string(line) + ": open_alarms is not a whole number.");
        row.open_alarms = static_cast<long long>(*open);
      }
      row.alarm_channel = cell[13];
    }
    // Upholds what screen_table relies on when it dereferences rows.
    if (row.analysed() && !row.rows)
      throw InputError("Row " + std::to_string(line) + ": an analysed well without rows.");
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

int merge_command(const std::string& out_path, const std::vector<std::string>& shards) {
  std::vector<ScreenRow> rows;
  for (std::vector<ScreenRow>& part : read_shards(shards, read_screen_csv))
    std::move(part.begin(), part.end(), std::back_inserter(rows));
  // Ranks within a shard mean nothing across shards, so they are worked out again over all the
  // rows.
  rank_rows(rows);
  write_output(out_path, screen_csv(rows));
  std::cout << screen_table(rows) << std::flush;
  return batch_exit_status(rows);
}

}  // namespace

int screen_command(int argc, char** argv) {
  ScreenSettings settings;
  // Declared here and not inside the callbacks because settings keeps plain pointers to both. They
  // must outlive the run, which ends before this function returns.
  std::optional<OutputFile> jsonl;
  std::optional<AssetLibrary> library;
  BatchCommand command;
  command.name = "screen";
  command.usage = USAGE;
  command.about = "Screens every telemetry CSV given and ranks the wells by risk.";
  command.add_options = [](po::options_description& options) {
    options.add_options()                                                                                    //
        ("out", po::value<std::string>()->value_name("FILE.csv"), "write the ranked rows as CSV")            //
        ("jsonl", po::value<std::string>()->value_name("FILE"), "write one JSON object per well")            //
        ("store", po::bool_switch(), "store each asset and assessment in the asset library")                 //
        ("report-dir", po::value<std::string>()->value_name("DIR"), "write each well's PDF report there");
  };
  command.open_outputs = [&](BatchRun& batch) {
    if (batch.values.count("jsonl")) {
      const std::string path = batch.values["jsonl"].as<std::string>();
      check_target(path);
      try {
        jsonl.emplace(path);
      } catch (const FileError&) {
        throw InputError("Cannot write " + path + ".");
      }
      // The pointer is taken after the emplace and stays good as long as the optional is not
      // filled again.
      settings.jsonl = &*jsonl;
    }
    if (batch.values.count("report-dir")) {
      settings.report_dir = batch.values["report-dir"].as<std::string>();
      fs::create_directories(settings.report_dir);
    }
    // A switch has a value even when it is not given, so it can be read without the count test
    // used for the other options.
    if (batch.values["store"].as<bool>()) {
      library.emplace();
      settings.library = &*library;
    }
  };
  command.merge = merge_command;
  command.run = [&](BatchRun& batch) {
    settings.asset_defaults = std::move(batch.asset_defaults);
    settings.threshold_defaults = std::move(batch.threshold_defaults);
    settings.jobs = batch.inputs.jobs;
    Progress progress = batch.progress();
    // Points at a local of this callback, so it may be used only until the callback returns.
    settings.progress = &progress;
    std::vector<ScreenRow> rows = screen_wells(batch.wells, settings);
    // Ends the bar's line on the terminal before the table is printed.
    progress.done();
    rank_rows(rows);
    std::cout << screen_table(rows) << std::flush;
    if (!batch.out_path.empty()) write_output(batch.out_path, screen_csv(rows));
    if (jsonl) {
      try {
        // Closed by hand so that a failure to finish the file can still be reported. By then the
        // table and the CSV are already out.
        jsonl->close();
      } catch (const FileError&) {
        throw StartError{"cannot write " + batch.values["jsonl"].as<std::string>() + "."};
      }
    }
    return batch_exit_status(rows);
  };
  // The callbacks refer to locals of this function, which is sound because they are called only
  // while it is still running.
  return run_batch_command(command, argc, argv);
}

}  // namespace rvlt::fleet
