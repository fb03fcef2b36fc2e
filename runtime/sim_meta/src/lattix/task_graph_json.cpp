#include "quarbel_sim_meta/lattix/task_graph_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "quarbel_sim_meta/lattix/ode_deps.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_sim_meta::lattix {

namespace {

using Kind = Json::Kind;

// Documents name a cluster by its first task; every live non-root cluster holds one.
std::int32_t first_eq(const Cluster& c) {
  if (c.tasks.empty()) {
    std::fprintf(stderr, "internal error: live cluster without tasks\n");
    std::abort();
  }
  return c.tasks.front().eq;
}

void log_info(const std::string& line) {
  quarbel_solvers::log_line(quarbel_solvers::LOG_STDOUT, quarbel_solvers::MessageType::Info, line);
}

// An "eqs" entry as an equation number: an Int as it is, a whole Float saturated at the 64-bit
// limits, anything else the smallest 64-bit value.
std::int64_t equation_number(const Json& v) {
  constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
  if (v.is(Kind::Int)) return v.as_int();
  if (!v.is(Kind::Float)) return none;
  const double x = v.as_float();
  if (!std::isfinite(x) || std::trunc(x) != x) return none;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return none;
  return static_cast<std::int64_t>(x);
}

}  // namespace

void collect_task_graph_json(TaskSystem& system, Json& target) {
  if (!system.levels_valid) system.update_node_levels();
  Json tasks = Json::array(), dependencies = Json::array();
  for (const ClusterId id : system.vertices()) {
    const Cluster& c = *system.clusters[id];
    Json task = Json::object();
    task.set("eq", Json::integer(first_eq(c)));
    task.set("level", Json::integer(c.level));
    task.set("cost", Json::number(c.cost));
    task.set("out_degree", Json::integer(static_cast<std::int64_t>(system.succs[id].size())));
    tasks.as_array().push_back(std::move(task));
    for (const ClusterId s : system.succs[id]) {
      dependencies.as_array().push_back(
          Json::array({Json::integer(first_eq(c)), Json::integer(first_eq(*system.clusters[s]))}));
    }
  }
  target.set("name", Json::string(system.name));
  target.set("num_threads", Json::integer(system.num_threads));
  target.set("tasks", std::move(tasks));
  target.set("dependencies", std::move(dependencies));
}

void collect_clusters_json(const std::vector<std::optional<Cluster>>& clusters, Json& target) {
  Json list = Json::array();
  for (std::size_t id = 1; id < clusters.size(); ++id) {
    if (!clusters[id]) continue;
    Json eqs = Json::array();
    for (const Task& t : clusters[id]->tasks) eqs.as_array().push_back(Json::integer(t.eq));
    Json entry = Json::object();
    entry.set("eqs", std::move(eqs));
    entry.set("lane", Json::integer(clusters[id]->lane));
    list.as_array().push_back(std::move(entry));
  }
  target.set("clusters", std::move(list));
}

quarbel::Status write_json_file(const std::string& path, const Json& document,
                                std::string_view what) {
  std::string text = document.dump();
  text += '\n';
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    return quarbel::fail(
        fmt::format("Fatal : Could not open '{}' for writing the lattixauto {}.", path, what));
  }
  log_info(fmt::format("Exported lattixauto {} to {}\n", what, path));
  return {};
}

StageDumper::StageDumper(TaskSystem& system, std::optional<std::string> prefix) {
  if (prefix && !prefix->empty()) {
    prefix_ = std::move(prefix);
    collect_task_graph_json(system, base_);
  }
}

std::string StageDumper::file_name(std::string_view stage_name) const {
  std::string_view stem = prefix_ ? std::string_view(*prefix_) : std::string_view();
  if (stem.size() > 4 && stem.ends_with(".json")) stem.remove_suffix(5);
  return fmt::format("{}.{:02}.{}.json", stem, counter_, stage_name);
}

quarbel::Status StageDumper::snapshot(const std::vector<std::optional<Cluster>>& clusters,
                                      std::string_view stage_name) {
  if (!prefix_) return {};
  Json doc = base_.clone_json();
  doc.set("stage", Json::integer(counter_));
  doc.set("stage_name", Json::string(std::string(stage_name)));
  collect_clusters_json(clusters, doc);
  if (auto r = write_json_file(file_name(stage_name), doc, fmt::format("stage '{}'", stage_name));
      !r) {
    return r;
  }
  ++counter_;
  return {};
}

