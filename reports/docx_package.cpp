/*
 * Builds a Word document as a ZIP package in memory and then writes it to disk. Body collects
 * markup in call order, escaping text through xml_text, and holds the one picture's bytes.
 * write_package then wraps that markup between a fixed head and tail, adds the constant parts and
 * lets libzip pack them into a buffer. Part names, relationship ids and style ids are repeated
 * across the constants and the Body methods, so a change to one must be made in each place that
 * names it.
 */
#include "reports/docx_package.h"

#include <zip.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/io/file_output.h"
#include "core/model/errors.h"
#include "reports/cairo_text.h"

namespace rvlt::docx {
namespace {

// DrawingML measures in EMU: 6.7 in is 6.7 × 914400 = 6126480.
constexpr double EMU_PER_INCH = 914400.0;

// Gives every part of the package a content type: by extension for rels, xml and png, and by
// override for the six XML parts with a type of their own. A new kind of part needs an entry here
// as well as in package_bytes, or Word may refuse the file. Here and in the other parts the text
// starts right after the opening parenthesis, because an XML declaration must be the very first
// thing in its part.
const char* CONTENT_TYPES = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/><Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/><Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/></Types>)";

// A reader starts here: it follows the officeDocument relationship to find the main document.
// Targets are relative to the package root.
const char* PACKAGE_RELS = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/></Relationships>)";

// Targets are relative to word/, so media/image1.png is the entry word/media/image1.png. The
// picture markup refers to rId4, so that id must stay the image's.
const char* DOCUMENT_RELS = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/><Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/></Relationships>)";

// Carries the creator and no times, so this part is the same in every package.
const char* CORE = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>Ravolith Welvantis</dc:creator></cp:coreProperties>)";

const char* APP = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Ravolith Welvantis</Application></Properties>)";

// Compatibility mode 15 keeps Word from opening the document in its compatibility mode for older
// formats. The tab stop of 720 twips is half an inch.
const char* SETTINGS = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:defaultTabStop w:val="720"/><w:characterSpacingControl w:val="doNotCompress"/><w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat></w:settings>)";

// Built-in style names as Word writes them (headings in lower case, which
// readers show as "Heading 1"); "Normal" is Aptos 9.5 pt, the headings keep
// their own display face.
const char* STYLES = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Aptos" w:hAnsi="Aptos" w:eastAsia="Aptos" w:cs="Aptos"/><w:sz w:val="19"/><w:szCs w:val="19"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="264" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>
<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/><w:rPr><w:rFonts w:ascii="Aptos" w:hAnsi="Aptos" w:eastAsia="Aptos" w:cs="Aptos"/><w:sz w:val="19"/><w:szCs w:val="19"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:after="240" w:line="240" w:lineRule="auto"/><w:contextualSpacing/></w:pPr><w:rPr><w:rFonts w:ascii="Aptos Display" w:hAnsi="Aptos Display" w:eastAsia="Aptos Display" w:cs="Aptos Display"/><w:kern w:val="28"/><w:sz w:val="52"/><w:szCs w:val="52"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="360" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:rFonts w:ascii="Aptos Display" w:hAnsi="Aptos Display" w:eastAsia="Aptos Display" w:cs="Aptos Display"/><w:b/><w:bCs/><w:color w:val="0F4761"/><w:sz w:val="32"/><w:szCs w:val="32"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="200" w:after="80"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:rFonts w:ascii="Aptos Display" w:hAnsi="Aptos Display" w:eastAsia="Aptos Display" w:cs="Aptos Display"/><w:b/><w:bCs/><w:color w:val="0F4761"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:basedOn w:val="Normal"/><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:spacing w:after="60"/><w:contextualSpacing/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="ListBullet2"><w:name w:val="List Bullet 2"/><w:basedOn w:val="Normal"/><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="2"/></w:numPr><w:spacing w:after="60"/><w:contextualSpacing/></w:pPr></w:style>
<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/></w:style>
<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:semiHidden/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>
<w:style w:type="table" w:styleId="LightShading-Accent1"><w:name w:val="Light Shading Accent 1"/><w:basedOn w:val="TableNormal"/><w:uiPriority w:val="60"/><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:rPr><w:color w:val="365F91"/></w:rPr><w:tblPr><w:tblStyleRowBandSize w:val="1"/><w:tblStyleColBandSize w:val="1"/><w:tblBorders><w:top w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/><w:bottom w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/></w:tblBorders></w:tblPr>
<w:tblStylePr w:type="firstRow"><w:pPr><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/></w:pPr><w:rPr><w:b/><w:bCs/></w:rPr><w:tblPr/><w:tcPr><w:tcBorders><w:top w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/><w:bottom w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/></w:tcBorders></w:tcPr></w:tblStylePr>
<w:tblStylePr w:type="lastRow"><w:rPr><w:b/><w:bCs/></w:rPr><w:tblPr/><w:tcPr><w:tcBorders><w:top w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/><w:bottom w:val="single" w:sz="8" w:space="0" w:color="4F81BD"/></w:tcBorders></w:tcPr></w:tblStylePr>
<w:tblStylePr w:type="firstCol"><w:rPr><w:b/><w:bCs/></w:rPr></w:tblStylePr>
<w:tblStylePr w:type="lastCol"><w:rPr><w:b/><w:bCs/></w:rPr></w:tblStylePr>
<w:tblStylePr w:type="band1Vert"><w:tblPr/><w:tcPr><w:shd w:val="clear" w:color="auto" w:fill="D3DFEE"/></w:tcPr></w:tblStylePr>
<w:tblStylePr w:type="band1Horz"><w:tblPr/><w:tcPr><w:shd w:val="clear" w:color="auto" w:fill="D3DFEE"/></w:tcPr></w:tblStylePr>
</w:style>
</w:styles>)";

