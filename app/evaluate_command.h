// app/evaluate_command.h
//
// The sub-command `ravolith-welvantis evaluate`: the alarm episodes of
// labelled histories scored against their labels, row by row and fault by
// fault, as a text table on standard output (and as CSV when asked).
// Progress and failures go to standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/analysis/alarm_score.h"

namespace rvlt {

// Runs the sub-command on its arguments (those after "evaluate"); returns
// the exit status: 0 done, 1 a file cannot be read or scored, 2 a usage
// error.
int run_evaluate_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace rvlt
