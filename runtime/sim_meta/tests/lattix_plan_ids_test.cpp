// Plan ids of a fresh process: its own binary, so that the first plan made is the process's first.
#include <gtest/gtest.h>

#include <thread>

#include "quarbel_sim_meta/lattix/task_system.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;

TaskSystem one_cluster() {
  TaskSystem s;
  s.clusters = {Cluster{}, Cluster{{Task{0.0, 0, 1}}, 0.0, 0, 0}};
  s.preds = {{}, {0}};
  s.succs = {{1}, {}};
  return s;
}

TEST(PlanIds, FirstPlanOfTheProcessIsOneThenTwo) {
  TaskSystem s = one_cluster();
  EXPECT_EQ(s.plan(true).id, 1u);
  EXPECT_EQ(s.plan(false).id, 2u);
}

TEST(PlanIds, DistinctAcrossThreads) {
  std::vector<std::uint64_t> ids(8 * 100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ids, t] {
      TaskSystem s = one_cluster();
      for (int k = 0; k < 100; ++k) ids[static_cast<std::size_t>(t * 100 + k)] = s.plan(false).id;
    });
  }
  for (auto& th : threads) th.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
