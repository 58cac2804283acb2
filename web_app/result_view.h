// web_app/result_view.h
//
// The drawn view of a result: only the rows a line chart W pixels wide needs
// to be drawn exactly as the whole series would be, so that a history of
// millions of rows reaches the page as a few thousand.
//
// The page places row i of a span of m rows at x = i / (m − 1) of its plot
// width, so pixel column c holds the rows with floor(i × W / (m − 1)) = c.
// In each column, for each series, the first, lowest, highest and last row
// of every unbroken run of finite values is kept (the M4 reduction), and the
// first row of every run of missing or infinite values, which breaks the
// line; the rows kept for any series are kept for all, so the series stay
// aligned. A span of at most 4 × W rows is kept whole, as the page draws it.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/io/json.h"
#include "core/model/records.h"

namespace rvlt {

inline constexpr int MIN_VIEW_WIDTH = 100;
inline constexpr int MAX_VIEW_WIDTH = 10000;

// The rows [start, stop) of a history a view covers.
struct RowSpan {
  std::size_t start = 0;
  std::size_t stop = 0;
};

// The width of a `view` request member {"width": W}. Throws InputError
// "The view width must be a whole number from 100 to 10000." otherwise.
int view_width(const Json& view);

// The same rule for a width given as text (a query parameter).
int view_width_text(std::string_view text);

// The rows of `result` from the instant `from` to the instant `to`, both
// included; an absent bound is the history's end. Throws InputError for a
// text that is not a timestamp, and for a span that holds no row.
RowSpan view_span(const AnalysisResult& result, const std::optional<std::string>& from,
                  const std::optional<std::string>& to);

// The positions (ascending, in the whole history) of the rows kept for a
// chart `width` pixels wide over `span` of `series`.
std::vector<std::size_t> m4_rows(const OrderedMap<Series>& series, RowSpan span, int width);

// `full` with only the rows at `rows` in its timestamps and series; every
// other member is the full result's.
AnalysisResult result_rows(const AnalysisResult& full, const std::vector<std::size_t>& rows);

// The answer's `view` member: {"width", "rows", "kept", "method": "m4",
// "index"}, then "start" (the span's first row) when the span does not start
// at the history's first row. The routes add "assessment", the stored
// assessment's id, after these.
Json view_json(int width, RowSpan span, const std::vector<std::size_t>& index);

}  // namespace rvlt
