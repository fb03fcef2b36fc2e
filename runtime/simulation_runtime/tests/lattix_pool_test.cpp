// The worker pool and its rounds: plans on 1 to 8 threads against the sequential entry point,
// the sequential fallbacks, graph reuse by plan id, failing tasks under every stage, what a worker
// holds (flags, logging state, thread data, the caller's assertion state), sleeping and waking,
// workers spinning alike after trial and settled rounds, one round at a time, releasing the pool,
// and the solver lock's guard.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "classic_runtime_support/qbx_init.h"
#include "lattix_tasks.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_fmi3_wasm/lib.hpp"
#include "quarbel_simulation_runtime/driver_hooks.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sysstat.hpp"
#include "testkit/temp_dir.hpp"

// Generated code's thread-data size: workers must give task functions blocks this large.
extern "C" const std::size_t qbx_fmu_threadDataSize = 256;

namespace {

namespace lx = quarbel_simulation_runtime::lattix;
namespace simflags = quarbel_solvers::simflags;
namespace log = quarbel_solvers::qbxlog;
using lattix_tasks::Failure;
using lattix_tasks::Instance;
using lattix_tasks::TaskModel;
using quarbel_sim_meta::lattix::Plan;
using quarbel_sim_meta::lattix::PLAN_IDS;
using Deps = std::vector<std::vector<std::uint32_t>>;

// A fresh pool of n threads (the calling thread and n - 1 workers) on the next parallel run.
void use_threads(int n) {
  lx::release_pool();
  simflags::SimFlags f = simflags::flags();
  f.lattixNumThreads = n;
  f.log_mask = log::mask();
  simflags::set_flags(std::move(f));
}

// The plan of consecutive clusters starting at the task indices of `starts` (ascending, from 0):
// a cluster's predecessors are the clusters of its tasks' dependencies.
Plan plan_of(const Deps& deps, const std::vector<std::uint32_t>& starts) {
  Plan plan;
  std::vector<std::int32_t> cluster_of(deps.size());
  for (std::size_t c = 0; c < starts.size(); ++c) {
    const std::uint32_t end = c + 1 < starts.size() ? starts[c + 1] : deps.size();
    plan.tasks.emplace_back();
    std::set<std::int32_t> preds;
    for (std::uint32_t t = starts[c]; t < end; ++t) {
      plan.tasks.back().push_back(t);
      cluster_of[t] = static_cast<std::int32_t>(c);
      for (const std::uint32_t d : deps[t]) {
        if (cluster_of[d] != static_cast<std::int32_t>(c)) preds.insert(cluster_of[d]);
      }
    }
    plan.preds.emplace_back(preds.begin(), preds.end());
  }
  plan.id = PLAN_IDS.fetch_add(1);
  return plan;
}

std::vector<std::uint32_t> singles(std::size_t n) {
  std::vector<std::uint32_t> starts(n);
  for (std::size_t i = 0; i < n; ++i) starts[i] = static_cast<std::uint32_t>(i);
  return starts;
}

struct Shape {
  std::string name;
  Deps deps;
  std::vector<std::uint32_t> starts;
};

Shape chain() {
  Deps deps(60);
  for (std::uint32_t i = 1; i < 60; ++i) deps[i] = {i - 1};
  return {"chain", deps, singles(60)};
}

Shape diamond() {
  Deps deps(42);
  for (std::uint32_t i = 1; i <= 40; ++i) deps[i] = {0};
  for (std::uint32_t i = 1; i <= 40; ++i) deps[41].push_back(i);
  return {"diamond", deps, singles(42)};
}

Shape wide_fan() {
  Deps deps(301);
  std::vector<std::uint32_t> starts = {0};
  for (std::uint32_t i = 1; i <= 300; ++i) deps[i] = {0};
  for (std::uint32_t i = 1; i <= 300; i += 3) starts.push_back(i);
  return {"wide_fan", deps, starts};
}

Shape random_dag(unsigned seed) {
  std::mt19937 rng(seed);
  Deps deps(400);
  for (std::uint32_t i = 1; i < 400; ++i) {
    std::set<std::uint32_t> d;
    const int count = static_cast<int>(rng() % 4);
    for (int k = 0; k < count; ++k) d.insert(static_cast<std::uint32_t>(rng() % i));
    deps[i].assign(d.begin(), d.end());
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t t = 0; t < 400; t += 1 + rng() % 5) starts.push_back(t);
  return {"random_dag_" + std::to_string(seed), deps, starts};
}

struct PoolCase {
  Shape shape;
  int threads;
};
void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.shape.name << "_" << c.threads; }

