/*
 * Replays the screening of wells at successive past instants and scores the resulting statuses
 * against known failure times. backtest_command gathers options, events and wells; backtest_wells
 * loads them in batches, runs replays and alarm searches as parallel tasks on a WellState, and
 * turns that state into a WellBacktest row. score_replays judges the statuses, backtest_alarms the
 * alarm episodes, and summarise pools the rows for the table. The CSV form carries the same rows
 * between sharded runs: read_backtest_csv reads back what backtest_csv writes, and
 * merge_backtest_rows restores input order by position.
 */
#include "fleet/backtest.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <tuple>

#include "core/model/calibration.h"
#include "core/model/errors.h"
#include "core/io/numbers.h"
#include "core/analysis/alarms.h"
#include "core/analysis/pipeline.h"
#include "core/analysis/replay.h"
#include "core/io/csv_field.h"
#include "core/io/file_output.h"
#include "core/io/text_table.h"
#include "core/io/text.h"
#include "core/io/timestamps.h"
#include "core/runtime/memory_policy.h"
#include "fleet/command_line.h"

namespace rvlt::fleet {

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: ravolith-welvantis backtest [-h] --events EVENTS.csv [--step-hours H] [--horizon-days D]\n"
    "                                   [--manifest FILE.csv] [--asset FILE.json] [--thresholds FILE.json]\n"
    "                                   [--jobs N] [--out FILE.csv] [--shard I/N|auto] [--quiet] PATH...\n"
    "       ravolith-welvantis backtest --merge OUT.csv SHARD.csv...";

constexpr double MICROSECONDS_PER_DAY = 86'400e6;
constexpr double DAYS_PER_YEAR = 365.25;

// The analysis is fed whole histories of up to this many file bytes at once,
// so that a large fleet of long histories never sits in memory together.
constexpr std::uintmax_t BATCH_BYTES = 256ull << 20;
// Caps a batch whose files are so small that the byte limit alone would admit thousands of wells
// at once.
constexpr std::size_t BATCH_WELLS = 512;

// Ranks statuses so that a higher one also satisfies the lower thresholds: CRITICAL passes the
// tests for ALERT and WATCH. Any other text, including the empty status of a replay that has not
// run, ranks 0.
int level(const std::string& status) {
  if (status == "CRITICAL") return 3;
  if (status == "ALERT") return 2;
  if (status == "WATCH") return 1;
  return 0;
}

// Signed: negative when to lies before from, which score_replays relies on when it clamps
// exposure. 129,600,000,000 microseconds give 1.5 days.
double days_between(Instant from, Instant to) {
  return static_cast<double>((to - from).count()) / MICROSECONDS_PER_DAY;
}

// Matches the trimmed header text exactly, case included. When a name occurs twice the leftmost
// column wins.
std::optional<std::size_t> column_of(const std::vector<std::string>& header, std::string_view name) {
  for (std::size_t c = 0; c < header.size(); ++c)
    if (trim_space(header[c]) == name) return c;
  return std::nullopt;
}

// Linear interpolation between order statistics of sorted values.
double quantile(const std::vector<double>& sorted, double q) {
  // The input must be sorted and not empty, since size() - 1 would wrap around on an empty vector;
  // summarise checks for that first. For 10, 20, 40, 80 and q = 0.25 the position is 0.75, giving
  // 10 + 10 * 0.75 = 17.5; q = 0.5 gives position 1.5 and 30.
  const double position = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // Clamped so that a single value, or q = 1, interpolates the last element with itself instead of
  // reading past the end.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (position - static_cast<double>(below));
}

// An absent instant becomes an empty cell, which instant_of turns back into an absent one on
// reading.
std::string instant_cell(const std::optional<Instant>& at) { return at ? iso_text(*at) : ""; }

}  // namespace

// Turns the events text into at most one failure for an asset. Columns are found by name, so their
// order is free and further columns are ignored; kind may be missing. The first bad row stops the
// whole read with an InputError that names it.
std::vector<FailureEvent> read_events_csv(std::string_view text) {
  const auto records = read_csv_records(text);
  if (records.empty()) throw InputError("The events CSV has no header row.");
  const auto asset_column = column_of(records.front(), "asset");
  const auto time_column = column_of(records.front(), "failure_at");
  const auto kind_column = column_of(records.front(), "kind");
  if (!asset_column || !time_column) throw InputError("The events CSV needs the columns asset and failure_at.");
  std::vector<FailureEvent> events;
  std::map<std::string, std::size_t> seen;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& record = records[r];
    // A missing column and a row too short to reach it both read as an empty cell, so the checks
    // below treat them alike.
    auto cell = [&](std::optional<std::size_t> c) {
      return c && *c < record.size() ? std::string(trim_space(record[*c])) : std::string{};
    };
    // Rows are counted from 1 with the header as row 1, so the first data record (r = 1) is
    // reported as row 2.
    const std::string where = "Events row " + std::to_string(r + 1) + ": ";
    FailureEvent event{cell(asset_column), Instant{}, cell(kind_column)};
    const std::string time = cell(time_column);
    // The kind is not looked at here: a row that holds only a kind is skipped too.
    if (event.asset.empty() && time.empty()) continue;  // a blank line of commas
    if (event.asset.empty()) throw InputError(where + "the asset is empty.");
    // Has to come before parsing, because _parse_timestamp accepts empty text and would yield
    // 1970-01-01 as the failure instant.
    if (time.empty()) throw InputError(where + "failure_at is empty.");
    try {
      event.failure_at = _parse_timestamp(time, 0);
    } catch (const InputError& error) {
      throw InputError(where + error.what());
    }
    // backtest_wells looks a failure up by asset name alone, so a second event for the same asset
    // could not be told apart and is rejected. The name is copied into the map before the event is
    // moved into the result.
    if (!seen.emplace(event.asset, r + 1).second)
      throw InputError(where + "the asset " + event.asset + " already has an event.");
    events.push_back(std::move(event));
  }
  return events;
}

