#include "storage/alarm_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>

#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// The episode's own columns, then what people did to it. The start is the
// history's own timestamp text, so the same rows always name an episode alike.
const char* const CREATE_ALARMS =
    "CREATE TABLE IF NOT EXISTS alarm_episodes ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "asset_name TEXT NOT NULL, source TEXT NOT NULL, started TEXT NOT NULL, ended TEXT, "
    "peak_at TEXT NOT NULL, peak REAL NOT NULL, severity TEXT NOT NULL, "
    "leading_channel TEXT NOT NULL, leading_mode TEXT NOT NULL, mode_probability REAL NOT NULL, "
    "row_count INTEGER NOT NULL, assessment_id INTEGER, first_recorded_at TEXT NOT NULL, "
    "acknowledged_at TEXT, acknowledged_by TEXT, acknowledgement_note TEXT, "
    "shelved_at TEXT, shelved_until TEXT, shelved_by TEXT, shelve_note TEXT, "
    "UNIQUE (asset_name, source, started))";

const char* const COLUMNS =
    "id, asset_name, source, started, ended, peak_at, peak, severity, leading_channel, leading_mode, "
    "mode_probability, row_count, assessment_id, first_recorded_at, acknowledged_at, acknowledged_by, "
    "acknowledgement_note, shelved_at, shelved_until, shelved_by, shelve_note";

SQLite::Database connect(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
  db.exec(CREATE_ALARMS);
  return db;
}

std::optional<std::string> optional_text(SQLite::Statement& query, const char* column) {
  const SQLite::Column value = query.getColumn(column);
  if (value.isNull()) return std::nullopt;
  return value.getString();
}

// The state as of `now`: a shelving whose expiry has passed no longer counts.
std::string state_of(const StoredAlarm& alarm, const std::string& now) {
  if (alarm.shelved_until && *alarm.shelved_until > now) return std::string(ALARM_SHELVED);
  const bool open = !alarm.episode.end.has_value();
  const bool seen = alarm.acknowledged_at.has_value();
  if (open) return std::string(seen ? ALARM_ACTIVE_ACKNOWLEDGED : ALARM_ACTIVE_UNACKNOWLEDGED);
  return std::string(seen ? ALARM_CLEARED : ALARM_RETURNED_UNACKNOWLEDGED);
}

StoredAlarm read_alarm(SQLite::Statement& query, const std::string& now) {
  StoredAlarm alarm;
  alarm.id = query.getColumn("id").getInt64();
  alarm.asset_name = query.getColumn("asset_name").getString();
  AlarmEpisodeRecord& e = alarm.episode;
  e.source = query.getColumn("source").getString();
  e.start = query.getColumn("started").getString();
  e.end = optional_text(query, "ended");
  e.peak_at = query.getColumn("peak_at").getString();
  e.peak = query.getColumn("peak").getDouble();
  e.severity = query.getColumn("severity").getString();
  e.leading_channel = query.getColumn("leading_channel").getString();
  e.leading_mode = query.getColumn("leading_mode").getString();
  e.mode_probability = query.getColumn("mode_probability").getDouble();
  e.rows = static_cast<long long>(query.getColumn("row_count").getInt64());
  if (!query.getColumn("assessment_id").isNull()) alarm.assessment_id = query.getColumn("assessment_id").getInt64();
  alarm.first_recorded_at = query.getColumn("first_recorded_at").getString();
  alarm.acknowledged_at = optional_text(query, "acknowledged_at");
  alarm.acknowledged_by = optional_text(query, "acknowledged_by");
  alarm.acknowledgement_note = optional_text(query, "acknowledgement_note");
  alarm.shelved_at = optional_text(query, "shelved_at");
  alarm.shelved_until = optional_text(query, "shelved_until");
  alarm.shelved_by = optional_text(query, "shelved_by");
  alarm.shelve_note = optional_text(query, "shelve_note");
  alarm.state = state_of(alarm, now);
  return alarm;
}

