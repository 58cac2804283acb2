// core/result_writer.cpp
//
// The layout here mirrors to_dict (records_json.cpp) member for member; the
// byte-identity tests hold the two together.
#include "core/result_writer.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "core/huge_pages.h"
#include "core/numbers.h"

namespace rvlt {
namespace {

// Room for one real and its separator.
constexpr std::size_t kRealRoom = SHORTEST_REAL_MAX + 2;
// Reals are formatted a block at a time straight into the buffer, which is
// grown once per block rather than checked per character.
constexpr std::size_t kBlock = 2048;

char* put_real(char* p, double v) {
  if (std::isfinite(v)) return put_shortest_real(p, v);
  const std::string_view token = std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
  std::memcpy(p, token.data(), token.size());
  return p + token.size();
}

void append_real_array(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t start = 0; start < values.size(); start += kBlock) {
    const std::size_t stop = std::min(values.size(), start + kBlock);
    const std::size_t used = out.size();
    out.resize(used + (stop - start) * kRealRoom);
    char* p = out.data() + used;
    for (std::size_t i = start; i < stop; ++i) {
      if (i != 0) {
        p[0] = ',';
        p[1] = ' ';
        p += 2;
      }
      p = put_real(p, values[i]);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
  out += ']';
}

void append_string_array(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    append_json_quoted(out, texts[i]);
  }
  out += ']';
}

void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ", ";
  append_json_quoted(out, key);
  out += ": ";
}

void append_optional_real(std::string& out, const std::optional<double>& v) {
  if (v)
    append_json_real(out, *v);
  else
    out += "null";
}

void append_mode(std::string& out, const FailureModeResult& mode) {
  out += '{';
  append_key(out, "mode", true);
  append_json_quoted(out, mode.mode);
  append_key(out, "probability");
  append_json_real(out, mode.probability);
  append_key(out, "confidence");
  append_json_real(out, mode.confidence);
  append_key(out, "evidence");
  append_string_array(out, mode.evidence);
  append_key(out, "actions");
  append_string_array(out, mode.actions);
  out += '}';
}

void append_forecast(std::string& out, const ForecastResult& forecast) {
  out += '{';
  append_key(out, "predicted_days_to_critical", true);
  append_optional_real(out, forecast.predicted_days_to_critical);
  append_key(out, "earliest_days");
  append_optional_real(out, forecast.earliest_days);
  append_key(out, "latest_days");
  append_optional_real(out, forecast.latest_days);
  append_key(out, "predicted_date");
  if (forecast.predicted_date)
    append_json_quoted(out, *forecast.predicted_date);
  else
    out += "null";
  append_key(out, "method");
  append_json_quoted(out, forecast.method);
  append_key(out, "trend_per_day");
  append_json_real(out, forecast.trend_per_day);
  append_key(out, "trend_r2");
  append_json_real(out, forecast.trend_r2);
  append_key(out, "confidence");
  append_json_real(out, forecast.confidence);
  out += '}';
}

// An upper bound of the text's length, so the buffer is sized once: untouched
// reserve costs address space, not memory.
std::size_t estimated_size(const AnalysisResult& result) {
  std::size_t size = 64 * 1024;
  for (const auto& t : result.timestamps) size += t.size() + 4;
  for (const auto& [name, values] : result.series) size += name.size() + 8 + values.size() * kRealRoom;
  return size;
}

// The members [first, last) of `series`, each after ", " except the very
// first member of the object.
void append_series_members(std::string& out, const OrderedMap<Series>& series, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    append_key(out, series.items[i].first, i == 0);
    append_real_array(out, series.items[i].second);
  }
}

// Below this many values a second thread costs more than it saves.
constexpr std::size_t kParallelValues = 200'000;

