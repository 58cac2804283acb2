// A library's watch lease: one holder at a time, in this process as in any
// other, whose file tells the others who it is; released with its holder
// and taken again. (Its release when the holder is killed is the watch
// command's test, which kills the real program.)
#include "live/watch_lease.h"

#include <gtest/gtest.h>

#include "core/model/errors.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(WatchLease, OneHolderAtATimeWhoseFileTellsTheOthersWhoItIs) {
  TempDir dir;
  const std::string db = (dir.path() / "assets.db").string();
  EXPECT_EQ(read_lease_holder(db), WatchLeaseHolder{});
  EXPECT_FALSE(fs::exists(dir.path() / "assets.db.watch-lock"));

  std::unique_ptr<WatchLease> lease = WatchLease::try_take(db, {"N-07", "S \"2\""});
  ASSERT_NE(lease, nullptr);
  const WatchLeaseHolder me{platform::process_id(), {"N-07", "S \"2\""}};
  EXPECT_EQ(read_lease_holder(db), me);
  EXPECT_EQ(WatchLease::try_take(db, {"X"}), nullptr);
  EXPECT_EQ(read_lease_holder(db), me);  // a refused take writes nothing

  lease->set_wells({"N-07"});
  EXPECT_EQ(read_lease_holder(db).wells, std::vector<std::string>{"N-07"});
  lease->set_wells({});  // a shorter text leaves nothing of the longer one
  EXPECT_EQ(testing::read_file(watch_lock_path(db)), lease_holder_text({platform::process_id(), {}}));

  lease.reset();
  lease = WatchLease::try_take(db, {"X"});
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(read_lease_holder(db).wells, std::vector<std::string>{"X"});
}

TEST(WatchLease, ALockFileThatCannotBeMadeIsAnErrorNotAHolder) {
  TempDir dir;
  const fs::path db = dir.path() / "missing" / "assets.db";
  try {
    WatchLease::try_take(db.string(), {"N-07"});
    FAIL() << "taken";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The lock file " + db.string() + ".watch-lock could not be opened: ", 0), 0u)
        << e.what();
  }
}

TEST(WatchLease, ATextThatIsNotAHoldersTellsWhatItCan) {
  struct Case {
    const char* text;
    WatchLeaseHolder holder;
  };
  const Case cases[] = {
      {"", {}},
      {"{\"process\":4242,\"wells\":[\"N-07\"", {}},  // caught while it is written
      {"[4242]", {}},
      {"{\"process\":-1,\"wells\":\"N-07\"}", {}},
      {"{\"process\":\"4242\",\"wells\":[1,\"A\",null]}", {std::nullopt, {"A"}}},
      {"{\"process\":4242.0}", {}},
      {"{\"process\":99999999999}", {}},
      {"{\"wells\":[\"A\"],\"process\":7,\"more\":true}\n", {7, {"A"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lease_holder(c.text), c.holder) << c.text;
  const WatchLeaseHolder holder{4242, {"N-07", "Насос 2", ""}};
  EXPECT_EQ(parse_lease_holder(lease_holder_text(holder)), holder);
}

}  // namespace
}  // namespace rvlt