// Level-0 bullets of two lists: "List Bullet" at the margin, "List Bullet 2"
// one step in with a dash.
const char* NUMBERING = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:abstractNum w:abstractNumId="0"><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="&#8226;"/><w:lvlJc w:val="left"/><w:pPr><w:tabs><w:tab w:val="num" w:pos="360"/></w:tabs><w:ind w:left="360" w:hanging="360"/></w:pPr><w:rPr><w:rFonts w:ascii="Aptos" w:hAnsi="Aptos"/></w:rPr></w:lvl></w:abstractNum>
<w:abstractNum w:abstractNumId="1"><w:multiLevelType w:val="singleLevel"/><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="&#8211;"/><w:lvlJc w:val="left"/><w:pPr><w:tabs><w:tab w:val="num" w:pos="720"/></w:tabs><w:ind w:left="720" w:hanging="360"/></w:pPr><w:rPr><w:rFonts w:ascii="Aptos" w:hAnsi="Aptos"/></w:rPr></w:lvl></w:abstractNum>
<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>
<w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>
</w:numbering>)";

// Leaves the document and body elements open for DOCUMENT_TAIL to close. Every prefix that Body
// writes (w, r, wp, a, pic) is declared here, and markup using another prefix would not be
// well-formed without its declaration. The section settings sit in the tail because they must be
// the last child of the body.
const char* DOCUMENT_HEAD = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)";

// A4 with 0.75 in margins: 6.77 in of text width, so the 6.7 in picture fits.
const char* DOCUMENT_TAIL =
    R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1080" w:right="1080" w:bottom="1080" w:left="1080" w:header="720" w:footer="720" w:gutter="0"/><w:cols w:space="720"/></w:sectPr></w:body></w:document>)";

// Appends one run to `xml`. The text is escaped here, so callers pass it raw; escaping it
// beforehand would show "&amp;" to the reader. The color is written as given and must be six hex
// digits without "#", such as 0F4761.
void append_run(std::string& xml, std::string_view text, std::string_view color) {
  xml += "<w:r>";
  // The properties element has to come before the text within a run.
  if (!color.empty()) {
    xml += "<w:rPr><w:color w:val=\"";
    xml += color;
    xml += "\"/></w:rPr>";
  }
  // Without this attribute Word drops spaces at the start and end of the text.
  xml += "<w:t xml:space=\"preserve\">";
  xml += xml_text(text);
  xml += "</w:t></w:r>";
}

// For failures after the archive is closed, when the error is held by the source and no zip_t is
// left to ask. The words are copied into the exception before unwinding frees the source.
[[noreturn]] void fail_with(const std::string& path, zip_error_t* error) {
  throw std::runtime_error(path + ": " + zip_error_strerror(error));
}

