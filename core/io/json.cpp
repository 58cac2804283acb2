// core/io/json.cpp
//
// Reading runs RapidJSON's iterative SAX reader with numbers handed over as
// text, so that integers and reals are told apart and every real is converted
// by std::from_chars (exact). Writing is our own: RapidJSON's writer knows
// neither the bare non-finite tokens nor our real and escape conventions.
#include "core/io/json.h"
#include "core/io/text.h"

// Strings and blanks of a text parsed in place are scanned 16 bytes at a time
// (SSE2 is part of every x86-64 processor). Only this file includes RapidJSON.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/model/errors.h"
#include "core/io/numbers.h"

namespace rvlt {

Json Json::from_bool(bool v) {
  Json j;
  j.kind = Kind::Bool;
  j.boolean = v;
  return j;
}

Json Json::from_int(std::int64_t v) {
  Json j;
  j.kind = Kind::Int;
  j.integer = v;
  return j;
}

Json Json::from_real(double v) {
  Json j;
  j.kind = Kind::Real;
  j.real = v;
  return j;
}

Json Json::from_string(std::string v) {
  Json j;
  j.kind = Kind::String;
  j.text = std::move(v);
  return j;
}

Json Json::make_array() {
  Json j;
  j.kind = Kind::Array;
  return j;
}

Json Json::make_object() {
  Json j;
  j.kind = Kind::Object;
  return j;
}

const Json* Json::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : object)
    if (k == key) return &v;
  return nullptr;
}

Json& Json::push(Json v) {
  array.push_back(std::move(v));
  return array.back();
}

Json& Json::set(std::string key, Json v) {
  for (auto& [k, existing] : object)
    if (k == key) {
      existing = std::move(v);
      return existing;
    }
  object.emplace_back(std::move(key), std::move(v));
  return object.back().second;
}

// ---------------------------------------------------------------- reading --

namespace {

// Deeper documents are refused: the tree is freed and written recursively,
// and nothing the system exchanges nests more than a few levels.
constexpr int kMaxDepth = 512;

// The last of repeated keys wins, at the place of the first.
void merge_repeated_keys(std::vector<std::pair<std::string, Json>>& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  std::vector<std::size_t> first(n);  // index of the first member with the same key
  bool any_repeat = false;
  if (n <= 32) {
    for (std::size_t i = 0; i < n; ++i) {
      first[i] = i;
      for (std::size_t j = 0; j < i; ++j)
        if (members[j].first == members[i].first) {
          first[i] = j;
          any_repeat = true;
          break;
        }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> first_at;
    first_at.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [it, inserted] = first_at.emplace(members[i].first, i);
      first[i] = it->second;
      any_repeat |= !inserted;
    }
  }
  if (!any_repeat) return;
  std::vector<std::size_t> slot(n);
  std::vector<std::pair<std::string, Json>> merged;
  merged.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == i) {
      slot[i] = merged.size();
      merged.push_back(std::move(members[i]));
    } else {
      merged[slot[first[i]]].second = std::move(members[i].second);
    }
  }
  members = std::move(merged);
}

Json parse_raw_number(const char* text, std::size_t length) {
  const char* const end = text + length;
  bool is_integer = true;
  for (const char* p = text; p != end; ++p) {
    const char c = *p;
    if (c == 'N') return Json::from_real(std::numeric_limits<double>::quiet_NaN());
    if (c == 'I')
      return Json::from_real(text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::infinity());
    if (c == '.' || c == 'e' || c == 'E') is_integer = false;
  }
  if (is_integer) {
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && ptr == end) return Json::from_int(value);
  }
  return Json::from_real(parse_number_cell(std::string_view(text, length)));
}

// A key as the writer writes it and reading that back gives it: a byte of
// no well-formed UTF-8 sequence (a lone surrogate's escape reads as three)
// becomes U+FFFD. Keys that differ only there are then one key from the
// first reading on, as they would be from the second.
std::string written_key(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size() && static_cast<unsigned char>(key[i]) < 0x80) ++i;
  if (i == key.size()) return std::string(key);
  std::string out(key.substr(0, i));
  while (i < key.size()) {
    unsigned cp = 0;
    const std::size_t len = static_cast<unsigned char>(key[i]) < 0x80 ? 1 : decode_utf8(key, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(key, i, len);
      i += len;
    }
  }
  return out;
}

