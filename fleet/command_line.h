// fleet/command_line.h
//
// The parts of the batch commands' command lines that screen and backtest
// share: reading the options, the help, --merge, the common inputs and their
// defaults, the shard, the --out check, the progress and the failures. Each
// command states only its own options, steps and outputs (BatchCommand) and
// hands them to run_batch_command.
#pragma once

#include <boost/program_options.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "fleet/inputs.h"

namespace rvlt::fleet {

namespace po = boost::program_options;

// A command line that cannot be run: exit status 2.
struct UsageError {
  std::string message;
};

// A batch that cannot start, or whose output cannot be written: exit status 1
// with "ravolith-welvantis {command}: {message}".
struct StartError {
  std::string message;
};

// The options both commands take: --manifest, --asset, --thresholds, --jobs,
// --quiet, -h, and PATH... as positional arguments.
void add_common_options(po::options_description& options);

// Parses argv against the options (PATH... positional); UsageError on failure.
po::variables_map parse_options(int argc, char** argv, const po::options_description& options);

struct CommonInputs {
  std::vector<std::string> paths;
  std::vector<std::string> manifests;
  std::string asset_file;
  std::string thresholds_file;
  unsigned jobs = 1;
  bool quiet = false;
};

// UsageError for a --jobs below 1 or a command without any input.
CommonInputs common_inputs(const po::variables_map& values);

// A well's place in a job array: index I of N.
using Shard = std::pair<std::size_t, std::size_t>;

// Reads one variable of the environment; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
Environment process_environment();

// --shard auto: I and N from the job array running the process. Slurm's
// SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_COUNT, or with
// SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_MAX (and SLURM_ARRAY_TASK_STEP
// when the array has one), I counted from the array's first task; otherwise
// Kubernetes' JOB_COMPLETION_INDEX with RVLT_SHARD_COUNT. UsageError naming
// the variable that is missing, unreadable or does not fit the others.
Shard shard_from_environment(const Environment& environment);

// --shard's value, "I/N" or "auto"; nothing when the option is absent.
std::optional<Shard> shard_option(const po::variables_map& values, const Environment& environment);

// Prints "usage" and "ravolith-welvantis {command}: error: {message}" on
// standard error and returns 2.
int usage_failure(const std::string& usage, const std::string& command, const std::string& message);

// Prints "ravolith-welvantis {command}: {message}" on standard error and
// returns 1.
int start_failure(const std::string& command, const std::string& message);

// The batch as the shared preparation leaves it for the command's own run:
// the command line read, the defaults read, the wells of this shard found and
// --out known to be writable.
struct BatchRun {
  po::variables_map values;
  CommonInputs inputs;
  std::optional<Shard> shard;
  Json asset_defaults = Json::make_object();
  Json threshold_defaults = Json::make_object();
  std::vector<WellInput> wells;
  std::string out_path;  // empty without --out

  // The progress of this batch's wells: a bar when standard error is a
  // terminal, nothing with --quiet.
  Progress progress() const;
};

// What one batch command brings to the command line the commands share.
struct BatchCommand {
  std::string name;  // "screen": the word in "ravolith-welvantis screen: ..."
  std::string usage;
  std::string about;  // the help's sentence between the usage and the options
  // The command's own options, listed between the shared ones and --shard and
  // --merge.
  std::function<void(po::options_description&)> add_options;
  // The command's own checks of a command line that passed the shared ones;
  // UsageError.
  std::function<void(const po::variables_map&)> check_options = [](const po::variables_map&) {};
  // What is read before the defaults and the wells (backtest's events), and
  // what is opened after --out has been checked (screen's other outputs). Any
  // exception stops the batch before it runs, with its message.
  std::function<void(BatchRun&)> read_first = [](BatchRun&) {};
  std::function<void(BatchRun&)> open_outputs = [](BatchRun&) {};
  // --merge: joins the SHARD.csv files (at least one) into OUT.csv and prints
  // the table; the exit status, or StartError.
  std::function<int(const std::string& out_path, const std::vector<std::string>& shards)> merge;
  // The batch itself; the exit status, or StartError.
  std::function<int(BatchRun&)> run;
};

// The whole sub-command: help (0), --merge, a usage error (2), a batch that
// cannot start or write its output (1), or the command's run.
int run_batch_command(const BatchCommand& command, int argc, char** argv);

// Creates `path` when it does not exist, so that a target that cannot be
// written stops the batch before it runs: InputError "Cannot write {path}.".
void check_target(const std::string& path);

// Writes the whole text of an output; StartError "cannot write {path}.".
void write_output(const std::string& path, std::string_view text);

// Each SHARD.csv read with `read`; StartError "{shard}: {message}" for the
// first that cannot be read or does not fit.
template <class Read>
auto read_shards(const std::vector<std::string>& shards, Read read) {
  std::vector<decltype(read(std::string_view{}))> parts;
  for (const std::string& shard : shards) {
    try {
      parts.push_back(read(read_input_file(shard)));
    } catch (const std::exception& error) {
      throw StartError{shard + ": " + error.what()};
    }
  }
  return parts;
}

// 3 when any row carries an error, else 0.
template <class Row>
int batch_exit_status(const std::vector<Row>& rows) {
  for (const Row& row : rows)
    if (!row.error.empty()) return 3;
  return 0;
}

}  // namespace rvlt::fleet
