/*
 * Writes Word reports and reads them back with python-docx, an independent reader, whose script
 * prints the document as tagged lines for the tests to search or compare. The helpers of the docx
 * package are called directly with raw bytes. The last test lowers a limit that holds for the
 * whole process and puts it back afterwards, so no other thread should be writing files meanwhile.
 */
#include "reports/word_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#if !defined(_WIN32)
#include <sys/resource.h>

#include <csignal>
#endif

#include "reports/docx_package.h"
#include "report_fixture.h"

namespace rvlt {
namespace {

using testing::run_command;
using testing::shell_quote;

// Checks every XML part for well-formedness, then prints the style names,
// the table style and cells, the picture size and every paragraph as
// "style|text", one per line.
const char* READER = R"PY(
import sys, zipfile, xml.dom.minidom, docx
path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    for name in z.namelist():
        if name.endswith('.xml') or name.endswith('.rels'):
            xml.dom.minidom.parseString(z.read(name))
d = docx.Document(path)
print('STYLES|' + ';'.join(s.name for s in d.styles))
t = d.tables[0]
print('TABLE|' + t.style.name + '|' + ';'.join(c.text for r in t.rows for c in r.cells))
s = d.inline_shapes[0]
print('PICTURE|%.4f|%.4f' % (s.width.inches, s.height.inches))
for p in d.paragraphs:
    colors = ''.join(str(r.font.color.rgb) for r in p.runs if r.font.color is not None and r.font.color.rgb is not None)
    print('P|' + p.style.name + '|' + p.text + ('|' + colors if colors else ''))
)PY";

// Returns the lines READER prints. A malformed XML part raises an exception in the script, so
// Python ends with a nonzero status and the check here fails. The script takes the first table and
// the first picture by index, so a document without either fails too.
std::string read_docx(const std::string& path) {
  testing::ScratchDir dir;
  const std::string script = dir.file("read_docx.py");
  { std::ofstream(script) << READER; }
  const auto result = run_command(std::string(testing::PYTHON) + " " + script + " " + shell_quote(path));
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// Ties the match to the end of a line but not to its start, so callers begin with the "P|" tag.
// Text added after the expected words makes the match fail, and so does a colour field.
bool has_line(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

TEST(WordReport, DemoReportOpensWithTheNamedStylesAndTheSameFacts) {
  testing::ScratchDir dir;
  const std::string path = dir.file("out/report.docx");
  const AnalysisResult& result = testing::demo_result();
  EXPECT_EQ(export_word_report(result, {}, {}, path), path);
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/report-dashboard.png")));
  const std::string out = read_docx(path);

  // The output opens with "STYLES|", seven characters that are skipped here. Semicolons at both
  // ends let each name be sought with its separators, so "List Bullet" isn't found merely because
  // "List Bullet 2" is there.
  const std::string styles = ";" + out.substr(7, out.find('\n') - 7) + ";";
  for (const char* style : {"Normal", "Title", "Heading 1", "Heading 2", "List Bullet", "List Bullet 2",
                            "Light Shading Accent 1"})
    EXPECT_NE(styles.find(std::string(";") + style + ";"), std::string::npos) << style << " in " << styles;
  EXPECT_NE(out.find("TABLE|Light Shading Accent 1|Asset;ESP-001;Status;"), std::string::npos) << out;
  // Fixes the picture's width in inches and leaves its height open.
  EXPECT_NE(out.find("PICTURE|6.7000|"), std::string::npos);
  // The script adds the colours of the runs as a last field, so this line also fixes the title's
  // colour; paragraphs without coloured runs have no such field.
  EXPECT_TRUE(has_line(out, "P|Title|Ravolith Welvantis|071D35")) << out;
  EXPECT_TRUE(has_line(out, "P|Normal|Engineering screening report \u00b7 ESP-001"));
  EXPECT_TRUE(has_line(out, "P|Normal|Decision support only. Validate with OEM limits, instrument quality and "
                            "qualified engineering review."));
  EXPECT_TRUE(has_line(out, "P|Heading 1|Failure-mode screening"));
  EXPECT_TRUE(has_line(out, "P|Heading 1|Latest engineering KPIs"));
  EXPECT_TRUE(has_line(out, "P|Heading 1|Alerts and limitations"));
  for (const FailureModeResult& mode : result.failure_modes) {
    EXPECT_NE(out.find("P|Heading 2|" + mode.mode + " \u2014 "), std::string::npos) << mode.mode;
    // Evidence and actions differ only in their list style: evidence is on the first bullet level,
    // actions are on the second.
    for (const std::string& evidence : mode.evidence) EXPECT_TRUE(has_line(out, "P|List Bullet|" + evidence));
    for (const std::string& action : mode.actions) EXPECT_TRUE(has_line(out, "P|List Bullet 2|" + action));
  }
  for (const std::string& limitation : result.limitations) EXPECT_TRUE(has_line(out, "P|List Bullet|" + limitation));
  EXPECT_NE(out.find("P|Normal|Risk probability (%): "), std::string::npos);
}

TEST(WordReport, TextsAreLiteralAndNumbersFollowTheReportForms) {
  testing::ScratchDir dir;
  AnalysisResult r = testing::tiny_result();
  // Both control characters vanish without leaving a blank. The escape \x1f ends at the space
  // because a hex escape takes in every hex digit that follows it.
  r.asset_name = "<b>x</b> & \"q\"\x01\x1f M\u00fcller";  // control characters are not XML
  const std::string path = dir.file("report.docx");
  export_word_report(r, {}, {}, path);
  const std::string out = read_docx(path);
  EXPECT_TRUE(has_line(out, "P|Normal|Engineering screening report \u00b7 <b>x</b> & \"q\" M\u00fcller")) << out;
  EXPECT_TRUE(has_line(out, "P|Heading 2|Gas interference / gas lock \u2014 80%"));
  EXPECT_TRUE(has_line(out, "P|Normal|Confidence: 72%"));  // 72.5 goes to the even 72
  EXPECT_TRUE(has_line(out, "P|Normal|Differential pressure (psi): 12,345.60"));
  EXPECT_TRUE(has_line(out, "P|Normal|Risk probability (%): 0.01"));
  // The script joins the cells with semicolons, so label and value are shown to be neighbouring
  // cells.
  EXPECT_NE(out.find(";Forecast interval;0.0\u20133.0 days;"), std::string::npos);
  // No alerts: only the three limitations follow the last heading.
  const std::string tail = out.substr(out.find("P|Heading 1|Alerts and limitations"));
  // Compared up to the end of the output, so nothing may follow the last bullet, not even an empty
  // paragraph.
  EXPECT_EQ(tail,
            "P|Heading 1|Alerts and limitations\nP|List Bullet|Probabilities are screening estimates.\n"
            "P|List Bullet|Telemetry symptoms can be non-unique.\nP|List Bullet|The forecast is an uncertainty range.\n");
}

TEST(DocxPackage, EscapesMarkupAndDropsCharactersXmlForbids) {
  // Tab and \x7f are allowed in XML 1.0 and stay, while \x01 and U+FFFF are dropped. A byte that
  // isn't valid UTF-8 becomes U+FFFD instead of vanishing. The literal is split after \x01 because
  // the b would otherwise count as a digit of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"<b>&'\"", "&lt;b&gt;&amp;&apos;&quot;"},
      {"a\x01" "b\tc\x7f", "ab\tc\x7f"},
      {"\u00b0\u2192\uffff", "\u00b0\u2192"},
      {"bad \xff byte", "bad \ufffd byte"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(docx::xml_text(raw), want) << raw;
}

TEST(DocxPackage, ReadsTheImageSizeFromThePngHeader) {
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  // The 24 bytes are the signature, the chunk's length and name, then width 0x0a1b = 2587 and
  // height 0x063b = 1595.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x0a\x1b\0\0\x06\x3b", 24);
  EXPECT_EQ(docx::png_size(png), (std::pair<unsigned, unsigned>{2587u, 1595u}));
  EXPECT_THROW(docx::png_size("GIF89a"), std::runtime_error);
}

#if !defined(_WIN32)
// The process's file-size limit fails every write past it with EFBIG, as a
// full disk would: set between the figure's size and the package's, the
// figure is written and the package fails part way.
TEST(WordReport, AFailedWriteIsWordedAsItAlwaysWas) {
  // A first export without a limit measures both files, so the limit follows the real sizes and
  // needs no change when the report grows.
  testing::ScratchDir dir;
  const std::string fits = dir.file("fits.docx");
  export_word_report(testing::tiny_result(), {}, {}, fits);
  const auto figure = std::filesystem::file_size(dir.file("fits-dashboard.png"));
  const auto package = std::filesystem::file_size(fits);
  // The method needs a gap between the two sizes. With a figure of 40,000 bytes and a package of
  // 60,000, the limit would be 50,000: the figure fits and the package breaks off.
  ASSERT_LT(figure, package);

  const std::string taken = dir.file("taken");
  std::filesystem::create_directory(taken);
  const std::string cut = dir.file("cut.docx");
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit before = limit;
  // Only the soft limit is lowered; the hard limit stays, so an ordinary process may raise the
  // soft one again.
  limit.rlim_cur = (figure + package) / 2;
  // A write past the limit also raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error the exporter can report.
  const auto signal_before = std::signal(SIGXFSZ, SIG_IGN);
  const std::pair<std::string, std::string> cases[] = {
      {taken, taken + ": Operation not supported"},
      {cut, cut + ": Write error: File too large"},
  };
  for (const auto& [path, message] : cases) {
    // Only the cut package runs under the lowered limit. The directory case gets the old one, so
    // its message comes from the target alone.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, path == cut ? &limit : &before), 0);
    try {
      export_word_report(testing::tiny_result(), {}, {}, path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Limit and signal handling belong to the process, so tests that run later would inherit them.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, signal_before);
}
#endif

}  // namespace
}  // namespace rvlt
