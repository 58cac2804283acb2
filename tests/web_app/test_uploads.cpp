// Files sent once through POST /api/uploads and analysed by ID: the route
// asked in-process through the request pipeline, then the real program over
// its socket for what only a real transport and a real disk can show (a
// client that leaves, a file size limit, two uploads at once).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/analysis/pipeline.h"
#include "core/model/errors.h"
#include "core/io/json.h"
#include "core/io/project_file.h"
#include "core/io/result_writer.h"
#include "tests/support/harness.h"
#include "tests/support/real_program_test.h"
#include "tests/web_app/route_fixture.h"
#include "web_app/app_state_for_tests.h"
#include "web_app/result_view.h"
#include "web_app/upload_store.h"

namespace rvlt::testing {
namespace {

// An expired ID, one never given out, a value that is not a text and an empty list all get this
// one answer.
const std::string NOT_FOUND = "Upload ID was not found.";

class Uploads : public RouteFixture {
 protected:
  // Members are built in the order they are declared and destroyed in reverse. The folder
  // therefore exists before the variable names it, and the variable is put back before the folder
  // is removed. Both come after the base class, whose own members are built first.
  TempDir tmp;
  ScopedEnv tmp_env{TEMPORARY_DIRECTORY_VARIABLE, tmp.path().string()};

