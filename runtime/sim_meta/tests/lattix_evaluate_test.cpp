// The evaluation driver over a fake engine and the replaceable clock: the first-call sequence,
// the run-time trial and its decisions, the adaptive re-planning, the failure paths, the
// clustering settings, and two instances evaluated at once on two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "lattix_graphs.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/json.hpp"
#include "quarbel_solvers/clock.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace lattix_graphs;
namespace clk = quarbel_solvers::clock;
using Calls = std::vector<std::string>;

// The fake clock: every model call advances it by the time the fake engine says it takes.
double NOW = 0.0;
// Installed as the clock by Driver::SetUp. A duration measured through it is the sum of what
// FakeExec added to NOW in between, so tests can compare recorded times with == and do not depend
// on the machine's speed.
double fake_now() {
  return NOW;
}

// Records every call; op(0) takes `seq_ms`, a parallel run `par_ms`, a task `task_ms`.
class FakeExec : public Exec {
 public:
  // The name is logged before the failure check, so a failing call still shows up in `calls`, but
  // it returns before NOW is advanced. With fail_on "ode", fail_skip 1 and fail_left 1, the first
  // "ode" passes, the second fails and the third passes again.
  quarbel::Status op(int mode, std::uint32_t index) override {
    const std::string name = mode == 0 ? "ode" : mode == 1 ? "lkv" : "task " + std::to_string(index);
    calls.push_back(name);
    if (fail_on == name && fail_skip > 0) {
      --fail_skip;
    } else if (fail_on == name && fail_left > 0) {
      --fail_left;
      return quarbel::fail("model failed at " + name);
    }
    // Mode 1 adds no time, so a run step made of "lkv" and a 9 ms parallel run measures exactly 9.
    NOW += mode == 0 ? seq_ms : mode == 2 ? task_ms : 0.0;
    return {};
  }
  bool can_parallel() override { return parallel_ok; }
  // `decided` goes into the logged name, which lets tests tell a trial run from one made under a
  // decision. This call does not look at fail_on, so a parallel run cannot be made to fail here.
  quarbel::Status parallel(const Plan& plan, bool decided) override {
    calls.push_back(decided ? "parallel decided" : "parallel");
    last_plan_id = plan.id;
    NOW += par_ms;
    return {};
  }
  Calls calls;
  double seq_ms = 10.0, par_ms = 9.0, task_ms = 0.25;  // exact in binary
  bool parallel_ok = true;
  std::string fail_on;
  int fail_skip = 0;  // calls named `fail_on` that pass before the failing ones
  int fail_left = 0;
  std::uint64_t last_plan_id = 0;
};

// Three tasks: 0, then 1 and 2 depending on 0.
std::vector<TaskDeps> three_tasks() {
  // Dependencies are task indices counted from 0; the second value is the equation number. Tasks
  // 0, 1 and 2 carry equations 5, 6 and 7, the numbers an imported clustering refers to.
  return {TaskDeps{{}, 5}, TaskDeps{{0}, 6}, TaskDeps{{0}, 7}};
}

Config config_with(unsigned threads = 4) {
  Config c;
  c.num_threads = threads;
  return c;
}

// Puts NOW back to the same start for each test and takes fake_now out again afterwards, so tests
// outside this fixture that measure real work, such as TwoInstances, do not read a clock that
// stands still.
class Driver : public testing::Test {
 protected:
  void SetUp() override {
    NOW = 128.0;
    clk::set_clock(fake_now);
  }
  void TearDown() override { clk::set_clock(nullptr); }

  // `can_parallel` is what the loader is told and settles whether the trial is disabled. It is
  // separate from FakeExec::parallel_ok, which answers the same question during an evaluation;
  // tests set the two apart to reach both paths.
  std::optional<State> single(Config c = config_with(), bool can_parallel = true) {
    return make_state("m", three_tasks(), std::move(c), Mode::SinglePlan, can_parallel);
  }
  // The state must be present and in the matching mode: std::get throws std::bad_variant_access
  // when the variant holds the other one.
  static SinglePlan& sp(std::optional<State>& s) { return std::get<SinglePlan>(s->mode); }
  static Adaptive& ad(std::optional<State>& s) { return std::get<Adaptive>(s->mode); }
};

