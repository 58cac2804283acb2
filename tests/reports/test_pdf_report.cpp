/*
 * Exports PDF reports and checks them from outside with command-line tools: qpdf for the file's
 * structure, pdfinfo for page size, page count and metadata, and pdftotext for the words. The
 * extracted text has its blanks squeezed before it is searched, so line ends and column gaps do
 * not matter. The demo result tests the complete report, while the tiny result, altered where
 * needed, tests exact number formats, literal text and the flow over several pages.
 */
#include "reports/pdf_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "reports/analysis_csv.h"
#include "report_fixture.h"

namespace rvlt {
namespace {

using testing::run_command;
using testing::shell_quote;

// The PDF's text laid out as on its pages.
std::string pdf_text(const std::string& path) { return testing::pdf_text(path, true); }

using testing::squeeze_blanks;

TEST(PdfReport, DemoReportIsValidAndCarriesEverySection) {
  testing::ScratchDir dir;
  const std::string path = dir.file("out/report.pdf");
  EXPECT_EQ(export_pdf_report(testing::demo_result(), {}, {}, path), path);
  // The export also leaves the dashboard image beside the PDF, named after it: report.pdf gives
  // report-dashboard.png. The out folder is made by the export too.
  EXPECT_TRUE(std::filesystem::exists(dir.file("out/report-dashboard.png")));

  const auto check = run_command("qpdf --check " + shell_quote(path));
  EXPECT_EQ(check.status, 0) << check.output;
  const auto info = run_command("pdfinfo " + shell_quote(path));
  EXPECT_NE(info.output.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info.output;
  // The document information must carry neither a title nor an author.
  EXPECT_EQ(info.output.find("Title:"), std::string::npos);
  EXPECT_EQ(info.output.find("Author:"), std::string::npos);

  const std::string text = squeeze_blanks(pdf_text(path));
  for (const char* expected :
       {"Ravolith Welvantis", "Engineering screening report \u00b7 ESP-001",
        "This report is decision support, not an OEM certificate or an instruction to run, stop or restart equipment.",
        "Failure-mode screening", "Latest engineering KPIs", "Alerts and limitations", "Model basis",
        "Telemetry rows 720", "Hybrid risk = PCA/robust healthy-baseline deviation", "Risk probability (%)",
        "Normalized head (ft @ 60 Hz)", "Motor temperature (\u00b0C)"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  // Label and value are sought as one string, so a value printed beside another label does not
  // count.
  for (const auto& [label, value] : _summary_rows(testing::demo_result()))
    EXPECT_NE(text.find(label + " " + value), std::string::npos) << label << " " << value;
  for (const FailureModeResult& mode : testing::demo_result().failure_modes) {
    EXPECT_NE(text.find(mode.mode + " \u00b7 "), std::string::npos) << mode.mode;
    // Only the first 30 characters are sought, because a longer action may wrap, and the layout
    // mode can then put a neighbouring column's text between its lines.
    for (const std::string& action : mode.actions)
      EXPECT_NE(text.find("\u2192 " + action.substr(0, 30)), std::string::npos) << action;
  }
  for (const std::string& limitation : testing::demo_result().limitations)
    EXPECT_NE(text.find("\u2022 " + limitation.substr(0, 40)), std::string::npos) << limitation;
}

TEST(PdfReport, ShowsTextsLiterallyAndKpisGroupedWithTiesToEven) {
  testing::ScratchDir dir;
  AnalysisResult r = testing::tiny_result();
  // The name would change if it were read as markup, and would show entities if it were escaped
  // twice.
  r.asset_name = "<b>x</b> & \"q\" M\u00fcller";
  const std::string path = dir.file("report.pdf");
  export_pdf_report(r, {}, {}, path);
  const std::string text = squeeze_blanks(pdf_text(path));
  EXPECT_NE(text.find("Engineering screening report \u00b7 <b>x</b> & \"q\" M\u00fcller"), std::string::npos) << text;
  EXPECT_NE(text.find("Asset <b>x</b> & \"q\" M\u00fcller"), std::string::npos);
  // 0.125 is exact in binary, so it is a true tie and goes to the even 0.12, where rounding half
  // up would give 0.13. 0.015 is held slightly below its tie and gives 0.01. The confidence of
  // 0.725 likewise shows as 72%, not 73%.
  for (const char* expected : {"Risk probability (%) 0.01", "Anomaly score (%) 0.12",
                               "Differential pressure (psi) 12,345.60", "Thermal margin (\u00b0C) -1,234.57",
                               "Forecast interval 0.0\u20133.0 days",
                               "Gas interference / gas lock \u00b7 80% \u00b7 confidence 72%"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  // No alerts: the section holds the three limitation bullets only.
  const std::string section = text.substr(text.find("Alerts and limitations"));
  // The expected text ends in a space because squeeze_blanks drops leading blanks only, and the
  // one before "Model basis" remains.
  EXPECT_EQ(squeeze_blanks(section.substr(0, section.find("Model basis"))),
            "Alerts and limitations \u2022 Probabilities are screening estimates. \u2022 Telemetry symptoms can be "
            "non-unique. \u2022 The forecast is an uncertainty range. ");
}

TEST(PdfReport, LongContentFlowsOntoFurtherPagesWithoutSplittingRows) {
  testing::ScratchDir dir;
  AnalysisResult r = testing::tiny_result();
  // These come on top of the four KPIs of the tiny result, making a table of 44 rows; the 60
  // evidence lines below lengthen one failure mode.
  for (int i = 0; i < 40; ++i) r.kpis.set("KPI number " + std::to_string(i), i * 1000.5);
  r.failure_modes[0].evidence.assign(60, "A long evidence line that repeats to push the content onto more pages.");
  const std::string path = dir.file("long.pdf");
  export_pdf_report(r, {}, {}, path);
  EXPECT_EQ(run_command("qpdf --check " + shell_quote(path)).status, 0);
  const auto pages = run_command("pdfinfo " + shell_quote(path) + " | grep Pages");
  // The number after the colon is the page count; std::stoi skips the blanks before it.
  EXPECT_GE(std::stoi(pages.output.substr(pages.output.find(':') + 1)), 4) << pages.output;
  const std::string text = squeeze_blanks(pdf_text(path));
  // The space after the number keeps "KPI number 1" from being satisfied by "KPI number 10".
  for (int i = 0; i < 40; ++i)
    EXPECT_NE(text.find("KPI number " + std::to_string(i) + " "), std::string::npos) << i;
}

}  // namespace
}  // namespace rvlt