class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return add(Json()); }
  bool Bool(bool b) { return add(Json::from_bool(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) { return add(parse_raw_number(str, length)); }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (lifted_ != nullptr && lifting_here()) {
      *lifted_ = std::string_view(str, length);
      lifted_string_ = true;
      return add(Json::from_string(std::string()));
    }
    return add(Json::from_string(std::string(str, length)));
  }

  // Strings under `key` in the root object are viewed, not copied (in-place
  // parsing only, where they stay in the caller's text).
  void lift(std::string_view key, std::optional<std::string_view>& lifted) {
    lifted_key_ = key;
    lifted_ = &lifted;
    lifted.reset();
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    keys_.push_back(written_key(std::string_view(str, length)));
    return true;
  }
  bool StartObject() { return open(Json::make_object()); }
  bool EndObject(rapidjson::SizeType) {
    Json done = std::move(open_.back());
    open_.pop_back();
    merge_repeated_keys(done.object);
    return add(std::move(done));
  }
  bool StartArray() { return open(Json::make_array()); }
  bool EndArray(rapidjson::SizeType) {
    Json done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }

  bool too_deep() const { return too_deep_; }
  Json take() { return std::move(root_); }

 private:
  bool open(Json container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(std::move(container));
    return true;
  }

  bool add(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& parent = open_.back();
    // The last occurrence of a repeated key wins, so a later value that is
    // not a lifted string undoes an earlier lift.
    if (lifted_ != nullptr && lifting_here() && !lifted_string_) lifted_->reset();
    lifted_string_ = false;
    if (parent.kind == Json::Kind::Array) {
      parent.array.push_back(std::move(v));
    } else {
      parent.object.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  bool lifting_here() const {
    return open_.size() == 1 && open_.back().kind == Json::Kind::Object && !keys_.empty() && keys_.back() == lifted_key_;
  }

  std::vector<Json> open_;
  std::vector<std::string> keys_;
  std::string_view lifted_key_;
  std::optional<std::string_view>* lifted_ = nullptr;
  bool lifted_string_ = false;
  Json root_;
  bool too_deep_ = false;
};

// RapidJSON refuses a number beyond the double range ("1e400") although it is
// valid JSON that reads as an infinity. The rare text that holds one is read
// again with every such number spelt as the token RapidJSON accepts.
std::string with_overflow_as_infinity(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      const std::string_view token = text.substr(i, end - i);
      const auto value = read_number_cell(token);
      if (value && std::isinf(*value))
        out += *value > 0 ? "Infinity" : "-Infinity";
      else
        out.append(token);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

Json parse_text(std::string_view text, bool overflow_rewritten) {
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  TreeBuilder builder;
  rapidjson::Reader reader;
  const rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    if (builder.too_deep()) throw InputError("JSON text nests too deeply.");
    if (ok.Code() == rapidjson::kParseErrorStringInvalidEncoding) throw InputError("JSON text is not valid UTF-8.");
    if (ok.Code() == rapidjson::kParseErrorNumberTooBig && !overflow_rewritten)
      return parse_text(with_overflow_as_infinity(text), true);
    throw InputError(std::string("Invalid JSON at offset ") + std::to_string(ok.Offset()) + ": " +
                     rapidjson::GetParseError_En(ok.Code()));
  }
  // RapidJSON reads a NUL byte as the end of the text; one after the value
  // is still stray content.
  if (stream.Tell() != text.size())
    throw InputError("Invalid JSON at offset " + std::to_string(stream.Tell()) +
                     ": The document root must not be followed by other values.");
  return builder.take();
}

// Whether RapidJSON could refuse a number of `text` as beyond the double
// range: an exponent of three or more digits that is not negative, or a run of
// 300 or more digits. Conservative (strings count too), and cheap: exponent
// letters are rare in telemetry, and a long digit run must cover two
// consecutive multiples of 128.
bool may_hold_overflowing_number(std::string_view text) {
  for (const char letter : {'e', 'E'}) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, letter, static_cast<std::size_t>(end - p)))) != nullptr) {
      ++p;
      if (p != end && *p == '+') ++p;
      int digits = 0;
      while (p != end && *p >= '0' && *p <= '9' && digits < 3) ++p, ++digits;
      if (digits >= 3) return true;
    }
  }
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  constexpr std::size_t kStride = 128;
  for (std::size_t i = kStride; i < text.size(); i += kStride) {
    if (!digit(i) || !digit(i - kStride)) continue;
    std::size_t begin = i - kStride;
    while (begin > 0 && digit(begin - 1)) --begin;
    std::size_t end = begin;
    while (end < text.size() && digit(end)) ++end;
    if (end - begin >= 300) return true;
  }
  return false;
}

}  // namespace

Json parse_json(std::string_view text) { return parse_text(text, false); }

namespace {

// RapidJSON's 16-byte string scan tests "below 0x20" as "at most 0x19", so it
// would copy the control bytes 0x1A to 0x1F into a string that the copying
// reader refuses. A text holding one is parsed with the per-character check,
// which refuses it as that reader does.
bool holds_control_bytes_the_scan_misses(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // A byte lies in [0x1A, 0x1F] when clamping it to that range leaves it as it is.
  const __m128i low = _mm_set1_epi8(0x1A);
  const __m128i high = _mm_set1_epi8(0x1F);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i clamped = _mm_min_epu8(_mm_max_epu8(bytes, low), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(clamped, bytes)) != 0) return true;
  }