  // The announced length can be set apart from the bytes really sent, which is how the refusal
  // tests claim a huge or malformed length at no cost. Left out, it is the true size.
  Response upload(const std::string& bytes, std::optional<std::string> length = std::nullopt) {
    RequestHead h = head("POST", "/api/uploads");
    h.content_length = length.value_or(std::to_string(bytes.size()));
    return answer_request(handler, request_head_text(h), bytes).response;
  }
  // The helper returns a value, so it can use only the checks that do not stop the test. The
  // answer must have the members "bytes" and "upload", since both are read without a check for
  // null.
  std::string upload_id(const std::string& bytes) {
    const Response answer = upload(bytes);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json json = parse_json(answer.body);
    EXPECT_EQ(json.find("bytes")->integer, static_cast<std::int64_t>(bytes.size()));
    return json.find("upload")->text;
  }
  // Upload files left in this process's folder.
  std::vector<std::string> upload_files() const {
    // The folder need not exist before the first upload, so a missing one counts as having no
    // files.
    const fs::path folder = upload_directory();
    return fs::exists(folder) ? entries_of(folder) : std::vector<std::string>{};
  }
  std::size_t stored_count() {
    // The lambda takes whatever else with_library passes and ignores it, since only the library is
    // needed here.
    return state->with_library([](AssetLibrary& library, auto&&...) { return library.list_assessments().size(); });
  }
};

// Only the series is compared, as compact text, so other members of two answers may differ without
// failing a test.
std::string series_text(const Json& answer) { return to_json_compact(*answer.find("result")->find("series")); }

TEST_F(Uploads, AnUploadedFileAnalysesAndInspectsAsTheSameTextSentAsCsv) {
  const std::string csv = small_csv(40);
  const std::string id = upload_id(csv);
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(upload_files().size(), 1u);

  // The CSV goes in through the JSON builder because its line breaks must be escaped to stand in a
  // JSON text.
  Json by_text = Json::make_object();
  by_text.set("csv", Json::from_string(csv));
  const Response from_text = post("/api/analyze", to_json_compact(by_text));
  const Response from_upload = post("/api/analyze", R"({"upload": ")" + id + R"("})");
  ASSERT_EQ(from_upload.status, 200) << from_upload.body;
  const Json a = parse_json(from_text.body), b = parse_json(from_upload.body);
  EXPECT_EQ(series_text(a), series_text(b));
  EXPECT_EQ(to_json_compact(*a.find("preview")), to_json_compact(*b.find("preview")));
  EXPECT_EQ(to_json_compact(*a.find("columns")), to_json_compact(*b.find("columns")));

  // Reused by another request, with an import object, and by inspect.
  const Response imported = post("/api/analyze", R"({"upload": ")" + id + R"(", "import": {"header_rows": 1}})");
  // The same ID has now served a second analysis, so analysing does not use an upload up. Its file
  // has to stay until it expires.
  EXPECT_EQ(imported.status, 200) << imported.body;
  Json inspect_text = Json::make_object();
  inspect_text.set("csv", Json::from_string(csv));
  EXPECT_EQ(post("/api/inspect", R"({"upload": ")" + id + R"("})").body,
            post("/api/inspect", to_json_compact(inspect_text)).body);
}

TEST_F(Uploads, AnUnknownOrExpiredIdChangesNothing) {
  // An analysis made beforehand gives the refused requests something to damage: a result, a
  // history, an asset name and a stored assessment that must all come through unchanged.
  ASSERT_EQ(post("/api/analyze", R"({"demo": true, "asset": {"asset_name": "BEFORE"}})").status, 200);
  const std::string id = upload_id(small_csv(30));
  // The sweep is handed a time in the future, so the test need not wait. The two calls lie one
  // minute on either side of the hour: at 59 minutes the upload is still usable, at 61 it is gone.
  state->uploads().sweep(UploadStore::Clock::now() + std::chrono::minutes(59));
  EXPECT_EQ(post("/api/analyze", R"({"upload": ")" + id + R"("})").status, 200) << "used within the hour";
  state->uploads().sweep(UploadStore::Clock::now() + std::chrono::minutes(61));
  EXPECT_TRUE(upload_files().empty()) << "an expired upload's file goes";

  // The count and the snapshot are taken after the last request that succeeds, so any difference
  // found later comes from the refused ones.
  const std::size_t stored = stored_count();
  const auto before = state->snapshot();
  for (const std::string& body : {R"({"upload": ")" + id + R"(", "asset": {"asset_name": "AFTER"}})",
                                 std::string(R"({"upload": "nope", "demo": false})"), std::string(R"({"upload": 7})")}) {
    const Response answer = post("/api/analyze", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, NOT_FOUND) << body;
    EXPECT_EQ(post("/api/inspect", body).body, NOT_FOUND) << body;
  }
  const auto after = state->snapshot();
  EXPECT_EQ(after.result, before.result);
  EXPECT_EQ(after.history, before.history);
  // The first refused body carries the asset name AFTER. It must not be taken up, so the upload
  // has to be found before the request's asset is applied.
  EXPECT_EQ(after.asset.asset_name, before.asset.asset_name);
  EXPECT_EQ(stored_count(), stored);
}

// A well's history in several files: an array of IDs reads as the same
// texts sent as a `csv` array, and is refused without the import object
// that joins them, or with any ID unknown.
TEST_F(Uploads, SeveralUploadsOfOneWellReadAsACsvArray) {
  const std::string whole = small_csv(40);
  // This is the position just after the header's line break, where the first data row starts. The
  // loop below moves on by one row each round, so after 25 rounds the cut stands at the start of
  // row 26.
  const std::size_t header_end = whole.find('\n') + 1;
  std::size_t cut = header_end;
  for (int row = 0; row < 25; ++row) cut = whole.find('\n', cut) + 1;
  // One row in both files: the later file's values are kept.
  const std::size_t overlap = whole.rfind('\n', cut - 2) + 1;
  // The first file is the header with rows 1 to 25. The break at cut - 1 ends row 25, so searching
  // back from cut - 2 finds the end of row 24, and the overlap starts at row 25.
  const std::string first = whole.substr(0, cut);
  // The second file needs the header again, followed by rows 25 to 40. Together the two files hold
  // 41 rows for 40 different times.
  const std::string second = whole.substr(0, header_end) + whole.substr(overlap);
  const std::string a = upload_id(first), b = upload_id(second);

  Json texts = Json::make_array();
  texts.push(Json::from_string(first));
  texts.push(Json::from_string(second));
  Json by_text = parse_json(R"({"import": {"header_rows": 1}})");
  by_text.set("csv", texts);
  const Response from_text = post("/api/analyze", to_json_compact(by_text));
  ASSERT_EQ(from_text.status, 200) << from_text.body;
  const std::string by_ids = R"({"upload": [")" + a + R"(", ")" + b + R"("], "import": {"header_rows": 1}})";
  const Response from_uploads = post("/api/analyze", by_ids);
  ASSERT_EQ(from_uploads.status, 200) << from_uploads.body;
  const Json x = parse_json(from_text.body), y = parse_json(from_uploads.body);
  // 25 rows and 16 rows with one in common make 40. A count of 41 would mean that the shared row
  // was read twice.
  EXPECT_EQ(y.find("result")->find("sample_count")->integer, 40);
  EXPECT_EQ(series_text(x), series_text(y));
  EXPECT_EQ(to_json_compact(*x.find("coverage")), to_json_compact(*y.find("coverage")));
  Json inspect_first = Json::make_object();
  inspect_first.set("csv", Json::from_string(first));
  // Inspecting a list answers as inspecting its first file alone does.
  EXPECT_EQ(post("/api/inspect", R"({"upload": [")" + a + R"(", ")" + b + R"("]})").body,
            post("/api/inspect", to_json_compact(inspect_first)).body);

  const std::size_t stored = stored_count();
  const struct {
    std::string body;
    std::string answer;
  } refusals[] = {
      {R"({"upload": [")" + a + R"(", ")" + b + R"("]})",
       "Several files of one well are read with an import object: inspect them first."},
      {R"({"upload": [")" + a + R"(", "nope"], "import": {"header_rows": 1}})", NOT_FOUND},
      {R"({"upload": [], "import": {"header_rows": 1}})", NOT_FOUND},
  };
  for (const auto& refusal : refusals) {
    const Response answer = post("/api/analyze", refusal.body);
    EXPECT_EQ(answer.status, 400) << refusal.body;
    EXPECT_EQ(answer.body, refusal.answer) << refusal.body;
  }
  EXPECT_EQ(post("/api/inspect", R"({"upload": []})").body, NOT_FOUND);
  EXPECT_EQ(stored_count(), stored);
}

TEST_F(Uploads, RefusalsLeaveNoFile) {
  // With a limit of 1 GiB, one byte more can be announced as 2^30 + 1 while no body is sent at
  // all.
  ScopedEnv limit("RVLT_MAX_UPLOAD_GB", "1");
  struct Case {
    const char* what;
    std::string bytes;
    std::string length;
    std::string message;
  };
  // 99999999999999999999 is more than 64 bits can hold, so it is refused as a number and not as a
  // size. Twenty digits are refused even when their value is only 1. The body that ends early is
  // the case where some bytes do arrive before the refusal, so a partly written file must be gone
  // as well.
  const Case cases[] = {
      {"above the limit", "", std::to_string((std::uint64_t{1} << 30) + 1),
       "The file is larger than the upload limit of 1 GiB."},
      {"far above it", "", "99999999999999999999", "Content-Length must be a non-negative whole number."},
      {"twenty digits of a small length", "x", "00000000000000000001",
       "Content-Length must be a non-negative whole number."},
      {"a body that ends early", small_csv(20), "100000", "The request body ended before its announced length."},
      {"not a number", "abc", "3x", "Content-Length must be a non-negative whole number."},
  };
  for (const Case& c : cases) {
    const Response answer = upload(c.bytes, c.length);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(answer.body, c.message) << c.what;
    EXPECT_TRUE(upload_files().empty()) << c.what;
  }
  EXPECT_EQ(upload_id(std::string(1000, 'x')).size(), 22u) << "exactly at a small size it is taken";
  // With no length given the helper announces the true size of one byte, which shows that the
  // refusals came from the lengths and not from the helper.
  EXPECT_EQ(upload("x", std::nullopt).status, 200);
  RequestHead no_token = head("POST", "/api/uploads", false);
  // The length and the body are valid here, so the missing token is the only reason left for the
  // 403.
  no_token.content_length = "1";
  EXPECT_EQ(answer_request(handler, request_head_text(no_token), "x").response.status, 403);
}

TEST(MaxUploadBytes, TakesAPositiveWholeNumberOfGibibytesUpToItsBound) {
  constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
  // Only plain digits count: leading zeros are accepted, but a sign, a blank or a unit makes the
  // whole text invalid. Anything invalid gives the default of 4 GiB, and so does 0.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1", 1 * GIB},
      {"007", 7 * GIB},
      {"10000009", 10'000'009 * GIB},
      {"10000010", 4 * GIB},  // past the bound: the default, not the bound
      {"0", 4 * GIB},
      {"", 4 * GIB},
      {"+2", 4 * GIB},
      {" 2", 4 * GIB},
      {"2GB", 4 * GIB},
  };
  for (const auto& [text, want] : cases) {
    // The variable lasts for one round of the loop, and the limit follows it each time, so it is
    // read on each call and not kept from the first.
    ScopedEnv limit("RVLT_MAX_UPLOAD_GB", text);
    EXPECT_EQ(max_upload_bytes(), want) << text;
  }
}

TEST(RemoveStaleUploads, RemovesOnlyFoldersOfProgramsNoLongerRunning) {
  TempDir tmp;
  ScopedEnv tmp_env{TEMPORARY_DIRECTORY_VARIABLE, tmp.path().string()};
  // The second value says whether the folder must be gone afterwards. This process's own folder is
  // among those removed, so the call belongs before the first upload is stored. On systems other
  // than Windows, process 1 is running, and its folder has to stay.
  const std::pair<std::string, bool> cases[] = {
      {"rvlt-uploads-999999999", true},
      {"rvlt-uploads-099999999", true},  // the same kind of name with a leading zero
      {upload_directory().filename().string(), true},  // this process's own
      {"rvlt-uploads-0999999999", false},  // ten digits: no name a program here makes
      {"rvlt-uploads-", false},
      {"rvlt-uploads-+9", false},
      {"rvlt-uploads-9x", false},
#if !defined(_WIN32)
      {"rvlt-uploads-1", false},  // a process that runs
#endif
  };
  // All the folders are made before the single sweep, so names that must go and names that must
  // stay lie side by side when it runs.
  for (const auto& [name, removed] : cases) fs::create_directory(tmp.path() / name);
  remove_stale_uploads();
  for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(tmp.path() / name), !removed) << name;
}

