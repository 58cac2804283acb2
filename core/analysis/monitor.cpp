// core/analysis/monitor.cpp
//
// Every row goes through the arithmetic detect_alarms runs over whole
// series, in the same order, so the figures agree to the bit: the readings
// carried over gaps, the derived series of core/analysis/derived_series.h
// (their variability windows by the same running sums from the baseline's
// start), the anomaly model scored through anomaly_rows, the screens
// through screen_row, and the episodes through the one state machine of
// core/analysis/alarm_steps.h.
#include "core/analysis/monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/analysis/pipeline.h"
#include "core/analysis/primitives.h"
#include "core/model/calibration.h"
#include "core/model/channels.h"
#include "core/model/errors.h"

namespace rvlt {
namespace {

using namespace alarm_detail;

// The rows from the baseline's start after which detect_alarms keeps its
// prefix rule: the screens' baseline (a third of the rows, at most 96) and
// the variability window (a fifth, at most 24) have their full length.
constexpr std::size_t kFullReach = 288;
// Closed episodes the state keeps.
constexpr std::size_t kRecentEpisodes = 16;
// Rows scored at once.
constexpr std::size_t kChunkRows = 2048;

// The formula inputs of derive_series, with what stands in for a channel
// the history lacks.
struct ReadingInput {
  std::string_view name;
  // A NaN here is tested with std::isnan in run_engine, which then reads
  // state.asset.rated_voltage_v. The constant table cannot hold that value because it differs from
  // asset to asset.
  double fallback;  // NaN: the asset's rated voltage
};
// The order is fixed by run_engine, which hands in[0] to in[6] to derive_row by position and takes
// in[0] as the current and in[5] as the flow for the variability windows. Moving an entry here
// means changing those uses too.
constexpr std::array<ReadingInput, 7> READING_INPUTS = {{
    {"motor_current_a", 0.0},
    {"motor_voltage_v", std::numeric_limits<double>::quiet_NaN()},
    {"frequency_hz", calibration::REFERENCE_FREQUENCY_HZ},
    {"intake_pressure_psi", 0.0},
    {"discharge_pressure_psi", 0.0},
    {"liquid_rate_bpd", 0.0},
    {"motor_temp_c", 0.0},
}};
// Entries 0 to 2 are the currents and 3 to 5 the voltages. run_engine picks the two triples by
// these positions.
constexpr std::array<std::string_view, 6> PHASES = {"phase_a_current_a", "phase_b_current_a", "phase_c_current_a",
                                                    "phase_a_voltage_v", "phase_b_voltage_v", "phase_c_voltage_v"};
// The derived series in the order they are computed below.
constexpr std::array<std::string_view, 16> COMPUTED = {
    "delta_pressure_psi", "hydraulic_hp",       "estimated_shaft_hp",    "efficiency_proxy_pct",
    "motor_load_pct",     "total_head_ft",      "head_per_stage_ft",     "normalized_head_ft",
    "normalized_rate_bpd", "cooling_velocity_ft_s", "thermal_margin_c",  "current_imbalance_pct",
    "voltage_imbalance_pct", "current_cv_pct",  "pressure_cv_pct",       "flow_cv_pct",
};

// Linear search that gives the position of the first match, or -1 when the name is absent. Callers
// keep the -1 as a marker and test for it before indexing.
int slot_of(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Requires strictly rising instants, so a repeated instant is refused as well as an earlier one.
// The first row is compared with `after` when there is one; an empty `after` accepts any first
// row.
void check_order(const std::vector<Instant>& t, const std::optional<Instant>& after) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool late = i == 0 ? after && t[0] <= *after : t[i] <= t[i - 1];
    if (late)
      throw InputError("A row comes at or before the monitor's last row; rebuild the monitor from the stored rows.");
  }
}

MonitorState::CvWindow cv_window(std::size_t width, bool clamp_at_zero) {
  MonitorState::CvWindow w;
  w.width = width;
  // A window's sum is the difference of two running sums `width` rows apart, so the ring needs
  // width + 1 places. The zeroed place 0 stands for the sums before the first row.
  w.ring.assign(width + 1, {});
  w.clamp_at_zero = clamp_at_zero;
  return w;
}

// One row of the trailing coefficient of variation, as trailing_windows
// and derive_series run it.
double cv_row(MonitorState::CvWindow& w, double value, std::size_t i) {
  const double v = w.clamp_at_zero ? std::max(value, 0.0) : value;
  w.prefix.sum += v;
  w.prefix.squares += v * v;
  w.prefix.magnitude += std::abs(v);
  const std::size_t ring_size = w.ring.size();
  // Place 0 keeps the zero sums at first, since the first row writes place 1. With width 3 the
  // ring has 4 places: rows 0, 1 and 2 write places 1, 2 and 3, and row 3 wraps to place 0, which
  // is no longer needed.
  w.write = w.write + 1 == ring_size ? 0 : w.write + 1;
  w.ring[w.write] = w.prefix;
  // The start of the window stays at place 0 until more than `width` rows are in, then follows the
  // write place. With width 3, row 3 moves it to place 1, the sums after row 0, so the difference
  // covers rows 1 to 3. This relies on one call per row with `i` rising by one from 0.
  if (i + 1 > w.width) w.read = w.read + 1 == ring_size ? 0 : w.read + 1;
  const MonitorState::CvWindow::Prefix& start = w.ring[w.read];
  const double count = static_cast<double>(i + 1 > w.width ? w.width : i + 1);
  const double m1 = (w.prefix.sum - start.sum) / count;
  const double m2 = (w.prefix.squares - start.squares) / count;
  const double mean_abs = (w.prefix.magnitude - start.magnitude) / count;
  // Rounding can leave m2 - m1 * m1 slightly below zero, which the inner maximum keeps out of the
  // square root. The 1e-9 floor avoids dividing by zero on an all-zero window. Values 9 and 11
  // give m1 = 10, m2 = 101 and a result of 10 percent.
  return 100.0 * std::sqrt(std::max(0.0, m2 - m1 * m1)) / std::max(mean_abs, 1e-9);
}

// The largest distance of a phase from the mean of the three, as a percentage of that mean. Phases
// of 90, 100 and 110 have a mean of 100 and a largest distance of 10, so the result is 10. The
// floor in the divisor covers three zero phases.
double imbalance_row(double a, double b, double c) {
  const double average = (a + b + c) / 3.0;
  const double deviation = std::max({std::abs(a - average), std::abs(b - average), std::abs(c - average)});
  return 100.0 * deviation / std::max(std::abs(average), 1e-9);
}

// The engine fitted on the first rows from `from` of `history`: they hold
// the complete baseline (b rows) and at least kFullReach rows.
MonitorState::Engine fit_engine(const TelemetryHistory& history, std::size_t from, std::size_t b,
                                const AlarmParameters& p, const AssetConfig& asset, const Thresholds& limits) {
  MonitorState::Engine e;
  e.baseline_rows = b;
  const std::size_t n = history.timestamps.size();
  // With a baseline of 100 rows the fit sees 288 rows if there are that many, with one of 500 it
  // sees 500. The variability window's width below is taken from this count and then stays fixed
  // for the engine's life.
  const std::size_t reach = std::min(n - from, std::max(b, kFullReach));

  // The slice as detect_alarms forms it, cut after `reach` rows: every
  // figure fitted here reads only those rows.
  TelemetryHistory slice;
  slice.timestamps.assign(history.timestamps.begin() + static_cast<std::ptrdiff_t>(from),
                          history.timestamps.begin() + static_cast<std::ptrdiff_t>(from + reach));
  for (const auto& [name, values] : history.data) {
    // A column whose length differs from the timestamps cannot be matched to rows, so it is left
    // out.
    if (values.size() != n) continue;
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(from);
    const auto found = std::find_if(begin, begin + static_cast<std::ptrdiff_t>(b), [](double v) { return std::isfinite(v); });
    // A channel without one finite reading in the baseline gets no slot in the engine, so readings
    // that turn up for it later are ignored.
    if (found == begin + static_cast<std::ptrdiff_t>(b)) continue;
    Series carried(begin, begin + static_cast<std::ptrdiff_t>(reach));
    // Starting from the first finite reading fills a leading gap backwards and later gaps
    // forwards: NaN, 5, NaN, 7 becomes 5, 5, 5, 7.
    double last = *found;
    for (double& v : carried) {
      if (std::isfinite(v))
        last = v;
      else
        v = last;
    }
    e.channels.push_back(name);
    // The engine starts from the same first finite reading, not from the last one of the slice,
    // because run_engine goes over these rows again from the baseline's start and must fill a
    // leading gap with the same value.
    e.carried.push_back(*found);
    slice.data.items.emplace_back(name, std::move(carried));
  }
  const SeriesMap series = derive_series(slice, asset);
  // These names fix the layout of a row. run_engine writes channel c to place c, so the channels
  // must come first here and in the order of e.channels; the derived series are placed by name
  // through derived_slot.
  for (const auto& [name, values] : series) e.row_names.push_back(name);
  for (std::size_t k = 0; k < COMPUTED.size(); ++k) e.derived_slot[k] = slot_of(e.row_names, COMPUTED[k]);
  for (std::size_t k = 0; k < READING_INPUTS.size(); ++k) e.readings[k] = slot_of(e.channels, READING_INPUTS[k].name);
  for (std::size_t k = 0; k < PHASES.size(); ++k) e.phases[k] = slot_of(e.channels, PHASES[k]);
  const std::size_t width = variability_window(reach);
  // Current, pressure and flow, in the order of the cv_row calls in run_engine. The flow window
  // alone counts negative values as zero.
  e.cv = {cv_window(width, false), cv_window(width, false), cv_window(width, true)};

  // The scores of the slice are needed only to fit the anomaly statistic further down. What later
  // rows are scored with is the model written to e.anomaly.
  AnomalyOutput anomaly = _pca_anomaly(series, b, nullptr, static_cast<std::size_t>(-1), &e.anomaly);
  nan_as_highest_score(anomaly.anomaly);
  for (const std::size_t f : e.anomaly.features) e.anomaly_slots.push_back(slot_of(e.row_names, MODEL_FEATURES[f]));

  e.screens = resolve_screens(series, asset, limits);
  for (std::size_t m = 0; m < FAILURE_MODE_COUNT; ++m) {
    // Each term keeps a pair of row slots. A term without a second input gets -1, which run_engine
    // reads as 0.0.
    for (const ResolvedScreenTerm& term : e.screens[m])
      e.screen_slots[m].emplace_back(slot_of(e.row_names, term.input),
                                     term.other.empty() ? -1 : slot_of(e.row_names, term.other));
    e.mode_names.emplace_back(MODES[m].name);
  }

  // The statistics in detect_alarms' order, fitted on the baseline rows.
  for (const auto& [name, values] : slice.data) {
    const Series* filled = series.find(name);
    if (filled == nullptr) continue;
    e.stats.push_back(statistic(name, side_of(name), filled, p));
    e.stat_slots.push_back(slot_of(e.row_names, name));
  }
  for (const DerivedKpi& kpi : DERIVED_KPIS) {
    const Series* values = series.find(kpi.name);
    if (values != nullptr && slice.data.contains(kpi.needs[0]) && slice.data.contains(kpi.needs[1])) {
      e.stats.push_back(statistic(std::string(kpi.name), kpi.side, values, p));
      e.stat_slots.push_back(slot_of(e.row_names, kpi.name));
    }
  }
  if (p.use_anomaly_score) {
    e.stats.push_back(statistic(std::string(ANOMALY_STATISTIC), Side::High, &anomaly.anomaly, p));
    // Here -1 does not mean missing: run_engine answers it with the row's anomaly score, which has
    // no slot in the row.
    e.stat_slots.push_back(-1);
  }
  fit_all(e.stats, b, p);
  // The statistics point into `series` and `anomaly`, which end with this function. The pointers
  // are cleared once fitting is done, and later values reach the statistics through the reader
  // passed to EpisodeRun::step.
  for (Statistic& s : e.stats) s.values = nullptr;
  e.step_seconds = median_step_seconds(history.timestamps, from, from + b);
  // A ring of the last instants, large enough for the furthest row back that time_reach allows
  // plus the current one. The place of a row is its slice row modulo this size.
  e.times.assign(time_reach(p) + 1, Instant{});
  return e;
}

// Rows [from, to) of `history` through the engine; each closed episode is
// appended to `closed`. With `update`, each row's index and risk.
void run_engine(MonitorState& state, const TelemetryHistory& history, std::size_t from, std::size_t to,
                std::vector<AlarmEpisode>& closed, bool& fixed_earlier, MonitorUpdate* update) {
  MonitorState::Engine& e = state.engine;
  const AlarmParameters& p = state.parameters;
  const DerivedRowConstants constants(state.asset);
  const std::size_t n = history.timestamps.size();
  std::vector<const Series*> columns;
  // Columns are looked up by name on each call, since the given rows may order their channels
  // differently or lack some. A null column reads as NaN below, so its last reading is carried on.
  for (const std::string& name : e.channels) {
    const Series* found = history.data.find(name);
    columns.push_back(found != nullptr && found->size() == n ? found : nullptr);
  }
  const std::size_t width = e.row_names.size();
  const std::size_t k = e.anomaly.features.size();
  std::vector<double> rows, features, anomaly;
  std::vector<const double*> feature_columns(k);
  std::array<double, COMPUTED.size()> computed{};
  std::array<double, READING_INPUTS.size()> in{};
  std::array<double, FAILURE_MODE_COUNT> modes{};
  const std::size_t closed_before = closed.size();

  // Each chunk takes two passes: the first builds the rows and scores the anomaly model over all
  // of them, the second moves the smoothing and the episodes on row by row. 5000 rows go as 2048,
  // 2048 and 904.
  for (std::size_t begin = from; begin < to; begin += kChunkRows) {
    const std::size_t count = std::min(kChunkRows, to - begin);
    rows.assign(count * width, 0.0);
    features.assign(count * k, 0.0);
    anomaly.assign(count, 0.0);
    for (std::size_t r = 0; r < count; ++r) {
      // slice_rows moves on only in the second pass, so the offset r is added here, while the
      // second pass reads slice_rows as it stands. Both give the same index for a row.
      const std::size_t i = e.slice_rows + r;  // slice row
      double* row = rows.data() + r * width;
      for (std::size_t c = 0; c < e.channels.size(); ++c) {
        const double v = columns[c] != nullptr ? (*columns[c])[begin + r] : std::nan("");
        // The carried reading lives in the engine, so a gap that spans two calls is filled just
        // like one inside a call.
        if (std::isfinite(v)) e.carried[c] = v;
        row[c] = e.carried[c];
      }
      for (std::size_t q = 0; q < READING_INPUTS.size(); ++q) {
        const int c = e.readings[q];
        in[q] = c >= 0 ? e.carried[static_cast<std::size_t>(c)]
                : std::isnan(READING_INPUTS[q].fallback) ? state.asset.rated_voltage_v
                                                         : READING_INPUTS[q].fallback;
      }
      const DerivedRow d = derive_row(constants, {in[0], in[1], in[2], in[3], in[4], in[5], in[6]});
      // Follows the order of COMPUTED. The five zeros hold the places of the imbalances and
      // variabilities, which are filled in below.
      computed = {d.delta_p, d.hydraulic_hp, d.shaft_hp, d.efficiency, d.load, d.head, d.head_per_stage,
                  d.normalized_head, d.normalized_rate, d.cooling, d.thermal_margin, 0.0, 0.0, 0.0, 0.0, 0.0};
      const auto phase = [&](std::size_t q) { return e.carried[static_cast<std::size_t>(e.phases[q])]; };
      // An imbalance needs all three phases of its kind. With one missing the figure stays 0.
      if (e.phases[0] >= 0 && e.phases[1] >= 0 && e.phases[2] >= 0) computed[11] = imbalance_row(phase(0), phase(1), phase(2));
      if (e.phases[3] >= 0 && e.phases[4] >= 0 && e.phases[5] >= 0) computed[12] = imbalance_row(phase(3), phase(4), phase(5));
      // The three windows move on for each row, even when no slot takes the result, because their
      // running sums must cover every row from the baseline's start.
      computed[13] = cv_row(e.cv[0], in[0], i);
      computed[14] = cv_row(e.cv[1], d.delta_p, i);
      computed[15] = cv_row(e.cv[2], in[5], i);
      for (std::size_t q = 0; q < COMPUTED.size(); ++q)
        if (e.derived_slot[q] >= 0) row[e.derived_slot[q]] = computed[q];
      // Features are stored column by column, as anomaly_rows takes them: feature j of row r lies
      // at j * count + r. With 904 rows in the chunk, row 5 of feature 2 is at 1813.
      for (std::size_t j = 0; j < k; ++j) features[j * count + r] = row[e.anomaly_slots[j]];
    }
    for (std::size_t j = 0; j < k; ++j) feature_columns[j] = features.data() + j * count;
    anomaly_rows(e.anomaly, feature_columns, count, anomaly.data());

    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t i = e.slice_rows;
      const double* row = rows.data() + r * width;
      double& a = anomaly[r];
      // A score that cannot be computed counts as the highest, so missing figures raise the risk
      // instead of hiding it. The screens below follow the same rule.
      if (std::isnan(a)) a = 1.0;
      double engineering = 0.0;
      for (std::size_t m = 0; m < FAILURE_MODE_COUNT; ++m) {
        const auto& slots = e.screen_slots[m];
        const auto value_of = [&](int slot) { return slot >= 0 ? row[slot] : 0.0; };
        double score = screen_row(
            e.screens[m], [&](std::size_t j) { return value_of(slots[j].first); },
            [&](std::size_t j) { return value_of(slots[j].second); });
        if (std::isnan(score)) score = 1.0;
        modes[m] = score;
        engineering = std::max(engineering, score);
      }
      const double fused = fused_risk(a, engineering);
      // Kept before e.risk is overwritten, because the episode step needs the risk of both this
      // row and the one before.
      const double previous = e.risk;
      // The first slice row has nothing to smooth with and starts the average at its own fused
      // risk.
      e.risk = i == 0 ? fused : ewma(e.risk, fused, p.smoothing_weight);
      // The instant goes into the ring before the step, which may ask for the time of this very
      // row.
      e.times[i % e.times.size()] = history.timestamps[begin + r];
      bool fixed = false;
      const double index = e.run.step(
          i, state.first, e.baseline_rows, e.stats, e.risk, i > 0 ? previous : 0.0, true, e.mode_names,
          [&](std::size_t j) { return modes[j]; }, p, e.step_seconds,
          [&](std::size_t j) { return e.times[j % e.times.size()]; },
          [&](std::size_t s) { return e.stat_slots[s] >= 0 ? row[e.stat_slots[s]] : a; }, closed, fixed);
      // When nothing has closed in this call, the corrected episode is one handed out by an
      // earlier call, and the caller must see it again. One closed in this call is reported in its
      // final form anyway.
      if (fixed && closed.size() == closed_before) fixed_earlier = true;
      ++e.slice_rows;
      if (update != nullptr) {
        update->index.push_back(index);
        update->risk.push_back(e.risk);
      }
      state.latest_index = index;
    }
  }
  state.latest_risk = e.risk;
  state.latest_status = band_of(e.risk);
}

