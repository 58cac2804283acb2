/*
 * Keeps track of which source has finished which version of which file in an export folder, and
 * from that decides when the file may move. Claims on the same folder share one Folder record,
 * found through a registry keyed by canonical path and freed with its last claim. finish and
 * finished both answer through Folder::outcome, which holds a file back until the claims whose
 * pattern takes its name have all marked the same version. The registry lock guards the lookup; a
 * Folder's own lock guards its claims and marks.
 */
#include "live/shared_folder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/runtime/platform.h"

namespace rvlt {

namespace fs = std::filesystem;

struct SharedFolderClaim::Folder {
  struct Mark {
    FileVersion version;
    std::string refusal;
  };
  std::mutex lock;
  std::vector<std::pair<const SharedFolderClaim*, std::string>> claims;  // with their patterns
  // A claim's address serves only as a key here. Its destructor takes it out again, so a later
  // claim that happens to get the same address inherits no marks.
  std::map<std::string, std::map<const SharedFolderClaim*, Mark>> marks;  // by file name
  std::atomic<std::uint64_t> changes{0};

  // With `lock` held.
  SharedFileOutcome outcome(const std::string& name, const FileVersion& version) {
    SharedFileOutcome out;
    const auto& by_claim = marks[name];
    bool stored = false;
    for (const auto& [claim, pattern] : claims) {
      if (!name_matches(pattern, name)) continue;
      const auto mark = by_claim.find(claim);
      if (mark == by_claim.end() || !(mark->second.version == version)) return out;  // still to read it
      if (mark->second.refusal.empty()) {
        stored = true;
      } else if (std::find(out.reasons.begin(), out.reasons.end(), mark->second.refusal) == out.reasons.end()) {
        out.reasons.push_back(mark->second.refusal);
      }
    }
    // One source that stored the file outweighs the refusals of others: one stored and two refused
    // gives done, and the reasons are dropped.
    out.move = stored ? SharedFileOutcome::Move::done : SharedFileOutcome::Move::error;
    if (stored) out.reasons.clear();
    return out;
  }
};

namespace {

// Folders by their canonical spelling, while a claim holds them.
std::mutex registry_lock;
// Weak pointers let a folder's record die with its last claim; the stale entry stays until the
// next claim is made.
std::map<std::string, std::weak_ptr<SharedFolderClaim::Folder>>& registry() {
  static std::map<std::string, std::weak_ptr<SharedFolderClaim::Folder>> folders;
  return folders;
}

std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(folder, ec);
  if (ec) p = fs::absolute(folder, ec).lexically_normal();
  std::string key = platform::path_text(p);
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
#if defined(_WIN32)
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return key;
}

}  // namespace

SharedFolderClaim::SharedFolderClaim(const fs::path& folder, std::string pattern) : pattern_(std::move(pattern)) {
  const std::string key = folder_key(folder);
  {
    std::lock_guard guard(registry_lock);
    auto& slot = registry()[key];
    folder_ = slot.lock();
    if (!folder_) {
      folder_ = std::make_shared<Folder>();
      slot = folder_;
    }
    // Drop the entries of folders no claim holds any more.
    for (auto it = registry().begin(); it != registry().end();) it = it->second.expired() ? registry().erase(it) : ++it;
  }
  std::lock_guard guard(folder_->lock);
  folder_->claims.emplace_back(this, pattern_);
}

SharedFolderClaim::~SharedFolderClaim() {
  std::lock_guard guard(folder_->lock);
  auto& claims = folder_->claims;
  claims.erase(std::remove_if(claims.begin(), claims.end(), [this](const auto& c) { return c.first == this; }),
               claims.end());
  for (auto& [name, by_claim] : folder_->marks) by_claim.erase(this);
  // The departing claim may have been the one the others waited for, so they must look again.
  ++folder_->changes;
}

SharedFileOutcome SharedFolderClaim::finish(const std::string& name, const FileVersion& version,
                                            const std::string& refusal) {
  std::lock_guard guard(folder_->lock);
  folder_->marks[name][this] = {version, refusal};
  ++folder_->changes;
  return folder_->outcome(name, version);
}

bool SharedFolderClaim::finished(const std::string& name, const FileVersion& version, SharedFileOutcome& outcome) {
  std::lock_guard guard(folder_->lock);
  const auto file = folder_->marks.find(name);
  if (file == folder_->marks.end()) return false;
  const auto mark = file->second.find(this);
  if (mark == file->second.end() || !(mark->second.version == version)) return false;
  outcome = folder_->outcome(name, version);
  return true;
}

std::uint64_t SharedFolderClaim::changes() const { return folder_->changes.load(); }

void SharedFolderClaim::forget(const std::string& name) {
  std::lock_guard guard(folder_->lock);
  folder_->marks.erase(name);
}

bool name_matches(std::string_view pattern, std::string_view name) {
  // On a mismatch the last star swallows one more byte and matching resumes behind it. Pattern
  // "*b" on "abb": the star takes "a", b matches the second byte, the pattern is used up with a
  // byte left, so the star takes "ab" and b matches the third.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1, n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace rvlt
