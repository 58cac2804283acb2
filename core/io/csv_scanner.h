// core/io/csv_scanner.h
//
// The one scanner of delimited records, for the canonical telemetry reader
// and the import of foreign exports alike: double-quote quoting with doubled
// quotes, records ended by CR, LF or CR LF, a completely empty line reported
// as a record of no fields. It points into the text it scans and copies
// nothing; an escaped field is decoded only when the caller asks for it.
// Header-only and inline, as both readers spend most of their time in it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace rvlt {

// One field as found in the text. `text` is the content itself, except when
// `escaped` is set: then it spans the field from its opening quote and must be
// decoded (doubled quotes, characters after the closing quote, no closing
// quote before the end of the text).
struct CsvField {
  std::string_view text;
  bool escaped = false;
};

// The content of a field: its text, or for an escaped field the text decoded
// into `scratch`, valid until scratch is used again.
[[gnu::always_inline]] inline std::string_view decode_field(const CsvField& field, std::string& scratch) {
  if (!field.escaped) return field.text;
  scratch.clear();
  const std::string_view t = field.text;
  std::size_t i = 1;  // past the opening quote
  while (i < t.size()) {
    if (t[i] == '"') {
      if (i + 1 < t.size() && t[i + 1] == '"') {
        scratch.push_back('"');
        i += 2;
        continue;
      }
      scratch.append(t.substr(i + 1));  // the closing quote and what follows it
      return scratch;
    }
    scratch.push_back(t[i++]);
  }
  return scratch;
}

// kDelimiter fixes the delimiter at compile time (the canonical reader's
// comma, whose searches then fold into constants); 0 takes it at run time.
template <char kDelimiter = 0>
class CsvScanner {
 public:
  explicit CsvScanner(std::string_view text, char delimiter = kDelimiter) : s_(text), d_(delimiter) {}

  // Hands each field of the next record to on_field(column, field) and returns
  // how many there were: 0 for a completely empty line. Nothing at the end of
  // the text.
  template <class OnField>
  [[gnu::always_inline]] std::optional<std::size_t> next_record(OnField&& on_field) {
    const std::size_t n = s_.size();
    if (pos_ >= n) return std::nullopt;
    if (end_line()) return 0;
    std::size_t count = 0;
    while (true) {
      on_field(count++, read_field());
      if (pos_ >= n) return count;
      if (s_[pos_] != delimiter()) {
        end_line();
        return count;
      }
      if (++pos_ >= n) {  // a delimiter at the very end still opens one empty field
        on_field(count++, CsvField{});
        return count;
      }
    }
  }

  // Bytes consumed so far.
  std::size_t position() const { return pos_; }

 private:
  char delimiter() const {
    if constexpr (kDelimiter != 0) return kDelimiter;
    return d_;
  }

  // Consumes a line break at pos_ (CR, LF or CR LF); false when none is there.
  bool end_line() {
    const char c = s_[pos_];
    if (c == '\n') {
      ++pos_;
      return true;
    }
    if (c == '\r') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      return true;
    }
    return false;
  }

  bool ends_field(char c) const { return c == delimiter() || c == '\n' || c == '\r'; }

  // Bytes of `word` equal to `c`, as their high bits; only the lowest is
  // exact (a borrow may mark bytes above it), which is the one wanted here.
  static std::uint64_t bytes_equal(std::uint64_t word, char c) {
    const std::uint64_t x = word ^ (0x0101010101010101ULL * static_cast<unsigned char>(c));
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
  }

  // The end of an unquoted field, eight bytes at a time: readings are short,
  // so the delimiter usually lies in the first word.
  std::size_t skip_unquoted(std::size_t p) const {
    const std::size_t n = s_.size();
    if constexpr (std::endian::native == std::endian::little) {
      const char d = delimiter();
      while (p + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s_.data() + p, 8);
        const std::uint64_t hits = bytes_equal(word, d) | bytes_equal(word, '\n') | bytes_equal(word, '\r');
        if (hits != 0) return p + static_cast<std::size_t>(std::countr_zero(hits) / 8);
        p += 8;
      }
    }
    while (p < n && !ends_field(s_[p])) ++p;
    return p;
  }

  [[gnu::always_inline]] CsvField read_field() {
    const std::size_t start = pos_;
    const std::size_t n = s_.size();
    if (s_[start] != '"') {
      pos_ = skip_unquoted(start);
      return {s_.substr(start, pos_ - start), false};
    }
    std::size_t p = start + 1;
    bool doubled = false;
    while (true) {
      const std::size_t quote = s_.find('"', p);
      if (quote == std::string_view::npos) {  // open to the end of the text
        pos_ = n;
        return {s_.substr(start), true};
      }
      if (quote + 1 < n && s_[quote + 1] == '"') {
        doubled = true;
        p = quote + 2;
        continue;
      }
      const std::size_t after = quote + 1;
      if (after >= n || ends_field(s_[after])) {
        pos_ = after;
        if (doubled) return {s_.substr(start, after - start), true};
        return {s_.substr(start + 1, quote - start - 1), false};
      }
      // Text after the closing quote belongs to the field, quotes included.
      pos_ = skip_unquoted(after);
      return {s_.substr(start, pos_ - start), true};
    }
  }

  std::string_view s_;
  char d_;
  std::size_t pos_ = 0;
};

// How often byte `c` occurs in the text.
inline std::size_t count_byte(std::string_view text, char c) {
  std::size_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p))))) {
    ++count;
    ++p;
  }
  return count;
}

// The number of records as far as line ends tell it, to reserve the series
// once instead of growing them (quoted line breaks only make it larger).
inline std::size_t estimated_records(std::string_view text) {
  const std::size_t lf = count_byte(text, '\n');
  return (lf != 0 ? lf : count_byte(text, '\r')) + 1;  // files that end lines with CR alone
}

// Where a text of records can be cut in two for two threads to read: just
// after the first line end past its middle, when the part before holds no
// quote, so that none of its line breaks can lie inside a quoted cell. The
// whole size when the text is shorter than `min_bytes` or has no such place.
inline std::size_t split_between_records(std::string_view records, std::size_t min_bytes) {
  if (records.size() < min_bytes) return records.size();
  const std::size_t line_end = records.find('\n', records.size() / 2);
  if (line_end == std::string_view::npos || std::memchr(records.data(), '"', line_end) != nullptr)
    return records.size();
  return line_end + 1;
}

}  // namespace rvlt
