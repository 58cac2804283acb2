// storage/live_store.h
//
// The histories of watched wells, kept as they grow in the asset library's
// own SQLite file, in tables of their own beside the library's (created when
// missing; the library's tables are never touched):
//
//   live_wells     the watched wells: id, asset name, paused, settings JSON,
//                  a pinned baseline period
//   live_channels  channel names by a small id
//   live_rows      one row per (well, instant), its values packed by channel
//                  id: one value per (well, instant, channel)
//   live_errors    each well's error list, newest kept
//
// Storing is an upsert: a reading sent twice is stored once, a later value
// for an instant replaces the earlier one, and late or out-of-order readings
// take their place in time. A row holds every channel of its instant, so an
// export of a million rows is a million inserts rather than one per value.
// The file is switched to write-ahead logging, which the library's own
// connections share without change.
//
// A LiveStore holds one connection with its statements prepared; its
// functions lock it, so any thread may call. A second connection, on a
// thread of the store's own, copies the log of long batches into the file
// while the next is written. A write that SQLite cannot make
// now (busy, locked, disk full, I/O error) answers false with a sentence for
// the well's error list and stores nothing; it never throws for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/live_reading.h"
#include "core/model/records.h"

namespace rvlt {

struct WatchedWell {
  std::string id;
  std::string asset_name;  // empty: the id
  bool paused = false;
  std::string settings_json = "{}";
  std::optional<Instant> baseline_start;
  std::optional<Instant> baseline_end;

  bool operator==(const WatchedWell&) const = default;
};

struct LiveError {
  Instant time{};
  std::string text;
};

// What a status line shows without reading the history.
struct LiveFigures {
  std::optional<Instant> last_reading;
  std::int64_t rows_today = 0;  // instants since the start of the UTC day of `now`
  std::int64_t rows = 0;        // instants in all
};

// The newest errors kept per well.
inline constexpr std::size_t LIVE_ERRORS_KEPT = 200;

struct LiveStoreOptions {
  // How long a write waits for another connection's lock before it answers
  // false.
  std::chrono::milliseconds busy_timeout{2000};
};

class LiveStore;
namespace testing {
void limit_live_store_pages(LiveStore& store, std::int64_t max_pages);
}

class LiveStore {
 public:
  // Opens (creating when missing) the file and the live tables. Throws
  // SQLite's exception when the file cannot be opened at all.
  explicit LiveStore(const std::string& db_path, LiveStoreOptions options = {});
  ~LiveStore();
  LiveStore(const LiveStore&) = delete;
  LiveStore& operator=(const LiveStore&) = delete;

  // Stores the readings in one transaction. A well not yet registered is
  // registered under its id. False (with `error` set when given) when
  // nothing could be stored now.
  bool store(std::span<const LiveReading> readings, std::string* error = nullptr);

  // Registers or updates a watched well. False with `error` as store.
  bool save_well(const WatchedWell& well, std::string* error = nullptr);
  bool set_paused(const std::string& well, bool paused, std::string* error = nullptr);
  std::optional<WatchedWell> load_well(const std::string& well);
  std::vector<WatchedWell> list_wells();
  // Deletes the well with its rows and its error list, in one transaction.
  // False with `error` as store.
  bool delete_well(const std::string& well, std::string* error = nullptr);

  // Adds a sentence to the well's list (registering the well), dropping the
  // oldest beyond LIVE_ERRORS_KEPT. False when it could not be written.
  bool add_error(const std::string& well, Instant time, const std::string& text);
  // Newest first, at most `limit`.
  std::vector<LiveError> errors(const std::string& well, std::size_t limit = LIVE_ERRORS_KEPT);

  // The well's rows in time order up to and including `up_to` when given:
  // channels of the channel table in the table's order, then the others by
  // name; NaN where an instant has no value of a channel. `source` is the
  // well's id. An unknown well has an empty history.
  TelemetryHistory history(const std::string& well, std::optional<Instant> up_to = std::nullopt);
  // The same for the rows after `after` (all when none) up to `up_to`: the
  // rows a batch added, read in time proportional to them.
  TelemetryHistory history_after(const std::string& well, std::optional<Instant> after,
                                 std::optional<Instant> up_to = std::nullopt);

  LiveFigures figures(const std::string& well, Instant now);

  const std::string path;

 private:
  friend void testing::limit_live_store_pages(LiveStore&, std::int64_t);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rvlt
