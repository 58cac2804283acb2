#include "web_app/upload_store.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/io/numbers.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"

namespace rvlt {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
constexpr std::uint64_t DEFAULT_LIMIT_GIB = 4;
// The largest setting taken, 10 000 009 GiB: the variable has always been
// read on, digit by digit, while its number stayed at most a million.
constexpr std::uint64_t MAX_LIMIT_GIB = 10'000'009;
// 16 random bytes: 128 bits no client can guess, 22 characters of base64url.
constexpr std::size_t ID_BYTES = 16;

std::string random_text(std::size_t bytes_wanted) {
  if (sodium_init() < 0) throw std::runtime_error("The secure random source is not available.");
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes_wanted);
  std::array<char, sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes_wanted, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(text.data());
}

// Writes into a new file and removes it unless kept: every way out of
// receive but success leaves nothing behind.
//
// Not core/io's OutputFile, which keeps a failed write for close() so that
// it can be called where nothing may throw: an upload stops at the first
// failed write instead of taking in the rest of a body of gigabytes, and its
// refusal tells a full disk and a size limit apart by errno, where OutputFile
// keeps only the system's text. OutputFile would also make a vanished upload
// folder again, without the owner-only permissions receive gives it.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {
    file_ = std::fopen(path_.string().c_str(), "wb");
    if (file_ == nullptr)
      throw InputError("The upload could not be stored in the temporary folder: " + std::string(std::strerror(errno)));
  }
  ~PartialFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void write(std::string_view piece) {
    if (piece.empty()) return;
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) fail();
  }
  void finish() {
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) fail();
    kept_ = true;
  }

 private:
  [[noreturn]] void fail() {
    const int error = errno;
    const std::string cause = error == ENOSPC ? "the disk is full"
                              : error == EFBIG ? "the file is larger than this system lets the program write"
                                               : std::strerror(error);
    throw InputError("The upload could not be stored in the temporary folder: " + cause + ".");
  }

  fs::path path_;
  std::FILE* file_ = nullptr;
  bool kept_ = false;
};

}  // namespace

std::uint64_t max_upload_bytes() {
  const char* text = std::getenv("RVLT_MAX_UPLOAD_GB");
  if (text == nullptr) return DEFAULT_LIMIT_GIB * GIB;
  const Digits gib = read_digits(text, MAX_LIMIT_GIB);
  return gib.within && gib.value > 0 ? gib.value * GIB : DEFAULT_LIMIT_GIB * GIB;
}

std::string upload_limit_text(std::uint64_t limit) {
  if (limit % GIB == 0) return std::to_string(limit / GIB) + " GiB";
  return std::to_string(limit) + " bytes";
}

UploadFile::~UploadFile() {
  std::error_code ignored;
  fs::remove(path, ignored);
}

fs::path upload_directory() {
  return fs::temp_directory_path() / (std::string(UPLOAD_FOLDER_PREFIX) + std::to_string(platform::process_id()));
}

std::string UploadStore::receive(std::uint64_t length, std::uint64_t limit, const BodyStreamer& stream) {
  const std::string refusal = "The file is larger than the upload limit of " + upload_limit_text(limit) + ".";
  if (length > limit) throw InputError(refusal);
  sweep(Clock::now());
  const fs::path directory = upload_directory();
  std::error_code made;
  fs::create_directories(directory, made);
  if (made)
    throw InputError("The upload could not be stored in the temporary folder: " + made.message() + ".");
  // Telemetry is the user's own: the folder is closed to other accounts.
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, made);
  const std::string id = random_text(ID_BYTES);
  // The file's name is drawn apart from the ID, so a listing of the folder
  // never shows an ID.
  const fs::path path = directory / ("upload-" + random_text(ID_BYTES) + ".bin");
  PartialFile file(path);
  std::uint64_t written = 0;
  const bool complete = stream(length, [&](std::string_view piece) {
    written += piece.size();
    if (written > limit) throw InputError(refusal);
    file.write(piece);
  });
  if (!complete || written != length) throw InputError("The request body ended before its announced length.");
  file.finish();
  auto stored = std::make_shared<const UploadFile>(path, length);
  std::lock_guard hold(lock_);
  entries_.emplace(id, Entry{std::move(stored), Clock::now()});
  return id;
}

std::shared_ptr<const UploadFile> UploadStore::find(std::string_view id) {
  const Clock::time_point now = Clock::now();
  sweep(now);
  std::lock_guard hold(lock_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  found->second.last_used = now;
  return found->second.file;
}

void UploadStore::sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<const UploadFile>> expired;  // removed after the lock is released
  std::lock_guard hold(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_used >= idle_limit_) {
      expired.push_back(std::move(it->second.file));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<const UploadFile> find_upload(UploadStore& store, std::string_view id) {
  std::shared_ptr<const UploadFile> file = store.find(id);
  if (!file) throw InputError("Upload ID was not found.");
  return file;
}

void remove_stale_uploads() {
  std::error_code ec;
  const fs::path temporary = fs::temp_directory_path(ec);
  if (ec) return;
  const std::string own = upload_directory().filename().string();
  for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(UPLOAD_FOLDER_PREFIX)) continue;
    const std::string_view pid_text = std::string_view(name).substr(UPLOAD_FOLDER_PREFIX.size());
    // Nine digits at most, leading zeros included: a longer name is not one
    // this program made, whatever number it holds.
    const Digits pid = read_digits(pid_text, 999'999'999);
    if (!pid.digits || pid_text.size() > 9) continue;
    if (name != own && platform::process_alive(static_cast<long>(pid.value))) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace rvlt