TEST_F(Driver, NoStateNoModelCall) {
  std::optional<State> none;
  FakeExec exec;
  const auto r = evaluate_ode(none, exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "lattixauto: no task system loaded");
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(Driver, FirstCallSequence) {
  auto state = single();
  FakeExec exec;
  ASSERT_TRUE(evaluate_ode(state, exec));
  // Two whole evaluations come first, then the profiling pass ("lkv" and each task by itself),
  // then the run step ("lkv" and the parallel run). Planning sits between the last task and the
  // second "lkv".
  EXPECT_EQ(exec.calls, (Calls{"ode", "ode", "lkv", "task 0", "task 1", "task 2", "lkv", "parallel"}));
  EXPECT_TRUE(sp(state).planned);
  ASSERT_TRUE(sp(state).plan);
  EXPECT_EQ(exec.last_plan_id, sp(state).plan->id);
  EXPECT_TRUE(sp(state).plan->levels.empty());  // single-plan mode plans without level lists
  // The run step is the sole source of samples: the 10 ms evaluations and the profiled tasks
  // before it leave no trace in the trial. With no samples of either kind yet, parallel goes
  // first.
  EXPECT_EQ(sp(state).trial.par_times, (std::vector<double>{9.0}));
  // Later calls run only the run step: sequential next, since parallel has one sample more.
  exec.calls.clear();
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(exec.calls, (Calls{"ode"}));
}

TEST_F(Driver, LoaderBuildsTheTaskGraph) {
  const TaskSystem s = task_system_from("model", {TaskDeps{{}, 5}, TaskDeps{{0}, -3}, TaskDeps{{0, 1}, 9}}, 3);
  EXPECT_EQ(s.name, "model");
  EXPECT_EQ(s.num_threads, 3u);
  EXPECT_FALSE(s.levels_valid);
  ASSERT_EQ(s.clusters.size(), 4u);
  EXPECT_TRUE(s.clusters[0]->tasks.empty());
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(s.clusters[i + 1]->tasks.size(), 1u);
    EXPECT_EQ(s.clusters[i + 1]->tasks[0].index, i);
    EXPECT_EQ(s.clusters[i + 1]->tasks[0].cost, 0.0);
  }
  EXPECT_EQ(s.clusters[2]->tasks[0].eq, -3);
  // Cluster ids are task indices plus 1, since id 0 is the root. Task 2 depends on 0 and 1, which
  // gives 1 -> 3 and 2 -> 3. Task 0 depends on nothing, so it hangs from the root as 0 -> 1.
  EXPECT_EQ(edges(s), (std::vector<Edge>{{0, 1}, {1, 2}, {1, 3}, {2, 3}}));
}

TEST_F(Driver, LoaderStartsAFreshTrial) {
  auto on = single(config_with(), true);
  auto off = single(config_with(), false);
  EXPECT_FALSE(sp(on).trial.disabled);
  EXPECT_TRUE(sp(off).trial.disabled);
  EXPECT_EQ(sp(on).trial.decision, Decision::Trial);
  EXPECT_FALSE(sp(on).trial.reported);
  EXPECT_FALSE(sp(on).planned);
}

TEST_F(Driver, WithoutWorkersEverythingIsSequentialAndUndecided) {
  auto state = single();
  FakeExec exec;
  // The loader was told that parallel runs are possible, so the trial is enabled, yet the engine
  // refuses them at run time. With no parallel samples there is nothing to compare, and even 1000
  // evaluations, five times the usual 200, bring no decision.
  exec.parallel_ok = false;
  Capture log;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(std::count(exec.calls.begin(), exec.calls.end(), "parallel"), 0);
  EXPECT_TRUE(sp(state).trial.par_times.empty());
  EXPECT_EQ(sp(state).trial.decision, Decision::Trial);
  EXPECT_EQ(log.take(), "");
}

TEST_F(Driver, LoaderWithoutParallelRecordsNothing) {
  const std::size_t evaluations = env_count("QUARBEL_LATTIX_DISABLED_EVALS", 1000000);
  auto state = single(config_with(1), false);
  FakeExec exec;
  exec.parallel_ok = false;
  for (std::size_t i = 0; i < evaluations; ++i) {
    ASSERT_TRUE(evaluate_ode(state, exec));
    // Keeps the call log small over a million evaluations. The assertions below look at the
    // trial's sample lists, which must stay empty however long a disabled instance runs.
    if (exec.calls.size() > 64) exec.calls.clear();
  }
  EXPECT_TRUE(sp(state).trial.seq_times.empty());
  EXPECT_TRUE(sp(state).trial.par_times.empty());
  EXPECT_EQ(sp(state).trial.decision, Decision::Trial);
}

