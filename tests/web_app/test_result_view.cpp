// The M4 view: the page, picking its columns' rows among the kept rows
// placed at their positions, must pick exactly the rows it picks among all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/io/records_json.h"
#include "core/io/result_writer.h"
#include "core/model/errors.h"
#include "web_app/result_view.h"

namespace rvlt {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The page's column picking (chart.js, columnPicks), over the rows at
// `positions` of a span of `rows`: the picked positions.
std::vector<std::size_t> page_picks(const std::vector<double>& values, const std::vector<std::size_t>& positions,
                                    std::size_t rows, double pw) {
  const std::size_t columns = static_cast<std::size_t>(std::max(1.0, std::ceil(pw)));
  // The test uses the full row count of the span, not the number of positions, so a reduced list
  // takes the same branch as the whole one. At width 100, 400 rows come back untouched and 401 go
  // through the picking.
  if (rows <= columns * 4) return positions;
  // Maps a position to a fractional column. For 401 rows at width 100 the step is 0.25: positions
  // 0 to 3 fall in column 0, position 4 starts column 1, and position 400 lands alone in column
  // 100.
  const double step = pw / static_cast<double>(std::max<std::size_t>(1, rows - 1));
  std::vector<std::size_t> picks;
  std::size_t i = 0;
  const std::size_t n = positions.size();
  while (i < n) {
    const double column = std::floor(step * static_cast<double>(positions[i]));
    // These are indices into the parallel lists values and positions, not row positions; -1 means
    // no finite value was seen yet.
    long first = -1, last = -1, lo = -1, hi = -1;
    bool gap = false;
    std::size_t j = i;
    for (; j < n && std::floor(step * static_cast<double>(positions[j])) == column; ++j) {
      const double v = values[j];
      // A non-finite value ends the run even in mid-column. The rest of that column is handled as
      // a new run by the next pass of the outer loop, so one column can yield several groups of
      // picks.
      if (!std::isfinite(v)) {
        gap = true;
        break;
      }
      if (first < 0) first = static_cast<long>(j);
      last = static_cast<long>(j);
      // The strict comparisons keep the earliest row among equal values, for the minimum here and
      // the maximum below.
      if (lo < 0 || v < values[static_cast<std::size_t>(lo)]) lo = static_cast<long>(j);
      if (hi < 0 || v > values[static_cast<std::size_t>(hi)]) hi = static_cast<long>(j);
    }
    if (first >= 0) {
      long previous = -1;
      // The four indices are in ascending order, so duplicates are always neighbours and comparing
      // with the previous one removes them. A flat run of four rows has first, lo and hi at its
      // start and yields two picks, the first and the last row.
      for (const long k : {first, std::min(lo, hi), std::max(lo, hi), last}) {
        if (k != previous) picks.push_back(positions[static_cast<std::size_t>(k)]);
        previous = k;
      }
    }
    // The breaking row is picked too, and stepping past it guarantees progress when the run began
    // with it and j still equals i.
    if (gap) {
      picks.push_back(positions[j]);
      ++j;
    }
    i = j;
  }
  return picks;
}

// Finite picks only: a run of missing values draws nothing, and any one of
// its rows breaks the line as the whole run does.
std::vector<std::pair<std::size_t, bool>> drawn(const std::vector<double>& full, const std::vector<std::size_t>& picks) {
  std::vector<std::pair<std::size_t, bool>> out;
  for (const std::size_t p : picks) {
    const bool finite = std::isfinite(full[p]);
    // Only the first row of a missing run is kept: picks 3 (finite), 4 and 5 (missing), 9 (finite)
    // become 3, 4, 9. The position of that first row still takes part in the comparison.
    if (!finite && !out.empty() && !out.back().second) continue;
    out.emplace_back(p, finite);
  }
  return out;
}

// Each kind strains the picking differently: a smooth curve with ripple, isolated extremes, blocks
// of 300 missing rows (600 to 899 is the first), infinities mixed with a NaN at about every
// seventh row, and a constant. Test order matters in kind 3: row 7 is a multiple of 7 but becomes
// -INF.
std::vector<double> series_of(std::size_t n, int kind) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    switch (kind) {
      case 0: v[i] = std::sin(x / 37.0) + 0.1 * std::sin(x * 1.7); break;
      case 1: v[i] = (i % 997 == 0) ? 50.0 : (i % 1499 == 0 ? -50.0 : std::cos(x / 90.0)); break;  // spikes
      case 2: v[i] = (i / 300) % 5 == 2 ? NaN : x * 0.001; break;                                 // gaps
      case 3: v[i] = i % 2203 == 5 ? INF : (i % 3001 == 7 ? -INF : (i % 7 == 0 ? NaN : 1.0 / (1.0 + x))); break;
      default: v[i] = 1.0;  // flat: every tie must pick the first row
    }
  }
  return v;
}