// Lists the instants to replay: multiples of the step after the first row, then the last row
// itself. Hourly rows from 0 h to 50 h with a 24 h step give 24 h, 48 h and 50 h. Too short a
// history or a step that is not positive gives an empty list, and the step check also keeps the
// loop from running forever.
std::vector<Instant> replay_instants(const std::vector<Instant>& timestamps, std::chrono::microseconds step) {
  std::vector<Instant> instants;
  if (timestamps.size() < calibration::MIN_HISTORY_ROWS || step.count() <= 0) return instants;
  const Instant last = timestamps.back();
  // Instants before the eighth row are left out, as too few rows would be visible then. Index 7 is
  // valid only while MIN_HISTORY_ROWS is at least 8.
  const Instant eighth = timestamps[7];
  // The strict comparison keeps the last row out of the loop; it is appended afterwards, so it
  // appears once even when a step lands exactly on it.
  for (Instant at = timestamps.front() + step; at < last; at += step)
    if (at >= eighth) instants.push_back(at);
  instants.push_back(last);
  return instants;
}

// Counts the rows at or before the instant; a row stamped exactly at it is included. The search is
// binary, so the timestamps must be ascending. For rows at 1, 2 and 3 h, an instant of 2 h gives 2
// and one of 0.5 h gives 0.
std::size_t rows_up_to(const std::vector<Instant>& timestamps, Instant at) {
  return static_cast<std::size_t>(std::upper_bound(timestamps.begin(), timestamps.end(), at) - timestamps.begin());
}

// Copies the first rows of the timestamps and of each series, so the result does not depend on the
// original staying alive. A count beyond the history is cut to its length. Each series must hold
// at least that many values, as its end iterator is computed without a check.
TelemetryHistory history_prefix(const TelemetryHistory& history, std::size_t rows) {
  rows = std::min(rows, history.timestamps.size());
  TelemetryHistory prefix;
  prefix.source = history.source;
  prefix.timestamps.assign(history.timestamps.begin(), history.timestamps.begin() + static_cast<std::ptrdiff_t>(rows));
  for (const auto& [name, series] : history.data)
    prefix.data.set(name, Series(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(rows)));
  // The cut history has to pass the history checks in its own right; a failure here leaves by
  // exception and no prefix is returned.
  check_history(prefix);
  return prefix;
}

// Replays a single instant by cutting the history first and analysing only the cut, so no row
// later than the instant can influence the status. backtest_wells takes another route, with one
// prepared basis shared by all replays of a well.
Replay replay_at(const TelemetryHistory& history, Instant at, const AssetConfig& asset, const Thresholds& limits) {
  const std::size_t rows = rows_up_to(history.timestamps, at);
  const AnalysisResult result = analyze_history(history_prefix(history, rows), asset, limits);
  return Replay{at, rows, result.latest_risk, result.status};
}

// Scores one well from its replays, which must be in ascending order of time since the first and
// last of them bound the exposure. Example: failure on day 200 and a 90-day horizon put the
// window's start on day 110. ALERT on days 100 and 101 is one false episode; ALERT next on day 115
// gives a lead of 85 days.
WellBacktest score_replays(const std::vector<Replay>& all, std::optional<Instant> failure_at, double horizon_days) {
  WellBacktest well;
  well.failure_at = failure_at;
  std::vector<const Replay*> replays;
  // Replays after the failure are dropped here as well, so the function also holds for callers
  // that pass the full list. Pointers avoid copies and stay valid because the input is not
  // changed.
  for (const Replay& replay : all)
    if (!failure_at || replay.at <= *failure_at) replays.push_back(&replay);
  well.replays = replays.size();
  // Leaves the function before front() and back() are used below. The well then counts as replayed
  // with no exposure.
  if (replays.empty()) return well;

  // Rounded to whole microseconds: 90 days become 7,776,000,000,000. The command's limit of
  // 1,000,000 days is 8.64e16, well inside 64 bits.
  const auto horizon = std::chrono::microseconds(std::llround(horizon_days * MICROSECONDS_PER_DAY));
  // Without a failure no replay lies within a horizon, so every alarm is false.
  const Instant window_start = failure_at ? *failure_at - horizon : Instant::max();
  const Instant failure = failure_at ? *failure_at : Instant::max();
  bool in_episode = false;
  for (const Replay* replay : replays) {
    const int l = level(replay->status);
    // The first_ fields record the earliest replay at or above each level, whether or not it lies
    // in the horizon. A well that jumps straight to CRITICAL gets all three at the same instant.
    if (l >= 1 && !well.first_watch_at) well.first_watch_at = replay->at;
    if (l >= 2 && !well.first_alert_at) well.first_alert_at = replay->at;
    if (l >= 3 && !well.first_critical_at) well.first_critical_at = replay->at;
    const bool within = replay->at >= window_start;
    // Only replays inside the window give a lead, so it never exceeds the horizon. An ALERT that
    // began earlier and still stands takes its lead from the first replay inside the window.
    if (within && l >= 2 && !well.lead_days_alert) well.lead_days_alert = days_between(replay->at, failure);
    if (within && l >= 3 && !well.lead_days_critical) well.lead_days_critical = days_between(replay->at, failure);
    // An episode is a run of consecutive replays at ALERT or above and is judged by where it
    // starts. A run that begins before the window and lasts into it is therefore one false episode
    // and may still provide a lead.
    if (l >= 2 && !in_episode && !within) ++well.false_alarm_episodes;
    in_episode = l >= 2;
  }
  // Exposure is the time in which an alarm would have been false, so it stops at the window's
  // start. First replay on day 7, window from day 110: 103 days. When the first replay already
  // lies inside the window the difference is negative and becomes 0.
  const Instant exposure_end = std::min(window_start, replays.back()->at);
  well.exposure_days = std::max(0.0, days_between(replays.front()->at, exposure_end));
  return well;
}

