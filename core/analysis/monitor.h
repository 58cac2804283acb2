// core/analysis/monitor.h
//
// The alarm episodes of a watched well, kept up to date as its readings
// arrive a few rows at a time: each call costs time in proportion to the
// rows it is given, never to the history behind them. Pure: no I/O, no
// threads, no globals. A state is a plain value; one thread at a time may
// use it (different states on different threads need nothing).
//
// The promise. Let H be a history, B a pinned baseline, P, A and L the
// parameters, asset and limits. After
//   state = start_monitor(H[0, k), B, P, A, L)
//   extend_monitor(state, H[k, k1)); extend_monitor(state, H[k1, k2)); ...
// for any k and any cutting of the rest into chunks, and R the result of
// detect_alarms(H[0, j), B, P, A, L) with j the rows given so far:
// - every episode of R, every member of it, is the one the calls have
//   handed out last under its (source, start_row) in `MonitorUpdate::changed`
//   (a caller that keeps the episodes it was given, replacing each by its
//   later form, holds R.episodes), and nothing else was handed out but the
//   silence alarm below;
// - `MonitorUpdate::index` and `risk` of each call are R.index and R.risk of
//   the rows it was given, and the state's latest risk and status are
//   R.risk[j - 1] and the status band of it (the band an episode's severity
//   names),
// bit for bit, once j reaches the rows where detect_alarms keeps its own
// prefix rule: the baseline complete (a row at or after its last instant)
// and 288 rows from its start. Before that the state learns: while the
// baseline is incomplete every row's index is 0 and there is no risk or
// status yet (detect_alarms would fit a model on the part of the baseline
// seen so far, one the next rows overturn); from the baseline's end to the
// 288th row the calls still give what detect_alarms gives, recomputing the
// few rows kept. An episode closed at the last row given so far (settled,
// or cleared at the end of its minimum length) ends at the next row, whose
// time is not known yet: until it arrives its end time is the last row's,
// as detect_alarms gives it for that prefix, and the next call hands the
// episode out again with the right end time. That end time is the one
// member of detect_alarms' episodes that a later row changes; the other
// that did, the anomaly score of a row (it hung on how many rows were
// scored with it), no longer does. The risk is the one the episodes'
// severities read, without the analysis's run-age term, and the status its
// band at the fixed levels, as a severity names it.
//
// What the state keeps: the fitted statistics and anomaly model, the
// screens' levels, the last readings carried over gaps, the variability
// windows' sums, the smoothing, hysteresis and settle state, the open
// episode, the last closed episodes and counters: a few kilobytes, whatever
// the history's length (while learning, also the rows since the baseline's
// start).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/alarm_steps.h"
#include "core/analysis/alarms.h"
#include "core/analysis/anomaly_model.h"
#include "core/analysis/derived_series.h"
#include "core/analysis/failure_modes.h"
#include "core/model/alarm_calibration.h"
#include "core/model/records.h"

namespace rvlt {

// What one call changed.
struct MonitorUpdate {
  std::size_t first_row = 0;  // history row of the first row given
  Series index;               // per row given: the smoothed deviation index
  Series risk;                // per row given: the smoothed risk; NaN while the baseline is incomplete
  // The episodes this call opened, updated or closed, each once in its
  // latest form, in order of start (a gap's episode first at one start).
  // An episode is known by its source and start_row; one with an end_row is
  // closed and changes no more, except for the end time noted above. The
  // silence alarm of monitor_silence is among them as a "no_data" episode
  // while it is open and once it closes; when the rows resume with a gap
  // detect_alarms names, that gap's episode (the same source and start_row)
  // replaces it.
  std::vector<AlarmEpisode> changed;
  // Set when `changed` holds every episode of the history (a start, and
  // each call while the state learns): an episode handed out before and not
  // among them is withdrawn. Only a call before the 288th row from the
  // baseline's start can withdraw one.
  bool complete = false;
};

// The state of one watched well. Its members are the monitor's own; a
// caller reads latest_* and the episodes and hands the state back.
struct MonitorState {
  AlarmBaseline baseline;
  AlarmParameters parameters;
  AssetConfig asset;
  Thresholds limits;

