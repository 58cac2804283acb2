#!/usr/bin/env bash
# Builds the program and starts it: it prints the page address and opens the
# default browser. Extra arguments go to the program (for example --no-browser).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DRVLT_BENCH=OFF >/dev/null
cmake --build "$root/build" --target ravolith-welvantis -j"$(nproc)" >/dev/null
exec "$root/build/ravolith-welvantis" "$@"
