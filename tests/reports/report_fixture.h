// Shared fixtures for the report tests: a tiny hand-built result whose texts
// are known exactly, the real 720-row demo analysis, a scratch directory and
// a helper that runs a command and captures its output, and the text of a PDF
// as pdftotext reads it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/model/records.h"
#include "tests/common/temp_dir.h"

// Fontconfig keeps the patterns it resolves for Pango in caches that live
// until the process ends; the leak checker of the sanitizer build would
// report them on every test binary that sets text. Included by one
// translation unit per test binary.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace rvlt::testing {

inline AnalysisResult tiny_result() {
  AnalysisResult r;
  r.asset_name = "ESP-001";
  r.generated_at = "2026-02-01T00:00:00+00:00";
  r.sample_count = 3;
  r.data_quality_pct = 100.0;
  r.latest_risk = 1.0;
  r.latest_anomaly = 0.7234;
  r.latest_engineering_risk = 0.725;
  r.status = "CRITICAL";
  r.timestamps = {"2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00.000500+00:00", "2026-01-01T02:00:00+00:00"};
  r.series.set("risk", {100.0, 0.0, -0.0});
  r.series.set("anomaly", {1e-05, 1.5e16, 0.1});
  r.series.set("engineering_risk", {0.5, 0.725, 0.8});
  for (const char* name : {"motor_temp_c", "vibration_g", "motor_load_pct", "liquid_rate_bpd", "intake_pressure_psi",
                           "delta_pressure_psi", "efficiency_proxy_pct"})
    r.series.set(name, {90.0, 91.5, 92.25});
  r.kpis.set("Risk probability (%)", 0.015);
  r.kpis.set("Anomaly score (%)", 0.125);
  r.kpis.set("Differential pressure (psi)", 12345.6);
  r.kpis.set("Thermal margin (\u00b0C)", -1234.567);
  r.failure_modes = {
      {"Gas interference / gas lock", 0.8, 0.725, {"Entered GVF is 31.4%."}, {"Review intake pressure.", "Evaluate drawdown."}},
      {"Scale or hydraulic restriction", 0.65, 0.9, {"Efficiency proxy is 20.6%."}, {"Compare head.", "Check scale."}},
      {"Pump wear / erosion", 0.649, 0.9, {"Vibration is 0.382 g."}, {"Trend head.", "Review sand."}},
  };
  r.forecast.predicted_days_to_critical = 0.0;
  r.forecast.earliest_days = 0.0;
  r.forecast.latest_days = 3.0;
  r.forecast.predicted_date = "2026-01-01";
  r.forecast.method = "critical threshold already exceeded";
  r.forecast.confidence = 0.9725;
  r.top_drivers = {{"intake_pressure_psi", 5.2}, {"vibration_g", 3.2}};
  r.alerts = {};
  r.limitations = {"Probabilities are screening estimates.", "Telemetry symptoms can be non-unique.",
                   "The forecast is an uncertainty range."};
  return r;
}

inline const AnalysisResult& demo_result() {
  static const AnalysisResult result = analyze_history(generate_demo_history(720));
  return result;
}

// A fresh directory under the system's temporary directory, removed at the end.
struct ScratchDir {
  TempDir dir;
  const std::filesystem::path& path = dir.path();
  std::string file(const std::string& name) const { return (path / name).string(); }
};

struct CommandResult {
  int status = -1;
  std::string output;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) result.output.append(buffer.data(), n);
  result.status = pclose(pipe);
  return result;
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The PDF's text as pdftotext reads it; `layout` keeps each line's columns
// where the page has them.
inline std::string pdf_text(const std::string& path, bool layout) {
  const auto result = run_command(std::string("pdftotext ") + (layout ? "-layout " : "") + "-enc UTF-8 " +
                                  shell_quote(path) + " -");
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// Each run of spaces, line ends and page breaks as one space, none leading.
inline std::string squeeze_blanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\f';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The system's Python, which carries python3-docx (a user-level Python may not).
inline const char* PYTHON = "/usr/bin/python3";

}  // namespace rvlt::testing
