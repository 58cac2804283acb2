// core/model/palette.h
//
// The colours the program draws with, by name: the dashboard figure, the two
// reports, the channel charts and the page (which receives the table when its
// text is built) all read them from here.
#pragma once

#include <string_view>

namespace rvlt {

struct PaletteColor {
  const char* name;
  const char* hex;  // "#RRGGBB"
};

inline constexpr PaletteColor PALETTE[] = {
    {"NAVY", "#071D35"}, {"CYAN", "#0693E3"}, {"TEAL", "#00B8A9"}, {"AMBER", "#F4B942"},
    {"RED", "#E45858"},  {"GRAY", "#65758B"}, {"LIGHT", "#F4F7FA"},
};

// The colour of a name; nullptr for a name the palette lacks.
constexpr const char* find_palette_color(std::string_view name) {
  for (const PaletteColor& color : PALETTE)
    if (name == color.name) return color.hex;
  return nullptr;
}

constexpr const char* palette_hex(std::string_view name) {
  const char* hex = find_palette_color(name);
  if (hex == nullptr) throw "the palette has no colour of that name";
  return hex;
}

}  // namespace rvlt