quarbel::Status import_clustering_text(TaskSystem& system, std::string_view bytes,
                                       const std::string& path) {
  auto doc = Json::parse(driver::utf8_lossy(bytes));
  if (!doc) {
    return quarbel::fail(
        fmt::format("Fatal : Could not parse clustering json '{}': {}", path, doc.error().message));
  }
  const Json* list = doc->find("clusters");
  if (list == nullptr || !list->is(Kind::Array)) {
    return quarbel::fail(
        fmt::format("Fatal : Clustering json '{}' has no 'clusters' array.", path));
  }
  if (!system.levels_valid) system.update_node_levels();

  const std::vector<ClusterId> live = system.vertices();
  std::vector<std::pair<std::int64_t, ClusterId>> by_eq;
  by_eq.reserve(live.size());
  for (const ClusterId id : live) by_eq.emplace_back(first_eq(*system.clusters[id]), id);
  std::sort(by_eq.begin(), by_eq.end());

  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> group_of(system.clusters.size(), none);
  std::vector<std::vector<ClusterId>> groups;
  for (const Json& element : list->as_array()) {
    const Json* eqs = element.find("eqs");
    if (eqs == nullptr || !eqs->is(Kind::Array) || eqs->as_array().empty()) continue;
    std::vector<ClusterId> group;
    for (const Json& entry : eqs->as_array()) {
      const std::int64_t eq = equation_number(entry);
      const auto it =
          std::lower_bound(by_eq.begin(), by_eq.end(), std::pair<std::int64_t, ClusterId>(eq, 0));
      if (it == by_eq.end() || it->first != eq) {
        return quarbel::fail(
            fmt::format("Fatal : Imported clustering references unknown equation {}.", eq));
      }
      if (group_of[it->second] != none) {
        return quarbel::fail(fmt::format(
            "Fatal : Imported clustering assigns equation {} to more than one cluster.", eq));
      }
      group_of[it->second] = groups.size();
      group.push_back(it->second);
    }
    groups.push_back(std::move(group));
  }
  for (const auto& [eq, id] : by_eq) {
    if (group_of[id] != none) continue;
    group_of[id] = groups.size();
    groups.push_back({id});
  }

  // The groups must form an acyclic graph.
  const std::size_t g = groups.size();
  std::vector<std::set<std::size_t>> group_succs(g);
  for (const ClusterId id : live) {
    for (const ClusterId s : system.succs[id]) {
      if (group_of[s] != group_of[id]) group_succs[group_of[id]].insert(group_of[s]);
    }
  }
  std::vector<std::size_t> incoming(g, 0);
  for (const auto& succs : group_succs) {
    for (const std::size_t s : succs) ++incoming[s];
  }
  std::vector<std::size_t> stack;
  for (std::size_t k = 0; k < g; ++k) {
    if (incoming[k] == 0) stack.push_back(k);
  }
  std::size_t counted = 0;
  while (!stack.empty()) {
    const std::size_t k = stack.back();
    stack.pop_back();
    ++counted;
    for (const std::size_t s : group_succs[k]) {
      if (--incoming[s] == 0) stack.push_back(s);
    }
  }
  if (counted < g) {
    return quarbel::fail(
        "Fatal : Imported clustering forms a cycle in the cluster graph; aborting.");
  }

  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    ClusterId into = group.front();
    for (const ClusterId id : group) {
      if (system.clusters[id]->level < system.clusters[into]->level) into = id;
    }
    for (const ClusterId id : group) system.concat(into, id);
    // File order is an evaluation order: a group listed out of order must not run a task
    // before one it depends on.
    auto& tasks = system.clusters[into]->tasks;
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.index < b.index; });
  }
  system.levels_valid = false;
  log_info(fmt::format("Imported lattixauto clustering ({} clusters) from {}\n", g, path));
  return {};
}

quarbel::Status import_clustering_json(TaskSystem& system, const std::string& path) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) {
    return quarbel::fail(fmt::format("Fatal : Could not open clustering json '{}'.", path));
  }
  return import_clustering_text(system, bytes, path);
}

}  // namespace quarbel_sim_meta::lattix
