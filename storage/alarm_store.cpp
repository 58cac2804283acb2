/*
 * Keeps alarm episodes in one SQLite table, along with what people did to them: acknowledging,
 * shelving and ending a shelving early. Each public call opens its own connection, so nothing is
 * shared in memory between calls. Recording goes through a common upsert, and the three user
 * actions go through a common check-update-reload transaction. An episode's state is not stored:
 * it is worked out on reading from its end, its acknowledgement, its shelving expiry and the
 * caller's `now`. Filtering by state therefore happens in C++ after the SQL has narrowed the rows
 * by asset and period.
 */
#include "storage/alarm_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {

namespace {

// How long a connection waits for a lock held by another one before the call fails: 5 seconds.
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

// read_alarm fetches these by name, so their order is free, but a column it reads must be listed
// here.
const char* const COLUMNS =
    "id, asset_name, source, started, ended, peak_at, peak, severity, leading_channel, leading_mode, "
    "mode_probability, row_count, assessment_id, first_recorded_at, acknowledged_at, acknowledged_by, "
    "acknowledgement_note, shelved_at, shelved_until, shelved_by, shelve_note";

// Creates the file and the table when they are missing, so even a plain read of a new path leaves
// a database behind and finds it empty. Statements and transactions made on the result must be
// destroyed before it, which the callers get by declaring them after it.
SQLite::Database connect(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
  db.exec(CREATE_ALARMS);
  return db;
}

// Keeps NULL apart from an empty text: an episode without `ended` is open, whereas an empty string
// would count as an end.
std::optional<std::string> optional_text(SQLite::Statement& query, const char* column) {
  const SQLite::Column value = query.getColumn(column);
  if (value.isNull()) return std::nullopt;
  return value.getString();
}

// The state as of `now`: a shelving whose expiry has passed no longer counts.
std::string_view state_of(bool open, bool seen, const std::optional<std::string>& shelved_until,
                          const std::string& now) {
  // Shelving is judged first, so it hides the other four states until it expires, even if the
  // episode ends meanwhile. The times are compared as text, which relies on iso_text giving texts
  // that sort in time order. An expiry equal to `now` counts as passed, and unshelve_alarm depends
  // on that.
  if (shelved_until && *shelved_until > now) return ALARM_SHELVED;
  if (open) return seen ? ALARM_ACTIVE_ACKNOWLEDGED : ALARM_ACTIVE_UNACKNOWLEDGED;
  return seen ? ALARM_CLEARED : ALARM_RETURNED_UNACKNOWLEDGED;
}

// Applies the same rule to a loaded alarm; count_alarms calls the other overload directly with
// just the three values it selects.
std::string state_of(const StoredAlarm& alarm, const std::string& now) {
  return std::string(
      state_of(!alarm.episode.end.has_value(), alarm.acknowledged_at.has_value(), alarm.shelved_until, now));
}

// The states a caller may ask for. The message in check_state spells out the same five names, so
// the two must change together.
constexpr std::array<std::string_view, 5> STATES = {ALARM_ACTIVE_UNACKNOWLEDGED, ALARM_ACTIVE_ACKNOWLEDGED,
                                                    ALARM_RETURNED_UNACKNOWLEDGED, ALARM_CLEARED, ALARM_SHELVED};

// The public functions call this before opening the database, so a misspelt state is refused
// rather than quietly matching nothing.
void check_state(std::string_view state) {
  if (std::find(STATES.begin(), STATES.end(), state) == STATES.end())
    throw InputError("Unknown alarm state '" + std::string(state) +
                     "': choose active_unacknowledged, active_acknowledged, returned_unacknowledged, cleared or "
                     "shelved.");
}

// The episodes a filter's asset and period choose (its state depends on the
// moment of reading and is judged row by row), in the list's order if asked.
std::string chosen(const AlarmFilter& filter, const char* columns, bool ordered) {
  // `WHERE 1` is true for all rows, so each condition below can be appended with AND whether or
  // not another precedes it.
  std::string sql = std::string("SELECT ") + columns + " FROM alarm_episodes WHERE 1";
  // The period keeps episodes that overlap it, bounds included. With from 10:00 and to 12:00 on
  // one day, an episode from 09:00 to 11:00 is kept and one from 08:00 to 09:00 is not; an open
  // episode has no end to fail the first test.
  if (filter.asset_name) sql += " AND asset_name = :asset";
  if (filter.from) sql += " AND (ended IS NULL OR ended >= :from)";
  if (filter.to) sql += " AND started <= :to";
  // Open episodes come first because `ended IS NOT NULL` is 0 for them, newest start first. Ended
  // ones follow, latest end first, and the higher id wins a tie.
  if (ordered)
    sql += " ORDER BY ended IS NOT NULL, CASE WHEN ended IS NULL THEN started ELSE ended END DESC, id DESC";
  return sql;
}

// The conditions must mirror those in chosen: binding a name the SQL lacks throws, and a parameter
// left unbound is NULL, which makes its comparison match no row.
void bind_filter(SQLite::Statement& query, const AlarmFilter& filter) {
  if (filter.asset_name) query.bind(":asset", *filter.asset_name);
  if (filter.from) query.bind(":from", *filter.from);
  if (filter.to) query.bind(":to", *filter.to);
}

// Expects a query positioned on a row that selects COLUMNS; `now` serves just to work out the
// state.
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
  // SQLite reads a NULL integer as 0, so the test keeps "no assessment" from turning into
  // assessment 0.
  if (!query.getColumn("assessment_id").isNull()) alarm.assessment_id = query.getColumn("assessment_id").getInt64();
  alarm.first_recorded_at = query.getColumn("first_recorded_at").getString();
  alarm.acknowledged_at = optional_text(query, "acknowledged_at");
  alarm.acknowledged_by = optional_text(query, "acknowledged_by");
  alarm.acknowledgement_note = optional_text(query, "acknowledgement_note");
  alarm.shelved_at = optional_text(query, "shelved_at");
  alarm.shelved_until = optional_text(query, "shelved_until");
  alarm.shelved_by = optional_text(query, "shelved_by");
  alarm.shelve_note = optional_text(query, "shelve_note");
  // Comes last because it needs the end, the acknowledgement and the shelving expiry filled in
  // above.
  alarm.state = state_of(alarm, now);
  return alarm;
}

