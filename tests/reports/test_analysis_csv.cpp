/*
 * Checks the CSV export of an analysis and the rows of headline figures, mostly on the small fixed
 * result from the fixture, whose texts can be written out in full. The CSV tests compare whole
 * texts, so number format, column order and line ends are all fixed. The summary tests change
 * single fields of that result and look rows up by position.
 */
#include "reports/analysis_csv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "report_fixture.h"

namespace rvlt {
namespace {

using testing::tiny_result;

TEST(AnalysisCsv, WritesHeaderAndRowsWithShortestNumbersAndCrLf) {
  // The values are picked for their spelling: 100 keeps ".0", -0.0 keeps its sign, 1.5e16 gains a
  // plus in its exponent, and the fraction .000500 stays in the time.
  const std::string expected =
      "timestamp,risk,anomaly,engineering_risk,motor_temp_c,vibration_g,motor_load_pct,liquid_rate_bpd,"
      "intake_pressure_psi,delta_pressure_psi,efficiency_proxy_pct\r\n"
      "2026-01-01T00:00:00+00:00,100.0,1e-05,0.5,90.0,90.0,90.0,90.0,90.0,90.0,90.0\r\n"
      "2026-01-01T01:00:00.000500+00:00,0.0,1.5e+16,0.725,91.5,91.5,91.5,91.5,91.5,91.5,91.5\r\n"
      "2026-01-01T02:00:00+00:00,-0.0,0.1,0.8,92.25,92.25,92.25,92.25,92.25,92.25,92.25\r\n";
  EXPECT_EQ(analysis_csv_text(tiny_result()), expected);
}

TEST(AnalysisCsv, WritesNonFiniteValuesAsNanAndInf) {
  AnalysisResult r = tiny_result();
  // With the other series gone the header shrinks to match, so columns follow the series that are
  // present. The three values pair with the three timestamps.
  r.series = {};
  r.series.set("risk", {std::nan(""), HUGE_VAL, -HUGE_VAL});
  EXPECT_EQ(analysis_csv_text(r),
            "timestamp,risk\r\n2026-01-01T00:00:00+00:00,nan\r\n2026-01-01T01:00:00.000500+00:00,inf\r\n"
            "2026-01-01T02:00:00+00:00,-inf\r\n");
}

TEST(AnalysisCsv, DemoResultGivesOneLinePerRowPlusHeader) {
  const std::string text = analysis_csv_text(testing::demo_result());
  std::size_t lines = 0;
  // Steps over both characters of each line end. 720 rows and the header give 721, and the equal
  // count of line feeds below shows that each belongs to such a pair.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 721u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 721);  // no bare line feeds
}

TEST(AnalysisCsv, ExportCreatesParentsAndReplacesTheFile) {
  testing::ScratchDir dir;
  const std::string path = dir.file("a/b/analysis.csv");
  { std::ofstream(dir.file("stale.csv")) << "old"; }
  // The first call has to create a/b, the second has to replace a file that already exists without
  // appending to it.
  EXPECT_EQ(export_analysis_csv(tiny_result(), path), path);
  EXPECT_EQ(export_analysis_csv(tiny_result(), path), path);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), analysis_csv_text(tiny_result()));
}

TEST(SummaryRows, RendersTheTenHeadlineFigures) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Asset", "ESP-001"},
      {"Status", "CRITICAL"},
      {"Hybrid risk", "100.0%"},
      {"PCA anomaly", "72.3%"},
      {"Data quality", "100.0%"},
      {"Telemetry rows", "3"},
      {"Predicted days to critical", "0.0"},
      {"Forecast interval", "0.0\u20133.0 days"},
      {"Forecast method", "critical threshold already exceeded"},
      {"Forecast confidence", "97.2%"},  // 97.25 is just below the half in binary
  };
  EXPECT_EQ(_summary_rows(tiny_result()), expected);
}

TEST(SummaryRows, RoundsHalvesToEvenAndWritesCountsWithoutSeparators) {
  struct Case {
    double risk, quality, days;
    long long rows;
    const char *risk_text, *quality_text, *days_text, *rows_text;
  };
  // These fractions are exact in binary, so only the tie rule decides: 0.0625 is 6.25% and goes
  // down to 6.2, 0.1875 is 18.75% and goes up to 18.8.
  const Case cases[] = {
      {0.0625, 12.25, 2.25, 720, "6.2%", "12.2%", "2.2", "720"},     // exact halves go to the even digit
      {0.1875, 12.75, 2.75, 12345, "18.8%", "12.8%", "2.8", "12345"},
      {0.0, 0.0, 0.0, 8, "0.0%", "0.0%", "0.0", "8"},
  };
  for (const Case& c : cases) {
    AnalysisResult r = tiny_result();
    r.latest_risk = c.risk;
    r.data_quality_pct = c.quality;
    r.forecast.predicted_days_to_critical = c.days;
    r.sample_count = c.rows;
    const auto rows = _summary_rows(r);
    // The positions are those of the full list in the test above; a row inserted there shifts
    // them.
    EXPECT_EQ(rows[2].second, c.risk_text) << c.risk;
    EXPECT_EQ(rows[4].second, c.quality_text) << c.quality;
    EXPECT_EQ(rows[6].second, c.days_text) << c.days;
    EXPECT_EQ(rows[5].second, c.rows_text) << c.rows;
  }
}

TEST(SummaryRows, AbsentForecastValuesReadNotAvailable) {
  AnalysisResult r = tiny_result();
  r.forecast.predicted_days_to_critical.reset();
  r.forecast.latest_days.reset();
  const auto rows = _summary_rows(r);
  EXPECT_EQ(rows[6].second, "N/A");
  // The interval needs both ends: here the latest is absent, below only the earliest, and each
  // alone is enough for N/A.
  EXPECT_EQ(rows[7].second, "N/A");

  r = tiny_result();
  r.forecast.earliest_days.reset();
  EXPECT_EQ(_summary_rows(r)[7].second, "N/A");
}

}  // namespace
}  // namespace rvlt
