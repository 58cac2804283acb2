/*
 * Turns a finished analysis result into text in two independent forms: a table with one line per
 * timestamp and one column per series, and label and value pairs already formatted for display.
 * The table is built whole in memory and only then handed to the file writer.
 */
#include "reports/analysis_csv.h"

#include "core/io/csv_field.h"
#include "core/io/file_output.h"
#include "core/io/numbers.h"

namespace rvlt {
std::string analysis_csv_text(const AnalysisResult& result) {
  std::string out;
  // A size guess, not a limit: 100 rows and 3 series reserve 101 * 92 = 9292 bytes, and longer
  // text just makes the string grow.
  out.reserve((result.timestamps.size() + 1) * (32 + 20 * result.series.size()));
  out += "timestamp";
  for (const auto& [name, values] : result.series) {
    out += ',';
    append_csv_field(out, name);
  }
  out += "\r\n";
  // Timestamps set the row count, so values a series holds beyond them are dropped. Cells follow
  // the header's series order.
  for (std::size_t row = 0; row < result.timestamps.size(); ++row) {
    append_csv_field(out, result.timestamps[row]);
    for (const auto& [name, values] : result.series) {
      out += ',';
      // A series shorter than the timestamps leaves its cell empty rather
      // than reading past its end.
      if (row < values.size()) append_shortest_real(out, values[row]);
    }
    out += "\r\n";
  }
  return out;
}

std::string export_analysis_csv(const AnalysisResult& result, const std::string& path) {
  write_file(path, analysis_csv_text(result));
  return path;
}

std::vector<std::pair<std::string, std::string>> _summary_rows(const AnalysisResult& result) {
  const ForecastResult& forecast = result.forecast;
  // The test is for presence, so a prediction of zero days prints as a number, not N/A.
  const std::string days = forecast.predicted_days_to_critical ? fixed_text(*forecast.predicted_days_to_critical, 1)
                                                               : std::string("N/A");
  // Both ends are needed; one alone gives N/A.
  const std::string interval = forecast.earliest_days && forecast.latest_days
                                   ? fixed_text(*forecast.earliest_days, 1) + "\u2013" +
                                         fixed_text(*forecast.latest_days, 1) + " days"
                                   : std::string("N/A");
  return {
      {"Asset", result.asset_name},
      {"Status", result.status},
      {"Hybrid risk", percent_text(result.latest_risk, 1)},
      {"PCA anomaly", percent_text(result.latest_anomaly, 1)},
      {"Data quality", fixed_text(result.data_quality_pct, 1) + "%"},
      {"Telemetry rows", std::to_string(result.sample_count)},
      {"Predicted days to critical", days},
      {"Forecast interval", interval},
      {"Forecast method", forecast.method},
      {"Forecast confidence", percent_text(forecast.confidence, 1)},
  };
}

}  // namespace rvlt