// Finds alarm episodes in the well's rows up to its failure and scores them row by row,
// independently of the stepwise replays. Gives nothing when fewer than MIN_HISTORY_ROWS rows
// remain up to the failure.
std::optional<WellAlarms> backtest_alarms(const TelemetryHistory& history, std::optional<Instant> failure_at,
                                          double horizon_days, const AssetConfig& asset, const Thresholds& limits) {
  const std::vector<Instant>& t = history.timestamps;
  const std::size_t span = failure_at ? rows_up_to(t, *failure_at) : t.size();
  if (span < calibration::MIN_HISTORY_ROWS) return std::nullopt;
  const auto horizon = std::chrono::microseconds(std::llround(horizon_days * MICROSECONDS_PER_DAY));
  // Index of the first row inside the horizon. It equals span when there is no failure or when no
  // row falls into the horizon, and then no row is labelled as fault below.
  const std::size_t fault_from =
      failure_at ? static_cast<std::size_t>(std::lower_bound(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(span),
                                                             *failure_at - horizon) -
                                            t.begin())
                 : span;
  // A baseline reaching into the horizon would take the failure's warning
  // for the well's healthy state.
  const std::size_t baseline_rows = std::max<std::size_t>(
      calibration::MIN_HISTORY_ROWS, std::min(baseline_length(span, DEFAULT_BASELINE_FRACTION), fault_from));
  // The history is copied only when rows follow the failure. Otherwise scored refers to the
  // caller's history, which must stay alive and unchanged during the call.
  std::optional<TelemetryHistory> prefix;
  if (span < t.size()) prefix = history_prefix(history, span);
  const TelemetryHistory& scored = prefix ? *prefix : history;
  AlarmBaseline baseline;
  // The baseline is pinned by the instants of its first and last row. If baseline_length gave 300
  // rows but the horizon began at row 200, it would end at t[199], unless MIN_HISTORY_ROWS asks
  // for more. The index stays in range because fault_from is at most span and MIN_HISTORY_ROWS was
  // checked against span.
  baseline.pinned = std::make_pair(t.front(), t[baseline_rows - 1]);
  const AlarmResult found = detect_alarms(scored, baseline, AlarmParameters{}, asset, limits);
  // One label for each scored row: false for normal operation, true from the horizon's start to
  // the failure.
  std::vector<bool> labels(span, false);
  std::fill(labels.begin() + static_cast<std::ptrdiff_t>(std::min(fault_from, span)), labels.end(), true);
  WellAlarms out;
  out.score = score_alarms(scored, found.episodes, labels, found.rows.baseline_end);
  if (failure_at && !out.score.delays_seconds.empty()) {
    // When the baseline reaches into the horizon, the fault is counted from the first row after
    // the baseline. The delay is taken off the time from there to the failure: a start 90 days
    // before it and a delay of 864,000 seconds (10 days) leave a lead of 80 days.
    const Instant fault_start = t[std::max(fault_from, found.rows.baseline_end)];
    out.lead_days = days_between(fault_start, *failure_at) - out.score.delays_seconds.front() / 86'400.0;
  }
  return out;
}

// Pools the rows into fleet figures. Wells with an error count in wells but nowhere else, so wells
// minus replayed is the number that failed. It needs nothing but the rows, which is why a merge
// can recompute the same summary from CSV.
BacktestSummary summarise(const std::vector<WellBacktest>& wells) {
  BacktestSummary summary;
  summary.wells = wells.size();
  std::vector<double> leads;
  double exposure_days = 0.0;
  for (const WellBacktest& well : wells) {
    if (!well.error.empty()) continue;
    ++summary.replayed;
    if (well.failure_at) ++summary.failures;
    if (well.lead_days_alert) leads.push_back(*well.lead_days_alert);
    summary.false_alarm_episodes += well.false_alarm_episodes;
    exposure_days += well.exposure_days;
  }
  // A failure counts as detected when the well has an ALERT lead, which score_replays sets only
  // inside the horizon.
  summary.detected = leads.size();
  if (!leads.empty()) {
    std::sort(leads.begin(), leads.end());
    summary.lead_q1 = quantile(leads, 0.25);
    summary.lead_median = quantile(leads, 0.5);
    summary.lead_q3 = quantile(leads, 0.75);
  }
  summary.well_years = exposure_days / DAYS_PER_YEAR;
  // Without exposure the rate stays unset and prints as a dash instead of dividing by zero. With
  // 730.5 days, which are 2 well-years, 3 episodes give 1.5.
  if (summary.well_years > 0.0)
    summary.false_alarms_per_well_year = static_cast<double>(summary.false_alarm_episodes) / summary.well_years;
  std::vector<double> alarm_leads;
  for (const WellBacktest& well : wells) {
    // Alarm figures are optional even for a replayed well, so these pooled counts can cover fewer
    // wells than the replay figures above.
    if (!well.error.empty() || !well.alarms) continue;
    summary.alarms.add(*well.alarms);
    if (well.alarm_lead_days) alarm_leads.push_back(*well.alarm_lead_days);
  }
  if (!alarm_leads.empty()) {
    std::sort(alarm_leads.begin(), alarm_leads.end());
    summary.alarm_lead_median = quantile(alarm_leads, 0.5);
  }
  return summary;
}