// The package's bytes, as libzip writes them to a file for the same entries.
// `path` only words a failure.
std::string package_bytes(const Body& body, const std::string& path) {
  // This error object serves only the two calls that run before an archive exists; later failures
  // are read from the archive or the source.
  zip_error_t error;
  zip_error_init(&error);
  // No data and zero length make an empty in-memory source, which libzip fills when the archive is
  // closed.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // On success the archive takes over the buffer's reference. On failure the buffer still belongs
  // to this function, hence the explicit free below.
  zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    // Copied before zip_error_fini, because the returned text belongs to the error object.
    const std::string message = path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    if (buffer) zip_source_free(buffer);
    throw std::runtime_error(message);
  }
  zip_error_fini(&error);
  // Closing the archive lets go of its source; the bytes are read after that.
  zip_source_keep(buffer);
  // Owns the extra reference just taken, so the buffer is released on return and on every throw
  // from here on.
  const std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> kept(buffer, zip_source_free);
  // Never returns. The message is copied first because zip_strerror points into the archive, and
  // zip_discard then frees the archive without writing it. It also suits a failed zip_close, which
  // leaves the archive open.
  auto fail = [&](zip_t* za) {
    const std::string message = path + ": " + zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(message);
  };

  // libzip reads the buffers at zip_close, so they live until then.
  const std::string document = std::string(DOCUMENT_HEAD) + body.xml() + DOCUMENT_TAIL;
  // The names must match the targets in the relationship parts and the overrides in CONTENT_TYPES.
  // The views borrow their bytes. The picture travels with its length, so zero bytes inside it do
  // no harm.
  const std::pair<const char*, std::string_view> parts[] = {
      {"[Content_Types].xml", CONTENT_TYPES},
      {"_rels/.rels", PACKAGE_RELS},
      {"docProps/core.xml", CORE},
      {"docProps/app.xml", APP},
      {"word/document.xml", document},
      {"word/styles.xml", STYLES},
      {"word/numbering.xml", NUMBERING},
      {"word/settings.xml", SETTINGS},
      {"word/_rels/document.xml.rels", DOCUMENT_RELS},
      {"word/media/image1.png", body.png()},
  };
  for (const auto& [name, bytes] : parts) {
    // The final 0 tells libzip not to free the data, which stays owned by the constants,
    // `document` and `body`.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source) fail(archive);
    // Once added, the source belongs to the archive. Only when the call fails must it be freed
    // here; freeing it after a success would release it twice.
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail(archive);
    }
    // A PNG is compressed already; deflating it again only costs time.
    const bool stored = std::string_view(name).ends_with(".png");
    // XML parts are deflated at level 6. The index was checked as non-negative above, so the cast
    // keeps its value.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored ? 0 : 6) < 0)
      fail(archive);
  }
  // The packing happens here: entries are read, compressed and written into the buffer. Success
  // also frees the archive, so only `buffer` may be used afterwards.
  if (zip_close(archive) < 0) fail(archive);

  zip_stat_t stat;
  zip_stat_init(&stat);
  // A source has to be open before it can be read.
  if (zip_source_open(buffer) < 0) fail_with(path, zip_source_error(buffer));
  // A successful stat need not fill every field, so the valid bit is checked before the size is
  // used to allocate the result.
  if (zip_source_stat(buffer, &stat) < 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    zip_source_close(buffer);
    fail_with(path, zip_source_error(buffer));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), stat.size);
  zip_source_close(buffer);
  // A short read counts as a failure too, so a cut-off package is never returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) fail_with(path, zip_source_error(buffer));
  return bytes;
}

}  // namespace

// Makes any byte string fit for XML element text or a quoted attribute. A<B & "C" becomes A&lt;B
// &amp; &quot;C&quot;. Characters that XML 1.0 forbids are dropped, not replaced, because even a
// numeric reference to them would be invalid.
std::string xml_text(std::string_view raw) {
  // Repaired first, so the loop can go byte by byte: multi-byte characters are whole, and their
  // bytes never equal one of the ASCII characters escaped below.
  const std::string text = rvlt::text::valid_utf8(raw);
  std::string out;
  // Enough when nothing needs escaping; the string grows otherwise.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative, would pass the test for
    // control characters and be dropped, losing all non-ASCII text.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;  // not allowed in XML 1.0
        // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are not XML characters either.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
          // Skips two bytes, and the loop's own step skips the third. The 0xFE mask above ignores
          // the lowest bit, so one comparison matches both BE and BF.
          i += 2;
          break;
        }
        out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads width and height in pixels from the header alone, without decoding the image. A damaged
