// live/watcher.h
//
// Watches the configured wells: makes each well's sources, polls them, and
// stores their batches through the live store, recording what the sources
// refused and what the store could not take in the well's error list. A
// source whose batch the store refuses keeps it (live/source.h) and is
// polled again after a pause that grows while the refusals last; it resumes
// by itself once the store takes batches again. A well the user paused
// (LiveStore::set_paused, kept over restarts) is not polled until resumed.
//
// After each stored batch the watcher calls the `on_stored` hook with the
// well's id and the instants the batch stored, in time order, each once:
// where the incremental assessment of the well is to start. The hook runs on
// the thread that polled the source.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/source.h"
#include "live/watch_config.h"
#include "storage/live_store.h"

namespace rvlt {

using StoredHook = std::function<void(const std::string& well, const std::vector<Instant>& instants)>;

struct SourceView {
  std::string kind;
  SourceStatus status;
};

// What the page shows of a well.
struct WellStatus {
  std::string id;
  std::string asset_name;
  bool paused = false;  // set by the user (LiveStore::set_paused): its sources are not polled
  std::vector<SourceView> sources;  // a source that failed to start: state "error" with its reason
  std::optional<Instant> last_reading;
  std::optional<std::chrono::seconds> lag;  // from the last reading to `now`
  std::int64_t rows_today = 0;
  std::int64_t rows = 0;
  std::vector<LiveError> errors;  // newest first, at most WATCH_STATUS_ERRORS
};

inline constexpr std::size_t WATCH_STATUS_ERRORS = 20;

// {id, asset, paused, sources: [{kind, state, last_reading, last_error}],
//  last_reading, lag_seconds, rows_today, rows, errors: [{time, text}]},
// times as ISO texts, absent ones null: the form the page reads.
Json well_status_json(const WellStatus& status);

class Watcher {
 public:
  // Registers the wells in the store and makes their sources; a source whose
  // settings its kind refuses is recorded (in the well's error list and in
  // start_failures) and left out. `progress` (may be null) takes one line
  // per stored batch and per error.
  Watcher(const WatchConfig& config, LiveStore& store, StoredHook on_stored = {}, std::ostream* progress = nullptr);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // "well: kind: reason" of each source that did not start.
  const std::vector<std::string>& start_failures() const { return start_failures_; }

  // Polls every source once, each waiting at most `wait`; the readings stored.
  std::size_t poll_all(std::chrono::milliseconds wait);

  // Reads what is waiting: polls until no source is reading or settling a
  // file any more, `limit` has passed or `stop` (when given) is set.
  std::size_t run_once(std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);

  // Polls each source on a thread of its own until `stop` is set; returns
  // once every thread has ended.
  void run(const std::atomic<bool>& stop);

  std::vector<WellStatus> status(Instant now) const;

 private:
  struct Running;
  bool sink(Running& source, const LiveBatch& batch);
  void record(Running& source, const std::string& sentence);
  bool paused(const std::string& well);
  void say(const std::string& line);

  LiveStore& store_;
  StoredHook on_stored_;
  std::ostream* progress_;
  std::mutex progress_mutex_;
  std::vector<WatchedWellConfig> wells_;
  std::vector<std::unique_ptr<Running>> sources_;
  std::vector<std::pair<std::string, SourceView>> failed_;  // well, the source that did not start
  std::vector<std::string> start_failures_;
};

}  // namespace rvlt
