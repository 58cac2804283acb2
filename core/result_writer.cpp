// core/result_writer.cpp
//
// The layout here mirrors to_dict (records_json.cpp) member for member; the
// byte-identity tests hold the two together.
#include "core/result_writer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <memory>

#include "core/huge_pages.h"
#include "core/numbers.h"
#include "core/parallel.h"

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

// Values [start, stop) of a series, each after ", " except the series' first.
void append_real_values(std::string& out, const std::vector<double>& values, std::size_t start, std::size_t stop) {
  for (std::size_t from = start; from < stop; from += kBlock) {
    const std::size_t to = std::min(stop, from + kBlock);
    const std::size_t used = out.size();
    out.resize(used + (to - from) * kRealRoom);
    char* p = out.data() + used;
    for (std::size_t i = from; i < to; ++i) {
      if (i != 0) {
        p[0] = ',';
        p[1] = ' ';
        p += 2;
      }
      p = put_real(p, values[i]);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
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

// One piece of the series object: values [start, stop) of one series.
struct Piece {
  std::size_t series, start, stop;
};

// The series object's members, piece by piece: a member's key and "[" go
// before its first piece and "]" after its last.
std::vector<Piece> pieces_of(const OrderedMap<Series>& series, std::size_t values_per_piece) {
  std::vector<Piece> pieces;
  for (std::size_t s = 0; s < series.items.size(); ++s) {
    const std::size_t n = series.items[s].second.size();
    if (n == 0) pieces.push_back({s, 0, 0});
    for (std::size_t start = 0; start < n; start += values_per_piece)
      pieces.push_back({s, start, std::min(n, start + values_per_piece)});
  }
  return pieces;
}

// Below this many values a second thread costs more than it saves.
constexpr std::size_t kParallelValues = 200'000;
constexpr std::size_t kPieceValues = 65'536;

// Formatting the reals is most of the writing. For a long history a second
// thread formats every other piece into a small buffer a little ahead of this
// one, which writes its own pieces straight into `out` and copies the
// helper's in between, in order: twice the speed for two buffers' worth of
// memory, where formatting halves apart and joining them would hold half the
// text twice.
void append_series(std::string& out, const OrderedMap<Series>& series) {
  std::size_t values = 0;
  for (const auto& item : series) values += item.second.size();
  const std::vector<Piece> pieces = pieces_of(series, kPieceValues);
  const auto open_piece = [&](const Piece& piece) {
    if (piece.start == 0) {
      append_key(out, series.items[piece.series].first, piece.series == 0);
      out += '[';
    }
  };
  const auto close_piece = [&](const Piece& piece) {
    if (piece.stop == series.items[piece.series].second.size()) out += ']';
  };
  const auto write_piece = [&](std::string& into, const Piece& piece) {
    append_real_values(into, series.items[piece.series].second, piece.start, piece.stop);
  };

  if (values < kParallelValues) {
    for (const Piece& piece : pieces) {
      open_piece(piece);
      write_piece(out, piece);
      close_piece(piece);
    }
    return;
  }

  constexpr std::size_t kAhead = 2;  // helper pieces formatted and not yet copied
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> ready;
  std::vector<std::string> spare;
  bool abandon = false;
  std::exception_ptr failure;

  const std::unique_ptr<Handoff> helper = Handoff::start([&] {
    try {
      for (std::size_t k = 1; k < pieces.size(); k += 2) {
        std::string text;
        {
          std::unique_lock hold(lock);
          changed.wait(hold, [&] { return abandon || ready.size() < kAhead; });
          if (abandon) return;
          if (!spare.empty()) {
            text = std::move(spare.back());
            spare.pop_back();
          }
        }
        text.clear();
        write_piece(text, pieces[k]);
        std::lock_guard hold(lock);
        ready.push_back(std::move(text));
        changed.notify_all();
      }
    } catch (...) {
      std::lock_guard hold(lock);
      failure = std::current_exception();
      changed.notify_all();
    }
  });
  if (!helper) {
    // No thread to be had (under an address-space cap, say): one writer does it all.
    for (const Piece& piece : pieces) {
      open_piece(piece);
      write_piece(out, piece);
      close_piece(piece);
    }
    return;
  }

  const auto stop_helper = [&] {
    {
      std::lock_guard hold(lock);
      abandon = true;
      changed.notify_all();
    }
    helper->wait();
  };
  try {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      open_piece(pieces[k]);
      if (k % 2 == 0) {
        write_piece(out, pieces[k]);
      } else {
        std::string text;
        {
          std::unique_lock hold(lock);
          changed.wait(hold, [&] { return failure || !ready.empty(); });
          if (ready.empty()) std::rethrow_exception(failure);
          text = std::move(ready.front());
          ready.pop_front();
        }
        out += text;
        std::lock_guard hold(lock);
        spare.push_back(std::move(text));
        changed.notify_all();
      }
      close_piece(pieces[k]);
    }
  } catch (...) {
    stop_helper();
    throw;
  }
  helper->wait();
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
