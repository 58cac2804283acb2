/*
 * Keeps one incremental monitor per watched well, and turns what the monitor reports into stored
 * alarm episodes, progress lines and a status for display. Batches come in through stored() and
 * clock time through tick(); both first make sure the well has started, then pass each
 * MonitorUpdate to apply(), which records it and publishes the new status. Full assessments take a
 * separate path, reading the history again without holding the well's lock. A well's monitor state
 * lives in memory only, so losing it costs a new start from the stored rows, against the same
 * pinned baseline.
 */
#include "live/assessor.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <set>
#include <utility>

#include "core/analysis/alarms.h"
#include "core/analysis/monitor.h"
#include "core/analysis/pipeline.h"
#include "core/io/timestamps.h"
#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "storage/alarm_store.h"
#include "storage/asset_library.h"

namespace rvlt {

// config and asset are set in the constructor and not changed afterwards, so they are read without
// a lock. Where both locks are needed, `mutex` is taken first and `shown_mutex` inside it; the
// reverse order could deadlock.
struct Assessor::Well {
  WatchedWellConfig config;
  std::string asset;  // where its episodes and assessments go

  std::mutex mutex;  // one call at a time for this well
  std::optional<MonitorState> state;
  // The episodes handed out open, by source and start row: which later
  // forms close them, for the progress lines.
  std::set<std::pair<std::string, std::size_t>> open;
  // Set when an update could not be recorded: the next one records every
  // episode the state holds.
  bool resync = false;
  std::string last_failure;  // not repeated in the error list while it lasts
  // Held in memory only, so after a restart the first tick finds it empty and a full assessment is
  // due at once.
  std::optional<Instant> assessed_to;  // the last row of the last full assessment
  // Keeps an overlapping tick from starting a second scheduled assessment, since the lock is
  // released while one runs. A direct assess() does not look at it.
  bool assessing = false;
  // Set when the state could not start from the stored rows: tried again
  // once rows arrive, not at every tick.
  bool start_failed = false;