struct DecisionCase {
  const char* name;
  double par_ms;
  Decision expected;
  std::string line;
};
void PrintTo(const DecisionCase& c, std::ostream* os) {
  *os << c.name;
}
class TrialDecision : public Driver, public testing::WithParamInterface<DecisionCase> {};

// Runs alternate and begin with a parallel one, and the first call's run step already counts.
// After 199 evaluations there are 100 parallel and 99 sequential samples; the 200th adds the
// missing sequential one and decides. The call after that shows the decision being followed.
TEST_P(TrialDecision, DecidesAfterTwoHundredEvaluations) {
  auto state = single();
  FakeExec exec;
  exec.par_ms = GetParam().par_ms;
  Capture log;
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(sp(state).trial.decision, Decision::Trial);
  EXPECT_EQ(log.take(), "");
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(sp(state).trial.decision, GetParam().expected);
  EXPECT_EQ(log.take(), GetParam().line);
  exec.calls.clear();
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(exec.calls.back(),
            GetParam().expected == Decision::Parallel ? "parallel decided" : "ode");
}

INSTANTIATE_TEST_SUITE_P(
    Medians, TrialDecision,
    testing::Values(
        DecisionCase{"par_9_seq_10_parallel", 9.0, Decision::Parallel,
                     " : Evaluating the task graph on 4 threads takes 9 ms, faster than the 10 ms "
                     "it takes sequentially; keeping the threads\n"},
        DecisionCase{"par_9_6_seq_10_sequential", 9.6, Decision::Sequential,
                     " : Evaluating the task graph on 4 threads takes 9.6 ms, no faster than the "
                     "10 ms it takes sequentially; continuing sequentially\n"}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// Feeds a trial `par` and `seq` samples alternately, parallel first, as the driver does.
void feed(ParTrial& t, double par, double seq, int pairs = 100) {
  // With the default 100 pairs the decision falls on the very last record, so no call of this loop
  // is counted in decided_calls. Tests that count up to DECISION_CALLS afterwards rely on that.
  for (int i = 0; i < pairs; ++i) {
    t.record(true, 4, par);
    t.record(false, 4, seq);
  }
}

TEST(TrialRecord, RepeatedDecisionIsNotLoggedAgainFlippedOneIs) {
  ParTrial t;
  Capture log;
  feed(t, 9.0, 10.0);
  EXPECT_NE(log.take(), "");
  // Records made under a decision are counted, not sampled, so their time of 1.0 has no effect.
  // After DECISION_CALLS of them the trial reopens, while `reported` keeps the last logged
  // decision; that is how the second, equal result stays silent.
  for (std::uint32_t i = 0; i < DECISION_CALLS; ++i) t.record(true, 4, 1.0);
  ASSERT_EQ(t.decision, Decision::Trial);
  feed(t, 9.0, 10.0);
  EXPECT_EQ(t.decision, Decision::Parallel);
  EXPECT_EQ(log.take(), "");  // the same decision again
  // Sequential records count towards the reopening just as parallel ones do. The next trial then
  // ends the other way, differs from `reported` and is logged.
  for (std::uint32_t i = 0; i < DECISION_CALLS; ++i) t.record(false, 4, 1.0);
  feed(t, 9.6, 10.0);
  EXPECT_EQ(t.decision, Decision::Sequential);
  EXPECT_EQ(log.take(),
            " : Evaluating the task graph on 4 threads takes 9.6 ms, no faster than the 10 ms it "
            "takes sequentially; continuing sequentially\n");
  EXPECT_EQ(t.reported, Decision::Sequential);
}

TEST(TrialRecord, MedianIsTheUpperMiddleElement) {
  // Parallel samples 1.0 (50 of them) and 9.6 (50): the element at 50 is 9.6, not below
  // 0.95 × 10, so Sequential; a lower or averaged median would have chosen Parallel.
  ParTrial t;
  Capture log;
  for (int i = 0; i < 100; ++i) {
    // The two values arrive interleaved, so the median has to come from ordering the samples and
    // not from their arrival order. Sorted, positions 0 to 49 hold 1.0 and 50 to 99 hold 9.6.
    t.record(true, 4, i % 2 ? 1.0 : 9.6);
    t.record(false, 4, 10.0);
  }
  EXPECT_EQ(t.decision, Decision::Sequential);
  EXPECT_NE(log.take().find("takes 9.6 ms"), std::string::npos);
}

TEST(TrialRecord, MedianOfAnOddCountIsTheMiddleElement) {
  // 151 parallel samples 0..150 in a shuffled order: the median is the element at 75.
  ParTrial t;
  Capture log;
  // 151 is prime, so i * 37 modulo 151 hits each of 0 to 150 exactly once: 0, 37, 74, 111, 148, 34
  // and so on. The result, 75, is far below 0.95 × 1000, hence Parallel.
  for (int i = 0; i < 151; ++i) t.record(true, 4, static_cast<double>((i * 37) % 151));
  for (int i = 0; i < 100; ++i) t.record(false, 4, 1000.0);
  EXPECT_EQ(t.decision, Decision::Parallel);
  EXPECT_NE(log.take().find("takes 75 ms"), std::string::npos);
}

TEST(TrialRecord, NotANumberMedianGivesSequential) {
  ParTrial t;
  Capture log;
  // A comparison with not-a-number is false, so "below 0.95 × 10" does not hold and the trial
  // falls to Sequential. Rewriting the test as its negation would turn this case into Parallel.
  feed(t, std::numeric_limits<double>::quiet_NaN(), 10.0);
  EXPECT_EQ(t.decision, Decision::Sequential);
  EXPECT_NE(log.take().find("no faster than"), std::string::npos);
}

TEST(TrialRecord, NewTrialAfterTwentyThousandDecidedCalls) {
  ParTrial t;
  Capture log;
  feed(t, 9.0, 10.0);
  ASSERT_EQ(t.decision, Decision::Parallel);
  // Starts at 1 to stop one call short of the limit. The state checked next is the last one under
  // the decision; the single record after it reopens the trial and drops the counter and both
  // sample lists.
  for (std::uint32_t i = 1; i < DECISION_CALLS; ++i) t.record(true, 4, 1.0);
  EXPECT_EQ(t.decision, Decision::Parallel);
  EXPECT_EQ(t.decided_calls, DECISION_CALLS - 1);
  EXPECT_EQ(t.par_times.size(), 100u);  // decided calls add no samples
  t.record(true, 4, 1.0);
  EXPECT_EQ(t.decision, Decision::Trial);
  EXPECT_EQ(t.decided_calls, 0u);
  EXPECT_TRUE(t.par_times.empty());
  EXPECT_TRUE(t.seq_times.empty());
}

TEST(TrialRecord, DisabledRecordsNothing) {
  ParTrial t;
  t.disabled = true;
  // 500 pairs are five times what an enabled trial needs for a decision.
  feed(t, 9.0, 10.0, 500);
  EXPECT_TRUE(t.par_times.empty());
  EXPECT_TRUE(t.seq_times.empty());
  EXPECT_EQ(t.decision, Decision::Trial);
}

TEST_F(Driver, AdaptiveFirstCallPlansWithLevels) {
  std::optional<State> state = make_state("m", three_tasks(), config_with(), Mode::Adaptive, true);
  FakeExec exec;
  Capture log;
  ASSERT_TRUE(evaluate_ode(state, exec));
  // Profiling is this call's evaluation: no functionODE and no run step.
  EXPECT_EQ(exec.calls, (Calls{"lkv", "task 0", "task 1", "task 2"}));
  // The fields are the call number, the summed task costs, the mean and the baseline. Three
  // profiled tasks of 0.25 ms give 0.75; mean and baseline are still 0 because no evaluation has
  // been timed.
  EXPECT_EQ(log.take(), "S : 1 : 0.75 : 0 : 0\n");
  Adaptive& m = ad(state);
  EXPECT_TRUE(m.stable);
  ASSERT_TRUE(m.plan);
  EXPECT_FALSE(m.plan->levels.empty());
  EXPECT_EQ(m.calls, 1u);
  // The template keeps one cluster per task: clustering and profiling work on a copy, so a later
  // re-planning starts again from the unclustered graph.
  EXPECT_EQ(groups(m.base), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(m.base.clusters[1]->cost, 0.0);  // the template is never profiled
}

TEST_F(Driver, AdaptiveReplansWhenTheMeanDriftsPastHalfTheBaseline) {
  std::optional<State> state = make_state("m", three_tasks(), config_with(), Mode::Adaptive, true);
  FakeExec exec;
  ASSERT_TRUE(evaluate_ode(state, exec));
  Adaptive& m = ad(state);
  // Mean and baseline are set by hand to hit the limit exactly. At 15 the drift is 5, just half of
  // 10, and the plan stays; at 15.1 it is 5.1 and the call re-plans.
  m.baseline = 10.0;
  m.baseline_set = true;
  m.mean = 15.0;
  Capture log;
  exec.calls.clear();
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(log.take(), "");
  // An ordinary run step. It is the parallel one because the planning call before it took no
  // sample, so the trial is still empty and starts with parallel.
  EXPECT_EQ(exec.calls, (Calls{"lkv", "parallel"}));
  m.mean = 15.1;
  exec.calls.clear();
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(log.take(), "S : 3 : 0.75 : 15.1 : 10\n");
  // The re-planning call profiles the tasks one by one, and that pass also serves as its
  // evaluation, so no run step follows. The baseline then moves to 15.1; otherwise the same drift
  // would trigger again on the next call.
  EXPECT_EQ(exec.calls, (Calls{"lkv", "task 0", "task 1", "task 2"}));
  EXPECT_EQ(m.baseline, 15.1);
  EXPECT_TRUE(m.stable);
}

TEST_F(Driver, AdaptiveMeanCountsOnlyDecidedEvaluations) {
  std::optional<State> state = make_state("m", three_tasks(), config_with(), Mode::Adaptive, true);
  FakeExec exec;
  ASSERT_TRUE(evaluate_ode(state, exec));
  Adaptive& m = ad(state);
  // The planning call left no sample, so it takes 200 further evaluations to decide, 201 calls in
  // all.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(evaluate_ode(state, exec));
  ASSERT_EQ(m.trial.decision, Decision::Parallel);
  EXPECT_EQ(m.time_count, 1u);  // the deciding evaluation is the first under a decision
  EXPECT_EQ(m.mean, 10.0);      // the 200th evaluation was sequential, 10 ms
  EXPECT_TRUE(m.baseline_set);
  EXPECT_EQ(m.baseline, 10.0);
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(m.time_count, 2u);
  // The evaluation after the decision runs in parallel and takes 9 ms: (10 + 9) / 2 = 9.5. The
  // trial's own 199 earlier samples are not part of the mean.
  EXPECT_EQ(m.mean, 9.5);
  EXPECT_EQ(m.calls, 202u);
}

TEST_F(Driver, FailedFirstCallRepeatsTheSequence) {
  auto state = single();
  FakeExec exec;
  // Fails in the middle of profiling, after task 0 already has its cost. Since `planned` stays
  // false, the next call starts over from the first "ode" and does not resume at task 1.
  exec.fail_on = "task 1";
  exec.fail_left = 1;
  const auto r = evaluate_ode(state, exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "model failed at task 1");
  EXPECT_FALSE(sp(state).planned);
  EXPECT_TRUE(sp(state).trial.par_times.empty() && sp(state).trial.seq_times.empty());
  exec.calls.clear();
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(exec.calls, (Calls{"ode", "ode", "lkv", "task 0", "task 1", "task 2", "lkv", "parallel"}));
  EXPECT_TRUE(sp(state).planned);
}

struct FailCase {
  const char* name;
  std::string fail_on;
  int skip;      // successful calls of that kind before the failing one
  bool planned;  // whether the planning was done before the failure
};
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}
class FirstCallFailure : public Driver, public testing::WithParamInterface<FailCase> {};

// The engine's message must come back without a prefix or other change. No trial sample may remain
// either, even when the failure comes in the run step after planning has succeeded.
TEST_P(FirstCallFailure, ReturnsTheModelErrorUnchanged) {
  auto state = single();
  FakeExec exec;
  exec.fail_on = GetParam().fail_on;
  exec.fail_skip = GetParam().skip;
  exec.fail_left = 1;
  const auto r = evaluate_ode(state, exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "model failed at " + GetParam().fail_on);
  EXPECT_EQ(sp(state).planned, GetParam().planned);
  EXPECT_TRUE(sp(state).trial.par_times.empty() && sp(state).trial.seq_times.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FirstCallFailure,
    testing::Values(FailCase{"first_ode", "ode", 0, false}, FailCase{"second_ode", "ode", 1, false},
                    FailCase{"local_known_variables", "lkv", 0, false},
                    FailCase{"a_task", "task 2", 0, false},
                    // The planning is done; the run step that follows fails.
                    FailCase{"run_step_local_known_variables", "lkv", 1, true}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// The first call recorded the parallel sample, so the second one is due to run sequentially and
// meets the failing "ode". The duration of a failed run must not enter the medians; the earlier
// parallel sample stays.
TEST_F(Driver, FailedRunStepRecordsNothing) {
  auto state = single();
  FakeExec exec;
  ASSERT_TRUE(evaluate_ode(state, exec));
  exec.fail_on = "ode";
  exec.fail_left = 1;
  ASSERT_FALSE(evaluate_ode(state, exec));
  EXPECT_EQ(sp(state).trial.par_times.size(), 1u);
  EXPECT_TRUE(sp(state).trial.seq_times.empty());
}

// The stage files a first call writes under a clustering setting.
struct SettingCase {
  const char* name;
  std::string clustering;
  std::vector<std::string> files;
};
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.name;
}
class ClusteringSetting : public Driver, public testing::WithParamInterface<SettingCase> {};

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator gives no particular order, so the names are sorted to be comparable with
  // the expected lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(ClusteringSetting, RunsThePassesItNames) {
  testkit::TempDir dir;
  Config c = config_with();
  c.clustering = GetParam().clustering;
  // The ".json" ending is taken off before the stage number and name are added: "run.json" leads
  // to "run.00.initial.json". ImportReplacesThePasses passes plain "run" and gets the same form.
  c.dump_stages = dir.path() + "/run.json";
  auto state = single(c);
  FakeExec exec;
  Capture log;
  ASSERT_TRUE(evaluate_ode(state, exec));
  // The stage files stand for the passes that ran: one is written for the initial graph and one
  // after each pass, so the complete listing shows a missing pass as well as an extra one.
  EXPECT_EQ(files_in(dir.path()), GetParam().files);
}

const std::vector<std::string> DEFAULT_FILES{"run.00.initial.json",
                                             "run.01.cluster_merge_common.json",
                                             "run.02.cluster_merge_level_for_bins.json"};
// An unknown name is not an error but gives the default pair. Each single pass answers to its name
// with and without "cluster_", and "none" leaves just the initial stage.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClusteringSetting,
    testing::Values(
        SettingCase{"default", "default", DEFAULT_FILES},
        SettingCase{"capitalised_Default_is_default", "Default", DEFAULT_FILES},
        SettingCase{"unknown_is_default", "fastest", DEFAULT_FILES},
        SettingCase{"none", "none", {"run.00.initial.json"}},
        SettingCase{"fixed_width_min_height", "fixed_width_min_height",
                    {"run.00.initial.json", "run.01.cluster_fixed_width_min_height.json"}},
        SettingCase{"cluster_fixed_width_min_height", "cluster_fixed_width_min_height",
                    {"run.00.initial.json", "run.01.cluster_fixed_width_min_height.json"}},
        SettingCase{"merge_across_levels", "merge_across_levels",
                    {"run.00.initial.json", "run.01.cluster_merge_across_levels.json"}},
        SettingCase{"cluster_merge_across_levels", "cluster_merge_across_levels",
                    {"run.00.initial.json", "run.01.cluster_merge_across_levels.json"}}),
    [](const testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

TEST_F(Driver, SettingsPickTheSamePassUnderBothNames) {
  for (const auto& [x, y] : std::vector<std::pair<std::string, std::string>>{
           {"fixed_width_min_height", "cluster_fixed_width_min_height"},
           {"merge_across_levels", "cluster_merge_across_levels"},
           {"Default", "default"}}) {
    Config cx = config_with(), cy = config_with();
    cx.clustering = x;
    cy.clustering = y;
    auto sx = single(cx), sy = single(cy);
    FakeExec ex, ey;
    // Both evaluations run on the fake clock and profile identical costs of 0.25 per task, so a
    // difference in groups or plan can come from nothing but the setting.
    Capture log;
    ASSERT_TRUE(evaluate_ode(sx, ex));
    ASSERT_TRUE(evaluate_ode(sy, ey));
    EXPECT_EQ(groups(sp(sx).system), groups(sp(sy).system)) << x;
    EXPECT_EQ(sp(sx).plan->tasks, sp(sy).plan->tasks) << x;
  }
}

TEST_F(Driver, ImportReplacesThePasses) {
  testkit::TempDir dir;
  Config c = config_with();
  // Equations 6 and 7 belong to tasks 1 and 2, which become one cluster. Task 0 is not named in
  // the file and keeps its own, so the log speaks of 2 clusters although the file lists one.
  c.import_clustering = dir.file("c.json", R"({"clusters": [{"eqs": [6, 7]}]})");
  c.dump_stages = dir.path() + "/run";
  auto state = single(c);
  FakeExec exec;
  Capture log;
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(groups(sp(state).system), (std::vector<std::vector<std::uint32_t>>{{0}, {1, 2}}));
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"c.json", "run.00.initial.json", "run.01.imported.json"}));
  EXPECT_NE(log.take().find("Imported lattixauto clustering (2 clusters) from "), std::string::npos);
}

TEST_F(Driver, ExportWritesTheProfiledGraphAndTheClusters) {
  testkit::TempDir dir;
  Config c = config_with();
  c.export_task_graph = dir.path() + "/graph.json";
  // `single` takes its Config by value, so `c` still holds the export path for the checks below.
  auto state = single(c);
  FakeExec exec;
  Capture log;
  ASSERT_TRUE(evaluate_ode(state, exec));
  EXPECT_EQ(log.take(), "Exported lattixauto task graph to " + *c.export_task_graph + "\n");
  const auto doc = Json::parse([&] {
    std::string text;
    read_whole_file(*c.export_task_graph, text);
    return text;
  }());
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->find("clusters"), nullptr);
  ASSERT_NE(doc->find("tasks"), nullptr);
  EXPECT_EQ(doc->find("tasks")->as_array().size(), 3u);  // the graph before clustering
}

