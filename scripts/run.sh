#!/usr/bin/env bash
# Builds the program and starts it: it prints the page address and opens the
# default browser. Extra arguments go to the program (for example --no-browser).
#
# The release build has a directory of its own, build-release, so that it and
# the test build in build/ never rebuild each other. Build progress goes to
# standard error; standard output carries only what the program prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DRVLT_BENCH=OFF -DRVLT_TESTS=OFF >&2
cmake --build "$root/build-release" --target ravolith-welvantis -j"$(nproc)" >&2
exec "$root/build-release/ravolith-welvantis" "$@"
