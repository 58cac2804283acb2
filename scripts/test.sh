#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests, the
# same unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer,
# the integration tests under ThreadSanitizer, each fuzz target for a bounded
# time, the browser tests in headless Chromium, the batch commands on a
# one-node Slurm cluster, and the Windows program under wine64.
#
#   scripts/test.sh            everything (what CI runs)
#   scripts/test.sh --quick    for the edit-test loop: builds the program and
#                              the test binaries and runs the unit and
#                              integration tests only (no sanitizer builds,
#                              no fuzzing, no browser)
#
# The tests build in build/ (the browser tests and the benchmarks start
# build/ravolith-welvantis); scripts/run.sh keeps its release build apart.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

if $quick; then
  bash "$root/scripts/setup.sh" --tests
  echo "== build (program and tests)"
  # The same tests as the full run, only without the benchmarks.
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVLT_BENCH=OFF -DRVLT_TESTS=ON >/dev/null
  cmake --build "$root/build" -j"$jobs"
  echo "== tests"
  ctest --test-dir "$root/build" --output-on-failure -j"$jobs"
  echo "== unit and integration tests passed"
  exit 0
fi

bash "$root/scripts/setup.sh" --with-browser-tests

echo "== build"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVLT_BENCH=ON -DRVLT_TESTS=ON >/dev/null
cmake --build "$root/build" -j"$jobs"

echo "== tests"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DRVLT_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -L 'core|reports|storage|fleet|live'

echo "== integration tests under ThreadSanitizer"
# Only the web application's tests: they drive the real server, whose request
# threads share the session, and the binary they start is built with TSan too.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVLT_TSAN=ON -DRVLT_BENCH=OFF >/dev/null
web_tests=()
for source in "$root"/tests/{web_app,app}/test_*.cpp; do web_tests+=("$(basename "$source" .cpp)"); done
cmake --build "$root/build-tsan" -j"$jobs" --target ravolith-welvantis "${web_tests[@]}"
# The suppressions and report_mutex_bugs=0 cover only what happens inside the
# uninstrumented font libraries (Fontconfig, Pango, GLib) that the reports use;
# every data race in the program's own code still stops the run.
# The program a test starts reports into files, since its standard error is a
# pipe the test may never read; they are shown when the stage fails.
rm -rf "$root/build-tsan/reports" && mkdir -p "$root/build-tsan/reports"
if ! TSAN_OPTIONS="halt_on_error=1 report_mutex_bugs=0 second_deadlock_stack=1 suppressions=$root/scripts/tsan_suppressions.txt log_path=$root/build-tsan/reports/tsan" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" -L 'web_app|app'; then
  for report in "$root"/build-tsan/reports/tsan*; do [ -f "$report" ] && cat "$report"; done
  exit 1
fi

echo "== fuzzing, 30 s per target"
bash "$root/scripts/fuzz.sh" 30

if [ -f "$root/tests/browser/package.json" ]; then
  echo "== browser tests"
  (cd "$root/tests/browser" && RVLT_BINARY="$root/build/ravolith-welvantis" node --test)
fi
echo "== the batch commands on a Slurm job array"
bash "$root/scripts/slurm.sh" "$root/build/ravolith-welvantis"
echo "== the Windows program under wine64"
bash "$root/scripts/windows.sh" --test
echo "== all tests passed"
