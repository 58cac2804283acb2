// `ravolith-welvantis inspect FILE`: the table and the import object that
// reads the file back.
#include "app/inspect_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/model/errors.h"
#include "core/io/import/telemetry_import.h"
#include "tests/support/harness.h"

namespace rvlt {
namespace {

using testing::TempDir;

// Two devices side by side, each with its own time column, under three header rows: device,
// channel and unit.
std::string historian(int rows) {
  std::string text =
      "ESP01,ESP01,ESP01,ESP02,ESP02,ESP02\n"
      "time,DHINTAKEPRESSURE,DHMOTORTEMP,time,DHINTAKEPRESSURE,DHMOTORTEMP\n"
      "s,psia,K,s,Pa,K\n";
  for (int r = 0; r < rows; ++r) {
    // Rows are 300 s apart, starting at 1370044800, which is 2013-06-01T00:00:00 UTC.
    const std::string t = std::to_string(1370044800 + 300 * r);
    // ESP01's pressure is in pascals although its unit row says psia: 4230328.642 Pa is about
    // 613.6 psi. ESP02's unit row does say Pa.
    text += t + ",4230328.642,372.15," + t + ",1200.5,360\n";
  }
  return text;
}

TEST(InspectCommand, PrintsTheTableThenAnImportThatReadsTheFile) {
  TempDir dir;
  const std::string path = (dir.path() / "historian.csv").string();
  // The temporary stream closes at the end of this statement, so the rows are on disk before the
  // command reads them.
  std::ofstream(path) << historian(10);
  const auto run = testing::run_to_end({"inspect", path}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string& out = run.out;
  EXPECT_TRUE(out.starts_with(testing::with_line_ends(
      "Dialect: delimiter ',', decimal '.', 3 header row(s), devices in row 1, units in row 3\n"
      "Devices: ESP01 ESP02\n"
      "Time: column 'time', format epoch_s, first 2013-06-01T00:00:00+00:00\n\n"
      "SOURCE            DEVICE  CHANNEL              UNIT  FACTOR")))
      << out;
  // A psia unit row over values in pascals: the values' unit is suggested and named.
  EXPECT_NE(out.find("Note: 'DHINTAKEPRESSURE': unit row says psia; the values fit Pa."), std::string::npos) << out;
  const std::string import_head = testing::with_line_ends("\nImport:\n");
  const std::size_t json = out.find(import_head);
  ASSERT_NE(json, std::string::npos);
  // The JSON runs from the heading to the end of the output, so any text printed after it would
  // break the parse.
  const Json import = parse_json(out.substr(json + import_head.size()));
  const TelemetryHistory h = read_history_import(historian(10), import_plan_from_json(import), "x");
  // Kelvin becomes Celsius, 372.15 K giving about 99. The expected value is written as the
  // subtraction so that it rounds as the conversion does and can be compared exactly.
  EXPECT_EQ(h.data.find("motor_temp_c")->at(0), 372.15 - 273.15);
}

TEST(InspectCommand, RefusesAMissingFileAndWrongArguments) {
  std::ostringstream out, err;
  EXPECT_EQ(run_inspect_command({}, out, err), 2);
  EXPECT_EQ(err.str(), "usage: ravolith-welvantis inspect FILE\n");
  // Empties the buffer, so the next check sees the second message alone.
  err.str("");
  EXPECT_EQ(run_inspect_command({"/nonexistent/x.csv"}, out, err), 1);
  EXPECT_EQ(err.str(), "ravolith-welvantis: cannot read '/nonexistent/x.csv'.\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace rvlt