  std::size_t rows = 0;             // rows given so far: the history's length
  std::size_t first = 0;            // rows before the baseline's start
  std::optional<Instant> last_time; // of the last row given
  std::optional<double> latest_risk;
  std::string latest_status;        // "" while the baseline is incomplete
  double latest_index = 0.0;

  std::optional<AlarmEpisode> open;   // the open score episode
  std::vector<AlarmEpisode> recent;   // the last closed episodes, in the order they closed
  std::optional<AlarmEpisode> silence;  // the live no-data alarm, while the well is silent

  // While learning: the rows from the baseline's start.
  bool steady = false;
  TelemetryHistory pending;

  // Once steady: the engine, row by row.
  struct CvWindow {
    struct Prefix {
      double sum = 0.0, squares = 0.0, magnitude = 0.0;
    };
    std::vector<Prefix> ring;
    Prefix prefix;
    std::size_t write = 0, read = 0, width = 0;
    bool clamp_at_zero = false;
  };
  struct Engine {
    std::size_t baseline_rows = 0;  // b
    std::size_t slice_rows = 0;     // rows from the baseline's start
    double step_seconds = 0.0;
    std::vector<std::string> channels;  // the slice's channels
    std::vector<double> carried;        // each one's last reading
    // Slots of the row of series (the channels, then the derived series):
    // names in the order derive_series gives them.
    std::vector<std::string> row_names;
    std::array<int, 7> readings{};       // channel of each formula input, -1 for none
    std::array<int, 6> phases{};         // current a b c, voltage a b c
    std::array<int, 16> derived_slot{};  // row slot of each computed derived series
    std::vector<CvWindow> cv;            // current, pressure, flow
    AnomalyFit anomaly;
    std::vector<int> anomaly_slots;      // row slot of each model feature
    ResolvedScreens screens;
    std::array<std::vector<std::pair<int, int>>, FAILURE_MODE_COUNT> screen_slots;  // input, other
    std::vector<std::string> mode_names;
    std::vector<alarm_detail::Statistic> stats;
    std::vector<int> stat_slots;         // row slot of each statistic, -1 for the anomaly score
    double risk = 0.0;                   // of the last row
    alarm_detail::EpisodeRun run;
    std::vector<Instant> times;          // the last instants, by slice row modulo its size
  } engine;
};

// The state after the rows of `history` (in time order). The baseline must
// be pinned; with `update`, what the rows gave (all of them).
// Throws InputError for an unpinned baseline, rows out of order, a zero
// on_hold_rows, or (once the baseline is complete) one of fewer than 8 rows.
MonitorState start_monitor(const TelemetryHistory& history, const AlarmBaseline& baseline,
                           const AlarmParameters& parameters = {}, const AssetConfig& asset = {},
                           const Thresholds& limits = {}, MonitorUpdate* update = nullptr);

// The rows that follow the state's last row, in time order; channels the
// state does not know are ignored and a channel the rows lack reads as
// missing. A row at or before the state's last instant (a late reading, or
// one corrected in place) cannot be folded in: the call throws InputError
// and leaves the state as it was, and the caller, which keeps the readings
// by instant, rebuilds the state from its stored rows (rebuild_monitor).
MonitorUpdate extend_monitor(MonitorState& state, const TelemetryHistory& rows);

// A fresh state from the stored rows, with the baseline, parameters, asset
// and limits of `state`: what start_monitor gives for them.
MonitorState rebuild_monitor(const MonitorState& state, const TelemetryHistory& history,
                             MonitorUpdate* update = nullptr);

// The no-data rule for a well that has no next row yet: once `now` lies
// more than no_data_gap_factor usual steps (the baseline's median step, or
// while it is incomplete the rows' own) after the last row, the silence
// alarm opens, starting and ranking as the gap's episode will when the next
// row comes; it closes when rows resume (extend_monitor). Returns it in
// `changed` when it opens; otherwise nothing changes.
MonitorUpdate monitor_silence(MonitorState& state, Instant now);

// The bytes the state takes, its own and those it holds on the heap.
std::size_t monitor_state_bytes(const MonitorState& state);

// The episodes the state holds (the recent closed ones and the open one),
// in order of start.
std::vector<AlarmEpisode> monitor_episodes(const MonitorState& state);

}  // namespace rvlt