StoredAlarm load(SQLite::Database& db, std::int64_t id, const std::string& now) {
  SQLite::Statement query(db, std::string("SELECT ") + COLUMNS + " FROM alarm_episodes WHERE id = ?");
  query.bind(1, id);
  if (!query.executeStep()) throw NotFoundError("No alarm with id " + std::to_string(id) + ".");
  return read_alarm(query, now);
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text)
    statement.bind(index, *text);
  else
    statement.bind(index);
}

std::vector<std::int64_t> upsert_episodes(SQLite::Database& db, const std::string& asset_name,
                                          const std::vector<AlarmEpisodeRecord>& episodes,
                                          std::optional<std::int64_t> assessment_id, Instant now) {
  SQLite::Statement upsert(
      db,
      "INSERT INTO alarm_episodes (asset_name, source, started, ended, peak_at, peak, severity, leading_channel, "
      "leading_mode, mode_probability, row_count, assessment_id, first_recorded_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (asset_name, source, started) DO UPDATE SET ended = excluded.ended, peak_at = excluded.peak_at, "
      "peak = excluded.peak, severity = excluded.severity, leading_channel = excluded.leading_channel, "
      "leading_mode = excluded.leading_mode, mode_probability = excluded.mode_probability, row_count = excluded.row_count, "
      "assessment_id = COALESCE(excluded.assessment_id, assessment_id) "
      "RETURNING id");
  const std::string recorded_at = iso_text(now);
  std::vector<std::int64_t> ids;
  ids.reserve(episodes.size());
  for (const AlarmEpisodeRecord& e : episodes) {
    upsert.bind(1, asset_name);
    upsert.bind(2, e.source);
    upsert.bind(3, e.start);
    bind_optional(upsert, 4, e.end);
    upsert.bind(5, e.peak_at);
    upsert.bind(6, e.peak);
    upsert.bind(7, e.severity);
    upsert.bind(8, e.leading_channel);
    upsert.bind(9, e.leading_mode);
    upsert.bind(10, e.mode_probability);
    upsert.bind(11, static_cast<std::int64_t>(e.rows));
    if (assessment_id)
      upsert.bind(12, *assessment_id);
    else
      upsert.bind(12);
    upsert.bind(13, recorded_at);
    if (upsert.executeStep()) ids.push_back(upsert.getColumn(0).getInt64());
    upsert.reset();
  }
  return ids;
}

}  // namespace

std::vector<std::int64_t> record_alarm_episodes(const std::string& db_path, const std::string& asset_name,
                                                const std::vector<AlarmEpisodeRecord>& episodes,
                                                std::optional<std::int64_t> assessment_id, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  std::vector<std::int64_t> ids = upsert_episodes(db, asset_name, episodes, assessment_id, now);
  transaction.commit();
  return ids;
}

std::vector<std::int64_t> replace_alarm_episodes(const std::string& db_path, const std::string& asset_name,
                                                 const std::vector<std::string>& sources,
                                                 const std::vector<AlarmEpisodeRecord>& episodes, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  std::vector<std::int64_t> ids = upsert_episodes(db, asset_name, episodes, std::nullopt, now);
  std::vector<std::int64_t> given = ids;
  std::sort(given.begin(), given.end());
  SQLite::Statement kept(db, "SELECT id, source FROM alarm_episodes WHERE asset_name = ?");
  kept.bind(1, asset_name);
  std::vector<std::int64_t> withdrawn;
  while (kept.executeStep()) {
    const std::int64_t id = kept.getColumn(0).getInt64();
    const std::string source = kept.getColumn(1).getString();
    if (std::find(sources.begin(), sources.end(), source) != sources.end() &&
        !std::binary_search(given.begin(), given.end(), id))
      withdrawn.push_back(id);
  }
  SQLite::Statement erase(db, "DELETE FROM alarm_episodes WHERE id = ?");
  for (const std::int64_t id : withdrawn) {
    erase.bind(1, id);
    erase.exec();
    erase.reset();
  }
  transaction.commit();
  return ids;
}

