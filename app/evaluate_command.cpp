/*
 * Scores alarm detection against known faults, one run at a time, and prints the figures of each
 * run and of all together. The arguments become an options object that is read-only from then on;
 * the events file, when given, is read once, and folders are expanded into a flat list of files.
 * Each file is then imported, given its row labels, cut down to its mapped channels, run through
 * alarm detection with its first rows as pinned baseline, and scored. The scores are pooled and
 * printed as a table, then written as CSV if asked. The first file that fails ends the command
 * with status 1 before any table appears.
 */
#include "app/evaluate_command.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <utility>

#include "core/io/csv_field.h"
#include "core/io/file_output.h"
#include "core/io/json.h"
#include "core/io/numbers.h"
#include "core/io/telemetry_csv.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/text.h"
#include "core/io/text_table.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {

namespace {

constexpr const char* USAGE =
    "usage: ravolith-welvantis evaluate [--baseline-rows N] [--label-column NAME] [--events CSV] [--csv OUT]\n"
    "                                   [--map SOURCE=CHANNEL[:UNIT]]... FILES/FOLDERS...";

constexpr const char* HELP =
    "\nScores the alarm episodes of labelled runs (each file, or each .csv file of a folder) against their\n"
    "labels: per-row F1, false-alarm and miss rates, faults detected, false episodes per hour of normal data\n"
    "and the median delay from a fault's start to its alarm.\n\n"
    "options:\n"
    "  --baseline-rows N      the first N rows of each run are its healthy baseline and are not scored (400)\n"
    "  --label-column NAME    the 0/1 column that marks fault rows (anomaly); a run without it is fault-free\n"
    "  --events CSV           fault intervals as file,start,end rows instead of a label column\n"
    "  --csv OUT              also write the figures as CSV\n"
    "  --map SOURCE=CHANNEL[:UNIT]\n"
    "                         read the column SOURCE as CHANNEL (in UNIT); given once or more, the maps\n"
    "                         replace the channels the inspection suggests\n";

// The defaults 400 and "anomaly" are repeated in HELP, so a change here needs the same change
// there. An empty events_path or csv_path means the option was not given, which works because
// parse refuses empty values. Each mapping pairs the source column with its channel and unit.
struct Options {
  std::size_t baseline_rows = 400;
  std::string label_column = "anomaly";
  std::string events_path;
  std::string csv_path;
  std::vector<std::pair<std::string, ColumnMapping>> mappings;
  std::vector<std::string> inputs;
  bool help = false;
};

// Labelled fault intervals of a known-events file: `file,start,end` rows,
// the file by its name without folders.
using Events = std::multimap<std::string, std::pair<Instant, Instant>>;

// The first line is skipped as the header, whatever it holds. Cells are split at each comma,
// without quoting. Blank lines are passed over but still counted, so a message names the real
// line: a bad third line has row == 2 and is reported as row 3.
Events read_events(const std::string& text) {
  Events events;
  std::size_t row = 0;
  for (std::string_view rest = text; !rest.empty(); ++row) {
    const std::size_t cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    // A final newline leaves rest empty and ends the loop, so it adds no row.
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (row == 0 || line.empty()) continue;
    std::vector<std::string_view> cells;
    // The loop ends only after a cell with no comma behind it, so "a,b," gives three cells, the
    // last one empty.
    for (std::size_t from = 0;;) {
      const std::size_t comma = line.find(',', from);
      cells.push_back(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (cells.size() != 3) throw InputError("events row " + std::to_string(row + 1) + ": expected file,start,end");
    events.emplace(std::string(cells[0]),
                   std::make_pair(_parse_timestamp(cells[1], row), _parse_timestamp(cells[2], row)));
  }
  return events;
}

// Keeps the order of the arguments and does not remove duplicates: a file given twice is scored
// twice. Folders are not searched recursively, and only the exact extension .csv counts there,
// while a file named directly is taken whatever its extension. A path that does not exist is
// passed on as a file, so that evaluate_file reports it.
std::vector<std::string> input_files(const std::vector<std::string>& inputs) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code error;
    if (!fs::is_directory(input, error)) {
      files.push_back(input);
      continue;
    }
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(input, error))
      if (entry.is_regular_file() && entry.path().extension() == ".csv") found.push_back(entry.path().string());
    // Directory iteration has no specified order; sorting makes the table the same from run to
    // run.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// The import the inspection suggests for the text (its dialect and time
// column always; its channels unless the caller maps columns itself, when
// the caller's mapping is the whole mapping).
ImportPlan plan_for(std::string_view text, const Options& options) {
  const Json inspection = inspect_csv(text, 2000, AssetConfig{}.expected_bep_rate_bpd);
  ImportPlan plan = import_plan_from_json(*inspection.find("import"));
  if (!options.mappings.empty()) plan.columns = options.mappings;
  // Applies to the caller's own mappings too: a label column read as a channel would show the
  // detector the very answer it is scored against.
  std::erase_if(plan.columns, [&](const auto& c) { return c.first == options.label_column; });
  return plan;
}

struct FileResult {
  std::string name;
  AlarmScore score;
};

// A file without the label column (a fault-free run kept beside the
// labelled ones) counts every row as normal; `err` says so.
FileResult evaluate_file(const std::string& path, const Options& options, const Events* events, std::ostream& err) {
  const std::optional<std::string> text = read_file(path);
  if (!text) throw InputError("cannot read the file");
  // Events are looked up by this bare name, so files of the same name in different folders share
  // their intervals.
  const std::string name = std::filesystem::path(path).filename().string();
  const ImportPlan plan = plan_for(*text, options);
  TelemetryHistory history = read_history_import(*text, plan, name);
  const std::size_t n = history.timestamps.size();

  // The label column, kept by the import under its canonical name.
  std::vector<bool> labels(n, false);
  const std::string label_name = _canonical_header(options.label_column);
  if (events != nullptr) {
    // A file may have several intervals. One with none gives an empty range, and all its rows stay
    // normal without a message.
    const auto [from, to] = events->equal_range(name);
    // Both ends of an interval are included: with a row each minute, 10:00 to 10:02 marks three
    // rows. Overlapping intervals just set the same flags again.
    for (auto it = from; it != to; ++it)
      for (std::size_t i = 0; i < n; ++i)
        if (history.timestamps[i] >= it->second.first && history.timestamps[i] <= it->second.second) labels[i] = true;
  } else {
    // Must come before the erase below, which drops the label column from the history. A NaN label
    // compares false and so counts as normal.
    const Series* column = history.data.find(label_name);
    if (column == nullptr)
      err << "  no label column '" << options.label_column << "': every row counted as normal\n";
    else
      for (std::size_t i = 0; i < n; ++i) labels[i] = (*column)[i] >= 0.5;
  }
  // Only the mapped channels are readings: the import keeps every other
  // column too, the labels among them, and a column nobody named has no
  // meaning to judge its deviations by.
  std::erase_if(history.data.items, [&](const auto& c) {
    // The history's columns go by channel name, so the comparison is with the mapping's channel
    // and not with its source column.
    return std::none_of(plan.columns.begin(), plan.columns.end(),
                        [&](const auto& mapped) { return mapped.second.channel == c.first; });
  });

  // At least one row must be left to score: with the default 400, a run of 400 rows is refused and
  // one of 401 is accepted. This also refuses an empty history before front() is called on it.
  if (options.baseline_rows >= n) throw InputError("fewer rows than the baseline");
  AlarmBaseline baseline;
  // The baseline is given as a time span, from the first row to the last baseline row, index 399
  // for 400 rows. The minimum of 8 set in parse keeps the subtraction from wrapping below zero.
  baseline.pinned = std::make_pair(history.timestamps.front(), history.timestamps[options.baseline_rows - 1]);
  const AlarmResult alarms = detect_alarms(history, baseline);
  return {name, score_alarms(history, alarms.episodes, labels, options.baseline_rows)};
}

// A figure that is not finite is shown as a dash, so it cannot be mistaken for a measured zero.
std::string figure(double value, int decimals) {
  return std::isfinite(value) ? fixed_text(value, decimals) : "-";
}

// The cells must stay in the order of HEADER. Rates are turned into percent here, while the CSV
// keeps the fractions: 0.034 is shown as 3.4 in the table.
std::vector<std::string> figures_row(const std::string& name, const AlarmScore& s) {
  return {name,
          std::to_string(s.true_positive + s.false_positive + s.false_negative + s.true_negative),
          figure(s.f1(), 3),
          figure(100.0 * s.false_alarm_rate(), 1),
          figure(100.0 * s.miss_rate(), 1),
          std::to_string(s.events_detected) + "/" + std::to_string(s.events),
          figure(s.false_episodes_per_hour(), 2),
          figure(s.median_delay_seconds(), 0)};
}

const std::vector<std::string> HEADER = {"FILE",     "ROWS",   "F1",          "FALSE ALARM %",
                                         "MISS %",   "EVENTS", "FALSE EP/H", "MEDIAN DELAY S"};

// Returns nullopt for a usage error, and the caller then prints the usage line. Help returns at
// once, so "-h --bogus" shows the help while "--bogus -h" is an error.
std::optional<Options> parse(const std::vector<std::string>& arguments, std::ostream& err) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Advances i past the value, so the loop does not read it again as an argument. A value that
    // starts with a dash is therefore accepted.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    if (a == "-h" || a == "--help") {
      options.help = true;
      return options;
    } else if (a == "--baseline-rows") {
      const std::optional<std::string> v = value();
      const std::optional<long long> rows = v ? read_whole_number(*v, 1'000'000'000) : std::nullopt;
      if (!rows || *rows < 8) {
        err << "ravolith-welvantis evaluate: --baseline-rows needs a whole number of at least 8\n";
        return std::nullopt;
      }
      options.baseline_rows = static_cast<std::size_t>(*rows);
    } else if (a == "--label-column" || a == "--events" || a == "--csv" || a == "--map") {
      const std::optional<std::string> v = value();
      if (!v || v->empty()) {
        err << "ravolith-welvantis evaluate: " << a << " needs a value\n";
        return std::nullopt;
      }
      // A repeated option overwrites the earlier value, whereas each --map adds another mapping.
      if (a == "--label-column") options.label_column = *v;
      if (a == "--events") options.events_path = *v;
      if (a == "--csv") options.csv_path = *v;
      if (a == "--map") {
        // Splits at the last equals sign, so a source name may contain one: "A=B=x:psi" reads
        // column "A=B" as channel "x" in unit "psi". Without a colon the unit stays empty.
        const std::size_t eq = v->rfind('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == v->size()) {
          err << "ravolith-welvantis evaluate: --map needs SOURCE=CHANNEL[:UNIT]\n";
          return std::nullopt;
        }
        std::string target = v->substr(eq + 1);
        const std::size_t colon = target.find(':');
        ColumnMapping mapping{target.substr(0, colon), colon == std::string::npos ? "" : target.substr(colon + 1)};
        options.mappings.emplace_back(v->substr(0, eq), std::move(mapping));
      }
    } else if (a.starts_with("-")) {
      err << "ravolith-welvantis evaluate: unknown option " << a << "\n";
      return std::nullopt;
    } else {
      options.inputs.push_back(a);
    }
  }
  if (options.inputs.empty()) return std::nullopt;
  return options;
}

}  // namespace

