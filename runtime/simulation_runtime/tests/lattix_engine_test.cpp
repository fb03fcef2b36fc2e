// The native engine over generated parallel code (the lattice model): "lattixTask" runs the
// record's task functions under the call stage, lattix_parallel runs plans on the worker pool,
// and functionODE goes through the parallel evaluation once the record holds a task list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lattice_instance.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace lx = quarbel_simulation_runtime::lattix;
namespace ev = quarbel_sim_meta::lattix;
namespace driver = quarbel_sim_meta::driver;
using lattice_instance::Lattice;
using quarbel_testkit::ScopedFlags;

std::string message(const quarbel::Status& s) {
  return s ? std::string() : s.error().message;
}

std::vector<int> task_calls() {
  std::vector<int> calls;
  for (int k = 0; k < QBX_LATTICE_TASKS; ++k) calls.push_back(qbx_lattix_model_calls(k));
  return calls;
}

// ---- "lattixTask".

struct TaskCase {
  const char* name;
  bool loaded;
  std::int32_t index;
  std::int32_t stage_word;
  std::int32_t failing;  // the failing task, -1 none
  std::int32_t how;      // 0 a raise, 1 an error left pending
  bool called;           // the task function ran
  const char* error;     // "" success
  std::int32_t hit;      // the hit word afterwards
};
void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.name; }

class LattixTask : public ::testing::TestWithParam<TaskCase> {};

