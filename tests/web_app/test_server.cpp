// The real program: started on a port of the system's choice with a fresh data
// directory, spoken to over real sockets, and ended the way a user ends it.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <regex>
#include <thread>

#include "core/analysis/demo.h"
#include "core/io/json.h"
#include "core/io/telemetry_csv.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace rvlt::testing;

// Starts the built program, talks HTTP/1.0 to it over real sockets and compares what comes back:
// status lines, headers, bodies, exit codes and printed text. Tests on the fixture get a running
// server with a fresh data directory; the others start the program themselves, to end it, to pass
// it other arguments or to set two programs on one directory. Within a test the requests share the
// server's asset, limits and last result, so their order matters: sensitivity, for one, needs an
// analysis before it.
const std::vector<std::string> SEND_HEADERS = {
    "Server", "Date", "Content-Type", "Content-Length", "Cache-Control", "X-Content-Type-Options",
    "Content-Security-Policy",
};

// The names are compared as an ordered list, so a header that is missing, added or moved fails the
// check. Names in `extra` are expected after the fixed ones.
void expect_send_headers(const HttpAnswer& answer, const std::string& what,
                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> expected = SEND_HEADERS;
  expected.insert(expected.end(), extra.begin(), extra.end());
  EXPECT_EQ(answer.header_names(), expected) << what;
  // rfind with position 0 matches at the very start or not at all, so text after the version is
  // free. A missing header becomes "" and fails.
  EXPECT_EQ(answer.header("Server").value_or("").rfind("Ravolith-Local/1.0", 0), 0u) << what;
  // Static, so the pattern is compiled once for the many answers checked. It tests the shape of
  // the date alone: a day of 99 would pass.
  static const std::regex imf_fixdate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  EXPECT_TRUE(std::regex_match(answer.header("Date").value_or(""), imf_fixdate)) << answer.header("Date").value_or("");
  // Compared with the bytes that really arrived, so a body cut short fails here even when its
  // header is right.
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << what;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header("Content-Security-Policy"),
            "default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
}

// GoogleTest builds a new fixture object for each test, so no asset, limit or result of one test
// reaches the next.
class ServerTest : public ::testing::Test {
 protected:
  // Declared before the server because members are built in this order and destroyed in reverse:
  // the directory exists when the program starts and is still there while it is being ended.
  TempDir dir;
  Server server{dir.path()};