// picture with an intact header therefore passes.
std::pair<unsigned, unsigned> png_size(std::string_view png) {
  // The 24 bytes are the signature (8), the chunk length (4), the type IHDR (4), the width (4) and
  // the height (4). The length is tested first so that the later reads stay in range.
  if (png.size() < 24 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || png.substr(12, 4) != "IHDR")
    throw std::runtime_error("The dashboard image is not a PNG.");
  // PNG stores numbers with the highest byte first: 00 00 0A 8C gives 0x0A8C = 2700.
  auto u32 = [&](std::size_t at) {
    unsigned v = 0;
    // The cast stops a byte of 0x80 or more from being sign-extended over the bits already
    // gathered.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {u32(16), u32(20)};
}

// `style_id` is the styleId from STYLES ("Heading1"), not the display name ("heading 1"), and is
// written unescaped. An empty one leaves the paragraph in the default style, Normal. An empty
// color keeps the style's own.
void Body::paragraph(std::string_view text, std::string_view style_id, std::string_view color) {
  xml_ += "<w:p>";
  // Paragraph properties must be the first child of the paragraph, so they are written before the
  // run.
  if (!style_id.empty()) {
    xml_ += "<w:pPr><w:pStyle w:val=\"";
    xml_ += style_id;
    xml_ += "\"/></w:pPr>";
  }
  append_run(xml_, text, color);
  xml_ += "</w:p>";
}

// Writes one row per pair, in the order given, with the label on the left. The columns add up to
// 2880 + 6768 = 9648 twips, inside the 11906 - 2 × 1080 = 9746 between the page margins.
void Body::table(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Twips: 2.0 in for the labels, 4.7 in for the values.
  static constexpr int LEFT = 2880, RIGHT = 6768;
  // The look flags choose which parts of the table style apply: the first column is set bold for
  // the labels and rows are banded, while header-row, last-row and column-band formatting stay
  // off.
  xml_ +=
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"LightShading-Accent1\"/><w:tblW w:w=\"0\" w:type=\"auto\"/>"
      "<w:tblLook w:val=\"0080\" w:firstRow=\"0\" w:lastRow=\"0\" w:firstColumn=\"1\" w:lastColumn=\"0\" "
      "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
  xml_ += "<w:gridCol w:w=\"" + std::to_string(LEFT) + "\"/><w:gridCol w:w=\"" + std::to_string(RIGHT) + "\"/>";
  xml_ += "</w:tblGrid>";
  for (const auto& [label, value] : rows) {
    xml_ += "<w:tr>";
    // The widths repeat the grid's column widths. The views point into `rows`, which outlives the
    // loop.
    for (auto [text, width] : {std::pair<std::string_view, int>{label, LEFT}, {value, RIGHT}}) {
      // A cell must hold at least one paragraph, so an empty value still gets one.
      xml_ += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(width) + "\" w:type=\"dxa\"/></w:tcPr><w:p>";
      append_run(xml_, text, {});
      xml_ += "</w:p></w:tc>";
    }
    xml_ += "</w:tr>";
  }
  xml_ += "</w:tbl>";
}

// Places the picture inline at `width_in` inches and takes over its bytes. One per body, because
// the relationship id, the part name and the drawing id are all fixed in the markup; a second call
// throws.
void Body::picture(std::string png, double width_in) {
  if (pictures_++ > 0) throw std::logic_error("The package holds one picture.");
  // Read before any markup is added, so bytes that are not a PNG leave the document text
  // unchanged.
  const auto [px_w, px_h] = png_size(png);
  const auto cx = static_cast<long long>(std::llround(width_in * EMU_PER_INCH));
  // The height follows the pixel ratio: 2700 by 1620 pixels at 6.7 in wide gives 6126480 × 1620 /
  // 2700 = 3675888 EMU, about 4.02 in. The product is a double, so it cannot overflow an integer,
  // and a width of 0 is divided as 1.
  const auto cy = static_cast<long long>(std::llround(width_in * EMU_PER_INCH * px_h / std::max(px_w, 1u)));
  // Used twice below, for the space kept in the text and for the picture's own frame; building it
  // once keeps the two equal.
  const std::string extent = "cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"";
  xml_ += "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent " + extent +
          "/><wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"1\" name=\"Picture 1\"/>"
          "<wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
          "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
          "<pic:nvPicPr><pic:cNvPr id=\"0\" name=\"image1.png\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>"
          "<a:blip r:embed=\"rId4\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm>"
          "<a:off x=\"0\" y=\"0\"/><a:ext " +
          extent +
          "/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>"
          "</a:graphic></wp:inline></w:drawing></w:r></w:p>";
  // Moved last, after png_size has read the bytes; package_bytes takes them from here.
  png_ = std::move(png);
}

void write_package(const Body& body, const std::string& path) {
  // A failure keeps the words libzip gave when it wrote the file itself,
  // which an export's answer has always carried: a directory in the way is an
  // operation it does not support, a write that fails part way a "Write error".
  std::error_code ignored;
  // With an error code the check does not throw. If the path cannot be examined the answer is
  // false, and opening the file below is left to report the trouble.
  if (std::filesystem::is_directory(path, ignored)) throw std::runtime_error(path + ": Operation not supported");
  // The package is complete in memory before the file is opened, so a failure inside libzip leaves
  // an existing file alone.
  const std::string bytes = package_bytes(body, path);
  OutputFile file(path);
  file.write(bytes);
  // Only errors from close() are reworded; those from opening or write() pass through as they are.
  try {
    file.close();
  } catch (const FileError& error) {
    const std::string_view message = error.what();
    const std::string prefix = path + ": ";
    // A message that does not start with the path is passed on unchanged, as the original
    // FileError.
    if (!message.starts_with(prefix)) throw;
    // "r.docx: No space left on device" becomes "r.docx: Write error: No space left on device",
    // now as a runtime_error. The view into the caught error stays valid while the new text is
    // built.
    throw std::runtime_error(prefix + "Write error: " + std::string(message.substr(prefix.size())));
  }
}

}  // namespace rvlt::docx
