// core/io/result_writer.cpp
//
// Both this writer and to_dict (records_json.cpp) walk for_each_field
// (records.h); the byte-identity tests hold the two together.
#include "core/io/result_writer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <memory>
#include <type_traits>

#include "core/runtime/huge_pages.h"
#include "core/io/numbers.h"
#include "core/runtime/parallel.h"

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

template <class Record>
void append_record(std::string& out, const Record& record);

// One member of a result record, by the member's type; the series map is the
// caller's (it is written piece by piece, see SeriesText).
template <class T>
void append_field(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_json_quoted(out, value);
  } else if constexpr (std::is_same_v<T, long long>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, double>) {
    append_json_real(out, value);
  } else if constexpr (std::is_same_v<T, std::optional<double>> || std::is_same_v<T, std::optional<std::string>>) {
    if (value)
      append_field(out, *value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    append_string_array(out, value);
  } else if constexpr (std::is_same_v<T, OrderedMap<double>>) {
    out += '{';
    bool first = true;
    for (const auto& [label, item] : value) {
      append_key(out, label, first);
      first = false;
      append_json_real(out, item);
    }
    out += '}';
  } else if constexpr (is_record_list_v<T>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ", ";
      append_record(out, value[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, double>>>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ", ";
      out += '[';
      append_json_quoted(out, value[i].first);
      out += ", ";
      append_json_real(out, value[i].second);
      out += ']';
    }
    out += ']';
  } else {
    append_record(out, value);
  }
}

template <class Record>
void append_record(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  for_each_field(record, [&](std::string_view key, const auto& value) {
    append_key(out, key, first);
    first = false;
    append_field(out, value);
  });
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
// Pieces a helper may have formatted, or be formatting, and not yet handed
// over: enough to keep it busy while the row times are written first, about
// 1.2 MB of text each.
constexpr std::size_t kAhead = 8;

// The series object's members, written piece by piece. Formatting the reals
// is most of the writing, so for a long history a helper thread formats
// pieces into buffers of their own from the moment this is made (the head
// and the row times are written meanwhile). The writer places every piece in
// order: one nobody has claimed it formats straight into the answer, and
// while the helper is still on the one it needs, it formats a later piece
// apart. Whoever is free takes the next piece, which keeps both cores busy
// while the writer also pays for the answer's fresh pages and the copies. At
// most kAhead pieces are held apart from the answer.
class SeriesText {
 public:
  explicit SeriesText(const OrderedMap<Series>& series) : series_(series), pieces_(pieces_of(series, kPieceValues)) {
    std::size_t values = 0;
    for (const auto& item : series) values += item.second.size();
    if (values < kParallelValues) return;
    texts_.resize(pieces_.size());
    ready_.assign(pieces_.size(), false);
    // No thread to be had (under an address-space cap, say): the writer
    // formats every piece itself.
    helper_ = Handoff::start([this] { help(); });
  }
  ~SeriesText() { stop(); }
  SeriesText(const SeriesText&) = delete;
  SeriesText& operator=(const SeriesText&) = delete;

  void append_to(std::string& out) {
    try {
      for (std::size_t k = 0; k < pieces_.size(); ++k) {
        const Piece& piece = pieces_[k];
        if (piece.start == 0) {
          append_key(out, series_.items[piece.series].first, piece.series == 0);
          out += '[';
        }
        place(out, k);
        if (piece.stop == series_.items[piece.series].second.size()) out += ']';
      }
    } catch (...) {
      stop();
      throw;
    }
    stop();
  }

 private:
  void write_piece(std::string& into, const Piece& piece) const {
    append_real_values(into, series_.items[piece.series].second, piece.start, piece.stop);
  }

  // Piece k into the answer: formatted straight into it when nobody has
  // claimed it yet, else copied once ready. While the helper is still on it,
  // the writer formats a later piece apart rather than wait.
  void place(std::string& out, std::size_t k) {
    std::unique_lock hold(lock_);
    for (;;) {
      if (next_ == k) {
        ++next_;
        hold.unlock();
        write_piece(out, pieces_[k]);
        return;
      }
      if (ready_[k]) {
        std::string text = std::move(texts_[k]);
        hold.unlock();
        out += text;
        hold.lock();
        spare_.push_back(std::move(text));
        --held_;
        changed_.notify_all();
        return;
      }
      if (failure_) std::rethrow_exception(failure_);
      if (may_claim()) {
        format_apart(hold);
        continue;
      }
      changed_.wait(hold, [&] { return ready_[k] || failure_ || may_claim(); });
    }
  }

  bool may_claim() const { return next_ < pieces_.size() && held_ < kAhead; }

  // Claims the next piece and formats it into a buffer of its own; called
  // and returning with the lock held.
  void format_apart(std::unique_lock<std::mutex>& hold) {
    const std::size_t k = next_++;
    ++held_;
    std::string text;
    if (!spare_.empty()) {
      text = std::move(spare_.back());
      spare_.pop_back();
    }
    hold.unlock();
    text.clear();
    write_piece(text, pieces_[k]);
    hold.lock();
    texts_[k] = std::move(text);
    ready_[k] = true;
    changed_.notify_all();
  }

  void help() {
    try {
      std::unique_lock hold(lock_);
      for (;;) {
        changed_.wait(hold, [&] { return abandon_ || held_ < kAhead; });
        if (abandon_ || next_ >= pieces_.size()) return;
        format_apart(hold);
      }
    } catch (...) {
      std::lock_guard hold(lock_);
      failure_ = std::current_exception();
      changed_.notify_all();
    }
  }

  void stop() {
    if (!helper_) return;
    {
      std::lock_guard hold(lock_);
      abandon_ = true;
      changed_.notify_all();
    }
    helper_->wait();  // help() keeps its failures
    helper_.reset();
  }

  const OrderedMap<Series>& series_;
  const std::vector<Piece> pieces_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t next_ = 0;  // the first piece nobody has claimed
  std::size_t held_ = 0;  // claimed by the helper and not yet placed
  std::vector<std::string> texts_;
  std::vector<bool> ready_;
  std::vector<std::string> spare_;
  bool abandon_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<Handoff> helper_;  // last: stopped before the rest goes
};

}  // namespace

void append_result_json(std::string& out, const AnalysisResult& result) {
  // A long history's series are formatted from here on, while the head and
  // the row times are written.
  SeriesText series(result.series);
  out.reserve(out.size() + estimated_size(result));
  advise_huge_pages(out.data(), out.capacity());
  out += '{';
  bool first = true;
  for_each_field(result, [&](std::string_view key, const auto& value) {
    append_key(out, key, first);
    first = false;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, OrderedMap<Series>>) {
      out += '{';
      series.append_to(out);
      out += '}';
    } else {
      append_field(out, value);
    }
  });
  if constexpr (RESULT_VERSION > 1) {
    append_key(out, RESULT_VERSION_KEY);
    out += std::to_string(RESULT_VERSION);
  }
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
