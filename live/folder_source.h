// live/folder_source.h
//
// A watched export folder: the settings object
//   {"kind": "folder", "path": "...", "pattern": "*.csv", "settle_seconds": 5,
//    "import": {...} or "NAME"}
// New files matching the pattern (`*` and `?`, letters of either case) are
// read through the import once they have stopped growing: size and
// modification time unchanged for the settle time, or, seen for the first
// time, not modified for that long. `import` is an import object, or the
// asset name under which storage/import_memory remembered one for files that
// begin as this one does; without it each file is read as its inspection
// suggests.
//
// A file's readings go to the sink in batches of a few thousand rows; once
// all are stored the file moves into done/ under the folder (a name already
// there gets a number, so neither is lost). A file the import cannot read
// moves into error/ with `<name>.txt` beside it saying why. A refused batch
// keeps the file where it is and is offered again on the next poll; a file
// read again after a crash adds nothing twice, as the store upserts. A file
// that keeps growing for ten settle times is named in the well's error list
// once and read when it settles.
//
// Several wells may watch one folder (a historian's long export of every
// well's tags, each well's import object naming its own): a file moves once
// every source whose pattern matches it has stored it or had it refused
// (live/shared_folder.h), into error/ only when each refused it.
//
// Polled with std::filesystem, the same on every system. Where the system
// tells of a folder's changes (inotify on Linux), a folder with nothing
// settling is read again only once told of a change, or two seconds on,
// for shares whose remote writers it is not told of; a poll then waits for
// word of a change instead of sleeping, so a new file is seen at once.
#pragma once

#include <memory>

#include "live/source.h"

namespace rvlt {

// Throws InputError naming the member ("path: ...") for settings it cannot use.
std::unique_ptr<LiveSource> make_folder_source(const SourceContext& context, const Json& settings);

// Rows of a file handed to the sink in one batch.
inline constexpr std::size_t FOLDER_BATCH_ROWS = 4096;

}  // namespace rvlt
