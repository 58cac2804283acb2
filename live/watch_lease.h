// live/watch_lease.h
//
// One watcher per asset library at a time. Two programs watching the same
// wells would race to move each file into done/, push each other off the
// broker under the same client id and record each alarm episode twice, so
// the program that watches a library's wells (the watch command, or the
// server behind its page) first takes the library's watch lease: an
// exclusive lock on the file beside it, `<library>.watch-lock`, which the
// system releases however the holder ends, so that a killed watcher never
// leaves the library taken.
//
// The file's text tells the others who holds the lease: the holder's process
// id and the wells it watches, as JSON ({"process": 4242, "wells": ["N-07"]}).
// It is made only by a program about to watch: a library nobody watches
// gains no file.
//
// A lease is one object on one thread; the functions are safe from any.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/platform.h"

namespace rvlt {

// Who holds a library's lease, as its file tells.
struct WatchLeaseHolder {
  std::optional<long> process;
  std::vector<std::string> wells;  // the ids it watches
  bool operator==(const WatchLeaseHolder&) const = default;
};

// The lease file's text of `holder`, and back. A text that is not a holder's
// (a file caught while it is rewritten, or one from elsewhere) gives a holder
// with nothing known; nothing throws.
std::string lease_holder_text(const WatchLeaseHolder& holder);
WatchLeaseHolder parse_lease_holder(std::string_view text);

// `<library>.watch-lock`, beside the library.
std::filesystem::path watch_lock_path(const std::string& db_path);

// The holder the library's lease file names; nothing known when there is no
// such file. Says nothing of whether the lease is held now: that only a take
// can tell.
WatchLeaseHolder read_lease_holder(const std::string& db_path);

class WatchLease {
 public:
  // The lease, for this process watching `wells`; nullptr when another
  // program (or another watcher in this one) holds it. Throws InputError
  // naming the cause when the lock file cannot be made or locked at all.
  static std::unique_ptr<WatchLease> try_take(const std::string& db_path, const std::vector<std::string>& wells);

  // Tells the others the wells now watched.
  void set_wells(const std::vector<std::string>& wells);

 private:
  explicit WatchLease(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<platform::FileLock> lock_;
  std::vector<std::string> wells_;
  bool written_ = false;
};

}  // namespace rvlt
