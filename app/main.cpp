// The program: parses the command line, then either runs the smoke test or
// serves the page on 127.0.0.1 until interrupted.
#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/io/json.h"
#include "core/io/numbers.h"
#include "core/io/records_json.h"
#include "core/analysis/sensitivity.h"
#include "fleet/backtest.h"
#include "fleet/screen.h"
#include "web_app/app_state.h"
#include "web_app/http_server.h"
#include "app/inspect_command.h"
#include "core/runtime/memory_policy.h"
#include "web_app/platform.h"
#include "web_app/upload_store.h"

namespace rvlt {

const char* const APP_TITLE = "Ravolith Welvantis";

namespace {

namespace po = boost::program_options;

constexpr const char* PROGRAM = "ravolith-welvantis";
constexpr const char* USAGE = "usage: ravolith-welvantis [-h] [--smoke-test] [--no-browser] [--port PORT]";

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested.store(true); }

struct CommandLine {
  bool smoke_test = false;
  bool no_browser = false;
  long long port = 0;
  bool help = false;
};

struct CommandLineError {
  std::string message;
};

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

void print_help() {
  std::cout << USAGE << "\n\n"
            << APP_TITLE << ": a local ESP health workbench served on 127.0.0.1.\n\n"
            << "options:\n"
            << "  -h, --help     show this help message and exit\n"
            << "  --smoke-test   run one demo analysis and a sensitivity run, print a JSON line and exit\n"
            << "  --no-browser   do not open the web browser; use the printed address\n"
            << "  --port PORT    TCP port on 127.0.0.1 (default 0: any free port)\n";
  std::cout.flush();
}

void open_browser(const std::string& url) { platform::open_browser(url); }

void install_signal_handlers() { platform::install_stop_handlers(request_stop); }

int serve(const CommandLine& line) {
  install_signal_handlers();
  apply_memory_policy();
  // Uploads a run that did not end cleanly left behind.
  remove_stale_uploads();
  // Request threads are detached and may still use the state while the
  // process ends, so the state is never destroyed.
  AppState* state = nullptr;
  try {
    state = new AppState();
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": the asset library cannot be opened: " << error.what() << "\n";
    return 1;
  }
  if (line.port < 0 || line.port > 65535) {
    std::cerr << PROGRAM << ": the port must lie between 0 and 65535, not " << line.port << ".\n";
    return 1;
  }
  std::optional<HttpServer> server;
  try {
    server.emplace(*state, static_cast<std::uint16_t>(line.port));
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": cannot listen on 127.0.0.1:" << line.port << ": " << error.what() << "\n";
    return 1;
  }

  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/?session=" + state->token();
  std::cout << url << "\n";
  std::cout.flush();

  if (!line.no_browser) {
    try {
      std::thread([url] { open_browser(url); }).detach();
    } catch (const std::system_error&) {
      // Without a browser the printed address is still the way in.
    }
  }

  int status = 0;
  try {
    server->serve(stop_requested);
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": the server stopped: " << error.what() << "\n";
    status = 1;
  }
  server->close();
  remove_stale_uploads();  // this run's own uploads; the state itself is never destroyed
  return status;
}

}  // namespace

// One analysis of the demo, a three-point sensitivity run, one line of JSON.
int run_smoke_test() {
  try {
    AppState state;
    AssetConfig asset;
    asset.asset_name = "ESP-SMOKE";
    Json request = Json::make_object();
    request.set("asset", to_json(asset));
    request.set("thresholds", to_json(Thresholds{}));
    request.set("demo", Json::from_bool(true));
    request.set("csv", Json::from_string(""));
    const AnalysisResult result = state.analyze(request);
    const std::vector<SensitivityOutcome> outcomes =
        state.sensitivity([] { return SensitivityRequest{"gas_volume_fraction_pct", {0.7, 1.0, 1.3}}; });

    Json line = Json::make_object();
    line.set("modes", Json::from_int(static_cast<std::int64_t>(result.failure_modes.size())));
    line.set("risk", Json::from_real(round_to_decimals(result.latest_risk, 4)));
    line.set("rows", Json::from_int(result.sample_count));
    line.set("sensitivity", Json::from_int(static_cast<std::int64_t>(outcomes.size())));
    line.set("status", Json::from_string(result.status));
    line.set("title", Json::from_string(APP_TITLE));
    std::cout << to_json_compact(line) << "\n";
    std::cout.flush();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": the smoke test failed: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace rvlt

int main(int argc, char** argv) {
  using namespace rvlt;
  if (argc >= 2 && std::string(argv[1]) == "inspect")
    return run_inspect_command(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  // The batch commands have command lines of their own; without one of them
  // the program is the page server, exactly as before.
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "screen" || command == "backtest") {
    const int status = command == "screen" ? fleet::screen_command(argc - 1, argv + 1)
                                           : fleet::backtest_command(argc - 1, argv + 1);
    std::cout.flush();
    std::cerr.flush();
    // As below: Fontconfig, which the reports load, keeps its caches until
    // the process ends, and there is nothing left to tear down.
    std::_Exit(status);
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
  // Detached request threads may still be running; ending here skips the
  // destructors they could otherwise race with.
  std::_Exit(status);
}
