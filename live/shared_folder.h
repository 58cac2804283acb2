// live/shared_folder.h
//
// One export folder read by the folder sources of several wells, as when a
// historian writes every well's tags into one long export: a file moves out
// of the folder only once every source whose pattern takes its name has
// finished that version of it (stored it whole, or had it refused by its
// import). Until then the sources that have finished leave it alone, so a
// well that is paused, or slower, still reads it.
//
// A claim registers one source for one folder while it lives. Versions are
// told apart by size and modification time: a file written to again is a
// new version, which every source reads again. What a claim finished is
// kept in memory only; after a restart each source reads the files still
// there again, which the store's upsert makes harmless.
//
// Safe from any number of threads (each source polls on a thread of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rvlt {

struct FileVersion {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const FileVersion&) const = default;
};

// Where a finished file goes: nowhere yet (other sources still have to
// finish it), done/ (some source stored it), or error/ (every source's
// import refused it; `reasons` holds each distinct reason in order).
struct SharedFileOutcome {
  enum class Move { wait, done, error };
  Move move = Move::wait;
  std::vector<std::string> reasons;
};

class SharedFolderClaim {
 public:
  // `folder` as the settings gave it; two spellings of one folder are one.
  SharedFolderClaim(const std::filesystem::path& folder, std::string pattern);
  ~SharedFolderClaim();
  SharedFolderClaim(const SharedFolderClaim&) = delete;
  SharedFolderClaim& operator=(const SharedFolderClaim&) = delete;

  // This source has finished this version of the file: stored whole
  // (`refusal` empty) or refused by its import with that reason.
  SharedFileOutcome finish(const std::string& name, const FileVersion& version, const std::string& refusal);

  // Whether this source finished this version already; if so, `outcome`
  // says whether the others have too (it moves then: a source that
  // finished later may have been removed meanwhile).
  bool finished(const std::string& name, const FileVersion& version, SharedFileOutcome& outcome);

  // The file has left the folder (moved by this source, or gone).
  void forget(const std::string& name);

  // A count that grows whenever a source of the folder finishes a file or
  // goes away: a source that left a file to the others reads the folder
  // again once it has changed, the file having perhaps become its to move.
  std::uint64_t changes() const;

  struct Folder;

 private:
  std::shared_ptr<Folder> folder_;
  std::string pattern_;
};

// `*` any run, `?` one byte; ASCII letters match either case, as Windows
// names do.
bool name_matches(std::string_view pattern, std::string_view name);

}  // namespace rvlt