namespace {

// One well on its way through a batch.
struct WellState {
  // Filled in three stages: load_well sets everything but the results, the tasks write replays,
  // errors and alarms, and finish_well condenses them into outcome and releases the rest.
  WellBacktest outcome;
  AssetConfig asset;
  Thresholds limits;
  TelemetryHistory history;
  ReplayBasis basis;
  std::optional<Instant> failure_at;
  std::vector<Replay> replays;
  std::vector<std::string> errors;  // one per replay, empty when it ran
  std::optional<WellAlarms> alarms;
};

// Prepares one well for its tasks. It runs in parallel with other wells and writes only to its own
// state. An exception becomes the well's error text, so one unreadable file does not stop the
// batch.
void load_well(const WellInput& input, const std::map<std::string, const FailureEvent*>& events,
               const BacktestSettings& settings, std::chrono::microseconds step, WellState& well) {
  well.outcome.asset = input.asset_name;
  well.outcome.file = input.file;
  if (const auto it = events.find(input.asset_name); it != events.end()) {
    well.failure_at = it->second->failure_at;
    well.outcome.kind = it->second->kind;
  }
  try {
    std::tie(well.asset, well.limits) = well_records(input, settings.asset_defaults, settings.threshold_defaults);
    well.history = load_well_history(input);
    for (const Instant at : replay_instants(well.history.timestamps, step)) {
      // Replays after the failure would judge the next run, not this one.
      if (well.failure_at && at > *well.failure_at) break;
      // Only the instant is known yet; rows, risk and status are placeholders until the replay's
      // task overwrites them.
      well.replays.push_back(Replay{at, 0, 0.0, {}});
    }
    // Sized before the tasks start, so that threads assign to existing elements and the vector
    // never grows under them.
    well.errors.assign(well.replays.size(), {});
    if (!well.replays.empty()) {
      std::vector<std::size_t> rows;
      // The basis is prepared for exactly these row counts. backtest_wells derives the counts for
      // its tasks with the same rows_up_to call, so both must keep using the same rule.
      for (const Replay& replay : well.replays) rows.push_back(rows_up_to(well.history.timestamps, replay.at));
      well.basis = prepare_replays(well.history, well.asset, well.limits, std::move(rows));
    }
  } catch (const std::exception& error) {
    well.outcome.error = error.what();
  }
}

// Ends a well's way through the batch. The first failed replay, in order of time, fails the whole
// well, because scoring the remaining replays would leave gaps in episodes and leads.
void finish_well(WellState& well, const BacktestSettings& settings) {
  if (well.outcome.error.empty()) {
    for (const std::string& error : well.errors) {
      if (!error.empty()) {
        well.outcome.error = error;
        break;
      }
    }
  }
  if (well.outcome.error.empty()) {
    WellBacktest scored = score_replays(well.replays, well.failure_at, settings.horizon_days);
    if (well.alarms) {
      scored.alarms = std::move(well.alarms->score);
      scored.alarm_lead_days = well.alarms->lead_days;
    }
    // score_replays returns a fresh row without names, so these are carried over before the old
    // outcome is replaced.
    scored.asset = std::move(well.outcome.asset);
    scored.file = std::move(well.outcome.file);
    scored.kind = std::move(well.outcome.kind);
    well.outcome = std::move(scored);
  } else {
    well.outcome.failure_at = well.failure_at;
  }
  if (settings.progress != nullptr) {
    std::string outcome = well.outcome.error.empty()
                              ? std::to_string(well.outcome.replays) + " replays, first ALERT " +
                                    (well.outcome.first_alert_at ? iso_text(*well.outcome.first_alert_at) : "none")
                              : "failed: " + well.outcome.error;
    // Reported before the history is cleared below, as the row count is taken from it.
    settings.progress->finished(well.outcome.file, well.history.timestamps.size(), outcome);
  }
  // Frees the large parts at once; only outcome is still needed by the caller.
  well.basis = {};
  well.history = {};
  well.replays.clear();
  well.alarms.reset();
}

}  // namespace