// Shifts the rows of an episode of the rows from the baseline's start to
// the history's.
AlarmEpisode shifted(AlarmEpisode e, std::size_t by) {
  // With 1000 rows before the baseline, slice row 12 becomes history row 1012. The end and cleared
  // rows move only when they are set.
  e.start_row += by;
  e.raised_row += by;
  e.peak_row += by;
  if (e.end_row) *e.end_row += by;
  if (e.cleared_row) *e.cleared_row += by;
  return e;
}

void keep_recent(std::vector<AlarmEpisode>& recent) {
  // Episodes are appended as they close, so the oldest are at the front: of 20, the first 4 go.
  if (recent.size() > kRecentEpisodes)
    recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kRecentEpisodes));
  // A start over a long history closes many; the room they took goes.
  if (recent.capacity() > 2 * kRecentEpisodes) recent.shrink_to_fit();
}

// Rows [from, to) of `history` through the steady engine.
void steady_rows(MonitorState& state, const TelemetryHistory& history, std::size_t from, std::size_t to,
                 MonitorUpdate* update) {
  // Marks where this call's closed episodes begin in state.recent. It has to be read before
  // run_engine appends to that list.
  const std::size_t before = state.recent.size();
  bool fixed_earlier = false;
  run_engine(state, history, from, to, state.recent, fixed_earlier, update);
  state.rows += to - from;
  const EpisodeRun& run = state.engine.run;
  state.open.reset();
  if (run.state != EpisodeRun::State::Idle) state.open = run.open_after(state.first, state.engine.slice_rows);
  if (update != nullptr) {
    if (fixed_earlier && before > 0) update->changed.push_back(state.recent[before - 1]);
    update->changed.insert(update->changed.end(), state.recent.begin() + static_cast<std::ptrdiff_t>(before),
                           state.recent.end());
    if (state.open) update->changed.push_back(*state.open);
  }
  // Trimming comes last: it shifts the positions `before` refers to, and `changed` must first
  // receive every episode closed in this call, even when there are more than the state keeps.
  keep_recent(state.recent);
}

