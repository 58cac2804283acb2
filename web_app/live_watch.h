// web_app/live_watch.h
//
// The watching the server does while it serves its page: the wells stored as
// watched in the asset library (storage/live_store.h keeps each with its
// settings, the well's object of a watch configuration), polled by one
// watcher (live/watcher.h) on a thread of its own from start() to stop(),
// and assessed as their readings are stored (live/assessor.h: the alarm
// list, the no-data rule on a timer of its own, an hourly assessment).
//
// Adding or removing a well remakes the watcher from the stored wells. No
// reading is lost by it: a source acknowledges nothing before it is stored
// (live/source.h), so what the old watcher had not stored the new one reads
// again. Pausing and resuming only set the stored flag, which the watcher
// reads before each poll.
//
// Removing a well stops watching it and keeps its readings (and its error
// list), unless asked to delete them: a removed well with readings is listed
// as no longer watched, can still be opened, and continues its history when
// added again under its id.
//
// The live tables are made when the first well is added: a library nobody
// watches with stays as it was.
//
// Only one program watches a library at a time (live/watch_lease.h). While
// a watch command holds the library, the server watches nothing: it lists
// the wells from the store, which that command fills, and adding, pausing
// and removing change the stored settings alone (the command watches the
// wells of its configuration, and honours a pause). It takes the watching
// over by itself within a few seconds of that command's end.
//
// An MQTT password sent with a new well is written to a file of its own
// beside the library, readable by this user only, and the source's settings
// name that file; no answer and no stored setting holds it.
//
// Safe from any number of request threads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/io/json.h"
#include "live/assessor.h"
#include "live/watch_lease.h"
#include "live/watcher.h"
#include "storage/live_store.h"

namespace rvlt {

// One well as the page lists it.
struct LiveWellView {
  WatchedWell stored;
  bool watched = false;  // false: removed with its readings kept
  std::string settings_error;  // why this build cannot watch it (a kind it lacks); empty when it can
  WellStatus status;
  std::vector<Json> sources;  // each source's settings as stored, without secrets
  // While another program watches the library: whether it watches this well
  // (it watches the wells of its own configuration).
  std::optional<bool> elsewhere;
};

class LiveWatch {
 public:
  explicit LiveWatch(std::string db_path);
  ~LiveWatch();
  LiveWatch(const LiveWatch&) = delete;
  LiveWatch& operator=(const LiveWatch&) = delete;

  // Watches the stored wells from now until stop(); nothing is opened when
  // the library has no live tables. Throws SQLite's exception when the
  // library cannot be opened now; the watching then starts with the first
  // listing (wells) that can open it.
  void start();
  // Returns once every polling thread has ended.
  void stop();

  // Every stored well, by id. Empty for a library without live tables.
  std::vector<LiveWellView> wells(Instant now);
  // NotFoundError "No watched well is called 'ID'." for an unknown id.
  LiveWellView well(const std::string& id, Instant now);

  // Adds a well from its object, as a watch configuration's well is written
  // ({"id", "asset", "baseline", "sources"}). Throws InputError with the
  // user's message, before anything is changed, for settings the watch
  // configuration or the source's kind refuses, for a folder that is not an
  // existing folder given by its full path, and for an id already watched.
  LiveWellView add(const Json& well);

  // NotFoundError for an unknown id; InputError when the library cannot take
  // the change now.
  void set_paused(const std::string& id, bool paused);
  void remove(const std::string& id, bool delete_readings);

  // The well's stored history and its record; NotFoundError for an unknown id.
  std::pair<WatchedWell, TelemetryHistory> history(const std::string& id);

  // Who watches the library while another program does; nullopt while this
  // one does, or nobody.
  std::optional<WatchLeaseHolder> watched_elsewhere();

 private:
  LiveStore* store_if_made();
  LiveStore& store();
  WatchedWell known(const std::string& id);
  void remake();   // with lock_ held
  void run();      // with lock_ held: starts the thread over the watcher
  void halt();     // with lock_ held: ends the thread
  bool hold_lease(const WatchConfig& config);  // with lock_ held
  std::optional<WatchLeaseHolder> other_watcher();  // with lock_ held
  bool registered_since(const std::vector<WatchedWell>& stored);  // with lock_ held
  // What a view shows of a well's stored settings. With lock_ held.
  struct SettingsView {
    bool watched = false;
    std::string error;  // why this build cannot watch it; empty when it can
    std::vector<Json> sources;  // without secrets
  };
  const SettingsView& settings_view(const WatchedWell& stored);
  // The watcher's status of each of its wells, with the assessor's figures.
  std::vector<WellStatus> statuses(Instant now);  // with lock_ held
  // `statuses` as statuses() gave them; the well's own is moved out of it.
  LiveWellView view_of(const WatchedWell& stored, Instant now, std::vector<WellStatus>& statuses,
                       const std::optional<WatchLeaseHolder>& elsewhere);

  const std::string db_path_;
  std::mutex lock_;
  std::unique_ptr<LiveStore> store_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Assessor> assessor_;
  // settings_view's answers by id and settings text, kept until the wells
  // change: reading the settings, as a watch configuration too, took a sixth
  // of a listing.
  std::map<std::pair<std::string, std::string>, SettingsView> settings_views_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::thread ticker_;
  bool started_ = false;
  // The library's watch lease while this program watches it; `elsewhere_`
  // while another holds it, tried again by `lease_retry_` every few seconds.
  std::unique_ptr<WatchLease> lease_;
  std::vector<std::string> watching_;  // the ids the last remake meant to watch
  bool elsewhere_ = false;
  std::atomic<bool> lease_stop_{false};
  std::thread lease_retry_;
};

// Whether the well's stored settings name sources: false for a well removed
// with its readings kept, or registered by its readings alone.
bool is_watched(const WatchedWell& well);

// The stored settings object of a well as a watch configuration's well.
// Throws InputError with the configuration's message for settings this build
// cannot use.
WatchedWellConfig watched_config(const WatchedWell& well);

}  // namespace rvlt