// Returns one row for each input well, in input order, whatever order the tasks ran in. A batch
// passes through loading, tasks and finishing before the next is loaded, which bounds the
// histories held in memory.
std::vector<WellBacktest> backtest_wells(const std::vector<WellInput>& wells, const std::vector<FailureEvent>& events,
                                         const BacktestSettings& settings) {
  // Holds pointers into events, which must therefore outlive the call. Should an asset occur
  // twice, emplace keeps the first.
  std::map<std::string, const FailureEvent*> by_asset;
  for (const FailureEvent& event : events) by_asset.emplace(event.asset, &event);
  // 24 hours become 86,400,000,000 microseconds. The floor of 1 matters because replay_instants
  // returns nothing for a step of 0.
  const auto step = std::chrono::microseconds(std::max(1LL, std::llround(settings.step_hours * 3600e6)));

  std::vector<WellBacktest> outcomes;
  outcomes.reserve(wells.size());
  std::size_t begin = 0;
  while (begin < wells.size()) {
    std::size_t end = begin;
    std::uintmax_t bytes = 0;
    // The first well is admitted whatever its size, so each round makes progress even with a file
    // above the limit. The limit is tested before a file is added and can be overshot by one: with
    // files of 200 MiB a batch takes two.
    while (end < wells.size() && end - begin < BATCH_WELLS && (end == begin || bytes < BATCH_BYTES)) {
      bytes += well_bytes(wells[end]);
      ++end;
    }
    std::vector<WellState> batch(end - begin);
    run_parallel(batch.size(), settings.jobs,
                 [&](std::size_t i) { load_well(wells[begin + i], by_asset, settings, step, batch[i]); });

    // Every replay of the batch is one task, and so are each well's alarm
    // episodes; the longest go first so that the threads finish together.
    constexpr std::size_t ALARMS = static_cast<std::size_t>(-1);
    struct Task {
      // Index within the batch, not within the whole list of wells.
      std::size_t well;
      std::size_t replay;  // ALARMS: the well's alarm episodes
      std::size_t rows;
    };
    std::vector<Task> tasks;
    for (std::size_t w = 0; w < batch.size(); ++w) {
      for (std::size_t r = 0; r < batch[w].replays.size(); ++r)
        tasks.push_back({w, r, rows_up_to(batch[w].history.timestamps, batch[w].replays[r].at)});
      if (!batch[w].replays.empty()) tasks.push_back({w, ALARMS, batch[w].history.timestamps.size()});
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.rows > b.rows; });
    run_parallel(tasks.size(), settings.jobs, [&](std::size_t t) {
      WellState& well = batch[tasks[t].well];
      if (tasks[t].replay == ALARMS) {
        // The figures are a by-product: a well whose episodes cannot be
        // found keeps its replays' row and shows none.
        try {
          well.alarms = backtest_alarms(well.history, well.failure_at, settings.horizon_days, well.asset, well.limits);
        } catch (const std::exception&) {
          well.alarms.reset();
        }
        return;
      }
      // A task writes only its own elements of replays and errors, and a well has a single alarm
      // task, so the tasks need no lock between them.
      Replay& replay = well.replays[tasks[t].replay];
      try {
        const ReplayRisk risk = replay_risk(well.basis, tasks[t].rows);
        replay = Replay{replay.at, tasks[t].rows, risk.risk, risk.status};
      } catch (const std::exception& error) {
        well.errors[tasks[t].replay] = error.what();
      }
    });

    for (WellState& well : batch) {
      // Runs after all tasks, one well after another, so progress lines and rows follow the input
      // order. The position is the row's index in that order; backtest_command remaps it when the
      // run is a shard.
      finish_well(well, settings);
      well.outcome.position = outcomes.size();
      outcomes.push_back(std::move(well.outcome));
    }
    begin = end;
  }
  return outcomes;
}

