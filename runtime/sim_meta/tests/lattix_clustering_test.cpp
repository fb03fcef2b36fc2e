// The level-based clustering passes on hand-built graphs whose clusters are worked out by hand,
// common-parent merging against a plain recursive transcription of its rule on random forests,
// and the lane layout against a brute-force longest path over the cells.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "lattix_graphs.hpp"
#include "quarbel_sim_meta/lattix/clustering.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

namespace {

using namespace lattix_graphs;
using Groups = std::vector<std::vector<std::uint32_t>>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct PassCase {
  const char* name;
  std::vector<double> costs;
  std::vector<Edge> edges;
  unsigned threads;
  Groups expected;  // task indices per live cluster, ascending cluster id
};
void PrintTo(const PassCase& c, std::ostream* os) {
  *os << c.name;
}
std::string case_name(const testing::TestParamInfo<PassCase>& info) {
  return info.param.name;
}

// ---- common-parent merging ----

class MergeCommon : public testing::TestWithParam<PassCase> {};

TEST_P(MergeCommon, GivesTheClusters) {
  const PassCase& c = GetParam();
  TaskSystem s = graph(c.costs, c.edges, c.threads);
  s.update_node_levels();
  cluster_merge_common(s);
  EXPECT_EQ(groups(s), c.expected);
  EXPECT_FALSE(s.levels_valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeCommon,
    testing::Values(
        // Successors of the root are neither packed together nor merged into the root.
        PassCase{"root_isolated_successors", {1, 2, 3, 0}, {}, 4, {{0}, {1}, {2}, {3}}},
        // 12 absorbs 8 (remaining budget exactly 0); 0.001 stays; 25 + either is not below 20.
        PassCase{"cost_25_children_12_8_0001",
                 {25, 12, 8, 0.001},
                 {{1, 2}, {1, 3}, {1, 4}},
                 4,
                 {{0}, {1, 2}, {3}}},
        PassCase{"child_sum_exactly_20_stays", {15, 5}, {{1, 2}}, 4, {{0}, {1}}},
        PassCase{"child_sum_below_20_joins", {15, 4.999}, {{1, 2}}, 4, {{0, 1}}},
        // A child with a second predecessor is neither packed nor merged upwards.
        PassCase{"shared_child_stays",
                 {1, 1, 1},
                 {{1, 3}, {2, 3}},
                 4,
                 {{0}, {1}, {2}}},
        // Remaining budget 0.004 packs nothing, 0.01 packs a zero-cost sibling.
        PassCase{"room_below_minimum_packs_nothing",
                 {25, 19.996, 0.0},
                 {{1, 2}, {1, 3}},
                 4,
                 {{0}, {1}, {2}}},
        PassCase{"room_at_minimum_packs",
                 {25, 19.99, 0.0},
                 {{1, 2}, {1, 3}},
                 4,
                 {{0}, {1, 2}}},
        // Siblings sorted heaviest first (14, then the 6 with a successor, then the other 6):
        // 14 takes the first 6, and at 20 it cannot take its new child.
        PassCase{"packing_order_by_cost_then_successors",
                 {30, 6, 6, 14, 1},
                 {{1, 2}, {1, 3}, {1, 4}, {3, 5}},
                 4,
                 {{0}, {1}, {3, 2}, {4}}},
        // A chain merges upwards from its end while the sum stays below 20: 3 + 4 + 5 reach
        // 15, 2 + 15 is 20, so 2 starts anew and 1 takes it.
        PassCase{"chain_merges_upwards",
                 {5, 5, 5, 5, 5},
                 {{1, 2}, {2, 3}, {3, 4}, {4, 5}},
                 4,
                 {{0, 1}, {2, 3, 4}}}),
    case_name);

// The rule of common-parent merging transcribed literally: every path from the root processes
// its clusters again. Used only on forests, where each cluster lies on one path.
std::size_t reference_recursive(TaskSystem& s, ClusterId a) {
  std::vector<ClusterId> kids;
  for (const ClusterId c : s.succs[a]) {
    if (s.preds[c].size() == 1) kids.push_back(c);
  }
  if (kids.size() >= 2) s.sort_decreasing(kids);
  std::size_t row = 0;
  while (row < kids.size()) {
    double room = 20.0 - s.clusters[kids[row]]->cost;
    if (row + 1 < kids.size() && room >= 0.005) {
      std::size_t j = row + 1;
      while (j < kids.size()) {
        const double cost = s.clusters[kids[j]]->cost;
        if (cost <= room) {
          s.concat(kids[row], kids[j]);
          room -= cost;
          kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
          ++j;
        }
      }
    }
    ++row;
  }
  const std::vector<ClusterId> copy(s.succs[a].begin(), s.succs[a].end());
  for (const ClusterId v : copy) {
    if (!s.clusters[v] || !s.succs[a].contains(v)) continue;
    if (reference_recursive(s, v) == 1 &&
        s.clusters[a]->cost + s.clusters[v]->cost < 20.0) {
      s.concat(a, v);
    }
  }
  return s.preds[a].size();
}

void reference_merge_common(TaskSystem& s) {
  const std::vector<ClusterId> roots(s.succs[0].begin(), s.succs[0].end());
  for (const ClusterId id : roots) {
    if (s.clusters[id]) reference_recursive(s, id);
  }
  s.levels_valid = false;
}

TEST_P(MergeCommon, EqualsThePlainRecursion) {
  const PassCase& c = GetParam();
  TaskSystem a = graph(c.costs, c.edges, c.threads), b = a;
  cluster_merge_common(a);
  reference_merge_common(b);
  EXPECT_EQ(groups(a), groups(b));
  EXPECT_EQ(edges(a), edges(b));
}

TEST(MergeCommonForests, EqualThePlainRecursion) {
  const std::size_t runs = env_count("QUARBEL_LATTIX_FOREST_RUNS", 300);
  std::mt19937_64 rng(48);
  for (std::size_t run = 0; run < runs; ++run) {
    const std::size_t n = 1 + rng() % 300;
    std::vector<Edge> e;
    for (std::size_t i = 2; i <= n; ++i) {
      if (rng() % 6 != 0) e.emplace_back(static_cast<ClusterId>(1 + rng() % (i - 1)), i);
    }
    TaskSystem a = graph(std::vector<double>(n, 0.0), e, 4);
    random_costs(rng, a);
    if (run % 4 == 0) {  // whole numbers make equal costs and exact budget sums common
      for (const ClusterId id : a.vertices()) {
        auto& cl = *a.clusters[id];
        cl.tasks[0].cost = cl.cost = static_cast<double>(rng() % 12);
      }
    }
    TaskSystem b = a;
    cluster_merge_common(a);
    reference_merge_common(b);
    ASSERT_EQ(groups(a), groups(b)) << "run " << run;
    ASSERT_EQ(edges(a), edges(b)) << "run " << run;
  }
}

TEST(MergeCommonScale, LongChainNeedsNoCallStack) {
  const std::size_t n = 100000;
  std::vector<Edge> e;
  for (std::size_t i = 1; i < n; ++i) e.emplace_back(i, i + 1);
  TaskSystem s = graph(std::vector<double>(n, 1.0), e, 4);
  cluster_merge_common(s);
  // From the bottom: groups of 19 (a parent of cost 1 joins while the child is below 19).
  const Groups g = groups(s);
  ASSERT_EQ(g.size(), (n + 18) / 19);
  EXPECT_EQ(g.front().size(), n % 19);
  for (std::size_t k = 1; k < g.size(); ++k) ASSERT_EQ(g[k].size(), 19u) << k;
  for (std::size_t k = 0; k + 1 < g.front().size(); ++k) EXPECT_EQ(g.front()[k] + 1, g.front()[k + 1]);
}

TEST(MergeCommonScale, DiamondLatticeProcessesEachClusterOnce) {
  // 30 diamonds in a row: 2^30 paths from the root to the last cluster.
  const std::size_t diamonds = 30;
  std::vector<Edge> e;
  std::vector<double> costs(1 + 3 * diamonds, 1.0);
  for (std::size_t d = 0; d < diamonds; ++d) {
    const ClusterId top = static_cast<ClusterId>(1 + 3 * d);
    e.emplace_back(top, top + 1);
    e.emplace_back(top, top + 2);
    e.emplace_back(top + 1, top + 3);
    e.emplace_back(top + 2, top + 3);
  }
  TaskSystem s = graph(costs, e, 4);
  std::vector<TaskDeps> deps(costs.size());
  for (auto [a, b] : e) deps[b - 1].deps.push_back(static_cast<std::int32_t>(a - 1));
  cluster_merge_common(s);
  EXPECT_TRUE(well_formed(s, deps));
  std::mt19937_64 rng(1);
  EXPECT_TRUE(plan_respects_dependencies(s, deps, rng));
}

TEST(MergeCommonRecursive, ReturnsThePredecessorCount) {
  TaskSystem s = graph({1, 1, 1}, {{1, 3}, {2, 3}}, 4);
  EXPECT_EQ(merge_common_recursive(s, 3), 2u);
  EXPECT_EQ(merge_common_recursive(s, 1), 1u);
}

// ---- level binning ----

struct BinCase {
  const char* name;
  std::vector<double> costs;
  std::vector<Edge> edges;
  unsigned threads;
  std::int32_t clusters_per_level;
  Groups expected;
};
void PrintTo(const BinCase& c, std::ostream* os) {
  *os << c.name;
}

class LevelBins : public testing::TestWithParam<BinCase> {};

TEST_P(LevelBins, GivesTheClusters) {
  const BinCase& c = GetParam();
  TaskSystem s = graph(c.costs, c.edges, c.threads);
  cluster_merge_level_for_bins(s, c.clusters_per_level);
  EXPECT_EQ(groups(s), c.expected);
  EXPECT_FALSE(s.levels_valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelBins,
    testing::Values(
        // 0.035 / 0.01 = 3 bins: shares of 0.0117 cut 0.01+0.005 | 0.005+0.005 | the rest.
        BinCase{"six_clusters_cost_0035_three_bins",
                {0.01, 0.005, 0.005, 0.005, 0.005, 0.005},
                {},
                4,
                0,
                {{0, 1}, {2, 3}, {4, 5}}},
        // Zero costs: cut by count into exactly three groups.
        BinCase{"zero_costs_cut_by_count",
                {0, 0, 0, 0, 0, 0, 0},
                {},
                3,
                0,
                {{0, 1, 2}, {3, 4}, {5, 6}}},
        BinCase{"clusters_per_level_sets_the_bins",
                {1, 1, 1, 1, 1},
                {},
                8,
                2,
                {{0, 1, 2}, {3, 4}}},
        // Negative and not-a-number costs weigh 0: the 4 decides alone.
        BinCase{"negative_and_nan_weigh_zero",
                {-5, NaN, 4, 0.5, 0.5},
                {},
                2,
                0,
                {{0, 1, 2}, {3, 4}}},
        // 1e300 saturates the bin count, which the thread count then limits; the heavy
        // cluster fills its share alone.
        BinCase{"huge_total_saturates", {1e300, 1, 1, 1}, {}, 2, 0, {{0}, {1, 2, 3}}},
        BinCase{"infinite_total_saturates",
                {std::numeric_limits<double>::infinity(), 1, 1},
                {},
                2,
                0,
                {{0}, {1, 2}}},
        // A tiny level total still gives one bin.
        BinCase{"tiny_total_one_bin", {0.001, 0.001, 0.001}, {}, 4, 0, {{0, 1, 2}}},
        // Each level is binned on its own: three clusters on two bins, one alone, two that fit.
        BinCase{"levels_binned_apart",
                {1, 1, 1, 1, 1, 1},
                {{1, 4}, {2, 4}, {3, 4}, {4, 5}, {4, 6}},
                2,
                0,
                {{0, 1}, {2}, {3}, {4}, {5}}},
        BinCase{"no_threads_one_bin", {1, 1}, {}, 0, 0, {{0, 1}}}),
    [](const testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

TEST(LevelBinsOrder, FewClustersAreOnlyReorderedBySmallestTaskIndex) {
  TaskSystem s = graph({1, 1, 1}, {}, 4);
  s.clusters[1]->tasks[0].index = 7;
  s.clusters[2]->tasks[0].index = 2;
  s.clusters[3]->tasks[0].index = 5;
  cluster_merge_level_for_bins(s, 0);
  EXPECT_EQ(s.vertices(), (std::vector<ClusterId>{1, 2, 3}));
  EXPECT_EQ(s.levels[1], (std::vector<ClusterId>{2, 3, 1}));
}

TEST(LevelBinsOrder, AbsorbingClusterSortsItsTasksByIndex) {
  // Cluster 1 holds tasks 9 and 1, cluster 2 task 4: one bin gives 1, 4, 9.
  TaskSystem s = graph({1, 1, 1}, {}, 1);
  s.clusters[1]->tasks[0].index = 9;
  s.clusters[2]->tasks[0].index = 4;
  s.clusters[3]->tasks[0].index = 1;
  s.concat(1, 3);
  cluster_merge_level_for_bins(s, 0);
  ASSERT_EQ(groups(s), (Groups{{1, 4, 9}}));
  EXPECT_EQ(s.vertices(), (std::vector<ClusterId>{1}));
}

TEST(LevelBinsOrder, SingleLevelGraphIsLeftAlone) {
  TaskSystem s = graph({}, {}, 4);
  s.levels_valid = true;
  s.update_node_levels();
  cluster_merge_level_for_bins(s, 0);
  EXPECT_FALSE(s.levels_valid);
  EXPECT_EQ(s.vertices().size(), 0u);
}

// ---- fixed-width layering ----

class FixedWidth : public testing::TestWithParam<PassCase> {};

TEST_P(FixedWidth, GivesTheClusters) {
  const PassCase& c = GetParam();
  TaskSystem s = graph(c.costs, c.edges, c.threads);
  cluster_fixed_width_min_height(s);
  EXPECT_EQ(groups(s), c.expected);
  EXPECT_FALSE(s.levels_valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedWidth,
    testing::Values(
        PassCase{"one_thread_one_cluster_per_level",
                 {1, 1, 1, 1, 1},
                 {{1, 3}, {2, 3}, {2, 4}, {3, 5}, {4, 5}},
                 1,
                 {{1, 0}, {2, 3}, {4}}},  // the heavier cluster 2 comes first and absorbs 1
        // Successor-less clusters weigh 0 and share lane 0.
        PassCase{"last_level_without_successors",
                 {1, 1, 1, 1},
                 {{1, 2}, {1, 3}, {1, 4}},
                 4,
                 {{0}, {1, 2, 3}}},
        // Weights 2, 1, 1 on two lanes: the heavy one alone, the two light ones together.
        PassCase{"lanes_balanced_by_successor_count",
                 {1, 1, 1, 1, 1},
                 {{1, 4}, {1, 5}, {2, 4}, {3, 5}},
                 2,
                 {{0}, {1, 2}, {3, 4}}},
        PassCase{"empty_graph", {}, {}, 4, {}}),
    case_name);

TEST(FixedWidthLanes, MergedClustersRecordTheirLane) {
  TaskSystem s = graph({1, 1, 1, 1, 1}, {{1, 4}, {1, 5}, {2, 4}, {3, 5}}, 2);
  cluster_fixed_width_min_height(s);
  EXPECT_EQ(s.clusters[1]->lane, 0);
  EXPECT_EQ(s.clusters[2]->lane, 1);
  EXPECT_EQ(s.clusters[4]->lane, 0);
}

TEST(FixedWidthLanes, NonForwardEdgeLeavesClustersUnchanged) {
  // 2 and 3 form a cycle: their levels are never recomputed and stay 0, below cluster 1's.
  TaskSystem s = graph({1, 1, 1}, {{1, 2}, {2, 3}, {3, 2}}, 4);
  const Groups before = groups(s);
  Capture log;
  cluster_fixed_width_min_height(s);
  EXPECT_EQ(log.take(),
            "cluster_fixed_width_min_height: non-forward edge 1 -> 0 would create a cycle; "
            "skipping clustering.\n");
  EXPECT_EQ(groups(s), before);
  EXPECT_FALSE(s.levels_valid);
}

// A random graph on which the lane search keeps improving for a while.
struct Improving {
  TaskSystem system;
  LaneSearch unlimited;
};
Improving improving_graph() {
  std::mt19937_64 rng(2026);
  for (int attempt = 0; attempt < 5000; ++attempt) {
    auto tasks = random_tasks(rng, 120);
    TaskSystem s = task_system_from("m", tasks, 2 + static_cast<unsigned>(rng() % 3));
    TaskSystem copy = s;
    const LaneSearch search = fixed_width_min_height(copy, 1u << 30);
    if (search.kept >= 4) return {std::move(s), search};
  }
  ADD_FAILURE() << "no improving graph found";
  return {};
}

TEST(FixedWidthSearch, StopsAtTheStepBudget) {
  const Improving g = improving_graph();
  const LaneSearch& all = g.unlimited;
  ASSERT_GE(all.kept, 4u);
  ASSERT_EQ(all.kept_at.size(), all.kept);
  std::set<std::uint32_t> budgets{0, 1, 2, 3, 4, 5, all.steps, all.steps + 1};
  for (const std::uint32_t at : all.kept_at) {
    budgets.insert(at - 1);
    budgets.insert(at);
    budgets.insert(at + 1);
  }
  for (const std::uint32_t budget : budgets) {
    TaskSystem s = g.system;
    const LaneSearch got = fixed_width_min_height(s, budget);
    // The budgeted search follows the unlimited one and keeps exactly the moves it made while
    // the counter was within the budget.
    std::vector<std::uint32_t> expected;
    for (const std::uint32_t at : all.kept_at) {
      if (at <= budget) expected.push_back(at);
    }
    EXPECT_EQ(got.kept_at, expected) << "budget " << budget;
    EXPECT_LE(got.steps, budget + 2) << "budget " << budget;
    if (budget >= all.steps) {
      EXPECT_EQ(got.steps, all.steps) << "budget " << budget;
    }
  }
}

TEST(FixedWidthSearch, DefaultPassUsesTheTwentyThousandStepBudget) {
  const Improving g = improving_graph();
  TaskSystem a = g.system, b = g.system, c = g.system;
  cluster_fixed_width_min_height(a);
  fixed_width_min_height(b, FIXED_WIDTH_STEP_BUDGET);
  const LaneSearch cut = fixed_width_min_height(c, g.unlimited.kept_at.back() - 1);
  EXPECT_EQ(FIXED_WIDTH_STEP_BUDGET, 20000u);
  EXPECT_EQ(groups(a), groups(b));
  EXPECT_LT(cut.kept, g.unlimited.kept);
}

// The node data of the fixed-width pass, built here from the task system.
LaneLayout layout_of(TaskSystem& s) {
  if (!s.levels_valid) s.update_node_levels();
  LaneLayout l;
  l.width = std::max(s.num_threads, 1u);
  const auto nodes = s.vertices();
  std::map<ClusterId, std::uint32_t> pos;
  for (std::size_t i = 0; i < nodes.size(); ++i) pos[nodes[i]] = static_cast<std::uint32_t>(i);
  for (const ClusterId id : nodes) {
    l.level.push_back(s.clusters[id]->level);
    l.weight.push_back(static_cast<double>(s.succs[id].size()));
    std::vector<std::uint32_t> succ;
    for (const ClusterId x : s.succs[id]) succ.push_back(pos.at(x));
    l.successors.push_back(succ);
  }
  return l;
}

TEST(LayoutHeight, MatchesBruteForceLongestPath) {
  const std::size_t runs = env_count("QUARBEL_LATTIX_LAYOUT_RUNS", 400);
  std::mt19937_64 rng(7);
  for (std::size_t run = 0; run < runs; ++run) {
    auto tasks = random_tasks(rng, 12);
    TaskSystem s = task_system_from("m", tasks, 1 + static_cast<unsigned>(rng() % 4));
    const LaneLayout l = layout_of(s);
    const std::size_t n = l.level.size();
    std::vector<std::int32_t> lanes(n);
    for (auto& x : lanes) x = static_cast<std::int32_t>(rng() % l.width);
    // Cells and their edges, then every path by depth-first search.
    std::map<std::pair<unsigned, int>, double> weight;
    std::map<std::pair<unsigned, int>, std::set<std::pair<unsigned, int>>> next;
    for (std::size_t i = 0; i < n; ++i) weight[{l.level[i], lanes[i]}] += l.weight[i];
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto j : l.successors[i]) {
        const std::pair<unsigned, int> a{l.level[i], lanes[i]}, b{l.level[j], lanes[j]};
        if (a != b) next[a].insert(b);
      }
    }
    double best = 0.0;
    std::set<std::pair<unsigned, int>> critical_on_best;  // largest cell of some longest path
    std::vector<std::pair<unsigned, int>> path;
    std::function<void(std::pair<unsigned, int>, double)> walk = [&](auto cell, double sum) {
      path.push_back(cell);
      sum += weight[cell];
      if (sum > best) {
        best = sum;
        critical_on_best.clear();
      }
      if (sum == best) {
        double top = 0.0;
        for (const auto& c : path) top = std::max(top, weight[c]);
        for (const auto& c : path) {
          if (weight[c] == top) critical_on_best.insert(c);
        }
      }
      for (const auto& b : next[cell]) walk(b, sum);
      path.pop_back();
    };
    for (const auto& [cell, w] : weight) walk(cell, 0.0);
    const CriticalCell got = layout_height(l, lanes);
    ASSERT_EQ(got.height, best) << "run " << run;
    if (best == 0.0) {
      EXPECT_EQ(got.level, -1);
      EXPECT_EQ(got.lane, -1);
    } else {
      EXPECT_TRUE(critical_on_best.contains({static_cast<unsigned>(got.level),
                                              static_cast<int>(got.lane)}))
          << "run " << run;
    }
  }
}

TEST(LayoutHeight, WideLanesKeepSixtyFourBitKeys) {
  // level × width exceeds 32 bits: the cell keys must not wrap.
  LaneLayout l;
  l.width = 4000000000u;
  l.level = {1, 2, 3};
  l.weight = {1, 1, 0};
  l.successors = {{1}, {2}, {}};
  const CriticalCell c = layout_height(l, {5, 7, 2});
  EXPECT_EQ(c.height, 2.0);
  EXPECT_EQ(c.level, 2);
  EXPECT_EQ(c.lane, 7);
}

TEST(LayoutHeight, NearestTheEndWinsAmongEqualWeights) {
  LaneLayout l;
  l.width = 2;
  l.level = {1, 2, 3};
  l.weight = {1, 1, 0};
  l.successors = {{1}, {2}, {}};
  const CriticalCell c = layout_height(l, {0, 1, 0});
  EXPECT_EQ(c.height, 2.0);
  EXPECT_EQ(c.level, 2);
  EXPECT_EQ(c.lane, 1);
}

TEST(LayoutHeight, ZeroHeightHasNoCell) {
  LaneLayout l;
  l.width = 2;
  l.level = {1, 1};
  l.weight = {0, 0};
  l.successors = {{}, {}};
  const CriticalCell c = layout_height(l, {0, 1});
  EXPECT_EQ(c.height, 0.0);
  EXPECT_EQ(c.level, -1);
  EXPECT_EQ(c.lane, -1);
}

// The search's evaluator gives layout_height's answer for every assignment it meets: a full
// evaluation, then random moves of one or two nodes, each re-evaluated from the lowest level
// that changed.
TEST(LaneHeights, MatchLayoutHeightAcrossMoves) {
  const std::size_t runs = env_count("QUARBEL_LATTIX_LANE_RUNS", 300);
  std::mt19937_64 rng(11);
  for (std::size_t run = 0; run < runs; ++run) {
    auto tasks = random_tasks(rng, 2 + rng() % 80);
    TaskSystem s = task_system_from("m", tasks, 1 + static_cast<unsigned>(rng() % 5));
    const LaneLayout l = layout_of(s);
    const std::size_t n = l.level.size();
    std::map<unsigned, std::uint32_t> count;
    for (const unsigned level : l.level) ++count[level];
    const auto lanes_at = [&](std::size_t i) {
      return std::min<std::uint32_t>(count[l.level[i]], l.width);
    };
    std::vector<std::int32_t> lanes(n);
    for (std::size_t i = 0; i < n; ++i) lanes[i] = static_cast<std::int32_t>(rng() % lanes_at(i));
    LaneHeights heights(l);
    const auto same = [&](const CriticalCell& got, const std::string& where) {
      const CriticalCell want = layout_height(l, lanes);
      EXPECT_EQ(got.height, want.height) << where;
      EXPECT_EQ(got.level, want.level) << where;
      EXPECT_EQ(got.lane, want.lane) << where;
      return got.height == want.height && got.level == want.level && got.lane == want.lane;
    };
    if (!same(heights.evaluate(lanes, 7), "run " + std::to_string(run) + ", first")) return;
    for (int move = 0; move < 40; ++move) {
      unsigned from = ~0u;
      for (std::size_t k = 1 + rng() % 2; k > 0; --k) {
        const std::size_t i = rng() % n;
        lanes[i] = static_cast<std::int32_t>(rng() % lanes_at(i));
        from = std::min(from, l.level[i]);
      }
      const std::string where = "run " + std::to_string(run) + ", move " + std::to_string(move);
      if (!same(heights.evaluate(lanes, from), where)) return;
    }
  }
}

TEST(LaneHeights, RefuseALaneOutsideItsLevel) {
  LaneLayout l;
  l.width = 4;
  l.level = {1, 1, 2};
  l.weight = {1, 1, 0};
  l.successors = {{2}, {2}, {}};
  LaneHeights heights(l);
  EXPECT_DEATH(heights.evaluate({0, 2, 0}), "lane outside its level");
}

}  // namespace

namespace {

TEST(PassesDeath, DeadClusterInTheLevelsStops) {
  TaskSystem s = lattix_graphs::graph({1, 1, 1}, {}, 1);
  s.update_node_levels();
  s.levels[1].push_back(7);  // no such cluster
  EXPECT_DEATH(cluster_merge_level_for_bins(s, 0), "live cluster");
}

TEST(PassesDeath, DeadSuccessorStops) {
  TaskSystem s = lattix_graphs::graph({1, 1}, {{1, 2}}, 1);
  s.clusters[2].reset();  // 1 still lists it
  EXPECT_DEATH(cluster_merge_common(s), "live cluster");
  EXPECT_DEATH(cluster_fixed_width_min_height(s), "live cluster");
  EXPECT_DEATH(cluster_merge_across_levels(s), "live cluster");
}

}  // namespace