  // The name is pasted into the JSON unescaped, so pass one without quotes or backslashes. A
  // status other than 200 is reported but does not stop the calling test.
  std::string analyze_demo(const std::string& asset_name) {
    const HttpAnswer answer = server.post("/api/analyze", R"({"asset": {"asset_name": ")" + asset_name + R"("}, "demo": true})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
};

TEST_F(ServerTest, PrintsItsAddressWithA32CharacterToken) {
  // regex_match has to cover the whole text, so anything before or after the address, even a line
  // break, would fail.
  static const std::regex address(R"(http://127\.0\.0\.1:\d+/\?session=[A-Za-z0-9_-]{32})");
  EXPECT_TRUE(std::regex_match(server.address(), address)) << server.address();
  EXPECT_NE(server.port(), 0);
}

// The page opens by the session value in its query, the API by the token header, and neither route
// accepts a missing or wrong one.
TEST_F(ServerTest, TheGateAndTheFixedHeaders) {
  struct Case {
    std::string what;
    HttpAnswer answer;
    int status;
    std::string reason;
    std::string content_type;
    // Left empty for the page, whose text changes with the token; its status and headers are still
    // checked.
    std::optional<std::string> body;
  };
  // The right length and alphabet, so the refusal comes from the value and not from its form.
  const std::string wrong = std::string(32, 'A');
  // The requests are sent while this array is being filled, top to bottom, before the first check
  // runs. The "failure" case counts on no analysis having run by then. The favicon gets 404 and
  // not 403 without a token.
  const Case cases[] = {
      {"page without session", get(server.port(), "/"), 403, "Forbidden", "text/plain", "Forbidden"},
      {"page with wrong session", get(server.port(), "/?session=" + wrong), 403, "Forbidden", "text/plain", "Forbidden"},
      {"page with token header only", get(server.port(), "/", server.token()), 403, "Forbidden", "text/plain", "Forbidden"},
      {"sample without token", get(server.port(), "/api/sample"), 403, "Forbidden", "text/plain", "Forbidden"},
      {"sample with wrong token", get(server.port(), "/api/sample", wrong), 403, "Forbidden", "text/plain", "Forbidden"},
      {"analysis without token", post(server.port(), "/api/analyze", "", R"({"demo": true})"), 403, "Forbidden",
       "text/plain", "Forbidden"},
      {"favicon without token", get(server.port(), "/favicon.ico"), 404, "Not Found", "text/plain", "Not found"},
      {"unknown path", server.get("/api/nothing"), 404, "Not Found", "text/plain", "Not found"},
      {"failure", server.post("/api/sensitivity", "{}"), 400, "Bad Request", "text/plain; charset=utf-8",
       "Run an analysis first."},
      {"page", server.page(), 200, "OK", "text/html; charset=utf-8", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status_line, "HTTP/1.0 " + std::to_string(c.status) + " " + c.reason) << c.what;
    EXPECT_EQ(c.answer.header("Content-Type"), c.content_type) << c.what;
    if (c.body) {
      EXPECT_EQ(c.answer.body, *c.body) << c.what;
    }
    expect_send_headers(c.answer, c.what);
  }
}

// The program fills the token and the default records into the page, in the same JSON spelling
// that is searched for here, blanks and ".0" included.
TEST_F(ServerTest, PageHoldsTheTokenAndTheDefaults) {
  const HttpAnswer page = server.page();
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(server.token()), std::string::npos);
  EXPECT_NE(page.body.find(R"({"asset_name": "ESP-001", "well_name": "Well-01", "install_date": "", "rated_current_a": 110.0)"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"({"high_motor_temp_c": 135.0, "high_vibration_g": 0.35)"), std::string::npos);
  for (const char* placeholder : {"__TOKEN__", "__ASSET_DEFAULTS__", "__LIMIT_DEFAULTS__"})
    EXPECT_EQ(page.body.find(placeholder), std::string::npos) << placeholder;
  // Form decoding of the session value: the token never needs escapes, but escapes of it still match.
  std::string escaped;
  // Writes each character as % and two hex digits: 'A' is 65, 65 / 16 = 4 and 65 % 16 = 1, which
  // gives "%41". The first digit is made a string because adding a char to a literal would move a
  // pointer instead of joining text.
  for (const char c : server.token()) escaped += "%" + std::string(1, "0123456789ABCDEF"[c / 16]) + "0123456789ABCDEF"[c % 16];
  EXPECT_EQ(get(server.port(), "/?session=" + escaped).status, 200);
}

TEST_F(ServerTest, SampleIsTheTwoHundredFortyRowDemo) {
  // The expected file is made in this process by the same generator, so the comparison byte for
  // byte depends on the demo being free of chance and of the clock.
  const std::string expected = history_csv_text(generate_demo_history(240));
  for (const char* target : {"/api/sample", "/api/sample?x=1"}) {
    const HttpAnswer sample = server.get(target);
    ASSERT_EQ(sample.status, 200) << target;
    EXPECT_EQ(sample.body, expected);
    EXPECT_EQ(sample.header("Content-Type"), "text/csv");
    EXPECT_EQ(sample.header("Content-Disposition"), "attachment; filename=\"Ravolith-Sample-ESP-Telemetry.csv\"");
    expect_send_headers(sample, target, {"Content-Disposition"});
  }
  // A query does not change the route, but a trailing slash makes it another path.
  EXPECT_EQ(server.get("/api/sample/").status, 404);
}

TEST_F(ServerTest, AnalyzesTheDemoAndACsvText) {
  const Json demo = parse_json(analyze_demo("DEMO-1"));
  // Members are kept in the order they were written, which is why the first can be asked for by
  // position.
  ASSERT_EQ(demo.object.size(), 3u);
  EXPECT_EQ(demo.object[0].first, "result");
  EXPECT_EQ(demo.find("result")->find("sample_count")->integer, 720);
  EXPECT_EQ(demo.find("result")->find("asset_name")->text, "DEMO-1");
  // The preview stops at 80 rows: the demo's 720 give 80, while the 60 rows of the CSV below all
  // appear.
  EXPECT_EQ(demo.find("preview")->array.size(), 80u);
  EXPECT_EQ(demo.find("preview")->array[0].array.size(), 8u);
  EXPECT_EQ(demo.find("columns")->array.size(), 12u);

  Json request = parse_json(R"({"asset": {"asset_name": "CSV-1"}, "thresholds": {}, "demo": false})");
  // Set through the JSON type and not pasted into the literal, so the line breaks of the CSV are
  // escaped when the request is written.
  request.set("csv", Json::from_string(history_csv_text(generate_demo_history(60))));
  const HttpAnswer answer = server.post("/api/analyze", to_json_compact(request));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
  const Json from_csv = parse_json(answer.body);
  EXPECT_EQ(from_csv.find("result")->find("sample_count")->integer, 60);
  EXPECT_EQ(from_csv.find("preview")->array.size(), 60u);
}

// An analysis request stores the asset, then the thresholds, and then reads the telemetry. A
// failure leaves what the steps before it stored, and the last good result stays in place.
TEST_F(ServerTest, FailedAnalysesKeepWhatTheirEarlierStepsChanged) {
  analyze_demo("FIRST");
  // Seven rows are one short of the minimum, so the request fails after both records were taken.
  // The "<i>" is there for the escaping check on the page.
  Json seven_rows = parse_json(R"({"asset": {"asset_name": "SECOND", "notes": "<i>"}, "thresholds": {"high_gvf_pct": 33.5}})");
  seven_rows.set("csv", Json::from_string(history_csv_text(generate_demo_history(7))));
  const std::pair<std::string, std::string> failures[] = {
      {to_json_compact(seven_rows), "At least 8 time-ordered telemetry rows are required."},
  };
  for (const auto& [body, message] : failures) {
    const HttpAnswer answer = server.post("/api/analyze", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, message);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The page now shows the new records; the result is still the first one.
  const HttpAnswer page = server.page();
  EXPECT_NE(page.body.find(R"("asset_name": "SECOND")"), std::string::npos);
  EXPECT_NE(page.body.find(R"("notes": "\u003ci>")"), std::string::npos);
  EXPECT_NE(page.body.find(R"("high_gvf_pct": 33.5)"), std::string::npos);
  const HttpAnswer csv = server.get("/api/export/csv");
  EXPECT_EQ(csv.status, 200) << csv.body;
  // The file name comes from the asset of the stored result, FIRST, although the current asset is
  // already SECOND.
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"FIRST-ESP-Analysis.csv\"");
  EXPECT_EQ(server.post("/api/sensitivity", R"({"steps": 3, "parameter": "motor_temp_c"})").status, 200);

  // A bad thresholds member changes the asset only.
  EXPECT_EQ(server.post("/api/analyze", R"({"asset": {"asset_name": "THIRD"}, "thresholds": {"bogus": 1}, "demo": true})").status, 400);
  // THIRD was stored before the unknown threshold was refused, and 33.5 is left from the request
  // before.
  EXPECT_NE(server.page().body.find(R"("asset_name": "THIRD")"), std::string::npos);
  EXPECT_NE(server.page().body.find(R"("high_gvf_pct": 33.5)"), std::string::npos);
  // A bad asset changes nothing.
  EXPECT_EQ(server.post("/api/analyze", R"({"asset": {"rated_current_a": "high"}, "demo": true})").status, 400);
  // Text where a number belongs is refused before the asset is replaced, so THIRD stays.
  EXPECT_NE(server.page().body.find(R"("asset_name": "THIRD")"), std::string::npos);
  // An empty request resets both records and then fails.
  const HttpAnswer empty = server.post("/api/analyze", "{}");
  // Absent records count as defaults: ESP-001 and 20.0 come back although the request names
  // neither.
  EXPECT_EQ(empty.body, "Select a telemetry CSV or load the demo.");
  EXPECT_NE(server.page().body.find(R"("asset_name": "ESP-001")"), std::string::npos);
  EXPECT_NE(server.page().body.find(R"("high_gvf_pct": 20.0)"), std::string::npos);
}

TEST_F(ServerTest, SensitivityStepsAndDefaults) {
  // Two steps are out of range too, yet the answer names the missing analysis: that is checked
  // first.
  EXPECT_EQ(server.post("/api/sensitivity", R"({"steps": 2})").body, "Run an analysis first.");
  analyze_demo("SENS");
  // The number is the count of rows expected, with 0 for a refusal. Both ends of the range, 3 and
  // 30, are accepted, and 8 is used when no steps are given.
  const std::pair<std::string, int> cases[] = {
      {R"({"parameter": "gas_volume_fraction_pct"})", 8},
      {R"({"steps": 3, "parameter": "gas_volume_fraction_pct"})", 3},
      {R"({"steps": 30, "parameter": "gas_volume_fraction_pct"})", 30},
      {R"({"steps": 2, "parameter": "gas_volume_fraction_pct"})", 0},
      {R"({"steps": 31, "parameter": "gas_volume_fraction_pct"})", 0},
  };
  for (const auto& [body, rows] : cases) {
    const HttpAnswer answer = server.post("/api/sensitivity", body);
    if (rows == 0) {
      EXPECT_EQ(answer.status, 400) << body;
      EXPECT_EQ(answer.body, "Sensitivity steps must be between 3 and 30.") << body;
      continue;
    }
    ASSERT_EQ(answer.status, 200) << body << answer.body;
    const Json outcome = parse_json(answer.body);
    ASSERT_EQ(outcome.array.size(), static_cast<std::size_t>(rows)) << body;
    // The first and last multipliers are exactly 0.7 and 1.4 whatever the number of steps.
    EXPECT_EQ(outcome.array.front().find("multiplier")->as_double(), 0.7);
    EXPECT_EQ(outcome.array.back().find("multiplier")->as_double(), 1.4);
    if (rows == 8) {
      // Eight points have seven gaps of about 0.1, so k = 1 gives about 0.8. The doubles are
      // compared exactly, so the expression has to round as the program's does. The loop ends at k
      // = 6, since 7 * step + 0.7 may round to something other than the 1.4 checked above.
      const double step = (1.4 - 0.7) / 7;
      for (int k = 0; k < 7; ++k) EXPECT_EQ(outcome.array[k].find("multiplier")->as_double(), k * step + 0.7) << k;
    }
  }
}

TEST_F(ServerTest, FrameworkAnswersForOtherMethodsAndBrokenRequests) {
  // Method names are case-sensitive, so "get" is as unknown as PUT. The valid token shows that the
  // method alone is refused.
  for (const char* method : {"HEAD", "PUT", "DELETE", "get"}) {
    const HttpAnswer answer = http_exchange(server.port(), request_text(method, "/api/sample", server.token()));
    EXPECT_EQ(answer.status, 501) << method;
    EXPECT_FALSE(answer.header("Cache-Control").has_value()) << "not an answer of the routes";
    EXPECT_EQ(answer.header("Server").value_or("").rfind("Ravolith-Local/1.0", 0), 0u);
  }
  // An answer to HEAD carries no body, even when it is an error.
  EXPECT_TRUE(http_exchange(server.port(), request_text("HEAD", "/", "")).body.empty());
  // A request line without its parts, a header without a colon, and a method without a target. Any
  // status from 400 to 499 will do.
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET / HTTP/1.0\r\nNo colon here\r\n\r\n", "GET\r\n\r\n"}) {
    const HttpAnswer answer = http_exchange(server.port(), raw);
    EXPECT_GE(answer.status, 400) << raw;
    EXPECT_LT(answer.status, 500) << raw;
  }
  // A huge announced body is refused before any of it is read.
  const std::string huge = "POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + server.token() +
                           "\r\nContent-Length: 99999999999999\r\n\r\n{";
  // One byte follows the head, so a server that waited for the announced length would not answer.
  const HttpAnswer refused = http_exchange(server.port(), huge);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "The request body is too large.");
  const std::string huge_without_token = "POST /api/analyze HTTP/1.0\r\nContent-Length: 99999999999999\r\n\r\n{";
  // Without the token the same length gives 403: the gate comes before the size check.
  EXPECT_EQ(http_exchange(server.port(), huge_without_token).status, 403);
  // An oversized head.
  const std::string long_head = "GET /api/sample HTTP/1.0\r\nX-Filler: " + std::string(100000, 'x') + "\r\n\r\n";
  EXPECT_GE(http_exchange(server.port(), long_head).status, 400);
  // The refusals above must not have harmed the server.
  EXPECT_EQ(server.get("/api/sample").status, 200);
}

