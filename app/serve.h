// app/serve.h
//
// The page server: the session, the listener on 127.0.0.1, the address line,
// the browser, and the wait for Ctrl+C or SIGTERM.
#pragma once

#include "app/command_line.h"

namespace rvlt {

// Serves until asked to stop; returns the exit status (1 when the asset
// library cannot be opened, the port is out of range or cannot be listened
// on, or the server fails). Request threads may still run when it returns.
int serve(const CommandLine& line);

}  // namespace rvlt
