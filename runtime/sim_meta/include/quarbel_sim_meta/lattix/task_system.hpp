// Settings, task graph and plans of the parallel ODE evaluation.
//
// The task graph holds clusters of equation tasks joined by dependency edges; cluster 0 is the
// root, which holds no tasks and precedes every cluster without another predecessor. The
// clustering passes merge clusters with `concat`; `plan` turns the graph into the `Plan` the
// engine's worker pool runs. Everything here runs on the thread that evaluates the model; only
// `PLAN_IDS` is shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarbel/result.hpp"

namespace quarbel_sim_meta::lattix {

// The settings of the parallel evaluation, read from the calling thread's simulation flags.
struct Config {
  std::string scheduler = "flow";                // -lattixScheduler
  std::string clustering = "default";            // -lattixClustering
  std::optional<std::string> export_task_graph;  // -lattixExportTaskGraph
  std::optional<std::string> import_clustering;  // -lattixImportClustering
  std::optional<std::string> dump_stages;        // -lattixDumpStages (a path prefix)
  unsigned num_threads = 6;                      // -lattixNumThreads; 6 when absent, 0 or negative
  std::int32_t clusters_per_level = 0;           // -lattixClustersPerLevel, used unchanged

  // The settings of the calling thread's flag set (each thread sees its own copy).
  static Config from_flags();
};

// Config::from_flags().num_threads: how many threads the worker pool starts.
unsigned num_threads();

// One equation task.
struct Task {
  double cost = 0.0;        // milliseconds of its last measured evaluation
  std::uint32_t index = 0;  // the task number handed to the model's task entry
  std::int32_t eq = 0;      // the model's equation index
};

// Tasks evaluated together, in the order of `tasks`.
struct Cluster {
  std::vector<Task> tasks;
  double cost = 0.0;  // the sum of its tasks' costs as last computed
  unsigned level = 0;
  std::int32_t lane = 0;
};

// What the worker pool executes. Positions index this plan, not cluster ids.
struct Plan {
  std::vector<std::vector<std::uint32_t>> tasks;  // per position: the task indices in order
  std::vector<std::vector<std::int32_t>> preds;   // per position: predecessor positions
  std::vector<std::vector<std::int32_t>> levels;  // per level from 1 up; empty without levels
  std::uint64_t id = 0;                           // unique in the process
};

// The next plan id: starts at 1, one sequentially consistent fetch-and-add per plan.
extern std::atomic<std::uint64_t> PLAN_IDS;

// The driver's view of the engine.
class Exec {
 public:
  virtual ~Exec() = default;
  // Mode 0: the whole right-hand side; 1: the local known variables (absent: success); 2: task
  // `index`. The index is ignored in modes 0 and 1.
  virtual quarbel::Status op(int mode, std::uint32_t index) = 0;
  // Whether worker threads are available.
  virtual bool can_parallel() = 0;
  // Runs a plan on the worker pool; `decided` once the trial has settled on parallel execution.
  virtual quarbel::Status parallel(const Plan& plan, bool decided) = 0;
};

using ClusterId = std::uint32_t;

struct TaskSystem {
  std::string name;
  std::vector<std::optional<Cluster>> clusters;  // by id; absent: merged away; 0 is the root
  std::vector<std::set<ClusterId>> preds, succs;
  std::vector<std::vector<ClusterId>> levels;
  std::vector<double> level_costs;
  unsigned num_threads = 0;
  bool levels_valid = false;

  // The live cluster ids from 1 up, ascending.
  std::vector<ClusterId> vertices() const;

  // Runs exec.op(1), then every task once, cluster after cluster in id order, measuring each
  // with clock::now_ms; a cluster's cost becomes the sum of its tasks' new costs. The first
  // error is returned; tasks not reached keep their old costs.
  quarbel::Status profile_all(Exec& exec);

  // Kahn's order, smallest ready id first, the root included. Clusters on a cycle are left out.
  std::vector<ClusterId> topological_order() const;

  // Recomputes every cluster's level, `levels` and `level_costs`; sets `levels_valid`.
  void update_node_levels();

  // Stable: higher cost first; on equal costs (or a NaN cost) more successors first.
  void sort_decreasing(std::vector<ClusterId>& ids) const;

  // Merges cluster `from` into `into` (both live): tasks appended, edges moved, `from` dead.
  void concat(ClusterId into, ClusterId from);

  // The plan of the current graph (levels recomputed when not valid). A graph whose order
  // misses a live cluster (a cycle) stops the program as an internal error.
  Plan plan(bool with_levels);
};

}  // namespace quarbel_sim_meta::lattix
