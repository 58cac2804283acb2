// app/command_line.h
//
// The program's command line: which sub-command runs, and the options of the
// page server itself. A usage error ends with exit status 2, as the batch
// commands' do.
#pragma once

#include <string>

namespace rvlt {

extern const char* const APP_TITLE;

// The server's options, as given.
struct CommandLine {
  bool smoke_test = false;
  bool no_browser = false;
  long long port = 0;  // checked against the port range only when serving
  bool help = false;
};

struct CommandLineError {
  std::string message;
};

// Parses the server's options (long ones may be shortened to any unambiguous
// prefix); throws CommandLineError for an unknown option, a stray argument or
// a port that is not a whole number.
CommandLine parse_command_line(int argc, char** argv);

// Runs what the command line asks for: a sub-command (`inspect`, `screen`,
// `backtest`), the help, the smoke test or the page server. Returns the exit
// status; output is flushed.
int run_program(int argc, char** argv);

}  // namespace rvlt
