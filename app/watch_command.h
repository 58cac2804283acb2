// app/watch_command.h
//
// The sub-command `ravolith-welvantis watch CONFIG.json [--once]`: watches
// the configured wells headless, storing their readings in the asset
// library, until Ctrl+C or SIGTERM; with --once it reads what is waiting and
// ends. Progress and errors go to standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace rvlt {

// The arguments after "watch". Exit status: 0 done (or stopped), 1 a source
// did not start, the library could not be opened or another program already
// watches it (live/watch_lease.h: one sentence says so, and nothing is
// read), 2 a usage error or a configuration that is refused.
int run_watch_command(const std::vector<std::string>& arguments, std::ostream& err);

}  // namespace rvlt
