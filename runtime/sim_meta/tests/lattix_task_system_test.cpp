// Settings, graph operations and plans of the parallel evaluation, on hand-built graphs whose
// orders, levels and plans are worked out by hand, and on random DAGs checked against a
// brute-force longest-path computation.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "quarbel_sim_meta/lattix/task_system.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;
namespace simflags = quarbel_solvers::simflags;
using Ids = std::vector<ClusterId>;

// A graph of `n` clusters (root 0 included), cluster i holding one task with index i - 1 and
// equation 10 * i, and the given edges; clusters without a predecessor hang from the root.
TaskSystem graph(std::size_t n, std::vector<std::pair<ClusterId, ClusterId>> edges) {
  TaskSystem s;
  s.name = "m";
  s.clusters.resize(n);
  s.preds.resize(n);
  s.succs.resize(n);
  s.clusters[0] = Cluster{};
  for (std::size_t i = 1; i < n; ++i) {
    Cluster c;
    c.tasks.push_back(
        Task{0.0, static_cast<std::uint32_t>(i - 1), static_cast<std::int32_t>(10 * i)});
    s.clusters[i] = c;
  }
  for (auto [a, b] : edges) {
    s.succs[a].insert(b);
    s.preds[b].insert(a);
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (s.preds[i].empty()) {
      s.preds[i].insert(0);
      s.succs[0].insert(static_cast<ClusterId>(i));
    }
  }
  return s;
}

class ScopedFlags {
 public:
  explicit ScopedFlags(simflags::SimFlags f) : saved_(simflags::flags()) {
    simflags::set_flags(std::move(f));
  }
  ~ScopedFlags() { simflags::set_flags(std::move(saved_)); }

 private:
  simflags::SimFlags saved_;
};

struct ThreadsCase {
  const char* name;
  std::optional<std::int32_t> flag;
  unsigned expected;
};
void PrintTo(const ThreadsCase& c, std::ostream* os) {
  *os << c.name;
}

class NumThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(NumThreads, FollowsTheFlagAndFallsBackToSix) {
  simflags::SimFlags f;
  f.lattixNumThreads = GetParam().flag;
  ScopedFlags scoped(f);
  EXPECT_EQ(num_threads(), GetParam().expected);
  EXPECT_EQ(Config::from_flags().num_threads, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Flags, NumThreads,
                         ::testing::Values(ThreadsCase{"absent", std::nullopt, 6},
                                           ThreadsCase{"zero", 0, 6},
                                           ThreadsCase{"minus_three", -3, 6},
                                           ThreadsCase{"one", 1, 1}, ThreadsCase{"twelve", 12, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Config, DefaultsWithoutFlags) {
  ScopedFlags scoped(simflags::SimFlags{});
  const Config c = Config::from_flags();
  EXPECT_EQ(c.scheduler, "flow");
  EXPECT_EQ(c.clustering, "default");
  EXPECT_FALSE(c.export_task_graph);
  EXPECT_FALSE(c.import_clustering);
  EXPECT_FALSE(c.dump_stages);
  EXPECT_EQ(c.num_threads, 6u);
  EXPECT_EQ(c.clusters_per_level, 0);
}

TEST(Config, CopiesEveryFlag) {
  simflags::SimFlags f;
  f.lattixScheduler = "s";
  f.lattixClustering = "none";
  f.lattixExportTaskGraph = "e.json";
  f.lattixImportClustering = "i.json";
  f.lattixDumpStages = "run";
  f.lattixClustersPerLevel = -7;
  ScopedFlags scoped(f);
  const Config c = Config::from_flags();
  EXPECT_EQ(c.scheduler, "s");
  EXPECT_EQ(c.clustering, "none");
  EXPECT_EQ(c.export_task_graph, "e.json");
  EXPECT_EQ(c.import_clustering, "i.json");
  EXPECT_EQ(c.dump_stages, "run");
  EXPECT_EQ(c.clusters_per_level, -7);
}

TEST(Config, WorkerThreadReadsItsOwnCopyOfTheFlags) {
  simflags::SimFlags mine;
  mine.lattixNumThreads = 3;
  ScopedFlags scoped(mine);
  simflags::SimFlags copy = simflags::flags();
  copy.lattixNumThreads = 9;
  unsigned seen = 0, seen_without_copy = 0;
  std::thread([&] {
    simflags::set_flags(copy);
    seen = num_threads();
  }).join();
  std::thread([&] { seen_without_copy = num_threads(); }).join();
  EXPECT_EQ(seen, 9u);
  EXPECT_EQ(seen_without_copy, 6u);
  EXPECT_EQ(num_threads(), 3u);
}

// The four-cluster graph: 1 and 2 under the root, 3 after both.
TEST(TaskGraph, FourClusterGraphOrderLevelsAndPlan) {
  TaskSystem s = graph(4, {{1, 3}, {2, 3}});
  EXPECT_EQ(s.topological_order(), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(s.vertices(), (Ids{1, 2, 3}));
  s.clusters[1]->cost = 1.5;
  s.clusters[2]->cost = 2.0;
  s.update_node_levels();
  EXPECT_TRUE(s.levels_valid);
  EXPECT_EQ(s.levels, (std::vector<Ids>{{0}, {1, 2}, {3}}));
  EXPECT_EQ(s.level_costs, (std::vector<double>{0.0, 3.5, 0.0}));
  EXPECT_EQ(s.clusters[3]->level, 2u);
  const Plan p = s.plan(true);
  EXPECT_EQ(p.tasks, (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(p.preds, (std::vector<std::vector<std::int32_t>>{{}, {}, {0, 1}}));
  EXPECT_EQ(p.levels, (std::vector<std::vector<std::int32_t>>{{0, 1}, {2}}));
  EXPECT_TRUE(s.plan(false).levels.empty());
}

TEST(TaskGraph, SmallerReadyIdTakenFirst) {
  // 3 precedes 4; when 3 is done, 4 and 2 are both ready: 2 first.
  TaskSystem s = graph(5, {{3, 4}, {1, 2}});
  s.preds[2] = {1};
  EXPECT_EQ(s.topological_order(), (Ids{0, 1, 2, 3, 4}));
  TaskSystem t = graph(5, {{1, 4}, {3, 2}});
  EXPECT_EQ(t.topological_order(), (Ids{0, 1, 3, 2, 4}));
}

TEST(TaskGraph, CycleLeftOutOfTheOrderWithoutError) {
  TaskSystem s = graph(4, {{1, 2}});
  s.succs[2].insert(3);
  s.preds[3].insert(2);
  s.succs[3].insert(2);
  s.preds[2].insert(3);
  s.preds[3].erase(0);
  s.succs[0].erase(3);
  EXPECT_EQ(s.topological_order(), (Ids{0, 1}));
}

TEST(TaskGraphDeathTest, PlanOfACycleStopsTheProgram) {
  TaskSystem s = graph(3, {});
  s.succs[1].insert(2);
  s.preds[2].insert(1);
  s.succs[2].insert(1);
  s.preds[1].insert(2);
  EXPECT_DEATH(s.plan(true), "task graph with a cycle cannot be planned");
}

TEST(TaskGraph, ConcatIntoItselfChangesNothing) {
  TaskSystem s = graph(4, {{1, 3}, {2, 3}});
  s.levels_valid = true;
  s.concat(2, 2);
  EXPECT_TRUE(s.clusters[2]);
  EXPECT_EQ(s.succs[2], (std::set<ClusterId>{3}));
  EXPECT_TRUE(s.levels_valid);
}

TEST(TaskGraph, ConcatAlongAnEdgeLeavesNoSelfEdge) {
  // 1 -> 3 -> 4, 3 -> 5, 2 -> 3.
  TaskSystem s = graph(6, {{1, 3}, {3, 4}, {3, 5}, {2, 3}});
  s.clusters[1]->cost = 1.0;
  s.clusters[1]->tasks[0].cost = 1.0;
  s.clusters[3]->tasks[0].cost = 2.5;
  s.levels_valid = true;
  s.concat(1, 3);
  EXPECT_FALSE(s.clusters[3]);
  EXPECT_FALSE(s.levels_valid);
  EXPECT_EQ(s.succs[1], (std::set<ClusterId>{4, 5}));
  EXPECT_EQ(s.preds[1], (std::set<ClusterId>{0, 2}));
  EXPECT_EQ(s.succs[2], (std::set<ClusterId>{1}));
  EXPECT_TRUE(s.succs[3].empty());
  EXPECT_TRUE(s.preds[3].empty());
  EXPECT_EQ(s.preds[4], (std::set<ClusterId>{1}));
  ASSERT_EQ(s.clusters[1]->tasks.size(), 2u);
  EXPECT_EQ(s.clusters[1]->tasks[1].eq, 30);
  EXPECT_DOUBLE_EQ(s.clusters[1]->cost, 3.5);
}

TEST(TaskGraph, SortDecreasingByCostThenSuccessors) {
  TaskSystem s = graph(8, {{2, 5}, {3, 5}, {3, 6}, {3, 7}});
  s.clusters[1]->cost = 2;
  s.clusters[2]->cost = 5;
  s.clusters[3]->cost = 5;
  s.clusters[4]->cost = NAN;
  Ids ids{1, 2, 3};
  s.sort_decreasing(ids);
  EXPECT_EQ(ids, (Ids{3, 2, 1}));
  // A NaN cost compares by successors only; equal successors keep their order.
  Ids with_nan{4, 3};
  s.sort_decreasing(with_nan);
  EXPECT_EQ(with_nan, (Ids{3, 4}));
  Ids ties{5, 6, 7};
  s.sort_decreasing(ties);
  EXPECT_EQ(ties, (Ids{5, 6, 7}));
}

// An engine that records its calls and moves the replaceable clock by a known amount per task.
double FAKE_NOW = 0.0;
double fake_clock() {
  return FAKE_NOW;
}

class FakeExec : public Exec {
 public:
  std::vector<std::pair<int, std::uint32_t>> calls;
  std::map<std::uint32_t, double> duration;  // per task index
  std::optional<std::uint32_t> fail_at;
  bool fail_op1 = false;
  quarbel::Status op(int mode, std::uint32_t index) override {
    calls.emplace_back(mode, mode == 2 ? index : 0);
    if (mode == 1 && fail_op1) return quarbel::fail("no local known variables");
    if (mode == 2 && fail_at == index) return quarbel::fail("task failed");
    if (mode == 2) FAKE_NOW += duration[index];
    return {};
  }
  bool can_parallel() override { return true; }
  quarbel::Status parallel(const Plan&, bool) override { return {}; }
};

class ProfileAll : public ::testing::Test {
 protected:
  void SetUp() override { quarbel_solvers::clock::set_clock(&fake_clock); }
  void TearDown() override { quarbel_solvers::clock::set_clock(nullptr); }
};

TEST_F(ProfileAll, RunsEveryTaskOnceInClusterIdOrder) {
  TaskSystem s = graph(4, {{1, 3}, {2, 3}});
  s.clusters[1]->tasks.push_back(Task{0.0, 7, 70});
  s.clusters[2].reset();  // dead clusters are skipped
  s.preds[3].erase(2);
  s.succs[2].clear();
  s.preds[2].clear();
  s.succs[0].erase(2);
  FakeExec exec;
  exec.duration = {{0, 0.25}, {7, 1.0}, {2, 4.0}};
  ASSERT_TRUE(s.profile_all(exec));
  EXPECT_EQ(exec.calls,
            (std::vector<std::pair<int, std::uint32_t>>{{1, 0}, {2, 0}, {2, 7}, {2, 2}}));
  EXPECT_EQ(s.clusters[1]->tasks[0].cost, 0.25);
  EXPECT_EQ(s.clusters[1]->tasks[1].cost, 1.0);
  EXPECT_EQ(s.clusters[1]->cost, 1.25);
  EXPECT_EQ(s.clusters[3]->cost, 4.0);
}

TEST_F(ProfileAll, ErrorReturnedAndTasksNotReachedKeepTheirCosts) {
  TaskSystem s = graph(4, {});
  for (ClusterId id : {1u, 2u, 3u}) {
    s.clusters[id]->tasks[0].cost = 9.0;
    s.clusters[id]->cost = 9.0;
  }
  FakeExec exec;
  exec.duration = {{0, 0.5}};
  exec.fail_at = 1;
  auto r = s.profile_all(exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "task failed");
  EXPECT_EQ(s.clusters[1]->tasks[0].cost, 0.5);
  EXPECT_EQ(s.clusters[2]->tasks[0].cost, 9.0);
  EXPECT_EQ(s.clusters[3]->tasks[0].cost, 9.0);
  EXPECT_EQ(exec.calls.size(), 3u);

  FakeExec first;
  first.fail_op1 = true;
  auto r1 = s.profile_all(first);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "no local known variables");
  EXPECT_EQ(first.calls.size(), 1u);
}

// Random DAGs: edges only from smaller to larger ids, so the loader's graphs are acyclic.
TaskSystem random_dag(std::mt19937& rng, std::size_t n) {
  std::vector<std::pair<ClusterId, ClusterId>> edges;
  std::bernoulli_distribution edge(3.0 / static_cast<double>(n));
  for (ClusterId a = 1; a < n; ++a) {
    for (ClusterId b = a + 1; b < n; ++b) {
      if (edge(rng)) edges.emplace_back(a, b);
    }
  }
  TaskSystem s = graph(n, edges);
  std::uniform_real_distribution<double> cost(0.0, 3.0);
  for (ClusterId id = 1; id < n; ++id) s.clusters[id]->cost = cost(rng);
  return s;
}

// Whether `to` is reachable from `from` along edges, not through `skip` (for the invariant
// that merged pairs are joined only directly).
bool reachable(const TaskSystem& s, ClusterId from, ClusterId to) {
  std::vector<bool> seen(s.clusters.size());
  std::vector<ClusterId> stack{from};
  while (!stack.empty()) {
    const ClusterId c = stack.back();
    stack.pop_back();
    for (ClusterId n : s.succs[c]) {
      if (n == to) return true;
      if (!seen[n]) {
        seen[n] = true;
        stack.push_back(n);
      }
    }
  }
  return false;
}

bool path_through_third(const TaskSystem& s, ClusterId a, ClusterId b) {
  for (ClusterId m : s.succs[a]) {
    if (m != b && (m == b || reachable(s, m, b))) return true;
  }
  return false;
}

void check_invariants(const TaskSystem& s) {
  for (std::size_t i = 0; i < s.clusters.size(); ++i) {
    EXPECT_EQ(s.preds[i].count(static_cast<ClusterId>(i)), 0u);
    if (!s.clusters[i]) {
      EXPECT_TRUE(s.preds[i].empty());
      EXPECT_TRUE(s.succs[i].empty());
    }
    for (ClusterId j : s.succs[i]) {
      EXPECT_TRUE(s.clusters[j]);
      EXPECT_EQ(s.preds[j].count(static_cast<ClusterId>(i)), 1u);
    }
    for (ClusterId j : s.preds[i]) EXPECT_EQ(s.succs[j].count(static_cast<ClusterId>(i)), 1u);
  }
  EXPECT_EQ(s.topological_order().size(), s.vertices().size() + 1);
}

std::size_t sweep_count(const char* var, std::size_t fallback) {
  const char* v = std::getenv(var);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(TaskGraph, RandomConcatSequencesKeepTheInvariants) {
  std::mt19937 rng(20261227);
  const std::size_t runs = sweep_count("QUARBEL_LATTIX_CONCAT_RUNS", 10000);
  for (std::size_t run = 0; run < runs; ++run) {
    const std::size_t n = 2 + rng() % 12;
    TaskSystem s = random_dag(rng, n);
    for (int step = 0; step < 6; ++step) {
      const Ids v = s.vertices();
      if (v.size() < 2) break;
      const ClusterId a = v[rng() % v.size()], b = v[rng() % v.size()];
      // Only pairs no path through a third cluster joins: such a merge would make a cycle.
      if (a == b || path_through_third(s, a, b) || path_through_third(s, b, a)) continue;
      std::size_t tasks_before = s.clusters[a]->tasks.size() + s.clusters[b]->tasks.size();
      s.concat(a, b);
      ASSERT_EQ(s.clusters[a]->tasks.size(), tasks_before);
      check_invariants(s);
      if (::testing::Test::HasFailure()) {
        FAIL() << "run " << run << " merging " << b << " into " << a;
      }
    }
  }
}

// Longest path from the root by exhaustive relaxation over all edges, repeated until stable.
std::vector<unsigned> brute_levels(const TaskSystem& s) {
  std::vector<unsigned> level(s.clusters.size(), 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t a = 0; a < s.clusters.size(); ++a) {
      for (ClusterId b : s.succs[a]) {
        if (level[b] < level[a] + 1) {
          level[b] = level[a] + 1;
          changed = true;
        }
      }
    }
  }
  return level;
}

TEST(TaskGraph, LevelsAndPlanAgreeWithBruteForceLongestPaths) {
  std::mt19937 rng(4711);
  for (int run = 0; run < 300; ++run) {
    TaskSystem s = random_dag(rng, 2 + rng() % 30);
    // Some merges first, so that ids no longer follow the order.
    for (int step = 0; step < 4; ++step) {
      const Ids v = s.vertices();
      const ClusterId a = v[rng() % v.size()], b = v[rng() % v.size()];
      if (a != b && !path_through_third(s, a, b) && !path_through_third(s, b, a)) s.concat(a, b);
    }
    const Plan p = s.plan(true);
    const std::vector<unsigned> expected = brute_levels(s);
    const Ids v = s.vertices();
    std::size_t top = 0;
    for (ClusterId id : v) {
      EXPECT_EQ(s.clusters[id]->level, expected[id]) << "run " << run << " cluster " << id;
      top = std::max<std::size_t>(top, expected[id]);
    }
    EXPECT_EQ(s.levels.size(), top + 1);
    EXPECT_EQ(p.levels.size(), top);
    // The plan runs every live cluster once, each after all its predecessors.
    ASSERT_EQ(p.tasks.size(), v.size());
    std::map<std::uint32_t, std::size_t> position_of_task;
    for (std::size_t k = 0; k < p.tasks.size(); ++k) {
      for (std::int32_t q : p.preds[k]) EXPECT_LT(q, static_cast<std::int32_t>(k));
      for (std::uint32_t t : p.tasks[k]) position_of_task[t] = k;
    }
    for (ClusterId id : v) {
      const std::size_t k = position_of_task[s.clusters[id]->tasks[0].index];
      EXPECT_EQ(p.preds[k].size(),
                s.preds[id].count(0) ? s.preds[id].size() - 1 : s.preds[id].size());
      for (std::size_t l = 1; l < s.levels.size(); ++l) {
        for (std::size_t i = 0; i < s.levels[l].size(); ++i) {
          if (s.levels[l][i] == id) EXPECT_EQ(p.levels[l - 1][i], static_cast<std::int32_t>(k));
        }
      }
    }
  }
}

}  // namespace
