// The program: a sub-command, the smoke test, or the page served on
// 127.0.0.1 until interrupted.
#include <cstdlib>

#include "app/command_line.h"

int main(int argc, char** argv) {
  const int status = rvlt::run_program(argc, argv);
  // Detached request threads may still be running, and Fontconfig, which the
  // reports load, keeps its caches until the process ends: ending here skips
  // the destructors they could otherwise race with.
  std::_Exit(status);
}
