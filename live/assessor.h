// live/assessor.h
//
// The live assessment of the watched wells: each well's alarm episodes kept
// up to date as its readings are stored (core/analysis/monitor.h), recorded
// in the library's alarm list as they open, change and close, its latest
// risk and status for the status page, and now and then a full analysis of
// its stored history saved as an assessment, so History lists it.
//
// A well's alarms are measured against a pinned baseline: the configured
// period, else the one stored for the well (LiveStore), else the first
// DEFAULT_BASELINE_FRACTION of the rows it has once it has at least
// `baseline_min_rows`, stored then as the well's period so that the scores
// handed out never move as the history grows or the program restarts. Its
// episodes go under the well's asset (the configured name, else the id)
// with sources of their own (LIVE_SCORE_SOURCE, LIVE_NO_DATA_SOURCE), apart
// from the episodes that analyses on the page record under the same asset.
//
// Wiring: pass hook() to the Watcher, call tick() every few seconds (the
// no-data rule and the scheduled assessments), add_status() to the
// watcher's statuses, assess() for an assessment now. Any thread may call;
// one well's calls take their turn, different wells' run side by side. A
// well starts (reads its stored rows) on its first call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/watch_config.h"
#include "live/watcher.h"
#include "storage/live_store.h"

namespace rvlt {

struct MonitorUpdate;

inline constexpr std::string_view LIVE_SCORE_SOURCE = "live_score";
inline constexpr std::string_view LIVE_NO_DATA_SOURCE = "live_no_data";

struct AssessorOptions {
  // Readings between two full assessments of a well (by the readings' own
  // times, so a backlog read at once is assessed once); zero: only assess().
  std::chrono::minutes assessment_every{60};
  // Rows a well needs before its default baseline is pinned: the monitor's
  // trailing windows reach their full length at 288 rows.
  std::size_t baseline_min_rows = 288;
  // Takes one line per episode opened or closed, per full assessment and
  // per failure (Watcher::say, say); may be empty.
  std::function<void(const std::string& line)> progress;
};

// What the page shows of a well's live assessment.
struct LiveAssessment {
  bool watching = false;             // the monitor runs (a baseline is pinned)
  std::optional<double> risk;        // none while the baseline is incomplete
  std::string status;                // its band; empty while none
  std::size_t open_alarms = 0;
  std::optional<Instant> last_row;   // the last row assessed
  std::optional<std::int64_t> last_assessment_id;
};

class Assessor {
 public:
  // The library is the store's own file (LiveStore::path).
  Assessor(const WatchConfig& config, LiveStore& store, AssessorOptions options = {});
  ~Assessor();
  Assessor(const Assessor&) = delete;
  Assessor& operator=(const Assessor&) = delete;

  // The Watcher's StoredHook: calls stored().
  StoredHook hook();

  // Folds in the rows a batch stored (read back from the store); a row at or
  // before the last one assessed rebuilds the well's state from its stored
  // rows. Failures go to the well's error list; it never throws.
  void stored(const std::string& well, const std::vector<Instant>& instants);

  // The no-data rule at `now` for every well, then the full assessments that
  // are due. Never throws.
  void tick(Instant now);

  // Analyses the well's stored history now and saves it as an assessment;
  // its id. NotFoundError for a well not watched, InputError when the
  // history cannot be analysed (fewer than 8 rows, a pinned period of the
  // asset that does not fit it).
  std::int64_t assess(const std::string& well);

  LiveAssessment status(const std::string& well) const;
  // Fills the assessment's members of each watched well's status.
  void add_status(std::vector<WellStatus>& wells) const;

 private:
  struct Well;
  Well* find(const std::string& well) const;
  bool start(Well& well, Instant now);
  void apply(Well& well, const MonitorUpdate& update, Instant now, bool quiet);
  void fail(Well& well, const std::string& sentence);
  void say(const std::string& line);

  LiveStore& store_;
  AssessorOptions options_;
  std::vector<std::unique_ptr<Well>> wells_;
};

}  // namespace rvlt
