// reports/platform.h
//
// What the reports need of the operating system, in one place: memory for a
// rendered image, and the fonts. Everything else in reports/ is the same code
// on Debian and on Windows.
#pragma once

#include <cstddef>

namespace rvlt::platform {

// `bytes` of memory aligned to `alignment` (a power of two that divides
// `bytes`), or nullptr when there is none. Released only by free_aligned,
// whose signature suits a Cairo user-data destructor.
void* alloc_aligned(std::size_t alignment, std::size_t bytes);
void free_aligned(void* memory);

// Makes the fonts the reports draw with the ones that ship with the program,
// whatever the computer has installed: on Windows, Fontconfig reads the
// configuration in the `fonts` folder beside the program (if that folder is
// there). Nothing to do on Debian, whose Fontconfig knows its fonts. Safe to
// call from any thread and any number of times; takes effect before the first
// font is looked up when called before the first Pango context is made.
void prepare_fonts();

}  // namespace rvlt::platform
