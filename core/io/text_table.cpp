/*
 * Lays out a table in two passes over the rows: the first finds the widest cell of each column,
 * the second pads cells to those widths and joins them into lines, so rows may differ in length.
 */
#include "core/io/text_table.h"

#include <algorithm>

namespace rvlt {

std::string text_table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right_aligned) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  static const std::string empty;
  std::string table;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string& cell = c < row.size() ? row[c] : empty;
      // The first pass measured this cell too, so the unsigned subtraction cannot wrap.
      const std::string pad(widths[c] - display_width(cell), ' ');
      if (c > 0) line += "  ";
      const bool right = c < right_aligned.size() && right_aligned[c];
      line += right ? pad + cell : cell + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table += line;
    table += '\n';
  }
  return table;
}

}  // namespace rvlt
