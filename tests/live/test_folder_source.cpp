// The watched folder: files read once they settle, moved into done/ only
// after the sink stored them, into error/ with the reason when the import
// refuses them, offered again while the sink refuses.
#include "live/folder_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/io/timestamps.h"
#include "core/model/errors.h"
#include "core/io/import/telemetry_import.h"
#include "storage/import_memory.h"
#include "storage/live_store.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

Instant parse_iso(std::string_view text) { return _parse_timestamp(text, 0); }

// The values follow from the minute, so a test can tell which row a reading came from: minute 2
// gives 00:02, 42.5 and 902. Each row makes two readings. Times stay valid up to minute 1439, as
// the hour is m / 60 and the date is fixed.
std::string canonical_csv(int first_minute, int rows) {
  std::string text = "timestamp,motor_current_a,intake_pressure_psi\n";
  for (int m = first_minute; m < first_minute + rows; ++m) {
    char line[96];
    std::snprintf(line, sizeof line, "2026-03-01T%02d:%02d:00Z,%d.5,%d\n", m / 60, m % 60, 40 + m, 900 + m);
    text += line;
  }
  return text;
}

// Looks through the whole batch, so the tests do not depend on the order in which a source lists
// its readings.
bool contains(const std::vector<LiveReading>& readings, const LiveReading& r) {
  return std::find(readings.begin(), readings.end(), r) != readings.end();
}

// What the sink was handed, and whether it takes the next batch.
struct Sink {
  // Holds accepted batches only; a refused one leaves no trace here, so counts below never include
  // it.
  std::vector<LiveBatch> batches;
  bool accept = true;
  ReadingSink sink() {
    // Captures this, so the Sink must outlive the function it returns. The flag is read at each
    // call, which lets a test change it between polls.
    return [this](const LiveBatch& b) {
      if (!accept) return false;
      batches.push_back(b);
      return true;
    };
  }
  std::size_t readings() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b.readings.size();
    return n;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> all;
    for (const auto& b : batches) all.insert(all.end(), b.errors.begin(), b.errors.end());
    return all;
  }
};

class FolderSource : public ::testing::Test {
 protected:
  // The extra text is spliced in before the closing brace, so it must begin with a comma. The
  // context names the test directory, the one where tests put assets.db when a source needs it.
  std::unique_ptr<LiveSource> source(const std::string& extra = "") {
    fs::create_directories(folder);
    const Json settings = parse_json(R"({"kind":"folder","path":)" + json_quote(folder.string()) +
                                     R"(,"settle_seconds":0.2)" + extra + "}");
    return make_folder_source(SourceContext{"W1", dir.path()}, settings);
  }
  // Polls until the source stores something or `limit` passes.
  void poll_until_stored(LiveSource& s, const ReadingSink& sink, std::chrono::milliseconds limit = 5s) {
    // Running into the limit is no failure in itself; the checks after the call decide. The steady
    // clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && s.poll(sink, 20ms) == 0) {
    }
  }
  TempDir dir;
  fs::path folder = dir.path() / "in";
};

