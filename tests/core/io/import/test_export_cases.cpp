// Field exports as data: each case in tests/core/io/data/exports is an export
// as an engineer's system writes it, beside what inspection and the read by
// its suggested import make of it, so that a new shape of export is two new
// files and no code.
//
//   <case>.csv            the export's bytes, line ends and encoding as they
//                         came; or a folder <case>/ of several files of one
//                         well, read in name order
//   <case>.args.json      optional, written by hand: "csv" another case's file
//                         to use, "inspect" the file of the folder whose
//                         inspection gives the import (the first by default),
//                         "expected_rate_bpd" the pump's rate for inspection,
//                         "max_rows" the rows it samples (2000 as the page's),
//                         "import" members that replace the suggestion's
//                         before the read, as a user changes them,
//                         "rated_current_a" the motor's rated current, for
//                         the coverage of the read history
//   <case>.expected.json  written by the program and reviewed: "inspection"
//                         the whole inspect_csv answer, then "history"
//                         (timestamps, channels; gaps as null) and "report"
//                         of the read (and "coverage" with a rated current),
//                         or "error" its message
//
// The test compares and never writes, unless asked to:
//   RVLT_WRITE_EXPECTED=1 build/test_export_cases
// writes every case's expected file from what the program now answers
// (those of new cases too); review them with `git diff` before committing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/io/import/telemetry_import.h"
#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "core/model/errors.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;

const fs::path& cases_folder() {
  static const fs::path folder = fs::path(RVLT_SOURCE_DIR) / "tests" / "core" / "io" / "data" / "exports";
  return folder;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool rewriting() {
  const char* flag = std::getenv("RVLT_WRITE_EXPECTED");
  return flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

// Every case the folder names: by its export, its folder of files, its
// arguments or (so that one left without input fails) its expected answer.
std::vector<std::string> case_names() {
  std::set<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(cases_folder(), error)) {
    const std::string file = entry.path().filename().string();
    for (const std::string_view suffix : {".expected.json", ".args.json", ".csv"})
      if (file.ends_with(suffix)) {
        names.insert(file.substr(0, file.size() - suffix.size()));
        break;
      }
    if (entry.is_directory()) names.insert(file);
  }
  return {names.begin(), names.end()};
}

Json history_json(const TelemetryHistory& history) {
  Json timestamps = Json::make_array();
  for (const Instant t : history.timestamps) timestamps.push(Json::from_string(iso_text(t)));
  Json channels = Json::make_object();
  for (const auto& [name, series] : history.data) {
    Json values = Json::make_array();
    for (const double v : series) values.push(std::isfinite(v) ? Json::from_real(v) : Json::null());
    channels.set(name, std::move(values));
  }
  Json out = Json::make_object();
  out.set("timestamps", std::move(timestamps));
  out.set("channels", std::move(channels));
  return out;
}

Json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::make_array();
  for (const auto& [first, second] : pairs) {
    Json pair = Json::make_array();
    pair.push(Json::from_string(first));
    pair.push(Json::from_string(second));
    out.push(std::move(pair));
  }
  return out;
}

Json report_json(const ImportReport& report) {
  Json warnings = Json::make_array();
  for (const std::string& w : report.warnings) warnings.push(Json::from_string(w));
  Json out = Json::make_object();
  out.set("recognised", pairs_json(report.recognised));
  out.set("converted", pairs_json(report.converted));
  out.set("warnings", std::move(warnings));
  return out;
}

