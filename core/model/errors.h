// core/model/errors.h
//
// The failure kinds of the system. The message of each is exactly the text the
// user reads; the HTTP layer turns any of them into a 400 answer in one place.
#pragma once

#include <stdexcept>

namespace rvlt {

// Bad input: a CSV without a header, too few rows, an unknown export kind ...
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing file or a missing library entry.
struct NotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file that cannot be written: the path and the file system's reason. A
// kind of InputError, as the path is the user's (or the caller's) choice.
struct FileError : InputError {
  using InputError::InputError;
};

// A record built from JSON with an unknown key or a member of the wrong kind.
struct ConstructionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace rvlt
