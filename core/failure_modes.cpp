// core/failure_modes.cpp
#include "core/failure_modes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/numbers.h"
#include "core/primitives.h"

namespace rvlt {

// The position of a name is its link to the term lists in _failure_mode_scores, so a reordering
// must be made in both places. The wording matters too: mode_actions compares the whole name, and
// _mode_evidence searches its lower-case form for words such as "gas" or "wear".
const std::array<std::string_view, 8> MODE_NAMES = {
    "Motor overheating / cooling loss", "Gas interference / gas lock",      "Scale or hydraulic restriction",
    "Pump wear / erosion",              "Electrical insulation / cable",    "Bearing / mechanical degradation",
    "Underload / pump-off",             "Overload / high drag",
};

// The keys must repeat the MODE_NAMES texts exactly, since mode_actions finds nothing for a name
// that differs in even one character or in case.
const std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 8> MODE_ACTIONS = {{
    {"Motor overheating / cooling loss",
     {"Check temperature trend against the OEM limit and verify gauge quality.",
      "Confirm flow past the motor, shroud configuration, load, fluid properties and restart history."}},
    {"Gas interference / gas lock",
     {"Review intake pressure, GVF, rate and current oscillations together.",
      "Evaluate drawdown, separator/gas-handler performance and controlled frequency changes."}},
    {"Scale or hydraulic restriction",
     {"Compare normalized head, rate and current with the clean baseline.",
      "Check water chemistry, scale history and surface/backpressure restrictions before treatment."}},
    {"Pump wear / erosion",
     {"Trend normalized head and efficiency at matched frequency and rate.",
      "Review sand/solids evidence, vibration and prior teardown findings."}},
    {"Electrical insulation / cable",
     {"Review phase imbalance, leakage and VSD event logs.",
      "Arrange appropriate insulation/electrical testing; do not infer component location from telemetry alone."}},
    {"Bearing / mechanical degradation",
     {"Inspect vibration trend and spectrum where available.",
      "Check operating point, solids, starts, alignment and teardown history."}},
    {"Underload / pump-off",
     {"Verify inflow, intake pressure, fluid level and rate measurement.",
      "Reduce drawdown or frequency only within the approved operating envelope."}},
    {"Overload / high drag",
     {"Confirm actual current, voltage quality, fluid viscosity and discharge restriction.",
      "Review scale, mechanical drag and operating frequency before reset/restart."}},
}};

std::vector<std::string> mode_actions(std::string_view mode) {
  for (const auto& [name, checks] : MODE_ACTIONS)
    if (name == mode) return {std::string(checks[0]), std::string(checks[1])};
  return {};
}

namespace {

// Values for Term::inverse, so that each row of the term table shows whether a high or a low
// reading is the bad one.
constexpr bool kRising = false;
constexpr bool kFalling = true;

// One weighted threshold ramp of a screen. Its input is a series, the larger
// of two series (`other`), or a series in percent of a reference
// (`reference` > 0), formed chunk by chunk so no whole derived series is held.
struct Term {
  // The weights within each screen add up to 1, so a screen reaches 1 only when all its terms are
  // at their critical end. Keep that sum when changing a weight.
  double weight;
  // Not owned: the series must outlive the call to screens and hold at least n entries, because
  // chunks are read through raw pointers without a length check.
  const Series* input;
  // The ramp gives 0 at start and 1 at critical, is linear between them and flat outside.
  double start;
  double critical;
  bool inverse;
  // Takes precedence over reference: when both are set, the larger series is used as it is and no
  // percentage is formed.
  const Series* other = nullptr;
  double reference = 0.0;
};

// Looks series up by name; an absent one reads as zeros, materialised once
// and only when some series is absent.
class SeriesReader {
 public:
  // Keeps a reference to the map and hands out references into the map or into its own zeros_, so
  // both the map and this reader must outlive every series obtained from it.
  SeriesReader(const SeriesMap& series, std::size_t n) : series_(series), n_(n) {}
  const Series& operator()(std::string_view name) {
    if (const Series* found = series_.find(name)) return *found;
    // After the first fill the size matches n, so later absent names do not reassign the vector
    // and references already handed out stay valid.
    if (zeros_.size() != n_) zeros_.assign(n_, 0.0);
    return zeros_;
  }

