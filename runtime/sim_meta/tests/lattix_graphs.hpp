// Hand-built and random task graphs for the clustering and driver tests, and the invariants
// every clustering must keep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarbel_sim_meta/lattix/ode_deps.hpp"
#include "quarbel_sim_meta/lattix/task_system.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace lattix_graphs {

using namespace quarbel_sim_meta::lattix;
using Edge = std::pair<ClusterId, ClusterId>;

// `costs.size()` clusters after the root: cluster i holds one task with index i - 1, equation
// 10 * i and cost costs[i - 1]; clusters without a predecessor hang from the root.
inline TaskSystem graph(const std::vector<double>& costs, const std::vector<Edge>& edges,
                        unsigned threads = 4) {
  TaskSystem s;
  s.name = "m";
  s.num_threads = threads;
  const std::size_t n = costs.size() + 1;
  s.clusters.resize(n);
  s.preds.resize(n);
  s.succs.resize(n);
  s.clusters[0] = Cluster{};
  for (std::size_t i = 1; i < n; ++i) {
    Cluster c;
    c.tasks.push_back(Task{costs[i - 1], static_cast<std::uint32_t>(i - 1),
                           static_cast<std::int32_t>(10 * i)});
    c.cost = costs[i - 1];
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

// The task indices of each live cluster (root excluded), in ascending cluster id.
inline std::vector<std::vector<std::uint32_t>> groups(const TaskSystem& s) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const ClusterId id : s.vertices()) {
    std::vector<std::uint32_t> g;
    for (const Task& t : s.clusters[id]->tasks) g.push_back(t.index);
    out.push_back(std::move(g));
  }
  return out;
}

// The edges between live clusters, root included.
inline std::vector<Edge> edges(const TaskSystem& s) {
  std::vector<Edge> out;
  for (std::size_t a = 0; a < s.succs.size(); ++a) {
    for (const ClusterId b : s.succs[a]) out.emplace_back(static_cast<ClusterId>(a), b);
  }
  return out;
}

// A random task list of 1..max_tasks tasks: each depends on up to four earlier tasks, mostly
// near ones. Equation indices are 3 * position + 1.
inline std::vector<TaskDeps> random_tasks(std::mt19937_64& rng, std::size_t max_tasks) {
  const std::size_t n = 1 + rng() % max_tasks;
  std::vector<TaskDeps> tasks(n);
  for (std::size_t i = 0; i < n; ++i) {
    tasks[i].eq_index = static_cast<std::int32_t>(3 * i + 1);
    if (i == 0) continue;
    std::set<std::int32_t> deps;
    const std::size_t count = rng() % 5;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t reach = (rng() % 3 == 0) ? i : std::min<std::size_t>(i, 8);
      deps.insert(static_cast<std::int32_t>(i - 1 - rng() % reach));
    }
    tasks[i].deps.assign(deps.begin(), deps.end());
  }
  return tasks;
}

// Random task costs in milliseconds: a fifth of them 0, the others spread up to 30 ms, mostly
// small, so that the passes meet both their budgets and their zero-cost rules.
inline void random_costs(std::mt19937_64& rng, TaskSystem& s) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const ClusterId id : s.vertices()) {
    Cluster& c = *s.clusters[id];
    c.cost = 0.0;
    for (Task& t : c.tasks) {
      const double x = u(rng);
      t.cost = rng() % 5 == 0 ? 0.0 : (rng() % 10 == 0 ? 30.0 * x : 0.05 * x);
      c.cost += t.cost;
    }
  }
}

