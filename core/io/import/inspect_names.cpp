// core/io/import/inspect_names.cpp
//
// The synonyms of each channel, weighed: a word that names a quantity and no
// place ("current", "pressure") suggests less than a full phrase.
#include "core/io/import/inspect_names.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/io/import/common.h"
#include "core/io/telemetry_csv.h"
#include "core/io/text.h"
#include "core/io/units.h"
#include "core/model/channels.h"

namespace rvlt::import_detail {

namespace {

// Covers ASCII only, whatever the locale, so the bytes of other characters end a word in
// header_words.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Runs of spaces yield no empty words, and an empty phrase yields an empty list.
std::vector<std::string> split_words(std::string_view phrase) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= phrase.size()) {
    const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
    if (end > start) out.emplace_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A phrase of the channel table as every header is matched against it: its
// words, and them run together.
struct Phrase {
  std::string_view channel;
  double weight;
  std::vector<std::string> run;
  std::string compact;
};

// The channel table's phrases, parsed once (every header of every
// inspection is matched against all of them).
const std::vector<Phrase>& phrases() {
  static const std::vector<Phrase> table = [] {
    std::vector<Phrase> out;
    for (const ChannelSynonym& s : channel_synonyms()) {
      std::vector<std::string> run = split_words(s.phrase);
      std::string compact = join(run, "");
      out.push_back({s.channel, s.weight, std::move(run), std::move(compact)});
    }
    return out;
  }();
  return table;
}

// The run must appear as whole words, adjacent and in order: "motor current" is found in "motor
// current avg" but not in "current motor". An empty run never matches, or it would fit every
// header.
bool contains_run(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  if (run.empty() || run.size() > words.size()) return false;
  for (std::size_t i = 0; i + run.size() <= words.size(); ++i)
    if (std::equal(run.begin(), run.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

Suggestion suggest_words(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  const std::string compact = join(words, "");
  Suggestion best;
  for (const Phrase& s : phrases()) {
    double score = 0.0;
    if (compact == s.compact) score = 0.9;
    else if (contains_run(words, s.run)) score = 0.7;
    else if (s.compact.size() >= 5 && compact.find(s.compact) != std::string::npos) score = 0.6;
    score *= s.weight;
    if (score > best.confidence) best = {std::string(s.channel), score};
  }
  if (best.confidence < 0.35) return {};
  best.confidence = std::round(best.confidence * 100.0) / 100.0;
  return best;
}

}  // namespace

HeaderWords header_words(std::string_view header) {
  HeaderWords out;
  std::string text;
  // Bracketed parts carry the unit; the last one counts.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if (c == '(' || c == '[' || c == '{') {
      const char close = c == '(' ? ')' : c == '[' ? ']' : '}';
      const std::size_t end = header.find(close, i + 1);
      // A bracket that is never closed falls through as an ordinary character and later only
      // separates words.
      if (end != std::string_view::npos) {
        out.unit = std::string(trim_space(header.substr(i + 1, end - i - 1)));
        i = end;
        // The space keeps the words on both sides of the bracket apart. "Motor Current (A)" leaves
        // "Motor Current" as text and "A" as the unit.
        text.push_back(' ');
        continue;
      }
    }
    text.push_back(c);
  }
  // Words: runs of letters or digits, split where a lower-case letter meets
  // a capital ("RateRMS") and where letters meet digits ("Accelerometer1RMS").
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.words.push_back(word);
    word.clear();
  };
  unsigned char previous = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      flush();
      // The percent sign becomes a word of its own instead of being lost as punctuation, so it can
      // be looked up as a unit when it comes last.
      out.words.push_back("%");
      previous = 0;
      continue;
    }
    if (!is_alnum(c)) {
      flush();
      previous = 0;
      continue;
    }
    // A run of capitals is not split from the word after it: "RateRMS" gives "rate" and "rms", but
    // "RMSValue" stays "rmsvalue".
    const bool lower_to_upper = previous >= 'a' && previous <= 'z' && c >= 'A' && c <= 'Z';
    const bool letter_digit = previous != 0 && (is_digit(static_cast<char>(previous)) != is_digit(static_cast<char>(c)));
    if (lower_to_upper || letter_digit) flush();
    word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    // Keeps the original case. With the lowered letter here, each capital in "RMS" would seem to
    // follow a lower-case one and be split off.
    previous = c;
  }
  flush();
  // A unit as the last word ("Intake Pressure psi", "motor_temp_c").
  if (out.unit.empty() && out.words.size() > 1 && is_known_unit(out.words.back()) &&
      out.words.back() != "s" && out.words.back() != "ms") {
    // The unit leaves the words so that phrases match without it: "motor_temp_c" becomes "motor",
    // "temp" with the unit "c". A header of one word is left alone, as it would have no name left.
    out.unit = out.words.back();
    out.words.pop_back();
  }
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += glue;
    out += words[i];
  }
  return out;
}

bool is_time_header(std::string_view header) {
  static const std::set<std::string, std::less<>> names = {
      "timestamp", "time", "date", "datetime", "ts", "timeutc", "datetimeutc", "timestamputc",
      "localtime", "sampletime", "dateandtime", "timeanddate", "tagtime",
  };
  return names.contains(name_key(header));
}

std::string name_key(std::string_view header) { return join(header_words(header).words, ""); }

bool is_named(std::string_view header, std::initializer_list<std::string_view> names) {
  return is_named_key(name_key(header), names);
}

bool is_named_key(std::string_view key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

Suggestion suggest_channel(std::string_view header) {
  // A header that the canonical reader already maps is certain.
  const std::string canonical = _canonical_header(header);
  // Returns full confidence, above the 0.9 that suggest_words gives an exact phrase before its
  // weight, so such a column comes ahead of guessed ones when a channel is contested.
  if (is_channel(canonical)) return {canonical, 1.0};
  return suggest_words(header_words(header).words);
}

Suggestion suggest_tag(std::string_view name) {
  const Suggestion by_header = suggest_channel(name);
  if (!by_header.channel.empty()) return by_header;
  HeaderWords h = header_words(name);
  // header_words may have taken the tag's last word for a unit although it belongs to the name.
  // The second try puts it back, in the form unit_key gives. Without a unit the words are the same
  // and the result stays empty.
  if (!h.unit.empty()) h.words.push_back(unit_key(h.unit));
  return suggest_words(h.words);
}

}  // namespace rvlt::import_detail
