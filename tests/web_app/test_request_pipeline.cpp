// The one path from raw request bytes to answer bytes, which the transport,
// the route tests and the fuzzer share: what the head parser refuses, the
// methods no route serves, and the mapping of failures to answers.
#include "web_app/request_pipeline.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/model/errors.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace rvlt::testing;

// Members are built in declaration order: the directory exists before the variable names it, and
// the variable is set before AppState is constructed. The handler is made from *state, so it comes
// last and is destroyed first.
class RequestPipelineTest : public ::testing::Test {
 protected:
  WireAnswer answer(const std::string& raw) {
    const auto [head, body] = split_request(raw);
    return answer_request(handler, head, body);
  }

  TempDir dir;
  ScopedEnv data_dir{"RVLT_ESP_DATA_DIR", dir.path().string()};
  std::unique_ptr<AppState> state = std::make_unique<AppState>();
  Handler handler = make_handler(*state);
};

TEST_F(RequestPipelineTest, HeadsNoRouteMaySeeGetTheFrameworkAnswer) {
  const std::string token = state->token();
  struct Case {
    std::string raw;
    int status;  // 0: no answer at all
    bool with_body;
  };
  // Refused methods are tried with a token, without one and with an unreadable length, so 501 must
  // win over both other checks. A filler of MAX_HEAD_BYTES uses up the limit alone, so the request
  // line and header name push the head past it, with or without the closing blank line.
  const Case cases[] = {
      {"PUT /api/sample HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\nContent-Length: 2\r\n\r\n{}", 501, true},
      {"DELETE /api/assets HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\n\r\n", 501, true},
      {"PUT /api/sample HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 501, true},  // before the gate and the length
      {"HEAD / HTTP/1.0\r\n\r\n", 501, false},
      {"get /api/sample HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\n\r\n", 501, true},
      {"GET /api/sample HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\n", 400, true},  // the client stopped mid-head
      {"GET / HTTP/1.0\r\nNo colon here\r\n\r\n", 400, true},
      {"GET\r\n\r\n", 400, true},
      {"GET /api/sample HTTP/1.0\r\nX-Filler: " + std::string(MAX_HEAD_BYTES, 'x') + "\r\n\r\n", 431, true},
      {"GET /api/sample HTTP/1.0\r\nX-Filler: " + std::string(MAX_HEAD_BYTES, 'x'), 431, true},  // what the transport stops at
      {"", 0, false},
  };
  for (const Case& c : cases) {
    const WireAnswer got = answer(c.raw);
    const std::string shown = c.raw.substr(0, 60);
    // ASSERT leaves the whole test at the first wrong status, because the checks below depend on
    // the kind of answer.
    ASSERT_EQ(got.response.status, c.status) << shown;
    if (c.status == 0) {
      EXPECT_FALSE(got.answered()) << shown;
      continue;
    }
    // Parsing head and body joined checks the bytes of the answer, not just the status held in the
    // struct.
    const HttpAnswer parsed = parse_answer(got.head + got.response.body);
    EXPECT_EQ(parsed.status, c.status) << shown;
    EXPECT_FALSE(parsed.header("Cache-Control").has_value()) << "not an answer of the routes: " << shown;
    // With position 0, rfind can match only at the start: it gives 0 for the prefix and npos
    // otherwise, also when the header is missing.
    EXPECT_EQ(parsed.header("Server").value_or("").rfind("Ravolith-Local/1.0", 0), 0u) << shown;
    EXPECT_EQ(!got.response.body.empty(), c.with_body) << shown;
  }
}

TEST_F(RequestPipelineTest, TheBodyIsReadOnlyForAnAdmittedPostWithAValidLength) {
  int reads = 0;
  // The null result stands for a body that could not be read in full; the counter shows whether
  // the body was asked for at all.
  const BodyReader counting = [&](std::size_t) -> std::unique_ptr<char[]> {
    ++reads;
    return nullptr;
  };
  const std::string token = state->token();
  const std::pair<std::string, int> unread[] = {
      {"POST /api/analyze HTTP/1.0\r\nContent-Length: 10\r\n\r\n", 403},
      {"POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\nContent-Length: 1.5\r\n\r\n", 400},
      {"POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\nContent-Length: 999999999999\r\n\r\n", 400},
      {"GET /api/sample HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\nContent-Length: 10\r\n\r\n", 200},
  };
  // The counter is not reset between rows, so one early read fails that row and the later ones
  // too.
  for (const auto& [raw, status] : unread) {
    EXPECT_EQ(answer_request(handler, raw, counting).response.status, status) << raw;
    EXPECT_EQ(reads, 0) << raw;
  }
  // With a token and a usable length the reader is called once, and its null result becomes the
  // 400 checked below.
  const WireAnswer short_body = answer_request(
      handler, "POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + token + "\r\nContent-Length: 10\r\n\r\n", counting);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(short_body.response.status, 400);
  EXPECT_EQ(short_body.response.body, "The request body ended before its announced length.");
}

TEST(FailureAnswer, KeepsEveryMessageAndNeverAnswersEmptyForAnUnknownThrow) {
  // Taking the value by auto keeps its concrete type, so 42 travels as an int, which has no what()
  // to take a message from.
  const auto answer_for = [](auto thrown) { return bad_request_for(std::make_exception_ptr(thrown)); };
  EXPECT_EQ(answer_for(InputError("Run an analysis first.")).body, "Run an analysis first.");
  EXPECT_EQ(answer_for(std::runtime_error("disk I/O error")).body, "disk I/O error");
  // The text of bad_alloc differs between standard libraries, so it is compared with what this one
  // returns.
  EXPECT_EQ(answer_for(std::bad_alloc()).body, std::bad_alloc().what());
  EXPECT_EQ(answer_for(std::runtime_error("")).body, "") << "a failure without a message stays without one";
  EXPECT_FALSE(answer_for(42).body.empty());
  for (const Response& r : {answer_for(std::bad_alloc()), answer_for(42)}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace rvlt