#endif
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x1A && b <= 0x1F) return true;
  }
  return false;
}

}  // namespace

Json parse_json_in_place(std::span<char> text, std::string_view lifted_key, std::optional<std::string_view>& lifted) {
  lifted.reset();
  // The overflow retry of parse_text needs the text as it was, which parsing
  // in place destroys, so such a (rare) text is parsed as a copy. Its lifted
  // string is then moved back over the caller's text: unescaped, a string is
  // never longer than its escaped form.
  if (may_hold_overflowing_number(std::string_view(text.data(), text.size()))) {
    Json value = parse_text(std::string_view(text.data(), text.size()), false);
    if (value.is_object() && !lifted_key.empty()) {
      for (auto& [key, member] : value.object) {
        if (key != lifted_key || !member.is_string()) continue;
        std::memcpy(text.data(), member.text.data(), member.text.size());
        lifted = std::string_view(text.data(), member.text.size());
        member.text = std::string();
      }
    }
    return value;
  }
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
  // RapidJSON checks UTF-8 a character at a time, and only without that check
  // does it copy strings in 16-byte pieces. A text that is UTF-8 throughout
  // (one quick pass tells) cannot fail the check, so it is parsed without it;
  // any other text is parsed with it, which finds the same first fault as
  // ever.
  const std::string_view whole(text.data(), text.size());
  const bool checked_utf8 = !first_invalid_utf8(whole) && !holds_control_bytes_the_scan_misses(whole);
  rapidjson::InsituStringStream stream(text.data());
  TreeBuilder builder;
  if (!lifted_key.empty()) builder.lift(lifted_key, lifted);
  rapidjson::Reader reader;
  const rapidjson::ParseResult ok = checked_utf8 ? reader.Parse<kFlags>(stream, builder)
                                                 : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, builder);
  if (!ok) {
    lifted.reset();
    if (builder.too_deep()) throw InputError("JSON text nests too deeply.");
    if (ok.Code() == rapidjson::kParseErrorStringInvalidEncoding) throw InputError("JSON text is not valid UTF-8.");
    throw InputError(std::string("Invalid JSON at offset ") + std::to_string(ok.Offset()) + ": " +
                     rapidjson::GetParseError_En(ok.Code()));
  }
  if (stream.Tell() != text.size()) {
    lifted.reset();
    throw InputError("Invalid JSON at offset " + std::to_string(stream.Tell()) +
                     ": The document root must not be followed by other values.");
  }
  return builder.take();
}

// ---------------------------------------------------------------- writing --

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(esc, 6);
}


void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII are copied in one piece.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {
      append_u_escape(out, c);
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // A stray byte cannot be written as ASCII text: it becomes U+FFFD.
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

void append_real(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    append_shortest_real(out, v);
  }
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.kind) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Json::Kind::Int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.integer);
      out.append(buf, r.ptr);
      break;
    }
    case Json::Kind::Real: append_real(out, v.real); break;
    case Json::Kind::String: append_quoted(out, v.text); break;
    default: break;
  }
}

void write_compact(std::string& out, const Json& v) {
  if (v.kind == Json::Kind::Array) {
    out += '[';
    for (std::size_t i = 0; i < v.array.size(); ++i) {
      if (i) out += ", ";
      write_compact(out, v.array[i]);
    }
    out += ']';
  } else if (v.kind == Json::Kind::Object) {
    out += '{';
    for (std::size_t i = 0; i < v.object.size(); ++i) {
      if (i) out += ", ";
      append_quoted(out, v.object[i].first);
      out += ": ";
      write_compact(out, v.object[i].second);
    }
    out += '}';
  } else {
    append_scalar(out, v);
  }
}

struct IndentedWriter {
  std::string& out;
  std::string_view newline;

  void line_start(int depth) {
    out += newline;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void write(const Json& v, int depth) {
    if (v.kind == Json::Kind::Array) {
      if (v.array.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ',';
        line_start(depth + 1);
        write(v.array[i], depth + 1);
      }
      line_start(depth);
      out += ']';
    } else if (v.kind == Json::Kind::Object) {
      if (v.object.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < v.object.size(); ++i) {
        if (i) out += ',';
        line_start(depth + 1);
        append_quoted(out, v.object[i].first);
        out += ": ";
        write(v.object[i].second, depth + 1);
      }
      line_start(depth);
      out += '}';
    } else {
      append_scalar(out, v);
    }
  }
};

}  // namespace

std::string to_json_compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string to_json_indented(const Json& value, std::string_view newline) {
  std::string out;
  IndentedWriter{out, newline}.write(value, 0);
  return out;
}

void append_json_compact(std::string& out, const Json& value) { write_compact(out, value); }
void append_json_quoted(std::string& out, std::string_view utf8) { append_quoted(out, utf8); }
void append_json_real(std::string& out, double value) { append_real(out, value); }

std::string json_quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

}  // namespace rvlt
