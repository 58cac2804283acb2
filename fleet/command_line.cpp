/*
 * Takes a batch command from argv to an exit status. Parsing fills a variables_map, from which the
 * shared inputs and the shard are drawn; the defaults and wells are then loaded into a BatchRun,
 * and the command's own hooks are called at fixed points on the way. Problems travel as
 * exceptions: UsageError ends in status 2 and StartError in status 1, each with one message on
 * standard error. The shard comes either from explicit I/N text or from job array variables, read
 * through a replaceable lookup function.
 */
#include "fleet/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "core/io/file_output.h"
#include "core/io/numbers.h"
#include "core/model/errors.h"

namespace rvlt::fleet {

// The two bool_switch options hold false when not given, so they can be read without a count()
// test. The others are absent from the map unless given. composing() lets --manifest be repeated,
// each use adding to the list.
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
  // Added to a local set only, so the options the caller prints as help do not list it.
  all.add(options).add_options()("path", po::value<std::vector<std::string>>()->composing());
  po::positional_options_description positionals;
  // -1 lets any number of positional arguments go to "path".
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
    // Read as a signed wide number so that 0 or -1 reaches the range check with its own value; the
    // cast to unsigned comes only after it.
    const long long jobs = values["jobs"].as<long long>();
    if (jobs < 1 || jobs > 4096) throw UsageError{"--jobs must lie between 1 and 4096"};
    inputs.jobs = static_cast<unsigned>(jobs);
  }
  if (inputs.paths.empty() && inputs.manifests.empty()) throw UsageError{"no PATH and no --manifest given"};
  return inputs;
}

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied into a string because getenv's buffer may change when the environment does.
    return std::string(value);
  };
}

