#include "web_app/export_route.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/model/errors.h"
#include "core/io/file_output.h"
#include "core/io/import/telemetry_import.h"
#include "reports/analysis_csv.h"
#include "reports/companion_path.h"
#include "reports/pdf_report.h"
#include "reports/word_report.h"
#include "core/runtime/platform.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;

struct ExportKind {
  std::string_view kind;
  std::string_view suffix;
  std::string_view download_tail;  // appended to the result's asset name
  std::string_view content_type;
};

constexpr ExportKind KINDS[] = {
    {"pdf", ".pdf", "-ESP-Health-Report.pdf", "application/pdf"},
    {"word", ".docx", "-ESP-Health-Report.docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"csv", ".csv", "-ESP-Analysis.csv", "text/csv"},
};

// Removes the temporary report and its companion figure when the request
// ends, whichever way it ends. A file that was never written is no failure.
struct TemporaryFiles {
  fs::path report, figure;
  ~TemporaryFiles() {
    std::error_code ignored;
    fs::remove(report, ignored);
    fs::remove(figure, ignored);
  }
};

// A new, empty, closed file in the temporary directory whose name ends in
// `suffix`; its name is unique, so concurrent exports never collide.
fs::path make_temporary_file(std::string_view suffix) { return platform::make_temporary_file("rvlt-export-", suffix); }

std::string read_bytes(const fs::path& path) {
  std::optional<std::string> bytes = read_file(path.string());
  if (!bytes) throw InputError("Could not read the exported file: " + path.string());
  return std::move(*bytes);
}

}  // namespace

std::string content_disposition(std::string_view filename) {
  // The quoted form carries an ASCII stand-in; characters that cannot stand
  // inside it (quote, backslash, controls, anything beyond ASCII) become "_",
  // one per character. The real name follows in the RFC 8187 form.
  std::string fallback;
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const auto c = static_cast<unsigned char>(filename[i]);
    if (c >= 0x80) {
      while (i + 1 < filename.size() && (static_cast<unsigned char>(filename[i + 1]) & 0xC0) == 0x80) ++i;
      fallback += '_';
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      fallback += '_';
    } else {
      fallback += static_cast<char>(c);
    }
  }
  std::string value = "attachment; filename=\"" + fallback + "\"";
  if (fallback == filename) return value;
  static constexpr char HEX[] = "0123456789ABCDEF";
  value += "; filename*=UTF-8''";
  for (unsigned char c : filename) {
    const bool attr_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::strchr("!#$&+-.^_`|~", c) != nullptr;
    if (attr_char && c != 0) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += HEX[c >> 4];
      value += HEX[c & 0xF];
    }
  }
  return value;
}

Response export_result(const AnalysisResult& result, const AssetConfig& asset, const Thresholds& limits,
                       std::string_view kind_name, const std::vector<std::string>& coverage) {
  const ExportKind* kind = nullptr;
  for (const ExportKind& candidate : KINDS)
    if (candidate.kind == kind_name) kind = &candidate;
  if (!kind) throw InputError("Unknown export type.");

  std::string bytes;
  {
    TemporaryFiles files;
    files.report = make_temporary_file(kind->suffix);
    files.figure = companion_png_path(files.report.string());
    if (kind->kind == "pdf") export_pdf_report(result, asset, limits, files.report.string(), coverage);
    else if (kind->kind == "word") export_word_report(result, asset, limits, files.report.string(), coverage);
    else export_analysis_csv(result, files.report.string());
    bytes = read_bytes(files.report);
  }
  Response response;
  response.status = 200;
  response.content_type = std::string(kind->content_type);
  response.body = std::move(bytes);
  response.headers.emplace_back("Content-Disposition",
                                content_disposition(result.asset_name + std::string(kind->download_tail)));
  return response;
}

Response export_download(AppState& state, std::string_view path) {
  // A snapshot, not the lock, keeps the export consistent: the result and
  // history it holds are never changed in place, so an analysis that
  // replaces them meanwhile neither waits for a long report nor alters it.
  const SessionSnapshot session = state.snapshot();
  if (!session.result) throw InputError("Run an analysis before exporting.");
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only a history read by import carries coverage warnings into a report.
  const std::vector<std::string> coverage = session.import_report
                                                ? coverage_warnings(*session.history, session.asset.rated_current_a)
                                                : std::vector<std::string>{};
  return export_result(*session.result, session.asset, session.limits, name, coverage);
}

}  // namespace rvlt