// What the program makes of the case: its inspection, and the read by the
// suggested import (with the case's changes).
Json answer_of(const std::string& name) {
  const fs::path& folder = cases_folder();
  const fs::path args_path = folder / (name + ".args.json");
  const Json args = fs::exists(args_path) ? parse_json(read_bytes(args_path)) : Json::make_object();
  std::vector<fs::path> files;
  if (const Json* csv = args.find("csv")) {
    files.push_back(folder / csv->text);
  } else if (fs::is_directory(folder / name)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / name))
      if (entry.path().extension() == ".csv") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(folder / (name + ".csv"));
  }
  std::vector<std::string> texts;
  for (const fs::path& file : files) texts.push_back(read_bytes(file));
  std::size_t inspected = 0;
  if (const Json* inspect = args.find("inspect"))
    while (inspected + 1 < files.size() && files[inspected].filename().string() != inspect->text) ++inspected;
  const Json* rate = args.find("expected_rate_bpd");
  const Json* max_rows = args.find("max_rows");

  Json out = Json::make_object();
  try {
    const Json inspection = inspect_csv(texts.at(inspected), max_rows ? static_cast<std::size_t>(max_rows->integer) : 2000,
                                        rate ? rate->as_double() : 0.0);
    Json import = *inspection.find("import");
    if (const Json* changes = args.find("import"))
      for (const auto& [key, value] : changes->object) import.set(key, value);
    out.set("inspection", inspection);
    const ImportPlan plan = import_plan_from_json(import);
    ImportReport report;
    TelemetryHistory history;
    if (files.size() == 1) {
      history = read_history_import(texts[0], plan, name, &report);
    } else {
      std::vector<ImportFile> parts;
      for (std::size_t i = 0; i < files.size(); ++i) parts.push_back({texts[i], files[i].filename().string()});
      history = read_history_import_files(parts, plan, name, &report);
    }
    out.set("history", history_json(history));
    out.set("report", report_json(report));
    if (const Json* rated = args.find("rated_current_a"))
      out.set("coverage", coverage_json(history, &report, rated->as_double()));
  } catch (const InputError& e) {
    out.set("error", Json::from_string(e.what()));
  }
  return out;
}

// Where `got` first departs from `want`, as its path and both values; empty
// when nowhere. Numbers agree to 12 digits, so that the last bit of a
// conversion on another platform's library is not a difference.
std::string first_difference(const Json& got, const Json& want, const std::string& path) {
  const auto differs = [&] { return path + ": " + to_json_compact(got) + " where " + to_json_compact(want) + " was expected"; };
  if (got.is_number() && want.is_number()) {
    const double a = got.as_double(), b = want.as_double();
    return a == b || std::abs(a - b) <= 1e-12 * std::abs(b) ? std::string() : differs();
  }
  if (got.kind != want.kind) return differs();
  if (got.is_array()) {
    for (std::size_t i = 0; i < std::min(got.array.size(), want.array.size()); ++i)
      if (std::string d = first_difference(got.array[i], want.array[i], path + "[" + std::to_string(i) + "]");
          !d.empty())
        return d;
    if (got.array.size() != want.array.size())
      return path + ": " + std::to_string(got.array.size()) + " elements where " +
             std::to_string(want.array.size()) + " were expected";
    return {};
  }
  if (got.is_object()) {
    for (std::size_t i = 0; i < std::min(got.object.size(), want.object.size()); ++i) {
      const auto& [got_key, got_value] = got.object[i];
      const auto& [want_key, want_value] = want.object[i];
      if (got_key != want_key) return path + ": member '" + got_key + "' where '" + want_key + "' was expected";
      if (std::string d = first_difference(got_value, want_value, path + "." + got_key); !d.empty()) return d;
    }
    if (got.object.size() != want.object.size())
      return path + ": " + std::to_string(got.object.size()) + " members where " +
             std::to_string(want.object.size()) + " were expected";
    return {};
  }
  return got == want ? std::string() : differs();
}

class ExportCase : public ::testing::TestWithParam<std::string> {};

TEST_P(ExportCase, InspectsAndReadsAsExpected) {
  const std::string& name = GetParam();
  const fs::path expected_path = cases_folder() / (name + ".expected.json");
  const Json got = answer_of(name);
  if (rewriting()) {
    std::ofstream(expected_path, std::ios::binary) << to_json_indented(got) << "\n";
    return;
  }
  ASSERT_TRUE(fs::exists(expected_path)) << name << " has no expected answer: see the top of " << __FILE__;
  const Json want = parse_json(read_bytes(expected_path));
  const std::string difference = first_difference(got, want, name);
  EXPECT_TRUE(difference.empty()) << difference;
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportCase, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string test_name = info.param;
                           for (char& c : test_name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return test_name;
                         });

}  // namespace
}  // namespace rvlt