TEST_F(FolderSource, ReadsASettledFileAndMovesItIntoDoneAfterTheSinkStoredIt) {
  auto s = source();
  Sink got;
  write_file(folder / "a.csv", canonical_csv(0, 3));
  EXPECT_EQ(s->poll(got.sink(), 0ms), 0u);  // just written: not settled yet
  EXPECT_TRUE(fs::exists(folder / "a.csv"));
  EXPECT_EQ(s->status().state, "reading");
  poll_until_stored(*s, got.sink());
  // Three rows with two channels each make six readings.
  ASSERT_EQ(got.readings(), 6u);
  EXPECT_TRUE(contains(got.batches[0].readings, {"W1", "motor_current_a", parse_iso("2026-03-01T00:00:00Z"), 40.5}));
  EXPECT_TRUE(contains(got.batches[0].readings, {"W1", "intake_pressure_psi", parse_iso("2026-03-01T00:02:00Z"), 902}));
  EXPECT_FALSE(fs::exists(folder / "a.csv"));
  EXPECT_EQ(read_file(folder / "done" / "a.csv"), canonical_csv(0, 3));
  EXPECT_EQ(s->status().last_reading, parse_iso("2026-03-01T00:02:00Z"));
  EXPECT_EQ(s->status().state, "idle");
  // A file of the same name later: both kept in done/.
  write_file(folder / "a.csv", canonical_csv(3, 2));
  write_file(folder / "notes.txt", "not matched");
  poll_until_stored(*s, got.sink());
  EXPECT_EQ(read_file(folder / "done" / "a.csv"), canonical_csv(0, 3));
  // The name a.csv is taken in done/, so the second file gets a number before its extension and
  // the first is not overwritten.
  EXPECT_EQ(read_file(folder / "done" / "a-1.csv"), canonical_csv(3, 2));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(FolderSource, ARefusingSinkPausesTheSourceAndTheFileIsOfferedAgain) {
  auto s = source();
  Sink got;
  got.accept = false;
  write_file(folder / "a.csv", canonical_csv(0, 3));
  // Longer than the settle time of 0.2 s, so the next poll finds the file settled although no poll
  // has seen it before. The zero counts that follow are thus due to the sink's refusal and not to
  // waiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->poll(got.sink(), 0ms), 0u);
  EXPECT_EQ(s->status().state, "paused");
  EXPECT_TRUE(fs::exists(folder / "a.csv"));
  EXPECT_EQ(s->poll(got.sink(), 0ms), 0u);
  got.accept = true;
  // The refused file is offered whole again: all six readings arrive in a single poll.
  EXPECT_EQ(s->poll(got.sink(), 0ms), 6u);
  EXPECT_TRUE(fs::exists(folder / "done" / "a.csv"));

  // A file that grows while the sink refuses is not moved with only its
  // first rows stored: it is read again, whole.
  got.accept = false;
  write_file(folder / "b.csv", canonical_csv(10, 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->poll(got.sink(), 0ms), 0u);
  std::this_thread::sleep_for(20ms);
  write_file(folder / "b.csv", canonical_csv(10, 3));
  got.accept = true;
  // Four readings are the two rows read before the file grew; its present three rows would give
  // six. The file must stay, because its last row has not been stored yet.
  EXPECT_EQ(s->poll(got.sink(), 0ms), 4u);
  EXPECT_TRUE(fs::exists(folder / "b.csv"));
  // The whole file is read this time, so its first two rows reach the sink again. Repeats are left
  // to the store, as AFileReadTwiceAddsNothingTwice shows.
  poll_until_stored(*s, got.sink());
  EXPECT_EQ(read_file(folder / "done" / "b.csv"), canonical_csv(10, 3));
}

TEST_F(FolderSource, AFileTheImportRefusesGoesIntoErrorWithTheReasonBesideIt) {
  auto s = source();
  Sink got;
  write_file(folder / "bad.csv", "timestamp,motor_current_a\nyesterday,4\n");
  write_file(folder / "good.csv", canonical_csv(0, 2));
  // Polling ends with the first readings stored, which can only be those of good.csv, so bad.csv
  // must have been dealt with by then and must not have held the other back.
  poll_until_stored(*s, got.sink());
  ASSERT_TRUE(fs::exists(folder / "error" / "bad.csv"));
  const std::string reason = read_file(folder / "error" / "bad.csv.txt");
  EXPECT_NE(reason.find("yesterday"), std::string::npos) << reason;
  ASSERT_EQ(got.errors().size(), 1u);
  // The reason file ends with a newline that the reported error does not have, so the last
  // character is cut off before comparing.
  EXPECT_EQ(got.errors()[0], "bad.csv: " + reason.substr(0, reason.size() - 1));
  EXPECT_TRUE(fs::exists(folder / "done" / "good.csv"));
}

TEST_F(FolderSource, AFileReadTwiceAddsNothingTwice) {
  auto s = source();
  LiveStore store((dir.path() / "assets.db").string());
  const ReadingSink sink = [&](const LiveBatch& b) { return store.store(b.readings); };
  // The 13 rows expected below hold only while 2 * FOLDER_BATCH_ROWS / 1000 comes to 8, since 8 +
  // 5 = 13. A change of that constant needs the number below changed with it.
  const std::string text = canonical_csv(0, 2 * static_cast<int>(FOLDER_BATCH_ROWS) / 1000 + 5);
  for (const char* name : {"a.csv", "again.csv"}) {
    write_file(folder / name, text);
    poll_until_stored(*s, sink);
  }
  // Rows are counted by instant, not by reading: 13 instants with two channels each, and the
  // second file adds none.
  EXPECT_EQ(store.figures("W1", parse_iso("2026-03-01T12:00:00Z")).rows, 13);
  EXPECT_EQ(store.history("W1").data.size(), 2u);
}

TEST_F(FolderSource, ReadsALongTagPerRowExportThroughAnImportObject) {
  // The pattern is in capitals while the file is hist.txt, so the match must ignore case. The
  // decimal comma is possible because the delimiter is a semicolon.
  auto s = source(R"(,"pattern":"*.TXT","import":{"delimiter":";","decimal":",","time_column":"Timestamp",)"
                  R"("time_format":"epoch_s","layout":"long","tag_column":"Tag","value_column":"Value",)"
                  R"("quality_column":"Quality","columns":{"ESP1.AMPS":{"channel":"motor_current_a"},)"
                  R"("ESP1.PIP":{"channel":"intake_pressure_psi","unit":"bar"}}})");
  Sink got;
  write_file(folder / "hist.txt",
             "Tag;Timestamp;Value;Quality\n"
             "ESP1.AMPS;1772323200;41,5;Good\n"
             "ESP1.PIP;1772323200;60;Good\n"
             "ESP1.AMPS;1772323260;42;Bad\n"
             "ESP1.PIP;1772323260;61;Good\n"
             "OTHER.TAG;1772323260;1;Good\n");
  poll_until_stored(*s, got.sink());
  ASSERT_EQ(got.batches.size(), 1u);
  const auto& r = got.batches[0].readings;
  ASSERT_EQ(r.size(), 3u);  // the bad-quality value is a gap, the unnamed tag skipped
  EXPECT_TRUE(contains(r, {"W1", "motor_current_a", parse_iso("2026-03-01T00:00:00Z"), 41.5}));
  for (const LiveReading& x : r) {
    if (x.channel == "motor_current_a") continue;
    EXPECT_EQ(x.channel, "intake_pressure_psi");
    // The values are given in bar and stored in psi: 60 bar is about 870.226 and 61 bar about
    // 884.730. The tolerance allows for rounding in the conversion.
    EXPECT_NEAR(x.value, (x.time == parse_iso("2026-03-01T00:00:00Z") ? 60 : 61) * 14.5037738, 1e-3);
  }
  EXPECT_TRUE(fs::exists(folder / "done" / "hist.txt"));
}

TEST_F(FolderSource, ReadsByTheImportObjectRememberedUnderAName) {
  const std::string text = "Zeit;Strom\n1772323200;41,5\n";
  // The object is kept under a name together with a key made from the header, so the name alone is
  // not enough to find it. It is stored in assets.db of the directory the source is given.
  remember_import((dir.path() / "assets.db").string(), "N-07", import_header_key(text, 1),
                  parse_json(R"({"delimiter":";","decimal":",","time_column":"Zeit","time_format":"epoch_s",)"
                             R"("columns":{"Strom":{"channel":"motor_current_a"}}})"));
  auto s = source(R"(,"import":"N-07")");
  Sink got;
  write_file(folder / "a.csv", text);
  // Same layout and values but other column names, hence another key: nothing is remembered for it
  // under N-07.
  write_file(folder / "other.csv", "Time;Amps\n1772323200;41,5\n");
  poll_until_stored(*s, got.sink());
  poll_until_stored(*s, got.sink(), 300ms);  // the other file, refused
  ASSERT_EQ(got.readings(), 1u);
  for (const LiveBatch& b : got.batches) {
    // A refusal is also handed to the sink as a batch, which may carry errors and no readings, so
    // taking its first reading unchecked would be wrong.
    if (!b.readings.empty()) {
      EXPECT_EQ(b.readings[0], (LiveReading{"W1", "motor_current_a", parse_iso("2026-03-01T00:00:00Z"), 41.5}));
    }
  }
  EXPECT_EQ(read_file(folder / "error" / "other.csv.txt"),
            "No import object is remembered under 'N-07' for files that begin as this one does.\n");
}

TEST_F(FolderSource, AFileThatKeepsGrowingIsNamedOnceAndReadWhenItSettles) {
  // The fixture has already written settle_seconds as 0.2; the later member counts, as the 0.25 s
  // in the message shows.
  auto s = source(R"(,"settle_seconds":0.25)");
  Sink got;
  // Growth has to last beyond the 2.5 s after which the file is named, ten times the settle time.
  // The polls in the remaining half second show that it is named only once.
  const auto until = std::chrono::steady_clock::now() + 3s;
  int rows = 0;
  while (std::chrono::steady_clock::now() < until) {
    write_file(folder / "live.csv", canonical_csv(0, ++rows));
    s->poll(got.sink(), 30ms);
  }
  EXPECT_EQ(got.readings(), 0u);
  ASSERT_EQ(got.errors().size(), 1u);
  EXPECT_EQ(got.errors()[0], "live.csv has kept growing for 2.5 s; it is read once it has stopped for 0.25 s.");
  poll_until_stored(*s, got.sink());
  // Once the writing stops the file is read complete, with two readings for each row of the last
  // version written.
  EXPECT_EQ(got.readings(), static_cast<std::size_t>(2 * rows));
}

// A quiet folder is read again when the system tells of a change, also
// once it has been removed and made anew: a file is seen well before the
// two seconds after which a folder is read whatever it is told.
TEST_F(FolderSource, AFolderRemovedAndMadeAgainIsStillWatched) {
  auto s = source();
  Sink got;
  for (int i = 0; i < 5; ++i) s->poll(got.sink(), 20ms);  // read, then quiet
  fs::remove_all(folder);
  // A missing folder shows as an error state and the poll returns instead of throwing, so the same
  // source can pick the folder up again.
  s->poll(got.sink(), 20ms);
  EXPECT_EQ(s->status().state, "error");
  fs::create_directories(folder);
  for (int i = 0; i < 5; ++i) s->poll(got.sink(), 20ms);
  write_file(folder / "a.csv", canonical_csv(0, 2));
  // The limit lies under the two seconds of the unprompted reading but leaves room for the 0.2 s
  // settle time, so only a notice from the new folder lets this pass.
  poll_until_stored(*s, got.sink(), 1500ms);
  EXPECT_EQ(got.readings(), 4u);
}

// One folder read by several wells' sources, as a historian's export of
// every well's tags: a file leaves the folder once the last source its
// pattern matches has finished it, so no well misses it.
TEST_F(FolderSource, AFolderSharedByWellsMovesAFileOnceEveryWellHasReadIt) {
  // The device is set into the middle of the column key, so "ESP1" gives "ESP1.AMPS". Each source
  // then knows one tag and skips the other well's rows.
  const auto long_import = [](const char* device) {
    return std::string(R"(,"pattern":"*.txt","import":{"time_column":"Timestamp","time_format":"epoch_s",)"
                       R"("layout":"long","tag_column":"Tag","value_column":"Value","columns":{")") +
           device + R"(.AMPS":{"channel":"motor_current_a"}}})";
  };
  const auto for_well = [&](const std::string& well, const std::string& extra) {
    fs::create_directories(folder);
    const Json settings = parse_json(R"({"kind":"folder","path":)" + json_quote(folder.string()) +
                                     R"(,"settle_seconds":0.1)" + extra + "}");
    return make_folder_source(SourceContext{well, dir.path()}, settings);
  };
  auto a = for_well("W1", long_import("ESP1"));
  auto b = for_well("W2", long_import("ESP2"));
  // The same folder spelled another way, and a pattern of its own.
  auto c = make_folder_source(SourceContext{"W3", dir.path()},
                              parse_json(R"({"kind":"folder","path":)" + json_quote((folder / "." / "").string()) +
                                         R"(,"settle_seconds":0.1,"pattern":"w*.txt"})"));
  Sink got_a, got_b, got_c;
  // Goes on for the full 400 ms even after something is stored, four times the settle time used
  // here. That shows a finished file is not read again and gives refusals time to happen.
  const auto poll_for = [](LiveSource& s, const ReadingSink& sink) {
    const auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) s.poll(sink, 20ms);
  };
  const std::string both = "Tag,Timestamp,Value\nESP1.AMPS,1772323200,41\nESP2.AMPS,1772323200,52\n";

  // The third source's pattern, w*.txt, does not match this name, so only the first two have to
  // finish the file.
  write_file(folder / "both.txt", both);
  poll_until_stored(*a, got_a.sink());
  poll_for(*a, got_a.sink());  // finished here: left for W2, not read again
  EXPECT_EQ(got_a.readings(), 1u);
  EXPECT_TRUE(fs::exists(folder / "both.txt"));
  poll_until_stored(*b, got_b.sink());
  ASSERT_EQ(got_b.readings(), 1u);
  EXPECT_EQ(got_b.batches[0].readings[0], (LiveReading{"W2", "motor_current_a", parse_iso("2026-03-01T00:00:00Z"), 52}));
  EXPECT_FALSE(fs::exists(folder / "both.txt"));
  EXPECT_EQ(read_file(folder / "done" / "both.txt"), both);
  // A numbered copy would mean that the file had been moved twice, once for each well.
  EXPECT_FALSE(fs::exists(folder / "done" / "both-1.txt"));

  // Refused by the two long imports and stored by the third well: done/.
  write_file(folder / "wide.txt", canonical_csv(0, 2));
  poll_for(*a, got_a.sink());
  poll_for(*b, got_b.sink());
  EXPECT_TRUE(fs::exists(folder / "wide.txt"));
  ASSERT_EQ(got_a.errors().size(), 1u);
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // message begins with the file name.
  EXPECT_EQ(got_a.errors()[0].rfind("wide.txt: ", 0), 0u) << got_a.errors()[0];
  poll_until_stored(*c, got_c.sink());
  EXPECT_EQ(got_c.readings(), 4u);
  EXPECT_TRUE(fs::exists(folder / "done" / "wide.txt"));
  EXPECT_FALSE(fs::exists(folder / "error" / "wide.txt"));

  // Refused by every source its pattern matches: error/, with the reason.
  write_file(folder / "x.txt", canonical_csv(0, 2));
  poll_for(*a, got_a.sink());
  EXPECT_TRUE(fs::exists(folder / "x.txt"));
  poll_for(*b, got_b.sink());
  ASSERT_TRUE(fs::exists(folder / "error" / "x.txt"));
  const std::string reason = read_file(folder / "error" / "x.txt.txt");
  EXPECT_EQ(got_b.errors().back(), "x.txt: " + reason.substr(0, reason.size() - 1));
  // Both sources refuse for the same reason and the file holds it as a single line; one newline is
  // what proves it.
  EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;  // the same reason once

  // A source that goes away no longer holds a file back.
  write_file(folder / "late.txt", both);
  poll_until_stored(*a, got_a.sink());
  EXPECT_TRUE(fs::exists(folder / "late.txt"));
  // Destroying the source withdraws its claim on the folder. The next polls of the remaining
  // source then move the file it had already finished.
  b.reset();
  poll_for(*a, got_a.sink());
  EXPECT_TRUE(fs::exists(folder / "done" / "late.txt"));
  // One reading from both.txt and one from late.txt: waiting for the other source did not make
  // this one read either file again.
  EXPECT_EQ(got_a.readings(), 2u);
}

TEST(FolderSourceSettings, RefusesSettingsItCannotUseNamingTheMember) {
  // Each pair holds the settings and the beginning of the message expected for them. Nested
  // members are named by their path, as in import.layout.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"folder"})", "path: the folder to watch must be given as a text."},
      {R"({"kind":"folder","path":"x","settle_seconds":-1})", "settle_seconds: must be a number of seconds from 0 to 86400."},
      {R"({"kind":"folder","path":"x","pattern":""})", "pattern: must be a text such as \"*.csv\"."},
      {R"({"kind":"folder","path":"x","import":3})",
       "import: must be an import object or the name an import object is remembered under."},
      {R"({"kind":"folder","path":"x","import":{"layout":"round"}})", "import.layout"},
  };
  for (const auto& [settings, message] : cases) {
    SCOPED_TRACE(settings);
    try {
      make_folder_source(SourceContext{"W1", "."}, parse_json(settings));
      // Reached only when the settings were taken without an exception. An exception of another
      // type is not caught here and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      // Compares only as many characters as the case gives, so the last case checks the member's
      // name and leaves the rest of the message open.
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
    }
  }
}

}  // namespace
}  // namespace rvlt