std::vector<StoredAlarm> list_alarms(const std::string& db_path, const AlarmFilter& filter, Instant now) {
  constexpr std::array<std::string_view, 5> STATES = {ALARM_ACTIVE_UNACKNOWLEDGED, ALARM_ACTIVE_ACKNOWLEDGED,
                                                      ALARM_RETURNED_UNACKNOWLEDGED, ALARM_CLEARED, ALARM_SHELVED};
  if (filter.state && std::find(STATES.begin(), STATES.end(), *filter.state) == STATES.end())
    throw ValueError("Unknown alarm state '" + *filter.state +
                     "': choose active_unacknowledged, active_acknowledged, returned_unacknowledged, cleared or "
                     "shelved.");
  SQLite::Database db = connect(db_path);
  std::string sql = std::string("SELECT ") + COLUMNS + " FROM alarm_episodes WHERE 1";
  if (filter.asset_name) sql += " AND asset_name = :asset";
  if (filter.from) sql += " AND (ended IS NULL OR ended >= :from)";
  if (filter.to) sql += " AND started <= :to";
  sql += " ORDER BY ended IS NOT NULL, CASE WHEN ended IS NULL THEN started ELSE ended END DESC, id DESC";
  SQLite::Statement query(db, sql);
  if (filter.asset_name) query.bind(":asset", *filter.asset_name);
  if (filter.from) query.bind(":from", *filter.from);
  if (filter.to) query.bind(":to", *filter.to);
  const std::string at = iso_text(now);
  std::vector<StoredAlarm> alarms;
  while (query.executeStep() && (filter.limit < 0 || static_cast<std::int64_t>(alarms.size()) < filter.limit)) {
    StoredAlarm alarm = read_alarm(query, at);
    // The state depends on the moment of reading, so it is filtered here.
    if (filter.state && alarm.state != *filter.state) continue;
    alarms.push_back(std::move(alarm));
  }
  return alarms;
}

StoredAlarm load_alarm(const std::string& db_path, std::int64_t id, Instant now) {
  SQLite::Database db = connect(db_path);
  return load(db, id, iso_text(now));
}

StoredAlarm acknowledge_alarm(const std::string& db_path, std::int64_t id, const std::string& user,
                              const std::string& note, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  const std::string at = iso_text(now);
  if (load(db, id, at).acknowledged_at) throw ValueError("The alarm is already acknowledged.");
  SQLite::Statement update(db,
                           "UPDATE alarm_episodes SET acknowledged_at = ?, acknowledged_by = ?, "
                           "acknowledgement_note = ? WHERE id = ?");
  update.bind(1, at);
  update.bind(2, user);
  bind_optional(update, 3, note.empty() ? std::nullopt : std::optional<std::string>(note));
  update.bind(4, id);
  update.exec();
  StoredAlarm alarm = load(db, id, at);
  transaction.commit();
  return alarm;
}

StoredAlarm shelve_alarm(const std::string& db_path, std::int64_t id, Instant until, const std::string& note,
                         const std::string& user, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  const std::string at = iso_text(now);
  const StoredAlarm before = load(db, id, at);
  if (!(now < until)) throw ValueError("A shelved alarm needs an expiry after the present moment.");
  if (note.find_first_not_of(" \t\r\n") == std::string::npos)
    throw ValueError("A shelved alarm needs a note saying why.");
  if (before.state == ALARM_CLEARED) throw ValueError("A cleared alarm needs no shelving.");
  SQLite::Statement update(db,
                           "UPDATE alarm_episodes SET shelved_at = ?, shelved_until = ?, shelved_by = ?, "
                           "shelve_note = ? WHERE id = ?");
  update.bind(1, at);
  update.bind(2, iso_text(until));
  update.bind(3, user);
  update.bind(4, note);
  update.bind(5, id);
  update.exec();
  StoredAlarm alarm = load(db, id, at);
  transaction.commit();
  return alarm;
}

StoredAlarm unshelve_alarm(const std::string& db_path, std::int64_t id, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  const std::string at = iso_text(now);
  if (load(db, id, at).state != ALARM_SHELVED) throw ValueError("The alarm is not shelved.");
  // Ending a shelving early sets its expiry to now: the record of who shelved
  // it and why stays with the episode.
  SQLite::Statement update(db, "UPDATE alarm_episodes SET shelved_until = ? WHERE id = ?");
  update.bind(1, at);
  update.bind(2, id);
  update.exec();
  StoredAlarm alarm = load(db, id, at);
  transaction.commit();
  return alarm;
}

}  // namespace rvlt
