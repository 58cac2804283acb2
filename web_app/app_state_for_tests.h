// web_app/app_state_for_tests.h
//
// Ways into the session state that only the tests and the fuzzers take. The
// program sets a session up only through requests, and answers an analysis
// with the text analysis_answer_text writes, never with a value tree.
#pragma once

#include "core/io/json.h"
#include "web_app/app_state.h"

namespace rvlt::testing {

// Replaces the whole session with `session` (a null history keeps the
// current one), so that a session is set up without a request.
void restore_session(AppState& state, SessionSnapshot session);

// {result, preview, columns} of the current state, and `coverage` after them
// when the history was read by an import object: the value tree that
// analysis_answer_text must match byte for byte. InputError "Run an analysis
// first." before any result.
Json analysis_answer(const AppState& state);

}  // namespace rvlt::testing
