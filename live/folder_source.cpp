#include "live/folder_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/io/file_output.h"
#include "core/io/import/telemetry_import.h"
#include "core/io/numbers.h"
#include "core/model/errors.h"
#include "core/runtime/platform.h"
#include "live/shared_folder.h"
#include "storage/import_memory.h"

namespace rvlt {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  Clock::time_point unchanged_since;
  Clock::time_point first_seen;
  bool growing_reported = false;
};

// A file read and partly stored: the rest is offered on the next poll.
struct Pending {
  fs::path path;
  TelemetryHistory history;
  std::size_t next_row = 0;
  // The file as it was read: one changed since is not moved, but read again.
  std::uintmax_t size = 0;
  fs::file_time_type modified;
};

bool unchanged(const Pending& p) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p.path, ec);
  if (ec) return false;
  const fs::file_time_type modified = platform::modified_time(p.path, ec);
  return !ec && size == p.size && modified == p.modified;
}

std::string file_name(const fs::path& path) { return platform::path_text(path.filename()); }

// `dir/name`, or `dir/stem-N.ext` for the first N that is free.
fs::path free_name(const fs::path& dir, const fs::path& name) {
  fs::path target = dir / name;
  const std::string stem = platform::path_text(name.stem());
  const std::string ext = platform::path_text(name.extension());
  for (int n = 1; fs::exists(target); ++n) target = dir / platform::text_path(stem + "-" + std::to_string(n) + ext);
  return target;
}

