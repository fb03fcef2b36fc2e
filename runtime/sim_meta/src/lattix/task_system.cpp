#include "quarbel_sim_meta/lattix/task_system.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lattix/internal.hpp"
#include "quarbel_solvers/clock.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::lattix {

namespace simflags = quarbel_solvers::simflags;

std::atomic<std::uint64_t> PLAN_IDS{1};

void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void log_info(std::string_view line) {
  quarbel_solvers::log_line(quarbel_solvers::LOG_STDOUT, quarbel_solvers::MessageType::Info, line);
}

Config Config::from_flags() {
  return simflags::with([](const simflags::SimFlags& f) {
    Config c;
    if (f.lattixScheduler) c.scheduler = *f.lattixScheduler;
    if (f.lattixClustering) c.clustering = *f.lattixClustering;
    c.export_task_graph = f.lattixExportTaskGraph;
    c.import_clustering = f.lattixImportClustering;
    c.dump_stages = f.lattixDumpStages;
    if (f.lattixNumThreads && *f.lattixNumThreads > 0) {
      c.num_threads = static_cast<unsigned>(*f.lattixNumThreads);
    }
    if (f.lattixClustersPerLevel) c.clusters_per_level = *f.lattixClustersPerLevel;
    return c;
  });
}

unsigned num_threads() {
  return Config::from_flags().num_threads;
}

std::vector<ClusterId> TaskSystem::vertices() const {
  std::vector<ClusterId> ids;
  for (std::size_t i = 1; i < clusters.size(); ++i) {
    if (clusters[i]) ids.push_back(static_cast<ClusterId>(i));
  }
  return ids;
}

quarbel::Status TaskSystem::profile_all(Exec& exec) {
  if (auto r = exec.op(1, 0); !r) return r;
  for (const ClusterId id : vertices()) {
    Cluster& c = *clusters[id];
    double sum = 0.0;
    for (Task& t : c.tasks) {
      const double start = quarbel_solvers::clock::now_ms();
      if (auto r = exec.op(2, t.index); !r) return r;
      t.cost = quarbel_solvers::clock::now_ms() - start;
      sum += t.cost;
    }
    c.cost = sum;
  }
  return {};
}

std::vector<ClusterId> TaskSystem::topological_order() const {
  std::vector<std::size_t> in_degree(clusters.size());
  std::set<ClusterId> ready;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    in_degree[i] = preds[i].size();
    if (clusters[i] && in_degree[i] == 0) ready.insert(static_cast<ClusterId>(i));
  }
  std::vector<ClusterId> order;
  while (!ready.empty()) {
    const ClusterId id = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(id);
    for (const ClusterId s : succs[id]) {
      if (--in_degree[s] == 0) ready.insert(s);
    }
  }
  return order;
}

void TaskSystem::update_node_levels() {
  std::size_t top = 0;
  for (const ClusterId id : topological_order()) {
    unsigned level = 0;
    for (const ClusterId p : preds[id]) level = std::max(level, clusters[p]->level + 1);
    clusters[id]->level = level;
    top = std::max<std::size_t>(top, level);
  }
  levels.assign(top + 1, {});
  level_costs.assign(top + 1, 0.0);
  levels[0].push_back(0);
  for (const ClusterId id : vertices()) {
    const Cluster& c = *clusters[id];
    levels[c.level].push_back(id);
    level_costs[c.level] += c.cost;
  }
  levels_valid = true;
}

void TaskSystem::sort_decreasing(std::vector<ClusterId>& ids) const {
  std::stable_sort(ids.begin(), ids.end(), [this](ClusterId a, ClusterId b) {
    const double ca = clusters[a]->cost, cb = clusters[b]->cost;
    if (ca > cb) return true;
    if (ca == cb || std::isnan(ca) || std::isnan(cb)) return succs[a].size() > succs[b].size();
    return false;
  });
}

void TaskSystem::concat(ClusterId into, ClusterId from) {
  if (into == from) return;
  if (!clusters[into] || !clusters[from]) internal_error("merge of a dead cluster");
  Cluster& target = *clusters[into];
  for (const Task& t : clusters[from]->tasks) {
    target.tasks.push_back(t);
    target.cost += t.cost;
  }
  for (const ClusterId s : succs[from]) {
    preds[s].erase(from);
    if (s != into) {
      succs[into].insert(s);
      preds[s].insert(into);
    }
  }
  succs[from].clear();
  for (const ClusterId p : preds[from]) {
    succs[p].erase(from);
    if (p != into) {
      succs[p].insert(into);
      preds[into].insert(p);
    }
  }
  preds[from].clear();
  clusters[from].reset();
  levels_valid = false;
}

Plan TaskSystem::plan(bool with_levels) {
  if (!levels_valid) update_node_levels();
  std::vector<ClusterId> order = topological_order();
  if (order.size() != vertices().size() + 1) {
    internal_error("task graph with a cycle cannot be planned");
  }
  order.erase(order.begin());  // the root is always first: it alone has no predecessors
  std::vector<std::int32_t> position(clusters.size(), -1);
  for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = static_cast<std::int32_t>(k);
  Plan p;
  p.tasks.reserve(order.size());
  p.preds.reserve(order.size());
  for (const ClusterId id : order) {
    std::vector<std::uint32_t> tasks;
    for (const Task& t : clusters[id]->tasks) tasks.push_back(t.index);
    p.tasks.push_back(std::move(tasks));
    std::vector<std::int32_t> pp;
    for (const ClusterId q : preds[id]) {
      if (q != 0) pp.push_back(position[q]);
    }
    p.preds.push_back(std::move(pp));
  }
  if (with_levels) {
    for (std::size_t l = 1; l < levels.size(); ++l) {
      std::vector<std::int32_t> row;
      for (const ClusterId id : levels[l]) row.push_back(position[id]);
      p.levels.push_back(std::move(row));
    }
  }
  p.id = PLAN_IDS.fetch_add(1, std::memory_order_seq_cst);
  return p;
}

}  // namespace quarbel_sim_meta::lattix
