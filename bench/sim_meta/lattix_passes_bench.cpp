// The time of each clustering pass on a profiled graph of 20,000 tasks. (The settled evaluation
// through the engine and its pool: bench/simulation_runtime/lattix_eval_bench.cpp.)
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "quarbel_sim_meta/lattix/clustering.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;

// A random profiled graph of 20,000 tasks, each after up to four earlier ones.
TaskSystem big_system() {
  // The fixed seed gives every pass, and every run of the program, the same dependencies to work
  // on.
  std::mt19937_64 rng(20000);
  std::vector<TaskDeps> tasks(20000);
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    std::set<std::int32_t> deps;
    // Draws zero to four predecessors. Repeats collapse in the set, so a task may end up with
    // fewer than were drawn.
    for (std::size_t k = rng() % 5; k > 0; --k) {
      // The distance is limited to the 50 tasks before i, or to i when fewer exist: task 10 draws
      // from 0 to 9, task 200 from 150 to 199.
      deps.insert(static_cast<std::int32_t>(i - 1 - rng() % std::min<std::size_t>(i, 50)));
    }
    tasks[i].deps.assign(deps.begin(), deps.end());
  }
  TaskSystem s = task_system_from("bench", tasks, 8);
  std::uniform_real_distribution<double> u(0.0, 0.05);
  for (const ClusterId id : s.vertices()) {
    // Cluster and task get one shared value, which keeps the cluster's cost equal to that of its
    // first task.
    s.clusters[id]->tasks[0].cost = s.clusters[id]->cost = u(rng);
  }
  s.update_node_levels();
  return s;
}

template <class Pass>
void time_pass(benchmark::State& st, Pass pass) {
  // Built once per benchmark call and never changed; the passes work on copies, so each iteration
  // starts from the same unmerged graph.
  const TaskSystem base = big_system();
  for (auto _ : st) {
    st.PauseTiming();
    TaskSystem s = base;
    st.ResumeTiming();
    pass(s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_Pass20k_MergeCommon(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_merge_common(s); });
}
void BM_Pass20k_LevelForBins(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_merge_level_for_bins(s, 0); });
}
void BM_Pass20k_FixedWidthMinHeight(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_fixed_width_min_height(s); });
}
void BM_Pass20k_MergeAcrossLevels(benchmark::State& st) {
  time_pass(st, [](TaskSystem& s) { cluster_merge_across_levels(s); });
}
BENCHMARK(BM_Pass20k_MergeCommon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass20k_LevelForBins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass20k_FixedWidthMinHeight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass20k_MergeAcrossLevels)->Unit(benchmark::kMillisecond);

}  // namespace
