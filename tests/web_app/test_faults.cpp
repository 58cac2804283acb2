// Faults from outside the program, against the real binary: a data directory
// or database file it cannot use, a database another connection holds locked,
// a disk that refuses to grow a file, and clients that leave, stall or lie
// about their body. Each case checks the exact answer, that the program keeps
// serving, and what the session and the database keep afterwards.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "core/io/json.h"
#include "tests/support/harness.h"
#include "tests/support/real_program_test.h"

namespace rvlt::testing {
namespace {

std::string analysis_body(const std::string& asset_name, double gvf_limit, bool demo, const std::string& csv = "") {
  Json body = Json::make_object();
  Json asset = Json::make_object();
  asset.set("asset_name", Json::from_string(asset_name));
  body.set("asset", std::move(asset));
  Json limits = Json::make_object();
  limits.set("high_gvf_pct", Json::from_real(gvf_limit));
  body.set("thresholds", std::move(limits));
  body.set("demo", Json::from_bool(demo));
  body.set("csv", Json::from_string(csv));
  return to_json_compact(body);
}

// What the library file holds, read over a connection of the test's own.
struct Stored {
  std::vector<std::string> assets;       // asset names, ascending
  std::vector<std::string> assessments;  // asset names, oldest first
};

Stored stored(const fs::path& db) {
  SQLite::Database connection(db.string(), SQLite::OPEN_READONLY, 10000);
  Stored out;
  SQLite::Statement assets(connection, "SELECT asset_name FROM assets ORDER BY asset_name");
  while (assets.executeStep()) out.assets.push_back(assets.getColumn(0).getString());
  SQLite::Statement rows(connection, "SELECT asset_name FROM assessments ORDER BY id");
  while (rows.executeStep()) out.assessments.push_back(rows.getColumn(0).getString());
  return out;
}

using Names = std::vector<std::string>;

class Faults : public RealProgramTest {
 protected:
  fs::path db() const { return data_dir() / "assets.db"; }

  // The session's asset name and GVF limit, as the page carries them.
  bool page_shows(const std::string& asset_name, const std::string& gvf_limit) const {
    const HttpAnswer page = program_->request("GET /?session=" + program_->token() + " HTTP/1.0\r\n\r\n");
    return page.status == 200 && page.body.find("\"asset_name\": \"" + asset_name + "\"") != std::string::npos &&
           page.body.find("\"high_gvf_pct\": " + gvf_limit) != std::string::npos;
  }

  // Whether the session's history has a gas volume fraction channel; the
  // small CSV histories of these tests have none, the demo has one.
  bool history_has_gvf() const {
    const HttpAnswer reply = program_->post("/api/sensitivity", R"({"steps": 3, "parameter": "gas_volume_fraction_pct"})");
    if (reply.status == 400) {
      EXPECT_EQ(reply.body, "Telemetry does not contain 'gas_volume_fraction_pct'.");
    }
    return reply.status == 200;
  }

  // The asset name of the session's result, as its CSV download names it.
  std::string result_asset() const {
    const HttpAnswer reply = program_->get("/api/export/csv");
    const std::string disposition = reply.header("Content-Disposition").value_or("");
    const std::string tail = "-ESP-Analysis.csv\"";
    const auto start = disposition.find("filename=\"");
    const auto end = disposition.find(tail);
    if (reply.status != 200 || start == std::string::npos || end == std::string::npos) return "(status " + std::to_string(reply.status) + ")";
    return disposition.substr(start + 10, end - start - 10);
  }

  bool tmp_dir_empty() const { return entries_of(tmp_dir()).empty(); }
};

// ---------------------------------------------------------------- start-up

TEST_F(Faults, StartFailsWhenTheDataDirectoryCannotBeCreated) {
  const fs::path file = root_.path() / "occupied";
  write_file(file, "a file where the data directory should be\n");
  struct Case {
    const char* what;
    fs::path data_dir;
  };
  const Case cases[] = {
      {"the data directory is a regular file", file},
      {"a parent of the data directory is a regular file", file / "Ravolith" / "Welvantis"},
  };
  for (const Case& c : cases) {
    Server program(c.data_dir, tmp_dir());
    EXPECT_EQ(program.wait_exit(), 1) << c.what;
    EXPECT_EQ(program.address(), "") << c.what;
    EXPECT_EQ(read_file(file), "a file where the data directory should be\n") << c.what;
  }
}

TEST_F(Faults, StartFailsOnADatabaseFileThatIsNotADatabase) {
  const std::string foreign(8192, 'x');
  write_file(db(), foreign);
  Server program(data_dir(), tmp_dir());
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_EQ(program.address(), "");
  EXPECT_EQ(read_file(db()), foreign);
  EXPECT_TRUE(tmp_dir_empty());
}

// ------------------------------------------------- the library while serving

// Saving the asset fails (step 5 of an analysis): the session takes the new
// asset, limits, history and result; the library keeps what it had.
TEST_F(Faults, ADatabaseReplacedByAForeignFileFailsTheSaveAndStaysUntouched) {
  start();
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("FAULT-A", 20.5, true)).status, 200);
  const std::string foreign = "not a database, written over the library while the program runs\n" + std::string(4096, '.');
  write_file(db(), foreign);