// Rows [from, to) of `history` appended to the rows kept while learning,
// each channel by name.
void append_pending(TelemetryHistory& pending, const TelemetryHistory& history, std::size_t from, std::size_t to) {
  const std::size_t n = history.timestamps.size();
  const std::size_t had = pending.timestamps.size();
  for (const auto& [name, values] : history.data)
    if (values.size() == n && !pending.data.contains(name)) pending.data.set(name, Series(had, std::nan("")));
  pending.timestamps.insert(pending.timestamps.end(), history.timestamps.begin() + static_cast<std::ptrdiff_t>(from),
                            history.timestamps.begin() + static_cast<std::ptrdiff_t>(to));
  // Every known channel grows by one value per row, NaN where the given rows lack it. fit_engine
  // would drop a column that fell behind.
  for (auto& [name, values] : pending.data) {
    const Series* found = history.data.find(name);
    for (std::size_t i = from; i < to; ++i)
      values.push_back(found != nullptr && found->size() == n ? (*found)[i] : std::nan(""));
  }
}

void baseline_too_short() {
  throw InputError("The alarm baseline holds fewer than " + std::to_string(calibration::MIN_HISTORY_ROWS) +
                   " rows.");
}

// Rows [from, to) of `history`, in order after the state's last row.
void advance(MonitorState& state, const TelemetryHistory& history, std::size_t from, std::size_t to,
             MonitorUpdate* update) {
  if (from == to) return;
  // check_parameters has refused an unpinned baseline at the start, so the period is there to
  // read.
  const std::pair<Instant, Instant> period = *state.baseline.pinned;
  state.last_time = history.timestamps[to - 1];
  if (state.steady) {
    steady_rows(state, history, from, to, update);
    return;
  }
  // Rows before the baseline's start are only counted.
  std::size_t i = from;
  // Skipping ends with the first kept row: instants only rise, so no later row can lie before the
  // baseline's start.
  for (; i < to && state.pending.timestamps.empty() && history.timestamps[i] < period.first; ++i) {
    ++state.first;
    ++state.rows;
    if (update != nullptr) {
      update->index.push_back(0.0);
      update->risk.push_back(0.0);
    }
  }
  if (i == to) return;
  const std::size_t added = to - i;
  append_pending(state.pending, history, i, to);
  state.rows += added;
  const std::vector<Instant>& t = state.pending.timestamps;
  // A row exactly at the period's last instant completes the baseline; one short of it does not.
  if (t.back() < period.second) {
    // The baseline is still being learned: its rows are not scored.
    if (update != nullptr) {
      update->index.insert(update->index.end(), added, 0.0);
      update->risk.insert(update->risk.end(), added, std::nan(""));
    }
    return;
  }
  const std::size_t m = t.size();
  // The kept rows begin at the baseline's start, so the position after the last row inside the
  // period is the baseline's row count. A row at the last instant is included.
  const auto b = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), period.second) - t.begin());
  if (b < calibration::MIN_HISTORY_ROWS) baseline_too_short();
  // With a baseline of 100 rows, the calls from its end up to 287 kept rows take the recomputing
  // path below, and the call that brings the 288th row fits the engine.
  if (m >= std::max(b, kFullReach)) {
    // From here on row by row: the rows kept go through the engine once.
    state.engine = fit_engine(state.pending, 0, b, state.parameters, state.asset, state.limits);
    state.steady = true;
    state.recent.clear();
    state.open.reset();
    MonitorUpdate all;
    // The kept rows are already counted in state.rows, and steady_rows counts them again. With 40
    // rows before the baseline and 290 kept, the count goes from 330 back to 40 and returns to
    // 330.
    const std::size_t rows_before = state.rows - m;
    state.rows = rows_before;
    steady_rows(state, state.pending, 0, m, &all);
    if (update != nullptr) {
      // The engine has run over all kept rows, but the caller expects figures for the rows of this
      // call alone, which are the last `added` ones.
      update->index.insert(update->index.end(), all.index.end() - static_cast<std::ptrdiff_t>(added), all.index.end());
      update->risk.insert(update->risk.end(), all.risk.end() - static_cast<std::ptrdiff_t>(added), all.risk.end());
      update->changed = std::move(all.changed);
      update->complete = true;
    }
    // The engine holds all it needs by now. `t` refers into these rows, so it must not be read
    // after this point.
    state.pending = TelemetryHistory{};
    return;
  }
  // Short of the rows where the prefix rule holds: the few rows kept are
  // analysed afresh.
  const AlarmResult r = detect_alarms(state.pending, state.baseline, state.parameters, state.asset, state.limits);
  state.recent.clear();
  state.open.reset();
  for (const AlarmEpisode& e : r.episodes) {
    if (e.end_row)
      state.recent.push_back(shifted(e, state.first));
    else
      state.open = shifted(e, state.first);
    if (update != nullptr) update->changed.push_back(shifted(e, state.first));
  }
  keep_recent(state.recent);
  if (update != nullptr) {
    update->complete = true;
    update->index.insert(update->index.end(), r.index.end() - static_cast<std::ptrdiff_t>(added), r.index.end());
    update->risk.insert(update->risk.end(), r.risk.end() - static_cast<std::ptrdiff_t>(added), r.risk.end());
  }
  state.latest_index = r.index.back();
  state.latest_risk = r.risk.back();
  state.latest_status = band_of(r.risk.back());
}

