#include "fleet/command_line.h"

#include <iostream>

namespace rvlt::fleet {

void add_common_options(po::options_description& options) {
  options.add_options()                                                 //
      ("help,h", po::bool_switch(), "show this help message and exit")  //
      ("manifest", po::value<std::vector<std::string>>()->composing()->value_name("FILE.csv"),
       "a CSV listing the wells: file, optional asset, import and asset/threshold fields")         //
      ("asset", po::value<std::string>()->value_name("FILE.json"), "default asset configuration")  //
      ("thresholds", po::value<std::string>()->value_name("FILE.json"), "default thresholds")      //
      ("jobs", po::value<long long>()->value_name("N"), "threads to use (default: all cores)")     //
      ("quiet", po::bool_switch(), "no progress on standard error");
}

po::variables_map parse_options(int argc, char** argv, const po::options_description& options) {
  // PATH... is positional only; the help text names it in the usage line.
  po::options_description all;
  all.add(options).add_options()("path", po::value<std::vector<std::string>>()->composing());
  po::positional_options_description positionals;
  positionals.add("path", -1);
  po::variables_map values;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positionals).run(), values);
    po::notify(values);
  } catch (const po::error& error) {
    throw UsageError{error.what()};
  }
  return values;
}

CommonInputs common_inputs(const po::variables_map& values) {
  CommonInputs inputs;
  if (values.count("path")) inputs.paths = values["path"].as<std::vector<std::string>>();
  if (values.count("manifest")) inputs.manifests = values["manifest"].as<std::vector<std::string>>();
  if (values.count("asset")) inputs.asset_file = values["asset"].as<std::string>();
  if (values.count("thresholds")) inputs.thresholds_file = values["thresholds"].as<std::string>();
  inputs.quiet = values["quiet"].as<bool>();
  inputs.jobs = all_cores();
  if (values.count("jobs")) {
    const long long jobs = values["jobs"].as<long long>();
    if (jobs < 1 || jobs > 4096) throw UsageError{"--jobs must lie between 1 and 4096"};
    inputs.jobs = static_cast<unsigned>(jobs);
  }
  if (inputs.paths.empty() && inputs.manifests.empty()) throw UsageError{"no PATH and no --manifest given"};
  return inputs;
}

int usage_failure(const std::string& usage, const std::string& command, const std::string& message) {
  std::cerr << usage << "\nravolith-welvantis " << command << ": error: " << message << "\n";
  return 2;
}

int start_failure(const std::string& command, const std::string& message) {
  std::cerr << "ravolith-welvantis " << command << ": " << message << "\n";
  return 1;
}

}  // namespace rvlt::fleet