namespace {

// Rates without a denominator may come out as not finite; they show as a dash.
std::string figure(double value, int decimals) { return std::isfinite(value) ? fixed_text(value, decimals) : "-"; }

std::string days_text(const std::optional<double>& days) { return days ? fixed_text(*days, 1) + " d" : "-"; }

// The alarm episodes' figures, after everything the table showed before
// them: per well, then pooled.
std::string alarm_table(const std::vector<WellBacktest>& wells, const BacktestSummary& summary, double horizon_days) {
  // Lists the wells that have alarm figures and returns empty text when there are none, so the
  // table then ends as it would without this section.
  std::vector<std::vector<std::string>> cells = {
      {"asset", "scored rows", "F1", "false alarm %", "miss %", "fault found", "false ep/h", "delay", "lead"}};
  for (const WellBacktest& well : wells) {
    if (!well.error.empty() || !well.alarms) continue;
    const AlarmScore& a = *well.alarms;
    const double delay = a.median_delay_seconds();
    cells.push_back({well.asset,
                     std::to_string(a.true_positive + a.false_positive + a.false_negative + a.true_negative),
                     figure(a.f1(), 3), figure(100.0 * a.false_alarm_rate(), 1), figure(100.0 * a.miss_rate(), 1),
                     a.events == 0 ? "-" : a.events_detected > 0 ? "yes" : "no",
                     figure(a.false_episodes_per_hour(), 2),
                     days_text(std::isfinite(delay) ? std::optional<double>(delay / 86'400.0) : std::nullopt),
                     days_text(well.alarm_lead_days)});
  }
  if (cells.size() == 1) return "";
  const AlarmScore& all = summary.alarms;
  const double delay = all.median_delay_seconds();
  std::string text = "\nalarm episodes (the rows after each well's baseline up to its failure; those within " +
                     fixed_text(horizon_days, 0) + " days before it are its fault):\n";
  text += text_table(cells, {false, true, true, true, true, false, true, true, true});
  text += "\nalarm episodes, pooled: F1 " + figure(all.f1(), 3) + ", false alarms " +
          figure(100.0 * all.false_alarm_rate(), 1) + " %, missed " + figure(100.0 * all.miss_rate(), 1) +
          " %, faults detected " + std::to_string(all.events_detected) + "/" + std::to_string(all.events) + ", " +
          figure(all.false_episodes_per_hour(), 2) + " false episodes per hour of normal data\n";
  text += "median delay from the horizon's start to the alarm: " +
          days_text(std::isfinite(delay) ? std::optional<double>(delay / 86'400.0) : std::nullopt) +
          ", median lead before the failure: " + days_text(summary.alarm_lead_median) + "\n";
  return text;
}

}  // namespace

// Lays out one line for each well, failed ones included with their error text, followed by the
// fleet summary and the alarm section. The summary must come from the same wells and horizon,
// since nothing here recomputes or checks it.
std::string backtest_table(const std::vector<WellBacktest>& wells, const BacktestSummary& summary,
                           double horizon_days) {
  const std::vector<std::string> header = {"asset",      "failure_at", "first WATCH",  "first ALERT", "first CRITICAL",
                                           "lead ALERT", "lead CRIT.", "false alarms", "replays",     "error"};
  std::vector<std::vector<std::string>> cells = {header};
  auto days = [](const std::optional<double>& value) { return value ? fixed_text(*value, 1) + " d" : "-"; };
  auto instant = [](const std::optional<Instant>& at) { return at ? iso_text(*at) : "-"; };
  for (const WellBacktest& well : wells) {
    cells.push_back({well.asset, instant(well.failure_at), instant(well.first_watch_at), instant(well.first_alert_at),
                     instant(well.first_critical_at), days(well.lead_days_alert), days(well.lead_days_critical),
                     std::to_string(well.false_alarm_episodes), std::to_string(well.replays), well.error});
  }
  std::string table = text_table(cells);
  table += "\nwells: " + std::to_string(summary.wells) + " (replayed " + std::to_string(summary.replayed) +
           ", could not be replayed " + std::to_string(summary.wells - summary.replayed) + ")\n";
  table += "failures: " + std::to_string(summary.failures) + ", detected within " + fixed_text(horizon_days, 0) +
           " days: " + std::to_string(summary.detected) + "\n";
  table += "lead time from first ALERT (days): ";
  table += summary.lead_median ? "median " + fixed_text(*summary.lead_median, 1) + ", quartiles " +
                                     fixed_text(*summary.lead_q1, 1) + " to " + fixed_text(*summary.lead_q3, 1)
                               : "-";
  table += "\nfalse-alarm episodes: " + std::to_string(summary.false_alarm_episodes) + " over " +
           fixed_text(summary.well_years, 2) + " well-years (" +
           (summary.false_alarms_per_well_year ? fixed_text(*summary.false_alarms_per_well_year, 2) : "-") +
           " per well-year)\n";
  table += alarm_table(wells, summary, horizon_days);
  return table;
}

namespace {

// The alarm columns came later, after every other: a shard written before
// them still merges.
constexpr std::string_view CSV_HEADER_BEFORE_ALARMS =
    "asset,failure_at,first_watch_at,first_alert_at,first_critical_at,lead_days_alert,lead_days_critical,"
    "false_alarm_episodes,replays,error,position,file,kind,exposure_days,horizon_days";
// Must stay in step with three places: the cell order in backtest_csv, the fixed indices in
// read_backtest_csv and alarm_cells, and CSV_COLUMNS. The reader compares the header as a whole,
// so renaming a column makes older files unreadable.
constexpr std::string_view CSV_HEADER =
    "asset,failure_at,first_watch_at,first_alert_at,first_critical_at,lead_days_alert,lead_days_critical,"
    "false_alarm_episodes,replays,error,position,file,kind,exposure_days,horizon_days,"
    "alarm_f1,alarm_false_alarm_rate,alarm_miss_rate,alarm_faults,alarm_faults_detected,alarm_false_episodes,"
    "alarm_false_episodes_per_hour,alarm_delay_s,alarm_lead_days,alarm_true_positive_rows,alarm_false_positive_rows,"
    "alarm_false_negative_rows,alarm_true_negative_rows,alarm_normal_hours";
// 15 columns from before the alarms plus 14 alarm columns.
constexpr std::size_t CSV_COLUMNS = 29;

std::string row_message(std::size_t line, std::string_view column, std::string_view what) {
  return "Row " + std::to_string(line) + ": " + std::string(column) + " " + std::string(what);
}

// Tells an empty cell (nothing) from text that is not a number (an InputError naming row and
// column). Callers decide whether empty is allowed.
std::optional<double> number_cell(const std::string& cell, std::size_t line, std::string_view column) {
  const std::string_view trimmed = trim_space(cell);
  if (trimmed.empty()) return std::nullopt;
  const std::optional<double> value = read_number_cell(trimmed);
  if (!value) throw InputError(row_message(line, column, "'" + std::string(trimmed) + "' is not a number."));
  return value;
}

std::size_t count_cell(const std::string& cell, std::size_t line, std::string_view column) {
  const std::optional<double> value = number_cell(cell, line, column);
  // Written as a negated range so that NaN is refused too. Below 9.0e15 a double holds whole
  // numbers exactly, so the cast loses nothing: 12 passes, while 1.5, -1 and an empty cell are
  // refused.
  if (!value || !(*value >= 0 && *value < 9.0e15) || std::floor(*value) != *value)
    throw InputError(row_message(line, column, "is not a whole number."));
  return static_cast<std::size_t>(*value);
}

std::optional<Instant> instant_of(const std::string& cell, std::size_t line, std::string_view column) {
  // Empty text must be handled here, as _parse_timestamp would read it as 1970-01-01 and invent an
  // event.
  const std::string_view trimmed = trim_space(cell);
  if (trimmed.empty()) return std::nullopt;
  try {
    return _parse_timestamp(trimmed, 0);
  } catch (const InputError&) {
    throw InputError(row_message(line, column, "'" + std::string(trimmed) + "' is not a timestamp."));
  }
}

// A row's alarm figures from the counts they are made of (columns 18 to 28).
AlarmScore alarm_cells(const std::vector<std::string>& cell, std::size_t line) {
  // The rates in columns 15 to 17 and 21 are not read, because AlarmScore derives them from the
  // counts. Editing a rate in a shard therefore changes nothing in the merge.
  AlarmScore a;
  a.files = 1;
  a.events = count_cell(cell[18], line, "alarm_faults");
  a.events_detected = count_cell(cell[19], line, "alarm_faults_detected");
  a.false_episodes = count_cell(cell[20], line, "alarm_false_episodes");
  if (const std::optional<double> delay = number_cell(cell[22], line, "alarm_delay_s")) {
    if (!(*delay >= 0.0 && std::isfinite(*delay))) throw InputError(row_message(line, "alarm_delay_s", "is not a delay."));
    a.delays_seconds = {*delay};
  }
  a.true_positive = count_cell(cell[24], line, "alarm_true_positive_rows");
  a.false_positive = count_cell(cell[25], line, "alarm_false_positive_rows");
  a.false_negative = count_cell(cell[26], line, "alarm_false_negative_rows");
  a.true_negative = count_cell(cell[27], line, "alarm_true_negative_rows");
  a.normal_hours = number_cell(cell[28], line, "alarm_normal_hours").value_or(0.0);
  if (!(a.normal_hours >= 0.0 && std::isfinite(a.normal_hours)))
    throw InputError(row_message(line, "alarm_normal_hours", "is not a number of hours."));
  // A row carries at most one delay, so the detected count must be 1 with a delay and 0 without.
  // One fault, one detected and a delay of 864000 pass; the same row with an empty delay is
  // refused.
  if (a.events_detected > a.events || a.delays_seconds.size() != a.events_detected)
    throw InputError(row_message(line, "alarm_faults_detected", "does not fit alarm_faults and alarm_delay_s."));
  return a;
}

}  // namespace

// Writes failed wells too, so that a merge still counts them. The horizon is repeated in each row
// because leads and exposure depend on it and the reader has to compare it across shards.
std::string backtest_csv(const std::vector<WellBacktest>& wells, double horizon_days) {
  std::string text(CSV_HEADER);
  text += "\r\n";
  for (const WellBacktest& well : wells) {
    std::vector<std::string> cells = {
        well.asset,
        instant_cell(well.failure_at),
        instant_cell(well.first_watch_at),
        instant_cell(well.first_alert_at),
        instant_cell(well.first_critical_at),
        well.lead_days_alert ? shortest_real(*well.lead_days_alert) : "",
        well.lead_days_critical ? shortest_real(*well.lead_days_critical) : "",
        std::to_string(well.false_alarm_episodes),
        std::to_string(well.replays),
        well.error,
        std::to_string(well.position),
        well.file,
        well.kind,
        shortest_real(well.exposure_days),
        shortest_real(horizon_days),
    };
    if (well.alarms) {
      const AlarmScore& a = *well.alarms;
      // The rates are for a reader; a merge reads the counts they are made of.
      const auto real = [](double v) { return std::isfinite(v) ? shortest_real(v) : std::string(); };
      cells.insert(cells.end(), {real(a.f1()), real(a.false_alarm_rate()), real(a.miss_rate()),
                                 std::to_string(a.events), std::to_string(a.events_detected),
                                 std::to_string(a.false_episodes), real(a.false_episodes_per_hour()),
                                 real(a.median_delay_seconds()),
                                 well.alarm_lead_days ? shortest_real(*well.alarm_lead_days) : "",
                                 std::to_string(a.true_positive), std::to_string(a.false_positive),
                                 std::to_string(a.false_negative), std::to_string(a.true_negative),
                                 shortest_real(a.normal_hours)});
    } else {
      // Pads with 14 empty cells so that each row has the header's width. The empty alarm_faults
      // cell is what tells the reader that the well has no alarm figures.
      cells.resize(CSV_COLUMNS);
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) text += ',';
      text += csv_field(cells[c]);
    }
    text += "\r\n";
  }
  return text;
}

// Reads a shard back into rows, accepting the current header or the one without alarm columns. Any
// malformed cell ends the read with an InputError.
BacktestRows read_backtest_csv(std::string_view text) {
  const auto records = read_csv_records(text);
  if (records.empty()) throw InputError("The backtest CSV has no header row.");
  std::string header;
  // The header is joined again through csv_field, so a file whose header cells were needlessly
  // quoted still compares equal.
  for (const std::string& cell : records.front()) header += (header.empty() ? "" : ",") + csv_field(cell);
  const bool with_alarms = header == CSV_HEADER;
  if (!with_alarms && header != CSV_HEADER_BEFORE_ALARMS)
    throw InputError("The backtest CSV does not have the columns " + std::string(CSV_HEADER) + ".");
  BacktestRows rows;
  std::optional<double> horizon;
  for (std::size_t r = 1; r < records.size(); ++r) {
    std::vector<std::string> cell = records[r];
    // Makes all the fixed indices below valid: short rows, among them those of the older 15-column
    // form, gain empty cells, and longer ones are cut.
    cell.resize(CSV_COLUMNS);
    const std::size_t line = r + 1;
    WellBacktest well;
    well.asset = cell[0];
    well.failure_at = instant_of(cell[1], line, "failure_at");
    well.first_watch_at = instant_of(cell[2], line, "first_watch_at");
    well.first_alert_at = instant_of(cell[3], line, "first_alert_at");
    well.first_critical_at = instant_of(cell[4], line, "first_critical_at");
    well.lead_days_alert = number_cell(cell[5], line, "lead_days_alert");
    well.lead_days_critical = number_cell(cell[6], line, "lead_days_critical");
    well.false_alarm_episodes = count_cell(cell[7], line, "false_alarm_episodes");
    well.replays = count_cell(cell[8], line, "replays");
    well.error = cell[9];
    well.position = count_cell(cell[10], line, "position");
    well.file = cell[11];
    well.kind = cell[12];
    well.exposure_days = number_cell(cell[13], line, "exposure_days").value_or(0.0);
    const std::optional<double> row_horizon = number_cell(cell[14], line, "horizon_days");
    if (!row_horizon) throw InputError(row_message(line, "horizon_days", "is empty."));
    // Leads and exposure from different horizons cannot be pooled, so the first row sets the value
    // and the others must match it exactly.
    if (horizon && *horizon != *row_horizon)
      throw InputError(row_message(line, "horizon_days", "differs from the rows above it."));
    horizon = row_horizon;
    // Under the older header anything beyond column 14 is ignored, and the lead in column 23 is
    // read only for a row that has alarm counts.
    if (with_alarms && !trim_space(cell[18]).empty()) well.alarms = alarm_cells(cell, line);
    if (well.alarms) well.alarm_lead_days = number_cell(cell[23], line, "alarm_lead_days");
    if (well.alarm_lead_days && !std::isfinite(*well.alarm_lead_days))
      throw InputError(row_message(line, "alarm_lead_days", "is not a number of days."));
    rows.wells.push_back(std::move(well));
  }
  if (horizon) rows.horizon_days = *horizon;
  return rows;
}

// Joins shards given in any order: rows are moved together, then sorted by position. Shards
// holding positions 1, 3 and 0, 2 come out as 0, 1, 2, 3.
BacktestRows merge_backtest_rows(std::vector<BacktestRows> shards) {
  BacktestRows merged;
  std::optional<double> horizon;
  for (BacktestRows& shard : shards) {
    if (shard.wells.empty()) continue;  // a shard of no wells knows no horizon
    if (horizon && *horizon != shard.horizon_days)
      throw InputError("The shards were scored with different horizons (" + shortest_real(*horizon) + " and " +
                       shortest_real(shard.horizon_days) + " days).");
    horizon = shard.horizon_days;
    std::move(shard.wells.begin(), shard.wells.end(), std::back_inserter(merged.wells));
  }
  if (horizon) merged.horizon_days = *horizon;
  std::stable_sort(merged.wells.begin(), merged.wells.end(),
                   [](const WellBacktest& a, const WellBacktest& b) { return a.position < b.position; });
  // After sorting, equal positions are neighbours, so one pass finds them. They arise, for
  // instance, when the same shard is passed twice, which would count its wells double.
  for (std::size_t i = 1; i < merged.wells.size(); ++i) {
    if (merged.wells[i].position == merged.wells[i - 1].position)
      throw InputError("Two rows claim position " + std::to_string(merged.wells[i].position) + " (" +
                       merged.wells[i - 1].asset + " and " + merged.wells[i].asset + ").");
  }
  return merged;
}

namespace {

// Summary and table are recomputed from the merged rows by the same functions as in a direct run.
int merge_command(const std::string& out_path, const std::vector<std::string>& shards) {
  std::vector<BacktestRows> parts = read_shards(shards, read_backtest_csv);
  BacktestRows merged;
  try {
    merged = merge_backtest_rows(std::move(parts));
    // Written before the table is printed, so a failed merge or write ends the command without
    // printing results.
    write_file(out_path, backtest_csv(merged.wells, merged.horizon_days));
  } catch (const std::exception& error) {
    throw StartError{error.what()};
  }
  std::cout << backtest_table(merged.wells, summarise(merged.wells), merged.horizon_days) << std::flush;
  return batch_exit_status(merged.wells);
}

}  // namespace

// Describes the command through callbacks and hands it to run_batch_command. The callbacks share
// settings and events by reference; run uses what check_options and read_first put there, so those
// two have to come first. The locals stay alive until run_batch_command returns.
int backtest_command(int argc, char** argv) {
  BacktestSettings settings;
  std::vector<FailureEvent> events;
  BatchCommand command;
  command.name = "backtest";
  command.usage = USAGE;
  command.about = "Replays the screening of every well step by step and scores it against known failures.";
  command.add_options = [](po::options_description& options) {
    options.add_options()                                                                                           //
        ("events", po::value<std::string>()->value_name("EVENTS.csv"), "failures: asset, failure_at, kind")         //
        ("step-hours", po::value<double>()->value_name("H"), "hours between replays (default 24)")                  //
        ("horizon-days", po::value<double>()->value_name("D"), "days before a failure an alarm counts (default 90)")  //
        ("out", po::value<std::string>()->value_name("FILE.csv"), "write the per-well rows as CSV");
  };
  command.check_options = [&](const po::variables_map& values) {
    if (!values.count("events")) throw UsageError{"--events EVENTS.csv is required"};
    if (values.count("step-hours")) settings.step_hours = values["step-hours"].as<double>();
    if (values.count("horizon-days")) settings.horizon_days = values["horizon-days"].as<double>();
    // A step below a second would replay every row of a minute log 60 times.
    // Bounded so that instants stay far inside their 64-bit microseconds.
    if (!(settings.step_hours >= 1.0 / 3600.0 && settings.step_hours <= 1e6))
      throw UsageError{"--step-hours must lie between one second (1/3600) and 1000000 hours"};
    // The negated form also refuses NaN. A horizon of 0 is allowed and leaves only a replay
    // exactly at the failure inside the window.
    if (!(settings.horizon_days >= 0.0 && settings.horizon_days <= 1e6))
      throw UsageError{"--horizon-days must lie between 0 and 1000000"};
  };
  command.read_first = [&](BatchRun& batch) {
    const std::string events_path = batch.values["events"].as<std::string>();
    const std::string text = read_input_file(events_path);
    try {
      events = read_events_csv(text);
    } catch (const InputError& error) {
      // Prefixes the path, since read_events_csv sees only text and cannot name the file in its
      // messages.
      throw InputError(events_path + ": " + error.what());
    }
  };
  command.merge = merge_command;
  command.run = [&](BatchRun& batch) {
    settings.asset_defaults = std::move(batch.asset_defaults);
    settings.threshold_defaults = std::move(batch.threshold_defaults);
    settings.jobs = batch.inputs.jobs;
    apply_batch_memory_policy();
    Progress progress = batch.progress();
    // Settings hold only a pointer, so progress has to live until backtest_wells returns.
    settings.progress = &progress;
    std::vector<WellBacktest> outcomes = backtest_wells(batch.wells, events, settings);
    progress.done();
    if (batch.shard)
      for (WellBacktest& well : outcomes) well.position = batch.shard->first + well.position * batch.shard->second;
    std::cout << backtest_table(outcomes, summarise(outcomes), settings.horizon_days) << std::flush;
    // The table was flushed before this point, so it is already out if writing the file fails.
    if (!batch.out_path.empty()) write_output(batch.out_path, backtest_csv(outcomes, settings.horizon_days));
    return batch_exit_status(outcomes);
  };
  return run_batch_command(command, argc, argv);
}

}  // namespace rvlt::fleet