StoredAlarm load(SQLite::Database& db, std::int64_t id, const std::string& now) {
  SQLite::Statement query(db, std::string("SELECT ") + COLUMNS + " FROM alarm_episodes WHERE id = ?");
  query.bind(1, id);
  if (!query.executeStep()) throw NotFoundError("No alarm with id " + std::to_string(id) + ".");
  return read_alarm(query, now);
}

// Binding with the index alone sets NULL. This has to be explicit in a reused statement, since a
// reset keeps the earlier bindings.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text)
    statement.bind(index, *text);
  else
    statement.bind(index);
}

// What every action on one episode is, in one transaction: the episode as
// it stands (NotFoundError for an unknown id), `check` refusing the action
// by throwing, `update` (its values bound in order, then the id) and the
// episode as it then stands.
StoredAlarm change_alarm(const std::string& db_path, std::int64_t id, const std::string& at,
                         const std::function<void(const StoredAlarm&)>& check, const char* update,
                         const std::vector<std::optional<std::string>>& values) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  // The check sees the row inside the transaction that updates it. If it throws, the transaction
  // is destroyed uncommitted and rolls back.
  check(load(db, id, at));
  SQLite::Statement statement(db, update);
  // SQLite numbers parameters from 1. An acknowledgement has three values, so they take 1 to 3 and
  // the id takes 4; the update text must therefore end with the id's placeholder.
  int index = 1;
  for (const std::optional<std::string>& value : values) bind_optional(statement, index++, value);
  statement.bind(index, id);
  statement.exec();
  StoredAlarm alarm = load(db, id, at);
  transaction.commit();
  return alarm;
}

// Inserts new episodes and refreshes known ones, recognised by asset, source and start. The ids
// come back in the order of `episodes`; if two of them share a key, the later one's figures stand
// and the id appears twice. The caller supplies the transaction.
std::vector<std::int64_t> upsert_episodes(SQLite::Database& db, const std::string& asset_name,
                                          const std::vector<AlarmEpisodeRecord>& episodes,
                                          std::optional<std::int64_t> assessment_id, Instant now) {
  // Columns absent from the DO UPDATE list survive a re-recording: first_recorded_at, the
  // acknowledgement and the shelving. COALESCE keeps an existing assessment link when none is
  // given: a stored 7 stays 7 on NULL and becomes 9 on 9.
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
    // Must run for open episodes too: without a NULL here, an open episode would take over the end
    // bound for the one before it.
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
    // RETURNING yields the id for an updated row as well as for an inserted one, so the caller
    // need not look it up.
    if (upsert.executeStep()) ids.push_back(upsert.getColumn(0).getInt64());
    upsert.reset();
  }
  return ids;
}

}  // namespace

// All episodes are stored or none: an exception midway leaves the transaction uncommitted.
std::vector<std::int64_t> record_alarm_episodes(const std::string& db_path, const std::string& asset_name,
                                                const std::vector<AlarmEpisodeRecord>& episodes,
                                                std::optional<std::int64_t> assessment_id, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  std::vector<std::int64_t> ids = upsert_episodes(db, asset_name, episodes, assessment_id, now);
  transaction.commit();
  return ids;
}