  const HttpAnswer reply = program_->post("/api/analyze", analysis_body("FAULT-B", 33.5, false, small_csv(12)));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "file is not a database");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_TRUE(page_shows("FAULT-B", "33.5"));
  EXPECT_FALSE(history_has_gvf());
  EXPECT_EQ(result_asset(), "FAULT-B");
  EXPECT_EQ(read_file(db()), foreign);
  EXPECT_TRUE(tmp_dir_empty());
}

TEST_F(Faults, ADatabaseLockedPastTheBusyWaitFailsTheSaveAndRollsBack) {
  start();
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("FAULT-A", 20.5, true)).status, 200);
  {
    SQLite::Database holder(db().string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");
    const auto began = std::chrono::steady_clock::now();
    const HttpAnswer reply = program_->post("/api/analyze", analysis_body("FAULT-B", 33.5, false, small_csv(12)));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "the save waits for the lock before it gives up";
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "database is locked");
    holder.exec("ROLLBACK");
  }
  EXPECT_TRUE(page_shows("FAULT-B", "33.5"));
  EXPECT_FALSE(history_has_gvf());
  EXPECT_EQ(result_asset(), "FAULT-B");
  EXPECT_EQ(stored(db()).assets, Names{"FAULT-A"});
  EXPECT_EQ(stored(db()).assessments, Names{"FAULT-A"});

  // Once the lock is gone the library takes writes again.
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("FAULT-C", 20.5, false, small_csv(12))).status, 200);
  EXPECT_EQ(stored(db()).assets, (Names{"FAULT-A", "FAULT-C"}));
  EXPECT_EQ(stored(db()).assessments, (Names{"FAULT-A", "FAULT-C"}));
}

// A disk that refuses to grow a file (the process's file-size limit makes
// every write past it fail with EFBIG): the small analysis fits, the 720-row
// assessment does not, and neither do the exports of that result.
constexpr rlim_t FILE_LIMIT_BYTES = 96 * 1024;

TEST_F(Faults, AFullDiskKeepsTheAssetRowButNoAssessment) {
  Limits limits;
  limits.file_size_bytes = FILE_LIMIT_BYTES;
  start(limits);
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("SMALL", 20.5, false, small_csv(12))).status, 200);
  ASSERT_EQ(result_asset(), "SMALL");

  // Saving the assessment fails (step 6): the asset row is written, the
  // assessment is not, and the session holds the new result.
  const HttpAnswer reply = program_->post("/api/analyze", analysis_body("BIG", 33.5, true));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "disk I/O error");
  EXPECT_EQ(stored(db()).assets, (Names{"BIG", "SMALL"}));
  EXPECT_EQ(stored(db()).assessments, Names{"SMALL"});
  EXPECT_TRUE(page_shows("BIG", "33.5"));
  EXPECT_TRUE(history_has_gvf());
  EXPECT_TRUE(tmp_dir_empty());

  // The 720-row result no longer fits an export either: the exporter fails
  // half-way, its files go, and nothing in the session or library changes.
  for (const char* kind : {"csv", "pdf", "word"}) {
    const HttpAnswer failed = program_->get(std::string("/api/export/") + kind);
    EXPECT_EQ(failed.status, 400) << kind;
    EXPECT_FALSE(failed.body.empty()) << kind;
    EXPECT_TRUE(tmp_dir_empty()) << kind << ": " << ::testing::PrintToString(entries_of(tmp_dir()));
  }
  EXPECT_TRUE(page_shows("BIG", "33.5"));
  EXPECT_EQ(stored(db()).assessments, Names{"SMALL"});

  // A result that fits is stored and exported again.
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("SMALL-2", 20.5, false, small_csv(12))).status, 200);
  EXPECT_EQ(stored(db()).assessments, (Names{"SMALL", "SMALL-2"}));
  EXPECT_EQ(result_asset(), "SMALL-2");
  EXPECT_TRUE(tmp_dir_empty());
}

