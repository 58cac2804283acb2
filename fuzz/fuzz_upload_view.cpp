// The upload and view members through the request pipeline: the input's
// first line is the query of a stored assessment's view, the rest is sent as
// an upload and then as the body of an analysis, in which the text @ID@
// stands for the new upload's ID (otherwise the fuzzer would never name a
// live upload). Every answer must be one the routes give; a view must keep
// rows in ascending order, as many as it says, of the history's rows.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/io/json.h"
#include "core/runtime/parallel.h"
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

// The member an answer must have, of the kind it must be.
const rapidjson::Value& member(const rapidjson::Value& object, const char* name, rapidjson::Type type) {
  require(object.IsObject() && object.HasMember(name) && object[name].GetType() == type, name);
  return object[name];
}

std::int64_t whole(const rapidjson::Value& value) {
  require(value.IsInt64(), "a whole number");
  return value.GetInt64();
}

// Read with RapidJSON's own tree, which keeps numbers as doubles: building
// the project's Json of a whole analysis's answer took a third of such an
// input's time, spent on the check rather than on the routes.
void check_view(const rvlt::Response& answer) {
  require(answer.status == 200 || answer.status == 400 || answer.status == 404, "a status the routes give");
  if (answer.status != 200) return;
  rapidjson::Document json;
  // As the project's reader takes it: UTF-8 checked, NaN and the infinities
  // as the writer gives them.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag;
  json.Parse<kFlags>(answer.body.data(), answer.body.size());
  require(!json.HasParseError() && json.IsObject(), "an answer is a JSON object");
  if (!json.HasMember("view")) return;
  const rapidjson::Value& view = member(json, "view", rapidjson::kObjectType);
  const rapidjson::Value& result = member(json, "result", rapidjson::kObjectType);
  const std::size_t kept = static_cast<std::size_t>(whole(view["kept"]));
  require(member(result, "timestamps", rapidjson::kArrayType).Size() == kept, "the view keeps the rows it says");
  const rapidjson::Value& index = member(view, "index", rapidjson::kArrayType);
  require(index.Size() == kept, "one position per kept row");
  for (rapidjson::SizeType k = 1; k < index.Size(); ++k)
    require(whole(index[k - 1]) < whole(index[k]), "positions ascend");
  for (const auto& series : member(result, "series", rapidjson::kObjectType).GetObject())
    require(series.value.IsArray() && series.value.Size() == kept, "every series keeps the same rows");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An analysis's stages and its answer's writing would hand work to helper
  // threads, all updating the same coverage counters: on a shared machine
  // that cost more than the second core gave. The pieces are the same
  // functions in turn.
  rvlt::keep_to_one_thread();
  state = rvlt::fuzz::scratch_app_state("upload");
  // One stored assessment, made here once, of a history long enough for a
  // view to reduce it: the demo's instants with one of its channels. Every
  // input views it, and the view reads and writes every series of the stored
  // result while treating each series alike, so reading that text made most
  // of an input's time: it keeps two series, one of them with a gap (which a
  // view keeps as one), and is not much longer than the narrowest view's
  // four rows a column (widths from 100 to 119 reduce it). Its values are
  // kept to hundredths: a number of a few digits is read like one of
  // seventeen, in a third of the text.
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
  for (auto& [name, values] : kept)
    for (double& v : values) v = std::round(v * 100.0) / 100.0;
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