// Settings whose files fail end the first call with the file's error, unplanned.
struct SettingFailure {
  const char* name;
  // Applied to a fresh config_with() before the state is made, so each case changes one setting
  // and leaves the others at their defaults.
  std::function<void(Config&)> set;
  std::string message;
};
void PrintTo(const SettingFailure& c, std::ostream* os) {
  *os << c.name;
}
class FailingSetting : public Driver, public testing::WithParamInterface<SettingFailure> {};

TEST_P(FailingSetting, EndsTheFirstCallUnplanned) {
  Config c = config_with();
  GetParam().set(c);
  auto state = single(c);
  FakeExec exec;
  const auto r = evaluate_ode(state, exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().message);
  // A file error during planning leaves the instance unplanned, as a model error does, and the
  // call ends before any run step.
  EXPECT_FALSE(sp(state).planned);
  EXPECT_EQ(std::count(exec.calls.begin(), exec.calls.end(), "parallel"), 0);
}

// The directory in these paths is missing, so opening fails whatever permissions the user running
// the tests has.
INSTANTIATE_TEST_SUITE_P(
    Files, FailingSetting,
    testing::Values(
        SettingFailure{"unwritable_stage_dump",
                       [](Config& c) { c.dump_stages = "/nonexistent-quarbel-dir/run"; },
                       "Fatal : Could not open '/nonexistent-quarbel-dir/run.00.initial.json' for "
                       "writing the lattixauto stage 'initial'."},
        // The import's failure carries exactly one "Fatal : ".
        SettingFailure{"unreadable_import",
                       [](Config& c) { c.import_clustering = "/nonexistent-quarbel-dir/c.json"; },
                       "Fatal : Could not open clustering json '/nonexistent-quarbel-dir/c.json'."},
        SettingFailure{"unwritable_export",
                       [](Config& c) { c.export_task_graph = "/nonexistent-quarbel-dir/graph.json"; },
                       "Fatal : Could not open '/nonexistent-quarbel-dir/graph.json' for writing "
                       "the lattixauto task graph."}),
    [](const testing::TestParamInfo<SettingFailure>& info) { return std::string(info.param.name); });

