// The "Data coverage" section of both reports: present with the warnings of
// an imported history, absent without them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "report_fixture.h"
#include "reports/pdf_report.h"
#include "reports/word_report.h"

namespace rvlt {
namespace {

using testing::run_command;
using testing::shell_quote;

// Both texts hold punctuation, and the second a degree sign, so the reports must carry them
// through unchanged.
const std::vector<std::string> WARNINGS = {
    "4 of 7 required channels are missing: intake_pressure_psi, vibration_g, frequency_hz, liquid_rate_bpd; the "
    "results below are not meaningful for those modes.",
    "Motor temperature reads 372.0 \u00b0C at the latest row, outside -40.0 to 250.0 \u00b0C; check the column's unit.",
};

// Lists a Word file's paragraphs as "style|text" lines by running a small python-docx script, so a
// test can check headings and bullets by style as well as by wording.
std::string word_paragraphs(const std::string& path) {
  testing::ScratchDir dir;
  const std::string script = dir.file("paragraphs.py");
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before Python runs it.
  std::ofstream(script) << "import sys, docx\nfor p in docx.Document(sys.argv[1]).paragraphs:\n"
                           "    print(p.style.name + '|' + p.text)\n";
  const auto result = run_command(std::string(testing::PYTHON) + " " + script + " " + shell_quote(path));
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// Without the layout option, and with blanks squeezed, a warning wrapped over several lines can be
// found as one string.
std::string pdf_words(const std::string& path) { return testing::squeeze_blanks(testing::pdf_text(path, false)); }

TEST(ReportCoverage, WordListsTheWarningsAfterTheLimitationsOnlyWhenThereAreAny) {
  testing::ScratchDir dir;
  const std::string with = dir.file("with.docx"), without = dir.file("without.docx");
  export_word_report(testing::tiny_result(), {}, {}, with, WARNINGS);
  // Leaving out the last argument stands for a history without warnings.
  export_word_report(testing::tiny_result(), {}, {}, without);
  const std::string out = word_paragraphs(with);
  // The substring runs to the end of the output, so the two bullets must also be the document's
  // last paragraphs.
  EXPECT_EQ(out.substr(out.find("Heading 1|Data coverage")),
            "Heading 1|Data coverage\nList Bullet|" + WARNINGS[0] + "\nList Bullet|" + WARNINGS[1] + "\n");
  EXPECT_EQ(word_paragraphs(without).find("Data coverage"), std::string::npos);
}

TEST(ReportCoverage, PdfListsTheWarningsBeforeTheModelBasisOnlyWhenThereAreAny) {
  testing::ScratchDir dir;
  const std::string with = dir.file("with.pdf"), without = dir.file("without.pdf");
  export_pdf_report(testing::tiny_result(), {}, {}, with, WARNINGS);
  export_pdf_report(testing::tiny_result(), {}, {}, without);
  const std::string text = pdf_words(with);
  const std::size_t at = text.find("Data coverage \u2022 4 of 7 required channels are missing");
  // This must stop the test: npos is the largest size_t, so the order check against it would pass
  // for a missing section.
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LT(text.find("Alerts and limitations"), at);
  EXPECT_LT(at, text.find("Model basis"));
  EXPECT_NE(text.find("\u2022 Motor temperature reads 372.0 \u00b0C at the latest row"), std::string::npos);
  EXPECT_EQ(pdf_words(without).find("Data coverage"), std::string::npos);
}

}  // namespace
}  // namespace rvlt
