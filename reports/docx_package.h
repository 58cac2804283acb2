// reports/docx_package.h
//
// A minimal Office Open XML word-processing package of our own: the blank
// default template (styles "Normal", "Title", "Heading 1", "Heading 2",
// "List Bullet", "List Bullet 2", table style "Light Shading Accent 1", and
// the bullet numbering of the two list styles) and a small body builder.
// Every text handed in is plain text: it is XML-escaped, and characters that
// XML 1.0 forbids (control characters other than tab, line feed and carriage
// return) are dropped. Pure apart from the file written; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rvlt::docx {

// `text` escaped for XML character data and attribute values, with invalid
// UTF-8 repaired and characters forbidden in XML 1.0 removed.
std::string xml_text(std::string_view text);

// Width and height in pixels from a PNG's header; throws std::runtime_error
// when the bytes are not a PNG.
std::pair<unsigned, unsigned> png_size(std::string_view png);

// Body content, appended in document order.
class Body {
 public:
  // A paragraph in the style with the given id ("Title", "Heading1", ...;
  // empty for Normal); `color` "RRGGBB" colours its text when not empty.
  void paragraph(std::string_view text, std::string_view style_id = {}, std::string_view color = {});
  // A two-column table in "Light Shading Accent 1", no header row.
  void table(const std::vector<std::pair<std::string, std::string>>& rows);
  // The package's one picture, in a paragraph of its own, `width_in` wide and
  // as high as the PNG's aspect ratio gives.
  void picture(std::string png, double width_in);

  const std::string& xml() const { return xml_; }
  const std::string& png() const { return png_; }

 private:
  std::string xml_;
  std::string png_;
  int pictures_ = 0;
};

// The whole package as a .docx file at `path` (replaced when present; missing
// parents are created), built in memory and written through core/io's
// OutputFile. Throws std::runtime_error "{path}: {libzip's message}" when the
// package cannot be built, "{path}: Operation not supported" for a directory
// at `path` and "{path}: Write error: {reason}" for a write that fails part
// way, as libzip worded those when it wrote the file; FileError when the file
// cannot be created.
void write_package(const Body& body, const std::string& path);

}  // namespace rvlt::docx