TEST_F(Uploads, WithoutUploadAndViewTheAnswerIsTodaysByteForByte) {
  Json body = Json::make_object();
  body.set("csv", Json::from_string(small_csv(60)));
  const Response plain = post("/api/analyze", to_json_compact(body));
  ASSERT_EQ(plain.status, 200);
  // The body is compared with the text the state keeps and also with an answer put together
  // separately from the state, so a change in either one shows.
  EXPECT_EQ(plain.body, state->analysis_answer_text());
  EXPECT_EQ(plain.body, to_json_compact(testing::analysis_answer(*state)));
  body.set("view", Json::null());
  const Response null_view = post("/api/analyze", to_json_compact(body));
  EXPECT_EQ(null_view.body, state->analysis_answer_text()) << "a null view is none";
}

TEST_F(Uploads, AViewAnswersTheKeptRowsAndStoresTheFullResult) {
  ASSERT_EQ(post("/api/analyze", R"({"demo": true, "view": {"width": 100}})").status, 200);
  const auto session = state->snapshot();
  const AnalysisResult& full = *session.result;
  const Response viewed = post("/api/analyze", R"({"demo": true, "view": {"width": 100}})");
  ASSERT_EQ(viewed.status, 200) << viewed.body;
  const auto now = state->snapshot();
  const Json answer = parse_json(viewed.body);
  ASSERT_EQ(answer.object.back().first, "view");
  const Json& view = *answer.find("view");
  // The demo has 720 rows, 30 days of hourly readings. The view reports this full number next to
  // the smaller number of rows it kept.
  EXPECT_EQ(view.find("rows")->integer, 720);
  EXPECT_EQ(view.find("method")->text, "m4");
  // The kept rows are chosen again here from the full series over rows 0 to 719. The answer's
  // result must then be the full result cut down to exactly these rows.
  const std::vector<std::size_t> rows = m4_rows(now.result->series, {0, 720}, 100);
  EXPECT_EQ(static_cast<std::size_t>(view.find("kept")->integer), rows.size());
  EXPECT_LT(rows.size(), 720u);
  EXPECT_EQ(to_json_compact(*answer.find("result")), result_json_text(result_rows(*now.result, rows)));
  (void)full;

  // The library holds the full result's text, as a request without a view stores it.
  const std::int64_t id = state->with_library(
      [](AssetLibrary& library, auto&&...) { return library.list_assessments(std::nullopt, 1).front().id; });
  const Response stored = get("/api/assessments/" + std::to_string(id));
  // The stored answer is searched for the text of the whole result, so a store that saved only the
  // rows of the view would fail here.
  EXPECT_NE(stored.body.find(result_json_text(*now.result)), std::string::npos);

  // The stored assessment's view is the same view.
  const Response again = get("/api/assessments/" + std::to_string(id) + "?width=100");
  ASSERT_EQ(again.status, 200) << again.body;
  const Json reread = parse_json(again.body);
  EXPECT_EQ(to_json_compact(*reread.find("result")), to_json_compact(*answer.find("result")));
  EXPECT_EQ(to_json_compact(*reread.find("view")), to_json_compact(view));
  // "+" in a query is a blank: the page sends the texts escaped.
  const auto escaped = [](std::string text) { return text.replace(text.find('+'), 1, "%2B"); };
  // The timestamps end in an offset such as +00:00, so their "+" must be sent as %2B. Rows 100 to
  // 199 with both ends included make 100 rows, and the view's start is the position in the full
  // series, not 0.
  const Response ranged = get("/api/assessments/" + std::to_string(id) + "?width=100&from=" +
                              escaped(now.result->timestamps[100]) + "&to=" + escaped(now.result->timestamps[199]));
  ASSERT_EQ(ranged.status, 200) << ranged.body;
  const Json ranged_answer = parse_json(ranged.body);
  const Json& range_view = *ranged_answer.find("view");
  EXPECT_EQ(range_view.find("rows")->integer, 100);
  EXPECT_EQ(range_view.find("start")->integer, 100);

  EXPECT_EQ(get("/api/assessments/" + std::to_string(id) + "?width=50").body,
            "The view width must be a whole number from 100 to 10000.");
  const std::size_t count = stored_count();
  // 99 is one below the smallest width allowed. The width has to be checked before the analysis is
  // stored, because neither the count nor the current result may change.
  const Response refused = post("/api/analyze", R"({"demo": true, "view": {"width": 99}})");
  EXPECT_EQ(refused.body, "The view width must be a whole number from 100 to 10000.");
  EXPECT_EQ(stored_count(), count);
  EXPECT_EQ(state->snapshot().result, now.result) << "a bad view changes nothing";
}