// The invariants of a clustered task system over a task list of `tasks` entries.
inline testing::AssertionResult well_formed(const TaskSystem& s, const std::vector<TaskDeps>& tasks) {
  const std::size_t n = s.clusters.size();
  if (s.preds.size() != n || s.succs.size() != n) return testing::AssertionFailure() << "sizes";
  if (s.levels_valid) return testing::AssertionFailure() << "levels_valid still true";
  if (!s.clusters[0] || !s.clusters[0]->tasks.empty() || !s.preds[0].empty()) {
    return testing::AssertionFailure() << "root holds tasks or has predecessors";
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (const ClusterId j : s.succs[i]) {
      if (j == i || j >= n || !s.clusters[j] || !s.clusters[i] || !s.preds[j].contains(i)) {
        return testing::AssertionFailure() << "bad edge " << i << " -> " << j;
      }
    }
    for (const ClusterId j : s.preds[i]) {
      if (j >= n || !s.succs[j].contains(static_cast<ClusterId>(i))) {
        return testing::AssertionFailure() << "one-sided edge " << j << " -> " << i;
      }
    }
    if (i > 0 && s.clusters[i] && s.preds[i].empty()) {
      return testing::AssertionFailure() << "cluster " << i << " hangs from nothing";
    }
  }
  if (s.topological_order().size() != s.vertices().size() + 1) {
    return testing::AssertionFailure() << "cycle";
  }
  std::vector<int> seen(tasks.size(), 0);
  for (const ClusterId id : s.vertices()) {
    if (s.clusters[id]->tasks.empty()) return testing::AssertionFailure() << "empty cluster " << id;
    for (const Task& t : s.clusters[id]->tasks) {
      if (t.index >= tasks.size()) return testing::AssertionFailure() << "task " << t.index;
      ++seen[t.index];
    }
  }
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    if (seen[t] != 1) return testing::AssertionFailure() << "task " << t << " seen " << seen[t];
  }
  return testing::AssertionSuccess();
}

// Runs the plan of a copy of `s` as a pool might: any ready cluster next (chosen by `rng`),
// its tasks in order; fails when a task runs before one it depends on.
inline testing::AssertionResult plan_respects_dependencies(const TaskSystem& s,
                                                           const std::vector<TaskDeps>& tasks,
                                                           std::mt19937_64& rng) {
  TaskSystem copy = s;
  const Plan plan = copy.plan(false);
  const std::size_t m = plan.tasks.size();
  std::vector<std::size_t> waiting(m);
  std::vector<std::vector<std::size_t>> after(m);
  std::vector<std::size_t> ready;
  for (std::size_t k = 0; k < m; ++k) {
    waiting[k] = plan.preds[k].size();
    for (const std::int32_t p : plan.preds[k]) {
      if (p < 0 || static_cast<std::size_t>(p) >= k) {
        return testing::AssertionFailure() << "plan predecessor " << p << " of " << k;
      }
      after[static_cast<std::size_t>(p)].push_back(k);
    }
    if (waiting[k] == 0) ready.push_back(k);
  }
  std::vector<bool> done(tasks.size(), false);
  std::size_t ran = 0;
  while (!ready.empty()) {
    const std::size_t pick = rng() % ready.size();
    const std::size_t k = ready[pick];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
    for (const std::uint32_t t : plan.tasks[k]) {
      for (const std::int32_t d : tasks[t].deps) {
        if (!done[static_cast<std::size_t>(d)]) {
          return testing::AssertionFailure() << "task " << t << " before its dependency " << d;
        }
      }
      done[t] = true;
    }
    ++ran;
    for (const std::size_t k2 : after[k]) {
      if (--waiting[k2] == 0) ready.push_back(k2);
    }
  }
  if (ran != m) return testing::AssertionFailure() << "plan stalls";
  return testing::AssertionSuccess();
}

// Captures the calling thread's log for the lifetime of the object.
class Capture {
 public:
  Capture() { quarbel_solvers::qbxlog::start_capture(); }
  ~Capture() { quarbel_solvers::qbxlog::take_capture(); }
  std::string take() {
    std::string text = quarbel_solvers::qbxlog::take_capture();
    quarbel_solvers::qbxlog::start_capture();
    return text;
  }
};

// The count of a sweep from environment variable `name`, else `fallback`.
inline std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

}  // namespace lattix_graphs
