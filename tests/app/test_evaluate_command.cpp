// `ravolith-welvantis evaluate`: the figures of alarm episodes against
// per-row labels, and the command over labelled files.
#include "app/evaluate_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/support/harness.h"

namespace rvlt {
namespace {

using testing::TempDir;

AlarmEpisode episode(std::size_t start, std::size_t raised, std::optional<std::size_t> end,
                     std::string source = "score") {
  AlarmEpisode e;
  e.source = std::move(source);
  e.start_row = start;
  e.raised_row = raised;
  e.end_row = end;
  return e;
}

// Twenty rows a second apart; rows 10-14 and 17-18 are two labelled
// faults; rows before 5 are the baseline.
TEST(EvaluateCommand, FiguresOfHandMadeEpisodes) {
  TelemetryHistory h;
  for (int i = 0; i < 20; ++i) h.timestamps.push_back(Instant{} + std::chrono::seconds(i));
  std::vector<bool> labels(20, false);
  for (int i : {10, 11, 12, 13, 14, 17, 18}) labels[static_cast<std::size_t>(i)] = true;
  const std::vector<AlarmEpisode> episodes = {
      episode(1, 2, 4),                 // inside the baseline: not scored
      episode(6, 7, 8),                 // a false episode
      episode(12, 13, 16),              // the first fault, raised 3 s after it began; one row over
      episode(9, 9, 9, "no_data"),      // a gap is not a score alarm
      episode(18, 18, std::nullopt),    // the second fault, open to the end
  };
  const AlarmScore s = score_alarms(h, episodes, labels, 5);
  // Rows 12, 13, 14, 18 found; 6, 7, 15, 19 false; 10, 11, 17 missed; of
  // the 8 normal rows 4 are quiet.
  EXPECT_EQ(s.true_positive, 4u);
  EXPECT_EQ(s.false_positive, 4u);
  EXPECT_EQ(s.false_negative, 3u);
  EXPECT_EQ(s.true_negative, 4u);
  EXPECT_DOUBLE_EQ(s.f1(), 8.0 / 15.0);
  EXPECT_DOUBLE_EQ(s.false_alarm_rate(), 0.5);
  EXPECT_DOUBLE_EQ(s.miss_rate(), 3.0 / 7.0);
  EXPECT_EQ(s.events, 2u);
  EXPECT_EQ(s.events_detected, 2u);
  // The open episode covers a labelled row, so only one is false, over
  // 8 seconds of normal data.
  EXPECT_EQ(s.false_episodes, 1u);
  EXPECT_DOUBLE_EQ(s.false_episodes_per_hour(), 450.0);
  // Delays of 3 s and 1 s.
  EXPECT_DOUBLE_EQ(s.median_delay_seconds(), 2.0);

  AlarmScore none = score_alarms(h, {}, labels, 5);
  EXPECT_DOUBLE_EQ(none.f1(), 0.0);
  EXPECT_DOUBLE_EQ(none.miss_rate(), 1.0);
  EXPECT_EQ(none.events_detected, 0u);
  EXPECT_TRUE(std::isnan(none.median_delay_seconds()));
  none.add(s);
  EXPECT_EQ(none.files, 2u);
  EXPECT_EQ(none.events, 4u);
}

// A ';'-separated labelled run: a quiet rate and temperature, the rate
// down by a fifth over rows 300-399.
std::string labelled_run(bool with_label) {
  std::string text = "datetime;Volume Flow RateRMS;Temperature;Current";
  text += with_label ? ";anomaly\n" : "\n";
  for (int i = 0; i < 500; ++i) {
    const bool fault = i >= 300 && i < 400;
    char time[32];
    std::snprintf(time, sizeof time, "2020-03-09 10:%02d:%02d", i / 60, i % 60);
    const double wobble = 0.3 * std::sin(0.7 * i) + 0.2 * std::sin(2.3 * i);
    text += std::string(time) + ";" + std::to_string((fault ? 25.0 : 32.0) + wobble) + ";" +
            std::to_string(70.0 + wobble) + ";" + std::to_string(1.0 + 0.1 * wobble);
    text += with_label ? (fault ? ";1\n" : ";0\n") : "\n";
  }
  return text;
}

const std::vector<std::string> RIG_MAP = {"--map", "Volume Flow RateRMS=liquid_rate_bpd:L/min",
                                          "--map", "Temperature=motor_temp_c",
                                          "--map", "Current=motor_current_a"};

std::vector<std::string> with_map(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin() + 1, RIG_MAP.begin(), RIG_MAP.end());
  return arguments;
}

TEST(EvaluateCommand, ScoresAFolderOfLabelledRuns) {
  TempDir dir;
  std::ofstream(dir.path() / "run_a.csv") << labelled_run(true);
  const std::string csv = (dir.path() / "out" / "figures.csv").string();
  std::filesystem::create_directory(dir.path() / "out");
  const auto run = testing::run_to_end(
      with_map({"evaluate", "--baseline-rows", "200", "--csv", csv, dir.path().string()}), dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[1/1] "), std::string::npos);
  EXPECT_TRUE(run.out.starts_with("FILE")) << run.out;
  EXPECT_NE(run.out.find("run_a.csv"), std::string::npos);
  EXPECT_NE(run.out.find("\nALL "), std::string::npos);
  std::ifstream in(csv);
  std::stringstream figures;
  figures << in.rdbuf();
  const std::string text = figures.str();
  const std::size_t all = text.find("\nALL,");
  ASSERT_NE(all, std::string::npos) << text;
  // 300 scored rows, the one fault found, most of its rows alarmed and
  // hardly any other.
  std::stringstream line(text.substr(all + 5));
  std::string rows, f1, false_alarms, miss, events, detected;
  std::getline(line, rows, ',');
  std::getline(line, f1, ',');
  std::getline(line, false_alarms, ',');
  std::getline(line, miss, ',');
  std::getline(line, events, ',');
  std::getline(line, detected, ',');
  EXPECT_EQ(rows, "300");
  EXPECT_GT(std::stod(f1), 0.8);
  EXPECT_LT(std::stod(false_alarms), 0.2);
  EXPECT_EQ(events, "1");
  EXPECT_EQ(detected, "1");

  // The same faults named in a known-events file score the same.
  TempDir unlabelled;
  std::ofstream(unlabelled.path() / "run_a.csv") << labelled_run(false);
  const std::string events_path = (unlabelled.path() / "events.txt").string();
  std::ofstream(events_path) << "file,start,end\nrun_a.csv,2020-03-09 10:05:00,2020-03-09 10:06:39\n";
  const auto by_events = testing::run_to_end(
      with_map({"evaluate", "--baseline-rows", "200", "--events", events_path,
                (unlabelled.path() / "run_a.csv").string()}),
      unlabelled.path());
  ASSERT_EQ(by_events.status, 0) << by_events.err;
  EXPECT_EQ(by_events.out, run.out);
}

// A run without labels is a fault-free one: every alarm on it is false.
TEST(EvaluateCommand, AnUnlabelledRunCountsAsNormal) {
  TempDir dir;
  std::ofstream(dir.path() / "run_b.csv") << labelled_run(false);
  const std::string csv = (dir.path() / "figures.csv").string();
  const auto run = testing::run_to_end(
      with_map({"evaluate", "--baseline-rows", "200", "--csv", csv, (dir.path() / "run_b.csv").string()}),
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("no label column 'anomaly': every row counted as normal"), std::string::npos) << run.err;
  std::ifstream in(csv);
  std::stringstream figures;
  figures << in.rdbuf();
  // No fault: an F1 of 0, no miss rate or delay, the step's rows false
  // alarms and no fault to find.
  const std::string text = figures.str();
  const std::size_t all = text.find("\nALL,300,0.0,");
  ASSERT_NE(all, std::string::npos) << text;
  EXPECT_NE(text.find(",,0,0,", all), std::string::npos) << text;
}

TEST(EvaluateCommand, RefusesWhatItCannotScore) {
  TempDir dir;
  std::ofstream(dir.path() / "unlabelled.csv") << labelled_run(false);
  const std::string file = (dir.path() / "unlabelled.csv").string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"evaluate"}, 2, "usage: ravolith-welvantis evaluate"},
      {{"evaluate", "--baseline-rows", "3", file}, 2, "--baseline-rows"},
      {{"evaluate", "--frobnicate", file}, 2, "unknown option --frobnicate"},
      {{"evaluate", "--baseline-rows", "600", "--label-column", "Current", file}, 1, "fewer rows than the baseline"},
      {{"evaluate", (dir.path() / "missing.csv").string()}, 1, "missing.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto run = testing::run_to_end(c.arguments, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Help is an answer, not an error.
  const auto help = testing::run_to_end({"evaluate", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: ravolith-welvantis evaluate")) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace rvlt
