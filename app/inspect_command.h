// app/inspect_command.h
//
// The sub-command `ravolith-welvantis inspect FILE`: how the file would be
// read by import, as a table for the reader and the suggested import object
// as JSON, both on standard output, to be saved and sent back with an
// analysis. Failures go to standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/io/json.h"

namespace rvlt {

// The readable table of an inspect_csv answer, lines ending in "\n".
std::string inspection_table(const Json& inspection);

// Runs the sub-command on its arguments (those after "inspect"); returns the
// exit status: 0 done, 1 the file cannot be read or inspected, 2 a usage error.
int run_inspect_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace rvlt
