// The upload and view members through the request pipeline: the input's
// first line is the query of a stored assessment's view, the rest is sent as
// an upload and then as the body of an analysis, in which the text @ID@
// stands for the new upload's ID (otherwise the fuzzer would never name a
// live upload). Every answer must be one the routes give; a view must keep
// rows in ascending order, as many as it says, of the history's rows.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/analysis/demo.h"
#include "core/analysis/pipeline.h"
#include "core/io/json.h"
#include "core/io/telemetry_csv.h"
#include "fuzz/fuzz_app_state.h"
#include "fuzz/fuzz_common.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

using rvlt::fuzz::require;

namespace {

rvlt::AppState* state = nullptr;

std::string replaced(std::string text, std::string_view mark, const std::string& by) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

rvlt::Response ask(rvlt::Handler& handler, const std::string& method, const std::string& target,
                   const std::string& body) {
  rvlt::RequestHead head;
  head.method = method;
  head.target = target;
  head.token_header = state->token();
  if (method == "POST") head.content_length = std::to_string(body.size());
  return rvlt::answer_request(handler, rvlt::request_head_text(head), body).response;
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
  // One stored assessment of a history long enough for a view to reduce it:
  // the demo's instants with one of its channels. Every input views it, and
  // the view reads and writes every series of the stored result, so the
  // demo's dozen channels made that view most of an input's time while the
  // reduction treats each series alike.
  const rvlt::TelemetryHistory demo = rvlt::generate_demo_history(720);
  rvlt::TelemetryHistory lean;
  lean.timestamps = demo.timestamps;
  lean.data.set("motor_current_a", rvlt::Series(*demo.data.find("motor_current_a")));
  rvlt::Json body = rvlt::Json::make_object();
  body.set("csv", rvlt::Json::from_string(rvlt::history_csv_text(lean)));
  rvlt::Handler handler = rvlt::make_handler(*state);
  require(ask(handler, "POST", "/api/analyze", rvlt::to_json_compact(body)).status == 200, "the assessment to view is stored");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string query = input.substr(0, line_end);
  const std::string rest = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);
  rvlt::Handler handler = rvlt::make_handler(*state);

  check_view(ask(handler, "GET", "/api/assessments/1?" + query, ""));

  const rvlt::Response uploaded = ask(handler, "POST", "/api/uploads", rest);
  require(uploaded.status == 200, "an upload below the limit is taken");
  const std::string id = rvlt::parse_json(uploaded.body).find("upload")->text;
  check_view(ask(handler, "POST", "/api/analyze", replaced(rest, "@ID@", id)));
  const rvlt::Response inspected = ask(handler, "POST", "/api/inspect", replaced(rest, "@ID@", id));
  require(inspected.status == 200 || inspected.status == 400, "inspect answers or refuses");
  // Spent uploads go, so a long run does not fill the temporary folder.
  state->uploads().sweep(rvlt::UploadStore::Clock::now() + std::chrono::hours(2));
  return 0;
}