// The usual step of the well: the baseline's median, or while it is being
// learned the rows' own.
double usual_step(const MonitorState& state) {
  // While learning, rows before the baseline's start are not kept, so there may be no instants to
  // take a step from. monitor_silence tests the result before using it.
  if (state.steady) return state.engine.step_seconds;
  const std::vector<Instant>& t = state.pending.timestamps;
  return median_step_seconds(t, 0, t.size());
}

void check_parameters(const AlarmBaseline& baseline, const AlarmParameters& parameters) {
  if (!baseline.pinned) throw InputError("A watched well's alarms need a pinned baseline.");
  if (parameters.on_hold_rows == 0) throw InputError("A watched well's alarms need on_hold_rows of at least 1.");
}

}  // namespace

MonitorState start_monitor(const TelemetryHistory& history, const AlarmBaseline& baseline,
                           const AlarmParameters& parameters, const AssetConfig& asset, const Thresholds& limits,
                           MonitorUpdate* update) {
  check_parameters(baseline, parameters);
  const std::vector<Instant>& t = history.timestamps;
  check_order(t, std::nullopt);
  MonitorState state;
  state.baseline = baseline;
  state.parameters = parameters;
  state.asset = asset;
  state.limits = limits;
  const std::size_t n = t.size();
  if (n == 0) return state;
  const std::size_t first =
      static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), baseline.pinned->first) - t.begin());
  const std::size_t end =
      static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), baseline.pinned->second) - t.begin());
  // The larger of the two bounds is taken so that a period containing no rows, or one that ends
  // before it starts, gives 0 and the unsigned subtraction cannot wrap.
  const std::size_t b = std::max(end, first) - first;
  // The same conditions under which advance fits its engine: baseline complete, long enough, and
  // enough rows from its start. Anything else goes through advance, which keeps the rows or
  // refuses the baseline.
  if (t.back() >= baseline.pinned->second && b >= calibration::MIN_HISTORY_ROWS &&
      n - first >= std::max(b, kFullReach)) {
    // Steady at once, from the rows as given: no copy of them is made.
    state.first = first;
    state.rows = first;
    state.last_time = t.back();
    state.engine = fit_engine(history, first, b, parameters, asset, limits);
    state.steady = true;
    if (update != nullptr) {
      update->index.assign(first, 0.0);
      update->risk.assign(first, 0.0);
    }
    steady_rows(state, history, first, n, update);
  } else {
    advance(state, history, 0, n, update);
  }
  if (update != nullptr) {
    update->complete = true;
    alarm_detail::sort_episodes(update->changed);
  }
  return state;
}

