// core/io/import/inspect_time.cpp
#include "core/io/import/inspect_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/io/import/inspect_names.h"

namespace rvlt::import_detail {

namespace {

// Equal neighbours count as ascending, and so does a single instant, so repeated timestamps do not
// rule a reading out.
bool ascending(const std::vector<Instant>& instants) { return std::is_sorted(instants.begin(), instants.end()); }

// All or nothing: the first cell that fails to read under `format` rejects it for the whole
// column. No cells give an empty list, not a failure, so callers that take front() must check for
// cells first.
std::optional<std::vector<Instant>> read_all(const std::vector<std::string_view>& cells, std::string_view format, char decimal) {
  std::vector<Instant> out;
  std::string buffer;
  for (const auto cell : cells) {
    const auto t = read_time(cell, format, decimal, buffer);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

// Tries formats from the least to the most doubtful and takes the first that reads every cell.
// `first` in the result is the instant of the first cell in file order, not the earliest.
std::optional<TimeGuess> guess_time_format(const std::vector<std::string_view>& cells, char decimal) {
  if (cells.empty()) return std::nullopt;
  // Plain numbers: the magnitude tells seconds, milliseconds and serial days.
  std::string buffer;
  bool numeric = true;
  double low = std::numeric_limits<double>::infinity();
  for (const auto cell : cells) {
    const double v = cell_number(cell, decimal, buffer);
    // One cell that is not a finite number sends the whole column to the text patterns below.
    if (!std::isfinite(v)) numeric = false;
    else low = std::min(low, v);
  }
  if (numeric) {
    // The smallest value decides: 1700000000000 gives epoch_ms, 1700000000 epoch_s and 45000
    // excel_days. Numbers outside these ranges, such as 500, end the guess here without trying the
    // text patterns.
    std::string format = low >= 1e11 ? "epoch_ms" : low >= 1e8 ? "epoch_s" : (low >= 20000 && low <= 80000) ? "excel_days" : "";
    if (format.empty()) return std::nullopt;
    const auto read = read_all(cells, format, decimal);
    if (!read) return std::nullopt;
    return TimeGuess{format, false, read->front()};
  }
  // Slashes are read by the explicit patterns, where the order of day and
  // month can be asked; the canonical reader would settle it silently.
  const bool slashes = cells.front().find('/') != std::string_view::npos;
  if (!slashes) {
    if (auto read = read_all(cells, "iso", decimal)) return TimeGuess{"iso", false, read->front()};
  }
  for (const std::string_view format : {"%Y/%m/%d %H:%M[:%S]", "%d.%m.%Y %H:%M[:%S]", "%m/%d/%Y %I:%M[:%S] %p"})
    if (auto read = read_all(cells, format, decimal)) return TimeGuess{std::string(format), false, read->front()};
  const auto month_first = read_all(cells, "%m/%d/%Y %H:%M[:%S]", decimal);
  const auto day_first = read_all(cells, "%d/%m/%Y %H:%M[:%S]", decimal);
  if (month_first && day_first) {
    // Both read every row: the reading whose instants ascend is the likely one.
    const bool month_up = ascending(*month_first), day_up = ascending(*day_first);
    // With clock times, 01/12/2024 then 02/01/2024 ascends month first (12 January, 1 February)
    // but falls day first (1 December, 2 January), so month first wins. When both or neither
    // ascend, day first is taken; either way the result is marked ambiguous.
    if (month_up && !day_up) return TimeGuess{"%m/%d/%Y %H:%M[:%S]", true, month_first->front()};
    return TimeGuess{"%d/%m/%Y %H:%M[:%S]", true, day_first->front()};
  }
  if (month_first) return TimeGuess{"%m/%d/%Y %H:%M[:%S]", false, month_first->front()};
  if (day_first) return TimeGuess{"%d/%m/%Y %H:%M[:%S]", false, day_first->front()};
  // The last resort for cells with slashes, which skipped this reading above.
  if (auto read = read_all(cells, "iso", decimal)) return TimeGuess{"iso", false, read->front()};
  return std::nullopt;
}

// A date column beside a time-of-day column, in either order: dates without
// a clock, clocks without a date, which read as times once joined.
std::optional<TimeChoice> split_time(const Records& records, const Layout& layout, const std::vector<bool>& chosen,
                                     const ImportPlan& plan) {
  // An empty column must fail, as all_of alone would accept it.
  const auto all = [](const std::vector<std::string_view>& cells, auto&& test) {
    return !cells.empty() && std::all_of(cells.begin(), cells.end(), test);
  };
  std::optional<std::size_t> date, clock;
  for (std::size_t c = 0; c < layout.names.size(); ++c) {
    if (!chosen[c]) continue;
    const auto cells = samples_of(records, plan.header_rows, c);
    const std::string name = name_key(layout.names[c]);
    if (!date && is_named_key(name, {"date", "localdate", "sampledate", "day"}) &&
        all(cells, [](std::string_view t) { return t.find(':') == std::string_view::npos; }))
      date = c;
    else if (!clock && is_named_key(name, {"time", "localtime", "timeofday", "clock", "sampletime"}) &&
             all(cells, [](std::string_view t) {
               // "08:15:00" passes; "2024-01-05 08:15" does not, since it already carries its
               // date.
               return t.find(':') != std::string_view::npos && t.find_first_of("/-.") == std::string_view::npos;
             }))
      clock = c;
  }
  if (!date || !clock) return std::nullopt;
  const auto dates = samples_of(records, plan.header_rows, *date);
  const auto clocks = samples_of(records, plan.header_rows, *clock);
  // samples_of drops empty cells, so dates and clocks are paired by position; unequal counts
  // cannot be paired.
  if (dates.size() != clocks.size()) return std::nullopt;
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < dates.size(); ++i) joined.push_back(std::string(dates[i]) + " " + std::string(clocks[i]));
  // The views point into `joined`, so they are taken only once it has stopped growing.
  const std::vector<std::string_view> cells(joined.begin(), joined.end());
  auto guess = guess_time_format(cells, plan.decimal);
  if (!guess) return std::nullopt;
  return TimeChoice{date, clock, std::move(guess)};
}

}  // namespace

TimeChoice find_time(const Records& records, const Layout& layout, const ImportPlan& plan) {
  const std::size_t width = layout.names.size();
  const std::vector<bool> chosen = device_columns(layout, plan.device);
  // Tried first, because "date" and "time" are also time headers and either would be taken alone
  // below.
  if (auto split = split_time(records, layout, chosen, plan)) return *split;
  TimeChoice out;
  for (std::size_t c = 0; c < width && !out.col; ++c)
    if (chosen[c] && is_time_header(layout.names[c])) out.col = c;
  // A column found by name is kept even when no format fits; `guess` is then empty and the search
  // by content does not run.
  if (out.col) out.guess = guess_time_format(samples_of(records, plan.header_rows, *out.col), plan.decimal);
  for (std::size_t c = 0; c < width && !out.col; ++c) {
    if (!chosen[c]) continue;
    const auto cells = samples_of(records, plan.header_rows, c);
    // Without a telling name, a column that starts with a number is passed over: readings near
    // 45000 would otherwise pass as excel_days.
    if (cells.empty() || reads_as_number(cells.front(), plan.decimal)) continue;
    if (auto guess = guess_time_format(cells, plan.decimal)) out.col = c, out.guess = guess;
  }
  return out;
}

}  // namespace rvlt::import_detail