std::vector<PoolCase> pool_cases() {
  std::vector<PoolCase> cases;
  for (const Shape& s : {chain(), diamond(), wide_fan(), random_dag(1), random_dag(2)}) {
    for (const int n : {1, 2, 6, 8}) cases.push_back({s, n});
  }
  return cases;
}

class PlanOnPool : public ::testing::TestWithParam<PoolCase> {};

// The entry point LX_evaluate_ODE_system is the sequential truth: same tasks, file order.
TEST_P(PlanOnPool, LeavesTheValuesOfTheSequentialRun) {
  const PoolCase& c = GetParam();
  use_threads(c.threads);
  lattix_tasks::TaskDir dir;
  Instance par(c.shape.deps, dir.path(), "par");
  Instance seq(c.shape.deps, dir.path(), "seq");
  const auto loaded = lx::loaded_tasks(&par.model);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), c.shape.deps.size());
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    EXPECT_EQ(std::vector<std::uint32_t>((*loaded)[i].deps.begin(), (*loaded)[i].deps.end()),
              c.shape.deps[i])
        << "task " << i;
  }
  const Plan plan = plan_of(c.shape.deps, c.shape.starts);
  auto engine = par.engine();
  for (int round = 0; round < 3; ++round) {
    seq.model.next_round();
    LX_evaluate_ODE_system(seq.tag);
    par.model.next_round();
    ASSERT_TRUE(lx::run_plan(engine, plan, round > 0));
    ASSERT_TRUE(par.model.all_ran()) << "round " << round;
  }
  EXPECT_EQ(par.model.order_faults.load(), 0);
  EXPECT_EQ(seq.model.order_faults.load(), 0);
  EXPECT_EQ(par.model.calls.load(), 3 * static_cast<int>(c.shape.deps.size()));
  EXPECT_EQ(std::memcmp(par.model.x.data(), seq.model.x.data(), 8 * seq.model.x.size()), 0);
  EXPECT_EQ(lx::pool_workers(), static_cast<unsigned>(c.threads - 1));
  EXPECT_EQ(engine.publishes, 3);
  EXPECT_EQ(engine.absorbs, 3);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlanOnPool, ::testing::ValuesIn(pool_cases()),
                         [](const auto& info) {
                           return info.param.shape.name + "_" +
                                  std::to_string(info.param.threads) + "_threads";
                         });