// A model whose right-hand side is a chain of sines over its task graph; op(0) evaluates every
// task in order, a parallel run evaluates the plan's clusters in a shuffled order that respects
// their predecessors. Results must not depend on which of the two ran.
class SineModel : public Exec {
 public:
  SineModel(std::vector<TaskDeps> tasks, std::uint64_t seed)
      : tasks_(std::move(tasks)), y_(tasks_.size(), 0.0), rng_(seed) {}
  quarbel::Status op(int mode, std::uint32_t index) override {
    if (mode == 0) {
      // Index order is a valid order because a task depends on earlier tasks alone; the model
      // relies on this for its graphs.
      for (std::uint32_t i = 0; i < tasks_.size(); ++i) task(i);
    } else if (mode == 2) {
      task(index);
    }
    return {};
  }
  bool can_parallel() override { return true; }
  quarbel::Status parallel(const Plan& plan, bool) override {
    // `waiting[k]` counts the predecessors of cluster k that have not run yet, and `after` holds
    // the same edges the other way round. A predecessor listed twice is counted twice and also
    // taken off twice, so the count still reaches 0.
    std::vector<std::size_t> waiting(plan.tasks.size());
    std::vector<std::vector<std::size_t>> after(plan.tasks.size());
    std::vector<std::size_t> ready;
    for (std::size_t k = 0; k < plan.tasks.size(); ++k) {
      waiting[k] = plan.preds[k].size();
      for (const auto p : plan.preds[k]) after[static_cast<std::size_t>(p)].push_back(k);
      if (waiting[k] == 0) ready.push_back(k);
    }
    while (!ready.empty()) {
      // Picks a random cluster among those whose predecessors are done, so different seeds give
      // different schedules of the same plan. Clusters on a cycle would not become ready, and
      // their outputs would keep the values of the step before.
      const std::size_t pick = rng_() % ready.size();
      const std::size_t k = ready[pick];
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
      for (const auto t : plan.tasks[k]) task(t);
      for (const auto k2 : after[k]) {
        if (--waiting[k2] == 0) ready.push_back(k2);
      }
    }
    return {};
  }
  void set_time(double t) { t_ = t; }
  const std::vector<double>& y() const { return y_; }

