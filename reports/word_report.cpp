/*
 * Renders an analysis result as a Word document with a dashboard picture in it. The picture is
 * made first and written to its own file, then a docx::Body is filled from top to bottom: title,
 * summary table, picture, failure modes, KPIs, alerts and limitations, and coverage warnings if
 * there are some. The package is written last, so an exception while the body is being built
 * leaves the PNG on disk but no new report.
 */
#include "reports/word_report.h"

#include "core/io/file_output.h"
#include "core/io/numbers.h"
#include "reports/analysis_csv.h"
#include "reports/companion_path.h"
#include "reports/dashboard.h"
#include "reports/docx_package.h"

namespace rvlt {

std::string export_word_report(const AnalysisResult& result, const AssetConfig&, const Thresholds&,
                               const std::string& path, const std::vector<std::string>& coverage) {
  create_parents(path);
  std::string png = dashboard_png(result);
  write_file(companion_png_path(path), png);

  docx::Body body;
  body.paragraph("Ravolith Welvantis", "Title", std::string_view(NAVY).substr(1));
  body.paragraph("Engineering screening report \u00b7 " + result.asset_name);
  body.paragraph("Decision support only. Validate with OEM limits, instrument quality and qualified engineering "
                 "review.");
  body.table(_summary_rows(result));
  // Gives up the image bytes, so this must stay after write_file has used them; png must not be
  // read below this line.
  body.picture(std::move(png), 6.7);

  body.paragraph("Failure-mode screening", "Heading1");
  for (const FailureModeResult& mode : result.failure_modes) {
    body.paragraph(mode.mode + " \u2014 " + percent_text(mode.probability, 0), "Heading2");
    body.paragraph("Confidence: " + percent_text(mode.confidence, 0));
    for (const std::string& evidence : mode.evidence) body.paragraph(evidence, "ListBullet");
    for (const std::string& action : mode.actions) body.paragraph(action, "ListBullet2");
  }

  body.paragraph("Latest engineering KPIs", "Heading1");
  for (const auto& [label, value] : result.kpis) body.paragraph(label + ": " + grouped_fixed_text(value, 2));

  body.paragraph("Alerts and limitations", "Heading1");
  for (const std::string& alert : result.alerts) body.paragraph(alert, "ListBullet");
  for (const std::string& limitation : result.limitations) body.paragraph(limitation, "ListBullet");
  if (!coverage.empty()) {
    body.paragraph("Data coverage", "Heading1");
    for (const std::string& warning : coverage) body.paragraph(warning, "ListBullet");
  }

  docx::write_package(body, path);
  return path;
}

}  // namespace rvlt