MonitorUpdate extend_monitor(MonitorState& state, const TelemetryHistory& rows) {
  // Checked before anything is changed, so a refused call leaves the state as it was.
  check_order(rows.timestamps, state.last_time);
  MonitorUpdate update;
  // Read before advance raises the count, so it is the history row of the first row given.
  update.first_row = state.rows;
  if (rows.timestamps.empty()) return update;
  if (state.steady) {
    // A steady state is updated in place, which spares a copy on each call. The refusal of a short
    // baseline lies on the learning path alone.
    advance(state, rows, 0, rows.timestamps.size(), &update);
  } else {
    // Learning may still refuse the baseline: the state is only changed
    // once the rows are in.
    MonitorState next = state;
    advance(next, rows, 0, rows.timestamps.size(), &update);
    state = std::move(next);
  }
  if (state.silence) {
    // The rows resume: the gap's own episode, when the engine raised one at
    // the same row, takes the silence alarm's place.
    const bool replaced = std::any_of(update.changed.begin(), update.changed.end(), [&](const AlarmEpisode& e) {
      return e.source == "no_data" && e.start_row == state.silence->start_row;
    });
    if (!replaced) {
      AlarmEpisode closed = *state.silence;
      // The alarm closes on its own start row. monitor_silence had set that to the number of rows
      // given, which is the index of the row that has now arrived.
      closed.end_row = closed.cleared_row = closed.start_row;
      closed.end_time = rows.timestamps.front();
      update.changed.push_back(std::move(closed));
    }
    state.silence.reset();
  }
  alarm_detail::sort_episodes(update.changed);
  return update;
}