int run_evaluate_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  const std::optional<Options> options = parse(arguments, err);
  if (!options) {
    err << USAGE << "\n";
    return 2;
  }
  if (options->help) {
    out << USAGE << "\n" << HELP;
    out.flush();
    return 0;
  }
  try {
    // Stays unset without --events, which selects the label column. An events file with no rows is
    // still set, and makes every run fault-free.
    std::optional<Events> events;
    if (!options->events_path.empty()) {
      const std::optional<std::string> text = read_file(options->events_path);
      if (!text) {
        err << "ravolith-welvantis: cannot read '" << options->events_path << "'.\n";
        return 1;
      }
      events = read_events(*text);
    }
    // Comes before any run is read, so that an unusable output path shows up before the long work
    // rather than after it.
    if (!options->csv_path.empty()) check_writable(options->csv_path);
    const std::vector<std::string> files = input_files(options->inputs);
    if (files.empty()) {
      err << "ravolith-welvantis evaluate: no CSV files found\n";
      return 1;
    }
    std::vector<FileResult> results;
    // Fault-free runs weigh on the false alarms of the whole; the labelled
    // runs alone are what a benchmark of labelled runs pools.
    AlarmScore total, labelled;
    for (std::size_t k = 0; k < files.size(); ++k) {
      err << "[" << k + 1 << "/" << files.size() << "] " << files[k] << "\n";
      // Caught here rather than by the outer handler so that the message can name the file.
      try {
        results.push_back(evaluate_file(files[k], *options, events ? &*events : nullptr, err));
      } catch (const std::exception& error) {
        err << "ravolith-welvantis: " << files[k] << ": " << error.what() << "\n";
        return 1;
      }
      total.add(results.back().score);
      if (results.back().score.events > 0) labelled.add(results.back().score);
    }
    // The extra row appears only when it would differ from ALL: with 3 labelled runs of 5 it is
    // shown, with 5 of 5 or none it is left out.
    const bool both = labelled.files != total.files && labelled.files > 0;
    std::vector<std::vector<std::string>> rows = {HEADER};
    for (const FileResult& r : results) rows.push_back(figures_row(r.name, r.score));
    if (both) rows.push_back(figures_row("LABELLED", labelled));
    rows.push_back(figures_row("ALL", total));
    // One flag for each of the eight columns, so a new column in HEADER needs one here as well.
    out << text_table(rows, {false, true, true, true, true, true, true, true});
    out.flush();
    // The table is already flushed, so a failed write still leaves it on the output, though the
    // status is 1.
    if (!options->csv_path.empty()) {
      std::string csv = "file,rows,f1,false_alarm_rate,miss_rate,events,events_detected,false_episodes_per_hour,"
                        "median_delay_s\n";
      const auto line = [&](const std::string& name, const AlarmScore& s) {
        // An undefined figure becomes an empty cell here, not the dash of the table.
        const auto real = [](double v) { return std::isfinite(v) ? shortest_real(v) : std::string(); };
        csv += csv_field(name) + "," +
               std::to_string(s.true_positive + s.false_positive + s.false_negative + s.true_negative) + "," +
               real(s.f1()) + "," + real(s.false_alarm_rate()) + "," + real(s.miss_rate()) + "," +
               std::to_string(s.events) + "," + std::to_string(s.events_detected) + "," +
               real(s.false_episodes_per_hour()) + "," + real(s.median_delay_seconds()) + "\n";
      };
      for (const FileResult& r : results) line(r.name, r.score);
      if (both) line("LABELLED", labelled);
      line("ALL", total);
      write_file(options->csv_path, csv);
    }
    return 0;
  } catch (const std::exception& error) {
    err << "ravolith-welvantis: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace rvlt