namespace {

// A variable that must hold a whole number of at least `least`; nothing when
// it is not set.
std::optional<long long> whole_variable(const Environment& environment, const char* name, long long least) {
  const std::optional<std::string> text = environment(name);
  if (!text) return std::nullopt;
  // A minus sign has always been read, so "-0" passes as 0 where 0 may; any
  // other negative number is below every `least`.
  const bool minus = text->starts_with('-');
  const Digits number = read_digits(std::string_view(*text).substr(minus ? 1 : 0), 1'000'000'000);
  const auto value = static_cast<long long>(number.value);
  // A set but unreadable variable is an error, not the same as an unset one. With `least` 1, "0"
  // fails the last test; "-5" fails the middle one, since its digits are read without the sign as
  // 5.
  if (!number.within || (minus && value != 0) || value < least)
    throw UsageError{"--shard auto: " + std::string(name) + " is not a whole number of at least " +
                     std::to_string(least) + " ('" + *text + "')"};
  return value;
}

// The caller must have found SLURM_ARRAY_TASK_ID set, as its value is dereferenced unchecked. For
// MIN 1, MAX 7, STEP 2 and ID 5 there are (7 - 1) / 2 + 1 = 4 tasks (1, 3, 5, 7), and the result
// is index (5 - 1) / 2 = 2 of 4.
Shard slurm_shard(const Environment& environment) {
  const long long id = *whole_variable(environment, "SLURM_ARRAY_TASK_ID", 0);
  const auto count = whole_variable(environment, "SLURM_ARRAY_TASK_COUNT", 1);
  const auto min = whole_variable(environment, "SLURM_ARRAY_TASK_MIN", 0);
  const auto max = whole_variable(environment, "SLURM_ARRAY_TASK_MAX", 0);
  const long long step = whole_variable(environment, "SLURM_ARRAY_TASK_STEP", 1).value_or(1);
  // The number of tasks needs either the count or both ends of the range. With only MIN set the
  // message asks for MAX, otherwise for the count.
  if (!count && !(min && max)) {
    throw UsageError{std::string("--shard auto: ") + (min ? "SLURM_ARRAY_TASK_MAX" : "SLURM_ARRAY_TASK_COUNT") +
                     " is not set (needed with SLURM_ARRAY_TASK_ID)"};
  }
  // Reached with half a range only when the count is set, because the test above has stopped the
  // other cases.
  if (min && !max) throw UsageError{"--shard auto: SLURM_ARRAY_TASK_MAX is not set (needed with SLURM_ARRAY_TASK_MIN)"};
  if (max && !min) throw UsageError{"--shard auto: SLURM_ARRAY_TASK_MIN is not set (needed with SLURM_ARRAY_TASK_MAX)"};
  // With a count alone, task numbers are taken to start at 0.
  const long long first = min.value_or(0);
  if (max && *max < first)
    throw UsageError{"--shard auto: SLURM_ARRAY_TASK_MAX (" + std::to_string(*max) +
                     ") lies below SLURM_ARRAY_TASK_MIN (" + std::to_string(first) + ")"};
  // The division rounds down, so a MAX that is off the step still counts correctly: 0 to 5 by 2
  // gives 5 / 2 + 1 = 3 tasks (0, 2, 4).
  const long long n = max ? (*max - first) / step + 1 : *count;
  if (count && *count != n)
    throw UsageError{"--shard auto: SLURM_ARRAY_TASK_COUNT (" + std::to_string(*count) + ") does not fit " +
                     "SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_MAX and SLURM_ARRAY_TASK_STEP (" + std::to_string(n) +
                     " tasks)"};
  // Once these tests pass, the quotient lies in 0 to n - 1, so the casts below cannot wrap a
  // negative number.
  if (id < first || (id - first) % step != 0 || (id - first) / step >= n)
    throw UsageError{"--shard auto: SLURM_ARRAY_TASK_ID (" + std::to_string(id) + ") is not one of the array's " +
                     std::to_string(n) + " tasks"};
  return {static_cast<std::size_t>((id - first) / step), static_cast<std::size_t>(n)};
}

}  // namespace

// Slurm is asked first and wins when both kinds of variable are set.
Shard shard_from_environment(const Environment& environment) {
  if (environment("SLURM_ARRAY_TASK_ID")) return slurm_shard(environment);
  if (environment("JOB_COMPLETION_INDEX")) {
    const long long index = *whole_variable(environment, "JOB_COMPLETION_INDEX", 0);
    const auto count = whole_variable(environment, "RVLT_SHARD_COUNT", 1);
    if (!count) throw UsageError{"--shard auto: RVLT_SHARD_COUNT is not set (needed with JOB_COMPLETION_INDEX)"};
    if (index >= *count)
      throw UsageError{"--shard auto: JOB_COMPLETION_INDEX (" + std::to_string(index) +
                       ") is not below RVLT_SHARD_COUNT (" + std::to_string(*count) + ")"};
    return {static_cast<std::size_t>(index), static_cast<std::size_t>(*count)};
  }
  throw UsageError{"--shard auto: neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set"};
}

std::optional<Shard> shard_option(const po::variables_map& values, const Environment& environment) {
  if (!values.count("shard")) return std::nullopt;
  const std::string text = values["shard"].as<std::string>();
  if (text == "auto") return shard_from_environment(environment);
  const auto shard = parse_shard(text);
  if (!shard) throw UsageError{"--shard takes I/N with 0 <= I < N, or auto"};
  return shard;
}

int usage_failure(const std::string& usage, const std::string& command, const std::string& message) {
  std::cerr << usage << "\nravolith-welvantis " << command << ": error: " << message << "\n";
  return 2;
}

int start_failure(const std::string& command, const std::string& message) {
  std::cerr << "ravolith-welvantis " << command << ": " << message << "\n";
  return 1;
}

Progress BatchRun::progress() const { return Progress(wells.size(), inputs.quiet, ::isatty(STDERR_FILENO) == 1); }

void check_target(const std::string& path) {
  try {
    check_writable(path);
  } catch (const FileError&) {
    throw InputError("Cannot write " + path + ".");
  }
}

// StartError is not a std::exception, so it passes handlers for that type and is caught in
// run_batch_command.
void write_output(const std::string& path, std::string_view text) {
  try {
    write_file(path, text);
  } catch (const FileError&) {
    throw StartError{"cannot write " + path + "."};
  }
}

namespace {

// The command line read and the batch prepared; an exit status when the
// command ends before its run.
std::optional<int> prepare_batch(const BatchCommand& command, int argc, char** argv, BatchRun& batch) {
  po::options_description options("options");
  add_common_options(options);
  command.add_options(options);
  options.add_options()  //
      ("shard", po::value<std::string>()->value_name("I/N"),
       "take only the files at positions I modulo N (auto: from the job array)")  //
      ("merge", po::value<std::string>()->value_name("OUT.csv"), "join shard CSVs (the PATHs) into OUT.csv");
  // A reference into the batch, so the command's hooks see the parsed options too.
  po::variables_map& values = batch.values;
  try {
    values = parse_options(argc, argv, options);
    // Answered before the inputs are checked, so --help works without a PATH.
    if (values["help"].as<bool>()) {
      std::cout << command.usage << "\n\n" << command.about << "\n\n" << options;
      return 0;
    }
    // Also handled before common_inputs: here the PATHs are shard CSVs, not telemetry, and --jobs
    // and --shard are not looked at.
    if (values.count("merge")) {
      const auto shards =
          values.count("path") ? values["path"].as<std::vector<std::string>>() : std::vector<std::string>{};
      if (shards.empty()) return usage_failure(command.usage, command.name, "--merge needs at least one SHARD.csv");
      return command.merge(values["merge"].as<std::string>(), shards);
    }
    batch.inputs = common_inputs(values);
    batch.shard = shard_option(values, process_environment());
    command.check_options(values);
  } catch (const UsageError& error) {
    return usage_failure(command.usage, command.name, error.message);
  }

  try {
    // Runs with the options, inputs and shard already in the batch, but with no defaults or wells
    // yet.
    command.read_first(batch);
    batch.asset_defaults = asset_defaults_from_file(batch.inputs.asset_file);
    batch.threshold_defaults = threshold_defaults_from_file(batch.inputs.thresholds_file);
    batch.wells = collect_inputs(batch.inputs.paths, batch.inputs.manifests);
    // Tested before the shard is taken, so a shard left without wells is no error: with 3 wells
    // and N = 5, shard 4 goes on with an empty list.
    if (batch.wells.empty()) throw InputError("No telemetry CSV files were found.");
    if (batch.shard) batch.wells = shard_of(batch.wells, batch.shard->first, batch.shard->second);
    // --out is declared by the command, not here; count() gives 0 when it is not.
    if (values.count("out")) {
      batch.out_path = values["out"].as<std::string>();
      check_target(batch.out_path);
    }
    // Comes last, so a failure in any earlier step leaves these outputs unopened.
    command.open_outputs(batch);
  } catch (const std::exception& error) {
    return start_failure(command.name, error.what());
  }
  return std::nullopt;
}

}  // namespace

int run_batch_command(const BatchCommand& command, int argc, char** argv) {
  try {
    BatchRun batch;
    // Tests whether a status is present, not its value, so the 0 from --help ends the command as
    // well.
    if (const std::optional<int> status = prepare_batch(command, argc, argv, batch)) return *status;
    return command.run(batch);
  } catch (const StartError& error) {
    return start_failure(command.name, error.message);
  }
}

}  // namespace rvlt::fleet