// The series object's members. Formatting the reals is most of the writing,
// so for a long history a second thread writes the later half of the members
// into a buffer of its own while this one writes the earlier half, and the
// two are joined. (This thread has also written the timestamps, about one
// series' worth of work, so it takes the smaller half.)
void append_series(std::string& out, const OrderedMap<Series>& series) {
  const std::size_t count = series.items.size();
  std::size_t values = 0;
  for (const auto& item : series) values += item.second.size();
  if (values < kParallelValues || count < 2) {
    append_series_members(out, series, 0, count);
    return;
  }
  const std::size_t split = count / 2;
  std::string later;
  std::exception_ptr failure;
  std::thread helper;
  try {
    helper = std::thread([&series, &later, &failure, split, count] {
      try {
        std::size_t size = 0;
        for (std::size_t i = split; i < count; ++i)
          size += series.items[i].first.size() * 6 + 8 + series.items[i].second.size() * kRealRoom;
        later.reserve(size);
        advise_huge_pages(later.data(), later.capacity());
        append_series_members(later, series, split, count);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had (under an address-space cap, say): one writer does it all.
    append_series_members(out, series, 0, count);
    return;
  }
  try {
    append_series_members(out, series, 0, split);
  } catch (...) {
    helper.join();
    throw;
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
  out += later;
}

}  // namespace

void append_result_json(std::string& out, const AnalysisResult& result) {
  out.reserve(out.size() + estimated_size(result));
  advise_huge_pages(out.data(), out.capacity());
  out += '{';
  append_key(out, "asset_name", true);
  append_json_quoted(out, result.asset_name);
  append_key(out, "generated_at");
  append_json_quoted(out, result.generated_at);
  append_key(out, "sample_count");
  out += std::to_string(result.sample_count);
  append_key(out, "data_quality_pct");
  append_json_real(out, result.data_quality_pct);
  append_key(out, "latest_risk");
  append_json_real(out, result.latest_risk);
  append_key(out, "latest_anomaly");
  append_json_real(out, result.latest_anomaly);
  append_key(out, "latest_engineering_risk");
  append_json_real(out, result.latest_engineering_risk);
  append_key(out, "status");
  append_json_quoted(out, result.status);
  append_key(out, "timestamps");
  append_string_array(out, result.timestamps);

  append_key(out, "series");
  out += '{';
  append_series(out, result.series);
  out += '}';

  append_key(out, "kpis");
  out += '{';
  bool first = true;
  for (const auto& [label, value] : result.kpis) {
    append_key(out, label, first);
    first = false;
    append_json_real(out, value);
  }
  out += '}';

  append_key(out, "failure_modes");
  out += '[';
  for (std::size_t i = 0; i < result.failure_modes.size(); ++i) {
    if (i != 0) out += ", ";
    append_mode(out, result.failure_modes[i]);
  }
  out += ']';

  append_key(out, "forecast");
  append_forecast(out, result.forecast);

  append_key(out, "top_drivers");
  out += '[';
  for (std::size_t i = 0; i < result.top_drivers.size(); ++i) {
    if (i != 0) out += ", ";
    out += '[';
    append_json_quoted(out, result.top_drivers[i].first);
    out += ", ";
    append_json_real(out, result.top_drivers[i].second);
    out += ']';
  }
  out += ']';

  append_key(out, "alerts");
  append_string_array(out, result.alerts);
  append_key(out, "limitations");
  append_string_array(out, result.limitations);
  out += '}';
}

std::string result_json_text(const AnalysisResult& result) {
  std::string out;
  append_result_json(out, result);
  return out;
}

void append_answer_rest(std::string& out, const std::vector<std::vector<std::string>>& preview,
                        const std::vector<std::string>& columns,
                        const std::vector<std::pair<std::string, Json>>& extra) {
  append_key(out, "preview");
  out += '[';
  for (std::size_t i = 0; i < preview.size(); ++i) {
    if (i != 0) out += ", ";
    append_string_array(out, preview[i]);
  }
  out += ']';
  append_key(out, "columns");
  append_string_array(out, columns);
  for (const auto& [name, value] : extra) {
    append_key(out, name);
    append_json_compact(out, value);
  }
  out += '}';
}

}  // namespace rvlt
