// Arbitrary bytes as a shard's backtest CSV, the input of a merge. The reader
// must either refuse the text with a InputError or give rows that merge,
// summarise and print, and whose CSV form reads back unchanged.
#include <string>

#include "core/model/errors.h"
#include "fleet/backtest.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rvlt::fleet::BacktestRows rows;
  try {
    rows = rvlt::fleet::merge_backtest_rows({rvlt::fleet::read_backtest_csv(text)});
  } catch (const rvlt::InputError&) {
    return 0;
  }
  for (std::size_t i = 1; i < rows.wells.size(); ++i)
    require(rows.wells[i - 1].position < rows.wells[i].position, "merged rows ascend by position");
  (void)rvlt::fleet::backtest_table(rows.wells, rvlt::fleet::summarise(rows.wells), rows.horizon_days);
  const std::string once = rvlt::fleet::backtest_csv(rows.wells, rows.horizon_days);
  const rvlt::fleet::BacktestRows again = rvlt::fleet::read_backtest_csv(once);
  require(rvlt::fleet::backtest_csv(again.wells, again.horizon_days) == once,
          "a written backtest CSV reads back unchanged");
  return 0;
}
