// Every clustering of random task graphs keeps the graph sound: after each pass and after an
// imported clustering the graph is acyclic, each task lies in exactly one cluster, the root
// holds none and carries every cluster without another predecessor, and a pool running the plan
// in any order its predecessors allow never runs a task before one it depends on. Each pass is
// deterministic.
#include <gtest/gtest.h>

#include <functional>

#include "lattix_graphs.hpp"
#include "quarbel_sim_meta/lattix/clustering.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"
#include "quarbel_sim_meta/lattix/task_graph_json.hpp"

namespace {

using namespace lattix_graphs;

struct PassEntry {
  const char* name;
  std::function<void(TaskSystem&)> run;
};

// A clustering that groups runs of consecutive tasks: always acyclic, since every edge goes
// from an earlier to a later task.
std::string interval_clustering(std::mt19937_64& rng, std::size_t tasks) {
  std::string text = "{\"clusters\": [";
  bool first_group = true;
  for (std::size_t i = 0; i < tasks;) {
    const std::size_t len = 1 + rng() % 8;
    if (rng() % 4 != 0) {
      text += first_group ? "" : ", ";
      first_group = false;
      text += "{\"eqs\": [";
      for (std::size_t k = i; k < std::min(tasks, i + len); ++k) {
        text += (k == i ? "" : ", ") + std::to_string(3 * k + 1);
      }
      text += "]}";
    }
    i += len;
  }
  return text + "]}";
}

TEST(ClusterProperties, RandomGraphsStaySound) {
  const std::size_t graphs = env_count("QUARBEL_LATTIX_PROPERTY_DAGS", 500);
  const std::vector<PassEntry> passes{
      {"cluster_merge_common", [](TaskSystem& s) { cluster_merge_common(s); }},
      {"cluster_merge_level_for_bins", [](TaskSystem& s) { cluster_merge_level_for_bins(s, 0); }},
      {"cluster_merge_level_for_bins_3_per_level",
       [](TaskSystem& s) { cluster_merge_level_for_bins(s, 3); }},
      {"default_pair",
       [](TaskSystem& s) {
         cluster_merge_common(s);
         cluster_merge_level_for_bins(s, 0);
       }},
      {"cluster_fixed_width_min_height", [](TaskSystem& s) { cluster_fixed_width_min_height(s); }},
      {"cluster_merge_across_levels", [](TaskSystem& s) { cluster_merge_across_levels(s); }},
  };
  std::mt19937_64 rng(500);
  Capture log;
  for (std::size_t g = 0; g < graphs; ++g) {
    const auto tasks = random_tasks(rng, g % 25 == 0 ? 2000 : 150);
    TaskSystem base = task_system_from("m", tasks, 1 + static_cast<unsigned>(rng() % 16));
    random_costs(rng, base);
    if (rng() % 2) base.update_node_levels();
    for (const PassEntry& pass : passes) {
      TaskSystem once = base, twice = base;
      pass.run(once);
      pass.run(twice);
      ASSERT_TRUE(well_formed(once, tasks)) << pass.name << ", graph " << g;
      ASSERT_TRUE(plan_respects_dependencies(once, tasks, rng)) << pass.name << ", graph " << g;
      ASSERT_EQ(groups(once), groups(twice)) << pass.name << ", graph " << g;
      ASSERT_EQ(edges(once), edges(twice)) << pass.name << ", graph " << g;
      for (const ClusterId id : once.vertices()) {
        ASSERT_EQ(once.clusters[id]->lane, twice.clusters[id]->lane) << pass.name;
      }
    }
    TaskSystem imported = base;
    const std::string text = interval_clustering(rng, tasks.size());
    ASSERT_TRUE(import_clustering_text(imported, text, "random.json")) << "graph " << g;
    ASSERT_TRUE(well_formed(imported, tasks)) << "import, graph " << g;
    ASSERT_TRUE(plan_respects_dependencies(imported, tasks, rng)) << "import, graph " << g;
    // The passes also keep an imported clustering sound.
    TaskSystem after = imported;
    cluster_merge_common(after);
    cluster_merge_level_for_bins(after, 0);
    ASSERT_TRUE(well_formed(after, tasks)) << "import then default, graph " << g;
    ASSERT_TRUE(plan_respects_dependencies(after, tasks, rng)) << "import then default, graph " << g;
    log.take();
  }
}

}  // namespace
