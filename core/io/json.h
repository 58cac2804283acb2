// core/io/json.h
//
// JSON values, reading and writing.
//
// Reading accepts standard JSON plus the bare tokens NaN, Infinity and
// -Infinity, keeps object members in the order of the text, lets the last of
// repeated keys win (at the place of the first), and keeps integers apart
// from reals. Writing follows the system's text conventions exactly: pure
// ASCII with lower-case \u escapes, shortest round-trip reals that always
// carry a point or an exponent, bare non-finite tokens, and the compact and
// indented layouts.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvlt {

struct Json {
  enum class Kind { Null, Bool, Int, Real, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> object;

  Json() = default;
  static Json null() { return Json(); }
  static Json from_bool(bool v);
  static Json from_int(std::int64_t v);
  static Json from_real(double v);
  static Json from_string(std::string v);
  static Json make_array();
  static Json make_object();

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Real; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  // The number as a double (Int or Real kinds only).
  double as_double() const { return kind == Kind::Int ? static_cast<double>(integer) : real; }

  // Object member lookup; nullptr when absent or when this is not an object.
  const Json* find(std::string_view key) const;

  // Appends to an array / appends or replaces an object member (builders).
  Json& push(Json v);
  Json& set(std::string key, Json v);

  bool operator==(const Json&) const = default;
};

// Parses JSON text (UTF-8). Throws InputError with a short message for invalid
// UTF-8 or invalid JSON, a byte-order mark included, and for nesting deeper
// than 512 levels. Integers that fit int64 stay Int, other numbers are Real
// (beyond the double range: an infinity).
Json parse_json(std::string_view text);

// NUL bytes that must follow a text parsed in place: the UTF-8 check reads a
// whole sequence before it judges it, so a lead byte at the very end makes it
// look up to three bytes further, and strings are scanned in aligned 16-byte
// loads, the last of which may reach 15 bytes past the closing quote.
constexpr std::size_t JSON_IN_PLACE_PADDING = 16;

// parse_json on a writable text followed by JSON_IN_PLACE_PADDING NUL bytes
// (text.data()[text.size() + k] == '\0'): strings are unescaped where they
// lie, so the text is changed. The string member `lifted_key` of the root object (the last of
// repeated ones) is not copied into the tree: its value there is an empty
// string and `lifted` views its text inside `text`, which must outlive the
// view; `lifted` is empty when the root has no such string member, and an
// empty `lifted_key` lifts nothing. Same
// values and same failures as parse_json otherwise.
Json parse_json_in_place(std::span<char> text, std::string_view lifted_key, std::optional<std::string_view>& lifted);

// One line, ", " between elements, ": " between key and value.
std::string to_json_compact(const Json& value);

// Two blanks per level; empty containers as [] and {}; no final line break.
// `newline` is the line end to use between lines.
std::string to_json_indented(const Json& value, std::string_view newline = "\n");

// The compact form, a string literal and a real appended to `out`, for
// writers that stream a large document without building its tree.
void append_json_compact(std::string& out, const Json& value);
void append_json_quoted(std::string& out, std::string_view utf8);
void append_json_real(std::string& out, double value);

// The string literal form of one text, quotes included (escaping rules above).
// Bytes that are not UTF-8 are written as \ufffd.
std::string json_quote(std::string_view utf8);

}  // namespace rvlt