TEST_F(Uploads, AHistoryLongerThanTheLibraryCanStoreIsRefusedBeforeTheAnalysis) {
  ProjectContents project;
  project.asset.asset_name = "LONG";
  TelemetryHistory history;
  // Only the timestamps are given a size, one above the bound, and the texts stay empty. The row
  // count alone must therefore lead to the refusal, before any channel is read.
  history.timestamps.resize(MAX_HISTORY_ROWS + 1);
  project.history = std::move(history);
  try {
    state->open_project(project);
    // This line is reached only when nothing was thrown. It marks the test as failed but lets it
    // go on to the checks of the library and the state.
    ADD_FAILURE() << "a history above the bound was analysed";
  } catch (const InputError& error) {
    EXPECT_EQ(std::string(error.what()),
              "This history has 5500001 rows; an assessment can hold at most 5500000 rows, since its stored result "
              "must stay within SQLite's limit of 1,000,000,000 bytes. Analyse a shorter period.");
  }
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_FALSE(state->snapshot().result);
}

// ---- the real program --------------------------------------------------------

class UploadServer : public RealProgramTest {
 protected:
  // Every file below the program's temporary folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // Only regular files are listed, by name without their folder, so an upload folder left empty
    // still counts as no files.
    for (const auto& entry : fs::recursive_directory_iterator(tmp_dir()))
      if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
    return out;
  }
  // This is the head alone, up to the blank line that ends it. The caller sends the body itself
  // and may send less than the length announces, or nothing.
  std::string upload_head(std::uint64_t length) const {
    return "POST /api/uploads HTTP/1.0\r\nX-RVLT-Token: " + program_->token() +
           "\r\nContent-Type: text/csv\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  std::size_t assessments() const {
    const HttpAnswer list = program_->get("/api/assessments");
    return parse_json(list.body).array.size();
  }
};

