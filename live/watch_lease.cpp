/*
 * Ties the lock that is the lease to a text saying who holds it. try_take locks the file first and
 * only then writes the holder through set_wells, while read_lease_holder reads that text without
 * taking the lock. The text informs and decides nothing, so one that does not parse gives an empty
 * holder instead of an error.
 */
#include "live/watch_lease.h"

#include "core/io/file_output.h"
#include "core/io/json.h"

namespace rvlt {

std::string lease_holder_text(const WatchLeaseHolder& holder) {
  Json out = Json::make_object();
  out.set("process", holder.process ? Json::from_int(*holder.process) : Json());
  Json wells = Json::make_array();
  for (const std::string& id : holder.wells) wells.push(Json::from_string(id));
  out.set("wells", std::move(wells));
  return to_json_compact(out) + "\n";
}

WatchLeaseHolder parse_lease_holder(std::string_view text) {
  WatchLeaseHolder holder;
  Json root;
  try {
    root = parse_json(text);
  } catch (const std::exception&) {
    return holder;
  }
  if (!root.is_object()) return holder;
  // The upper bound is the largest signed 32-bit number, so the cast fits even where long has 32
  // bits. A number out of range leaves the process unknown, yet the wells are still read.
  if (const Json* process = root.find("process"); process != nullptr && process->kind == Json::Kind::Int &&
                                                  process->integer > 0 && process->integer <= 0x7fffffff)
    holder.process = static_cast<long>(process->integer);
  if (const Json* wells = root.find("wells"); wells != nullptr && wells->is_array())
    for (const Json& id : wells->array)
      if (id.is_string()) holder.wells.push_back(id.text);
  return holder;
}

std::filesystem::path watch_lock_path(const std::string& db_path) {
  return platform::text_path(db_path + ".watch-lock");
}

WatchLeaseHolder read_lease_holder(const std::string& db_path) {
  try {
    const std::optional<std::string> text = read_file(platform::path_text(watch_lock_path(db_path)));
    return text ? parse_lease_holder(*text) : WatchLeaseHolder{};
  } catch (const std::exception&) {
    return {};
  }
}

std::unique_ptr<WatchLease> WatchLease::try_take(const std::string& db_path, const std::vector<std::string>& wells) {
  std::unique_ptr<platform::FileLock> lock = platform::FileLock::try_take(watch_lock_path(db_path));
  if (!lock) return nullptr;
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<WatchLease> lease(new WatchLease(std::move(lock)));
  lease->set_wells(wells);
  return lease;
}

void WatchLease::set_wells(const std::vector<std::string>& wells) {
  // written_ lets the first call through even for an empty list, which would otherwise equal the
  // initial wells_ and leave this process's id unwritten.
  if (written_ && wells == wells_) return;
  wells_ = wells;
  written_ = true;
  // A text that could not be written costs the others only its details.
  lock_->write(lease_holder_text({platform::process_id(), wells_}));
}

}  // namespace rvlt
