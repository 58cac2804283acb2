// core/io/import/coverage.cpp
//
// What an analysed history stood on: the channels found and missing, the
// units converted, and values no pump reads.
#include <algorithm>

#include "core/analysis/primitives.h"
#include "core/io/import/common.h"
#include "core/io/numbers.h"
#include "core/io/import/telemetry_import.h"
#include "core/model/channels.h"

namespace rvlt {

using namespace import_detail;

namespace {

// Walks back from the end over gaps: 3.1 followed by NaN gives 3.1, and NaN comes back only when
// no value is finite.
double latest_finite(const Series& s) {
  for (auto it = s.rbegin(); it != s.rend(); ++it)
    if (std::isfinite(*it)) return *it;
  return kNaN;
}

// A null pointer stands for a channel that is not there; one that is present but holds only gaps
// counts the same.
bool has_finite(const Series* s) {
  return s != nullptr && std::any_of(s->begin(), s->end(), [](double v) { return std::isfinite(v); });
}

std::string number_text(double v) { return fixed_text(v, 1); }

// The two checks are independent and both may fire: the latest value shows a problem now, the
// median one that runs through the series. A value equal to a bound passes.
void range_warnings(std::vector<std::string>& out, std::string_view label, const Series& s, double low, double high,
                    std::string_view unit) {
  const double latest = latest_finite(s);
  const double median = finite_median(s);
  const std::string bounds = number_text(low) + " to " + number_text(high) + " " + std::string(unit);
  if (std::isfinite(latest) && (latest < low || latest > high))
    out.push_back(std::string(label) + " reads " + number_text(latest) + " " + std::string(unit) +
                  " at the latest row, outside " + bounds + "; check the column's unit.");
  if (std::isfinite(median) && (median < low || median > high))
    out.push_back(std::string(label) + " has a median of " + number_text(median) + " " + std::string(unit) +
                  " over the series, outside " + bounds + "; check the column's unit.");
}

}  // namespace

// Warnings come in a fixed order: missing channels, ranges by channel, motor load, then a current
// that reads zero. The history itself is not changed.
std::vector<std::string> coverage_warnings(const TelemetryHistory& history, double rated_current_a) {
  std::vector<std::string> out;
  std::vector<std::string> missing;
  for (const auto name : REQUIRED_CHANNELS)
    if (!has_finite(history.data.find(name))) missing.emplace_back(name);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    out.push_back(std::to_string(missing.size()) + " of " + std::to_string(REQUIRED_CHANNELS.size()) +
                  " required channels are missing: " + list +
                  "; the results below are not meaningful for those modes.");
  }
  // A channel without a range warning is treated as absent, so has_finite turns it away before the
  // series is dereferenced.
  for (const Channel& c : CHANNELS)
    if (const Series* s = c.range_warning ? history.data.find(c.name) : nullptr; has_finite(s))
      range_warnings(out, c.label, *s, c.low, c.high, c.unit);
  const Series* current = history.data.find("motor_current_a");
  if (has_finite(current)) {
    Series load(*current);
    // Percent of the rated current: 130 A on a 50 A motor is 260 %, above the limit below. The
    // tiny floor keeps a zero or negative rating from dividing by zero or flipping the sign; the
    // load then comes out huge and is flagged.
    for (double& v : load) v = 100.0 * v / std::max(rated_current_a, 1e-9);
    range_warnings(out, "Motor load", load, -std::numeric_limits<double>::infinity(), 250.0, "%");
    for (auto& s : out)  // the load has no lower bound to name
      if (s.starts_with("Motor load")) {
        // The search text is 16 characters long, the count replaced, so "outside -inf to 250.0 %"
        // reads "above 250.0 %". Changing the wording in range_warnings means changing this too.
        const std::size_t at = s.find("outside -inf to ");
        if (at != std::string::npos) s.replace(at, 16, "above ");
      }
    const Series* frequency = history.data.find("frequency_hz");
    // Rows are paired by index, which needs both series to be equally long.
    if (has_finite(frequency) && frequency->size() == current->size()) {
      std::size_t running = 0, dead = 0;
      for (std::size_t i = 0; i < current->size(); ++i) {
        // Written as a negation so that a NaN frequency is skipped too, as a row where the drive
        // is not known to run.
        if (!((*frequency)[i] > 1.0)) continue;
        ++running;
        // A NaN current is not equal to zero, so a gap counts as a running row but not as a dead
        // one.
        dead += (*current)[i] == 0.0 ? 1 : 0;
      }
      const double latest_f = latest_finite(*frequency), latest_i = latest_finite(*current);
      // A zero at the end takes precedence, so at most one of the two messages is given.
      if (latest_f > 1.0 && latest_i == 0.0)
        out.push_back("Motor current reads 0 A at the latest row while the drive runs at " + number_text(latest_f) +
                      " Hz; check the current column.");
      else if (running > 0 && dead * 2 > running)
        out.push_back("Motor current reads 0 A in most rows where the drive runs; check the current column.");
    }
  }
  return out;
}

// `report` may be null; the object then has the same members, with `converted` empty and only the
// coverage warnings listed.
Json coverage_json(const TelemetryHistory& history, const ImportReport* report, double rated_current_a) {
  Json out = Json::make_object();
  Json missing = Json::make_array();
  for (const auto name : REQUIRED_CHANNELS)
    if (!has_finite(history.data.find(name))) missing.push(Json::from_string(std::string(name)));
  out.set("required_missing", std::move(missing));
  // Being in the history is enough here, while required_missing asks for at least one finite
  // value.
  Json recognised = Json::make_array();
  for (const auto name : import_channels())
    if (history.data.find(name) != nullptr) recognised.push(Json::from_string(std::string(name)));
  out.set("recognised", std::move(recognised));
  std::vector<std::string> others;
  for (const auto& [name, series] : history.data)
    if (!is_channel(name)) others.push_back(name);
  // Sorted by name, so the list does not depend on the order of the columns.
  std::sort(others.begin(), others.end());
  Json unrecognised = Json::make_array();
  for (auto& name : others) unrecognised.push(Json::from_string(std::move(name)));
  out.set("unrecognised", std::move(unrecognised));
  Json converted = Json::make_object();
  if (report)
    for (const auto& [channel, unit] : report->converted) converted.set(channel, Json::from_string(unit));
  out.set("converted", std::move(converted));
  Json warnings = Json::make_array();
  // The coverage warnings come first, followed by those the import itself gave.
  for (auto& w : coverage_warnings(history, rated_current_a)) warnings.push(Json::from_string(std::move(w)));
  if (report)
    for (const auto& w : report->warnings) warnings.push(Json::from_string(w));
  out.set("warnings", std::move(warnings));
  return out;
}


}  // namespace rvlt