TEST(M4View, ThePageDrawsTheSameRowsFromTheViewAsFromTheWholeSeries) {
  struct Case {
    std::size_t rows;
    int width;
    RowSpan span;
  };
  const Case cases[] = {
      {20000, 100, {0, 20000}},   {20000, 640, {0, 20000}},  {50001, 1000, {0, 50001}},
      {20000, 120, {4321, 9876}}, {20000, 100, {0, 401}},     // 401 rows: more than 4 per column
      {20000, 100, {0, 400}},                                 // 400 rows: kept whole
  };
  // All five series go into one map, so m4_rows returns a single row list that has to serve each
  // of them.
  OrderedMap<Series> series;
  for (int kind = 0; kind < 5; ++kind) series.set("s" + std::to_string(kind), series_of(50001, kind));
  for (const Case& c : cases) {
    const std::vector<std::size_t> kept = m4_rows(series, c.span, c.width);
    const std::size_t m = c.span.stop - c.span.start;
    std::vector<std::size_t> local_kept;
    // m4_rows answers in rows of the whole series, while page_picks counts from the start of the
    // span: with start 4321, row 4321 becomes 0.
    for (const std::size_t k : kept) local_kept.push_back(k - c.span.start);
    std::vector<std::size_t> all(m);
    for (std::size_t i = 0; i < m; ++i) all[i] = i;
    for (const auto& [name, values] : series) {
      const std::vector<double> span_values(values.begin() + static_cast<long>(c.span.start),
                                            values.begin() + static_cast<long>(c.span.stop));
      std::vector<double> kept_values;
      for (const std::size_t k : local_kept) kept_values.push_back(span_values[k]);
      const auto from_all = drawn(span_values, page_picks(span_values, all, m, c.width));
      // The row count passed is still m, not the size of the kept list; otherwise the step would
      // change and rows would move to other columns.
      const auto from_view = drawn(span_values, page_picks(kept_values, local_kept, m, c.width));
      EXPECT_EQ(from_view, from_all) << name << " rows " << m << " width " << c.width;
    }
    if (m <= static_cast<std::size_t>(c.width) * 4) EXPECT_EQ(kept.size(), m);
    else EXPECT_LT(kept.size(), m) << "the view is a reduction";
  }
}

