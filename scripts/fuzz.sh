#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# a scratch copy of its seed corpus so that the repository stays untouched.
#
#   scripts/fuzz.sh [seconds per target, default 30] [target names ...]
#
# A crash stops the script with a non-zero status; the crashing input is left
# in the scratch directory, whose path is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVLT_FUZZ=ON -DRVLT_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rvlt-fuzz-XXXXXX")
for target in "${targets[@]}"; do
  work="$scratch/$target"
  mkdir -p "$work/corpus"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -R "$root/fuzz/corpus/$target/." "$work/corpus/"; fi
  echo "== fuzz $target (${seconds}s)"
  # -timeout bounds one input (a 30-step sensitivity run of the 720-row demo
  # under the sanitizers is the slowest honest case); -rss_limit_mb bounds memory.
  # AddressSanitizer's quarantine keeps a freed block poisoned until 64 MiB more
  # have been freed: more than a reader's whole input frees, so a use after
  # free within one is still caught (only the routes' longest inputs, such as
  # a sensitivity run over the demo, free more). The default of 256 MiB spread
  # the blocks over so much memory that inputs kept taking fresh pages, and
  # faulting them in cost the readers about a third of their executions.
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2048 \
        -max_len=16384 -print_final_stats=1 corpus >"$work/log" 2>&1); then
    tail -n 60 "$work/log"
    echo "fuzz_$target failed; the input is in $work"
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" | sed 's/^/  /'
done
rm -rf "$scratch"
echo "== fuzzing found nothing"