TEST_F(ServerTest, ABadContentLengthIsJudgedAfterTheGate) {
  // Sends the length exactly as given, with a body of two bytes and, if asked, the token.
  auto raw = [&](const char* method, const char* target, bool token, const char* length) {
    std::string text = std::string(method) + " " + target + " HTTP/1.0\r\n";
    if (token) text += "X-RVLT-Token: " + server.token() + "\r\n";
    return http_exchange(server.port(), text + "Content-Length: " + length + "\r\n\r\n{}");
  };
  // "+2" would equal the true length of the body but is refused for its sign.
  for (const char* length : {"abc", "-1", "1.5", "+2"}) {
    EXPECT_EQ(raw("POST", "/api/analyze", false, length).status, 403) << length;
    const HttpAnswer refused = raw("POST", "/api/analyze", true, length);
    EXPECT_EQ(refused.status, 400) << length;
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8") << length;
    EXPECT_FALSE(refused.body.empty()) << length;
    expect_send_headers(refused, length);
    EXPECT_EQ(raw("GET", "/api/sample", true, length).status, 200) << "a GET reads no body: " << length;
    // The unsupported method is answered before the length is looked at.
    EXPECT_EQ(raw("PUT", "/api/sample", true, length).status, 501) << length;
  }
}

TEST_F(ServerTest, AStalledClientDoesNotHoldUpOthers) {
  // Announces 100 bytes, sends 10, and waits.
  Socket stalled(server.port());
  stalled.send_all("POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + server.token() +
                   "\r\nContent-Length: 100\r\n\r\n{\"demo\": 1");
  // Both sockets stay open to the end of the test, so the requests below are served while two
  // connections are waiting.
  Socket silent(server.port());  // connects and sends nothing at all
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.get("/api/sample").status, 200);
  // An analysis gets through as well, so the half-sent one keeps nothing that it needs.
  EXPECT_EQ(server.post("/api/analyze", R"({"demo": true})").status, 200);
}

