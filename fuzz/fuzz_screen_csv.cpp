// Arbitrary bytes as a shard's screening CSV, the input of a merge. The reader
// must either refuse the text with a InputError or give rows that rank
// without breaking the ordering, and whose CSV form, read and ranked again,
// is written unchanged.
#include <string>

#include "core/model/errors.h"
#include "fleet/screen.h"
#include "fuzz/fuzz_common.h"

using rvlt::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<rvlt::fleet::ScreenRow> rows;
  try {
    rows = rvlt::fleet::read_screen_csv(text);
  } catch (const rvlt::InputError&) {
    return 0;
  }
  rvlt::fleet::rank_rows(rows);
  std::size_t rank = 0;
  for (const auto& row : rows) {
    if (row.analysed()) require(row.rank == ++rank, "analysed rows are ranked 1, 2, ...");
    if (!row.analysed()) require(row.rank == 0, "rows without an analysis have no rank");
  }
  (void)rvlt::fleet::screen_table(rows);
  const std::string once = rvlt::fleet::screen_csv(rows);
  std::vector<rvlt::fleet::ScreenRow> again = rvlt::fleet::read_screen_csv(once);
  rvlt::fleet::rank_rows(again);
  require(rvlt::fleet::screen_csv(again) == once, "a written screening CSV reads back unchanged");
  return 0;
}