 private:
  // Reads the outputs of its dependencies, which must already belong to the current step. A task
  // run too early picks up the previous step's value and ends in a different result. The summands
  // are added in the order of `deps`, not of the schedule, so a correct run is the same to the
  // last bit.
  void task(std::uint32_t i) {
    double sum = t_ + 0.1 * i;
    for (const auto d : tasks_[i].deps) sum += y_[static_cast<std::size_t>(d)];
    y_[i] = std::sin(sum);
  }
  // Must stay declared before y_: members are initialised in declaration order, and y_ takes its
  // size from tasks_.
  std::vector<TaskDeps> tasks_;
  std::vector<double> y_;
  double t_ = 0.0;
  std::mt19937_64 rng_;
};

// Evaluates `steps` right-hand sides of one instance and returns the outputs of each.
std::vector<std::vector<double>> run_instance(const std::vector<TaskDeps>& tasks, Mode mode,
                                              std::uint64_t seed, int steps) {
  Config c;
  c.num_threads = 4;
  // State and model are local to the call, so two concurrent calls share no more than what the
  // library itself shares.
  std::optional<State> state = make_state("m", tasks, c, mode, true);
  SineModel model(tasks, seed);
  std::vector<std::vector<double>> out;
  for (int i = 0; i < steps; ++i) {
    model.set_time(0.001 * i);
    // ADD_FAILURE because the fatal ASSERT macros work only in functions returning void. The loop
    // goes on, and the outputs are still collected for that step.
    if (!evaluate_ode(state, model)) ADD_FAILURE() << "evaluation failed";
    out.push_back(model.y());
  }
  return out;
}