TEST_F(ServerTest, AClientLeavingMidAnswerEndsOnlyItsRequest) {
  for (int i = 0; i < 5; ++i) {
    Socket leaving(server.port());
    leaving.send_all(request_text("GET", "/api/sample", server.token()));
    // Closing with unread data makes the kernel reset the connection under the writer.
  }
  {
    // The same with an analysis, where the client is gone before the result is ready.
    Socket leaving(server.port());
    leaving.send_all(request_text("POST", "/api/analyze", server.token(), R"({"demo": true})"));
  }
  // Gives the program time to write to the closed connections; without the pause the check below
  // could pass before a failed write had ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.program().running());
  EXPECT_EQ(server.get("/api/sample").status, 200);
}

TEST_F(ServerTest, AnInterruptEndsQuietlyAndClosesThePort) {
  EXPECT_EQ(server.get("/api/sample").status, 200);
  server.program().signal(SIGINT);
  // Waiting for the exit first keeps the checks below from racing with the shutdown.
  EXPECT_EQ(server.program().wait(), 0);
  EXPECT_EQ(server.program().rest_of_stdout(), "");
  EXPECT_EQ(server.program().rest_of_stderr(), "");
  EXPECT_THROW(Socket{server.port()}, std::runtime_error);
}

TEST(Program, TerminateAlsoEndsWithStatusZero) {
  TempDir dir;
  Server server(dir.path());
  server.program().signal(SIGTERM);
  EXPECT_EQ(server.program().wait(), 0);
}

