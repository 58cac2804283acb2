// The transport in-process, with a short I/O time-out, so that what the
// time-out guards against can be seen without waiting for the default.
#include "web_app/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace rvlt::testing;
using namespace std::chrono_literals;

// Runs the server's accept loop on a thread of its own while the tests act as clients over raw
// sockets, which lets them send requests that break off or never come. Port 0 lets the system
// choose a free port, and the tests ask the server which one it got. The thread uses the server
// and the stop flag, so the flag is set and the thread joined before the server is destroyed. Two
// further groups check the response bytes and the date text without a socket.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<HttpServer>(state, 0, ServerOptions{300ms});
    serving = std::thread([this] { server->serve(stop); });
  }
  void TearDown() override {
    stop = true;
    serving.join();
    server.reset();
  }

  TempDir dir;
  // Members are built in the order declared: the folder, then the variable naming it, then the
  // state, which therefore starts with the variable already set.
  ScopedEnv data_dir{"RVLT_ESP_DATA_DIR", dir.path().string()};
  AppState state;
  std::unique_ptr<HttpServer> server;
  std::atomic<bool> stop{false};
  std::thread serving;
};

TEST_F(HttpServerTest, AShortBodyIsAnsweredAfterTheTimeOut) {
  // Announces 100 bytes, sends 10 and keeps the connection open, so only the time-out can end the
  // wait.
  Socket client(server->port());
  client.send_all("POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + state.token() +
                  "\r\nContent-Length: 100\r\n\r\n{\"demo\": 1");
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer answer = parse_answer(client.read_to_end(10s));
  // Slightly under the 300 ms time-out, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "The request body ended before its announced length.");
  EXPECT_FALSE((state.snapshot().result != nullptr));
}

TEST_F(HttpServerTest, ASilentClientIsDroppedAfterTheTimeOut) {
  Socket client(server->port());
  const std::string received = client.read_to_end(10s);
  EXPECT_EQ(received, "") << "no answer without a request, and the connection is closed";
  // The dropped client must not stop the server from serving the next one.
  EXPECT_EQ(get(server->port(), "/api/sample", state.token()).status, 200);
}

TEST_F(HttpServerTest, AHalfClosedBodyIsAnsweredAtOnce) {
  // Closing only the sending side ends the body after 2 of 50 bytes, while the answer can still be
  // received.
  Socket client(server->port());
  client.send_all("POST /api/analyze HTTP/1.0\r\nX-RVLT-Token: " + state.token() + "\r\nContent-Length: 50\r\n\r\n{}");
  ::shutdown(client.fd(), SHUT_WR);
  const HttpAnswer answer = parse_answer(client.read_to_end(10s));
  EXPECT_EQ(answer.status, 400);
}

TEST_F(HttpServerTest, BindsTheLoopbackAndRefusesABusyPort) {
  EXPECT_NE(server->port(), 0);
  EXPECT_THROW(HttpServer(state, server->port()), std::runtime_error);
}

TEST_F(HttpServerTest, ClosingStopsAccepting) {
  const std::uint16_t port = server->port();
  stop = true;
  serving.join();
  server->close();
  EXPECT_THROW(Socket{port}, std::runtime_error);
  // TearDown joins the thread again, and joining one already joined throws, so it gets an empty
  // thread to join.
  serving = std::thread([] {});
}

TEST(ResponseBytes, HeadersInTheirFixedOrder) {
  Response response;
  response.status = 200;
  response.content_type = "text/csv";
  response.body = "a,b\r\n";
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"x.csv\"");
  // The length counts the body's bytes, line end included: "a,b" and CR LF make 5. Headers of the
  // response's own come after the fixed ones.
  EXPECT_EQ(response_bytes(response, "Tue, 15 Dec 2026 11:45:41 GMT"),
            "HTTP/1.0 200 OK\r\n"
            "Server: Ravolith-Local/1.0\r\n"
            "Date: Tue, 15 Dec 2026 11:45:41 GMT\r\n"
            "Content-Type: text/csv\r\n"
            "Content-Length: 5\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'\r\n"
            "Content-Disposition: attachment; filename=\"x.csv\"\r\n"
            "\r\n"
            "a,b\r\n");
  response.status = 400;
  EXPECT_EQ(response_bytes(response, "d").rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
}

TEST(HttpDate, IsAnImfFixdateInGmt) {
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point{std::chrono::seconds(784111777)}),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point{std::chrono::seconds(0)}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace rvlt
