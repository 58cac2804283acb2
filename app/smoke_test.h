// app/smoke_test.h
//
// `--smoke-test`: proof that the engine, the session and the asset library
// work on this computer, without a browser.
#pragma once

namespace rvlt {

// One analysis of the demo and a three-point sensitivity run, stored in the
// asset library; prints one line of JSON on standard output. Returns 0, or 1
// with the reason on standard error.
int run_smoke_test();

}  // namespace rvlt