TEST(Program, SmokeTestPrintsOneLineAndStoresItsAnalysis) {
  TempDir dir;
  const Finished first = run_to_end({"--smoke-test"}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // The delimiter "re" is needed because the pattern contains )" itself, which would end a plain
  // raw string. The risk is 0.0, 1.0 or a fraction of at most four decimals.
  static const std::regex line(
      R"re(\{"modes": 8, "risk": (0\.0|1\.0|0\.\d{1,4}), "rows": 720, "sensitivity": 3, "status": "(NORMAL|WATCH|ALERT|CRITICAL)", "title": "Ravolith Welvantis"\})re" +
      std::string(LINE_END));
  EXPECT_TRUE(std::regex_match(first.out, line)) << first.out;
  EXPECT_EQ(first.err, "");

  const Finished second = run_to_end({"--smoke"}, dir.path());  // an unambiguous prefix
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out) << "the demo is deterministic";

  SQLite::Database db((dir.path() / "assets.db").string());
  // Each run adds an assessment, but both share one row in assets, found again by its name.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assessments WHERE asset_name = 'ESP-SMOKE'").getInt64(), 2);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM assets").getInt64(), 1);
  EXPECT_EQ(db.execAndGet("SELECT asset_name FROM assets").getString(), "ESP-SMOKE");
}