MonitorState rebuild_monitor(const MonitorState& state, const TelemetryHistory& history, MonitorUpdate* update) {
  // Only the settings are taken over. Counters, episodes and an open silence alarm start afresh,
  // so monitor_silence has to be called again to reopen the alarm.
  return start_monitor(history, state.baseline, state.parameters, state.asset, state.limits, update);
}

MonitorUpdate monitor_silence(MonitorState& state, Instant now) {
  MonitorUpdate update;
  update.first_row = state.rows;
  // One silence alarm at a time: repeated calls during the same silence return an empty update.
  // Before the first row there is no instant to measure from.
  if (state.silence || !state.last_time) return update;
  const double step = usual_step(state);
  const double factor = state.parameters.no_data_gap_factor;
  // Written as negated comparisons so that a NaN step or limit also ends here without an alarm.
  // With a usual step of 600 seconds and a factor of 3, the alarm opens once more than 1800
  // seconds have passed.
  if (!(step > 0.0) || !(std::chrono::duration<double>(now - *state.last_time).count() > factor * step)) return update;
  AlarmEpisode e;
  e.source = "no_data";
  // The row that has not come yet: after 500 rows the alarm starts at row 500. extend_monitor
  // compares this with the gap episode's start row to see whether that one replaces it.
  e.start_row = e.raised_row = state.rows;
  e.start_time = after_steps(*state.last_time, factor, step);
  // last_time is set only when rows were counted, so the count is at least 1 and the subtraction
  // cannot wrap.
  e.peak_row = state.rows - 1;
  e.peak_time = *state.last_time;
  // While the baseline is incomplete there is no risk yet, and the alarm is ranked as if it were
  // 0.
  e.peak_risk = state.latest_risk.value_or(0.0);
  e.severity = band_of(e.peak_risk);
  state.silence = e;
  update.changed.push_back(std::move(e));
  return update;
}

