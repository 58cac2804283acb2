// The command line's text tables: columns as wide as their widest cell in
// displayed characters, so that names outside ASCII line up.
#include "core/io/text_table.h"

#include <gtest/gtest.h>

namespace rvlt {
namespace {

TEST(DisplayWidth, CountsCodePointsNotBytes) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0}, {"ESP-7", 5}, {"Насос-7", 7}, {"°F", 2}, {"井-3", 3}, {"\xF0\x9F\x9B\xA2", 1},
  };
  for (auto [text, want] : cases) EXPECT_EQ(display_width(text), want) << text;
}

TEST(TextTable, AlignsByDisplayedCharacters) {
  const std::string table = text_table({{"asset", "risk", "note"},
                                        {"Насос-7", "81.0%", ""},
                                        {"ESP-1", "9.5%", "flat baseline"},
                                        {"°F-well"}},
                                       {false, true, false});
  EXPECT_EQ(table,
            "asset     risk  note\n"
            "Насос-7  81.0%\n"          // no blanks at the end of a line
            "ESP-1     9.5%  flat baseline\n"
            "°F-well\n");               // a short row reads as empty cells
}

}  // namespace
}  // namespace rvlt
