#include "quarbel_sim_meta/lattix/clustering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "lattix/internal.hpp"

namespace quarbel_sim_meta::lattix {

namespace {

// Every id the passes meet in `levels`, `preds` and `succs` names a live cluster.
Cluster& live(TaskSystem& s, ClusterId id) {
  if (id >= s.clusters.size() || !s.clusters[id]) internal_error("live cluster");
  return *s.clusters[id];
}

// Packs the siblings below `a` that have `a` as their only predecessor: heaviest first, each row
// takes every later sibling that still fits its remaining budget.
void pack_siblings(TaskSystem& s, ClusterId a) {
  std::vector<ClusterId> kids;
  for (const ClusterId c : s.succs[a]) {
    live(s, c);
    if (s.preds[c].size() == 1) kids.push_back(c);
  }
  if (kids.size() >= 2) s.sort_decreasing(kids);
  for (std::size_t row = 0; row < kids.size(); ++row) {
    double room = MERGE_COMMON_BUDGET - live(s, kids[row]).cost;
    if (row + 1 >= kids.size() || !(room >= MERGE_COMMON_MIN_ROOM)) continue;
    for (std::size_t j = row + 1; j < kids.size();) {
      const double cost = live(s, kids[j]).cost;
      if (cost <= room) {
        s.concat(kids[row], kids[j]);
        room -= cost;
        kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
}

// merge_common_recursive over one pass: `done` marks the clusters processed so far.
std::size_t merge_common_from(TaskSystem& s, ClusterId start, std::vector<bool>& done) {
  struct Frame {
    ClusterId a;
    std::vector<ClusterId> children;  // the successors after packing
    std::size_t next = 0;
    bool waiting = false;             // children[next] is being processed below this frame
  };
  const auto enter = [&](ClusterId a) {
    done[a] = true;
    pack_siblings(s, a);
    return Frame{a, std::vector<ClusterId>(s.succs[a].begin(), s.succs[a].end())};
  };
  // The child `v` of `a` reports `count` predecessors: it joins `a` when `a` is the only one
  // and the two stay below the budget.
  const auto absorb = [&](ClusterId a, ClusterId v, std::size_t count) {
    if (count == 1 && live(s, a).cost + live(s, v).cost < MERGE_COMMON_BUDGET) s.concat(a, v);
  };
  live(s, start);
  std::vector<Frame> stack;
  stack.push_back(enter(start));
  std::size_t result = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.waiting) {
      f.waiting = false;
      absorb(f.a, f.children[f.next], result);
      ++f.next;
      continue;
    }
    if (f.next == f.children.size()) {
      result = s.preds[f.a].size();
      stack.pop_back();
      continue;
    }
    const ClusterId v = f.children[f.next];
    if (!s.clusters[v] || !s.succs[f.a].contains(v)) {
      ++f.next;
    } else if (done[v]) {
      absorb(f.a, v, s.preds[v].size());
      ++f.next;
    } else {
      f.waiting = true;
      Frame child = enter(v);  // may reallocate the stack: `f` is not used after this
      stack.push_back(std::move(child));
    }
  }
  return result;
}

}  // namespace

std::size_t merge_common_recursive(TaskSystem& system, ClusterId a) {
  std::vector<bool> done(system.clusters.size(), false);
  return merge_common_from(system, a, done);
}

void cluster_merge_common(TaskSystem& system) {
  std::vector<bool> done(system.clusters.size(), false);
  const std::vector<ClusterId> roots(system.succs[0].begin(), system.succs[0].end());
  for (const ClusterId id : roots) {
    if (id < system.clusters.size() && system.clusters[id] && !done[id]) {
      merge_common_from(system, id, done);
    }
  }
  system.levels_valid = false;
}

namespace {

// A cost as level binning weighs it: negative or not-a-number counts 0.
double bin_weight(double cost) {
  return cost >= 0.0 ? cost : 0.0;
}

// total / BIN_MIN_COST truncated to 32 bits, saturating.
std::uint32_t bins_for(double total) {
  const double q = total / BIN_MIN_COST;
  if (!(q >= 0.0)) return 0;
  if (q >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(q);
}

}  // namespace

void cluster_merge_level_for_bins(TaskSystem& system, std::int32_t clusters_per_level) {
  std::uint32_t default_bins = clusters_per_level > 0 ? static_cast<std::uint32_t>(clusters_per_level)
                                                      : system.num_threads;
  if (default_bins == 0) default_bins = 1;
  if (!system.levels_valid) system.update_node_levels();
  if (system.levels.size() < 2) {
    system.levels_valid = false;
    return;
  }
  for (std::size_t L = 1; L < system.levels.size(); ++L) {
    std::vector<ClusterId> list = std::move(system.levels[L]);
    system.levels[L].clear();
    if (list.empty()) continue;
    std::vector<std::pair<std::uint32_t, ClusterId>> keyed;
    keyed.reserve(list.size());
    for (const ClusterId id : list) {
      std::uint32_t key = std::numeric_limits<std::uint32_t>::max();
      for (const Task& t : live(system, id).tasks) key = std::min(key, t.index);
      keyed.emplace_back(key, id);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = keyed[i].second;
    double total = 0.0;
    for (const ClusterId id : list) total += bin_weight(system.clusters[id]->cost);
    std::uint32_t bins = default_bins;
    if (clusters_per_level <= 0 && total > 0.0) {
      bins = std::max<std::uint32_t>(std::min(bins_for(total), default_bins), 1);
    }
    if (list.size() <= bins) {
      system.levels[L] = std::move(list);
      continue;
    }
    // Consecutive groups, exactly `bins` of them: a group closes once the running weight of
    // the level reaches its share, as long as every later group still gets a cluster.
    const bool by_cost = total > 0.0;
    const double measure = by_cost ? total : static_cast<double>(list.size());
    std::vector<std::vector<ClusterId>> groups{{list[0]}};
    double running = 0.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      running += by_cost ? bin_weight(system.clusters[list[i]]->cost) : 1.0;
      if (i + 1 == list.size()) break;
      const std::size_t g = groups.size();
      const std::size_t remaining = list.size() - (i + 1);
      const bool join =
          g == bins || (running < static_cast<double>(g) * measure / static_cast<double>(bins) &&
                        remaining > bins - g);
      if (join) {
        groups.back().push_back(list[i + 1]);
      } else {
        groups.push_back({list[i + 1]});
      }
    }
    std::vector<ClusterId> firsts;
    for (const auto& group : groups) {
      for (std::size_t k = 1; k < group.size(); ++k) system.concat(group[0], group[k]);
      auto& tasks = system.clusters[group[0]]->tasks;
      std::stable_sort(tasks.begin(), tasks.end(),
                       [](const Task& x, const Task& y) { return x.index < y.index; });
      firsts.push_back(group[0]);
    }
    system.levels[L] = std::move(firsts);
  }
  system.levels_valid = false;
}

CriticalCell layout_height(const LaneLayout& layout, const std::vector<std::int32_t>& lanes) {
  const std::size_t n = layout.level.size();
  const std::uint64_t width = std::max(layout.width, 1u);
  std::vector<std::uint64_t> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    key[i] = std::uint64_t{layout.level[i]} * width + static_cast<std::uint64_t>(lanes[i]);
  }
  // Cells in ascending key order, each node mapped to its cell.
  std::vector<std::uint64_t> cells(key);
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  std::vector<std::uint32_t> cell_of(n);
  std::vector<double> cell_weight(cells.size(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    cell_of[i] = static_cast<std::uint32_t>(
        std::lower_bound(cells.begin(), cells.end(), key[i]) - cells.begin());
    cell_weight[cell_of[i]] += layout.weight[i];
  }
  // Predecessor cells as (cell, predecessor cell) pairs, sorted and without repeats.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::uint32_t j : layout.successors[i]) {
      if (cell_of[j] != cell_of[i]) edges.emplace_back(cell_of[j], cell_of[i]);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<double> finish(cells.size(), 0.0);
  std::vector<std::int64_t> back(cells.size(), -1);
  double height = 0.0;
  std::int64_t end = -1;
  std::size_t e = 0;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    double best = 0.0;
    std::int64_t link = -1;
    for (; e < edges.size() && edges[e].first == c; ++e) {
      const std::uint32_t p = edges[e].second;
      if (finish[p] > best) {
        best = finish[p];
        link = p;
      }
    }
    finish[c] = cell_weight[c] + best;
    back[c] = best > 0.0 ? link : -1;
    if (finish[c] > height) {
      height = finish[c];
      end = static_cast<std::int64_t>(c);
    }
  }
  if (!(height > 0.0) || end < 0) return CriticalCell{0.0, -1, -1};
  std::int64_t critical = end;
  for (std::int64_t c = back[end]; c >= 0; c = back[c]) {
    if (cell_weight[c] > cell_weight[critical]) critical = c;
  }
  const std::uint64_t k = cells[critical];
  return CriticalCell{height, static_cast<std::int64_t>(k / width),
                      static_cast<std::int64_t>(k % width)};
}

LaneHeights::LaneHeights(const LaneLayout& layout) : layout_(layout) {
  const std::size_t n = layout.level.size();
  const std::size_t width = std::max(layout.width, 1u);
  unsigned top = 0;
  for (std::size_t i = 0; i < n; ++i) top = std::max(top, layout.level[i]);
  by_level_.resize(n == 0 ? 0 : std::size_t{top} + 1);
  predecessors_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    by_level_[layout.level[i]].push_back(static_cast<std::uint32_t>(i));
    for (const std::uint32_t j : layout.successors[i]) {
      predecessors_[j].push_back(static_cast<std::uint32_t>(i));
    }
  }
  first_cell_.assign(by_level_.size() + 1, 0);
  for (std::size_t L = 0; L < by_level_.size(); ++L) {
    first_cell_[L + 1] = first_cell_[L] + std::min(by_level_[L].size(), width);
  }
  const std::size_t cells = first_cell_.back();
  cell_of_.assign(n, 0);
  weight_.assign(cells, 0.0);
  best_.assign(cells, 0.0);
  finish_.assign(cells, 0.0);
  back_.assign(cells, -1);
  height_.assign(by_level_.size(), 0.0);
  end_.assign(by_level_.size(), -1);
}

CriticalCell LaneHeights::evaluate(const std::vector<std::int32_t>& lanes, unsigned from) {
  if (!evaluated_) from = 0;
  evaluated_ = true;
  for (std::size_t L = from; L < by_level_.size(); ++L) {
    const std::size_t first = first_cell_[L], last = first_cell_[L + 1];
    for (std::size_t c = first; c < last; ++c) {
      weight_[c] = 0.0;
      best_[c] = 0.0;
      back_[c] = -1;
    }
    for (const std::uint32_t v : by_level_[L]) {
      const auto lane = static_cast<std::size_t>(lanes[v]);
      if (lanes[v] < 0 || first + lane >= last) internal_error("lane outside its level");
      cell_of_[v] = static_cast<std::uint32_t>(first + lane);
      weight_[first + lane] += layout_.weight[v];
    }
    // The longest finish among the predecessor cells (all on lower levels), the first cell in
    // key order among equals; none while it is 0.
    for (const std::uint32_t v : by_level_[L]) {
      const std::uint32_t c = cell_of_[v];
      for (const std::uint32_t u : predecessors_[v]) {
        const std::uint32_t p = cell_of_[u];
        const double f = finish_[p];
        if (f > best_[c]) {
          best_[c] = f;
          back_[c] = p;
        } else if (f == best_[c] && f > 0.0 && p < back_[c]) {
          back_[c] = p;
        }
      }
    }
    double height = L == 0 ? 0.0 : height_[L - 1];
    std::int64_t end = L == 0 ? -1 : end_[L - 1];
    for (std::size_t c = first; c < last; ++c) {
      finish_[c] = weight_[c] + best_[c];
      if (finish_[c] > height) {
        height = finish_[c];
        end = static_cast<std::int64_t>(c);
      }
    }
    height_[L] = height;
    end_[L] = end;
  }
  if (by_level_.empty()) return CriticalCell{0.0, -1, -1};
  const double height = height_.back();
  const std::int64_t end = end_.back();
  if (!(height > 0.0) || end < 0) return CriticalCell{0.0, -1, -1};
  std::int64_t critical = end;
  for (std::int64_t c = back_[end]; c >= 0; c = back_[c]) {
    if (weight_[c] > weight_[critical]) critical = c;
  }
  const auto level = static_cast<std::size_t>(
      std::upper_bound(first_cell_.begin(), first_cell_.end(), static_cast<std::size_t>(critical)) -
      first_cell_.begin() - 1);
  return CriticalCell{height, static_cast<std::int64_t>(level),
                      critical - static_cast<std::int64_t>(first_cell_[level])};
}

LaneSearch fixed_width_min_height(TaskSystem& system, std::uint32_t step_budget) {
  LaneSearch search;
  if (!system.levels_valid) system.update_node_levels();
  const std::vector<ClusterId> nodes = system.vertices();
  if (nodes.empty()) {
    system.levels_valid = false;
    return search;
  }
  const std::size_t n = nodes.size();
  std::vector<std::int64_t> position(system.clusters.size(), -1);
  for (std::size_t i = 0; i < n; ++i) position[nodes[i]] = static_cast<std::int64_t>(i);
  LaneLayout layout;
  layout.width = std::max(system.num_threads, 1u);
  layout.level.resize(n);
  layout.weight.resize(n);
  layout.successors.resize(n);
  unsigned top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    layout.level[i] = system.clusters[nodes[i]]->level;
    layout.weight[i] = static_cast<double>(system.succs[nodes[i]].size());
    for (const ClusterId s : system.succs[nodes[i]]) {
      if (s >= system.clusters.size() || position[s] < 0) internal_error("live cluster");
      layout.successors[i].push_back(static_cast<std::uint32_t>(position[s]));
    }
    top = std::max(top, layout.level[i]);
  }
  std::vector<std::vector<std::uint32_t>> by_level(std::size_t{top} + 1);
  for (std::size_t i = 0; i < n; ++i) by_level[layout.level[i]].push_back(static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::uint32_t j : layout.successors[i]) {
      if (layout.level[j] <= layout.level[i]) {
        log_info(fmt::format("cluster_fixed_width_min_height: non-forward edge {} -> {} would "
                             "create a cycle; skipping clustering.\n",
                             layout.level[i], layout.level[j]));
        system.levels_valid = false;
        return search;
      }
    }
  }
  const std::size_t width = layout.width;
  std::vector<std::int32_t> lanes(n, 0);
  for (std::size_t L = 1; L <= top; ++L) {
    auto& list = by_level[L];
    if (list.empty()) continue;
    std::stable_sort(list.begin(), list.end(), [&](std::uint32_t x, std::uint32_t y) {
      return layout.weight[x] > layout.weight[y];
    });
    const std::size_t k = std::min(list.size(), width);
    if (k == 1) continue;
    std::vector<double> load(k, 0.0);
    for (const std::uint32_t node : list) {
      const std::size_t lane =
          static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      lanes[node] = static_cast<std::int32_t>(lane);
      load[lane] += layout.weight[node];
    }
  }
  // Moves clusters off the critical cell to the lightest other lane of its level while that
  // lowers the height, within the step budget.
  // The lanes change only at the critical level between two evaluations: each evaluation
  // recomputes from the lowest level changed since the one before.
  LaneHeights heights(layout);
  unsigned changed = 0;
  const auto evaluate = [&] {
    ++search.evaluations;
    const CriticalCell cell = heights.evaluate(lanes, changed);
    changed = top + 1;
    return cell;
  };
  std::uint32_t& steps = search.steps;
  for (;;) {
    const CriticalCell start = evaluate();
    if (start.level <= 0) break;
    const auto& list = by_level[static_cast<std::size_t>(start.level)];
    const std::size_t k = std::min(list.size(), width);
    if (k < 2) break;
    std::vector<double> sums(k, 0.0);
    for (const std::uint32_t node : list) sums[static_cast<std::size_t>(lanes[node])] += layout.weight[node];
    std::int64_t target = -1;
    for (std::size_t j = 0; j < k; ++j) {
      if (static_cast<std::int64_t>(j) == start.lane) continue;
      if (target < 0 || sums[j] < sums[static_cast<std::size_t>(target)]) target = static_cast<std::int64_t>(j);
    }
    if (target < 0) break;
    std::vector<std::uint32_t> candidates;
    for (const std::uint32_t node : list) {
      if (lanes[node] == start.lane) candidates.push_back(node);
    }
    if (candidates.empty()) break;
    steps += 2;
    bool improved = false, out_of_steps = false;
    for (const std::uint32_t node : candidates) {
      if (steps > step_budget) {
        out_of_steps = true;
        break;
      }
      lanes[node] = static_cast<std::int32_t>(target);
      changed = std::min(changed, layout.level[node]);
      if (evaluate().height < start.height) {
        improved = true;
        ++search.kept;
        search.kept_at.push_back(steps);
        out_of_steps = steps == step_budget;
        break;
      }
      lanes[node] = static_cast<std::int32_t>(start.lane);
      changed = std::min(changed, layout.level[node]);
      ++steps;
    }
    if (!improved || out_of_steps) break;
  }
  for (std::size_t L = 1; L <= top; ++L) {
    const auto& list = by_level[L];
    const std::size_t k = std::min(list.size(), width);
    for (std::size_t j = 0; j < k; ++j) {
      std::int64_t first = -1;
      for (const std::uint32_t node : list) {
        if (static_cast<std::size_t>(lanes[node]) != j) continue;
        if (first < 0) {
          first = node;
          system.clusters[nodes[node]]->lane = static_cast<std::int32_t>(j);
        } else {
          system.concat(nodes[static_cast<std::size_t>(first)], nodes[node]);
        }
      }
    }
  }
  system.levels_valid = false;
  return search;
}

void cluster_fixed_width_min_height(TaskSystem& system) {
  fixed_width_min_height(system, FIXED_WIDTH_STEP_BUDGET);
}

}  // namespace quarbel_sim_meta::lattix