class FolderSource final : public LiveSource {
 public:
  FolderSource(const SourceContext& context, const Json& settings) : well_(context.well) {
    library_ = platform::path_text(context.data_dir / "assets.db");
    if (!settings.is_object()) throw InputError("The folder source's settings must be an object.");
    const Json* path = settings.find("path");
    if (path == nullptr || !path->is_string() || path->text.empty())
      throw InputError("path: the folder to watch must be given as a text.");
    folder_ = platform::text_path(path->text);
    if (const Json* pattern = settings.find("pattern")) {
      if (!pattern->is_string() || pattern->text.empty()) throw InputError("pattern: must be a text such as \"*.csv\".");
      pattern_ = pattern->text;
    }
    if (const Json* settle = settings.find("settle_seconds")) {
      if (!settle->is_number() || !std::isfinite(settle->as_double()) || settle->as_double() < 0 ||
          settle->as_double() > 86400)
        throw InputError("settle_seconds: must be a number of seconds from 0 to 86400.");
      settle_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle->as_double()));
    }
    if (const Json* import = settings.find("import"); import != nullptr && !import->is_null()) {
      if (import->is_object()) {
        plan_ = import_plan_from_json(*import);  // its InputError names the member
      } else if (import->is_string() && !import->text.empty()) {
        remembered_under_ = import->text;
      } else {
        throw InputError("import: must be an import object or the name an import object is remembered under.");
      }
    }
    claim_ = std::make_unique<SharedFolderClaim>(folder_, pattern_);
    watch_ = std::make_unique<platform::FolderWatch>(folder_);
  }

  std::string kind() const override { return "folder"; }

  SourceStatus status() const override {
    std::lock_guard lock(status_mutex_);
    return status_;
  }

  std::size_t poll(const ReadingSink& sink, std::chrono::milliseconds wait) override {
    std::size_t stored = 0;
    bool progressed = false;
    if (pending_) {
      if (!offer_pending(sink, stored)) return stored;
      progressed = true;
    }
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) {
      set_state("error", "The watched folder " + platform::path_text(folder_) + " does not exist.");
      std::this_thread::sleep_for(wait);
      return stored;
    }
    if (!progressed && quiet()) {
      watch_->wait(wait);
      if (!watch_->changed()) return stored;
    }
    last_look_ = Clock::now();
    bool waiting = false;
    for (const fs::path& path : settled_files(sink, waiting)) {
      read_file_into(path, sink, stored);
      progressed = true;
      if (pending_) return stored;  // the sink refused: pause
    }
    set_state(waiting ? "reading" : "idle", std::nullopt);
    // A file still settling is looked at again after `wait` whatever is told
    // meanwhile: a writer's every write would otherwise wake the poll.
    if (!progressed) seen_.empty() ? watch_->wait(wait) : std::this_thread::sleep_for(wait);
    return stored;
  }

 private:
  // Whether the folder can be left unread this poll: the system tells of
  // its changes, none came since it was last read, no file in it is still
  // settling, and it was read a moment ago (a share's remote writers may
  // not be told of, so it is read every LOOK_AGAIN all the same).
  bool quiet() {
    const std::uint64_t shares = claim_->changes();
    const bool same_sharers = shares == looked_at_changes_;
    looked_at_changes_ = shares;
    return watch_->watching() && seen_.empty() && Clock::now() - last_look_ < LOOK_AGAIN && same_sharers &&
           !watch_->changed();
  }
  static constexpr Clock::duration LOOK_AGAIN = std::chrono::seconds(2);

  void set_state(const std::string& state, std::optional<std::string> error) {
    std::lock_guard lock(status_mutex_);
    status_.state = state;
    if (error) status_.last_error = *error;
  }

  void delivered(Instant last) {
    std::lock_guard lock(status_mutex_);
    if (!status_.last_reading || *status_.last_reading < last) status_.last_reading = last;
  }

  // Tells the well's error list; a sentence the sink cannot take now is
  // still kept as the source's last error.
  void report(const ReadingSink& sink, const std::string& sentence) {
    {
      std::lock_guard lock(status_mutex_);
      status_.last_error = sentence;
    }
    LiveBatch batch;
    batch.errors.push_back(sentence);
    sink(batch);
  }

  // The files that have stopped growing, oldest first; `waiting` tells
  // whether others are still settling.
  std::vector<fs::path> settled_files(const ReadingSink& sink, bool& waiting) {
    const Clock::time_point now = Clock::now();
    const auto file_now = fs::file_time_type::clock::now();
    std::vector<std::pair<fs::file_time_type, fs::path>> ready;
    std::map<fs::path, Seen> still;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (!it->is_regular_file(ec) || !name_matches(pattern_, file_name(path))) continue;
      const std::uintmax_t size = fs::file_size(path, ec);
      if (ec) continue;
      const fs::file_time_type modified = platform::modified_time(path, ec);
      if (ec) continue;
      auto known = seen_.find(path);
      Seen entry;
      if (known == seen_.end()) {
        entry = {size, modified, now, now, false};
        // A file untouched for the settle time before it was first seen is
        // done being written.
        if (file_now - modified >= settle_) entry.unchanged_since = now - settle_;
      } else {
        entry = known->second;
        if (entry.size != size || entry.modified != modified) {
          entry.size = size, entry.modified = modified, entry.unchanged_since = now;
        }
      }
      if (now - entry.unchanged_since >= settle_) {
        // Finished here and waiting for another well's source to read it
        // too: moved once the last of them has.
        if (SharedFileOutcome outcome; claim_->finished(file_name(path), {size, modified}, outcome)) {
          if (outcome.move != SharedFileOutcome::Move::wait) move_finished(path, outcome, sink, "");
          continue;
        }
        ready.emplace_back(modified, path);
        continue;  // forgotten once read; a file of that name written later is new
      }
      if (!entry.growing_reported && now - entry.first_seen >= growing_limit()) {
        entry.growing_reported = true;
        report(sink, file_name(path) + " has kept growing for " + seconds(growing_limit()) +
                         " s; it is read once it has stopped for " + seconds(settle_) + " s.");
      }
      if (!entry.growing_reported) waiting = true;
      still.emplace(path, entry);
    }
    seen_ = std::move(still);
    std::sort(ready.begin(), ready.end());
    std::vector<fs::path> paths;
    for (auto& [modified, path] : ready) paths.push_back(std::move(path));
    return paths;
  }

  Clock::duration growing_limit() const { return std::max<Clock::duration>(10 * settle_, std::chrono::seconds(1)); }
  // "2.5", "60": the settle time as the settings gave it.
  static std::string seconds(Clock::duration d) {
    const double s = std::round(std::chrono::duration<double>(d).count() * 1000) / 1000;
    return s == std::floor(s) ? std::to_string(static_cast<long long>(s)) : shortest_real(s);
  }

  ImportPlan plan_for(std::string_view text) const {
    if (plan_) return *plan_;
    if (remembered_under_) {
      for (int rows = 1; rows <= 3; ++rows)
        if (auto import = remembered_import(library_, *remembered_under_, import_header_key(text, rows)))
          return import_plan_from_json(*import);
      throw InputError("No import object is remembered under '" + *remembered_under_ +
                       "' for files that begin as this one does.");
    }
    const Json inspection = inspect_csv(text);
    const Json* import = inspection.find("import");
    if (import == nullptr) throw InputError("The file's columns could not be recognised.");
    return import_plan_from_json(*import);
  }

  void read_file_into(const fs::path& path, const ReadingSink& sink, std::size_t& stored) {
    set_state("reading", std::nullopt);
    std::string failure;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    const fs::file_time_type modified = platform::modified_time(path, ec);
    try {
      // Only the import's own refusal makes the file an error; a library
      // that cannot be read now (its remembered imports) leaves it waiting.
      std::optional<FileBytes> bytes = read_file_bytes(platform::path_text(path));
      if (!bytes || ec) {
        // Gone or locked by its writer: looked at again on the next poll.
        return;
      }
      const std::string_view text = bytes->view();
      pending_ = Pending{path, read_readings_import(text, plan_for(text), file_name(path)), 0, size, modified};
    } catch (const InputError& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      report(sink, file_name(path) + " waits: " + e.what());
      return;
    }
    if (!failure.empty()) {
      const SharedFileOutcome outcome = claim_->finish(file_name(path), {size, modified}, failure);
      if (outcome.move == SharedFileOutcome::Move::error) {
        move_finished(path, outcome, sink, failure);
      } else {
        // Another well's source stores it, or has still to read it.
        report(sink, file_name(path) + ": " + failure);
      }
      return;
    }
    offer_pending(sink, stored);
  }

  // Offers the rest of the pending file; true once it is stored and moved.
  bool offer_pending(const ReadingSink& sink, std::size_t& stored) {
    Pending& p = *pending_;
    std::error_code ec;
    if (!fs::exists(p.path, ec)) {  // taken away meanwhile: what was stored stays
      pending_.reset();
      return true;
    }
    const TelemetryHistory& h = p.history;
    const std::size_t rows = h.timestamps.size();
    const std::string name = file_name(p.path);
    // The next batch is made while the sink stores this one: for a long
    // export, making the readings costs a third of storing them. It is made
    // in the one stored before, whose readings' texts are overwritten in
    // place rather than freed here and allocated there again.
    auto make = [this, &h, &name, rows](std::size_t from, LiveBatch batch) {
      const std::size_t end = std::min(rows, from + FOLDER_BATCH_ROWS);
      std::vector<LiveReading>& readings = batch.readings;
      batch.errors.clear();
      readings.reserve((end - from) * h.data.size());
      std::size_t made = 0;
      std::size_t refused = 0;
      for (std::size_t r = from; r < end; ++r)
        for (const auto& [channel, series] : h.data) {
          const double v = series[r];
          if (std::isnan(v)) continue;
          if (!std::isfinite(v)) {
            ++refused;
            continue;
          }
          if (made < readings.size()) {
            LiveReading& reading = readings[made];
            reading.well = well_;
            reading.channel = channel;
            reading.time = h.timestamps[r];
            reading.value = v;
          } else {
            readings.push_back({well_, channel, h.timestamps[r], v});
          }
          ++made;
        }
      readings.resize(made);
      if (refused > 0) batch.errors.push_back(name + ": " + std::to_string(refused) + " infinite values were left out.");
      return batch;
    };
    std::future<LiveBatch> next = std::async(std::launch::deferred, make, p.next_row, LiveBatch{});
    LiveBatch spent;
    for (;;) {
      const std::size_t end = std::min(rows, p.next_row + FOLDER_BATCH_ROWS);
      LiveBatch batch = next.get();
      if (end < rows) next = std::async(std::launch::async, make, end, std::move(spent));
      if (!sink(batch)) {
        set_state("paused", std::nullopt);
        return false;  // the batch being made is waited for and dropped
      }
      stored += batch.readings.size();
      if (end > p.next_row) delivered(h.timestamps[end - 1]);
      p.next_row = end;
      spent = std::move(batch);
      if (end >= rows) break;
    }
    if (!unchanged(p)) {
      // Written to while it was read or waited: what was stored stays (the
      // store upserts), and the file is read again once it settles.
      pending_.reset();
      return true;
    }
    const SharedFileOutcome outcome = claim_->finish(name, {p.size, p.modified}, "");
    if (outcome.move != SharedFileOutcome::Move::wait) move_finished(p.path, outcome, sink, "");
    pending_.reset();
    return true;
  }

  // Moves a file every source of its folder has finished: into done/, or
  // into error/ with the reasons beside it. `own_refusal` is this source's
  // reason when its import refused the file.
  void move_finished(const fs::path& path, const SharedFileOutcome& outcome, const ReadingSink& sink,
                     const std::string& own_refusal) {
    const bool stored = outcome.move == SharedFileOutcome::Move::done;
    const fs::path dir = path.parent_path() / (stored ? "done" : "error");
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path target = free_name(dir, path.filename());
    fs::rename(path, target, ec);
    claim_->forget(file_name(path));
    if (stored) {
      if (ec) report(sink, file_name(path) + " was stored but could not be moved into done/: " + ec.message() + ".");
      return;
    }
    // A source that refused the file said so when it did.
    if (own_refusal.empty() && !ec) {
      write_reasons(target, outcome);
      return;
    }
    std::string sentence = file_name(path) + ": " + (own_refusal.empty() ? outcome.reasons.front() : own_refusal);
    if (!ec) {
      write_reasons(target, outcome);
    } else {
      sentence += " (it could not be moved into error/: " + ec.message() + ")";
    }
    report(sink, sentence);
  }

  // `<name>.txt` beside a file moved into error/: each reason on a line.
  static void write_reasons(const fs::path& target, const SharedFileOutcome& outcome) {
    std::string reasons;
    for (const std::string& reason : outcome.reasons) reasons += reason + "\n";
    try {
      write_file(platform::path_text(target) + ".txt", reasons);
    } catch (const std::exception&) {
    }
  }

  std::string well_;
  std::string library_;
  fs::path folder_;
  std::string pattern_ = "*.csv";
  Clock::duration settle_ = std::chrono::seconds(5);
  std::optional<ImportPlan> plan_;
  std::optional<std::string> remembered_under_;
  std::map<fs::path, Seen> seen_;
  std::optional<Pending> pending_;
  std::unique_ptr<SharedFolderClaim> claim_;
  std::unique_ptr<platform::FolderWatch> watch_;
  Clock::time_point last_look_{};
  std::uint64_t looked_at_changes_ = 0;  // the shared folder's changes() when it was last read
  mutable std::mutex status_mutex_;
  SourceStatus status_;
};

}  // namespace

std::unique_ptr<LiveSource> make_folder_source(const SourceContext& context, const Json& settings) {
  return std::make_unique<FolderSource>(context, settings);
}

}  // namespace rvlt
