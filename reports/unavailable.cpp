// The PDF and Word exports of a build without Cairo, Pango and libzip
// (RVLT_REPORTS=OFF): every request for one is refused as a bad request,
// before anything is written.
#include "core/model/errors.h"
#include "reports/pdf_report.h"
#include "reports/word_report.h"

namespace rvlt {
namespace {

[[noreturn]] void unavailable() { throw InputError("PDF and Word reports are not available in this build."); }

}  // namespace

std::string export_pdf_report(const AnalysisResult&, const AssetConfig&, const Thresholds&, const std::string&,
                              const std::vector<std::string>&) {
  unavailable();
}

std::string alarm_list_pdf(const AlarmListPage&) { unavailable(); }

std::string export_word_report(const AnalysisResult&, const AssetConfig&, const Thresholds&, const std::string&,
                               const std::vector<std::string>&) {
  unavailable();
}

}  // namespace rvlt