TEST(Program, CommandLineErrorsEndWithStatusTwo) {
  TempDir dir;
  // The second case puts a valid --smoke-test before the bad port: the arguments are checked as a
  // whole before the smoke test starts.
  const std::vector<std::string> cases[] = {
      {"--port", "abc"}, {"--smoke-test", "--port", "abc"}, {"--port"}, {"--bogus"}, {"stray"}, {"--port=1.5"},
  };
  for (const auto& arguments : cases) {
    const Finished finished = run_to_end(arguments, dir.path());
    EXPECT_EQ(finished.status, 2) << arguments.back();
    EXPECT_EQ(finished.out, "") << arguments.back();
    EXPECT_EQ(finished.err.rfind("usage: ", 0), 0u) << finished.err;
    // Two line breaks: the usage line and one line with the error.
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 2) << finished.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "assets.db")) << "nothing else happens before the check";
}

TEST(Program, HelpGoesToStandardOutput) {
  TempDir dir;
  for (const char* option : {"-h", "--help", "--he"}) {
    const Finished finished = run_to_end({option}, dir.path());
    EXPECT_EQ(finished.status, 0);
    // The commands are searched for with the line break and indent before them, so the same word
    // inside a sentence does not count.
    for (const char* name : {"--smoke-test", "--no-browser", "--port", "\n  inspect ", "\n  screen ", "\n  backtest "})
      EXPECT_NE(finished.out.find(name), std::string::npos) << name;
    EXPECT_EQ(finished.err, "");
  }
}

TEST(Program, APortThatCannotBeUsedEndsWithStatusOne) {
  TempDir dir;
  Server first(dir.path());
  // A port in use, the same with shortened options, and the numbers just outside 0 to 65535. These
  // are whole numbers, so they pass the command line check and fail later, with status 1 and not
  // 2.
  const std::vector<std::string> cases[] = {
      {"--no-browser", "--port", std::to_string(first.port())},
      {"--no-b", "--po=" + std::to_string(first.port())},
      {"--no-browser", "--port", "65536"},
      {"--no-browser", "--port", "-1"},
  };
  for (const auto& arguments : cases) {
    const Finished finished = run_to_end(arguments, dir.path());
    EXPECT_EQ(finished.status, 1) << arguments.back();
    EXPECT_EQ(finished.out, "") << "no address before the failure";
    EXPECT_FALSE(finished.err.empty());
  }
  // The failed starts used the same data directory and port, and the first program must not
  // notice.
  EXPECT_EQ(first.get("/api/sample").status, 200);
}

// A token belongs to one run: sharing a data directory does not share it.
TEST(Program, TwoRunsGiveTwoTokensAndRefuseEachOther) {
  TempDir dir;
  Server first(dir.path());
  Server second(dir.path());
  EXPECT_NE(first.token(), second.token());
  EXPECT_EQ(get(second.port(), "/?session=" + first.token()).status, 403);
  EXPECT_EQ(get(second.port(), "/api/sample", first.token()).status, 403);
}

}  // namespace
}  // namespace rvlt
