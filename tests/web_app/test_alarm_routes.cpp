// The alarm routes through the request pipeline with a real library file:
// listing with filters and figures, one episode, acknowledging, shelving and
// unshelving, the CSV list, and every refusal changing nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/json.h"
#include "core/io/timestamps.h"
#include "storage/alarm_store.h"
#include "tests/web_app/route_fixture.h"

namespace rvlt {
namespace {

// Records two alarm episodes of asset W-1 for each test, one still open and one ended, and asks
// the alarm routes about them with whole request texts. The helper here fills in the figures both
// episodes share, so that they differ only in start and end. The state an episode shows follows
// from whether it has ended, been acknowledged or been shelved, so tests that need another state
// post the change first. Refusals are compared by status and full message, which makes the wording
// part of what is tested.
AlarmEpisodeRecord episode(std::string start, std::optional<std::string> end) {
  AlarmEpisodeRecord e;
  e.source = "score";
  e.start = std::move(start);
  e.end = std::move(end);
  e.peak_at = e.start;
  e.peak = 0.82;
  e.severity = "ALERT";
  e.leading_channel = "vibration_g";
  e.leading_mode = "Mechanical wear";
  e.mode_probability = 0.5;
  e.rows = 30;
  return e;
}

class AlarmRoutes : public testing::RouteFixture {
 protected:
  // Runs once the fixture's members exist, so the library path already lies in this test's
  // temporary directory. GoogleTest builds a new fixture for every test, so an acknowledgement
  // made in one is not seen by the next.
  void SetUp() override {
    // The ids come back in the order the episodes are given here: ids[0] is the open December
    // episode, ids[1] the November one that ended after six hours. The tests below depend on that
    // order.
    ids = record_alarm_episodes(state->library_path(), "W-1",
                                {episode("2026-12-01T00:00:00+00:00", std::nullopt),
                                 episode("2026-11-01T00:00:00+00:00", "2026-11-01T06:00:00+00:00")},
                                std::nullopt, now_utc());
  }
  // The status is checked with EXPECT because the ASSERT macros return without a value and do not
  // compile in a function that returns Json. The query is joined to the path unchanged, so it must
  // bring its own question mark and any percent-encoding.
  Json listed(const std::string& query = "") {
    const Response r = get("/api/alarms" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  }
  std::vector<std::int64_t> ids;
};

TEST_F(AlarmRoutes, ListsOpenEpisodesFirstWithTheirFigures) {
  // Kept in a named variable because the reference below points into it and would dangle on a
  // temporary. The one-line checks further down can use a temporary, which lives to the end of its
  // statement.
  const Json all = listed();
  const Json& alarms = *all.find("alarms");
  // ASSERT rather than EXPECT, as the lines below index both entries and must not run on a shorter
  // array.
  ASSERT_EQ(alarms.array.size(), 2u);
  EXPECT_EQ(alarms.array[0].find("state")->text, "active_unacknowledged");
  EXPECT_TRUE(alarms.array[0].find("end")->is_null());
  EXPECT_EQ(alarms.array[1].find("state")->text, "returned_unacknowledged");
  EXPECT_EQ(all.find("kpis")->find("alarms")->integer, 2);
  EXPECT_EQ(all.find("kpis")->find("unacknowledged")->integer, 2);
  EXPECT_EQ(listed("?state=returned_unacknowledged").find("alarms")->array.size(), 1u);
  EXPECT_EQ(listed("?asset=W-9").find("alarms")->array.size(), 0u);
  // Any time form the reader knows bounds the period.
  EXPECT_EQ(listed("?from=2026-11-15&to=2026-12-31%2000:00:00").find("alarms")->array.size(), 1u);
  const Response one = get("/api/alarms/" + std::to_string(ids[0]));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(parse_json(one.body).find("start")->text, "2026-12-01T00:00:00+00:00");
}

// Walks one open episode through acknowledge, shelve and unshelve. Each answer carries the changed
// episode, so the new state is read from the reply without a second request.
TEST_F(AlarmRoutes, AcknowledgesShelvesAndUnshelves) {
  const std::string id = std::to_string(ids[0]);
  Response r = post("/api/alarms/" + id + "/acknowledge", R"({"note": "crew informed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body).find("state")->text, "active_acknowledged");
  EXPECT_EQ(parse_json(r.body).find("acknowledgement_note")->text, "crew informed");
  EXPECT_FALSE(parse_json(r.body).find("acknowledged_by")->text.empty());
  r = post("/api/alarms/" + id + "/shelve", R"({"hours": 8, "note": "workover planned"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body).find("state")->text, "shelved");
  r = post("/api/alarms/" + id + "/unshelve", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Shelving covers the acknowledged state without erasing it: after unshelving the episode is
  // active_acknowledged again, not unacknowledged. The shelving's note stays on record too.
  EXPECT_EQ(parse_json(r.body).find("state")->text, "active_acknowledged");
  EXPECT_EQ(parse_json(r.body).find("shelve_note")->text, "workover planned");
}

TEST_F(AlarmRoutes, RefusesUnknownIdsBadTimesAndBadBodiesChangingNothing) {
  const std::string id = std::to_string(ids[0]);
  struct Case {
    const char* method;
    std::string target, body;
    int status;
    std::string message;
  };
  // The rows cover unknown and malformed ids, bad query values, bad bodies and unknown actions. A
  // well-formed id without an episode gives 404, while text that is no whole number, the negative
  // -1 included, gives 400. Hours of 1e9 are a valid JSON number but exceed the 720 allowed.
  const Case cases[] = {
      {"GET", "/api/alarms/999", "", 404, "No alarm with id 999."},
      {"POST", "/api/alarms/999/acknowledge", "{}", 404, "No alarm with id 999."},
      {"GET", "/api/alarms/x1", "", 400, "Alarm id 'x1' is not a whole number."},
      {"POST", "/api/alarms/-1/shelve", "{}", 400, "Alarm id '-1' is not a whole number."},
      {"GET", "/api/alarms?from=yesterday", "", 400, "The time 'yesterday' given as 'from' could not be read."},
      {"GET", "/api/alarms?from=2026-12-02&to=2026-12-01", "", 400, "The period's end comes before its start."},
      {"GET", "/api/alarms?state=open", "", 400,
       "Unknown alarm state 'open': choose active_unacknowledged, active_acknowledged, returned_unacknowledged, "
       "cleared or shelved."},
      {"GET", "/api/alarms?limit=0", "", 400, "The limit must be a whole number from 1 to 10000, not '0'."},
      {"POST", "/api/alarms/" + id + "/shelve", R"({"note": "x"})", 400,
       "Give the shelving's expiry as a time 'until' or as a number of 'hours'."},
      {"POST", "/api/alarms/" + id + "/shelve", R"({"until": "soon", "note": "x"})", 400,
       "The time 'soon' given as 'until' could not be read."},
      {"POST", "/api/alarms/" + id + "/shelve", R"({"until": "2000-01-01", "note": "x"})", 400,
       "A shelved alarm needs an expiry after the present moment."},
      {"POST", "/api/alarms/" + id + "/shelve", R"({"hours": 1e9, "note": "x"})", 400,
       "The hours of a shelving must be a number above 0 and at most 720."},
      {"POST", "/api/alarms/" + id + "/shelve", R"({"hours": 2})", 400, "A shelved alarm needs a note saying why."},
      {"POST", "/api/alarms/" + id + "/acknowledge", R"({"note": 5})", 400, "The note must be a text."},
      {"POST", "/api/alarms/" + id + "/acknowledge", "[]", 400, "The request body must be a JSON object."},
      {"POST", "/api/alarms/" + id + "/unshelve", "{}", 400, "The alarm is not shelved."},
      {"POST", "/api/alarms/" + id + "/silence", "{}", 404, "Not found"},
      {"GET", "/api/alarms/" + id + "/x", "", 404, "Not found"},
  };
  // The whole list is taken as text before the refusals and compared again after them, so a change
  // to any listed field of either episode would show, not just a changed state.
  const std::string before = get("/api/alarms").body;
  for (const Case& c : cases) {
    const Response r = std::string(c.method) == "GET" ? get(c.target) : post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(r.body, c.message) << c.target;
  }
  EXPECT_EQ(get("/api/alarms").body, before);
}

// The count is what the list of the same period and states would hold.
TEST_F(AlarmRoutes, CountsWithoutListingAndRefusesWhatTheListRefuses) {
  // After this ids[0] is active_acknowledged and ids[1] still returned_unacknowledged. That is why
  // the pair of unacknowledged states counts 1 below, while the pair naming both present states
  // counts 2, its comma percent-encoded.
  post("/api/alarms/" + std::to_string(ids[0]) + "/acknowledge", "{}");
  const std::pair<std::string, std::int64_t> counts[] = {
      {"", 2},
      {"?state=active_unacknowledged,returned_unacknowledged", 1},
      {"?state=active_acknowledged", 1},
      {"?state=returned_unacknowledged%2Cactive_acknowledged", 2},
      {"?asset=W-9", 0},
      {"?from=2026-11-15&to=2026-12-31", 1},
      {"?limit=0", 2},  // a count has no limit
  };
  for (const auto& [query, want] : counts) {
    const Response r = get("/api/alarms/count" + query);
    ASSERT_EQ(r.status, 200) << query << " " << r.body;
    EXPECT_EQ(r.body, "{\"count\": " + std::to_string(want) + "}") << query;
  }
  const std::pair<std::string, std::string> refusals[] = {
      {"?state=active_unacknowledged,open",
       "Unknown alarm state 'open': choose active_unacknowledged, active_acknowledged, returned_unacknowledged, "
       "cleared or shelved."},
      {"?state=", "Unknown alarm state '': choose active_unacknowledged, active_acknowledged, returned_unacknowledged, "
                  "cleared or shelved."},
      {"?from=yesterday", "The time 'yesterday' given as 'from' could not be read."},
      {"?from=2026-12-02&to=2026-12-01", "The period's end comes before its start."},
  };
  for (const auto& [query, message] : refusals) {
    const Response r = get("/api/alarms/count" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, message) << query;
  }
  // The word count is a route of its own only in the plain GET above; followed by an action it
  // stands where an id belongs and is refused as one.
  EXPECT_EQ(post("/api/alarms/count/acknowledge", "{}").status, 400);  // not an id
}

TEST_F(AlarmRoutes, ExportsTheListAsCsv) {
  // The ended episode becomes cleared once acknowledged. The comma in its note is there to force
  // quoting in the CSV.
  post("/api/alarms/" + std::to_string(ids[1]) + "/acknowledge", R"({"note": "valve, re-opened"})");
  const Response r = get("/api/alarms/export/csv?asset=W-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "text/csv; charset=utf-8");
  const std::string header =
      "id,asset_name,state,severity,source,start,end,peak_at,peak,leading_channel,leading_mode,mode_probability,"
      "rows,acknowledged_at,acknowledged_by,acknowledgement_note,shelved_until,shelved_by,shelve_note\r\n";
  ASSERT_EQ(r.body.substr(0, header.size()), header);
  // These cells follow the header's order from state to end, so a column moved in the rows but not
  // in the header would fail here.
  EXPECT_NE(r.body.find(",cleared,ALERT,score,2026-11-01T00:00:00+00:00,2026-11-01T06:00:00+00:00,"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(",\"valve, re-opened\","), std::string::npos) << r.body;
}

TEST_F(AlarmRoutes, ExportsTheListAsAPdfPage) {
  const Response r = get("/api/alarms/export/pdf?asset=W-1");
#ifdef RVLT_NO_REPORTS
  // A build with RVLT_NO_REPORTS defined still answers this route, but with a refusal instead of a
  // document.
  EXPECT_EQ(r.status, 400);
#else
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/pdf");
  // A PDF file opens with these five characters, which shows that the body is a document and not
  // an error text.
  EXPECT_EQ(r.body.substr(0, 5), "%PDF-");
  EXPECT_EQ(get("/api/alarms/export/pdf?from=x").status, 400);
#endif
}

}  // namespace
}  // namespace rvlt