// ---------------------------------------------------------------- clients

TEST_F(Faults, ClientsThatLeaveMidRequestEndOnlyTheirOwnRequest) {
  start();
  ASSERT_EQ(program_->post("/api/analyze", analysis_body("FAULT-A", 20.5, false, small_csv(12))).status, 200);
  const std::string analysis = program_->post_text("/api/analyze", analysis_body("LEFT", 20.5, false, small_csv(12)));
  auto get_of = [&](const std::string& path) { return "GET " + path + " HTTP/1.0\r\nX-RVLT-Token: " + program_->token() + "\r\n\r\n"; };

  struct Case {
    const char* what;
    std::string sent;
    bool reset;             // leave with a reset instead of an orderly close
    std::size_t read_bytes;  // answer bytes read before leaving
  };
  const Case cases[] = {
      {"half a request head", analysis.substr(0, 30), false, 0},
      {"the head and half the body, then a close", analysis.substr(0, analysis.size() / 2), false, 0},
      {"the head and half the body, then a reset", analysis.substr(0, analysis.size() / 2), true, 0},
      {"a sample download left after its first bytes", get_of("/api/sample"), true, 100},
      {"a PDF download left after its first bytes", get_of("/api/export/pdf"), true, 100},
      {"a Word download never read", get_of("/api/export/word"), true, 0},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      Socket connection(program_->port());
      connection.send_all(c.sent);
      if (c.read_bytes > 0) {
        EXPECT_EQ(connection.read_to_end(120s, c.read_bytes).size(), c.read_bytes) << c.what;
      }
      if (c.reset) connection.abort();
      else connection.close();
      const HttpAnswer after = program_->get("/api/sample");
      EXPECT_EQ(after.status, 200) << c.what;
      EXPECT_TRUE(program_->alive()) << c.what;
    }
  }
  // None of those requests got as far as an analysis.
  EXPECT_EQ(stored(db()).assessments, Names{"FAULT-A"});

  // A client that sends a whole analysis and leaves at once still has it
  // carried out and stored; only its answer is lost.
  {
    Socket connection(program_->port());
    connection.send_all(analysis);
    connection.abort();
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (stored(db()).assessments.size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stored(db()).assessments, (Names{"FAULT-A", "LEFT"}));
  EXPECT_EQ(result_asset(), "LEFT");

  // Downloads cut off half-way still removed their temporary files.
  const auto quiet = std::chrono::steady_clock::now() + 30s;
  while (!tmp_dir_empty() && std::chrono::steady_clock::now() < quiet) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(tmp_dir_empty()) << ::testing::PrintToString(entries_of(tmp_dir()));
}

TEST_F(Faults, ABodyShorterThanAnnouncedTimesOutAndReleasesItsThread) {
  start();
  // The program's own threads settle once the first requests are done.
  ASSERT_EQ(program_->get("/api/sample").status, 200);
  std::this_thread::sleep_for(200ms);
  const long threads_before = program_->status_value("Threads");

  Socket stalled(program_->port());
  const std::string body = analysis_body("STALLED", 20.5, true);
  std::string head = program_->post_text("/api/analyze", body);
  head = head.substr(0, head.size() - body.size());
  const std::string announced = "Content-Length: " + std::to_string(body.size());
  head.replace(head.find(announced), announced.size(), "Content-Length: " + std::to_string(body.size() + 1000));
  ASSERT_TRUE(stalled.send_all(head + body));

  // Other clients are served while the stalled one waits.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(program_->get("/api/sample").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);

  const HttpAnswer reply = parse_answer(stalled.read_to_end(120s));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "The request body ended before its announced length.");
  EXPECT_TRUE(stalled.closed_by_peer());

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (program_->status_value("Threads") > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(program_->status_value("Threads"), threads_before);
  EXPECT_TRUE(stored(db()).assessments.empty());
  EXPECT_EQ(program_->get("/api/sample").status, 200);
}

}  // namespace
}  // namespace rvlt::testing
