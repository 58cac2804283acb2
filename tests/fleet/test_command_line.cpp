// Where a job array's task finds its shard: --shard auto against each set of
// variables Slurm and Kubernetes give, and each way they can be wrong; then
// the real program refusing a broken set with exit status 2.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fleet/command_line.h"
#include "tests/fleet/fleet_fixture.h"

namespace rvlt::fleet {
namespace {

using Variables = std::map<std::string, std::string>;

// Stands in for the process environment, so the cases need not touch real variables. The lambda
// holds its own copy of the map and stays valid after the argument is gone. A missing name gives
// nullopt while a variable set to nothing gives an empty string; the two lead to different
// messages below.
Environment environment_of(const Variables& variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ShardFromEnvironment, TakesTheTaskFromEachKindOfJobArray) {
  struct Case {
    Variables variables;
    Shard want;
  };
  // The shard is (ID - MIN) / STEP and the number of shards (MAX - MIN) / STEP + 1, with a missing
  // STEP counting as 1. For 0-6:2, task 4 gives 4 / 2 = 2 of 6 / 2 + 1 = 4. When only COUNT is
  // given, the ID is taken as counted from 0.
  const Case cases[] = {
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, {2, 4}},
      // sbatch --array=1-4 numbers the tasks from 1.
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "4"}}, {0, 4}},
      {{{"SLURM_ARRAY_TASK_ID", "4"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_MAX", "4"}},
       {3, 4}},
      // --array=0-6:2 runs the tasks 0, 2, 4, 6.
      {{{"SLURM_ARRAY_TASK_ID", "4"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "6"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       {2, 4}},
      {{{"JOB_COMPLETION_INDEX", "0"}, {"RVLT_SHARD_COUNT", "3"}}, {0, 3}},
      {{{"JOB_COMPLETION_INDEX", "2"}, {"RVLT_SHARD_COUNT", "3"}}, {2, 3}},
      // Slurm first: a Kubernetes index left in the environment does not count.
      {{{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"JOB_COMPLETION_INDEX", "5"}}, {0, 2}},
      // A minus sign is read: "-0" is 0, and leading zeros count for nothing.
      {{{"JOB_COMPLETION_INDEX", "-0"}, {"RVLT_SHARD_COUNT", "003"}}, {0, 3}},
  };
  for (const Case& c : cases) {
    // The map is sorted by name, so the label printed on a failure is the value of the
    // alphabetically first variable, not the first one written in the case.
    EXPECT_EQ(shard_from_environment(environment_of(c.variables)), c.want) << c.variables.begin()->second;
  }
}

TEST(ShardFromEnvironment, NamesTheVariableThatIsMissingOrWrong) {
  // MIN and MAX are needed as a pair: either one alone is refused, even when COUNT is there and
  // would do by itself. When all are given they must agree, so a COUNT of 3 against 1 to 4 is an
  // error, as is an ID between two steps, such as 3 in 0, 2, 4, 6. A plus sign is refused although
  // a minus sign is read; "-0" therefore passes as an index, whose least value is 0, but not as a
  // count, whose least value is 1. A count too large to accept gets the same message as one too
  // small.
  const std::pair<Variables, const char*> cases[] = {
      {{}, "--shard auto: neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set"},
      {{{"SLURM_ARRAY_TASK_ID", "1"}},
       "--shard auto: SLURM_ARRAY_TASK_COUNT is not set (needed with SLURM_ARRAY_TASK_ID)"},
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "0"}},
       "--shard auto: SLURM_ARRAY_TASK_MAX is not set (needed with SLURM_ARRAY_TASK_ID)"},
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MAX", "3"}},
       "--shard auto: SLURM_ARRAY_TASK_MIN is not set (needed with SLURM_ARRAY_TASK_MAX)"},
      {{{"SLURM_ARRAY_TASK_ID", "one"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       "--shard auto: SLURM_ARRAY_TASK_ID is not a whole number of at least 0 ('one')"},
      {{{"SLURM_ARRAY_TASK_ID", ""}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       "--shard auto: SLURM_ARRAY_TASK_ID is not a whole number of at least 0 ('')"},
      {{{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "0"}},
       "--shard auto: SLURM_ARRAY_TASK_COUNT is not a whole number of at least 1 ('0')"},
      {{{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
       "--shard auto: SLURM_ARRAY_TASK_ID (4) is not one of the array's 4 tasks"},
      {{{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "4"}},
       "--shard auto: SLURM_ARRAY_TASK_ID (0) is not one of the array's 4 tasks"},
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_MIN", "5"}, {"SLURM_ARRAY_TASK_MAX", "1"}},
       "--shard auto: SLURM_ARRAY_TASK_MAX (1) lies below SLURM_ARRAY_TASK_MIN (5)"},
      {{{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_MAX", "4"}},
       "--shard auto: SLURM_ARRAY_TASK_COUNT (3) does not fit SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_MAX and "
       "SLURM_ARRAY_TASK_STEP (4 tasks)"},
      {{{"SLURM_ARRAY_TASK_ID", "3"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_MAX", "6"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       "--shard auto: SLURM_ARRAY_TASK_ID (3) is not one of the array's 4 tasks"},
      {{{"JOB_COMPLETION_INDEX", "0"}},
       "--shard auto: RVLT_SHARD_COUNT is not set (needed with JOB_COMPLETION_INDEX)"},
      {{{"JOB_COMPLETION_INDEX", "-1"}, {"RVLT_SHARD_COUNT", "2"}},
       "--shard auto: JOB_COMPLETION_INDEX is not a whole number of at least 0 ('-1')"},
      {{{"JOB_COMPLETION_INDEX", "0"}, {"RVLT_SHARD_COUNT", "2x"}},
       "--shard auto: RVLT_SHARD_COUNT is not a whole number of at least 1 ('2x')"},
      {{{"JOB_COMPLETION_INDEX", "-0"}, {"RVLT_SHARD_COUNT", "-0"}},
       "--shard auto: RVLT_SHARD_COUNT is not a whole number of at least 1 ('-0')"},
      {{{"JOB_COMPLETION_INDEX", "+1"}, {"RVLT_SHARD_COUNT", "2"}},
       "--shard auto: JOB_COMPLETION_INDEX is not a whole number of at least 0 ('+1')"},
      {{{"JOB_COMPLETION_INDEX", "0"}, {"RVLT_SHARD_COUNT", "1000000001"}},
       "--shard auto: RVLT_SHARD_COUNT is not a whole number of at least 1 ('1000000001')"},
      {{{"JOB_COMPLETION_INDEX", "2"}, {"RVLT_SHARD_COUNT", "2"}},
       "--shard auto: JOB_COMPLETION_INDEX (2) is not below RVLT_SHARD_COUNT (2)"},
  };
  // The whole message is compared, because it has to name the variable at fault: whoever reads a
  // failed array task's log has little else to go by. A case that returns a shard instead of
  // throwing is reported by ADD_FAILURE, since otherwise it would pass unnoticed.
  for (const auto& [variables, message] : cases) {
    try {
      shard_from_environment(environment_of(variables));
      ADD_FAILURE() << "no failure for " << message;
    } catch (const UsageError& error) {
      EXPECT_EQ(error.message, message);
    }
  }
}

TEST(ShardAuto, TheProgramRefusesABrokenArrayWithUsageStatus) {
  testing::TempDir dir;
  testing::write_well(dir, "fleet/a.csv", testing::shape(48));
  // An events file with only a header is accepted, so the backtest has nothing else to object to
  // and its status 2 comes from the shard.
  testing::write_file(dir / "events.csv", "asset,failure_at\n");
  // With a COUNT of 4 and no MIN the tasks are 0 to 3, so 7 is outside the array. Both variables
  // stay set for both commands, which must refuse them alike.
  const rvlt::testing::ScopedEnv id("SLURM_ARRAY_TASK_ID", "7");
  const rvlt::testing::ScopedEnv count("SLURM_ARRAY_TASK_COUNT", "4");
  for (const char* arguments : {"screen --quiet --shard auto fleet", "backtest --quiet --events events.csv --shard auto fleet"}) {
    const testing::Run run = testing::run_program(dir, arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    // Status 2 also answers other mistakes on the command line, so the text is checked too. It is
    // searched for rather than compared whole, which leaves the program free to print more around
    // it.
    EXPECT_NE(run.err.find("error: --shard auto: SLURM_ARRAY_TASK_ID (7) is not one of the array's 4 tasks"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace rvlt::fleet
