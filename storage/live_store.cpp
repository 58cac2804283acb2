#include "storage/live_store.h"
#include "storage/live_store_for_tests.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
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
    // `at` in microseconds since 1970 UTC; `vals` packed entries (see Entry).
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
  // Written straight into the buffer SQLite keeps as the result.
  char* out = static_cast<char*>(sqlite3_malloc64((na + nb) * ENTRY_BYTES + 1));
  if (out == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  char* p = out;
  std::size_t i = 0, j = 0;
  while (i < na || j < nb) {
    const char* from;
    if (j == nb || (i < na && entry_at(a + i * ENTRY_BYTES).channel < entry_at(b + j * ENTRY_BYTES).channel)) {
      from = a + i++ * ENTRY_BYTES;
    } else {
      from = b + j * ENTRY_BYTES;
      if (i < na && entry_at(a + i * ENTRY_BYTES).channel == entry_at(from).channel) ++i;
      ++j;
    }
    std::memcpy(p, from, ENTRY_BYTES);
    p += ENTRY_BYTES;
  }
  sqlite3_result_blob64(context, out, static_cast<sqlite3_uint64>(p - out), sqlite3_free);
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

// Rows bound to one upsert statement: a batch's rows go in statements of
// this many (the rest one by one), so that the table's cursor stays where the
// previous row went and an appended row needs no search from the root.
constexpr int ROWS_PER_STATEMENT = 64;

std::string upsert_sql(int rows) {
  std::string sql = "INSERT INTO live_rows (well_id, at, vals) VALUES ";
  for (int k = 0; k < rows; ++k) sql += k == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
  return sql + " ON CONFLICT (well_id, at) DO UPDATE SET vals = live_merge(vals, excluded.vals)";
}

// A batch of this many rows or more (an export's, not a message's) has the
// log copied into the library after its commit on a thread and connection
// of their own: SQLite would copy inside the commit that crossed its mark,
// and for a long export that is a quarter of the time storing takes. A batch
// is durable once its commit has synced the log; the copying only lets the
// log be written again from its start, and readers skip a log copied whole.
// Small batches keep SQLite's way, copied in the commit once the log is
// CHECKPOINT_PAGES long: the log then starts afresh at the next commit and
// stays short, and a commit that overwrites the log syncs faster than one
// that makes it longer.
constexpr std::size_t BACKGROUND_COPY_ROWS = 1000;
constexpr int CHECKPOINT_PAGES = 1000;
// The log starts afresh only when a write begins with all of it copied,
// which batches that follow each other closely never find. Once it is this
// long (32 MB at the usual page size) the next write waits for the copying
// instead, so that the log stays as long as this, not as long as an export.
constexpr int LOG_PAGES_LIMIT = 8 * CHECKPOINT_PAGES;

class Checkpointer {
 public:
  Checkpointer(const std::string& path, SQLite::Database& writer)
      : db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX), writer_(writer.getHandle()) {
    // A connection opens the log only once it reads; until then its
    // checkpoints do nothing.
    db_.exec("SELECT count(*) FROM sqlite_master");
    thread_ = std::thread([this] { run(); });
    sqlite3_wal_hook(writer_, &Checkpointer::committed, this);
  }
  ~Checkpointer() {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called by the writer before it begins a write.
  void bound_log() {
    std::unique_lock lock(mutex_);
    if (log_pages_ < LOG_PAGES_LIMIT) return;
    const std::uint64_t wanted = ++requested_;
    wake_.notify_one();
    copied_.wait(lock, [&] { return completed_ >= wanted || stop_; });
    log_pages_ = 0;
  }

  // Set by the writer for the commit of a batch of BACKGROUND_COPY_ROWS.
  bool copy_in_background = false;

 private:
  // SQLite's hook after each commit of the writer's, with the log's length.
  static int committed(void* self, sqlite3* db, const char* name, int pages) {
    auto& c = *static_cast<Checkpointer*>(self);
    if (!c.copy_in_background) {
      // As SQLite's own hook does; busy while the thread copies, and then
      // left to it.
      if (pages >= CHECKPOINT_PAGES) sqlite3_wal_checkpoint(db, name);
      return SQLITE_OK;
    }
    {
      std::lock_guard lock(c.mutex_);
      c.log_pages_ = pages;
      ++c.requested_;
    }
    c.wake_.notify_one();
    return SQLITE_OK;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return requested_ > completed_ || stop_; });
      if (stop_) return;
      const std::uint64_t serving = requested_;
      lock.unlock();
      // Passive: it neither waits for nor holds up readers and the writer;
      // what it cannot copy now (busy, a full disk) is copied next time.
      sqlite3_wal_checkpoint_v2(db_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      completed_ = serving;
      copied_.notify_all();
    }
  }

  SQLite::Database db_;
  sqlite3* const writer_;
  std::mutex mutex_;
  std::condition_variable wake_, copied_;
  std::uint64_t requested_ = 0, completed_ = 0;
  int log_pages_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct LiveStore::Impl {
  SQLite::Database db;
  SQLite::Statement upsert_row;
  SQLite::Statement upsert_rows;
  SQLite::Statement find_well;
  SQLite::Statement add_well;
  SQLite::Statement find_channel;
  SQLite::Statement add_channel;
  std::unordered_map<std::string, std::int64_t> wells;
  std::unordered_map<std::string, std::uint32_t> channels;
  // A batch packed before it is written, kept between batches for their
  // memory: the rows' packed values one after another in `packed`.
  struct PackedRow {
    std::int64_t well_id;
    std::int64_t at;
    std::size_t offset;
    std::size_t bytes;
  };
  std::vector<PackedRow> rows;
  std::string packed;
  std::vector<Entry> entries;
  // The page's questions, asked of every well at each listing, prepared
  // once: preparing one cost more than answering it. After `db`, so that
  // they are finalized before it closes.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> asked;
  std::mutex mutex;
  // Declared after the connection, so that it stops before the connection
  // closes.
  std::unique_ptr<Checkpointer> checkpointer;

  Impl(const std::string& path, LiveStoreOptions options)
      : db(open(path, options)),
        upsert_row(db, upsert_sql(1)),
        upsert_rows(db, upsert_sql(ROWS_PER_STATEMENT)),
        find_well(db, "SELECT id FROM live_wells WHERE well = ?"),
        add_well(db, "INSERT INTO live_wells (well, asset_name) VALUES (?, ?)"),
        find_channel(db, "SELECT id FROM live_channels WHERE name = ?"),
        add_channel(db, "INSERT INTO live_channels (name) VALUES (?)") {
    try {
      if (db.execAndGet("PRAGMA journal_mode").getString() == "wal")
        checkpointer = std::make_unique<Checkpointer>(path, db);
    } catch (const SQLite::Exception&) {
      // No second connection now: SQLite's own checkpoints in the commit
      // remain.
    }
  }

  static SQLite::Database open(const std::string& path, LiveStoreOptions options) {
    // The store's own lock keeps its connection to one thread at a time, so
    // SQLite's lock around every call is not needed.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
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
    if (s.checkpointer) s.checkpointer->bound_log();
    SQLite::Transaction transaction(s.db, SQLite::TransactionBehavior::IMMEDIATE);
    s.rows.clear();
    s.packed.clear();
    std::vector<Entry>& entries = s.entries;
    entries.clear();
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
      const std::size_t offset = s.packed.size();
      s.packed.resize(offset + entries.size() * ENTRY_BYTES);
      char* p = s.packed.data() + offset;
      for (const Entry& e : entries) {
        std::memcpy(p, &e.channel, sizeof e.channel);
        std::memcpy(p + sizeof e.channel, &e.value, sizeof e.value);
        p += ENTRY_BYTES;
      }
      s.rows.push_back({well_id, micros(*at), offset, entries.size() * ENTRY_BYTES});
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
    if (s.checkpointer) s.checkpointer->copy_in_background = s.rows.size() >= BACKGROUND_COPY_ROWS;
    // Bound without a copy: `packed` stays as it is until the commit.
    const auto bind = [&s](SQLite::Statement& statement, int first, const Impl::PackedRow& row) {
      statement.bind(first, row.well_id);
      statement.bind(first + 1, row.at);
      statement.bindNoCopy(first + 2, s.packed.data() + row.offset, static_cast<int>(row.bytes));
    };
    std::size_t next = 0;
    for (; next + ROWS_PER_STATEMENT <= s.rows.size(); next += ROWS_PER_STATEMENT) {
      for (int k = 0; k < ROWS_PER_STATEMENT; ++k) bind(s.upsert_rows, 3 * k + 1, s.rows[next + k]);
      s.upsert_rows.exec();
      s.upsert_rows.reset();
    }
    for (; next < s.rows.size(); ++next) {
      bind(s.upsert_row, 1, s.rows[next]);
      s.upsert_row.exec();
      s.upsert_row.reset();
    }
    transaction.commit();
    if (s.checkpointer) s.checkpointer->copy_in_background = false;
    return true;
  } catch (const SQLite::Exception& e) {
    if (s.checkpointer) s.checkpointer->copy_in_background = false;
    s.upsert_row.tryReset();
    s.upsert_rows.tryReset();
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
