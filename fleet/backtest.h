// fleet/backtest.h
//
// Backtesting the screening against failures that already happened: each
// well's analysis replayed as the well stood at the end of every step, each
// replay seeing only the rows up to its instant, then scored against the
// well's failure (if any): when it would first have warned, how long before
// the failure, and how often it warned without a failure to follow.
//
// backtest_wells runs its own threads (across wells and across the replays
// of one well) and returns when they have ended; the other functions are
// pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/alarm_score.h"
#include "core/io/json.h"
#include "core/model/records.h"
#include "fleet/inputs.h"

namespace rvlt::fleet {

struct FailureEvent {
  std::string asset;
  Instant failure_at;
  std::string kind;
};

// EVENTS.csv: columns `asset` and `failure_at` (any timestamp form the
// telemetry reader takes), optionally `kind`; other columns are ignored.
// Throws InputError for a missing column, an empty asset or failure_at, an
// unreadable timestamp, or an asset listed twice, naming the row.
std::vector<FailureEvent> read_events_csv(std::string_view text);

// The instants at which a history is replayed: the ends of the steps counted
// from its first instant (first + step, first + 2 step, ...) that lie before
// its last instant, then the last instant itself; only those that already
// see at least calibration::MIN_HISTORY_ROWS rows. `timestamps` ascend.
std::vector<Instant> replay_instants(const std::vector<Instant>& timestamps, std::chrono::microseconds step);

// Rows at or before `at` (timestamps ascend), and a copy of the history's
// first `rows` rows.
std::size_t rows_up_to(const std::vector<Instant>& timestamps, Instant at);
TelemetryHistory history_prefix(const TelemetryHistory& history, std::size_t rows);

// One replay: the status the analysis gave at an instant.
struct Replay {
  Instant at{};
  std::size_t rows = 0;
  double risk = 0.0;
  std::string status;
};

// The analysis of the rows up to `at`, and nothing after it.
Replay replay_at(const TelemetryHistory& history, Instant at, const AssetConfig& asset, const Thresholds& limits);

struct WellBacktest {
  std::string asset;
  std::string file;
  std::optional<Instant> failure_at;
  std::string kind;
  // First replays at WATCH or above, ALERT or above, CRITICAL.
  std::optional<Instant> first_watch_at;
  std::optional<Instant> first_alert_at;
  std::optional<Instant> first_critical_at;
  // Days from the first ALERT (CRITICAL) replay within the horizon before
  // the failure to the failure.
  std::optional<double> lead_days_alert;
  std::optional<double> lead_days_critical;
  std::size_t false_alarm_episodes = 0;
  std::size_t replays = 0;
  // Days in which an alarm would have been false: the replayed span, ending
  // where the horizon before a failure begins.
  double exposure_days = 0.0;
  std::string error;
  // Place in the whole batch's list of wells, so that the rows of a job
  // array's shards can be put back in the order of one run.
  std::size_t position = 0;
  // The alarm episodes over the replayed span (backtest_alarms), and the
  // days from the raise of the one that found the failure to the failure;
  // absent for a well that could not be replayed, and in a CSV written
  // before them.
  std::optional<AlarmScore> alarms = std::nullopt;
  std::optional<double> alarm_lead_days = std::nullopt;
};

// The alarm episodes of a well scored against its failure. The span is the
// rows up to the failure (every row without one); its baseline, pinned, is
// the analysis's share of the span's first rows, ending where the horizon
// before the failure begins if that comes sooner (but holding at least 8
// rows). Pinned, the episodes are those every replay would have seen up to
// its instant, so they are found once. The scored rows are those after the
// baseline; the rows within the horizon before the failure are its fault
// (one event), every other row normal. Nothing for a span of fewer than 8
// rows.
struct WellAlarms {
  AlarmScore score;
  std::optional<double> lead_days;  // from the raise that found the fault to the failure
};
std::optional<WellAlarms> backtest_alarms(const TelemetryHistory& history, std::optional<Instant> failure_at,
                                          double horizon_days, const AssetConfig& asset = {},
                                          const Thresholds& limits = {});

// Scores one well's replays (in instant order). A well with a failure only
// counts replays up to it; an episode (a run of replays at ALERT or above)
// that starts before the horizon, or any episode of a well without a
// failure, is a false alarm.
WellBacktest score_replays(const std::vector<Replay>& replays, std::optional<Instant> failure_at, double horizon_days);

struct BacktestSummary {
  std::size_t wells = 0;
  std::size_t replayed = 0;  // wells whose history could be read and analysed
  std::size_t failures = 0;  // replayed wells with a failure event
  std::size_t detected = 0;  // of those, the ones with an ALERT within the horizon
  std::optional<double> lead_q1;
  std::optional<double> lead_median;
  std::optional<double> lead_q3;
  std::size_t false_alarm_episodes = 0;
  double well_years = 0.0;
  std::optional<double> false_alarms_per_well_year;
  // The alarm episodes of the wells that have their figures, pooled.
  AlarmScore alarms;
  std::optional<double> alarm_lead_median;
};

// Quartiles by linear interpolation between order statistics.
BacktestSummary summarise(const std::vector<WellBacktest>& wells);

struct BacktestSettings {
  Json asset_defaults = Json::make_object();
  Json threshold_defaults = Json::make_object();
  unsigned jobs = 1;
  double step_hours = 24.0;
  double horizon_days = 90.0;
  Progress* progress = nullptr;
};

// One row per well, in input order; positions 0, 1, 2 ...
std::vector<WellBacktest> backtest_wells(const std::vector<WellInput>& wells, const std::vector<FailureEvent>& events,
                                         const BacktestSettings& settings);

// The per-well table with the summary under it, and the per-well CSV
// (asset,failure_at,first_watch_at,first_alert_at,first_critical_at,
// lead_days_alert,lead_days_critical,false_alarm_episodes,replays,error,
// then what a merge needs to give the table and summary of one run:
// position,file,kind,exposure_days,horizon_days; then the alarm episodes'
// figures, alarm_f1,alarm_false_alarm_rate,alarm_miss_rate,alarm_faults,
// alarm_faults_detected,alarm_false_episodes,alarm_false_episodes_per_hour,
// alarm_delay_s,alarm_lead_days, and the counts they are made of,
// alarm_true_positive_rows,alarm_false_positive_rows,
// alarm_false_negative_rows,alarm_true_negative_rows,alarm_normal_hours;
// CR LF line ends, shortest round-trip numbers). The table shows the
// episodes' figures per well and pooled under the summary.
std::string backtest_table(const std::vector<WellBacktest>& wells, const BacktestSummary& summary, double horizon_days);
std::string backtest_csv(const std::vector<WellBacktest>& wells, double horizon_days);

// The rows of a backtest CSV and the horizon they were scored with (90 when
// there is no row); a CSV written before the alarm columns reads as rows
// without alarm figures. Throws InputError naming the row or column that does not
// fit, or rows scored with different horizons.
struct BacktestRows {
  std::vector<WellBacktest> wells;
  double horizon_days = 90.0;
};
BacktestRows read_backtest_csv(std::string_view text);

// Shards' rows in the order of one run. Throws InputError when two rows claim
// one position or the shards were scored with different horizons.
BacktestRows merge_backtest_rows(std::vector<BacktestRows> shards);

// The `backtest` sub-command; argv[0] is "backtest". Exit status as screen's.
int backtest_command(int argc, char** argv);

}  // namespace rvlt::fleet