TEST_P(LattixTask, RunsTheRecordsTaskUnderTheCallStage) {
  const TaskCase& c = GetParam();
  Lattice m(c.loaded);
  m.p.set_stage_word(c.stage_word);
  qbx_lattix_model_failing_task = c.failing;
  qbx_lattix_model_fail_how = c.how;
  const auto r = m.p.engine->call2("lattixTask", 0, c.index);
  EXPECT_EQ(message(r), c.error);
  EXPECT_EQ(m.p.hit_word(), c.hit);
  if (c.index >= 0 && c.index < QBX_LATTICE_TASKS) {
    EXPECT_EQ(qbx_lattix_model_calls(c.index), c.called ? 1 : 0);
    if (c.called) {
      EXPECT_EQ(qbx_lattix_model_last_td(c.index), &m.p.thread.td);
    }
  }
  int others = 0;
  for (int k = 0; k < QBX_LATTICE_TASKS; ++k) {
    if (k != c.index) others += qbx_lattix_model_calls(k);
  }
  EXPECT_EQ(others, 0);
  EXPECT_EQ(qbx_error_pending(), nullptr);
  EXPECT_EQ(m.p.thread.td.error_stage, 0);
  EXPECT_EQ(m.p.thread.td.global_jumper, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, LattixTask,
    ::testing::Values(
        TaskCase{"NoRecordIsSuccessWithoutACall", false, 3, 0, -1, 0, false, "", 0},
        TaskCase{"RunsTheTask", true, 3, 0, -1, 0, true, "", 0},
        TaskCase{"RunsTheTaskInTheFrame", true, 20, 4, -1, 0, true, "", 0},
        TaskCase{"IndexPastTheListFails", true, 21, 0, -1, 0, false, "assertion failed", 0},
        TaskCase{"NegativeIndexFails", true, -1, 0, -1, 0, false, "assertion failed", 0},
        TaskCase{"RaiseInTheFrame", true, 5, 4, 5, 0, true, "assertion failed", 0},
        TaskCase{"RaiseAtStageWord0", true, 5, 0, 5, 0, true, "assertion failed", 0},
        TaskCase{"RaiseUnderStageWord1IsAHit", true, 5, 1, 5, 0, true, "", 1},
        TaskCase{"PendingUnderStageWord2IsAHit", true, 7, 2, 7, 1, true, "", 1},
        TaskCase{"PendingInTheFrame", true, 7, 4, 7, 1, true, "assertion failed", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lattix_parallel.

// One cluster per task, its predecessors the task's dependencies (task order is a valid order).
ev::Plan task_plan(const std::vector<ev::TaskDeps>& tasks) {
  ev::Plan plan;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    plan.tasks.push_back({static_cast<std::uint32_t>(i)});
    plan.preds.push_back(tasks[i].deps);
  }
  plan.id = ev::PLAN_IDS.fetch_add(1);
  return plan;
}

// The four layers of the model as four clusters in a chain.
ev::Plan layer_plan() {
  ev::Plan plan;
  plan.tasks = {{0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}, {12, 13, 14}, {15, 16, 17, 18, 19, 20}};
  plan.preds = {{}, {0}, {1}, {2}};
  plan.id = ev::PLAN_IDS.fetch_add(1);
  return plan;
}

TEST(LattixParallel, PlansGiveTheSequentialValuesWithEveryTaskOncePerRun) {
  Lattice m;
  const auto tasks = lx::loaded_tasks(&m.p.data);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), static_cast<std::size_t>(QBX_LATTICE_TASKS));
  const ev::Plan plans[] = {task_plan(*tasks), layer_plan()};
  for (const std::int32_t word : {0, 1, 4}) {
    m.p.set_stage_word(word);
    for (const ev::Plan& plan : plans) {
      for (const bool decided : {false, true}) {
        for (int k = 1; k <= 20; ++k) {
          qbx_lattix_model_reset();
          m.set_states(k);
          const auto r = m.p.engine->lattix_parallel(plan, decided);
          ASSERT_EQ(message(r), "") << "stage word " << word << ", evaluation " << k;
          ASSERT_TRUE(m.exact()) << "stage word " << word << ", evaluation " << k;
          ASSERT_EQ(task_calls(), std::vector<int>(QBX_LATTICE_TASKS, 1));
        }
      }
    }
  }
  EXPECT_EQ(m.p.hit_word(), 0);
  EXPECT_GE(lx::pool_workers(), 1u);
}

struct PlanFailureCase {
  const char* name;
  std::int32_t stage_word;
  std::int32_t how;
  const char* error;
  std::int32_t hit;
};
void PrintTo(const PlanFailureCase& c, std::ostream* os) { *os << c.name; }

class LattixParallelFailure : public ::testing::TestWithParam<PlanFailureCase> {};

// A failing task of the first cluster stops no other cluster, and the engine reports the
// failure by its stage word. In the bridge's frame a raise leaves the rest of its own cluster
// (the whole cluster runs in one protected call); everywhere else every task runs.
TEST_P(LattixParallelFailure, EveryOtherClusterRunsAndTheStageWordReports) {
  const PlanFailureCase& c = GetParam();
  Lattice m;
  const auto tasks = lx::loaded_tasks(&m.p.data);
  ASSERT_TRUE(tasks);
  m.p.set_stage_word(c.stage_word);
  const bool cluster_left = c.stage_word == 4 && c.how == 0;
  for (const bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "layer plan" : "task plan");
    const ev::Plan plan = layers ? layer_plan() : task_plan(*tasks);
    qbx_lattix_model_reset();
    m.p.write_i32(m.p.engine->error_stage_addr() + 4, 0);
    qbx_lattix_model_failing_task = 0;
    qbx_lattix_model_fail_how = c.how;
    EXPECT_EQ(message(m.p.engine->lattix_parallel(plan, true)), c.error);
    EXPECT_EQ(m.p.hit_word(), c.hit);
    std::vector<int> expected(QBX_LATTICE_TASKS, 1);
    if (layers && cluster_left) std::fill(expected.begin() + 1, expected.begin() + 6, 0);
    EXPECT_EQ(task_calls(), expected);
    EXPECT_EQ(qbx_error_pending(), nullptr);
    EXPECT_EQ(m.p.thread.td.error_stage, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, LattixParallelFailure,
    ::testing::Values(PlanFailureCase{"RaiseAtStageWord0", 0, 0, "assertion failed", 0},
                      PlanFailureCase{"RaiseInTheFrame", 4, 0, "assertion failed", 0},
                      PlanFailureCase{"PendingInTheFrame", 4, 1, "assertion failed", 0},
                      PlanFailureCase{"RaiseUnderStageWord1IsAHit", 1, 0, "", 1},
                      PlanFailureCase{"PendingUnderStageWord3IsAHit", 3, 1, "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LattixParallel, WithoutRecordNothingIsCalled) {
  Lattice m(false);
  ev::Plan plan = layer_plan();
  EXPECT_EQ(message(m.p.engine->lattix_parallel(plan, false)), "");
  EXPECT_EQ(message(m.p.engine->lattix_parallel(plan)), "");
  EXPECT_EQ(task_calls(), std::vector<int>(QBX_LATTICE_TASKS, 0));
}

// The engine's answer is the pool's: at least two threads, decided once per process by the
// flags of the first asking thread (so each row runs in a process of its own).
struct CanCase {
  const char* name;
  std::int32_t threads;  // -lattixNumThreads; 0 absent
  bool can;
};
void PrintTo(const CanCase& c, std::ostream* os) { *os << c.name; }

class LattixCanParallel : public ::testing::TestWithParam<CanCase> {};

// The engine's answer at the first question under the case's flags and at a later one under
// flags that would answer otherwise: exit status 0 when both are the case's.
[[noreturn]] void ask_twice(const CanCase& c) {
  quarbel_solvers::simflags::SimFlags f;
  if (c.threads != 0) f.lattixNumThreads = c.threads;
  bool first = false;
  bool later = true;
  {
    ScopedFlags flags{f};
    engine_probe::ProbeInstance p;
    first = p.engine->lattix_can_parallel();
  }
  {
    quarbel_solvers::simflags::SimFlags other;
    other.lattixNumThreads = c.can ? 1 : 8;
    ScopedFlags flags{other};
    engine_probe::ProbeInstance p;
    later = p.engine->lattix_can_parallel();
  }
  std::exit(first == c.can && later == c.can ? 0 : 1);
}

TEST_P(LattixCanParallel, FollowsTheThreadCountOfTheFirstQuestion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask_twice(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Engine, LattixCanParallel,
                         ::testing::Values(CanCase{"OneThread", 1, false},
                                           CanCase{"TwoThreads", 2, true},
                                           CanCase{"EightThreads", 8, true},
                                           CanCase{"DefaultSix", 0, true},
                                           CanCase{"NegativeMeansDefault", -3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- functionODE through the parallel evaluation.

using Call = quarbel::Status (*)(Lattice&);
struct RouteCase {
  const char* name;
  Call call;
  const char* without_state;  // the answer without a state ("" functionODE called directly)
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class Route : public ::testing::TestWithParam<RouteCase> {};

const RouteCase ROUTES[] = {
    {"CallStep", [](Lattice& m) { return m.p.engine->call_step(0, 0); }, ""},
    {"Call1", [](Lattice& m) { return m.p.engine->call1("functionODE", 0); }, ""},
    {"CallContinuous", [](Lattice& m) { return m.p.engine->call_continuous(0); }, ""},
    {"CallLattixOde", [](Lattice& m) { return m.p.engine->call_lattix_ode(0); },
     "lattixauto: no task system loaded"},
};

// The first functionODE builds the state from the record and evaluates it as the driver's first
// call does: functionODE twice, each task once while profiling, then the run step.
TEST_P(Route, BuildsTheStateFromTheRecordAndEvaluatesExactly) {
  Lattice m;
  EXPECT_FALSE(m.p.engine->lattix_state());
  m.set_states(1);
  ASSERT_EQ(message(GetParam().call(m)), "");
  ASSERT_TRUE(m.p.engine->lattix_state());
  const auto& single = std::get<ev::SinglePlan>(m.p.engine->lattix_state()->mode);
  EXPECT_TRUE(single.planned);
  EXPECT_EQ(single.system.name, "Lattice");
  EXPECT_EQ(single.system.clusters.size(), static_cast<std::size_t>(QBX_LATTICE_TASKS) + 1);
  EXPECT_TRUE(m.exact());
  const bool can = lx::can_parallel();
  EXPECT_EQ(single.trial.disabled, !can);
  EXPECT_EQ(lattice_instance::ODE_CALLS, can ? 2 : 3);
  EXPECT_EQ(lattice_instance::LOCAL_KNOWN_CALLS, can ? 2 : 1);
  EXPECT_EQ(task_calls(), std::vector<int>(QBX_LATTICE_TASKS, can ? 2 : 1));
  for (int k = 2; k <= 30; ++k) {
    m.set_states(k);
    ASSERT_EQ(message(GetParam().call(m)), "") << k;
    ASSERT_TRUE(m.exact()) << k;
  }
}

// Without a record functionODE is called directly (the parallel evaluation's own entry answers
// that it has no task system) and no state is built; a task list loaded later is taken up at the
// next functionODE.
TEST_P(Route, TakesUpATaskListLoadedLater) {
  const RouteCase& c = GetParam();
  Lattice m(false);
  m.set_states(3);
  ASSERT_EQ(message(c.call(m)), c.without_state);
  EXPECT_EQ(lattice_instance::ODE_CALLS, std::string(c.without_state).empty() ? 1 : 0);
  if (lattice_instance::ODE_CALLS == 1) {
    EXPECT_TRUE(m.exact());
  }
  EXPECT_FALSE(m.p.engine->lattix_state());
  EXPECT_EQ(task_calls(), std::vector<int>(QBX_LATTICE_TASKS, 0));
  m.load();
  m.set_states(4);
  ASSERT_EQ(message(GetParam().call(m)), "");
  EXPECT_TRUE(m.exact());
  ASSERT_TRUE(m.p.engine->lattix_state());
}

INSTANTIATE_TEST_SUITE_P(Engine, Route, ::testing::ValuesIn(ROUTES),
                         [](const auto& info) { return std::string(info.param.name); });

// A task that fails while the first call profiles fails the call by the stage word and leaves
// the state unplanned; the next call repeats the first-call sequence.
TEST(LattixEvaluation, AFailedFirstCallIsRepeated) {
  Lattice m;
  qbx_lattix_model_failing_task = 4;
  m.set_states(5);
  EXPECT_EQ(message(m.p.engine->call_step(0, 0)), driver::ASSERTION_FAILED);
  ASSERT_TRUE(m.p.engine->lattix_state());
  EXPECT_FALSE(std::get<ev::SinglePlan>(m.p.engine->lattix_state()->mode).planned);
  EXPECT_EQ(qbx_error_pending(), nullptr);
  qbx_lattix_model_reset();
  lattice_instance::ODE_CALLS = 0;
  m.set_states(6);
  ASSERT_EQ(message(m.p.engine->call_step(0, 0)), "");
  EXPECT_TRUE(std::get<ev::SinglePlan>(m.p.engine->lattix_state()->mode).planned);
  EXPECT_TRUE(m.exact());
  EXPECT_GE(lattice_instance::ODE_CALLS, 2);
}

// Two instances of the model, each with its own record and state, evaluated on two threads at
// once: each gives its own sequential values.
TEST(LattixEvaluation, TwoInstancesOnTwoThreads) {
  Lattice first, second;
  std::vector<std::string> faults(2);
  auto run = [&faults](Lattice& m, int which) {
    for (int k = 0; k < 300; ++k) {
      m.set_states(2 * k + which);
      const auto r = m.p.engine->call_step(0, 0);
      if (!r) {
        faults[static_cast<std::size_t>(which)] = r.error().message;
        return;
      }
      if (!m.exact()) {
        faults[static_cast<std::size_t>(which)] = "evaluation " + std::to_string(k) + " differs";
        return;
      }
    }
  };
  std::thread a(run, std::ref(first), 0), b(run, std::ref(second), 1);
  a.join();
  b.join();
  EXPECT_EQ(faults[0], "");
  EXPECT_EQ(faults[1], "");
  EXPECT_TRUE(first.p.engine->lattix_state());
  EXPECT_TRUE(second.p.engine->lattix_state());
}

}  // namespace
