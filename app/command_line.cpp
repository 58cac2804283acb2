#include "app/command_line.h"

#include <boost/program_options.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/evaluate_command.h"
#include "app/inspect_command.h"
#include "app/serve.h"
#include "app/smoke_test.h"
#include "app/watch_command.h"
#include "core/io/numbers.h"
#include "fleet/backtest.h"
#include "fleet/screen.h"

namespace rvlt {

const char* const APP_TITLE = "Ravolith Welvantis";

namespace {

namespace po = boost::program_options;

constexpr const char* PROGRAM = "ravolith-welvantis";
constexpr const char* USAGE = "usage: ravolith-welvantis [-h] [--smoke-test] [--no-browser] [--port PORT]";

// A flag that may be given more than once, as the usual command-line
// convention allows; a plain switch would make the repeat an error.
po::typed_value<std::vector<std::string>>* flag() {
  return po::value<std::vector<std::string>>()->zero_tokens()->composing();
}

po::options_description options_description() {
  po::options_description options("options");
  options.add_options()                                                                   //
      ("help,h", flag(), "show this help message and exit")                               //
      ("smoke-test", flag(), "run one demo analysis and a sensitivity run, print a JSON line and exit")  //
      ("no-browser", flag(), "do not open the web browser")                               //
      // Composing, so that a repeated --port is no error: the last one counts.
      ("port", po::value<std::vector<std::string>>()->composing()->value_name("PORT"),
       "TCP port on 127.0.0.1 (0: any free port)");
  return options;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  po::variables_map values;
  try {
    // Long options may be shortened to any unambiguous prefix (--smoke, --po).
    const int style = po::command_line_style::unix_style | po::command_line_style::allow_guessing;
    // No positional arguments: an empty description makes a stray one an error.
    const po::positional_options_description no_positionals;
    po::store(po::command_line_parser(argc, argv)
                  .options(options_description())
                  .positional(no_positionals)
                  .style(style)
                  .run(),
              values);
    po::notify(values);
  } catch (const po::error& error) {
    throw CommandLineError{error.what()};
  }
  line.help = values.count("help") > 0;
  line.smoke_test = values.count("smoke-test") > 0;
  line.no_browser = values.count("no-browser") > 0;
  if (values.count("port") > 0) {
    const std::string text = values["port"].as<std::vector<std::string>>().back();
    // Values too large for a port are clamped so that the range check, not
    // the parser, refuses them.
    const std::optional<long long> port = read_whole_number(text, 1'000'000'000);
    if (!port) throw CommandLineError{"argument --port: invalid int value: '" + text + "'"};
    line.port = *port;
  }
  return line;
}

namespace {

void print_help() {
  std::cout << USAGE << "\n\n"
            << APP_TITLE << ": a local ESP health workbench served on 127.0.0.1.\n\n"
            << "options:\n"
            << "  -h, --help     show this help message and exit\n"
            << "  --smoke-test   run one demo analysis and a sensitivity run, print a JSON line and exit\n"
            << "  --no-browser   do not open the web browser; use the printed address\n"
            << "  --port PORT    TCP port on 127.0.0.1 (default 0: any free port)\n\n"
            << "sub-commands (screen -h and backtest -h list their options):\n"
            << "  inspect FILE   how a field export would be read, and the import object to send with it\n"
            << "  screen         analyse many wells' telemetry on every core and rank them by risk\n"
            << "  backtest       replay many wells' histories step by step and score alerts against known failures\n";
  std::cout.flush();
}

}  // namespace

int run_program(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  // The sub-commands have command lines of their own; without one of them
  // the program is the page server.
  if (command == "inspect" || command == "screen" || command == "backtest" || command == "evaluate" ||
      command == "watch") {
    const std::vector<std::string> rest(argv + 2, argv + argc);
    const int status = command == "inspect"    ? run_inspect_command(rest, std::cout, std::cerr)
                       : command == "evaluate" ? run_evaluate_command(rest, std::cout, std::cerr)
                       : command == "watch"    ? run_watch_command(rest, std::cerr)
                       : command == "screen"   ? fleet::screen_command(argc - 1, argv + 1)
                                               : fleet::backtest_command(argc - 1, argv + 1);
    std::cout.flush();
    std::cerr.flush();
    return status;
  }
  CommandLine line;
  try {
    line = parse_command_line(argc, argv);
  } catch (const CommandLineError& error) {
    std::cerr << USAGE << "\n" << PROGRAM << ": error: " << error.message << "\n";
    return 2;
  }
  if (line.help) {
    print_help();
    return 0;
  }
  const int status = line.smoke_test ? run_smoke_test() : serve(line);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace rvlt
