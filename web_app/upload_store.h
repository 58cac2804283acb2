// web_app/upload_store.h
//
// Files the page sent for analysis, kept in the temporary directory under an
// unguessable ID so that the same file can be analysed again (other limits, a
// sensitivity study) without sending it twice. A file is removed once it has
// been unused for `idle_limit`, when the store is destroyed, and, for files a
// program that ended without cleaning up left behind, by remove_stale_uploads
// at the program's start.
//
// Safe to use from any number of request threads: the store has a lock of
// its own, held only for map look-ups, never while bytes are written or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rvlt {

// The prefix of every upload folder's name in the temporary directory.
inline constexpr std::string_view UPLOAD_FOLDER_PREFIX = "rvlt-uploads-";

// The largest upload: RVLT_MAX_UPLOAD_GB gibibytes when that variable holds a
// positive whole number, 4 GiB otherwise.
std::uint64_t max_upload_bytes();

// The limit as the user reads it in a refusal: "4 GiB".
std::string upload_limit_text(std::uint64_t limit);

// One uploaded file. The file is removed when the last holder lets go, so an
// analysis still reading it is never cut short by its expiry.
struct UploadFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  UploadFile(std::filesystem::path p, std::uint64_t b) : path(std::move(p)), bytes(b) {}
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
};

// Gives the body's bytes to `sink` piece by piece, in order; false when the
// client stopped sending before the announced length.
using ByteSink = std::function<void(std::string_view piece)>;
using BodyStreamer = std::function<bool(std::uint64_t length, const ByteSink& sink)>;

class UploadStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UploadStore(std::chrono::seconds idle_limit = std::chrono::hours(1)) : idle_limit_(idle_limit) {}
  ~UploadStore() = default;  // the files go with their last holder
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Streams a body of `length` bytes into a new temporary file and returns
  // its new ID. Throws InputError, leaving no file behind, when `length` is
  // above `limit` (before anything is written), when the file cannot be
  // written (disk full, a file size limit: the message names the cause), or
  // when the client stops sending early.
  std::string receive(std::uint64_t length, std::uint64_t limit, const BodyStreamer& stream);

  // The file of `id`, marked as just used; null for an unknown or expired ID.
  std::shared_ptr<const UploadFile> find(std::string_view id);

  // Forgets every file unused since `now` − idle limit. find and receive do
  // this themselves; tests call it with a later instant to expire uploads.
  void sweep(Clock::time_point now);

 private:
  struct Entry {
    std::shared_ptr<const UploadFile> file;
    Clock::time_point last_used;
  };
  const std::chrono::seconds idle_limit_;
  std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The path of the uploaded file `id`, for the readers; throws InputError
// "Upload ID was not found." for an ID that names no live upload, and for a
// member that is not a text.
std::shared_ptr<const UploadFile> find_upload(UploadStore& store, std::string_view id);

// The folder of this process's uploads: "rvlt-uploads-{process id}" in the
// temporary directory, so that programs running side by side never touch
// each other's files.
std::filesystem::path upload_directory();

// Removes the upload folders of programs that are no longer running (what a
// program that did not end cleanly left behind) and this process's own.
// Called at the program's start and again at its stop.
void remove_stale_uploads();

}  // namespace rvlt