namespace {

// Short strings live inside the object. A capacity above that of an empty string means a block on
// the heap, with one more byte for the terminator.
std::size_t heap_of(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }
template <class T>
std::size_t heap_of(const std::vector<T>& v) {
  // Counts the vector's own block by capacity, not size. What the elements themselves hold on the
  // heap is not included, so callers add it in a loop.
  return v.capacity() * sizeof(T);
}
std::size_t heap_of(const AlarmEpisode& e) {
  return heap_of(e.source) + heap_of(e.severity) + heap_of(e.leading_channel) + heap_of(e.leading_mode);
}
// Preferred over the template for vectors of strings, and it adds the strings' own blocks.
std::size_t heap_of(const std::vector<std::string>& v) {
  std::size_t bytes = v.capacity() * sizeof(std::string);
  for (const std::string& s : v) bytes += heap_of(s);
  return bytes;
}

}  // namespace

std::size_t monitor_state_bytes(const MonitorState& state) {
  // Covers all members stored inside the state, so only heap blocks are added below. A new member
  // that allocates needs its own term here.
  std::size_t bytes = sizeof(MonitorState);
  const AssetConfig& a = state.asset;
  bytes += heap_of(a.asset_name) + heap_of(a.well_name) + heap_of(a.install_date) + heap_of(a.notes);
  bytes += heap_of(state.latest_status);
  if (state.open) bytes += heap_of(*state.open);
  if (state.silence) bytes += heap_of(*state.silence);
  bytes += heap_of(state.recent);
  for (const AlarmEpisode& e : state.recent) bytes += heap_of(e);
  bytes += heap_of(state.pending.timestamps) + heap_of(state.pending.source) + heap_of(state.pending.data.items);
  for (const auto& [name, values] : state.pending.data) bytes += heap_of(name) + heap_of(values);
  const MonitorState::Engine& e = state.engine;
  bytes += heap_of(e.channels) + heap_of(e.carried) + heap_of(e.row_names) + heap_of(e.cv);
  for (const MonitorState::CvWindow& w : e.cv) bytes += heap_of(w.ring);
  bytes += heap_of(e.anomaly.features) + heap_of(e.anomaly.centre) + heap_of(e.anomaly.scale) +
           heap_of(e.anomaly.basis) + heap_of(e.anomaly_slots);
  for (std::size_t m = 0; m < FAILURE_MODE_COUNT; ++m) {
    bytes += heap_of(e.screens[m]) + heap_of(e.screen_slots[m]);
    for (const ResolvedScreenTerm& t : e.screens[m]) bytes += heap_of(t.input) + heap_of(t.other);
  }
  bytes += heap_of(e.mode_names) + heap_of(e.stats) + heap_of(e.stat_slots) + heap_of(e.times);
  for (const alarm_detail::Statistic& s : e.stats) bytes += heap_of(s.name);
  bytes += heap_of(e.run.open);
  return bytes;
}

std::vector<AlarmEpisode> monitor_episodes(const MonitorState& state) {
  std::vector<AlarmEpisode> out = state.recent;
  if (state.open) out.push_back(*state.open);
  if (state.silence) out.push_back(*state.silence);
  alarm_detail::sort_episodes(out);
  return out;
}

}  // namespace rvlt
