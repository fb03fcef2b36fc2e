// The clustering passes of the parallel evaluation: they coarsen a profiled task graph so that
// the worker pool runs fewer, larger clusters. Every pass changes the graph only by merging one
// cluster into another with TaskSystem::concat and leaves `levels_valid` false; none merges the
// root. The passes are deterministic: the same graph, costs and settings give the same clusters.
#pragma once

#include <cstdint>
#include <vector>

#include "quarbel_sim_meta/lattix/task_system.hpp"

namespace quarbel_sim_meta::lattix {

// Cost budget of a cluster built by common-parent merging (milliseconds, as task costs).
inline constexpr double MERGE_COMMON_BUDGET = 20.0;
// Smallest remaining budget for which further siblings are packed into a cluster.
inline constexpr double MERGE_COMMON_MIN_ROOM = 0.005;
// Smallest cost per bin of level binning without a clusters-per-level value.
inline constexpr double BIN_MIN_COST = 0.01;
// Step budget of the lane-improvement search of the fixed-width pass.
inline constexpr std::uint32_t FIXED_WIDTH_STEP_BUDGET = 20000;

// Common-parent merging from the root: siblings that have only their parent as predecessor are
// packed into clusters of at most MERGE_COMMON_BUDGET, and a child whose only predecessor is its
// parent joins the parent while their summed cost stays below the budget.
void cluster_merge_common(TaskSystem& system);

// Processes cluster `a` and everything below it that has not been processed in this pass yet;
// returns the number of predecessors `a` has when it ends. Each cluster is processed at most
// once per call, with an explicit stack, so graphs with reconverging paths take time linear in
// their size and long chains use no call stack; on graphs without reconverging paths the
// clusters are those of processing every path.
std::size_t merge_common_recursive(TaskSystem& system, ClusterId a);

// Merges the clusters of each level (from 1 up) into at most a bin count of clusters: the
// clusters-per-level value when positive, else `num_threads` limited by the level's cost per
// BIN_MIN_COST. Groups are consecutive in the order of smallest task index.
void cluster_merge_level_for_bins(TaskSystem& system, std::int32_t clusters_per_level);

// The nodes of the fixed-width pass: the live non-root clusters in ascending id, with their
// levels, weights (successor counts) and successor nodes.
struct LaneLayout {
  unsigned width = 1;                                  // lanes per level (at least 1)
  std::vector<unsigned> level;                         // per node
  std::vector<double> weight;                          // per node
  std::vector<std::vector<std::uint32_t>> successors;  // per node, ascending cluster id
};

// The critical cell of a lane assignment: the height of the longest weighted path over the
// (level, lane) cells, and the cell of largest weight on it; (0, -1, -1) without one.
struct CriticalCell {
  double height = 0.0;
  std::int64_t level = -1;
  std::int64_t lane = -1;
};

// Evaluates a lane assignment (one lane below `width` per node). Cell keys are level × width +
// lane in 64 bits.
CriticalCell layout_height(const LaneLayout& layout, const std::vector<std::int32_t>& lanes);

// layout_height for one layout whose lanes change a few nodes at a time, as the lane-improvement
// search changes them: the same answer for every assignment, computed over precomputed cells and
// predecessor lists, and after a change only from the lowest level that changed upwards.
// Requires every edge to go to a higher level and the lane of a node at a level with c nodes to
// lie below min(c, width).
class LaneHeights {
 public:
  explicit LaneHeights(const LaneLayout& layout);
  // The critical cell of `lanes`, where the nodes of the levels below `from` have the lanes of
  // the previous call (the first call evaluates every level whatever `from` is).
  CriticalCell evaluate(const std::vector<std::int32_t>& lanes, unsigned from = 0);

 private:
  const LaneLayout& layout_;
  std::vector<std::vector<std::uint32_t>> by_level_;     // nodes per level, ascending
  std::vector<std::vector<std::uint32_t>> predecessors_;  // per node
  std::vector<std::size_t> first_cell_;                   // per level, and one past the last
  std::vector<std::uint32_t> cell_of_;                    // per node, for the last lanes
  std::vector<double> weight_, best_, finish_;            // per cell
  std::vector<std::int64_t> back_;                        // per cell, -1 none
  std::vector<double> height_;    // per level: the height over the cells up to its end
  std::vector<std::int64_t> end_;  // per level: the first cell reaching that height, -1 none
  bool evaluated_ = false;
};

// What the lane-improvement search did.
struct LaneSearch {
  std::uint32_t steps = 0;        // the step counter when the search stopped
  std::uint32_t evaluations = 0;  // layout evaluations made
  std::uint32_t kept = 0;         // moves kept
  std::vector<std::uint32_t> kept_at;  // the step counter at each kept move
};

// Assigns the clusters of each level to at most `num_threads` lanes, improves the assignment by
// moving clusters off the critical cell, then merges each (level, lane) group into one cluster
// and records its lane. A graph whose levels do not increase along an edge is left unchanged
// with an info line.
void cluster_fixed_width_min_height(TaskSystem& system);

// The same pass with a given step budget, reporting its search.
LaneSearch fixed_width_min_height(TaskSystem& system, std::uint32_t step_budget);

}  // namespace quarbel_sim_meta::lattix
