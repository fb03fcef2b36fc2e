// The clustering import on arbitrary bytes, over a fixed task system: every run ends in an error
// with the system unchanged, or in an acyclic clustering whose plan runs every task after the
// tasks it depends on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "quarbel_sim_meta/lattix/task_graph_json.hpp"

using namespace quarbel_sim_meta::lattix;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// Task edges of the fixed system: task i is cluster i + 1, equation 2 * i + 1.
const std::vector<std::pair<ClusterId, ClusterId>> EDGES = {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5},
                                                            {2, 6}, {6, 7}, {5, 8}, {7, 8}};
constexpr std::size_t CLUSTERS = 9;  // the root and eight tasks

TaskSystem fixed_system() {
  TaskSystem s;
  s.name = "fuzz";
  s.clusters.resize(CLUSTERS);
  s.preds.resize(CLUSTERS);
  s.succs.resize(CLUSTERS);
  s.clusters[0] = Cluster{};
  for (std::size_t i = 1; i < CLUSTERS; ++i) {
    Cluster c;
    c.tasks.push_back(
        Task{1.0, static_cast<std::uint32_t>(i - 1), static_cast<std::int32_t>(2 * i - 1)});
    s.clusters[i] = c;
  }
  for (auto [a, b] : EDGES) {
    s.succs[a].insert(b);
    s.preds[b].insert(a);
  }
  for (std::size_t i = 1; i < CLUSTERS; ++i) {
    if (s.preds[i].empty()) {
      s.preds[i].insert(0);
      s.succs[0].insert(static_cast<ClusterId>(i));
    }
  }
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TaskSystem s = fixed_system();
  const auto preds_before = s.preds;
  auto r = import_clustering_text(s, bytes, "fuzz.json");
  if (!r) {
    check(r.error().message.starts_with("Fatal : "));
    check(r.error().message.find("Fatal : ", 1) == std::string::npos);
    check(s.preds == preds_before && s.vertices().size() == CLUSTERS - 1);
    return 0;
  }
  check(s.topological_order().size() == s.vertices().size() + 1);
  const Plan p = s.plan(true);
  // Where every task runs: its plan position and its place inside that cluster.
  std::map<std::uint32_t, std::pair<std::size_t, std::size_t>> at;
  for (std::size_t k = 0; k < p.tasks.size(); ++k) {
    for (std::size_t j = 0; j < p.tasks[k].size(); ++j) at[p.tasks[k][j]] = {k, j};
  }
  check(at.size() == CLUSTERS - 1);
  for (auto [a, b] : EDGES) {
    const auto ta = at[a - 1], tb = at[b - 1];
    if (ta.first == tb.first) {
      check(ta.second < tb.second);
    } else {
      bool direct = false;
      for (std::int32_t q : p.preds[tb.first])
        direct = direct || q == static_cast<std::int32_t>(ta.first);
      check(direct);
    }
  }
  return 0;
}