TEST_F(UploadServer, AFileOverTheLimitIsRefusedBeforeItsBytesAreRead) {
  start();
  // The answer comes although not one byte of the 5 GiB is sent.
  const HttpAnswer reply = program_->request(upload_head(std::uint64_t{5} << 30), 30s);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "The file is larger than the upload limit of 4 GiB.");
  EXPECT_TRUE(files().empty());
}

TEST_F(UploadServer, AClientThatLeavesMidUploadLeavesNoFile) {
  start();
  {
    Socket socket(program_->port());
    // 10,000,000 bytes are announced and only 3,000,000 sent, so the program is still expecting
    // more when the connection breaks.
    ASSERT_TRUE(socket.send_all(upload_head(10'000'000)));
    ASSERT_TRUE(socket.send_all(std::string(3'000'000, 'x')));
    // The pause gives the program time to read part of the body, so that there is likely to be a
    // file to clean up when the client goes.
    std::this_thread::sleep_for(300ms);
    socket.abort();
  }
  // The program notices the lost connection in its own time, so the check is repeated for up to
  // 100 times 50 ms, about 5 seconds, and ends as soon as the files are gone.
  for (int i = 0; i < 100 && !files().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
  EXPECT_EQ(assessments(), 0u);
  // The body is no CSV and is still accepted: an upload is only stored, and what it holds matters
  // when it is analysed.
  EXPECT_EQ(program_->post("/api/uploads", "still serving").status, 200);
}

TEST_F(UploadServer, TwoUploadsAtOnceKeepTheirOwnBytes) {
  start();
  // The second file also has the gas volume column, so each file can be told from the other by
  // what its analysis reports.
  const std::string first = small_csv(50), second = small_csv(60, true);
  Socket a(program_->port()), b(program_->port());
  // Interleaved, so both files are open and growing at the same time.
  ASSERT_TRUE(a.send_all(upload_head(first.size()) + first.substr(0, 500)));
  ASSERT_TRUE(b.send_all(upload_head(second.size()) + second.substr(0, 700)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a.send_all(first.substr(500)));
  ASSERT_TRUE(b.send_all(second.substr(700)));
  // The answers are read only after both bodies are complete. Each read goes on until the program
  // closes that connection.
  const HttpAnswer ra = parse_answer(a.read_to_end()), rb = parse_answer(b.read_to_end());
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  const std::string id_a = parse_json(ra.body).find("upload")->text, id_b = parse_json(rb.body).find("upload")->text;
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(files().size(), 2u);
  for (const auto& [id, has_gvf] : {std::pair{id_a, false}, std::pair{id_b, true}}) {
    const HttpAnswer analysed = program_->post("/api/analyze", R"({"upload": ")" + id + R"("})");
    ASSERT_EQ(analysed.status, 200) << analysed.body;
    // The name must be followed by "]" or ",", as it stands in a list of columns. Used as the key
    // of an object it would be followed by a colon, and that does not count.
    const bool gvf = analysed.body.find("\"gas_volume_fraction_pct\"]") != std::string::npos ||
                     analysed.body.find("\"gas_volume_fraction_pct\",") != std::string::npos;
    EXPECT_EQ(gvf, has_gvf) << id;
  }
  program_->stop();
#if !defined(_WIN32)
  // A Windows program is ended from outside without running its stop
  // handler (one program cannot send Ctrl+C to another's console); its next
  // start removes what it left, which another test here checks.
  EXPECT_TRUE(files().empty()) << "the program removes its uploads when it stops";
#endif
}

#if !defined(_WIN32)
TEST_F(UploadServer, AFullDiskRefusesTheUploadWithItsCause) {
  Limits limits;
  // A limit on the size of a file makes the write fail without filling a real disk. At 64 KiB the
  // small CSV fits, while the 200 KiB body breaks off part way, and its partial file must be
  // removed.
  limits.file_size_bytes = 64 * 1024;
  start(limits);
  const HttpAnswer fits = program_->post("/api/uploads", small_csv(100));
  ASSERT_EQ(fits.status, 200) << fits.body;
  const HttpAnswer refused = program_->post("/api/uploads", std::string(200 * 1024, 'x'));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "The upload could not be stored in the temporary folder: the file is larger than this system lets the "
            "program write.");
  EXPECT_EQ(files().size(), 1u) << "only the upload that fits stays";
  EXPECT_EQ(assessments(), 0u);
}
#endif

TEST_F(UploadServer, APageThatCancelsItsAnalysisGetsNothingStored) {
  start();
  const std::size_t stored = assessments();
  const std::string body = R"({"demo": true, "view": {"width": 100}})";
  {
    Socket socket(program_->port());
    socket.hold_sends_until_close();
    ASSERT_TRUE(socket.send_all("POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + program_->token() +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    socket.close();  // what the page's Cancel does to its request
  }
  // That nothing was stored cannot be waited for, so the test allows a fixed time in which a late
  // store would still show up in the count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(assessments(), stored);
  // The same request from a client that stays is answered and stored.
  EXPECT_EQ(program_->post("/api/analyze", body).status, 200);
  EXPECT_EQ(assessments(), stored + 1);
}

TEST_F(UploadServer, UploadsAProgramLeftBehindGoAtTheNextStart) {
  // The name carries a process number that no running program is expected to have. Both files must
  // be in place before the start, because that is when the clean-up runs.
  const fs::path stale = tmp_dir() / "rvlt-uploads-999999999";
  write_file(stale / "upload-left.bin", "old bytes");
  write_file(tmp_dir() / "someone-else.txt", "kept");
  start();
  EXPECT_FALSE(fs::exists(stale));
  // A file whose name does not follow the upload folders' pattern belongs to something else and
  // must outlast the clean-up.
  EXPECT_TRUE(fs::exists(tmp_dir() / "someone-else.txt"));
}

}  // namespace
}  // namespace rvlt::testing
