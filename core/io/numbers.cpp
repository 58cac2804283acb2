// core/io/numbers.cpp
//
// All conversions go through std::to_chars / std::from_chars: both are exact
// (to_chars with a precision rounds the exact binary value, ties to even) and
// independent of the process locale.
#include "core/io/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace rvlt {
namespace {

const char* non_finite_text(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive comparison with a lower-case word.
bool equals_word(const char* begin, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - begin) != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((begin[i] | 0x20) != word[i]) return false;
  return true;
}

// One run of digits in which a single underscore may stand between two
// digits. Returns false when the run does not start with a digit.
bool skip_digit_run(const char*& p, const char* end, bool& saw_underscore) {
  if (p == end || !is_digit(*p)) return false;
  ++p;
  while (p != end) {
    if (is_digit(*p)) {
      ++p;
    } else if (*p == '_' && p + 1 != end && is_digit(p[1])) {
      saw_underscore = true;
      p += 2;
    } else {
      break;
    }
  }
  return true;
}

// Converts text already checked against the cell grammar (no '+', no
// underscores). from_chars reports overflow and underflow without a value;
// strtod then gives the infinity or the (sub)normal the text means.
double convert_checked(const char* begin, const char* end) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(begin, end);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || ptr != end) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

}  // namespace

char* put_shortest_real(char* out, double value) {
  // Most values are written as the plain shortest form already writes them
  // positionally, with ".0" after a whole number. Below 2^53 every integer
  // is a double, so a positional plain form holds exactly the shortest
  // round-trip digits; above it, or where the plain form is scientific, the
  // text is rebuilt from the scientific form below.
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (const double magnitude = std::fabs(value); magnitude < kExactIntegers && (magnitude >= 1e-4 || magnitude == 0.0)) {
    const auto plain = std::to_chars(out, out + SHORTEST_REAL_MAX, value);
    bool point = false;
    bool exponent = false;
    for (const char* q = out; q != plain.ptr; ++q) {
      point |= *q == '.';
      exponent |= *q == 'e';
    }
    if (!exponent) {
      if (point) return plain.ptr;
      plain.ptr[0] = '.';
      plain.ptr[1] = '0';
      return plain.ptr + 2;
    }
  }
  // The scientific form carries the shortest round-trip digits and the decimal
  // exponent; positional notation is rebuilt from those same digits.
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = result.ptr;
  const char* e_pos = p;
  while (e_pos != end && *e_pos != 'e') ++e_pos;
  int exponent = 0;
  std::from_chars(e_pos + 1 + (e_pos[1] == '+'), end, exponent);
  if (exponent < -4 || exponent >= 16) {
    const auto length = static_cast<std::size_t>(end - p);
    std::memcpy(out, p, length);
    return out + length;
  }
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (const char* q = p; q != e_pos; ++q)
    if (*q != '.') digits[n++] = *q;
  const auto put = [&out](const char* from, int count) {
    std::memcpy(out, from, static_cast<std::size_t>(count));
    out += count;
  };
  const auto zeros = [&out](int count) {
    std::memset(out, '0', static_cast<std::size_t>(count));
    out += count;
  };
  if (exponent >= 0) {
    const int int_len = exponent + 1;
    if (n <= int_len) {
      put(digits, n);
      zeros(int_len - n);
      put(".0", 2);
    } else {
      put(digits, int_len);
      *out++ = '.';
      put(digits + int_len, n - int_len);
    }
  } else {
    put("0.", 2);
    zeros(-exponent - 1);
    put(digits, n);
  }
  return out;
}

void append_shortest_real(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += non_finite_text(value);
    return;
  }
  char buf[SHORTEST_REAL_MAX];
  out.append(buf, put_shortest_real(buf, value));
}

std::string shortest_real(double value) {
  std::string out;
  append_shortest_real(out, value);
  return out;
}

std::string fixed_text(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite_text(value);
  if (decimals < 0) decimals = 0;
  // 309 integer digits at most, a sign and a point.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  return out;
}

std::string percent_text(double fraction, int decimals) {
  std::string out = fixed_text(fraction * 100.0, decimals);
  out += '%';
  return out;
}

std::string grouped_fixed_text(double value, int decimals) {
  const std::string plain = fixed_text(value, decimals);
  if (!std::isfinite(value)) return plain;
  const std::size_t start = plain[0] == '-' ? 1 : 0;
  std::size_t int_end = plain.find('.');
  if (int_end == std::string::npos) int_end = plain.size();
  std::string out;
  out.reserve(plain.size() + plain.size() / 3);
  out.append(plain, 0, start);
  for (std::size_t i = start; i < int_end; ++i) {
    if (i > start && (int_end - i) % 3 == 0) out += ',';
    out += plain[i];
  }
  out.append(plain, int_end, std::string::npos);
  return out;
}

double round_to_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = fixed_text(value, decimals);
  return convert_checked(text.data(), text.data() + text.size());
}

std::optional<double> read_number_cell(std::string_view trimmed) {
  const char* p = trimmed.data();
  const char* const end = p + trimmed.size();
  if (p == end) return std::nullopt;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
    if (p == end) return std::nullopt;
  }
  const char lead = static_cast<char>(*p | 0x20);
  if (lead == 'n' || lead == 'i') {
    if (equals_word(p, end, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (equals_word(p, end, "inf") || equals_word(p, end, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return std::nullopt;
  }

  const char* number_begin = negative ? p - 1 : p;  // from_chars takes '-' but not '+'
  bool saw_underscore = false;
  const bool int_digits = skip_digit_run(p, end, saw_underscore);
  bool frac_digits = false;
  if (p != end && *p == '.') {
    ++p;
    frac_digits = skip_digit_run(p, end, saw_underscore);
  }
  if (!int_digits && !frac_digits) return std::nullopt;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!skip_digit_run(p, end, saw_underscore)) return std::nullopt;
  }
  if (p != end) return std::nullopt;

  if (!saw_underscore) return convert_checked(number_begin, end);
  // Cells with underscores are rare; copy without them, on the stack when short.
  char small[64];
  std::string large;
  char* out = small;
  if (static_cast<std::size_t>(end - number_begin) > sizeof small) {
    large.resize(static_cast<std::size_t>(end - number_begin));
    out = large.data();
  }
  char* w = out;
  for (const char* q = number_begin; q != end; ++q)
    if (*q != '_') *w++ = *q;
  return convert_checked(out, w);
}

double parse_number_cell(std::string_view trimmed) {
  return read_number_cell(trimmed).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<long long> read_whole_number(std::string_view text, long long cap) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  long long value = 0;
  char previous = '\0';
  for (const char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      value = value > (cap - (c - '0')) / 10 ? cap : value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  return negative ? -value : value;
}

Digits read_digits(std::string_view text, std::uint64_t max) {
  Digits number;
  number.digits = !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
  if (!number.digits) return number;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return number;  // past max, never back under it
    value = value * 10 + digit;
  }
  number.within = true;
  number.value = value;
  return number;
}

}  // namespace rvlt
