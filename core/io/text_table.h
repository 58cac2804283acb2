// core/io/text_table.h
//
// The one writer of the plain-text tables the command line prints (screen,
// backtest, inspect): columns two blanks apart, each as wide as its widest
// cell counted in displayed characters (display_width, so that "Насос-7"
// or "°F" line up), no blanks at the end of a line. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/text.h"  // display_width

namespace rvlt {

// One line per row, each ended by "\n"; the first row is the header. A
// column marked in `right_aligned` is padded on the left; a missing mark
// means left. A row shorter than the header reads as empty cells.
std::string text_table(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<bool>& right_aligned = {});

}  // namespace rvlt
