// The alarm routes' inputs: the input's first line is a query of the alarm
// list (and of its CSV and its count), its second an action (acknowledge, shelve,
// unshelve) with an alarm id, the rest that action's body. A few episodes
// are recorded once, at the start; an input may change their lifecycle.
// Every answer must be one the routes give, a refusal must change nothing,
// and the list must stay one of JSON objects with known states.
#include <chrono>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "fuzz/fuzz_app_state.h"
#include "fuzz/fuzz_common.h"
#include "storage/alarm_store.h"
#include "web_app/request_pipeline.h"
#include "web_app/routes.h"

using rvlt::fuzz::ask;
using rvlt::fuzz::require;

namespace {

rvlt::AppState* state = nullptr;

// The whole list as the last input left it, without its states: nothing else
// changes it between inputs, so the next action is judged against it rather
// than against a reading of its own.
std::string last_listing;

bool known_state(std::string_view s) {
  return s == rvlt::ALARM_ACTIVE_UNACKNOWLEDGED || s == rvlt::ALARM_ACTIVE_ACKNOWLEDGED ||
         s == rvlt::ALARM_RETURNED_UNACKNOWLEDGED || s == rvlt::ALARM_CLEARED || s == rvlt::ALARM_SHELVED;
}

// The alarms' text without their states, which a shelving's expiry may
// change between two readings without anybody acting (as it may the figures
// after them, which the clock moves too); every alarm must have a known
// state. Read with RapidJSON's own tree and cut from the compact text,
// where a quote inside a text is always escaped, so that the key cannot be
// mistaken for part of a text: building the project's Json of the list and
// writing each member again took a tenth of an input's time.
std::string without_states(const std::string& body) {
  rapidjson::Document json;
  json.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNanAndInfFlag>(body.data(), body.size());
  require(!json.HasParseError() && json.IsObject() && json.HasMember("alarms") && json["alarms"].IsArray(),
          "the list is an object with its alarms");
  const rapidjson::Value& alarms = json["alarms"];
  for (const rapidjson::Value& alarm : alarms.GetArray()) {
    require(alarm.IsObject() && alarm.HasMember("state") && alarm["state"].IsString(), "every alarm has a state");
    require(known_state({alarm["state"].GetString(), alarm["state"].GetStringLength()}), "a known state");
  }
  // The figures are the last member, and hold no text of the input's.
  const std::size_t figures = body.rfind("\"kpis\":");
  require(figures != std::string::npos, "the list has its figures");
  constexpr std::string_view KEY = "\"state\":";
  std::string out;
  std::size_t from = 0;
  rapidjson::SizeType cut = 0;
  for (std::size_t at = body.find(KEY); at < figures; at = body.find(KEY, from), ++cut) {
    out.append(body, from, at - from);
    const std::size_t value = body.find('"', at + KEY.size());
    from = body.find('"', value + 1) + 1;  // a state holds no quote
  }
  out.append(body, from, figures - from);
  require(cut == alarms.Size(), "one state an alarm");
  return out;
}

std::string line(const std::string& input, std::size_t& at) {
  const std::size_t end = input.find('\n', at);
  std::string out = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? input.size() : end + 1;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = rvlt::fuzz::scratch_app_state("alarms");
  std::vector<rvlt::AlarmEpisodeRecord> episodes(3);
  const char* starts[] = {"2026-12-01T00:00:00+00:00", "2026-12-02T00:00:00+00:00", "2026-12-03T00:00:00+00:00"};
  for (int i = 0; i < 3; ++i) {
    episodes[i].source = "score";
    episodes[i].start = starts[i];
    episodes[i].peak_at = starts[i];
    episodes[i].severity = "ALERT";
    if (i == 1) episodes[i].end = "2026-12-02T06:00:00+00:00";
  }
  rvlt::record_alarm_episodes(state->library_path(), "W-1", episodes, std::nullopt, rvlt::now_utc());
  rvlt::Handler handler = rvlt::make_handler(*state);
  last_listing = without_states(ask(*state, handler, "GET", "/api/alarms", "").body);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  const std::string query = line(input, at);
  const std::string action = line(input, at);
  const std::string body = input.substr(at);
  rvlt::Handler handler = rvlt::make_handler(*state);

  for (const char* path : {"/api/alarms?", "/api/alarms/export/csv?"}) {
    const rvlt::Response listed = ask(*state, handler, "GET", path + query, "");
    require(listed.status == 200 || listed.status == 400, "the list answers or refuses");
  }
  const rvlt::Response counted = ask(*state, handler, "GET", "/api/alarms/count?" + query, "");
  require(counted.status == 200 || counted.status == 400, "the count answers or refuses");
  if (counted.status == 200) {
    const rvlt::Json answer = rvlt::parse_json(counted.body);
    const rvlt::Json* count = answer.find("count");
    require(count != nullptr && count->kind == rvlt::Json::Kind::Int && count->integer >= 0 && count->integer <= 3,
            "a count of the recorded episodes");
  }
  const rvlt::Response acted = ask(*state, handler, "POST", "/api/alarms/" + action, body);
  require(acted.status == 200 || acted.status == 400 || acted.status == 404, "a status the routes give");
  const rvlt::Response after = ask(*state, handler, "GET", "/api/alarms", "");
  require(after.status == 200, "the whole list always answers");
  std::string listing = without_states(after.body);
  if (acted.status != 200) require(listing == last_listing, "a refusal changes nothing");
  last_listing = std::move(listing);
  return 0;
}