// Makes `episodes` the full set for the asset within `sources`: stored episodes of those sources
// that are not given again are deleted, along with their acknowledgements and shelvings. An empty
// `episodes` thus clears those sources, while an empty `sources` deletes nothing.
std::vector<std::int64_t> replace_alarm_episodes(const std::string& db_path, const std::string& asset_name,
                                                 const std::vector<std::string>& sources,
                                                 const std::vector<AlarmEpisodeRecord>& episodes, Instant now) {
  SQLite::Database db = connect(db_path);
  SQLite::Transaction transaction(db);
  std::vector<std::int64_t> ids = upsert_episodes(db, asset_name, episodes, std::nullopt, now);
  // A sorted copy for the binary search, because `ids` must keep the order of `episodes` for the
  // caller.
  std::vector<std::int64_t> given = ids;
  std::sort(given.begin(), given.end());
  SQLite::Statement kept(db, "SELECT id, source FROM alarm_episodes WHERE asset_name = ?");
  kept.bind(1, asset_name);
  std::vector<std::int64_t> withdrawn;
  // Ids are gathered first and deleted afterwards, so the table is not changed while this query is
  // still walking it.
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
  if (filter.state) check_state(*filter.state);
  SQLite::Database db = connect(db_path);
  SQLite::Statement query(db, chosen(filter, COLUMNS, true));
  bind_filter(query, filter);
  const std::string at = iso_text(now);
  std::vector<StoredAlarm> alarms;
  // The limit counts alarms that passed the state filter, so it cannot be an SQL LIMIT, which
  // would cut rows off before their state is known. A negative limit means no limit, and 0 gives
  // an empty list.
  while (query.executeStep() && (filter.limit < 0 || static_cast<std::int64_t>(alarms.size()) < filter.limit)) {
    StoredAlarm alarm = read_alarm(query, at);
    // The state depends on the moment of reading, so it is filtered here.
    if (filter.state && alarm.state != *filter.state) continue;
    alarms.push_back(std::move(alarm));
  }
  return alarms;
}

// Counts by `states`, where an empty list means any state; the filter contributes its asset and
// period here.
std::int64_t count_alarms(const std::string& db_path, const AlarmFilter& filter,
                          const std::vector<std::string>& states, Instant now) {
  for (const std::string& state : states) check_state(state);
  SQLite::Database db = connect(db_path);
  // Only what the state is made of: a count reads no episode whole.
  SQLite::Statement query(db, chosen(filter, "ended IS NULL, acknowledged_at IS NOT NULL, shelved_until", false));
  bind_filter(query, filter);
  const std::string at = iso_text(now);
  std::int64_t count = 0;
  while (query.executeStep()) {
    const SQLite::Column until = query.getColumn(2);
    const std::string_view state =
        state_of(query.getColumn(0).getInt() != 0, query.getColumn(1).getInt() != 0,
                 until.isNull() ? std::nullopt : std::optional<std::string>(until.getString()), at);
    if (states.empty() || std::find(states.begin(), states.end(), state) != states.end()) ++count;
  }
  return count;
}

StoredAlarm load_alarm(const std::string& db_path, std::int64_t id, Instant now) {
  SQLite::Database db = connect(db_path);
  return load(db, id, iso_text(now));
}

StoredAlarm acknowledge_alarm(const std::string& db_path, std::int64_t id, const std::string& user,
                              const std::string& note, Instant now) {
  // One text serves both as the stored time and as the moment the returned state is judged.
  // Acknowledging an ended episode makes it cleared, unless a running shelving still hides it.
  const std::string at = iso_text(now);
  return change_alarm(
      db_path, id, at,
      [](const StoredAlarm& alarm) {
        if (alarm.acknowledged_at) throw InputError("The alarm is already acknowledged.");
      },
      "UPDATE alarm_episodes SET acknowledged_at = ?, acknowledged_by = ?, acknowledgement_note = ? WHERE id = ?",
      {at, user, note.empty() ? std::nullopt : std::optional<std::string>(note)});
}

StoredAlarm shelve_alarm(const std::string& db_path, std::int64_t id, Instant until, const std::string& note,
                         const std::string& user, Instant now) {
  const std::string at = iso_text(now);
  return change_alarm(
      db_path, id, at,
      [&](const StoredAlarm& alarm) {
        // These argument checks run after the episode is loaded, so an unknown id is reported
        // ahead of a bad expiry or note.
        if (!(now < until)) throw InputError("A shelved alarm needs an expiry after the present moment.");
        if (note.find_first_not_of(" \t\r\n") == std::string::npos)
          throw InputError("A shelved alarm needs a note saying why.");
        // An alarm that is already shelved passes, and the new expiry, note and user replace the
        // old ones.
        if (alarm.state == ALARM_CLEARED) throw InputError("A cleared alarm needs no shelving.");
      },
      "UPDATE alarm_episodes SET shelved_at = ?, shelved_until = ?, shelved_by = ?, shelve_note = ? WHERE id = ?",
      {at, iso_text(until), user, note});
}

StoredAlarm unshelve_alarm(const std::string& db_path, std::int64_t id, Instant now) {
  // Ending a shelving early sets its expiry to now: the record of who shelved
  // it and why stays with the episode.
  const std::string at = iso_text(now);
  return change_alarm(
      db_path, id, at,
      [](const StoredAlarm& alarm) {
        // An expired shelving is refused as well, because the state no longer reads shelved; its
        // recorded expiry is thereby left as it was.
        if (alarm.state != ALARM_SHELVED) throw InputError("The alarm is not shelved.");
      },
      "UPDATE alarm_episodes SET shelved_until = ? WHERE id = ?", {at});
}

}  // namespace rvlt
