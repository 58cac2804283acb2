#include "storage/live_store.h"
#include "storage/live_store_for_tests.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/model/channels.h"

namespace rvlt {

namespace {

const char* const CREATE_TABLES =
    "CREATE TABLE IF NOT EXISTS live_wells ("
    "id INTEGER PRIMARY KEY, well TEXT NOT NULL UNIQUE, asset_name TEXT NOT NULL, "
    "paused INTEGER NOT NULL DEFAULT 0, settings_json TEXT NOT NULL DEFAULT '{}', "
    "baseline_start INTEGER, baseline_end INTEGER);"
    "CREATE TABLE IF NOT EXISTS live_channels (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    // `at` in microseconds since 1970 UTC; `vals` packed entries (see pack).
    "CREATE TABLE IF NOT EXISTS live_rows ("
    "well_id INTEGER NOT NULL, at INTEGER NOT NULL, vals BLOB NOT NULL, PRIMARY KEY (well_id, at)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS live_errors ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, well_id INTEGER NOT NULL, at INTEGER NOT NULL, text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS live_errors_by_well ON live_errors (well_id, id)";

// A packed row: entries of a 4-byte channel id and an 8-byte double, in
// ascending id, each id once. Native byte order: the file is read by the
// same program on little-endian machines only (x86-64 Linux and Windows).
struct Entry {
  std::uint32_t channel;
  double value;
};
constexpr std::size_t ENTRY_BYTES = sizeof(std::uint32_t) + sizeof(double);

void pack(const std::vector<Entry>& entries, std::string& out) {
  out.resize(entries.size() * ENTRY_BYTES);
  char* p = out.data();
  for (const Entry& e : entries) {
    std::memcpy(p, &e.channel, sizeof e.channel);
    std::memcpy(p + sizeof e.channel, &e.value, sizeof e.value);
    p += ENTRY_BYTES;
  }
}

Entry entry_at(const char* p) {
  Entry e;
  std::memcpy(&e.channel, p, sizeof e.channel);
  std::memcpy(&e.value, p + sizeof e.channel, sizeof e.value);
  return e;
}

// live_merge(old, new): the union of two packed rows, the new value winning
// where both hold a channel. Called by the upsert when an instant is stored
// again.
void live_merge(sqlite3_context* context, int, sqlite3_value** args) {
  const char* a = static_cast<const char*>(sqlite3_value_blob(args[0]));
  const std::size_t na = static_cast<std::size_t>(sqlite3_value_bytes(args[0])) / ENTRY_BYTES;
  const char* b = static_cast<const char*>(sqlite3_value_blob(args[1]));
  const std::size_t nb = static_cast<std::size_t>(sqlite3_value_bytes(args[1])) / ENTRY_BYTES;
  std::vector<Entry> merged;
  merged.reserve(na + nb);
  std::size_t i = 0, j = 0;
  while (i < na || j < nb) {
    if (j == nb || (i < na && entry_at(a + i * ENTRY_BYTES).channel < entry_at(b + j * ENTRY_BYTES).channel)) {
      merged.push_back(entry_at(a + i++ * ENTRY_BYTES));
    } else {
      const Entry e = entry_at(b + j++ * ENTRY_BYTES);
      if (i < na && entry_at(a + i * ENTRY_BYTES).channel == e.channel) ++i;
      merged.push_back(e);
    }
  }
  std::string out;
  pack(merged, out);
  sqlite3_result_blob(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

std::int64_t micros(Instant t) { return t.time_since_epoch().count(); }
Instant instant(std::int64_t us) { return Instant(std::chrono::microseconds(us)); }

// The sentence for the well's error list when SQLite cannot write now.
std::string refusal(const SQLite::Exception& e) {
  switch (e.getErrorCode()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "The asset library is locked by another program; the readings wait until it is free.";
    case SQLITE_FULL:
      return "The asset library is full (its disk or its size limit); the readings wait until it has room.";
    case SQLITE_IOERR:
      return std::string("The asset library could not be written (") + e.what() + "); the readings wait.";
    case SQLITE_READONLY:
      return "The asset library is read-only; the readings wait until it can be written.";
    default:
      return std::string("The asset library refused the readings (") + e.what() + "); they wait.";
  }
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::optional<Instant> optional_instant(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return instant(column.getInt64());
}

}  // namespace

struct LiveStore::Impl {
  SQLite::Database db;
  SQLite::Statement upsert_row;
  SQLite::Statement find_well;
  SQLite::Statement add_well;
  SQLite::Statement find_channel;
  SQLite::Statement add_channel;
  std::unordered_map<std::string, std::int64_t> wells;
  std::unordered_map<std::string, std::uint32_t> channels;
  // The page's questions, asked of every well at each listing, prepared
  // once: preparing one cost more than answering it. After `db`, so that
  // they are finalized before it closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> asked;
  std::mutex mutex;

  Impl(const std::string& path, LiveStoreOptions options)
      : db(open(path, options)),
        upsert_row(db,
                   "INSERT INTO live_rows (well_id, at, vals) VALUES (?, ?, ?) "
                   "ON CONFLICT (well_id, at) DO UPDATE SET vals = live_merge(vals, excluded.vals)"),
        find_well(db, "SELECT id FROM live_wells WHERE well = ?"),
        add_well(db, "INSERT INTO live_wells (well, asset_name) VALUES (?, ?)"),
        find_channel(db, "SELECT id FROM live_channels WHERE name = ?"),
        add_channel(db, "INSERT INTO live_channels (name) VALUES (?)") {}

  static SQLite::Database open(const std::string& path, LiveStoreOptions options) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                        static_cast<int>(options.busy_timeout.count()));
    // Write-ahead logging lets readers (the page) go on while a batch is
    // written; FULL syncs the log at every commit, so that a batch the
    // source acknowledges survives a power cut too.
    try {
      db.exec("PRAGMA journal_mode = WAL");
    } catch (const SQLite::Exception&) {
      // Another connection holds the file just now; the rollback journal
      // works too, and the next start switches.
    }
    db.exec("PRAGMA synchronous = FULL");
    db.exec(CREATE_TABLES);
    db.createFunction("live_merge", 2, true, nullptr, live_merge);
    return db;
  }

  // The id of the well, registered under its own name as asset when new.
  std::int64_t well_id(const std::string& well) {
    if (auto it = wells.find(well); it != wells.end()) return it->second;
    find_well.reset();
    find_well.bind(1, well);
    std::int64_t id;
    if (find_well.executeStep()) {
      id = find_well.getColumn(0).getInt64();
    } else {
      add_well.reset();
      add_well.bind(1, well);
      add_well.bind(2, well);
      add_well.exec();
      id = db.getLastInsertRowid();
    }
    find_well.reset();
    wells.emplace(well, id);
    return id;
  }

  std::optional<std::int64_t> known_well(const std::string& well) {
    if (auto it = wells.find(well); it != wells.end()) return it->second;
    find_well.reset();
    find_well.bind(1, well);
    std::optional<std::int64_t> id;
    if (find_well.executeStep()) id = find_well.getColumn(0).getInt64();
    find_well.reset();
    return id;
  }

  std::uint32_t channel_id(const std::string& name) {
    if (auto it = channels.find(name); it != channels.end()) return it->second;
    find_channel.reset();
    find_channel.bind(1, name);
    std::uint32_t id;
    if (find_channel.executeStep()) {
      id = static_cast<std::uint32_t>(find_channel.getColumn(0).getInt64());
    } else {
      add_channel.reset();
      add_channel.bind(1, name);
      add_channel.exec();
      id = static_cast<std::uint32_t>(db.getLastInsertRowid());
    }
    find_channel.reset();
    channels.emplace(name, id);
    return id;
  }

  // The statement of `sql`, reset with its values cleared on the way in and
  // reset on the way out, so that none keeps a read open between two uses.
  class Asked {
   public:
    explicit Asked(SQLite::Statement& statement) : statement_(statement) {
      statement_.tryReset();  // a failed step's error was thrown at the step
      statement_.clearBindings();
    }
    ~Asked() { statement_.tryReset(); }
    Asked(const Asked&) = delete;
    Asked& operator=(const Asked&) = delete;
    SQLite::Statement* operator->() { return &statement_; }
    SQLite::Statement& operator*() { return statement_; }

   private:
    SQLite::Statement& statement_;
  };

  Asked ask(const std::string& sql) {
    std::unique_ptr<SQLite::Statement>& statement = asked[sql];
    if (!statement) statement = std::make_unique<SQLite::Statement>(db, sql);
    return Asked(*statement);
  }

  // After a rolled-back write the ids made in it are gone again.
  void forget_ids() {
    wells.clear();
    channels.clear();
  }
};

LiveStore::LiveStore(const std::string& db_path, LiveStoreOptions options)
    : path(db_path), impl_(std::make_unique<Impl>(db_path, options)) {}

LiveStore::~LiveStore() = default;

void testing::limit_live_store_pages(LiveStore& store, std::int64_t max_pages) {
  std::lock_guard lock(store.impl_->mutex);
  store.impl_->db.exec("PRAGMA max_page_count = " + std::to_string(max_pages));
}

bool LiveStore::store(std::span<const LiveReading> readings, std::string* error) {
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  try {
    SQLite::Transaction transaction(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<Entry> entries;
    std::string packed;
    const std::string* well = nullptr;
    std::int64_t well_id = 0;
    std::optional<Instant> at;
    // The channels of the previous instant in their order: the next instant
    // of an export or a message names them alike, so a comparison with the
    // one at the same place finds the id.
    std::vector<std::pair<const std::string*, std::uint32_t>> row_channels, previous_channels;
    auto flush = [&] {
      if (entries.empty()) return;
      // The last value of a channel at the instant wins, as a later message would.
      const auto by_channel = [](const Entry& a, const Entry& b) { return a.channel < b.channel; };
      if (!std::is_sorted(entries.begin(), entries.end(), by_channel))
        std::stable_sort(entries.begin(), entries.end(), by_channel);
      std::size_t kept = 0;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (kept > 0 && entries[kept - 1].channel == entries[k].channel)
          entries[kept - 1] = entries[k];
        else
          entries[kept++] = entries[k];
      }
      entries.resize(kept);
      pack(entries, packed);
      s.upsert_row.bind(1, well_id);
      s.upsert_row.bind(2, micros(*at));
      s.upsert_row.bindNoCopy(3, packed.data(), static_cast<int>(packed.size()));
      s.upsert_row.exec();
      s.upsert_row.reset();
      entries.clear();
    };
    for (const LiveReading& r : readings) {
      if (!std::isfinite(r.value)) continue;
      if (well == nullptr || *at != r.time || *well != r.well) {
        flush();
        if (well == nullptr || *well != r.well) well_id = s.well_id(r.well);
        well = &r.well;
        at = r.time;
        std::swap(row_channels, previous_channels);
        row_channels.clear();
      }
      const std::size_t place = row_channels.size();
      std::uint32_t channel;
      if (place < previous_channels.size() && *previous_channels[place].first == r.channel)
        channel = previous_channels[place].second;
      else
        channel = s.channel_id(r.channel);
      row_channels.emplace_back(&r.channel, channel);
      entries.push_back({channel, r.value});
    }
    flush();
    transaction.commit();
    return true;
  } catch (const SQLite::Exception& e) {
    s.upsert_row.tryReset();
    s.forget_ids();
    set_error(error, refusal(e));
    return false;
  }
}

bool LiveStore::save_well(const WatchedWell& well, std::string* error) {
  std::lock_guard lock(impl_->mutex);
  try {
    SQLite::Statement upsert(impl_->db,
                             "INSERT INTO live_wells (well, asset_name, paused, settings_json, baseline_start, "
                             "baseline_end) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (well) DO UPDATE SET "
                             "asset_name = excluded.asset_name, paused = excluded.paused, "
                             "settings_json = excluded.settings_json, baseline_start = excluded.baseline_start, "
                             "baseline_end = excluded.baseline_end");
    upsert.bind(1, well.id);
    upsert.bind(2, well.asset_name.empty() ? well.id : well.asset_name);
    upsert.bind(3, well.paused ? 1 : 0);
    upsert.bind(4, well.settings_json);
    if (well.baseline_start) upsert.bind(5, micros(*well.baseline_start)); else upsert.bind(5);
    if (well.baseline_end) upsert.bind(6, micros(*well.baseline_end)); else upsert.bind(6);
    upsert.exec();
    return true;
  } catch (const SQLite::Exception& e) {
    set_error(error, refusal(e));
    return false;
  }
}

bool LiveStore::set_paused(const std::string& well, bool paused, std::string* error) {
  std::lock_guard lock(impl_->mutex);
  try {
    const std::int64_t id = impl_->well_id(well);
    SQLite::Statement update(impl_->db, "UPDATE live_wells SET paused = ? WHERE id = ?");
    update.bind(1, paused ? 1 : 0);
    update.bind(2, id);
    update.exec();
    return true;
  } catch (const SQLite::Exception& e) {
    impl_->forget_ids();
    set_error(error, refusal(e));
    return false;
  }
}

namespace {

WatchedWell read_well(SQLite::Statement& query) {
  WatchedWell w;
  w.id = query.getColumn(0).getString();
  w.asset_name = query.getColumn(1).getString();
  w.paused = query.getColumn(2).getInt() != 0;
  w.settings_json = query.getColumn(3).getString();
  w.baseline_start = optional_instant(query.getColumn(4));
  w.baseline_end = optional_instant(query.getColumn(5));
  return w;
}

const char* const WELL_COLUMNS = "SELECT well, asset_name, paused, settings_json, baseline_start, baseline_end FROM live_wells";

}  // namespace

std::optional<WatchedWell> LiveStore::load_well(const std::string& well) {
  std::lock_guard lock(impl_->mutex);
  Impl::Asked query = impl_->ask(std::string(WELL_COLUMNS) + " WHERE well = ?");
  query->bind(1, well);
  if (!query->executeStep()) return std::nullopt;
  return read_well(*query);
}

std::vector<WatchedWell> LiveStore::list_wells() {
  std::lock_guard lock(impl_->mutex);
  Impl::Asked query = impl_->ask(std::string(WELL_COLUMNS) + " ORDER BY well");
  std::vector<WatchedWell> wells;
  while (query->executeStep()) wells.push_back(read_well(*query));
  return wells;
}

bool LiveStore::delete_well(const std::string& well, std::string* error) {
  std::lock_guard lock(impl_->mutex);
  try {
    const std::optional<std::int64_t> id = impl_->known_well(well);
    if (!id) return true;
    SQLite::Transaction transaction(impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const char* table : {"live_rows", "live_errors"}) {
      SQLite::Statement remove(impl_->db, std::string("DELETE FROM ") + table + " WHERE well_id = ?");
      remove.bind(1, *id);
      remove.exec();
    }
    SQLite::Statement remove(impl_->db, "DELETE FROM live_wells WHERE id = ?");
    remove.bind(1, *id);
    remove.exec();
    transaction.commit();
    impl_->wells.erase(well);
    return true;
  } catch (const SQLite::Exception& e) {
    impl_->forget_ids();
    set_error(error, refusal(e));
    return false;
  }
}

bool LiveStore::add_error(const std::string& well, Instant time, const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  try {
    SQLite::Transaction transaction(impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
    const std::int64_t id = impl_->well_id(well);
    SQLite::Statement insert(impl_->db, "INSERT INTO live_errors (well_id, at, text) VALUES (?, ?, ?)");
    insert.bind(1, id);
    insert.bind(2, micros(time));
    insert.bind(3, text);
    insert.exec();
    SQLite::Statement trim(impl_->db,
                           "DELETE FROM live_errors WHERE well_id = ?1 AND id <= (SELECT id FROM live_errors "
                           "WHERE well_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    trim.bind(1, id);
    trim.bind(2, static_cast<std::int64_t>(LIVE_ERRORS_KEPT));
    trim.exec();
    transaction.commit();
    return true;
  } catch (const SQLite::Exception&) {
    impl_->forget_ids();
    return false;
  }
}

std::vector<LiveError> LiveStore::errors(const std::string& well, std::size_t limit) {
  std::lock_guard lock(impl_->mutex);
  std::vector<LiveError> out;
  const std::optional<std::int64_t> id = impl_->known_well(well);
  if (!id) return out;
  Impl::Asked query = impl_->ask("SELECT at, text FROM live_errors WHERE well_id = ? ORDER BY id DESC LIMIT ?");
  query->bind(1, *id);
  query->bind(2, static_cast<std::int64_t>(limit));
  while (query->executeStep())
    out.push_back({instant(query->getColumn(0).getInt64()), query->getColumn(1).getString()});
  return out;
}

TelemetryHistory LiveStore::history(const std::string& well, std::optional<Instant> up_to) {
  return history_after(well, std::nullopt, up_to);
}

TelemetryHistory LiveStore::history_after(const std::string& well, std::optional<Instant> after,
                                          std::optional<Instant> up_to) {
  std::lock_guard lock(impl_->mutex);
  TelemetryHistory history;
  history.source = well;
  const std::optional<std::int64_t> id = impl_->known_well(well);
  if (!id) return history;
  SQLite::Statement query(impl_->db,
                          "SELECT at, vals FROM live_rows WHERE well_id = ? AND at > ? AND at <= ? ORDER BY at");
  query.bind(1, *id);
  query.bind(2, after ? micros(*after) : std::numeric_limits<std::int64_t>::min());
  query.bind(3, up_to ? micros(*up_to) : std::numeric_limits<std::int64_t>::max());
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<Series> columns;  // by channel id
  std::size_t row = 0;
  while (query.executeStep()) {
    history.timestamps.push_back(instant(query.getColumn(0).getInt64()));
    const SQLite::Column vals = query.getColumn(1);
    const char* p = static_cast<const char*>(vals.getBlob());
    const std::size_t n = static_cast<std::size_t>(vals.getBytes()) / ENTRY_BYTES;
    for (std::size_t k = 0; k < n; ++k) {
      const Entry e = entry_at(p + k * ENTRY_BYTES);
      if (e.channel >= columns.size()) columns.resize(e.channel + 1);
      Series& column = columns[e.channel];
      if (column.size() < row) column.resize(row, NaN);
      column.push_back(e.value);
    }
    ++row;
  }
  // Canonical channels in the table's order, then the others by name.
  std::vector<std::pair<std::size_t, std::string>> order;
  SQLite::Statement names(impl_->db, "SELECT id, name FROM live_channels");
  constexpr std::size_t OTHERS = std::size(CHANNELS);
  std::vector<std::pair<std::pair<std::size_t, std::string>, std::uint32_t>> named;
  while (names.executeStep()) {
    const auto channel = static_cast<std::uint32_t>(names.getColumn(0).getInt64());
    if (channel >= columns.size() || columns[channel].empty()) continue;
    std::string name = names.getColumn(1).getString();
    const Channel* c = find_channel(name);
    named.push_back({{c ? static_cast<std::size_t>(c - CHANNELS) : OTHERS, std::move(name)}, channel});
  }
  std::sort(named.begin(), named.end());
  for (auto& [key, channel] : named) {
    Series& column = columns[channel];
    column.resize(row, NaN);
    history.data.items.emplace_back(std::move(key.second), std::move(column));
  }
  return history;
}

LiveFigures LiveStore::figures(const std::string& well, Instant now) {
  std::lock_guard lock(impl_->mutex);
  LiveFigures figures;
  const std::optional<std::int64_t> id = impl_->known_well(well);
  if (!id) return figures;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  Impl::Asked query = impl_->ask(
      "SELECT (SELECT max(at) FROM live_rows WHERE well_id = ?1), "
      "(SELECT count(*) FROM live_rows WHERE well_id = ?1 AND at >= ?2), "
      "(SELECT count(*) FROM live_rows WHERE well_id = ?1)");
  query->bind(1, *id);
  query->bind(2, micros(Instant(day)));
  if (query->executeStep()) {
    figures.last_reading = optional_instant(query->getColumn(0));
    figures.rows_today = query->getColumn(1).getInt64();
    figures.rows = query->getColumn(2).getInt64();
  }
  return figures;
}

}  // namespace rvlt
