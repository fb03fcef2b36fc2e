// Merging across levels: the summary lines and clusters of hand-built graphs, the candidate
// order, and on random DAGs the rank-bounded cycle search against plain reachability and the
// whole grouping against a literal ordered-set transcription.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <array>
#include <deque>
#include <limits>

#include "lattix_graphs.hpp"
#include "lattix_merge_across_reference.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

namespace {

using namespace lattix_graphs;
using Groups = std::vector<std::vector<std::uint32_t>>;

struct AcrossCase {
  const char* name;
  std::vector<double> costs;
  std::vector<Edge> edges;
  unsigned threads;
  Groups expected;
  std::string line;
};
void PrintTo(const AcrossCase& c, std::ostream* os) {
  *os << c.name;
}

class MergeAcross : public testing::TestWithParam<AcrossCase> {};

TEST_P(MergeAcross, GivesTheClustersAndTheSummary) {
  const AcrossCase& c = GetParam();
  TaskSystem s = graph(c.costs, c.edges, c.threads);
  Capture log;
  cluster_merge_across_levels(s);
  EXPECT_EQ(log.take(), c.line);
  EXPECT_EQ(groups(s), c.expected);
  EXPECT_FALSE(s.levels_valid);
}

std::string summary(int tasks, int clusters, int refused) {
  return "cluster_merge_across_levels: " + std::to_string(tasks) + " tasks in " +
         std::to_string(clusters) + " clusters, " + std::to_string(refused) +
         " merges not done because of a cycle\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeAcross,
    testing::Values(
        // Bound max(3 / 2, 3) = 3; every merge keeps the path at 3.
        AcrossCase{"chain_of_three", {1, 1, 1}, {{1, 2}, {2, 3}}, 2, {{0, 1, 2}}, summary(3, 1, 0)},
        // a and b first (equal keys, smallest a), then c and d; the two groups are not offered
        // again (two members, one neighbour each).
        AcrossCase{"diamond",
                   {1, 1, 1, 1},
                   {{1, 2}, {1, 3}, {2, 4}, {3, 4}},
                   2,
                   {{0, 1}, {2, 3}},
                   summary(4, 2, 0)},
        AcrossCase{"no_live_clusters", {}, {}, 4, {}, summary(0, 0, 0)},
        AcrossCase{"single_cluster", {2}, {}, 4, {{0}}, summary(1, 1, 0)},
        // Unconnected clusters have no edge to merge along.
        AcrossCase{"independent_clusters_stay", {1, 1, 1}, {}, 2, {{0}, {1}, {2}}, summary(3, 3, 0)}),
    [](const testing::TestParamInfo<AcrossCase>& info) { return std::string(info.param.name); });

TEST(MergeAcrossGuards, LaterToEarlierEdgeLeavesTheSystemUnchanged) {
  TaskSystem s = graph({1, 1, 1}, {{1, 2}, {3, 2}}, 2);
  s.update_node_levels();
  const Groups before = groups(s);
  const auto edges_before = edges(s);
  // Cluster 3 now precedes cluster 2: an edge from a later to an earlier position.
  Capture log;
  cluster_merge_across_levels(s);
  EXPECT_EQ(log.take(),
            "cluster_merge_across_levels: a task depends on a later task; skipping clustering.\n");
  EXPECT_EQ(groups(s), before);
  EXPECT_EQ(edges(s), edges_before);
  EXPECT_TRUE(s.levels_valid);  // the level data stays as it was
}

TEST(MergeAcrossGuards, RootLosesClustersThatGainedAnotherPredecessor) {
  // The diamond 1 -> 2, 1 -> 3, 2 -> 5, 3 -> 5 beside 4 -> 5: cluster 4 (task 3) hangs from the
  // root; once it shares a cluster with 5, that cluster has another predecessor and must no
  // longer hang from the root.
  TaskSystem s = graph({1, 1, 1, 1, 1}, {{1, 2}, {1, 3}, {2, 5}, {3, 5}, {4, 5}}, 2);
  cluster_merge_across_levels(s);
  bool lost_root = false;
  for (const ClusterId id : s.vertices()) {
    EXPECT_FALSE(s.preds[id].size() > 1 && s.preds[id].contains(0)) << id;
    bool from_root = false;
    for (const Task& t : s.clusters[id]->tasks) from_root |= t.index == 3;
    if (from_root && !s.preds[id].contains(0)) lost_root = true;
  }
  EXPECT_TRUE(lost_root) << testing::PrintToString(groups(s));
}

// The member-count rule: a group with more members than neighbours is offered only when its
// partner has at most as many members as neighbours.
TEST(MergeAcrossRules, MemberCountRule) {
  // Chain a -> b -> c -> d, costs 1, 1, 1, 10, two threads (bound 13): {a, b} has two members
  // and one neighbour, but c (one member, two neighbours) may still join it; {a, b, c} (three
  // members, one neighbour) is offered with d (one member, one neighbour). One group results.
  const Partition chain =
      merge_across_levels_partition({{1}, {2}, {3}, {}}, 4, {1, 1, 1, 10}, 4, 2);
  EXPECT_EQ(chain.representative, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  // The diamond's two groups each have two members and one neighbour: never offered together.
  const Partition diamond =
      merge_across_levels_partition({{1, 2}, {3}, {3}, {}}, 4, {1, 1, 1, 1}, 4, 2);
  EXPECT_EQ(diamond.representative, (std::vector<std::uint32_t>{0, 0, 2, 2}));
}

// Records the cycle checks of a partition.
class CheckLog : public PartitionObserver {
 public:
  void cycle_check(std::uint32_t a, std::uint32_t bb, bool closes,
                   const std::vector<std::vector<std::uint32_t>>&) override {
    checks.push_back({a, bb, closes ? 1u : 0u});
  }
  std::vector<std::array<std::uint32_t, 3>> checks;
};

TEST(MergeAcrossRules, RefusedMergeIsCounted) {
  // y -> a, y -> b, a -> c -> b, a -> b, a -> x, b -> x (nodes y 0, a 1, c 2, b 3, x 4), all of
  // cost 0: (a, b) shares the most neighbours (x and y), comes to the front first and is refused,
  // since a reaches b through c.
  CheckLog log;
  const Partition p = merge_across_levels_partition({{1, 3}, {2, 3, 4}, {3}, {4}, {}}, 5,
                                                    {0, 0, 0, 0, 0}, 5, 1, &log);
  ASSERT_FALSE(log.checks.empty());
  EXPECT_EQ(log.checks.front(), (std::array<std::uint32_t, 3>{1, 3, 1}));
  std::uint32_t refusals = 0;
  for (const auto& c : log.checks) refusals += c[2];
  EXPECT_EQ(p.refused, refusals);
  EXPECT_GE(p.refused, 1u);
}

TEST(MergeAcrossRules, RefusedMergesAppearInTheSummary) {
  TaskSystem s = graph({0, 0, 0, 0, 0}, {{1, 2}, {1, 4}, {2, 3}, {2, 4}, {3, 4}, {2, 5}, {4, 5}}, 1);
  const Partition p = merge_across_levels_partition({{1, 3}, {2, 3, 4}, {3}, {4}, {}}, 5,
                                                    {0, 0, 0, 0, 0}, 5, 1);
  std::set<std::uint32_t> reps(p.representative.begin(), p.representative.end());
  Capture log;
  cluster_merge_across_levels(s);
  EXPECT_EQ(log.take(), summary(5, static_cast<int>(reps.size()), static_cast<int>(p.refused)));
  EXPECT_EQ(groups(s).size(), reps.size());
}

TEST(MergeAcrossRules, EmptyPartition) {
  const Partition p = merge_across_levels_partition({}, 0, {}, 0, 4);
  EXPECT_TRUE(p.representative.empty());
  EXPECT_EQ(p.refused, 0u);
}

TEST(MergeAcrossRulesDeath, NodeOutsideTheRangeStops) {
  EXPECT_DEATH(merge_across_levels_partition({{5}, {}}, 2, {1, 1}, 2, 1), "node range");
  EXPECT_DEATH(merge_across_levels_partition({{1}, {}}, 2, {1}, 1, 1), "node range");
}

TEST(MergeAcrossRulesDeath, SuccessorNotAboveItsNodeStops) {
  EXPECT_DEATH(merge_across_levels_partition({{}, {0}}, 2, {1, 1}, 2, 1), "not above its node");
  EXPECT_DEATH(merge_across_levels_partition({{0}, {}}, 2, {1, 1}, 2, 1), "not above its node");
}

// The candidate order compares whole tuples, pair weights and scores by their bit patterns.
struct OrderCase {
  const char* name;
  MergeCandidate first, second;  // first must sort before second
};
void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}
std::uint64_t b(double x) {
  return std::bit_cast<std::uint64_t>(x);
}
class CandidateOrder : public testing::TestWithParam<OrderCase> {};
TEST_P(CandidateOrder, FirstSortsBeforeSecond) {
  EXPECT_LT(GetParam().first, GetParam().second);
  EXPECT_FALSE(GetParam().second < GetParam().first);
  std::set<MergeCandidate> s{GetParam().second, GetParam().first};
  EXPECT_EQ(*s.begin(), GetParam().first);
}
constexpr std::uint64_t K = ~std::uint64_t{0} - 1;
INSTANTIATE_TEST_SUITE_P(
    Tuples, CandidateOrder,
    testing::Values(
        OrderCase{"more_shared_neighbours_first", {K - 2, 9, b(9.0), 5, 6, 0, 0}, {K - 1, 0, b(0.0), 0, 1, 0, 0}},
        OrderCase{"fewer_neighbours_next", {K, 1, b(9.0), 5, 6, 0, 0}, {K, 2, b(0.0), 0, 1, 0, 0}},
        OrderCase{"smaller_pair_weight_next", {K, 1, b(1.5), 5, 6, 0, 0}, {K, 1, b(2.0), 0, 1, 0, 0}},
        // By bit pattern a negative weight sorts after every positive one.
        OrderCase{"negative_weight_by_bit_pattern", {K, 1, b(1e300), 0, 1, 0, 0}, {K, 1, b(-1.0), 0, 1, 0, 0}},
        OrderCase{"minus_zero_after_plus_zero", {K, 1, b(0.0), 0, 1, 0, 0}, {K, 1, b(-0.0), 0, 1, 0, 0}},
        OrderCase{"smaller_a_next", {K, 1, b(1.0), 2, 9, 0, 0}, {K, 1, b(1.0), 3, 4, 0, 0}},
        OrderCase{"smaller_b_next", {K, 1, b(1.0), 2, 4, 7, 7}, {K, 1, b(1.0), 2, 5, 0, 0}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(CandidateOrderDeferred, ScoreBitsFirst) {
  const DeferredCandidate x{b(2.0), {0, 0, 0, 9, 9, 0, 0}}, y{b(3.0), {0, 0, 0, 0, 1, 0, 0}};
  EXPECT_LT(x, y);
  const DeferredCandidate neg{b(-1.0), {0, 0, 0, 0, 1, 0, 0}};
  EXPECT_LT(y, neg);
}

// Checks each cycle search against plain breadth-first reachability over all groups.
class ReachabilityCheck : public PartitionObserver {
 public:
  void cycle_check(std::uint32_t a, std::uint32_t bb, bool closes,
                   const std::vector<std::vector<std::uint32_t>>& succ) override {
    ++checks;
    if (closes) ++cycles;
    std::vector<bool> seen(succ.size(), false);
    std::deque<std::uint32_t> queue;
    for (const std::uint32_t x : succ[a]) {
      if (x != bb) {
        seen[x] = true;
        queue.push_back(x);
      }
    }
    bool reaches = false;
    while (!queue.empty() && !reaches) {
      const std::uint32_t t = queue.front();
      queue.pop_front();
      for (const std::uint32_t y : succ[t]) {
        if (y == bb) reaches = true;
        if (!seen[y]) {
          seen[y] = true;
          queue.push_back(y);
        }
      }
    }
    if (reaches != closes) ++disagreements;
  }
  std::size_t checks = 0, cycles = 0, disagreements = 0;
};

TEST(MergeAcrossRandom, CycleSearchAgreesWithReachabilityAndCountsRefusals) {
  const std::size_t runs = env_count("QUARBEL_LATTIX_ACROSS_RUNS", 200);
  std::mt19937_64 rng(106);
  std::size_t total_cycles = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    auto tasks = random_tasks(rng, run % 20 == 0 ? 500 : 50);
    TaskSystem s = task_system_from("m", tasks, 1 + static_cast<unsigned>(rng() % 16));
    random_costs(rng, s);
    std::vector<std::vector<std::uint32_t>> succ(tasks.size());
    std::vector<double> w(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      w[i] = s.clusters[i + 1]->cost;
      for (const ClusterId x : s.succs[i + 1]) succ[i].push_back(x - 1);
    }
    ReachabilityCheck check;
    const Partition p = merge_across_levels_partition(succ, succ.size(), w, w.size(),
                                                      s.num_threads, &check);
    ASSERT_EQ(check.disagreements, 0u) << "run " << run;
    ASSERT_EQ(p.refused, check.cycles) << "run " << run;
    total_cycles += check.cycles;
    const Partition again = merge_across_levels_partition(succ, succ.size(), w, w.size(),
                                                          s.num_threads);
    ASSERT_EQ(again.representative, p.representative) << "run " << run;
  }
  EXPECT_GT(total_cycles, 0u);  // the sweep does meet refusals
}

// Costs that stress the orderings: ties everywhere, zeros, a wide spread, one not-a-number, and
// signed, infinite and minus-zero weights (which the neighbour maxima must treat as the
// transcription's maxima do).
enum class CostStyle { Profiled, Equal, SmallIntegers, MostlyZero, WithNaN, SignedAndInfinite };
constexpr std::size_t cost_styles = 6;
std::vector<double> style_costs(std::mt19937_64& rng, CostStyle style, std::size_t n,
                                const TaskSystem& s) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (style) {
      case CostStyle::Profiled: w[i] = s.clusters[i + 1]->cost; break;
      case CostStyle::Equal: w[i] = 1.0; break;
      case CostStyle::SmallIntegers: w[i] = static_cast<double>(rng() % 4); break;
      case CostStyle::MostlyZero: w[i] = rng() % 8 == 0 ? 0.25 * static_cast<double>(rng() % 5) : 0.0; break;
      case CostStyle::WithNaN: w[i] = s.clusters[i + 1]->cost; break;
      case CostStyle::SignedAndInfinite: {
        constexpr double inf = std::numeric_limits<double>::infinity();
        const std::array<double, 8> pick{-1.5, -0.0, 0.0, 0.75, 2.0, -0.25, inf, -inf};
        const std::size_t k = rng() % 64;
        w[i] = k < 56 ? pick[k % 6] * (1.0 + static_cast<double>(rng() % 3)) : pick[6 + k % 2];
        break;
      }
    }
  }
  if (style == CostStyle::WithNaN) w[rng() % n] = std::nan("");
  return w;
}

// The grouping, the refused count and the sequence of cycle checks (pair and answer) equal those
// of the literal transcription.
TEST(MergeAcrossRandom, EqualsTheOrderedSetTranscription) {
  const std::size_t runs = env_count("QUARBEL_LATTIX_ACROSS_REFERENCE_RUNS", 150);
  std::mt19937_64 rng(6106);
  std::size_t merges = 0, refusals = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    const auto style = static_cast<CostStyle>(run % cost_styles);
    auto tasks = random_tasks(rng, run % 25 == 0 ? 1500 : 120);
    TaskSystem s = task_system_from("m", tasks, 1);
    random_costs(rng, s);
    const std::size_t n = tasks.size();
    std::vector<std::vector<std::uint32_t>> succ(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (const ClusterId x : s.succs[i + 1]) succ[i].push_back(x - 1);
    }
    const std::vector<double> w = style_costs(rng, style, n, s);
    const unsigned threads = 1 + static_cast<unsigned>(rng() % 16);
    std::vector<std::array<std::uint32_t, 3>> expected_checks;
    const Partition expected = lattix_reference::partition(succ, w, threads, &expected_checks);
    CheckLog log;
    const Partition p = merge_across_levels_partition(succ, n, w, n, threads, &log);
    ASSERT_EQ(p.representative, expected.representative) << "run " << run;
    ASSERT_EQ(p.refused, expected.refused) << "run " << run;
    ASSERT_EQ(log.checks, expected_checks) << "run " << run;
    refusals += p.refused;
    merges += expected_checks.size() - p.refused;
  }
  EXPECT_GT(merges, 0u);
  EXPECT_GT(refusals, 0u);
}

