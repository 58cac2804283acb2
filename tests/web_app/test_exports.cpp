// Exports through the real program: the server on a loopback port, its own
// data directory and TMPDIR, a demo analysis, then the three downloads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

struct HttpAnswer {
  // Stays 0 when the connection ends before a complete response head has arrived.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Owns one child process running the real binary. The constructor returns once the child has
// printed its address, so request() can use the port and token at once; the destructor stops the
// child.
class Server {
 public:
  explicit Server(const fs::path& root) {
    fs::create_directories(root / "data");
    fs::create_directories(root / "tmp");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end; both original descriptors are then
      // surplus and are closed before the exec.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      setenv("RVLT_ESP_DATA_DIR", (root / "data").c_str(), 1);
      setenv("TMPDIR", (root / "tmp").c_str(), 1);
      // The port passed is 0, so the one actually in use has to be read from the printed address.
      execl(RVLT_BINARY, RVLT_BINARY, "--no-browser", "--port", "0", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit keeps the forked copy from running on into the test
      // code, and the parent then reads an empty line and throws.
      _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file
    // if the child died without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // http://127.0.0.1:{port}/?session={token}
    const auto colon = line.rfind(':');
    const auto slash = line.find('/', colon);
    if (colon == std::string::npos || slash == std::string::npos) throw std::runtime_error("no address: " + line);
    port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1, slash - colon - 1)));
    // The 8 skips "session=", and the token runs to the end of the line, whose newline was not
    // stored.
    token_ = line.substr(line.find("session=") + 8);
  }
  ~Server() {
    kill(pid_, SIGINT);
    int status = 0;
    // Waits until the child has really exited, so its directories can be removed afterwards.
    waitpid(pid_, &status, 0);
  }

  // Opens a new connection for each call and reads until the server closes it, which is how the
  // end of an HTTP/1.0 answer is found here.
  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = {}) const {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-RVLT-Token: " + token_ +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(text));
    std::string raw;
    boost::system::error_code ec;
    // Reading to the end finishes with an end-of-file error. Passing ec keeps that from being
    // thrown, and whatever arrived is still parsed.
    boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ec);
    HttpAnswer answer;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    // In "HTTP/1.0 200 OK" the first space is at 8, so the three characters from 9 are the status.
    answer.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
    std::size_t at = raw.find("\r\n") + 2;
    // The last header's line break is the one at head_end, so after it at becomes head_end + 2 and
    // the loop stops.
    while (at < head_end) {
      const auto end = raw.find("\r\n", at);
      const std::string line = raw.substr(at, end - at);
      std::string name = line.substr(0, line.find(':'));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Expects a colon and one space after the name; a repeated header keeps its last value.
      answer.headers[name] = line.substr(line.find(':') + 2);
      at = end + 2;
    }
    answer.body = raw.substr(head_end + 4);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string token_;
};

class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // A random suffix keeps runs on the same machine from sharing a directory.
    root_ = fs::temp_directory_path() / ("rvlt-exports-" + std::to_string(seed()));
    server_ = std::make_unique<Server>(root_);
  }
  void TearDown() override {
    // The server must stop before its data and temporary directories are deleted.
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool temp_dir_empty() const { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
  std::unique_ptr<Server> server_;
};

TEST_F(Exports, BeforeAnAnalysisTheExportAsksForOne) {
  // An unknown kind gets the same answer as pdf here, since the missing result is reported first.
  for (const char* target : {"/api/export/pdf", "/api/export/xyz"}) {
    const HttpAnswer answer = server_->request("GET", target);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "Run an analysis before exporting.") << target;
  }
}

TEST_F(Exports, DownloadsTheThreeFilesAndLeavesNothingBehind) {
  ASSERT_EQ(server_->request("POST", "/api/analyze", R"({"demo": true})").status, 200);
  struct Case {
    const char* target;
    const char* type;
    const char* name;
    std::string_view magic;
  };
  const Case cases[] = {
      {"/api/export/pdf", "application/pdf", "ESP-001-ESP-Health-Report.pdf", "%PDF-"},
      {"/api/export/word", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "ESP-001-ESP-Health-Report.docx", "PK\x03\x04"},
      {"/api/export/csv", "text/csv", "ESP-001-ESP-Analysis.csv", "timestamp,risk,anomaly,"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = server_->request("GET", c.target);
    EXPECT_EQ(answer.status, 200) << c.target << " " << answer.body.substr(0, 200);
    // operator[] inserts an empty string for a missing header, so the comparison fails instead of
    // throwing; this is why answer is not const.
    EXPECT_EQ(answer.headers["content-type"], c.type);
    EXPECT_EQ(answer.headers["content-disposition"], std::string("attachment; filename=\"") + c.name + "\"");
    EXPECT_EQ(answer.body.substr(0, c.magic.size()), c.magic) << c.target;
    EXPECT_TRUE(temp_dir_empty()) << c.target;
  }
  const HttpAnswer csv = server_->request("GET", "/api/export/csv");
  // One header line plus 720 data rows, each ending in a newline.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 721);

  // With a result present, the same path that asked for an analysis before is now refused for its
  // kind.
  EXPECT_EQ(server_->request("GET", "/api/export/xyz").body, "Unknown export type.");
  EXPECT_EQ(server_->request("GET", "/api/export/").body, "Unknown export type.");
  EXPECT_EQ(server_->request("GET", "/api/export/a/pdf").headers["content-type"], "application/pdf");
}

TEST_F(Exports, MarkupAndNonAsciiNamesKeepTheHeaderWellFormed) {
  const std::string body = R"({"demo": true, "asset": {"asset_name": "<b>x</b> & \"q\" \u00fc"}})";
  ASSERT_EQ(server_->request("POST", "/api/analyze", body).status, 200);
  HttpAnswer answer = server_->request("GET", "/api/export/csv");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-disposition"],
            "attachment; filename=\"<b>x</b> & _q_ _-ESP-Analysis.csv\"; "
            "filename*=UTF-8''%3Cb%3Ex%3C%2Fb%3E%20&%20%22q%22%20%C3%BC-ESP-Analysis.csv");
}

TEST_F(Exports, AFailedExportAnswers400AndRemovesItsFiles) {
  ASSERT_EQ(server_->request("POST", "/api/analyze", R"({"demo": true})").status, 200);
  // As soon as the report's temporary file appears, a directory takes the
  // name its dashboard figure is about to be written under, so the exporter
  // fails part-way through.
  const fs::path tmp = root_ / "tmp";
  const int watch = inotify_init1(0);
  ASSERT_GE(watch, 0);
  // The watch is in place before the request is sent, so the creation of the report file cannot be
  // missed.
  ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_CREATE), 0);
  std::thread saboteur([&] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      // One read may return several events of varying length, so each step advances by the fixed
      // part plus the event's own name length.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len ? event->name : "";
        if (name.ends_with(".pdf")) {
          // For abc.pdf this creates the directory abc-dashboard.png.
          fs::create_directory(tmp / (name.substr(0, name.size() - 4) + "-dashboard.png"));
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  const HttpAnswer answer = server_->request("GET", "/api/export/pdf");
  // Join before closing watch, because the thread reads from that descriptor.
  saboteur.join();
  close(watch);
  EXPECT_EQ(answer.status, 400);
  EXPECT_FALSE(answer.body.empty());
  // The planted directory lies in tmp as well, so the clean-up has to remove it along with the
  // report file.
  EXPECT_TRUE(temp_dir_empty());
  // The server keeps serving exports afterwards.
  EXPECT_EQ(server_->request("GET", "/api/export/csv").status, 200);
}

}  // namespace