TEST(TwoInstances, OnTwoThreadsGiveTheResultsOfEachAlone) {
  std::mt19937_64 rng(48);
  const auto a = random_tasks(rng, 400);
  const auto b = random_tasks(rng, 400);
  const int steps = 600;  // past the trial's 200 evaluations
  const auto alone_a = run_instance(a, Mode::SinglePlan, 1, steps);
  const auto alone_b = run_instance(b, Mode::Adaptive, 2, steps);
  std::vector<std::vector<double>> together_a, together_b;
  // The seeds differ from those of the runs alone (3 against 1, 4 against 2), so the schedules
  // differ too. The trial also uses measured times here and may decide otherwise; the outputs must
  // not depend on either.
  std::thread ta([&] { together_a = run_instance(a, Mode::SinglePlan, 3, steps); });
  std::thread tb([&] { together_b = run_instance(b, Mode::Adaptive, 4, steps); });
  ta.join();
  tb.join();
  ASSERT_EQ(together_a.size(), alone_a.size());
  for (int i = 0; i < steps; ++i) {
    // Compares the bytes of the doubles, 8 each, with no tolerance. This is stricter than ==,
    // which takes 0.0 and -0.0 for equal.
    ASSERT_EQ(std::memcmp(together_a[i].data(), alone_a[i].data(), alone_a[i].size() * 8), 0) << i;
    ASSERT_EQ(std::memcmp(together_b[i].data(), alone_b[i].data(), alone_b[i].size() * 8), 0) << i;
  }
}

TEST(TwoInstances, PlanIdsStayDistinctAcrossInstances) {
  std::mt19937_64 rng(5);
  const auto tasks = random_tasks(rng, 50);
  // Sized before the threads start: each writes its own element, so the vector needs no lock, and
  // the ids are read after both joins.
  std::vector<std::uint64_t> ids(2);
  auto plan_one = [&](int k) {
    Config c;
    c.num_threads = 2;
    std::optional<State> s = make_state("m", tasks, c, Mode::SinglePlan, true);
    SineModel model(tasks, 9);
    if (!evaluate_ode(s, model)) ADD_FAILURE();
    ids[static_cast<std::size_t>(k)] = std::get<SinglePlan>(s->mode).plan->id;
  };
  std::thread t0(plan_one, 0), t1(plan_one, 1);
  t0.join();
  t1.join();
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
