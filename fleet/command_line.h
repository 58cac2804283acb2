// fleet/command_line.h
//
// The parts of the batch commands' command lines that screen and backtest
// share: reading the options, the usage failure, the common inputs.
#pragma once

#include <boost/program_options.hpp>

#include <string>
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

// Prints "usage" and "ravolith-welvantis {command}: error: {message}" on
// standard error and returns 2.
int usage_failure(const std::string& usage, const std::string& command, const std::string& message);

// Prints "ravolith-welvantis {command}: {message}" on standard error and
// returns 1.
int start_failure(const std::string& command, const std::string& message);

}  // namespace rvlt::fleet
