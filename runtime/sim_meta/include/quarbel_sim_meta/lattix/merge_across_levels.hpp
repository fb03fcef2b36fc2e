// Merging along dependency edges, across levels: clusters are grouped in an order driven by an
// estimate of the critical path through each merged pair, and every merge that would close a
// cycle is refused. The grouping is computed on a private copy of the graph and then applied to
// the task system with TaskSystem::concat.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "quarbel_sim_meta/lattix/task_system.hpp"

namespace quarbel_sim_meta::lattix {

// The grouping of the nodes 0..n-1: each node's representative (the lowest node of its group)
// and the number of merges refused because they would have closed a cycle.
struct Partition {
  std::vector<std::uint32_t> representative;
  std::uint32_t refused = 0;
};

// A candidate merge of the edge a -> b between two groups, ordered by the whole tuple: most
// shared neighbours first (first key = 2^64 - 2 - shared), then fewest neighbours of the merged
// group, then the smallest pair weight by its IEEE bit pattern, then smallest a, then b.
struct MergeCandidate {
  std::uint64_t first_key = 0;
  std::uint64_t second_key = 0;
  std::uint64_t pair_weight_bits = 0;
  std::uint32_t a = 0, b = 0;
  std::uint32_t version_a = 0, version_b = 0;
  auto operator<=>(const MergeCandidate&) const = default;
};

// A candidate whose estimated path was above the bound, ordered by the score's bit pattern first.
struct DeferredCandidate {
  std::uint64_t score_bits = 0;
  MergeCandidate candidate;
  auto operator<=>(const DeferredCandidate&) const = default;
};

// Sees the search from inside (tests use it; the pass passes none).
class PartitionObserver {
 public:
  virtual ~PartitionObserver() = default;
  // A cycle check of the merge a -> b over the current group successors (one ascending list per
  // node, empty for a node that is no longer a representative); `closes` is its answer.
  virtual void cycle_check(std::uint32_t a, std::uint32_t b, bool closes,
                           const std::vector<std::vector<std::uint32_t>>& group_successors) = 0;
};

// Groups the nodes of a DAG whose successor lists go from lower to higher nodes, with `weights`
// as node costs, for `threads` threads. Lists or weights that do not match the node count, a
// successor outside the node range or one that is not above its node are internal errors.
Partition merge_across_levels_partition(const std::vector<std::vector<std::uint32_t>>& successors,
                                        std::size_t node_count, const std::vector<double>& weights,
                                        std::size_t weight_count, unsigned threads,
                                        PartitionObserver* observer = nullptr);

// The pass: groups the live non-root clusters and merges each group into its lowest cluster,
// then writes "cluster_merge_across_levels: {n} tasks in {k} clusters, {r} merges not done
// because of a cycle". A successor that is not later in id order, or a grouping that would be
// cyclic, leaves the task system unchanged with an info line.
void cluster_merge_across_levels(TaskSystem& system);

}  // namespace quarbel_sim_meta::lattix