 private:
  const SeriesMap& series_;
  std::size_t n_;
  Series zeros_;
};

// Works on a copy because nth_element reorders its input and the series must stay in time order.
// An empty range gives 0 here, not NaN; count must not exceed the length of values.
double median_of(const Series& values, std::size_t count) {
  std::vector<double> work(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
  if (work.empty()) return 0.0;
  const auto mid = work.begin() + static_cast<std::ptrdiff_t>(work.size() / 2);
  std::nth_element(work.begin(), mid, work.end());
  const double upper = *mid;
  if (work.size() % 2 == 1) return upper;
  return (*std::max_element(work.begin(), mid) + upper) / 2.0;
}

// 75th percentile with linear interpolation between order statistics; the
// two-sided blend keeps the result exact at either neighbour.
double percentile75_of(const Series& values, std::size_t count) {
  std::vector<double> work(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
  if (work.empty()) return 0.0;
  std::sort(work.begin(), work.end());
  // For 1, 2, 3, 4 the position is 0.75 * 3 = 2.25, so the result lies a quarter of the way from 3
  // to 4, at 3.25.
  const double position = 0.75 * static_cast<double>(work.size() - 1);
  const auto lower = static_cast<std::size_t>(std::floor(position));
  // With a single entry the position is 0 and both neighbours are that entry, so nothing is read
  // past the end.
  const std::size_t upper = std::min(lower + 1, work.size() - 1);
  const double t = position - static_cast<double>(lower);
  const double a = work[lower];
  const double b = work[upper];
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// The weighted sums of each screen's terms, row by row, clamped to [0, 1].
// Rows go in cache-sized chunks and every screen takes its turn on a chunk,
// so a long history's series are read from memory once for all the screens
// rather than once per screen; term by term within a chunk, so each pass is a
// tight loop while every row still adds its terms in table order. The ramp
// is _ramp's arithmetic, inlined.
std::vector<Series> screens(const std::vector<std::vector<Term>>& all_terms, std::size_t n) {
  constexpr std::size_t kChunk = 1024;
  // Scratch space shared by all terms, overwritten by each one that needs a formed input; a plain
  // term reads its series directly.
  std::array<double, kChunk> formed{};
  std::vector<Series> outs;
  outs.reserve(all_terms.size());
  for (std::size_t s = 0; s < all_terms.size(); ++s) outs.emplace_back(n);
  for (std::size_t begin = 0; begin < n; begin += kChunk) {
    const std::size_t count = std::min(kChunk, n - begin);
    for (std::size_t s = 0; s < all_terms.size(); ++s) {
      double* total = outs[s].data() + begin;
      std::fill(total, total + count, 0.0);
      for (const Term& term : all_terms[s]) {
        const double* input = term.input->data() + begin;
        if (term.other != nullptr) {
          const double* other = term.other->data() + begin;
          for (std::size_t i = 0; i < count; ++i) formed[i] = std::max(input[i], other[i]);
          input = formed.data();
        } else if (term.reference > 0.0) {
          // With a reference of 1000, a rate of 800 becomes 80 %. On the falling ramp from 92 to
          // 70 that scores (92 - 80) / 22, about 0.55, and at weight 0.30 adds about 0.16.
          for (std::size_t i = 0; i < count; ++i) formed[i] = 100.0 * input[i] / term.reference;
          input = formed.data();
        }
        // The floor turns a ramp whose start and critical coincide into a near step instead of a
        // division by zero. That happens to the delta pressure term when its 75th percentile is 0.
        const double span = std::max(std::abs(term.critical - term.start), 1e-9);
        // The span is taken as an absolute value, so the direction of a ramp comes from this flag
        // alone and not from which of start and critical is larger.
        const double sign = term.inverse ? -1.0 : 1.0;
        for (std::size_t i = 0; i < count; ++i) {
          const double score = sign * (input[i] - term.start) / span;
          total[i] += term.weight * std::min(std::max(score, 0.0), 1.0);
        }
      }
      // _clip01 inlined (NaN, impossible here, would pass through as there).
      for (std::size_t i = 0; i < count; ++i) total[i] = std::min(std::max(total[i], 0.0), 1.0);
    }
  }
  return outs;
}

// The shortest series in the map sets the length for all screens, even when no screen reads that
// series, so every raw pointer in screens stays within its data.
std::size_t common_length(const SeriesMap& series) {
  if (series.empty()) return 0;
  std::size_t n = series.items.front().second.size();
  for (const auto& [name, values] : series) n = std::min(n, values.size());
  return n;
}

}  // namespace

// Fetches the input series, derives the references from the early rows, builds one term list per
// mode and lets screens evaluate them together. An absent series enters as zeros, so its effect
// depends on the ramp: on a rising ramp with a positive start it adds nothing.
OrderedMap<Series> _failure_mode_scores(const SeriesMap& series, const AssetConfig& asset, const Thresholds& limits) {
  const std::size_t n = common_length(series);
  SeriesReader get(series, n);

  const Series& motor_temp = get("motor_temp_c");
  const Series& load = get("motor_load_pct");
  const Series& vibration = get("vibration_g");
  // The measured rate as filled, not the rate clamped at zero for the
  // derivations: a negative reading should read as lost rate.
  const Series& rate = get("liquid_rate_bpd");
  const Series& gvf = get("gas_volume_fraction_pct");
  const Series& sand = get("sand_ppm");
  const Series& leakage = get("current_leakage_ma");
  const Series& intake = get("intake_pressure_psi");
  const Series& efficiency = get("efficiency_proxy_pct");
  const Series& current_cv = get("current_cv_pct");
  const Series& pressure_cv = get("pressure_cv_pct");
  const Series& flow_cv = get("flow_cv_pct");
  const Series& cooling = get("cooling_velocity_ft_s");
  const Series& delta_p = get("delta_pressure_psi");
  const Series& normalized_head = get("normalized_head_ft");
  const Series& current_imbalance = get("current_imbalance_pct");
  const Series& voltage_imbalance = get("voltage_imbalance_pct");


  // The screens' own early-life reference, independent of the anomaly
  // model's baseline.
  const std::size_t screening = std::max<std::size_t>(8, std::min<std::size_t>(n / 3, 96));
  // A third of the record, held between 8 and 96 rows: 720 rows give 96, 60 give 20 and 12 give 8.
  // The second limit matters for records shorter than 8 rows, where it keeps the medians within
  // the data.
  const std::size_t baseline = std::min(screening, n);
  // The floor keeps the reference above 0, which a Term needs: a reference of 0 means no
  // percentage at all, and the raw series would then be compared with limits given in percent.
  const double head_reference = std::max(median_of(normalized_head, baseline), 1e-9);
  const double rate_reference = std::max(median_of(rate, baseline), 1e-9);
  // The restriction screen starts counting delta pressure at this early-life level and reaches its
  // full share 25 % above it.
  const double p75 = percentile75_of(delta_p, baseline);

  const Thresholds& l = limits;
  // Three screens share this ramp, which begins 15 points above the low-efficiency limit and is
  // full at the limit.
  const double efficiency_start = l.low_efficiency_proxy_pct + 15.0;
  const double intake_start = 1.8 * l.low_intake_pressure_psi;

  // One list of terms per mode, in MODE_NAMES order.
  const std::vector<std::vector<Term>> terms = {
      {{0.42, &motor_temp, l.high_motor_temp_c - 20.0, l.high_motor_temp_c, kRising},
       {0.25, &load, 95.0, l.high_current_pct, kRising},
       {0.20, &cooling, asset.minimum_cooling_velocity_ft_s, 0.25, kFalling},
       {0.13, &gvf, 10.0, l.high_gvf_pct, kRising}},
      {{0.35, &gvf, 8.0, l.high_gvf_pct, kRising},
       {0.20, &intake, intake_start, l.low_intake_pressure_psi, kFalling},
       {0.18, &current_cv, 3.0, 12.0, kRising},
       {0.17, &pressure_cv, 2.0, 10.0, kRising},
       {0.10, &flow_cv, 3.0, 15.0, kRising}},
      {{0.30, &rate, 92.0, 70.0, kFalling, nullptr, rate_reference},
       {0.22, &efficiency, efficiency_start, l.low_efficiency_proxy_pct, kFalling},
       {0.20, &load, 90.0, l.high_current_pct, kRising},
       {0.18, &motor_temp, l.high_motor_temp_c - 25.0, l.high_motor_temp_c, kRising},
       {0.10, &delta_p, p75, 1.25 * p75, kRising}},
      {{0.35, &normalized_head, 92.0, l.minimum_head_retention_pct, kFalling, nullptr, head_reference},
       {0.25, &efficiency, efficiency_start, l.low_efficiency_proxy_pct, kFalling},
       {0.22, &vibration, 0.55 * l.high_vibration_g, l.high_vibration_g, kRising},
       {0.18, &sand, 0.35 * l.high_sand_ppm, l.high_sand_ppm, kRising}},
      {{0.32, &leakage, 0.35 * l.high_leakage_ma, l.high_leakage_ma, kRising},
       {0.28, &current_imbalance, 0.4 * l.high_phase_imbalance_pct, l.high_phase_imbalance_pct, kRising,
        &voltage_imbalance},
       {0.23, &motor_temp, l.high_motor_temp_c - 18.0, l.high_motor_temp_c, kRising},
       {0.17, &current_cv, 4.0, 15.0, kRising}},
      {{0.48, &vibration, 0.45 * l.high_vibration_g, l.high_vibration_g, kRising},
       {0.20, &current_cv, 3.0, 12.0, kRising},
       {0.18, &motor_temp, l.high_motor_temp_c - 22.0, l.high_motor_temp_c, kRising},
       {0.14, &efficiency, efficiency_start, l.low_efficiency_proxy_pct, kFalling}},
      {{0.34, &load, l.low_current_pct + 20.0, l.low_current_pct, kFalling},
       {0.26, &intake, intake_start, l.low_intake_pressure_psi, kFalling},
       {0.22, &rate, 85.0, 55.0, kFalling, nullptr, rate_reference},
       {0.18, &gvf, 10.0, l.high_gvf_pct, kRising}},
      {{0.48, &load, 95.0, l.high_current_pct, kRising},
       {0.22, &motor_temp, l.high_motor_temp_c - 20.0, l.high_motor_temp_c, kRising},
       {0.18, &current_imbalance, 0.4 * l.high_phase_imbalance_pct, l.high_phase_imbalance_pct, kRising,
        &voltage_imbalance},
       {0.12, &sand, 0.5 * l.high_sand_ppm, l.high_sand_ppm, kRising}}
  };
  // The terms point at series held by the map or by get, both still alive here. The results come
  // back in the order of the term lists, which lets the loop below pair them with names by index.
  std::vector<Series> computed = screens(terms, n);
  OrderedMap<Series> scores;
  scores.items.reserve(MODE_NAMES.size());
  for (std::size_t i = 0; i < MODE_NAMES.size(); ++i)
    scores.items.emplace_back(std::string(MODE_NAMES[i]), std::move(computed[i]));
  return scores;
}

namespace {

// Severity only decides whether a message is kept and where it ranks. It is not capped at 1 and is
// not the mode's score.
struct Candidate {
  double severity;
  std::string message;
};

// Takes the series' own last entry, not the last row common to all series. The caller chooses what
// a missing or empty series reads as.
double latest(const SeriesMap& series, std::string_view name, double absent) {
  const Series* found = series.find(name);
  if (found == nullptr || found->empty()) return absent;
  return found->back();
}

// The cast to unsigned char is required because std::tolower is undefined for negative values,
// which a plain char can hold for non-ASCII bytes.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Picks evidence by words in the mode's name, so blocks can combine: pump wear matches both the
// vibration and sand block and the efficiency block. Each block turns a latest reading into a
// severity and a text, and the strongest texts are returned first.
std::vector<std::string> _mode_evidence(std::string_view mode, const SeriesMap& series, const Thresholds& limits,
                                        const AssetConfig& /*asset*/) {
  const auto value = [&](std::string_view name) { return latest(series, name, 0.0); };
  const std::string name = lower_case(mode);
  const auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };

  std::vector<Candidate> candidates;
  // A line must clear 0.08 strictly, so a reading just at the edge of its
  // band does not crowd out the combined-pattern explanation.
  const auto add = [&](double severity, std::string message) {
    // A NaN severity fails this comparison as well, so none reaches the sort, whose ordering would
    // break on it.
    if (severity > 0.08) candidates.push_back({severity, std::move(message)});
  };

  if (has("overheating") || has("overload")) {
    const double temp = value("motor_temp_c");
    // The severity rises by 1 over 20 degrees, so the line appears once the temperature is more
    // than 1.6 degrees into the band. With a limit of 120 that means above 101.6.
    add((temp - (limits.high_motor_temp_c - 20.0)) / 20.0, "Motor temperature is " + fixed_text(temp, 1) + " \u00B0C.");
    const double load = value("motor_load_pct");
    add((load - 90.0) / 20.0, "Estimated motor load is " + fixed_text(load, 1) + "% of rated current.");
  }
  if (has("gas") || has("underload")) {
    const double gvf = value("gas_volume_fraction_pct");
    // The lower bound of 1 on the divisor keeps the severity finite and its sign right when the
    // GVF limit is set at or below 8.
    add((gvf - 8.0) / std::max(limits.high_gvf_pct - 8.0, 1.0), "Entered GVF is " + fixed_text(gvf, 1) + "%.");
    const double intake = value("intake_pressure_psi");
    // Low pressure is the bad side, so the reading is subtracted from the band's edge. With a
    // limit of 100 psi, a reading of 120 gives (160 - 120) / 100 = 0.4.
    add((1.6 * limits.low_intake_pressure_psi - intake) / std::max(limits.low_intake_pressure_psi, 1.0),
        "Pump intake pressure is " + fixed_text(intake, 0) + " psi.");
  }
  if (has("wear") || has("mechanical")) {
    const double vibration = value("vibration_g");
    // Measured as a share of the limit: together with the 0.08 cut-off, vibration is mentioned
    // above 53 % of its limit. The sand line below works the same way and appears above 43 %.
    add(vibration / std::max(limits.high_vibration_g, 1e-9) - 0.45, "Vibration is " + fixed_text(vibration, 3) + " g.");
    const double sand = value("sand_ppm");
    add(sand / std::max(limits.high_sand_ppm, 1.0) - 0.35,
        "Entered sand concentration is " + fixed_text(sand, 0) + " ppm.");
  }
  if (has("electrical")) {
    const double leakage = value("current_leakage_ma");
    // Both electrical lines appear once the reading passes 38 % of its limit, the 0.3 offset plus
    // the 0.08 cut-off.
    add(leakage / std::max(limits.high_leakage_ma, 1e-9) - 0.3, "Current leakage is " + fixed_text(leakage, 2) + " mA.");
    const double imbalance = value("current_imbalance_pct");
    add(imbalance / std::max(limits.high_phase_imbalance_pct, 1e-9) - 0.3,
        "Current imbalance is " + fixed_text(imbalance, 2) + "%.");
  }
  if (has("scale") || has("wear")) {
    // An absent proxy must not look like a collapsed efficiency, so its
    // severity reads it as 100 while the message still shows the 0 it reads.
    const double efficiency = value("efficiency_proxy_pct");
    const double efficiency_for_severity = latest(series, "efficiency_proxy_pct", 100.0);
    // With a limit of 40, an efficiency of 45 gives (55 - 45) / 20 = 0.5. For an absent proxy the
    // 100 keeps the line out as long as the limit is not above 86.6.
    add((limits.low_efficiency_proxy_pct + 15.0 - efficiency_for_severity) / 20.0,
        "Hydraulic/electrical efficiency proxy is " + fixed_text(efficiency, 1) + "%.");
  }

  // Guarantees at least one text, also for a mode name that matches none of the words above.
  if (candidates.empty()) return {"No single input dominates; the score is driven by the combined multivariate pattern."};

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Equal severities are ordered by descending message text, so the result does not depend on
    // the order in which the blocks ran.
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.message > b.message;  // byte order of UTF-8 is code-point order
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) out.push_back(std::move(candidates[i].message));
  return out;
}

}  // namespace rvlt
