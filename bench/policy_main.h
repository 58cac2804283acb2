// bench/policy_main.h
//
// The main of a benchmark whose code takes memory as the program does: the
// server and the batch commands set the memory policy before anything else,
// and a large block's first touch costs what it costs there.
#pragma once

#include <benchmark/benchmark.h>

#include "core/runtime/memory_policy.h"

inline int run_benchmarks_under_memory_policy(int argc, char** argv) {
  rvlt::apply_memory_policy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
