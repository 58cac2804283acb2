#include "web_app/result_view.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "core/model/errors.h"
#include "core/io/numbers.h"
#include "core/io/timestamps.h"

namespace rvlt {

namespace {

constexpr std::string_view WIDTH_MESSAGE = "The view width must be a whole number from 100 to 10000.";

int checked_width(long long width) {
  if (width < MIN_VIEW_WIDTH || width > MAX_VIEW_WIDTH) throw InputError(std::string(WIDTH_MESSAGE));
  return static_cast<int>(width);
}

// One series' rows for the chart, marked in `keep` (indexed from span.start).
// The loop is the page's own column picking, so that the page, picking again
// among the kept rows, picks exactly the rows it would pick among all.
void mark_series(const Series& values, RowSpan span, double step, std::vector<unsigned char>& keep) {
  const std::size_t stop = std::min(span.stop, values.size());
  std::size_t i = span.start;
  while (i < stop) {
    const double column = std::floor(step * static_cast<double>(i - span.start));
    std::size_t first = stop, last = stop, lo = stop, hi = stop;
    std::size_t j = i;
    bool gap = false;
    for (; j < stop && std::floor(step * static_cast<double>(j - span.start)) == column; ++j) {
      const double v = values[j];
      if (!std::isfinite(v)) {
        gap = true;
        break;
      }
      if (first == stop) first = j;
      last = j;
      if (lo == stop || v < values[lo]) lo = j;
      if (hi == stop || v > values[hi]) hi = j;
    }
    for (const std::size_t k : {first, lo, hi, last})
      if (k != stop) keep[k - span.start] = 1;
    if (gap) {
      // One row of a run of missing values breaks the line as the whole run does.
      keep[j - span.start] = 1;
      while (j < stop && !std::isfinite(values[j])) ++j;
    }
    i = j;
  }
}

// The entries at `rows` of a member that holds one entry per history row.
void keep_rows(std::vector<std::string>& into, const std::vector<std::string>& from,
               const std::vector<std::size_t>& rows) {
  into.reserve(rows.size());
  for (const std::size_t i : rows)
    if (i < from.size()) into.push_back(from[i]);
}

void keep_rows(OrderedMap<Series>& into, const OrderedMap<Series>& from, const std::vector<std::size_t>& rows) {
  into.items.reserve(from.size());
  for (const auto& [name, values] : from) {
    Series kept;
    kept.reserve(rows.size());
    for (const std::size_t i : rows)
      if (i < values.size()) kept.push_back(values[i]);
    into.items.emplace_back(name, std::move(kept));
  }
}

}  // namespace

int view_width(const Json& view) {
  if (!view.is_object()) throw InputError(std::string(WIDTH_MESSAGE));
  const Json* width = view.find("width");
  if (width == nullptr) throw InputError(std::string(WIDTH_MESSAGE));
  if (width->kind == Json::Kind::Int) return checked_width(width->integer);
  if (width->kind == Json::Kind::Real && std::isfinite(width->real) && width->real == std::trunc(width->real) &&
      std::fabs(width->real) < 1e9)
    return checked_width(static_cast<long long>(width->real));
  throw InputError(std::string(WIDTH_MESSAGE));
}

int view_width_text(std::string_view text) {
  const Digits width = read_digits(text, MAX_VIEW_WIDTH);
  if (!width.within) throw InputError(std::string(WIDTH_MESSAGE));
  return checked_width(static_cast<long long>(width.value));
}

RowSpan view_span(const AnalysisResult& result, const std::optional<std::string>& from,
                  const std::optional<std::string>& to) {
  const std::vector<std::string>& times = result.timestamps;
  RowSpan span{0, times.size()};
  // Only the texts the search visits are read: a handful out of millions.
  const auto instant = [&](const std::string& text) { return _parse_timestamp(text, 0); };
  if (from && !from->empty()) {
    const Instant t = instant(*from);
    span.start = static_cast<std::size_t>(
        std::partition_point(times.begin(), times.end(), [&](const std::string& s) { return instant(s) < t; }) -
        times.begin());
  }
  if (to && !to->empty()) {
    const Instant t = instant(*to);
    span.stop = static_cast<std::size_t>(
        std::partition_point(times.begin(), times.end(), [&](const std::string& s) { return !(t < instant(s)); }) -
        times.begin());
  }
  if (span.start >= span.stop) throw InputError("The chosen time range holds no rows of this assessment.");
  return span;
}

std::vector<std::size_t> m4_rows(const OrderedMap<Series>& series, RowSpan span, int width) {
  const std::size_t m = span.stop > span.start ? span.stop - span.start : 0;
  std::vector<std::size_t> rows;
  if (m <= static_cast<std::size_t>(width) * 4) {
    rows.reserve(m);
    for (std::size_t i = span.start; i < span.stop; ++i) rows.push_back(i);
    return rows;
  }
  // The page's own arithmetic: step = W / max(1, m − 1) in double precision,
  // column = floor(step × i).
  const double step = static_cast<double>(width) / static_cast<double>(std::max<std::size_t>(1, m - 1));
  std::vector<unsigned char> keep(m, 0);
  for (const auto& item : series) mark_series(item.second, span, step, keep);
  for (std::size_t k = 0; k < m; ++k)
    if (keep[k]) rows.push_back(span.start + k);
  return rows;
}

AnalysisResult result_rows(const AnalysisResult& full, const std::vector<std::size_t>& rows) {
  // Member by member from the field list, so that a member added to the
  // result reaches every view, and the long members are never copied whole.
  AnalysisResult out;
  for_each_field(out, [&](FieldKey key, auto& into) {
    for_each_field(full, [&](FieldKey from_key, const auto& from) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(into)>, std::remove_cvref_t<decltype(from)>>) {
        if (from_key.name != key.name) return;
        if constexpr (requires { keep_rows(into, from, rows); }) {
          if (key.per_row) {
            keep_rows(into, from, rows);
            return;
          }
        }
        into = from;
      }
    });
  });
  return out;
}

Json view_json(int width, RowSpan span, const std::vector<std::size_t>& index) {
  Json out = Json::make_object();
  out.set("width", Json::from_int(width));
  out.set("rows", Json::from_int(static_cast<std::int64_t>(span.stop - span.start)));
  out.set("kept", Json::from_int(static_cast<std::int64_t>(index.size())));
  out.set("method", Json::from_string("m4"));
  Json positions = Json::make_array();
  positions.array.reserve(index.size());
  for (const std::size_t i : index) positions.array.push_back(Json::from_int(static_cast<std::int64_t>(i)));
  out.set("index", std::move(positions));
  if (span.start > 0) out.set("start", Json::from_int(static_cast<std::int64_t>(span.start)));
  return out;
}

}  // namespace rvlt
