// storage/alarm_store.h
//
// Alarm episodes and their lifecycle, kept in a table of their own,
// `alarm_episodes`, in the asset library's database (created when missing;
// the library's own tables are not touched; deleting an asset deletes its
// episodes with it). An episode is identified by its
// asset, its source and its start, so recording the episodes of the same rows
// again updates them and never adds a second copy; what a person did to an
// episode (acknowledged it, shelved it) survives every later recording.
//
// The lifecycle follows the alarm-management states engineers know:
//   active, unacknowledged      the episode is open and nobody has seen it
//   active, acknowledged        open, seen
//   returned, unacknowledged    ended before anybody saw it
//   cleared                     ended and seen: needs nothing more
//   shelved                     set aside by a person until a time of their
//                               choosing, with a note; it returns to its own
//                               state by itself once that time has passed
// A state is worked out at the moment it is read, from the episode and what
// was done to it, so an expired shelving needs no process to end it.
//
// One connection per operation, every write in one transaction; any thread
// may call. Times are UTC texts as the rest of the library writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.h"

namespace rvlt {

// One episode as the analysis found it (core/model/records.h).
using AlarmEpisodeRecord = AlarmEpisodeResult;

inline constexpr std::string_view ALARM_ACTIVE_UNACKNOWLEDGED = "active_unacknowledged";
inline constexpr std::string_view ALARM_ACTIVE_ACKNOWLEDGED = "active_acknowledged";
inline constexpr std::string_view ALARM_RETURNED_UNACKNOWLEDGED = "returned_unacknowledged";
inline constexpr std::string_view ALARM_CLEARED = "cleared";
inline constexpr std::string_view ALARM_SHELVED = "shelved";

struct StoredAlarm {
  std::int64_t id = 0;
  std::string asset_name;
  AlarmEpisodeRecord episode;
  std::string state;  // one of the ALARM_ texts above, as of the reading
  std::string first_recorded_at;
  std::optional<std::int64_t> assessment_id;  // the last assessment that recorded it
  std::optional<std::string> acknowledged_at;
  std::optional<std::string> acknowledged_by;
  std::optional<std::string> acknowledgement_note;
  std::optional<std::string> shelved_at;
  std::optional<std::string> shelved_until;  // kept after expiry, for the record
  std::optional<std::string> shelved_by;
  std::optional<std::string> shelve_note;
};

// Records the episodes of one analysis of the asset: new ones are added,
// known ones (same source and start) take the new end, peak and leading
// causes. Returns their ids in the order given.
std::vector<std::int64_t> record_alarm_episodes(const std::string& db_path, const std::string& asset_name,
                                                const std::vector<AlarmEpisodeRecord>& episodes,
                                                std::optional<std::int64_t> assessment_id, Instant now);

// The same for a list that holds every episode of the asset from `sources`:
// the asset's episodes of those sources that the list lacks are deleted (an
// analysis that withdrew them), in the same transaction.
std::vector<std::int64_t> replace_alarm_episodes(const std::string& db_path, const std::string& asset_name,
                                                 const std::vector<std::string>& sources,
                                                 const std::vector<AlarmEpisodeRecord>& episodes, Instant now);

struct AlarmFilter {
  std::optional<std::string> asset_name = {};
  std::optional<std::string> state = {};  // one of the ALARM_ texts
  std::optional<std::string> from = {};   // episodes that end at or after (or are open)
  std::optional<std::string> to = {};     // episodes that start at or before
  std::int64_t limit = 1000;
};

// Open episodes first (newest start first), then the ended ones, newest end
// first. Throws InputError for a state that is not one of the ALARM_ texts.
std::vector<StoredAlarm> list_alarms(const std::string& db_path, const AlarmFilter& filter, Instant now);

// How many episodes the filter's asset and period choose that are in one of
// `states` as of `now` (in any, when empty); the filter's own state and limit
// are not used. Throws InputError for a state that is not one of the ALARM_
// texts, as list_alarms does.
std::int64_t count_alarms(const std::string& db_path, const AlarmFilter& filter,
                          const std::vector<std::string>& states, Instant now);

// NotFoundError "No alarm with id {id}." for an unknown id.
StoredAlarm load_alarm(const std::string& db_path, std::int64_t id, Instant now);

// Acknowledges the episode by `user` with an optional note. InputError "The
// alarm is already acknowledged." when it is; NotFoundError for an unknown
// id. Acknowledging a shelved episode is allowed (it stays shelved).
StoredAlarm acknowledge_alarm(const std::string& db_path, std::int64_t id, const std::string& user,
                              const std::string& note, Instant now);

// Shelves the episode until `until`. InputError for an expiry not after
// `now`, for an empty note, and for a cleared episode ("A cleared alarm
// needs no shelving."); NotFoundError for an unknown id.
StoredAlarm shelve_alarm(const std::string& db_path, std::int64_t id, Instant until, const std::string& note,
                         const std::string& user, Instant now);

// Ends a shelving before its expiry. InputError "The alarm is not shelved."
// when it is not (or no longer) shelved; NotFoundError for an unknown id.
StoredAlarm unshelve_alarm(const std::string& db_path, std::int64_t id, Instant now);

}  // namespace rvlt