// What the hooks of the tests below share with the test body.
struct Watch {
  std::thread::id caller;
  std::atomic<bool> caller_ran{false};
  std::atomic<bool> timed_out{false};
  std::atomic<int> on_workers{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
};

Watch& watch_of(TaskModel& m) { return *static_cast<Watch*>(m.context); }

void note_thread(TaskModel& m, std::uint32_t, THREAD_DATA*) {
  Watch& w = watch_of(m);
  std::lock_guard<std::mutex> hold(w.lock);
  w.threads.insert(std::this_thread::get_id());
}

// Every task off the calling thread waits (at most 10 s) until the calling thread ran one.
void wait_for_caller(TaskModel& m, std::uint32_t, THREAD_DATA*) {
  Watch& w = watch_of(m);
  if (std::this_thread::get_id() == w.caller) {
    w.caller_ran = true;
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!w.caller_ran && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  if (!w.caller_ran) w.timed_out = true;
}

TEST(LattixPool, TheCallingThreadTakesPartInEveryRound) {
  use_threads(8);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(16), dir.path());
  Watch w;
  w.caller = std::this_thread::get_id();
  in.model.context = &w;
  in.model.hook = wait_for_caller;
  const Plan plan = plan_of(in.model.deps, singles(16));
  auto engine = in.engine();
  for (int round = 0; round < 5; ++round) {
    w.caller_ran = false;
    in.model.next_round();
    ASSERT_TRUE(lx::run_plan(engine, plan, true));
    EXPECT_TRUE(w.caller_ran) << "round " << round;
    EXPECT_FALSE(w.timed_out) << "round " << round;
    EXPECT_TRUE(in.model.all_ran());
  }
}

TEST(LattixPool, PlansOfNoOrOneClusterRunOnTheCallerWithoutAPool) {
  use_threads(8);
  lattix_tasks::TaskDir dir;
  Instance in(Deps{{}, {0}, {1}}, dir.path());
  Watch w;
  in.model.context = &w;
  in.model.hook = note_thread;
  auto engine = in.engine();
  log::start_capture();
  in.model.next_round();
  Plan one = plan_of(in.model.deps, {0});
  ASSERT_TRUE(lx::run_plan(engine, one, true));
  EXPECT_TRUE(in.model.all_ran());
  Plan none;
  none.id = PLAN_IDS.fetch_add(1);
  ASSERT_TRUE(lx::run_plan(engine, none, false));
  EXPECT_EQ(log::take_capture(), "");
  EXPECT_EQ(in.model.calls.load(), 3);
  EXPECT_EQ(w.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(lx::POOL.load(), nullptr);
  EXPECT_EQ(lx::pool_workers(), 0u);
}

// Predecessor lists out of order: the plan runs sequentially; the warning comes once a process.
TEST(LattixPool, OutOfOrderPlansRunSequentiallyAndWarnOnce) {
  use_threads(4);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(4), dir.path());
  Watch w;
  in.model.context = &w;
  in.model.hook = note_thread;
  auto engine = in.engine();
  struct Row {
    const char* name;
    std::vector<std::vector<std::int32_t>> preds;
  };
  const Row rows[] = {
      {"cluster 2 after itself", {{}, {0}, {2}, {}}},
      {"cluster 2 after cluster 3", {{}, {0}, {3}, {}}},
      {"negative predecessor", {{}, {-1}, {}, {}}},
      {"fewer lists than clusters", {{}, {0}, {1}}},
  };
  const std::string warning =
      "lattixauto: the scheduler handed over a task graph whose dependencies are not in order; "
      "evaluating sequentially.";
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].name);
    Plan plan = plan_of(in.model.deps, singles(4));
    plan.preds = rows[k].preds;
    in.model.next_round();
    log::start_capture();
    ASSERT_TRUE(lx::run_plan(engine, plan, false));
    const std::string captured = log::take_capture();
    if (k == 0) {
      EXPECT_NE(captured.find(warning), std::string::npos) << captured;
      EXPECT_EQ(captured.find(warning), captured.rfind(warning));
    } else {
      EXPECT_EQ(captured, "");
    }
    EXPECT_TRUE(in.model.all_ran());
  }
  EXPECT_EQ(lx::POOL.load(), nullptr);
  EXPECT_EQ(w.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(LattixPool, OneThreadRunsEveryClusterOnTheCaller) {
  use_threads(1);
  lattix_tasks::TaskDir dir;
  const Shape s = random_dag(3);
  Instance in(s.deps, dir.path());
  Watch w;
  in.model.context = &w;
  in.model.hook = note_thread;
  auto engine = in.engine();
  in.model.next_round();
  ASSERT_TRUE(lx::run_plan(engine, plan_of(s.deps, s.starts), true));
  EXPECT_TRUE(in.model.all_ran());
  EXPECT_EQ(in.model.order_faults.load(), 0);
  EXPECT_NE(lx::POOL.load(), nullptr);
  EXPECT_EQ(lx::pool_workers(), 0u);
  EXPECT_EQ(w.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// The pool keeps the graph of the last plan id: a plan handed over again under that id runs the
// graph built first, a new id rebuilds it.
TEST(LattixPool, TheSamePlanIdReusesTheGraphAndANewIdRebuildsIt) {
  use_threads(3);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(4), dir.path());
  auto engine = in.engine();
  Plan first;
  first.tasks = {{0}, {1}};
  first.preds = {{}, {0}};
  first.id = PLAN_IDS.fetch_add(1);
  Plan same_id = first;
  same_id.tasks = {{2}, {3}};
  Plan fresh = same_id;
  fresh.id = PLAN_IDS.fetch_add(1);
  struct Step {
    const Plan* plan;
    std::vector<std::uint64_t> runs;  // per task after the step
  };
  const Step steps[] = {{&first, {1, 1, 0, 0}}, {&same_id, {2, 2, 0, 0}}, {&fresh, {2, 2, 3, 3}}};
  for (const Step& step : steps) {
    in.model.next_round();
    ASSERT_TRUE(lx::run_plan(engine, *step.plan, false));
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(in.model.runs[t].load(), step.runs[t]) << t;
  }
}

struct FailCase {
  const char* name;
  Failure failure;
  std::int32_t stage_word;
  bool parallel;
  bool ok;        // the run's result
  int hit;        // the hit word afterwards
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailingTask : public ::testing::TestWithParam<FailCase> {};

// The task of cluster 0 fails; every other cluster still runs and the outcome is absorb(-1).
TEST_P(FailingTask, LetsEveryOtherClusterRun) {
  const FailCase& c = GetParam();
  use_threads(4);
  lattix_tasks::TaskDir dir;
  const Shape s = diamond();
  Instance in(s.deps, dir.path());
  in.model.failing = 0;
  in.model.failure = c.failure;
  auto engine = in.engine();
  engine.stage_word = c.stage_word;
  in.model.next_round();
  const Plan plan = c.parallel ? plan_of(s.deps, s.starts) : plan_of(s.deps, {0});
  const quarbel::Status result = lx::run_plan(engine, plan, false);
  EXPECT_EQ(result.has_value(), c.ok);
  if (!result) {
    EXPECT_EQ(result.error().message, "assertion failed");
  }
  EXPECT_EQ(engine.hit_word, c.hit);
  EXPECT_TRUE(in.model.all_ran());
  EXPECT_EQ(in.model.calls.load(), static_cast<int>(s.deps.size()));
  EXPECT_EQ(qbx_error_pending(), nullptr);
  // The pool serves the next round as before.
  in.model.failing = -1;
  in.model.next_round();
  EXPECT_TRUE(lx::run_plan(engine, plan, false));
  EXPECT_TRUE(in.model.all_ran());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, FailingTask,
    ::testing::Values(
        FailCase{"jump_stage_word_4_parallel", Failure::jump, 4, true, false, 0},
        FailCase{"jump_stage_word_4_sequential", Failure::jump, 4, false, false, 0},
        FailCase{"pending_stage_word_4_parallel", Failure::pending, 4, true, false, 0},
        FailCase{"pending_stage_word_0_parallel", Failure::pending, 0, true, false, 0},
        FailCase{"pending_stage_word_0_sequential", Failure::pending, 0, false, false, 0},
        FailCase{"pending_stage_word_1_parallel", Failure::pending, 1, true, true, 1},
        FailCase{"pending_stage_word_2_parallel", Failure::pending, 2, true, true, 1},
        FailCase{"pending_stage_word_3_parallel", Failure::pending, 3, true, true, 1},
        FailCase{"pending_stage_word_3_sequential", Failure::pending, 3, false, true, 1},
        FailCase{"assertion_stage_word_0_parallel", Failure::assertion, 0, true, false, 0},
        FailCase{"assertion_stage_word_2_parallel", Failure::assertion, 2, true, true, 1},
        FailCase{"assertion_stage_word_4_parallel", Failure::assertion, 4, true, false, 0},
        FailCase{"assertion_stage_word_3_sequential", Failure::assertion, 3, false, true, 1},
        FailCase{"runtime_error_stage_word_0_parallel", Failure::runtime_error, 0, true, false, 0},
        FailCase{"runtime_error_stage_word_1_parallel", Failure::runtime_error, 1, true, true, 1},
        FailCase{"runtime_error_stage_word_4_parallel", Failure::runtime_error, 4, true, false, 0},
        FailCase{"jump_stage_word_0_parallel", Failure::jump, 0, true, false, 0},
        FailCase{"jump_stage_word_3_sequential", Failure::jump, 3, false, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every task fails: under stage word 4 the jumps of tasks on workers land in the workers' own
// frames; under stage word 0 (a direct call, where a worker has no frame) assertions and jumps
// are caught as well. The round fails and the pool goes on.
TEST(LattixPool, FailuresOnWorkersFailTheRoundUnderEveryStage) {
  use_threads(6);
  lattix_tasks::TaskDir dir;
  struct Row {
    const char* name;
    Failure failure;
    std::int32_t stage_word;
  };
  const Row rows[] = {{"jump, stage word 4", Failure::jump, 4},
                      {"assertion, stage word 4", Failure::assertion, 4},
                      {"jump, stage word 0", Failure::jump, 0},
                      {"assertion, stage word 0", Failure::assertion, 0},
                      {"runtime error, stage word 0", Failure::runtime_error, 0},
                      {"pending, stage word 0", Failure::pending, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Instance in(Deps(64), dir.path());
    Watch w;
    in.model.context = &w;
    in.model.failure = row.failure;
    in.model.failing = lattix_tasks::every_task;
    in.model.hook = note_thread;
    in.model.work_us = 50;
    auto engine = in.engine();
    engine.stage_word = row.stage_word;
    const Plan plan = plan_of(in.model.deps, singles(64));
    std::set<std::thread::id> threads;
    for (int round = 0; round < 20 && threads.size() < 2; ++round) {
      in.model.next_round();
      const quarbel::Status result = lx::run_plan(engine, plan, false);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "assertion failed");
      EXPECT_TRUE(in.model.all_ran());
      std::lock_guard<std::mutex> hold(w.lock);
      threads = w.threads;
    }
    EXPECT_GE(threads.size(), 2u) << "no task ran on a worker";
    EXPECT_EQ(qbx_error_pending(), nullptr);
    in.model.failing = -1;
    in.model.next_round();
    EXPECT_TRUE(lx::run_plan(engine, plan, false));
  }
}

// What a task sees of its thread on a worker.
struct Seen {
  std::mutex lock;
  int checked = 0;
  std::vector<std::string> faults;
  const SIM_DATA* sim = nullptr;  // expected instance
  std::uint64_t words[2] = {};     // expected words after it
  std::int32_t threads_flag = 0;
  std::uint64_t mask = 0;
  std::thread::id caller;
};
Seen SEEN;

void inspect_thread(TaskModel&, std::uint32_t, THREAD_DATA* td) {
  if (std::this_thread::get_id() == SEEN.caller) return;
  std::vector<std::string> faults;
  if (lx::CURRENT_TD != td) faults.push_back("CURRENT_TD");
  if (qbw_thread_data() != td) faults.push_back("qbw_thread_data");
  if (pthread_getspecific(kvt_thread_data_key) != td) faults.push_back("thread-data key");
  if (td->simData != SEEN.sim) faults.push_back("SIM_DATA pointer");
  if (td->reserved3[0] != SEEN.words[0] || td->reserved3[1] != SEEN.words[1]) {
    faults.push_back("words after SIM_DATA");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(td);
  for (std::size_t b = 64; b < qbx_fmu_threadDataSize; ++b) {
    if (bytes[b] != 0) {
      faults.push_back("byte " + std::to_string(b));
      break;
    }
  }
  std::memset(reinterpret_cast<unsigned char*>(td) + 64, 0, qbx_fmu_threadDataSize - 64);
  if (simflags::with([](const simflags::SimFlags& f) { return f.lattixNumThreads.value_or(0); }) !=
      SEEN.threads_flag) {
    faults.push_back("flags");
  }
  if (log::mask() != SEEN.mask) faults.push_back("log mask");
  std::lock_guard<std::mutex> hold(SEEN.lock);
  ++SEEN.checked;
  SEEN.faults.insert(SEEN.faults.end(), faults.begin(), faults.end());
}

// Workers hold a copy of the creator's flags and logging state, and a zeroed block of generated
// code's thread-data size that mirrors the calling instance's SIM_DATA pointer and the two words
// after it: refreshed every round, also for an instance that did not create the pool.
TEST(LattixPool, WorkersHoldTheirOwnFlagsAndThreadDataOfTheCallingInstance) {
  log::set_mask(log::mask() | (std::uint64_t{1} << quarbel_solvers::LOG_SOLVER));
  use_threads(5);  // the flags, with that mask, are the ones the workers copy
  SEEN.caller = std::this_thread::get_id();
  SEEN.threads_flag = 5;
  SEEN.mask = log::mask();
  lattix_tasks::TaskDir dir;
  Instance a(Deps(48), dir.path(), "a");
  Instance b(Deps(48), dir.path(), "b");
  a.data.td->reserved3[0] = 11;
  a.data.td->reserved3[1] = 12;
  b.data.td->reserved3[0] = 21;
  b.data.td->reserved3[1] = 22;
  a.model.hook = b.model.hook = inspect_thread;
  a.model.work_us = b.model.work_us = 50;
  const Plan plan = plan_of(a.model.deps, singles(48));
  auto run = [&](Instance& in, std::uint64_t w0, std::uint64_t w1) {
    SEEN.sim = in.data.td->simData;
    SEEN.words[0] = w0;
    SEEN.words[1] = w1;
    in.model.next_round();
    auto engine = in.engine();
    ASSERT_TRUE(lx::run_plan(engine, plan, false));
  };
  run(a, 11, 12);  // creates the pool
  // The caller's flags and log mask change; the workers keep their copies.
  log::set_mask(log::mask() & ~(std::uint64_t{1} << quarbel_solvers::LOG_SOLVER));
  for (int round = 0; round < 4; ++round) {
    run(b, 21, 22);
    run(a, 11, 12);
  }
  std::lock_guard<std::mutex> hold(SEEN.lock);
  EXPECT_GT(SEEN.checked, 0);
  EXPECT_TRUE(SEEN.faults.empty()) << SEEN.faults.front();
}

// A held assertion noted by the message hook and a terminate() in tasks on workers reach the
// instance that runs the plan, whichever instance created the pool.
std::atomic<int> HELD_ON_WORKERS{0};
std::thread::id CALLER;

void hold_and_terminate(TaskModel& m, std::uint32_t i, THREAD_DATA*) {
  if (std::this_thread::get_id() == CALLER) {
    // Let the workers take the first clusters.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (HELD_ON_WORKERS == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    return;
  }
  if (i == 0 || HELD_ON_WORKERS.fetch_add(1) == 0) {
    messageFunction(1, 2, 0, "held in a task", 0, nullptr, qbx_dummyFileInfo);
    qbx_terminate_simulation(qbx_dummyFileInfo, "terminated in task %u", i);
  }
  (void)m;
}

TEST(LattixPool, HeldAssertionsAndTerminationsOnWorkersReachTheCallingInstance) {
  use_threads(4);
  quarbel_simulation_runtime::support::bind_driver_hooks();
  quarbel_simulation_runtime::support::install_held_assert_message();
  CALLER = std::this_thread::get_id();
  lattix_tasks::TaskDir dir;
  Instance creator(Deps(2), dir.path(), "creator");
  Instance in(Deps(16), dir.path(), "in");
  // The creator makes the pool; the other instance runs the plan that holds.
  auto creator_engine = creator.engine();
  creator.model.next_round();
  ASSERT_TRUE(lx::run_plan(creator_engine, plan_of(creator.model.deps, singles(2)), false));
  EXPECT_FALSE(quarbel_simulation_runtime::support::term_record(creator.data.td->simData));

  in.model.hook = hold_and_terminate;
  quarbel_sim_meta::driver::set_assert_hold(1);
  quarbel_sim_meta::driver::stores().held_reason.reset();
  auto engine = in.engine();
  in.model.next_round();
  ASSERT_TRUE(lx::run_plan(engine, plan_of(in.model.deps, singles(16)), false));
  quarbel_sim_meta::driver::set_assert_hold(0);
  EXPECT_GT(HELD_ON_WORKERS.load(), 0);
  ASSERT_TRUE(quarbel_sim_meta::driver::stores().held_reason);
  EXPECT_EQ(*quarbel_sim_meta::driver::stores().held_reason, "held in a task");
  const auto record = quarbel_simulation_runtime::support::term_record(in.data.td->simData);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->terminate, 1);
  EXPECT_EQ(record->message.rfind("terminated in task ", 0), 0u) << record->message;
  EXPECT_FALSE(quarbel_simulation_runtime::support::term_record(creator.data.td->simData));
  quarbel_simulation_runtime::support::forget_term_record(in.data.td->simData);
  quarbel_sim_meta::driver::stores().held_reason.reset();
}

TEST(LattixPool, IdleWorkersSleepAndWakeForTheNextRound) {
  use_threads(4);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(32), dir.path());
  Watch w;
  in.model.context = &w;
  in.model.hook = note_thread;
  const Plan plan = plan_of(in.model.deps, singles(32));
  auto engine = in.engine();
  for (int round = 0; round < 3; ++round) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lx::pool_sleepers() != lx::pool_workers() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (round > 0) {
      EXPECT_EQ(lx::pool_sleepers(), 3u) << "round " << round;
    }
    in.model.next_round();
    ASSERT_TRUE(lx::run_plan(engine, plan, false));
    EXPECT_TRUE(in.model.all_ran());
  }
}

// Holds every task until `threads` tasks have started (so each thread of the pool runs one), or
// ten seconds have passed.
struct Gathering {
  std::atomic<int> arrived{0};
  int threads = 0;
  std::atomic<bool> timed_out{false};
};

void gather(TaskModel& m, std::uint32_t, THREAD_DATA*) {
  auto& g = *static_cast<Gathering*>(m.context);
  g.arrived.fetch_add(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g.arrived.load() < g.threads) {
    if (std::chrono::steady_clock::now() >= end) {
      g.timed_out = true;
      return;
    }
  }
}

// A trial's parallel rounds are measured after a sequential evaluation. The workers must still
// be spinning shortly after such a round, as after a settled one, so that the trial measures
// the pool the settled evaluation gets rather than one whose workers must first be woken.
TEST(LattixPool, WorkersStayAwakeAfterATrialRoundAsAfterASettledOne) {
  use_threads(4);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(4), dir.path());
  Gathering g;
  g.threads = 4;
  in.model.context = &g;
  in.model.hook = gather;
  const Plan plan = plan_of(in.model.deps, singles(4));
  auto engine = in.engine();
  for (const bool decided : {true, false}) {
    // A worker descheduled by the machine's load counts as awake, so a few rounds suffice to see
    // all of them spinning; a pool whose workers sleep within microseconds never shows that.
    bool all_awake = false;
    for (int attempt = 0; attempt < 20 && !all_awake; ++attempt) {
      g.arrived = 0;
      in.model.next_round();
      ASSERT_TRUE(lx::run_plan(engine, plan, decided));
      ASSERT_FALSE(g.timed_out) << "not every thread took part";
      ASSERT_TRUE(in.model.all_ran());
      // A tenth of the pauses a worker spins before it sleeps (timed in pauses, so that it holds
      // on any processor), ten times what it spun while trials slept sooner.
      for (int i = 0; i < 2000 && !g.timed_out.load(); ++i) __builtin_ia32_pause();
      all_awake = lx::pool_sleepers() == 0;
    }
    EXPECT_TRUE(all_awake) << (decided ? "settled" : "trial") << " round";
  }
}

// Two instances run plans on two threads at once: one round runs at a time, each instance's
// tasks run on its own data only.
TEST(LattixPool, TwoThreadsRunningPlansAtOnceKeepTheirRoundsApart) {
  use_threads(6);
  lattix_tasks::TaskDir dir;
  const Shape s1 = random_dag(7);
  const Shape s2 = wide_fan();
  Instance a(s1.deps, dir.path(), "a");
  Instance b(s2.deps, dir.path(), "b");
  Instance a_seq(s1.deps, dir.path(), "a_seq");
  Instance b_seq(s2.deps, dir.path(), "b_seq");
  const Plan pa = plan_of(s1.deps, s1.starts);
  const Plan pb = plan_of(s2.deps, s2.starts);
  constexpr int rounds = 40;
  auto drive = [](Instance& in, const Plan& plan, std::atomic<int>* failures) {
    auto engine = in.engine();
    for (int r = 0; r < rounds; ++r) {
      in.model.next_round();
      if (!lx::run_plan(engine, plan, r % 2 == 0) || !in.model.all_ran()) ++*failures;
    }
  };
  std::atomic<int> failures{0};
  std::thread ta(drive, std::ref(a), std::cref(pa), &failures);
  std::thread tb(drive, std::ref(b), std::cref(pb), &failures);
  ta.join();
  tb.join();
  for (int r = 0; r < rounds; ++r) {
    a_seq.model.next_round();
    LX_evaluate_ODE_system(a_seq.tag);
    b_seq.model.next_round();
    LX_evaluate_ODE_system(b_seq.tag);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.model.order_faults.load() + b.model.order_faults.load(), 0);
  EXPECT_EQ(a.model.calls.load(), rounds * static_cast<int>(s1.deps.size()));
  EXPECT_EQ(b.model.calls.load(), rounds * static_cast<int>(s2.deps.size()));
  EXPECT_EQ(std::memcmp(a.model.x.data(), a_seq.model.x.data(), 8 * a.model.x.size()), 0);
  EXPECT_EQ(std::memcmp(b.model.x.data(), b_seq.model.x.data(), 8 * b.model.x.size()), 0);
}

// The host messages of one instance, with the threads they came from.
struct HostMessages {
  std::mutex lock;
  std::vector<std::string> texts;
  std::set<std::thread::id> threads;
};

void record_host(fmi3InstanceEnvironment env, fmi3Status, fmi3String, fmi3String message) {
  auto* host = static_cast<HostMessages*>(env);
  std::lock_guard<std::mutex> hold(host->lock);
  host->texts.emplace_back(message);
  host->threads.insert(std::this_thread::get_id());
}

// Assertions of tasks on workers reach the host of the instance whose call runs the round, with
// that instance's category mask, whichever instance ran the round before.
TEST(LattixPool, AssertionsOnWorkersReachTheHostOfTheCallingInstance) {
  namespace native = quarbel_simulation_runtime::fmi_native;
  namespace wasm = quarbel_fmi3_wasm;
  use_threads(4);
  native::install_routes();
  lattix_tasks::TaskDir dir;
  HostMessages host_a;
  HostMessages host_b;
  const auto logger_a = native::Logger::fmi3(&record_host, &host_a);
  const auto logger_b = native::Logger::fmi3(&record_host, &host_b);
  Instance a(Deps(32), dir.path(), "a");
  Instance b(Deps(32), dir.path(), "b");
  const Plan plan = plan_of(a.model.deps, singles(32));
  for (Instance* in : {&a, &b}) {
    in->model.failure = Failure::assertion;
    in->model.failing = lattix_tasks::every_task;
    in->model.work_us = 50;
  }
  const wasm::Logger own = wasm::logger();
  auto run = [&](Instance& in, const native::Logger& logger, std::uint32_t mask) {
    native::set_current(&logger);
    wasm::logger() = wasm::Logger{"caller", mask};
    auto engine = in.engine();
    engine.stage_word = 4;
    in.model.next_round();
    EXPECT_FALSE(lx::run_plan(engine, plan, false));
    native::set_current(nullptr);
  };
  const std::uint32_t all = ~std::uint32_t{0};
  for (int round = 0; round < 10; ++round) {
    run(a, logger_a, all);
    run(b, logger_b, all);
  }
  // Without logStatusError (and logAll) the category logger of the round's caller lets nothing
  // through, also on the workers.
  const std::size_t sent_before = host_b.texts.size();
  run(b, logger_b, 0);
  wasm::logger() = own;
  EXPECT_EQ(host_b.texts.size(), sent_before);
  for (HostMessages* host : {&host_a, &host_b}) {
    std::lock_guard<std::mutex> hold(host->lock);
    EXPECT_EQ(host->texts.size(), 10u * 32u);
    for (const std::string& text : host->texts) EXPECT_EQ(text, "task asserted");
    EXPECT_GE(host->threads.size(), 2u) << "no assertion reached the host from a worker";
  }
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST(LattixPool, ReleasingThePoolJoinsItsWorkers) {
  lx::release_pool();
  const int before = thread_count();
  use_threads(7);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(8), dir.path());
  auto engine = in.engine();
  in.model.next_round();
  ASSERT_TRUE(lx::run_plan(engine, plan_of(in.model.deps, singles(8)), false));
  EXPECT_EQ(thread_count(), before + 6);
  lx::release_pool();
  EXPECT_EQ(lx::POOL.load(), nullptr);
  EXPECT_EQ(thread_count(), before);
  // The next parallel run makes a new pool.
  in.model.next_round();
  ASSERT_TRUE(lx::run_plan(engine, plan_of(in.model.deps, singles(8)), false));
  EXPECT_TRUE(in.model.all_ran());
  EXPECT_EQ(lx::pool_workers(), 6u);
}

// ---- The solver lock's guard.

bool lock_free_elsewhere() {
  bool free = false;
  std::thread([&] {
    free = lx::SOLVER_LOCK.try_lock();
    if (free) {
      lx::SOLVER_LOCK.unlock();
    }
  }).join();
  return free;
}

struct GuardCase {
  const char* name;
  bool statistics;
  bool pool;
  bool locks;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class Guard : public ::testing::TestWithParam<GuardCase> {};

// Nested solves on one thread take the lock once and give it back at the outermost end.
TEST_P(Guard, NestedSolvesHoldTheLockFromTheOutermostStartToItsEnd) {
  const GuardCase& c = GetParam();
  use_threads(2);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(2), dir.path());
  if (c.pool) {
    auto engine = in.engine();
    in.model.next_round();
    ASSERT_TRUE(lx::run_plan(engine, plan_of(in.model.deps, singles(2)), false));
    ASSERT_NE(lx::POOL.load(), nullptr);
  }
  quarbel_solvers::sysstat::TABLE.enabled = c.statistics;
  lx::SolverGuard outer, inner;
  outer.take();
  EXPECT_EQ(outer.counted, c.locks);
  EXPECT_EQ(outer.holds, c.locks);
  EXPECT_EQ(lock_free_elsewhere(), !c.locks);
  inner.take();
  EXPECT_EQ(inner.counted, c.locks);
  EXPECT_FALSE(inner.holds);
  inner.release();
  EXPECT_FALSE(inner.counted);
  EXPECT_EQ(lock_free_elsewhere(), !c.locks);
  outer.release();
  EXPECT_TRUE(lock_free_elsewhere());
  outer.release();  // releasing twice undoes nothing more
  EXPECT_TRUE(lock_free_elsewhere());
  // The depth is back at 0: the next outermost solve takes the lock again.
  lx::SolverGuard next;
  next.take();
  EXPECT_EQ(next.holds, c.locks);
  next.release();
  quarbel_solvers::sysstat::TABLE.enabled = false;
}

INSTANTIATE_TEST_SUITE_P(Cases, Guard,
                         ::testing::Values(GuardCase{"statistics_with_pool", true, true, true},
                                           GuardCase{"statistics_without_pool", true, false, false},
                                           GuardCase{"no_statistics_with_pool", false, true, false},
                                           GuardCase{"neither", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LattixGuard, SolvesOnTwoThreadsAreSerialised) {
  use_threads(2);
  lattix_tasks::TaskDir dir;
  Instance in(Deps(2), dir.path());
  auto engine = in.engine();
  in.model.next_round();
  ASSERT_TRUE(lx::run_plan(engine, plan_of(in.model.deps, singles(2)), false));
  quarbel_solvers::sysstat::TABLE.enabled = true;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto solve = [&] {
    for (int k = 0; k < 200; ++k) {
      lx::SolverGuard g;
      g.take();
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      inside.fetch_sub(1);
      g.release();
    }
  };
  std::thread t1(solve), t2(solve);
  t1.join();
  t2.join();
  quarbel_solvers::sysstat::TABLE.enabled = false;
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
