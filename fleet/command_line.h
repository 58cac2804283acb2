// fleet/command_line.h
//
// The parts of the batch commands' command lines that screen and backtest
// share: reading the options, the usage failure, the common inputs.
#pragma once

#include <boost/program_options.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fleet/inputs.h"

namespace rvlt::fleet {

namespace po = boost::program_options;

// A command line that cannot be run: exit status 2.
struct UsageError {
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

}  // namespace rvlt::fleet