  mutable std::mutex shown_mutex;  // the status, read without waiting for a call
  LiveAssessment shown;
};

namespace {

AlarmEpisodeRecord record_of(const AlarmEpisode& e) {
  AlarmEpisodeRecord a;
  a.source = std::string(e.source == "no_data" ? LIVE_NO_DATA_SOURCE : LIVE_SCORE_SOURCE);
  a.start = iso_text(e.start_time);
  // Without both an end time and an end row the record keeps no end, which marks the episode as
  // still open.
  if (e.end_time && e.end_row) a.end = iso_text(*e.end_time);
  a.peak_at = iso_text(e.peak_time);
  a.peak = e.peak_value;
  a.severity = e.severity;
  a.leading_channel = e.leading_channel;
  if (!e.leading_mode.empty()) {
    a.leading_mode = e.leading_mode;
    a.mode_probability = e.leading_mode_probability;
  }
  a.rows = static_cast<long long>(e.rows);
  return a;
}

// An asset not yet in the library gets default settings under its own name. Other library errors
// go on to the caller.
std::pair<AssetConfig, Thresholds> asset_config(const std::string& db_path, const std::string& asset) {
  try {
    return AssetLibrary(db_path).load_asset(asset);
  } catch (const NotFoundError&) {
    AssetConfig defaults;
    defaults.asset_name = asset;
    return {defaults, Thresholds{}};
  }
}

std::size_t open_count(const MonitorState& state) {
  std::size_t n = 0;
  for (const AlarmEpisode& e : monitor_episodes(state))
    if (!e.end_row) ++n;
  return n;
}

}  // namespace

// The list of wells is filled here and never changed, so find() needs no lock and its pointers
// stay valid. Each Well is held by pointer because its mutexes cannot be moved.
Assessor::Assessor(const WatchConfig& config, LiveStore& store, AssessorOptions options)
    : store_(store), options_(std::move(options)) {
  for (const WatchedWellConfig& c : config.wells) {
    auto w = std::make_unique<Well>();
    w->config = c;
    w->asset = c.asset_name.empty() ? c.id : c.asset_name;
    wells_.push_back(std::move(w));
  }
}

// Defined here because Well is an incomplete type in the header, and destroying the unique_ptrs
// needs the whole type.
Assessor::~Assessor() = default;

// The hook captures `this`, so the Assessor must outlive whatever holds it.
StoredHook Assessor::hook() {
  return [this](const std::string& well, const std::vector<Instant>& instants) { stored(well, instants); };
}

Assessor::Well* Assessor::find(const std::string& well) const {
  for (const auto& w : wells_)
    if (w->config.id == well) return w.get();
  return nullptr;
}

// The callback can run on several threads at once, and often with the well's `mutex` held: it must
// not call stored(), tick() or assess(), which would wait for that lock. Reading status() from it
// is fine, as `shown_mutex` is not held here.
void Assessor::say(const std::string& line) {
  if (options_.progress) options_.progress(line);
}

// The caller must hold the well's `mutex`, which guards last_failure. Only an immediate repeat is
// dropped: a different failure, or a successful recording in apply(), lets the same sentence be
// told again.
void Assessor::fail(Well& well, const std::string& sentence) {
  if (sentence == well.last_failure) return;
  well.last_failure = sentence;
  store_.add_error(well.config.id, now_utc(), sentence);
  say(well.config.id + ": " + sentence);
}

// The baseline, pinned for good the first time, then the state from every
// stored row. False while the well has too few rows for a default baseline
// (or when it cannot start): the next call tries again.
bool Assessor::start(Well& well, Instant now) {
  if (well.state) return true;
  try {
    const std::string& id = well.config.id;
    std::optional<std::pair<Instant, Instant>> period;
    if (well.config.baseline_start && well.config.baseline_end)
      period = std::make_pair(*well.config.baseline_start, *well.config.baseline_end);
    std::optional<WatchedWell> known = store_.load_well(id);
    if (!period && known && known->baseline_start && known->baseline_end)
      period = std::make_pair(*known->baseline_start, *known->baseline_end);
    TelemetryHistory history = store_.history(id);
    if (!period) {
      const std::size_t n = history.timestamps.size();
      // Too few rows is no failure: start_failed stays unset, so later ticks look again.
      if (n < std::max(options_.baseline_min_rows, calibration::MIN_HISTORY_ROWS + 2)) return false;
      const std::size_t b = baseline_length(n, DEFAULT_BASELINE_FRACTION);
      // The end is the time of the baseline's last row: a length of 72 takes rows 0 to 71.
      period = std::make_pair(history.timestamps.front(), history.timestamps[b - 1]);
      WatchedWell row;
      if (known) {
        // Starts from the stored row so that saving the period leaves the well's other stored
        // members as they were.
        row = *known;
      } else {
        row.id = id;
        row.asset_name = well.config.asset_name;
      }
      row.baseline_start = period->first;
      row.baseline_end = period->second;
      std::string error;
      // Unstored, a restart would pin another period: wait until it is kept.
      if (!store_.save_well(row, &error)) {
        fail(well, "The alarm baseline could not be kept: " + error);
        return false;
      }
      say(id + ": alarm baseline pinned from " + iso_text(period->first) + " to " + iso_text(period->second));
    }
    AlarmBaseline baseline;
    baseline.pinned = period;
    const auto [asset, limits] = asset_config(store_.path, well.asset);
    MonitorUpdate update;
    // The state must be in place before apply(), which reads it. The update is applied quietly, so
    // old episodes are recorded without being announced as news.
    well.state = start_monitor(history, baseline, alarm_parameters_of(asset), asset, limits, &update);
    apply(well, update, now, true);
    return true;
  } catch (const std::exception& e) {
    well.start_failed = true;
    fail(well, std::string("The live assessment did not start: ") + e.what());
    return false;
  }
}

// The caller holds the well's `mutex` and has set its state. A failed recording does not undo the
// state: the monitor goes on, and resync makes the next apply() catch up.
void Assessor::apply(Well& well, const MonitorUpdate& update, Instant now, bool quiet) {
  const MonitorState& state = *well.state;
  std::vector<AlarmEpisodeRecord> records;
  const bool everything = update.complete || well.resync;
  if (update.complete) {
    for (const AlarmEpisode& e : update.changed) records.push_back(record_of(e));
  } else if (well.resync) {
    // What the state still holds; the ones before were recorded already.
    for (const AlarmEpisode& e : monitor_episodes(state)) records.push_back(record_of(e));
    for (const AlarmEpisode& e : update.changed) records.push_back(record_of(e));
  } else {
    for (const AlarmEpisode& e : update.changed) records.push_back(record_of(e));
  }
  // A complete update is written even with no episodes, because the replacement must then remove
  // the live ones recorded earlier.
  if (!records.empty() || everything) {
    try {
      if (update.complete)
        replace_alarm_episodes(store_.path, well.asset,
                               {std::string(LIVE_SCORE_SOURCE), std::string(LIVE_NO_DATA_SOURCE)}, records, now);
      else
        record_alarm_episodes(store_.path, well.asset, records, std::nullopt, now);
      well.resync = false;
      well.last_failure.clear();
    } catch (const std::exception& e) {
      well.resync = true;
      fail(well, std::string("The alarms could not be recorded: ") + e.what());
    }
  }
  // A complete update hands out the closed episodes again: only what changed
  // since the last one is told.
  const std::set<std::pair<std::string, std::size_t>> before = well.open;
  if (update.complete) well.open.clear();
  for (const AlarmEpisode& e : update.changed) {
    // An episode is known by its source and start row, which stay the same while its end, peak and
    // severity change.
    const auto key = std::make_pair(e.source, e.start_row);
    const bool was_open = before.count(key) > 0;
    const std::string what = well.config.id + ": " + (e.source == "no_data" ? "no-data" : "score") + " alarm ";
    const std::string opened =
        what + "opened at " + iso_text(e.start_time) + (e.severity.empty() ? "" : " (" + e.severity + ")");
    if (!e.end_row) {
      if (!was_open && !quiet) say(opened);
      well.open.insert(key);
      continue;
    }
    // An episode that opens and closes within one ordinary batch gets both lines. In a complete
    // update, a closed episode gets a line only if it was open before, and then just the closing
    // one.
    if (!quiet && !(update.complete && !was_open)) {
      if (!was_open) say(opened);
      say(what + "from " + iso_text(e.start_time) + " closed at " +
          (e.end_time ? iso_text(*e.end_time) : std::string("its last row")));
    }
    well.open.erase(key);
  }
  LiveAssessment shown;
  shown.watching = true;
  shown.risk = state.latest_risk;
  shown.status = state.latest_status;
  shown.open_alarms = open_count(state);
  shown.last_row = state.last_time;
  std::lock_guard lock(well.shown_mutex);
  // assess() writes this ID on its own, so it is carried over rather than lost with the old
  // status.
  shown.last_assessment_id = well.shown.last_assessment_id;
  well.shown = shown;
}

void Assessor::stored(const std::string& id, const std::vector<Instant>& instants) {
  Well* well = find(id);
  if (!well || instants.empty()) return;
  std::lock_guard lock(well->mutex);
  const Instant now = now_utc();
  // Must be read before start(), which sets the state.
  const bool fresh = !well->state;
  well->start_failed = false;
  // A fresh start reads every stored row, these among them.
  if (!start(*well, now) || fresh) return;
  MonitorState& state = *well->state;
  const Instant first = *std::min_element(instants.begin(), instants.end());
  const Instant last = *std::max_element(instants.begin(), instants.end());
  try {
    MonitorUpdate update;
    bool rebuilt = false;
    // With the last row at 10:00, a batch of 09:55 and 10:05 rebuilds everything, and so does one
    // at 10:00 itself, since that row may have new values.
    if (state.last_time && first <= *state.last_time) {
      rebuilt = true;
    } else {
      const TelemetryHistory rows = store_.history_after(id, state.last_time, last);
      if (rows.timestamps.empty()) return;
      try {
        update = extend_monitor(state, rows);
      } catch (const InputError&) {
        rebuilt = true;  // a row the store placed before the state's last one
      }
    }
    if (rebuilt) {
      const TelemetryHistory history = store_.history(id);
      well->state = rebuild_monitor(state, history, &update);
    }
    apply(*well, update, now, false);
  } catch (const std::exception& e) {
    fail(*well, std::string("The live assessment stopped at a batch: ") + e.what());
    well->state.reset();  // started again from the stored rows at the next call
  }
}

void Assessor::tick(Instant now) {
  for (const auto& w : wells_) {
    Well& well = *w;
    bool due = false;
    {
      std::lock_guard lock(well.mutex);
      if (well.start_failed || !start(well, now)) continue;
      try {
        const MonitorUpdate update = monitor_silence(*well.state, now);
        if (!update.changed.empty()) apply(well, update, now, false);
      } catch (const std::exception& e) {
        fail(well, std::string("The no-data rule could not be applied: ") + e.what());
      }
      const std::optional<Instant> last = well.state->last_time;
      // With 60 minutes set and the last assessment up to 10:00, a newest row at 10:59 is not due
      // and one at 11:00 is.
      due = options_.assessment_every.count() > 0 && last && !well.assessing &&
            (!well.assessed_to || *last - *well.assessed_to >= options_.assessment_every) &&
            well.state->rows >= calibration::MIN_HISTORY_ROWS;
      if (due) well.assessing = true;
    }
    if (!due) continue;
    try {
      // Called with the lock released, because assess() takes the same non-recursive mutex. If it
      // throws before assessed_to moves, the well is still due at the next tick.
      assess(well.config.id);
    } catch (const std::exception& e) {
      std::lock_guard lock(well.mutex);
      fail(well, std::string("The assessment failed: ") + e.what());
    }
    std::lock_guard lock(well.mutex);
    well.assessing = false;
  }
}

std::int64_t Assessor::assess(const std::string& id) {
  Well* well = find(id);
  if (!well) throw NotFoundError("No watched well " + id + ".");
  // The well's calls go on while the history is analysed.
  const TelemetryHistory history = store_.history(id);
  if (history.timestamps.size() < calibration::MIN_HISTORY_ROWS)
    throw InputError(calibration::too_few_rows_message(false));
  const auto [asset, limits] = asset_config(store_.path, well->asset);
  const AnalysisResult result = analyze_history(history, asset, limits);
  const std::int64_t assessment = AssetLibrary(store_.path).save_assessment(result);
  {
    std::lock_guard lock(well->mutex);
    // Moves forward only: of two overlapping assessments, the one with the older history cannot
    // set it back.
    if (!well->assessed_to || *well->assessed_to < history.timestamps.back())
      well->assessed_to = history.timestamps.back();
  }
  {
    std::lock_guard lock(well->shown_mutex);
    well->shown.last_assessment_id = assessment;
  }
  say(id + ": assessed " + std::to_string(history.timestamps.size()) + " rows up to " +
      iso_text(history.timestamps.back()) + ": " + result.status);
  return assessment;
}

// An unwatched well gives the default status, with `watching` false. Only `shown_mutex` is taken,
// so a page does not wait for a long start or rebuild.
LiveAssessment Assessor::status(const std::string& id) const {
  Well* well = find(id);
  if (!well) return {};
  std::lock_guard lock(well->shown_mutex);
  return well->shown;
}

void Assessor::add_status(std::vector<WellStatus>& wells) const {
  for (WellStatus& s : wells) {
    const LiveAssessment a = status(s.id);
    s.risk = a.risk;
    s.risk_status = a.status;
    s.open_alarms = a.open_alarms;
  }
}

}  // namespace rvlt