// The hand-built graphs above, and graphs shaped like the profiled models (each task after up to
// four of the fifty before it, small measured costs), give the transcription's grouping.
struct PartitionFixture {
  const char* name;
  std::vector<std::vector<std::uint32_t>> successors;
  std::vector<double> weights;
  unsigned threads;
};

// A profiled-looking graph of n tasks, each after up to four of the fifty tasks before it.
PartitionFixture windowed(const char* name, std::uint64_t seed, std::size_t n, unsigned threads) {
  std::mt19937_64 rng(seed);
  PartitionFixture f{name, std::vector<std::vector<std::uint32_t>>(n), std::vector<double>(n),
                     threads};
  for (std::size_t i = 1; i < n; ++i) {
    std::set<std::uint32_t> deps;
    for (std::size_t k = rng() % 5; k > 0; --k) {
      deps.insert(static_cast<std::uint32_t>(i - 1 - rng() % std::min<std::size_t>(i, 50)));
    }
    for (const std::uint32_t d : deps) f.successors[d].push_back(static_cast<std::uint32_t>(i));
  }
  std::uniform_real_distribution<double> u(0.0, 0.05);
  for (double& x : f.weights) x = u(rng);
  return f;
}

TEST(MergeAcrossFixtures, EqualTheOrderedSetTranscription) {
  const std::vector<PartitionFixture> fixtures{
      {"chain_of_three", {{1}, {2}, {}}, {1, 1, 1}, 2},
      {"diamond", {{1, 2}, {3}, {3}, {}}, {1, 1, 1, 1}, 2},
      {"independent", {{}, {}, {}}, {1, 1, 1}, 2},
      {"single", {{}}, {2}, 4},
      {"member_count_chain", {{1}, {2}, {3}, {}}, {1, 1, 1, 10}, 2},
      {"refused_pair", {{1, 3}, {2, 3, 4}, {3}, {4}, {}}, {0, 0, 0, 0, 0}, 1},
      {"root_loses_cluster", {{1, 2}, {4}, {4}, {4}, {}}, {1, 1, 1, 1, 1}, 2},
      windowed("windowed_400_t8", 48, 400, 8),
      windowed("windowed_1500_t2", 4848, 1500, 2),
      windowed("windowed_1500_t14", 484848, 1500, 14),
      // Here a deferred candidate's score falls below the one it was stored with (a merge
      // recomputes the merged group's head and tail from its neighbours): taking the candidate
      // with the least fresh score, as if scores only rose, would group these nodes differently.
      windowed("windowed_400_t2_score_falls", 1555, 400, 2),
  };
  for (const PartitionFixture& f : fixtures) {
    std::vector<std::array<std::uint32_t, 3>> expected_checks;
    const Partition expected =
        lattix_reference::partition(f.successors, f.weights, f.threads, &expected_checks);
    CheckLog log;
    const Partition p = merge_across_levels_partition(f.successors, f.successors.size(), f.weights,
                                                      f.weights.size(), f.threads, &log);
    EXPECT_EQ(p.representative, expected.representative) << f.name;
    EXPECT_EQ(p.refused, expected.refused) << f.name;
    EXPECT_EQ(log.checks, expected_checks) << f.name;
  }
}

}  // namespace