TEST(M4View, KeepsEveryMemberButTheRowsOfTheFullResult) {
  AnalysisResult full;
  full.asset_name = "W-1";
  full.status = "WATCH";
  full.latest_risk = 0.5;
  full.sample_count = 5;
  full.timestamps = {"a", "b", "c", "d", "e"};
  full.series.set("risk", {0, 1, 2, 3, 4});
  full.kpis.set("Risk", 0.5);
  full.alerts = {"x"};
  const AnalysisResult view = result_rows(full, {0, 3, 4});
  EXPECT_EQ(view.timestamps, (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(*view.series.find("risk"), (Series{0, 3, 4}));
  EXPECT_EQ(view.asset_name, "W-1");
  EXPECT_EQ(view.status, "WATCH");
  // The sample count stays that of the full result, although the view holds three rows.
  EXPECT_EQ(view.sample_count, 5);
  EXPECT_EQ(view.kpis.items, full.kpis.items);
  EXPECT_EQ(view.alerts, full.alerts);
}

// Every member of a record set, by the field list, to a value no default
// holds; a member holding one entry per row gets three rows. A member of a
// type added to the result without a case here fails to compile.
template <class Record>
Record filled();

// The type of the member selects the branch at compile time. Lists of records and nested records
// go back through filled(), so their fields are set as well.
template <class T>
void fill(T& member, FieldKey key) {
  const std::string name(key.name);
  if constexpr (std::is_same_v<T, std::string>) {
    member = "text of " + name;
  } else if constexpr (std::is_same_v<T, long long>) {
    member = 7;
  } else if constexpr (std::is_same_v<T, double>) {
    member = 0.25;
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    member = 1.5;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    member = "2026-01-0" + std::to_string(name.size() % 9);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Three entries, as in the series below, so picking rows 0, 1 and 2 keeps everything and
    // picking row 1 alone drops two.
    member = {name + " 0", name + " 1", name + " 2"};
  } else if constexpr (std::is_same_v<T, OrderedMap<Series>>) {
    member.set(name, {1.0, 2.0, 3.0});
  } else if constexpr (std::is_same_v<T, OrderedMap<double>>) {
    member.set(name, 0.5);
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, double>>>) {
    member = {{name, 0.75}};
  } else if constexpr (is_record_list_v<T>) {
    member = {filled<typename T::value_type>()};
  } else {
    member = filled<T>();
  }
}

template <class Record>
Record filled() {
  Record record;
  for_each_field(record, [](FieldKey key, auto& member) { fill(member, key); });
  return record;
}

// The JSON text of each member of a result, by key.
OrderedMap<std::string> member_texts(const AnalysisResult& result) {
  OrderedMap<std::string> out;
  for (const auto& [key, value] : to_dict(result).object) out.set(key, to_json_compact(value));
  return out;
}

TEST(M4View, EveryMemberOfTheResultReachesEveryOutput) {
  const AnalysisResult full = filled<AnalysisResult>();
  const std::string text = result_json_text(full);
  // The direct writer and the route through the dictionary must give the same text; the next two
  // lines require that neither a parse and rewrite nor a view of all three rows changes it.
  EXPECT_EQ(text, to_json_compact(to_dict(full)));
  EXPECT_EQ(result_json_text(result_from_dict(parse_json(text))), text);
  EXPECT_EQ(result_json_text(result_rows(full, {0, 1, 2})), text);

  const OrderedMap<std::string> whole = member_texts(full);
  const OrderedMap<std::string> view = member_texts(result_rows(full, {1}));
  for_each_field(full, [&](FieldKey key, const auto&) {
    const std::string* in_whole = whole.find(key.name);
    const std::string* in_view = view.find(key.name);
    // Inside the lambda ASSERT returns from this call only, so the remaining fields are still
    // visited.
    ASSERT_NE(in_whole, nullptr) << key.name;
    ASSERT_NE(in_view, nullptr) << key.name;
    // The per_row flag decides the expectation: a flagged member must shrink when only row 1 is
    // kept, and any other must come through with identical text.
    if (key.per_row)
      EXPECT_NE(*in_view, *in_whole) << key.name << " keeps rows the view left out";
    else
      EXPECT_EQ(*in_view, *in_whole) << key.name;
  });
}

TEST(M4View, RefusesWidthsOutsideItsRange) {
  const std::string message = "The view width must be a whole number from 100 to 10000.";
  // The form counts as well as the value: "+100" and "1e3" are refused although both denote
  // numbers within the range.
  for (const char* text : {"99", "10001", "", "abc", "-100", "+100", "100.5", "1e3"}) {
    try {
      view_width_text(text);
      ADD_FAILURE() << text;
    } catch (const InputError& error) {
      EXPECT_EQ(error.what(), message) << text;
    }
  }
  EXPECT_EQ(view_width_text("100"), 100);
  EXPECT_EQ(view_width_text("10000"), 10000);
  const std::pair<const char*, std::optional<int>> members[] = {
      {R"({"width": 640})", 640}, {R"({"width": 640.0})", 640}, {R"({"width": 640.5})", std::nullopt},
      {R"({"width": "640"})", std::nullopt}, {R"({})", std::nullopt}, {R"([640])", std::nullopt},
      {R"({"width": 1e300})", std::nullopt},
  };
  for (const auto& [json, want] : members) {
    // Stays empty when view_width throws, so nullopt in the table means a refusal. 640.0 is
    // accepted as the whole number 640, while the string "640" is not.
    std::optional<int> got;
    try {
      got = view_width(parse_json(json));
    } catch (const InputError& error) {
      EXPECT_EQ(error.what(), message) << json;
    }
    EXPECT_EQ(got, want) << json;
  }
}

TEST(M4View, ASpanRunsFromItsFirstToItsLastInstantInclusive) {
  AnalysisResult result;
  for (int h = 0; h < 10; ++h) result.timestamps.push_back("2025-01-01T0" + std::to_string(h) + ":00:00+00:00");
  struct Case {
    std::optional<std::string> from, to;
    std::size_t start, stop;
  };
  // stop is one past the last row: an end at 05:00 includes row 5 and gives 6. A start at 02:30
  // lies between rows 2 and 3 and gives 3. Empty strings act like absent bounds.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 10},
      {"2025-01-01T02:00:00+00:00", "2025-01-01T05:00:00+00:00", 2, 6},
      {"2025-01-01 02:30", std::nullopt, 3, 10},
      {std::nullopt, "2025-01-01T00:00:00Z", 0, 1},
      {"", "", 0, 10},
  };
  for (const Case& c : cases) {
    const RowSpan span = view_span(result, c.from, c.to);
    EXPECT_EQ(span.start, c.start) << c.from.value_or("-");
    EXPECT_EQ(span.stop, c.stop) << c.to.value_or("-");
  }
  // This start lies after the last timestamp, 09:00 on the day before, so no row is left and the
  // span is refused instead of coming back empty.
  EXPECT_THROW(view_span(result, "2025-01-02", std::nullopt), InputError);
  EXPECT_THROW(view_span(result, "not a time", std::nullopt), InputError);
}

}  // namespace
}  // namespace rvlt
