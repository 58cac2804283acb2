// Arbitrary bytes into the telemetry CSV reader. Besides not crashing, the
// reader must either fail with a InputError or give a history that keeps its
// invariants, and a history with strictly ascending instants must survive
// being written and read back with bit-identical values. Rows read in two
// parts (as a long file's are) must give what one pass gives, the same
// failure included.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/model/errors.h"
#include "core/io/telemetry_csv.h"
#include "core/io/telemetry_csv_for_tests.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

namespace {

bool same_bits(const rvlt::Series& a, const rvlt::Series& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_values(const rvlt::Series& a, const rvlt::Series& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;  // the writer spells every NaN "nan"
    if (!same_bits({a[i]}, {b[i]})) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = [&](std::size_t parallel_bytes, std::string& failure) {
    try {
      return rvlt::testing::read_history_csv(text, "fuzz.csv", parallel_bytes);
    } catch (const rvlt::InputError& error) {
      failure = error.what();
      return rvlt::TelemetryHistory();
    }
  };
  std::string failure;
  std::string split_failure;
  rvlt::TelemetryHistory history = read(SIZE_MAX, failure);
  const rvlt::TelemetryHistory split = read(0, split_failure);
  require(split_failure == failure, "a read in two parts fails as one pass does");
  require(split.timestamps == history.timestamps, "a read in two parts gives one pass's instants");
  require(split.data.size() == history.data.size(), "a read in two parts gives one pass's channels");
  for (std::size_t k = 0; k < split.data.size(); ++k)
    require(split.data.items[k].first == history.data.items[k].first &&
                same_bits(split.data.items[k].second, history.data.items[k].second),
            "a read in two parts gives one pass's values");
  if (!failure.empty()) return 0;

  const std::size_t n = history.timestamps.size();
  require(n >= 8, "a history has at least 8 rows");
  require(std::is_sorted(history.timestamps.begin(), history.timestamps.end()), "instants ascend");
  require(!history.data.contains("timestamp"), "timestamp is never a channel");
  for (const auto& [name, series] : history.data) require(series.size() == n, "every series has one value per row");
  require(history.source == "fuzz.csv", "source is the given text");

  if (std::adjacent_find(history.timestamps.begin(), history.timestamps.end()) != history.timestamps.end()) return 0;
  const rvlt::TelemetryHistory again = rvlt::read_history_csv(rvlt::history_csv_text(history), "again.csv");
  require(again.timestamps == history.timestamps, "written instants read back unchanged");
  require(again.data.size() == history.data.size(), "written channels read back");
  auto it = again.data.begin();
  for (const auto& [name, series] : history.data) {
    require(it->first == name, "channel names read back unchanged");
    require(same_values(it->second, series), "values read back bit-identical");
    ++it;
  }
  // Told without the text, a history is what its text reads back as.
  rvlt::TelemetryHistory given = history;
  if (const std::optional<rvlt::TelemetryHistory> told = rvlt::history_as_read(given, "again.csv")) {
    require(told->timestamps == again.timestamps && told->source == again.source, "told as read: same rows");
    require(told->data.size() == again.data.size(), "told as read: same channels");
    for (std::size_t k = 0; k < again.data.size(); ++k)
      require(told->data.items[k].first == again.data.items[k].first &&
                  same_values(told->data.items[k].second, again.data.items[k].second),
              "told as read: same values");
  }
  return 0;
}
