#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests, the
# same unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the browser tests in headless Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$root/scripts/setup.sh" --with-browser-tests

echo "== build"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$jobs"

echo "== tests"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DRVLT_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -L 'core|reports|storage'

if [ -f "$root/tests/browser/package.json" ]; then
  echo "== browser tests"
  (cd "$root/tests/browser" && RVLT_BINARY="$root/build/ravolith-welvantis" node --test)
fi
echo "== all tests passed"
