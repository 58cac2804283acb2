// The upload and view members through the request pipeline: the input's
// first line is the query of a stored assessment's view, the rest is sent as
// an upload and then as the body of an analysis, in which the text @ID@
// stands for the new upload's ID (otherwise the fuzzer would never name a
// live upload). Every answer must be one the routes give; a view must keep
// rows in ascending order, as many as it says, of the history's rows.
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/io/json.h"
#include "fuzz/fuzz_app_state.h"
#include "fuzz/fuzz_common.h"
#include "storage/asset_library.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

using rvlt::fuzz::ask;
using rvlt::fuzz::require;

namespace {

rvlt::AppState* state = nullptr;

std::string replaced(std::string text, std::string_view mark, const std::string& by) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

void check_view(const rvlt::Response& answer) {
  require(answer.status == 200 || answer.status == 400 || answer.status == 404, "a status the routes give");
  if (answer.status != 200) return;
  const rvlt::Json json = rvlt::parse_json(answer.body);
  const rvlt::Json* view = json.find("view");
  if (view == nullptr) return;
  const rvlt::Json& result = *json.find("result");
  const std::size_t kept = static_cast<std::size_t>(view->find("kept")->integer);
  require(result.find("timestamps")->array.size() == kept, "the view keeps the rows it says");
  const auto& index = view->find("index")->array;
  require(index.size() == kept, "one position per kept row");
  for (std::size_t k = 1; k < index.size(); ++k) require(index[k - 1].integer < index[k].integer, "positions ascend");
  for (const auto& [name, values] : result.find("series")->object)
    require(values.array.size() == kept, "every series keeps the same rows");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = rvlt::fuzz::scratch_app_state("upload");
  // One stored assessment, made here once, of a history long enough for a
  // view to reduce it: the demo's instants with one of its channels. Every
  // input views it, and the view reads and writes every series of the stored
  // result while treating each series alike, so reading that text made most
  // of an input's time: it keeps two series, one of them with a gap (which a
  // view keeps as one), and is not much longer than the narrowest view's
  // four rows a column (widths from 100 to 119 reduce it).
  const rvlt::TelemetryHistory demo = rvlt::generate_demo_history(480);
  rvlt::TelemetryHistory lean;
  lean.timestamps = demo.timestamps;
  lean.data.set("motor_current_a", rvlt::Series(*demo.data.find("motor_current_a")));
  rvlt::AnalysisResult result = rvlt::analyze_history(lean, rvlt::AssetConfig{}, rvlt::Thresholds{});
  rvlt::OrderedMap<rvlt::Series> kept;
  kept.set("risk", rvlt::Series(*result.series.find("risk")));
  rvlt::Series gap(*result.series.find("motor_temp_c"));
  for (std::size_t i = 200; i < 210; ++i) gap[i] = std::numeric_limits<double>::quiet_NaN();
  kept.set("motor_temp_c", std::move(gap));
  result.series = std::move(kept);
  rvlt::AssetLibrary(state->library_path()).save_assessment(result);
  rvlt::Handler handler = rvlt::make_handler(*state);
  const rvlt::Response narrowest = ask(*state, handler, "GET", "/api/assessments/1?width=100", "");
  require(narrowest.status == 200, "the stored assessment is viewed");
  const rvlt::Json answer = rvlt::parse_json(narrowest.body);
  const rvlt::Json* view = answer.find("view");
  require(view->find("kept")->integer < view->find("rows")->integer, "the narrowest view reduces it");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string query = input.substr(0, line_end);
  const std::string rest = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
  rvlt::Handler handler = rvlt::make_handler(*state);

  check_view(ask(*state, handler, "GET", "/api/assessments/1?" + query, ""));

  const rvlt::Response uploaded = ask(*state, handler, "POST", "/api/uploads", rest);
  require(uploaded.status == 200, "an upload below the limit is taken");
  const std::string id = rvlt::parse_json(uploaded.body).find("upload")->text;
  check_view(ask(*state, handler, "POST", "/api/analyze", replaced(rest, "@ID@", id)));
  const rvlt::Response inspected = ask(*state, handler, "POST", "/api/inspect", replaced(rest, "@ID@", id));
  require(inspected.status == 200 || inspected.status == 400, "inspect answers or refuses");
  // Spent uploads go, so a long run does not fill the temporary folder.
  state->uploads().sweep(rvlt::UploadStore::Clock::now() + std::chrono::hours(2));
  return 0;
}
